// Names, roles, range endpoints, labels and statement lists of effects; see
// effect_names.h.
#include "model/effect_names.h"

#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/settings.h"
#include "common/text_utils.h"
#include "host/close_names.h"
#include "host/parser_access.h"
#include "model/effect_support.h"

namespace {

// BuildParsedEffectName counts the parts against this before collecting them, because
// CollectLabelParts writes into the fixed array without a test of its own.
constexpr int32_t kMaxLabelParts = 16;
// SetLabel and WriteLabel never allocate less than this, however short the step's longest name is.
// With maxNameLength 8 the buffer has 25 bytes, with 32 it has 34.
constexpr int32_t kMinLabelBuffer = 25;
constexpr int32_t kStatementResponseNames = 1;  // name list of a statement's responses
constexpr int32_t kStatementResponseCodes = 4;  // positions of a statement's response effects
constexpr char kLongName[] = "LONGNAME EFFECT";
constexpr char kIntercept[] = "Intercept";
constexpr char kAllParameters[] = "ALL_PARM";
constexpr char kResponsePart[] = "_RESPONSE_";

EffectParseState* Parse() { return CurrentProcedureState()->effectParse; }

// The answer changes two things: an unknown name is then reported as a response name and sets the
// status, and a classified variable is also recorded with the statement.
bool CurrentTermIsResponse() {
  const EffectParseState* parse = Parse();
  return parse->currentEffect != nullptr && parse->currentEffect->kind == EffectResponse;
}

void StatementNameArg(HostArg* arg) {
  const StatementRecord* s = CurrentProcedureState()->currentStatement;
  *arg = s != nullptr ? ArgText(s->name, StatementNameLength(s)) : ArgText("", 0);
}

// A walk from the front, so the first entry wins when a number is listed twice. FindInStepList
// falls back on it wherever its index cannot answer.
int32_t FindNumber(const StepVariableList& list, int32_t number) {
  for (int32_t i = 0; i < list.count; ++i) {
    if (list.numbers[i] == number) return i;
  }
  return -1;
}

// Appends to a 32-bit list of a record through the host; a refusal ends the
// step with 2000, a shortage of memory with 1016 after its report (of the
// list's next size: the host doubles a list, or starts it with 8 entries).
// Checked by hand: the host's answer is a position, and its two failures end
// the step differently.
int32_t AppendToRecordList(StatementRecord* record, int32_t list, int32_t value) {
  const int32_t position = ParserLib()->ListAppend(record, list, value);
  if (position == ListAppendRefused) HostEndProcedure(RcStatementError, 0);
  // The capacity is read only to size the report: a list of 8 entries would have grown to 16, so
  // 64 bytes are reported, and an empty list reports 32.
  const int32_t capacity = record->options[list].list.capacity;
  if (position < 0) HostEndProcedure(ReportNoMemory(4 * (capacity > 0 ? 2 * int64_t{capacity} : 8)), 0);
  return position;
}

// The response names of the current statement (its name list 1).
const HostNameListBlock* ResponseNames(int32_t* count) {
  const StatementRecord* s = CurrentProcedureState()->currentStatement;
  *count = 0;
  // The count is already 0 here, so callers can test the count alone and need no separate test for
  // null.
  if (s == nullptr || s->options == nullptr) return nullptr;
  const OptionEntry& e = s->options[kStatementResponseNames];
  if (e.kind != OptionNameList || e.data == nullptr) return nullptr;
  *count = e.list.count;
  return static_cast<const HostNameListBlock*>(e.data);
}

bool NamesEqual(const char* a, int32_t lengthA, const char* b, int32_t lengthB) {
  return CompareNamesNoCase(a, lengthA, b, lengthB, 0) == 0;
}

// The name of list `list`'s variable at `position`.
void ListVariableName(int32_t list, int32_t position, const char** text, int32_t* length) {
  const StepVariableList l = GetStepList(list);
  const HostVariableDescriptor* d =
      position >= 0 && position < l.count ? GetEffectVarInfo(l.numbers[position]) : nullptr;
  // A position outside the list, negative ones included, and a variable without a descriptor both
  // give "?", so a label can still be built.
  if (d == nullptr) {
    *text = "?";
    *length = 1;
    return;
  }
  *text = d->name;
  *length = d->nameLength;
}

// The name of a classification code of a response effect: its response name
// when the statement has them.
void ClassCodeName(const Effect* effect, int32_t code, const char** text, int32_t* length) {
  int32_t names = 0;
  const HostNameListBlock* list = effect->kind == EffectResponse ? ResponseNames(&names) : nullptr;
  // Response names come first because a response effect's codes are positions among them. If there
  // are none, or the host cannot deliver this one, the code is read as a position in the
  // classification list.
  if (names > 0 && GetNthListString(list, code, text, length) == 0) return;
  ListVariableName(ClassificationList, code, text, length);
}

// The kind decides which separator WriteLabel puts after a part ('*' after a lead or nesting term,
// '=' after a value's name, a blank after its text) and whether FitLabelParts may shorten it.
enum PartKind { PartLead, PartNest, PartValueName, PartValueText };
// The text is borrowed, not copied. Shortening lowers only the length, so the text must be read
// with its length and not up to a NUL.
struct LabelPart {
  const char* text;
  int32_t length;
  PartKind kind;
};

// Gives the effect its own NUL-terminated copy of the text. The buffer has room for the longest
// name of the step and grows beyond that for a longer text, so 40 characters get at least 41
// bytes.
void SetLabel(Effect* effect, const char* text, int32_t length) {
  const int32_t limit = Parse() != nullptr ? Parse()->maxNameLength : 0;
  int32_t size = limit + 2 > kMinLabelBuffer ? limit + 2 : kMinLabelBuffer;
  if (size < length + 1) size = length + 1;
  char* buffer = static_cast<char*>(AllocateEffectBlock(size));
  std::memcpy(buffer, text, static_cast<size_t>(length));
  buffer[length] = '\0';
  // The old label is freed only after the copy, so the text passed in may lie inside it.
  if (effect->name != nullptr) FreeBlock(MainAllocator(), effect->name);
  effect->name = buffer;
  effect->nameLength = length;
}

// Used when a label has too many parts or cannot be shortened enough. It sets no status itself;
// the effect simply carries the fixed label.
void SetLongName(Effect* effect) {
  HostPutMessage(MsgGroupEffects, MsgLongEffectName);
  SetLabel(effect, kLongName, sizeof kLongName - 1);
}

// The parts of an effect's label: its lead terms first, then the nesting
// terms and the value tests that go inside the parentheses.
struct LabelParts {
  // Entries 0 to leadCount - 1 stand before the parenthesis and leadCount to n - 1 inside it.
  // Entries from n on are not initialised.
  LabelPart parts[kMaxLabelParts];
  int32_t n = 0;
  int32_t leadCount = 0;
};

// The parts of `effect`'s label at their full lengths; the caller has
// checked that they fit kMaxLabelParts.
void CollectLabelParts(const EffectParseState* parse, const Effect* effect, LabelParts* label) {
  LabelPart* parts = label->parts;
  int32_t n = 0;
  for (int32_t i = 0; i < effect->continuous.count; ++i) {
    const int32_t code = effect->continuous.codes[i];
    LabelPart& p = parts[n++];
    p.kind = PartLead;
    // Special names are coded downwards from FirstSpecialCode, so the difference is the index of
    // the name: FirstSpecialCode gives 0, the next lower code gives 1.
    if (code < -1) {
      p.text = parse->specialNames[FirstSpecialCode - code];
      p.length = static_cast<int32_t>(std::strlen(p.text));
    } else {
      ListVariableName(ContinuousList, code, &p.text, &p.length);
    }
  }
  for (int32_t i = 0; i < effect->crossed.count; ++i) {
    const int32_t code = effect->crossed.codes[i];
    LabelPart& p = parts[n++];
    p.kind = PartLead;
    // Constructed effects share the crossed list with classification positions. Codes at or below
    // FirstConstructedCode count downwards and give an index into constructedNames; the others are
    // positions.
    if (code <= FirstConstructedCode) {
      p.text = parse->constructedNames[FirstConstructedCode - code];
      p.length = static_cast<int32_t>(std::strlen(p.text));
    } else {
      ClassCodeName(effect, code, &p.text, &p.length);
    }
  }
  // The response part has to be added before leadCount is taken, so that it is written in front of
  // the parenthesis.
  if (effect->kind == EffectCrossedWithResponse) parts[n++] = {kResponsePart, sizeof kResponsePart - 1, PartLead};
  label->leadCount = n;
  for (int32_t i = 0; i < effect->nesting.count; ++i) {
    LabelPart& p = parts[n++];
    p.kind = PartNest;
    ClassCodeName(effect, effect->nesting.codes[i], &p.text, &p.length);
  }
  // Entry i of values belongs to code i of valueNesting, so the two lists must run in step. Each
  // test yields a name part directly followed by its text part, the order WriteLabel relies on.
  for (int32_t i = 0; i < effect->values.count; ++i) {
    LabelPart& name = parts[n++];
    name.kind = PartValueName;
    ClassCodeName(effect, effect->valueNesting.codes[i], &name.text, &name.length);
    LabelPart& value = parts[n++];
    value.kind = PartValueText;
    value.text = effect->values.entries[i].value;
    value.length = static_cast<int32_t>(GetTrimmedLength(value.text, EffectValueLength));
  }
  label->n = n;
}

// Shortens the longest names of the label (never a value's text) one
// character at a time until the label fits `limit` characters. Returns its
// length, or -1 when it cannot fit.
int32_t FitLabelParts(LabelParts* label, int32_t limit) {
  LabelPart* parts = label->parts;
  const int32_t n = label->n;
  int32_t total = 0;
  // This may come from a value's text, which is never cut. With a text of 16 and a longest name of
  // 5, the passes change nothing until the mark has fallen to 4.
  int32_t longest = 0;
  for (int32_t i = 0; i < n; ++i) {
    // A value's name and text take "name=value" and one separator.
    total += parts[i].length + (parts[i].kind == PartValueName ? 2 : parts[i].kind == PartValueText ? 0 : 1);
    if (parts[i].length > longest) longest = parts[i].length;
  }
  // Each part was counted with a separator after it. In "a*b" the last one is not written, so 4
  // becomes 3; in "a(b)" the two become the parentheses and 4 stands. An effect without parts
  // stays at 0.
  if (label->leadCount > 0 && n == label->leadCount) total -= 1;
  while (total > limit) {
    // Names keep at least one character. When the mark is already 1 and the label is still too
    // long, it cannot be made to fit.
    if (longest < 2) return -1;
    --longest;
    // The total is tested for each part, so a pass stops as soon as the label fits and earlier
    // names lose characters first. With limit 6, "abc*def" (7) becomes "ab*def".
    for (int32_t i = 0; i < n && total > limit; ++i) {
      // No name is longer than the previous mark, so each one above the new mark is exactly one
      // character too long and the total falls by one.
      if (parts[i].kind != PartValueText && parts[i].length > longest) {
        parts[i].length = longest;
        --total;
      }
    }
  }
  return total;
}

// Writes the label: "a*b", "a*b(c*d)", "a(c x=1)".
void WriteLabel(Effect* effect, const LabelParts& label, int32_t limit) {
  const LabelPart* parts = label.parts;
  const int32_t n = label.n;
  const int32_t leadCount = label.leadCount;
  // The label fits max(limit + 2, 25) bytes: total characters, one more for
  // a nesting list without a term before it, and the NUL.
  const int32_t size = (limit + 2 > kMinLabelBuffer ? limit + 2 : kMinLabelBuffer);
  // The label is put together in a work buffer, which SetLabel copies and this routine then frees.
  // It relies on lengths already cut by FitLabelParts, since put has no bound of its own.
  char* work = static_cast<char*>(AllocateEffectBlock(size));
  int32_t at = 0;
  auto put = [&](const char* text, int32_t length) {
    std::memcpy(work + at, text, static_cast<size_t>(length));
    at += length;
  };
  // Every lead term gets a '*' after it, the last one too; that one is then dropped or turned into
  // the opening parenthesis.
  for (int32_t i = 0; i < leadCount; ++i) {
    put(parts[i].text, parts[i].length);
    put("*", 1);
  }
  // Without parts in parentheses "a*b*" loses its last character. This needs at least one lead
  // term, which holds because BuildParsedEffectName labels an empty effect itself.
  if (n == leadCount) {
    --at;
  } else {
    if (at > 0) {
      // The '*' after the last lead term becomes the parenthesis: "a*b*" turns into "a*b(", and
      // with nesting terms c and d the text goes on to "a*b(c*d*".
      work[at - 1] = '(';
    } else {
      put("(", 1);
    }
    for (int32_t i = leadCount; i < n; ++i) {
      if (parts[i].kind == PartNest) {
        put(parts[i].text, parts[i].length);
        put("*", 1);
      } else if (parts[i].kind == PartValueName) {
        // A value test is set off from a nesting term by a blank: "a(c*" becomes "a(c ", then "x="
        // and "1 " follow. After '(' or an earlier value there is no '*' to replace.
        if (work[at - 1] == '*') work[at - 1] = ' ';
        put(parts[i].text, parts[i].length);
        put("=", 1);
      } else {
        put(parts[i].text, parts[i].length);
        put(" ", 1);
      }
    }
    // The last separator, '*' or blank, gives its place to the closing parenthesis: "a(c x=1 "
    // ends as "a(c x=1)".
    work[at - 1] = ')';
  }
  SetLabel(effect, work, at);
  FreeBlock(MainAllocator(), work);
}

// Reports a name that is neither a variable nor an EFFECT name, with the
// variables of the look-up data set and the EFFECT names closest to it.
void ReportUnknownEffectName(const EffectParseState* parse, const char* name, int32_t length) {
  // A name written as a call, such as factor(x), gets a message of its own that also shows the
  // argument, and no close names are looked for.
  if (parse->callArgument != nullptr &&
      (NamesEqual(name, length, "factor", 6) || NamesEqual(name, length, "C", 1))) {
    const char* inner = nullptr;
    int32_t innerLength = 0;
    GetTokenName(parse->callArgument, &inner, &innerLength);
    HostPutMessage(MsgGroupEffects, MsgFactorCall, ArgText(name, length), ArgText(inner, innerLength));
    return;
  }
  CloseNames offers{};
  void* dataSet = CurrentProcedureState()->lookupDataSet;
  const int32_t variables = DataSetVariableCount(dataSet);
  for (int32_t v = 1; v <= variables; ++v) {
    const HostVariableDescriptor* d = DataSetLib()->GetVarInfo(dataSet, v);
    // Variables without a descriptor are never offered, which is why the descriptor can be used
    // without a test when the list is written below.
    if (d == nullptr) continue;
    OfferCloseName(&offers, name, length, d->name, static_cast<int32_t>(GetTrimmedLength(d->name, d->nameLength)), v);
  }
  for (int32_t k = 0; k < parse->constructedNameCount; ++k) {
    const char* known = parse->constructedNames[k];
    // The sign tells the two sources apart: data set variables keep their number from 1 up, and
    // EFFECT name k goes in as -1 - k. Name 2 is stored as -3, and -1 - (-3) gives 2 again.
    OfferCloseName(&offers, name, length, known, static_cast<int32_t>(std::strlen(known)), -1 - k);
  }
  if (offers.count == 0) {
    HostPutMessage(MsgGroupEffects, MsgUnknownEffectName, ArgText(name, length));
    return;
  }
  // Holds CloseNameOffers names of up to CloseNameLongest characters, each with two more for the
  // comma and blank. It gets no NUL, as the message takes it with its length.
  char list[CloseNameOffers * (CloseNameLongest + 2)];
  int32_t used = 0;
  for (int32_t k = 0; k < offers.count; ++k) {
    const char* text = nullptr;
    int32_t n = 0;
    if (offers.numbers[k] > 0) {
      const HostVariableDescriptor* d = DataSetLib()->GetVarInfo(dataSet, offers.numbers[k]);
      text = d->name;
      n = static_cast<int32_t>(GetTrimmedLength(d->name, d->nameLength));
    } else {
      text = parse->constructedNames[-1 - offers.numbers[k]];
      n = static_cast<int32_t>(std::strlen(text));
    }
    if (k > 0) {
      list[used++] = ',';
      list[used++] = ' ';
    }
    std::memcpy(list + used, text, static_cast<size_t>(n));
    used += n;
  }
  HostPutMessage(MsgGroupEffects, MsgUnknownEffectNameClose, ArgText(name, length), ArgText(list, used));
}

}  // namespace

StepVariableList GetStepList(int32_t list) {
  const OptionEntry* e = StepListEntry(list);
  if (e == nullptr || e->kind != OptionVariableList || e->data == nullptr) return {0, nullptr};
  // The count is a snapshot, so a list must be fetched again after an append or a cut. The numbers
  // are the record's own storage, not a copy.
  return {e->list.count, static_cast<int32_t*>(e->data)};
}

OptionEntry* StepListEntry(int32_t list) {
  const StatementRecord* first = CurrentProcedureState()->firstStatement;
  if (first == nullptr || first->options == nullptr || list < 0 || list >= OptionBlockEntries) return nullptr;
  return &first->options[list];
}

namespace {

// Variable numbers above this are looked up by a walk of the list.
constexpr int32_t kLargestIndexedNumber = 1 << 26;

// The index of step list `list`, emptied when the PROC record changed; null
// for another list or without a parse state.
EffectParseState::StepListIndex* IndexOfStepList(int32_t list) {
  ProcedureState* state = CurrentProcedureState();
  EffectParseState* parse = state->effectParse;
  if (parse == nullptr || (list != ContinuousList && list != ClassificationList)) return nullptr;
  // Both indexes share this one mark, so both are emptied whichever list was asked for. Their
  // blocks are kept and zeroed, ready for the lists of the new record.
  if (parse->indexedFirst != state->firstStatement) {
    for (EffectParseState::StepListIndex& index : parse->stepListIndex) {
      if (index.positions != nullptr) std::memset(index.positions, 0, sizeof(int32_t) * static_cast<size_t>(index.capacity));
      index.indexed = 0;
    }
    parse->indexedFirst = state->firstStatement;
  }
  return &parse->stepListIndex[list == ContinuousList ? 0 : 1];
}

// Takes in entries [index->indexed, list.count) of the list; false when a
// number cannot be indexed (the caller then walks the list).
bool TakeInStepList(EffectParseState::StepListIndex* index, const StepVariableList& list) {
  // The loop advances the index's own counter, so the next call goes on where this one stopped.
  // After a number that cannot be indexed it stays at that entry, and later look-ups walk the list
  // as well.
  for (; index->indexed < list.count; ++index->indexed) {
    const int32_t number = list.numbers[index->indexed];
    // The upper bound also keeps the doubled capacity within 32 bits: the largest number allowed,
    // 2^26, leads to a table of 2^27 entries.
    if (number < 0 || number > kLargestIndexedNumber) return false;
    // The table is indexed by the number itself, so its capacity must exceed it. From an empty
    // table, number 100 grows 64 to 128.
    if (number >= index->capacity) {
      int64_t grown = index->capacity < 64 ? 64 : int64_t{index->capacity};
      while (grown <= number) grown *= 2;
      auto* positions = static_cast<int32_t*>(GrowEffectBlock(index->positions, grown * int64_t{sizeof(int32_t)}));
      // Only the added part is cleared. Zero means that the variable is not listed, which is why
      // position p is stored as p + 1.
      std::memset(positions + index->capacity, 0, sizeof(int32_t) * static_cast<size_t>(grown - index->capacity));
      index->positions = positions;
      index->capacity = static_cast<int32_t>(grown);
    }
    // A list holds a variable once; the first entry is the one found.
    if (index->positions[number] == 0) index->positions[number] = index->indexed + 1;
  }
  return true;
}

// The entries being forgotten are read from the list, so this must run while the list still has
// its old count.
void ForgetStepListFrom(EffectParseState::StepListIndex* index, const StepVariableList& list, int32_t count) {
  if (count < 0) count = 0;
  for (int32_t i = count; i < index->indexed && i < list.count; ++i) {
    const int32_t number = list.numbers[i];
    // The stored position is compared first, so that a repeated number whose first entry stays in
    // the list keeps its index entry.
    if (number >= 0 && number < index->capacity && index->positions[number] == i + 1) index->positions[number] = 0;
  }
  if (index->indexed > count) index->indexed = count;
}

}  // namespace

int32_t FindInStepList(int32_t list, int32_t number) {
  const StepVariableList entries = GetStepList(list);
  EffectParseState::StepListIndex* index = IndexOfStepList(list);
  if (index == nullptr || number < 0 || number > kLargestIndexedNumber) return FindNumber(entries, number);
  // If the list is shorter than the index believes, there are no entries left to read and only the
  // counter is set back. Positions left over from before are caught by the comparison at the end.
  if (index->indexed > entries.count) ForgetStepListFrom(index, entries, entries.count);
  if (!TakeInStepList(index, entries)) return FindNumber(entries, number);
  // Here every entry has been taken in, so an empty slot or a number beyond the table proves that
  // the variable is not listed.
  if (number >= index->capacity || index->positions[number] == 0) return -1;
  const int32_t position = index->positions[number] - 1;
  // A stored position is trusted only if the list still holds the number there; otherwise the walk
  // decides.
  return position < entries.count && entries.numbers[position] == number ? position : FindNumber(entries, number);
}

void CutStepList(int32_t list, int32_t count) {
  OptionEntry* entry = StepListEntry(list);
  // A count at or above the present one changes nothing, so this can never lengthen a list.
  if (entry == nullptr || entry->list.count <= count) return;
  // The index is updated before the count is lowered, because it needs the entries that are about
  // to go.
  if (EffectParseState::StepListIndex* index = IndexOfStepList(list)) ForgetStepListFrom(index, GetStepList(list), count);
  entry->list.count = count;
  EffectParseState* parse = CurrentProcedureState()->effectParse;
  // This counter of the continuous list is lowered along with it, so that it does not reach past
  // the entries that remain.
  if (list == ContinuousList && parse != nullptr && parse->continuousChecked > count) parse->continuousChecked = count;
}

void GetTokenName(const ParserToken* token, const char** name, int32_t* length) {
  const char* text = token->text;
  int32_t n = token->length;
  // The host's already decoded value is preferred; a quoted text followed by n is taken apart by
  // hand below.
  if (token->kind == SymNameLiteral && token->value != nullptr) {
    text = token->value;
    n = token->valueLength;
  } else if (n > 2 && (text[0] == '\'' || text[0] == '"') && text[n - 2] == text[0] &&
             (text[n - 1] == 'N' || text[n - 1] == 'n')) {
    // Drops the opening quote, the closing quote and the letter: 'ab'n has 5 characters and leaves
    // the 2 of ab.
    text += 1;
    n -= 3;
  }
  // A missing text gives length 0, but the name pointer may then be null, so callers must go by
  // the length.
  if (text == nullptr || n < 0) n = 0;
  *name = text;
  *length = n > TokenNameLimit ? TokenNameLimit : n;
}

const HostVariableDescriptor* GetEffectVarInfo(int32_t number) {
  const EffectParseState* parse = Parse();
  // A descriptor routine of the parse replaces the data set entirely; its null answer is returned
  // as it is.
  if (parse != nullptr && parse->variableDescriptor != nullptr) return parse->variableDescriptor(number);
  void* dataSet = CurrentProcedureState()->lookupDataSet;
  return dataSet != nullptr ? DataSetLib()->GetVarInfo(dataSet, number) : nullptr;
}

bool StatementNameBegins(const StatementRecord* statement, const char* keyword, int32_t length) {
  return statement != nullptr && CompareNamesNoCase(statement->name, length, keyword, length, 0) == 0;
}

int32_t ResolveEffectVarName(const ParserToken* token, const char* name, int32_t length, int32_t* constructed) {
  if (token != nullptr) GetTokenName(token, &name, &length);
  const EffectParseState* parse = Parse();
  *constructed = 0;
  int32_t number = 0;
  // A name routine of the parse replaces the look-up in the data set; the data set is not tried
  // after it.
  if (parse->nameToVariable != nullptr) {
    number = parse->nameToVariable(name, length);
  } else if (void* dataSet = CurrentProcedureState()->lookupDataSet; dataSet != nullptr) {
    number = DataSetLib()->DsFindVar(dataSet, name, length);
  }
  // A variable wins over an EFFECT statement's name that is spelled the same.
  if (number > 0) return number;

  for (int32_t k = 0; k < parse->constructedNameCount; ++k) {
    const char* known = parse->constructedNames[k];
    if (!NamesEqual(name, length, known, static_cast<int32_t>(std::strlen(known)))) continue;
    // Codes count down from FirstConstructedCode. The difference is formed in 64 bits, since in 32
    // bits it could overflow before the test.
    if (int64_t{FirstConstructedCode} - k <= INT32_MIN) {
      HostPutMessage(MsgGroupEffects, MsgConstructedCodesExhausted, ArgInt(9999999));
      SetEffectStatus(RcStatementError);
      return 0;
    }
    *constructed = 1;
    return FirstConstructedCode - k;
  }

  // An unknown name in a response effect sets the status at once, while elsewhere it is only
  // counted.
  if (CurrentTermIsResponse()) {
    HostArg statement;
    StatementNameArg(&statement);
    HostPutMessage(MsgGroupEffects, MsgUnknownResponseName, ArgText(name, length), statement);
    SetEffectStatus(RcStatementError);
    return 0;
  }
  // The parse goes on, so that every unknown name of the step is reported
  // in one run; the error is raised when the statements have been read.
  ReportUnknownEffectName(parse, name, length);
  // No status is set on this path, so a caller must test for the number 0 as well as the status.
  ++Parse()->unknownNames;
  return 0;
}

int32_t ClassifyEffectVar(int32_t number, int32_t defaultList, int32_t* code, int32_t constructed) {
  // Constructed codes are negative too, so the flag must be tested before the sign; otherwise they
  // would be taken for special names.
  if (constructed != 0) {
    *code = number;
    return RoleConstructed;
  }
  if (number < 0) {
    *code = number;
    return RoleSpecialName;
  }
  int32_t role = 0;
  // The continuous list is searched first, so a variable that stands in both lists is treated as
  // continuous.
  int32_t position = FindInStepList(ContinuousList, number);
  if (position >= 0) {
    role = RoleContinuous;
  } else if ((position = FindInStepList(ClassificationList, number)) >= 0) {
    role = RoleCrossed;
  } else {
    position = AppendToRecordList(CurrentProcedureState()->firstStatement, defaultList, number);
    // The list numbers 1 and 2 serve as the roles too, so the list that took the variable gives
    // its role directly.
    role = defaultList;
  }
  *code = position;

  if (CurrentTermIsResponse()) {
    StatementRecord* s = CurrentProcedureState()->currentStatement;
    const OptionEntry& e = s->options[kStatementResponseCodes];
    bool listed = false;
    // An entry of any other kind counts as an empty list, so the position is then appended.
    if (e.kind == OptionVariableList || e.kind == OptionIntegerList) {
      const auto* codes = static_cast<const int32_t*>(e.data);
      for (int32_t i = 0; i < e.list.count && !listed; ++i) listed = codes[i] == position;
    }
    // Each position is recorded once per statement, however often the response effect names the
    // variable. Constructed effects and special names have returned earlier and are not recorded.
    if (!listed) AppendToRecordList(s, kStatementResponseCodes, position);
  }
  return role;
}

int32_t GetSingleVarEffectInfo(const Effect* term, const char** name, int32_t* length, int32_t* number,
                               int32_t* code) {
  if (EffectVariableCount(term) != 1 || term->nesting.count != 0) {
    HostPutMessage(MsgGroupEffects, MsgRangeEndpointNotSingle);
    SetEffectStatus(RcStatementError);
    return 0;
  }
  int32_t role = RoleContinuous;
  *code = term->continuous.count > 0 ? term->continuous.codes[0] : term->crossed.codes[0];
  if (term->continuous.count == 0) role = RoleCrossed;
  // A constructed effect as a range endpoint ends the step at once, unlike the failure above,
  // which reports and returns 0.
  if (*code <= FirstConstructedCode) {
    HostPutMessage(MsgGroupEffects, MsgRangeOperatorMisuse);
    HostEndProcedure(RcStatementError, 0);
  }
  const EffectParseState* parse = Parse();
  if (*code < -1) {
    const char* special = parse->specialNames[FirstSpecialCode - *code];
    *name = special;
    *length = static_cast<int32_t>(std::strlen(special));
    *number = *code;
    return RoleSpecialName;
  }
  // The code is a position in the list of the role, and the list turns it into the variable
  // number. A position past the end gives number 0.
  const StepVariableList list = GetStepList(role == RoleContinuous ? ContinuousList : ClassificationList);
  *number = *code < list.count ? list.numbers[*code] : 0;
  const HostVariableDescriptor* d = GetEffectVarInfo(*number);
  *name = d != nullptr ? d->name : "";
  *length = d != nullptr ? d->nameLength : 0;
  return role;
}

void DropRangeEndVar(const Effect* term, int32_t code, int32_t number) {
  const EffectParseState* parse = Parse();
  for (const Effect* e = parse->effectHead; e != nullptr; e = e->next) {
    if (e == term) continue;
    // Codes are positions within one list, so only the codes belonging to the default list are
    // compared; an equal code for the other list means another variable.
    const CodeList& codes = parse->defaultList == ContinuousList ? e->continuous : e->crossed;
    for (int32_t i = 0; i < codes.count; ++i) {
      if (codes.codes[i] == code) return;
    }
  }
  OptionEntry* entry = StepListEntry(parse->defaultList);
  if (entry == nullptr || entry->kind != OptionVariableList) return;
  const int32_t position = FindInStepList(parse->defaultList, number);
  // Only a variable that this group appended leaves the list: cutting at an
  // older entry would drop the later entries, whose positions other effects
  // hold as codes.
  if (position < 0 || position < parse->groupListStart) return;
  // The cut removes this entry and all that follow. With a group starting at 3 and the endpoint at
  // 4 of 5 entries, 4 remain.
  CutStepList(parse->defaultList, position);
}

void BuildParsedEffectName(Effect* effect) {
  const EffectParseState* parse = Parse();
  if (effect->kind == EffectAllParameters) {
    SetLabel(effect, kAllParameters, sizeof kAllParameters - 1);
    return;
  }
  // Must count just what CollectLabelParts writes: a value test takes two parts and a crossing
  // with the response one. Seven crossed, four nested and two value tests with the response make
  // 16, which still fits.
  const int32_t partCount = effect->continuous.count + effect->crossed.count + effect->nesting.count +
                            2 * effect->values.count + (effect->kind == EffectCrossedWithResponse ? 1 : 0);
  if (partCount > kMaxLabelParts) {
    SetLongName(effect);
    return;
  }
  LabelParts label;
  CollectLabelParts(parse, effect, &label);
  const int32_t total = FitLabelParts(&label, parse->maxNameLength);
  // A negative total means that even names of one character are too long; an effect without parts
  // totals 0 and is labelled as the intercept.
  if (total < 0) {
    SetLongName(effect);
  } else if (total == 0) {
    SetLabel(effect, kIntercept, sizeof kIntercept - 1);
  } else {
    WriteLabel(effect, label, parse->maxNameLength);
  }
}

namespace {

void AttachToStatement(StatementRecord* statement, int32_t list, Effect* effect, bool listed) {
  if (effect == nullptr || statement == nullptr || statement->options == nullptr || list < 0 ||
      list >= OptionBlockEntries) {
    return;
  }
  const EffectParseState* parse = Parse();
  // A MODEL statement's effect is marked when it does not cross as many terms as the
  // classification list holds at this moment, so variables listed later do not change the mark.
  if (parse->defaultList == ClassificationList && list == kStatementResponseCodes &&
      StatementNameBegins(statement, "MODEL", 5) &&
      effect->crossed.count != GetStepList(ClassificationList).count) {
    effect->mark = EffectMarkPartialClass;
  }
  OptionEntry& entry = statement->options[list];
  // An entry that is not yet an effect list is treated as empty, with no block and no capacity to
  // reuse.
  const bool hasList = entry.kind == OptionEffectList;
  auto** effects = hasList ? static_cast<Effect**>(entry.data) : nullptr;
  const int32_t count = hasList ? entry.list.count : 0;
  // These statements may list the same effect several times, so each mention is appended. The
  // names are compared only as beginnings.
  const bool repeats = StatementNameBegins(statement, "CONTRAST", 8) || StatementNameBegins(statement, "ESTIMATE", 8) ||
                       StatementNameBegins(statement, "SLICE", 5) || StatementNameBegins(statement, "RESTRICT", 8) ||
                       StatementNameBegins(statement, "TEST", 4);
  if (!repeats && listed) {
    for (int32_t i = 0; i < count; ++i) {
      if (effects[i] == effect) return;
    }
  }
  if (count >= EffectCountLimit) {
    HostPutMessage(MsgGroupEffects, MsgEffectCountLimit, ArgInt(EffectCountLimit));
    HostEndProcedure(RcOutputFailure, 0);
  }
  const int32_t capacity = hasList ? entry.list.capacity : 0;
  // Capacity goes 10, 20, 40 and so on up to the limit. A full list at the limit has ended the
  // step above, so growth always makes room here.
  if (count == capacity) {
    int64_t grown = capacity == 0 ? 10 : int64_t{capacity} * 2;
    if (grown > EffectCountLimit) grown = EffectCountLimit;
    effects = static_cast<Effect**>(GrowEffectBlock(effects, grown * static_cast<int64_t>(sizeof(Effect*))));
    entry.data = effects;
    entry.list.capacity = static_cast<int32_t>(grown);
  }
  entry.kind = OptionEffectList;
  // The list holds the pointer, not a copy, so the effect must live as long as the statement's
  // list is used.
  effects[count] = effect;
  entry.list.count = count + 1;
}

}  // namespace

void AttachEffectToStatement(StatementRecord* statement, int32_t list, Effect* effect) {
  AttachToStatement(statement, list, effect, true);
}

void AttachNewEffectToStatement(StatementRecord* statement, int32_t list, Effect* effect) {
  AttachToStatement(statement, list, effect, false);
}

int32_t FindResponseVar(const ParserToken* token) {
  const char* name = nullptr;
  int32_t length = 0;
  GetTokenName(token, &name, &length);
  int32_t count = 0;
  const HostNameListBlock* names = ResponseNames(&count);
  // With response names the result is an index among them, the same meaning that ClassCodeName
  // gives to a response effect's codes.
  if (count > 0) {
    for (int32_t i = 0; i < count; ++i) {
      const char* text = nullptr;
      int32_t textLength = 0;
      if (GetNthListString(names, i, &text, &textLength) == 0 && NamesEqual(name, length, text, textLength)) return i;
    }
    HostArg statement;
    StatementNameArg(&statement);
    HostPutMessage(MsgGroupEffects, MsgNotResponseName, ArgText(name, length), statement);
    SetEffectStatus(RcStatementError);
    return -1;
  }
  int32_t constructed = 0;
  // The name has already been taken from the token, so it is passed directly with a null token.
  const int32_t number = ResolveEffectVarName(nullptr, name, length, &constructed);
  if (EffectStatus() != 0 || number == 0) return -1;
  int32_t code = 0;
  const int32_t role = ClassifyEffectVar(number, Parse()->defaultList, &code, constructed);
  if (EffectStatus() != 0) return -1;
  // A variable not listed before joins the default list first, so it passes only when that is the
  // classification list. Special names and constructed effects are refused here too.
  if (role != RoleCrossed) {
    HostPutMessage(MsgGroupEffects, MsgResponseNotClass, ArgText(name, length));
    SetEffectStatus(RcStatementError);
    return -1;
  }
  return code;
}
