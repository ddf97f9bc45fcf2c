// The effect-term parser's actions; see effect_parser.h.
#include "model/effect_parser.h"

#include <cstring>

#include "common/host_calls.h"
#include "common/invariant.h"
#include "common/settings.h"
#include "common/text_utils.h"
#include "host/parser_access.h"
#include "model/effect_names.h"
#include "model/effect_record.h"
#include "model/effect_support.h"

namespace {

constexpr char kContrastKeyword[] = "CONTRAST";
constexpr char kEffectKeyword[] = "EFFECT";

bool StepHasEffectStatement() {
  for (const StatementRecord* s = CurrentProcedureState()->firstStatement; s != nullptr; s = s->next) {
    if (GetTrimmedLength(s->name, 6) == 6 && CompareNamesNoCase(s->name, 6, kEffectKeyword, 6, 0) == 0) return true;
  }
  return false;
}

void TracePointer(const char* caption, int32_t captionLength, const void* pointer) {
  TraceLineBuffer line{};
  TraceAppend(&line, caption, captionLength);
  char hex[16];
  uintptr_t value = reinterpret_cast<uintptr_t>(pointer);
  int32_t n = 0;
  do {
    hex[n++] = "0123456789ABCDEF"[value & 15];
    value >>= 4;
  } while (value != 0);
  for (int32_t pad = n; pad < 12; ++pad) TraceAppend(&line, " ", 1);
  while (n > 0) TraceAppend(&line, &hex[--n], 1);
  TraceFlush(&line);
}

// Frees the effects of a private chain.
void FreeChain(Effect* head) {
  while (head != nullptr) {
    Effect* next = head->next;
    FreeEffect(nullptr, head);
    head = next;
  }
}



// The token after `token`, a ';' passed over.
ParserToken* LookAhead(void* parser, ParserToken* token) {
  const HostParserLibVector* lib = ParserLib();
  ParserToken* next = lib->NextToken(parser, token, nullptr);
  if (next != nullptr && next->kind == SymEndStatement) next = lib->NextToken(parser, next, nullptr);
  return next;
}

void ClearGroupCounts(EffectParseState* parse) {
  for (int32_t& c : parse->operatorCounts) c = 0;
  parse->atLevel = 0;
}

void DropCurrentEffect(EffectParseState* parse) {
  FreeEffect(nullptr, parse->currentEffect);
  parse->currentEffect = nullptr;
}

void FreeBarList(EffectParseState* parse) {
  for (Effect* e = parse->barHead; e != nullptr;) {
    Effect* next = e->next;
    FreeEffect(nullptr, e);
    e = next;
  }
  parse->barHead = nullptr;
  parse->barTail = &parse->barHead;
}

int32_t DefaultListCount(const EffectParseState* parse) { return GetStepList(parse->defaultList).count; }

// The effect name of an EFFECT statement's record: the first text of its
// name list. 0 when it has none yet.
int32_t EffectStatementName(const StatementRecord* s, const char** name, int32_t* length) {
  if (s->options == nullptr) return 0;
  const OptionEntry& e = s->options[EffectNameEntry];
  if (e.kind != OptionNameList || e.data == nullptr) return 0;
  return GetNthListString(static_cast<const HostNameListBlock*>(e.data), 0, name, length) == 0 && *length > 0;
}

void ReleaseConstructedNames(EffectParseState* parse) {
  HostAllocator* main = MainAllocator();
  for (int32_t k = 0; k < parse->constructedNameCount; ++k) FreeBlock(main, parse->constructedNames[k]);
  FreeBlock(main, parse->constructedNames);
  parse->constructedNames = nullptr;
  parse->constructedNameCount = 0;
}

// Collects the names of the step's EFFECT statements, in statement order.
// The collection waits while an EFFECT statement has no name yet. Records
// are only ever appended to the step's list, so a set-up walks on from the
// last record an earlier one collected through: over the whole parse every
// record is walked about once, however many statements start an effect
// list (a step of many CONTRAST statements would otherwise walk its list
// once per statement).
void SetUpStatement(EffectParseState* parse) {
  ProcedureState* state = CurrentProcedureState();
  parse->statementSetUp = 1;
  if (parse->setUpFirst != state->firstStatement) {
    ReleaseConstructedNames(parse);
    parse->setUpFirst = state->firstStatement;
    parse->setUpLast = nullptr;
  }
  const StatementRecord* from = parse->setUpLast != nullptr ? parse->setUpLast->next : state->firstStatement;
  int32_t count = 0;
  for (const StatementRecord* s = from; s != nullptr; s = s->next) {
    if (!IsEffectStatement(s)) continue;
    const char* name = nullptr;
    int32_t length = 0;
    if (EffectStatementName(s, &name, &length) == 0) {
      parse->statementSetUp = 0;
      return;
    }
    ++count;
  }
  if (count > 0) {
    const int64_t total = int64_t{parse->constructedNameCount} + count;
    auto* names = static_cast<char**>(AllocateEffectBlock(total * int64_t{sizeof(char*)}));
    for (int32_t k = 0; k < parse->constructedNameCount; ++k) names[k] = parse->constructedNames[k];
    FreeBlock(MainAllocator(), parse->constructedNames);
    parse->constructedNames = names;
  }
  for (const StatementRecord* s = from; s != nullptr; s = s->next) {
    if (IsEffectStatement(s)) {
      const char* name = nullptr;
      int32_t length = 0;
      EffectStatementName(s, &name, &length);
      if (state->lookupDataSet != nullptr && DataSetLib()->DsFindVar(state->lookupDataSet, name, length) > 0) {
        HostPutMessage(MsgGroupEffects, MsgEffectNameIsVariable, ArgText(name, length));
        SetEffectStatus(RcStatementError);
        return;
      }
      // Names are equal when they agree ignoring case and trailing blanks,
      // each taken with its own length.
      for (int32_t k = 0; k < parse->constructedNameCount; ++k) {
        const char* known = parse->constructedNames[k];
        if (CompareNamesNoCase(known, static_cast<int32_t>(std::strlen(known)), name, length, 0) == 0) {
          HostPutMessage(MsgGroupEffects, MsgDuplicateEffectName, ArgText(name, length));
          SetEffectStatus(RcStatementError);
          return;
        }
      }
      char* copy = static_cast<char*>(AllocateEffectBlock(length + 1));
      std::memcpy(copy, name, static_cast<size_t>(length));
      parse->constructedNames[parse->constructedNameCount++] = copy;
    }
    // A record that failed above stays ahead of the walk: the next set-up
    // meets it, and reports it, again.
    parse->setUpLast = s;
  }
}

// The variable number of a name prefix's first match; 0 after a failure.
int32_t FirstPrefixMatch(const ParserToken* token) {
  void* dataSet = CurrentProcedureState()->lookupDataSet;
  if (dataSet == nullptr) {
    HostPutMessage(MsgGroupEffects, MsgNoLookupDataSet);
    return 0;
  }
  const char* prefix = nullptr;
  int32_t length = 0;
  GetTokenName(token, &prefix, &length);
  int32_t* numbers = nullptr;
  int32_t count = 0;
  ExpandVariables(dataSet, prefix, length, nullptr, 0, RangePrefix, &numbers, &count);
  const int32_t first = count > 0 ? numbers[0] : 0;
  if (numbers != nullptr) ParserLib()->ReleaseExpansion(numbers);
  return first;
}

// A name of a term that an unknown name before it dropped: looked up only,
// so that an unknown one is reported too.
void CheckDroppedTermName(const EffectParseState* parse, const ParserToken* token) {
  if (parse->unknownNames == 0) return;
  int32_t constructed = 0;
  ResolveEffectVarName(token, nullptr, 0, &constructed);
}

void CrossedName(EffectParseState* parse, void* parser, ParserToken* token) {
  Effect* current = parse->currentEffect;
  if (current == nullptr) {
    const ParserToken* after = LookAhead(parser, token);
    if (after == nullptr || after->kind != SymColon) CheckDroppedTermName(parse, token);
    return;
  }
  if (current->kind == EffectResponse) {
    const int32_t position = FindResponseVar(token);
    if (position >= 0) AddVarToEffect(position, current, RoleCrossed, nullptr);
    return;
  }
  ParserToken* next = LookAhead(parser, token);
  int32_t number = 0;
  int32_t constructed = 0;
  if (next != nullptr && next->kind == SymColon) {
    parse->prefixToken = token;
    // A name right after the colon (ell:meals) is read as a product meant.
    ParserToken* after = LookAhead(parser, next);
    const bool adjoins = after != nullptr && after->line == next->line && after->column == next->column + next->length;
    parse->prefixFollower = adjoins ? after : nullptr;
    const int32_t* counts = parse->operatorCounts;
    if (counts[SlotBar] + counts[SlotRange] + counts[SlotPositionalRange] + counts[SlotNumericRange] +
                counts[SlotCharacterRange] > 0 ||
        token == parse->tokenAfterStar) {
      const char* name = nullptr;
      int32_t length = 0;
      GetTokenName(token, &name, &length);
      HostPutMessage(MsgGroupEffects, MsgPrefixMisplaced, ArgText(name, length));
      SetEffectStatus(RcStatementError);
      DropCurrentEffect(parse);
      return;
    }
    number = FirstPrefixMatch(token);
    if (number <= 0) {
      SetEffectStatus(RcStatementError);
      DropCurrentEffect(parse);
      return;
    }
  } else {
    const ParserToken* inner = next != nullptr && next->kind == SymLeftParen ? LookAhead(parser, next) : nullptr;
    parse->callArgument = inner != nullptr && inner->kind == SymName ? inner : nullptr;
    number = ResolveEffectVarName(token, nullptr, 0, &constructed);
    parse->callArgument = nullptr;
  }
  if (EffectStatus() != 0 || number == 0) {
    DropCurrentEffect(parse);
    return;
  }
  int32_t code = 0;
  const int32_t role =
      ClassifyEffectVar(number, parse->listMode == ListLooksUpOnly ? ClassificationList : parse->defaultList, &code,
                        constructed);
  parse->tokenAfterStar = next != nullptr && next->kind == SymStar ? LookAhead(parser, next) : nullptr;
  AddVarToEffect(code, current, role, nullptr);
}

void NestingName(EffectParseState* parse, ParserToken* token) {
  Effect* current = parse->currentEffect;
  if (current == nullptr) {
    CheckDroppedTermName(parse, token);
    return;
  }
  if (current->kind == EffectResponse) {
    const int32_t position = FindResponseVar(token);
    if (position < 0) return;
    current->mark = position;
    AddVarToEffect(position, current, RoleNesting, nullptr);
    return;
  }
  int32_t constructed = 0;
  const int32_t number = ResolveEffectVarName(token, nullptr, 0, &constructed);
  if (EffectStatus() == 0 && number < -1) {
    const char* name = nullptr;
    int32_t length = 0;
    GetTokenName(token, &name, &length);
    HostPutMessage(MsgGroupEffects, MsgNameInsideParentheses, ArgText(name, length));
    SetEffectStatus(RcStatementError);
  }
  if (EffectStatus() != 0) return;
  if (number == 0) {
    DropCurrentEffect(parse);
    return;
  }
  int32_t code = 0;
  const int32_t role = ClassifyEffectVar(number, parse->defaultList, &code, constructed);
  current->mark = code;
  if (role == RoleContinuous) {
    const char* name = nullptr;
    int32_t length = 0;
    GetTokenName(token, &name, &length);
    HostPutMessage(MsgGroupEffects, MsgContinuousNesting, ArgText(name, length));
    SetEffectStatus(RcStatementError);
    return;
  }
  AddVarToEffect(code, current, RoleNesting, nullptr);
}

void EndSingleEffect(EffectParseState* parse) {
  ProcedureState* state = CurrentProcedureState();
  Effect* current = parse->currentEffect;
  if (current == nullptr) return;
  if (parse->defaultList == ClassificationList && state->effectListSelector == 4 &&
      StatementNameBegins(state->currentStatement, "MODEL", 5)) {
    current->mark = EffectMarkClassDefault;
  }
  Effect* found = nullptr;
  const int32_t r = ADDEFF(&parse->currentEffect, &parse->effectHead, &parse->effectTail, &found,
                           &parse->effectIndex, &parse->effectCount, parse->listMode);
  if (r < 0) return;
  if (r == 0) FreeEffect(nullptr, current);
  if (r == 1) BuildParsedEffectName(found);
  if (r == 1) {
    AttachNewEffectToStatement(state->currentStatement, state->effectListSelector, found);
  } else {
    AttachEffectToStatement(state->currentStatement, state->effectListSelector, found);
  }
  parse->currentEffect = nullptr;
}

void EndTerm(EffectParseState* parse) {
  if (parse->barHead == nullptr) ClearGroupCounts(parse);
  Effect* current = parse->currentEffect;
  if (current == nullptr) return;
  current->next = nullptr;
  *parse->barTail = current;
  parse->barTail = &current->next;
  if (EffectTraceOn()) DumpEffect(current);
  parse->currentEffect = nullptr;
}

void AtLimit(EffectParseState* parse, const ParserToken* token) {
  int32_t operators = 0;
  for (int32_t c : parse->operatorCounts) operators += c;
  if (operators == 0) {
    HostPutMessage(MsgGroupEffects, MsgAtWithoutOperator);
    parse->atLevel = 0;
    return;
  }
  // The limit counts variables: anything below 1 would silently drop every
  // effect of the group, so it is refused.
  const double limit = token->number;
  if (!(limit >= 1)) {
    HostPutMessage(MsgGroupEffects, MsgBadAtLimit, ArgText(token->text, token->length));
    SetEffectStatus(RcStatementError);
    return;
  }
  parse->atLevel = limit >= EffectCountLimit ? EffectCountLimit : static_cast<int32_t>(limit);
}

// 1 when the number is a dependent variable of the current MODEL statement.
bool IsModelDependent(int32_t number) {
  const StatementRecord* s = CurrentProcedureState()->currentStatement;
  if (s == nullptr || s->options == nullptr || StatementNameLength(s) != 5 || !StatementNameBegins(s, "MODEL", 5)) {
    return false;
  }
  const OptionEntry& e = s->options[2];
  if (e.kind != OptionVariableList || e.data == nullptr) return false;
  const auto* numbers = static_cast<const int32_t*>(e.data);
  for (int32_t i = 0; i < e.list.count; ++i) {
    if (numbers[i] == number) return true;
  }
  return false;
}

Effect* SingleVariableEffect(EffectParseState* parse, int32_t number) {
  Effect* e = NewEffect();
  int32_t code = 0;
  const int32_t role = ClassifyEffectVar(number, parse->defaultList, &code, 0);
  AddVarToEffect(code, e, role, nullptr);
  return e;
}

// A range, name prefix or variable-type list: every variable it covers, in
// data-set order, becomes a main effect of the statement.
// A name prefix that matches only the variable of its own name (ell: for
// ell) is most likely a product written as in a model formula (ell:meals):
// a NOTE says what ':' does and how a product is written, with the name
// written right after the colon when there is one.
void NotePrefixOfOneName(const char* prefix, int32_t length, int32_t number, const ParserToken* follower) {
  const HostVariableDescriptor* d = GetEffectVarInfo(number);
  if (d == nullptr || GetTrimmedLength(d->name, d->nameLength) != length) return;
  char product[2 * TokenNameLimit + 2];
  const char* other = "z";
  int32_t otherLength = 1;
  if (follower != nullptr && follower->kind == SymName) GetTokenName(follower, &other, &otherLength);
  std::memcpy(product, prefix, static_cast<size_t>(length));
  product[length] = '*';
  std::memcpy(product + length + 1, other, static_cast<size_t>(otherLength));
  HostPutMessage(MsgGroupEffects, MsgPrefixOfOneName, ArgText(prefix, length),
                 ArgText(product, length + 1 + otherLength));
}

void ExpandVariableList(EffectParseState* parse, int32_t slot) {
  ProcedureState* state = CurrentProcedureState();
  const char* first = nullptr;
  const char* second = nullptr;
  int32_t firstLength = 0;
  int32_t secondLength = 0;
  if (slot >= SlotRange && slot <= SlotCharacterRange) {
    Effect* ends[2] = {parse->barHead, parse->barHead != nullptr ? parse->barHead->next : nullptr};
    if (ends[1] == nullptr || ends[1]->next != nullptr) {
      HostPutMessage(MsgGroupEffects, MsgRangeEndpointNotSingle);
      SetEffectStatus(RcStatementError);
      return;
    }
    // Both endpoints are read before either leaves the default list, so that
    // the second is not looked up beyond the list's new end.
    int32_t roles[2];
    int32_t numbers[2];
    int32_t codes[2];
    for (int32_t i = 0; i < 2; ++i) {
      roles[i] = GetSingleVarEffectInfo(ends[i], i == 0 ? &first : &second, i == 0 ? &firstLength : &secondLength,
                                        &numbers[i], &codes[i]);
      if (roles[i] == 0) return;
    }
    for (int32_t i = 0; i < 2; ++i) {
      if (roles[i] == parse->defaultList) DropRangeEndVar(ends[i], codes[i], numbers[i]);
    }
    FreeBarList(parse);
  } else if (slot == SlotPrefix) {
    if (parse->prefixToken == nullptr) {
      HostPutMessage(MsgGroupEffects, MsgPrefixMisplaced, ArgText("", 0));
      SetEffectStatus(RcStatementError);
      return;
    }
    GetTokenName(parse->prefixToken, &first, &firstLength);
    parse->prefixToken = nullptr;
  }
  const ParserToken* follower = slot == SlotPrefix ? parse->prefixFollower : nullptr;
  parse->prefixFollower = nullptr;

  void* dataSet = state->lookupDataSet;
  if (dataSet == nullptr) {
    HostPutMessage(MsgGroupEffects, MsgNoLookupDataSet);
    SetEffectStatus(RcOutputFailure);
    return;
  }
  int32_t* numbers = nullptr;
  int32_t count = 0;
  // The host reports a range it cannot expand; the statement cannot stand.
  const int32_t rc = HostCallCode(
      ExpandVariables(dataSet, first, firstLength, second, secondLength, slot + 1, &numbers, &count),
      {RcStatementError, ReportQuiet});
  // The terms of a prefix group are dropped: the expansion replaces them.
  FreeBarList(parse);
  if (rc != RcSuccess) {
    if (numbers != nullptr) ParserLib()->ReleaseExpansion(numbers);
    SetEffectStatus(rc);
    return;
  }
  if (slot == SlotPrefix && count == 1) NotePrefixOfOneName(first, firstLength, numbers[0], follower);
  const bool typeList = slot == SlotAllNumeric || slot == SlotAllCharacter;
  for (int32_t i = 0; i < count; ++i) {
    if (typeList && IsModelDependent(numbers[i])) continue;
    Effect* e = SingleVariableEffect(parse, numbers[i]);
    if (slot == SlotPrefix) {
      parse->barHead = e;
      parse->barTail = &e->next;
      ClearGroupCounts(parse);
      if (AddBarEffects() < 0) break;
      continue;
    }
    Effect* cell = e;
    const int32_t r = ADDEFF(&cell, &parse->effectHead, &parse->effectTail, &parse->currentEffect,
                             &parse->effectIndex, &parse->effectCount, parse->listMode);
    if (r < 0) continue;
    Effect* chosen = parse->currentEffect;
    if (r == 1) {
      const HostVariableDescriptor* d = GetEffectVarInfo(numbers[i]);
      const int32_t length = d != nullptr ? d->nameLength : 0;
      char* label = static_cast<char*>(AllocateEffectBlock(length + 1));
      if (length > 0) std::memcpy(label, d->name, static_cast<size_t>(length));
      e->name = label;
      e->nameLength = length;
    } else if (chosen != nullptr && chosen->kind == EffectResponse) {
      BuildParsedEffectName(chosen);
    }
    if (r == 1) {
      AttachNewEffectToStatement(state->currentStatement, state->effectListSelector, chosen);
    } else {
      AttachEffectToStatement(state->currentStatement, state->effectListSelector, chosen);
    }
    if (EffectTraceOn() && chosen != nullptr && EffectStatus() == 0) TraceEffectLine(chosen->name, chosen->nameLength);
    if (r == 0) FreeEffect(nullptr, e);
    parse->currentEffect = nullptr;
  }
  if (numbers != nullptr) ParserLib()->ReleaseExpansion(numbers);
  FreeBarList(parse);
}

// Every variable that list 1 gained in this effect list must be numeric.
// Each group checks only what the list gained after the last check of the
// same effect list, so that a list of n terms costs time proportional to n.
void CheckNewContinuousVariables(EffectParseState* parse) {
  if (parse->defaultList != ContinuousList) return;
  const StepVariableList list = GetStepList(ContinuousList);
  // Entries below continuousChecked were checked, by this effect list or an
  // earlier one; every cut of the list moves the mark down with it.
  int32_t from = parse->listStart;
  if (parse->continuousChecked > from) from = parse->continuousChecked < list.count ? parse->continuousChecked : list.count;
  for (int32_t i = from; i < list.count; ++i) {
    const HostVariableDescriptor* d = GetEffectVarInfo(list.numbers[i]);
    if (d == nullptr || d->type != HostCharacter) continue;
    HostPutMessage(MsgGroupEffects, MsgCharacterContinuous, ArgText(d->name, d->nameLength));
    CutStepList(ContinuousList, parse->listStart);
    SetEffectStatus(RcStatementError);
    return;
  }
  parse->continuousChecked = list.count;
}

void EndGroup(EffectParseState* parse) {
  int32_t operators = 0;
  int32_t slot = -1;
  for (int32_t s = 0; s < OperatorSlotCount; ++s) {
    operators += parse->operatorCounts[s];
    if (parse->operatorCounts[s] > 0) slot = s;
  }
  // A group with an unknown name (a dropped term) is not expanded: its
  // name was reported, and a range or bar short of a term would only
  // report that again as another error.
  const bool dropped = parse->unknownNames != parse->groupUnknownNames;
  parse->groupUnknownNames = parse->unknownNames;
  if (dropped) {
    FreeBarList(parse);
    ClearGroupCounts(parse);
    return;
  }
  if (operators == parse->operatorCounts[SlotBar]) {
    if (AddBarEffects() < 0) return;
  } else if (operators != 1) {
    HostPutMessage(MsgGroupEffects, MsgRangeOperatorMisuse);
    SetEffectStatus(RcStatementError);
    FreeBarList(parse);
    return;
  } else {
    ExpandVariableList(parse, slot);
    if (EffectStatus() != 0) return;
  }
  CheckNewContinuousVariables(parse);
  if (EffectStatus() != 0) return;
  ClearGroupCounts(parse);
}

void StatementAfterEffects(const EffectParseState* parse, const char* keyword, int32_t length) {
  if (parse->effectHead == nullptr) return;
  HostPutMessage(MsgGroupEffects, MsgStatementAfterEffects, ArgText(keyword, length));
  SetEffectStatus(RcStatementError);
}

// The index of a step's effect chain, so that an effect list of n terms
// costs about n searches of a table rather than n walks of the chain: each
// effect of the chain by the hash of its lists and values, in a table of
// open addressing at most half full, with its place in the chain. Effects
// that CompareEffects takes as equal have equal lists and values, so they
// share a hash.
struct EffectIndexSlot {
  Effect* effect;  // null: empty
  uint32_t order;  // the effect's place in the chain, from 0
  uint32_t hash;
};
struct EffectIndex {
  uint32_t mask;
  uint32_t count;  // the effects of the chain, all indexed
  EffectIndexSlot* slots;
};

constexpr uint32_t kFirstIndexSlots = 64;

uint64_t HashWords(uint64_t h, const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

uint32_t HashEffect(const Effect* e) {
  uint64_t h = 0xcbf29ce484222325ull;
  const CodeList* lists[] = {&e->continuous, &e->crossed, &e->nesting, &e->valueNesting};
  for (const CodeList* list : lists) {
    h = HashWords(h, &list->count, sizeof list->count);
    if (list->count > 0) h = HashWords(h, list->codes, sizeof(int32_t) * static_cast<size_t>(list->count));
  }
  h = HashWords(h, &e->values.count, sizeof e->values.count);
  for (int32_t i = 0; i < e->values.count; ++i) h = HashWords(h, e->values.entries[i].value, EffectValueLength);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Places an effect in the table (which has room).
void PlaceInIndex(EffectIndex* index, Effect* e, uint32_t order, uint32_t hash) {
  uint32_t slot = hash & index->mask;
  while (index->slots[slot].effect != nullptr) slot = (slot + 1) & index->mask;
  index->slots[slot] = {e, order, hash};
}

// Adds the chain's next effect, growing the table; a table that cannot
// grow ends the step (1016).
void AddToIndex(EffectIndex** root, Effect* e, uint32_t hash) {
  EffectIndex* index = *root;
  if (index == nullptr) {
    index = static_cast<EffectIndex*>(AllocateEffectBlock(sizeof(EffectIndex)));
    index->mask = kFirstIndexSlots - 1;
    index->slots = static_cast<EffectIndexSlot*>(AllocateEffectBlock(sizeof(EffectIndexSlot) * kFirstIndexSlots));
    *root = index;
  }
  if (2 * (index->count + 1) > index->mask + 1) {
    const uint32_t slots = 2 * (index->mask + 1);
    EffectIndexSlot* old = index->slots;
    const uint32_t oldSlots = index->mask + 1;
    index->slots = static_cast<EffectIndexSlot*>(AllocateEffectBlock(sizeof(EffectIndexSlot) * int64_t{slots}));
    index->mask = slots - 1;
    for (uint32_t k = 0; k < oldSlots; ++k) {
      if (old[k].effect != nullptr) PlaceInIndex(index, old[k].effect, old[k].order, old[k].hash);
    }
    FreeBlock(MainAllocator(), old);
  }
  PlaceInIndex(index, e, index->count, hash);
  ++index->count;
  CHECK_INVARIANT(2 * index->count <= index->mask + 1);
}

// The first effect of the chain that is equal to `a`, as the walk of the
// chain would find it, or null; *order is its place.
Effect* FindInIndex(const EffectIndex* index, const Effect* a, uint32_t hash, int32_t inContrast, uint32_t* order) {
  Effect* first = nullptr;
  if (index == nullptr) return nullptr;
  for (uint32_t slot = hash & index->mask; index->slots[slot].effect != nullptr; slot = (slot + 1) & index->mask) {
    const EffectIndexSlot& s = index->slots[slot];
    if (s.hash != hash || (first != nullptr && s.order >= *order)) continue;
    if (CompareEffects(a, s.effect, inContrast, nullptr) == 0) {
      first = s.effect;
      *order = s.order;
    }
  }
  return first;
}

}  // namespace

int32_t ADDEFF(Effect** current, Effect** head, Effect*** tail, Effect** found, void** indexRoot, double* count,
               int32_t mode) {
  ProcedureState* state = CurrentProcedureState();
  EffectParseState* parse = state->effectParse;
  Effect* a = *current;
  const int32_t inContrast =
      state->currentStatement != nullptr && StatementNameBegins(state->currentStatement, kContrastKeyword, 8);
  const bool trace = EffectTraceOn();
  if (trace) {
    TraceText("");
    TracePointer("ADDEFF: Current effect ptr = *efa    = ", 39, a);
    TracePointer("ADDEFF: Head ptr           = *efhead = ", 39, *head);
    TracePointer("ADDEFF: Tail ptr           = *eftail = ", 39, *tail);
    TraceText("ADDEFF: Search the effect chain:");
  }

  Effect* equal = nullptr;
  *count = 1.0;
  // The step's chain is searched through its index (and walked only for
  // the trace, which shows each effect passed).
  auto** index = reinterpret_cast<EffectIndex**>(indexRoot);
  const uint32_t hash = index != nullptr ? HashEffect(a) : 0;
  if (index != nullptr && !trace) {
    uint32_t order = 0;
    equal = FindInIndex(*index, a, hash, inContrast, &order);
    *count += equal != nullptr ? order : (*index != nullptr ? (*index)->count : 0);
  } else {
    for (Effect* e = *head; e != nullptr; e = e->next) {
      if (trace) DumpEffect(e);
      if (CompareEffects(a, e, inContrast, nullptr) == 0) {
        equal = e;
        break;
      }
      *count += 1.0;
    }
  }

  if (equal == nullptr) {
    if (*count >= EffectCountLimit) {
      HostPutMessage(MsgGroupEffects, MsgEffectCountLimit, ArgInt(EffectCountLimit));
      HostEndProcedure(RcOutputFailure, 0);
    }
    if (trace) {
      TraceText("    New effect -- add it to the effect chain");
      DumpEffect(a);
    }
    if (mode == ListNeedsExistingEffects && EffectVariableCount(a) > 0) {
      const StatementRecord* s = state->currentStatement;
      HostPutMessage(MsgGroupEffects, parse->defaultList == ClassificationList ? MsgClassEffectNotInModel : MsgEffectNotInModel,
                     ArgText(s->name, StatementNameLength(s)));
      CutStepList(parse->defaultList, parse->listStart);
      FreeEffect(nullptr, a);
      *current = nullptr;
      SetEffectStatus(RcStatementError);
      return -1;
    }
  }

  if (parse->needEffectStatement != 0 && a->continuous.count > 0 && a->kind == EffectOrdinary &&
      !StepHasEffectStatement()) {
    HostPutMessage(MsgGroupEffects, MsgNeedsEffectStatement);
    FreeEffect(nullptr, a);
    *current = nullptr;
    SetEffectStatus(RcStatementError);
    parse->barHead = nullptr;
    parse->barTail = &parse->barHead;
    return -1;
  }

  if (equal != nullptr) {
    if (trace) {
      TraceText("Duplicate");
      DumpEffect(equal);
    }
    *found = equal;
    return 0;
  }
  if (parse->atLevel != 0 && EffectVariableCount(a) > parse->atLevel) {
    *found = nullptr;
    return 0;
  }
  if (mode == ListLooksUpOnly) {
    *found = a;
    return 1;
  }
  a->next = nullptr;
  **tail = a;
  *tail = &a->next;
  if (index != nullptr) AddToIndex(index, a, hash);
  *count += 1.0;
  *found = a;
  return 1;
}

namespace {

// Crosses the bar group's terms into `local`: each term, then its
// crossings with every effect made before it, duplicates dropped. False
// (every effect freed) when an effect cannot be made or the group passes
// BarExpansionLimit.
bool CrossBarTerms(EffectParseState* parse, Effect* pending, Effect** localHead) {
  Effect* local = nullptr;
  Effect** localTail = &local;
  double localCount = 0;
  Effect* found = nullptr;
  bool failed = false;
  int32_t made = 0;  // effects in the local chain
  while (pending != nullptr && !failed) {
    Effect* e = pending;
    pending = e->next;
    e->next = nullptr;
    // The tail cell is the last effect's link, which is its first field.
    Effect* lastBefore = localTail == &local ? nullptr : reinterpret_cast<Effect*>(localTail);
    Effect* cell = e;
    const int32_t r = ADDEFF(&cell, &local, &localTail, &found, nullptr, &localCount, ListDefinesEffects);
    if (r < 0) {
      failed = true;
      break;
    }
    if (r == 1) ++made;
    // Cross every effect made before e with e; the crossings go after e.
    for (Effect* p = lastBefore != nullptr ? local : nullptr; p != nullptr; p = p->next) {
      Effect* crossing = CrossEffects(p, e, parse->lastAction == ActionNestedValue);
      // A crossing past the '@' order is dropped before the duplicate search
      // when that search could only drop it too.
      if (crossing != nullptr && parse->atLevel != 0 && EffectVariableCount(crossing) > parse->atLevel &&
          (parse->needEffectStatement == 0 || crossing->continuous.count == 0)) {
        FreeEffect(nullptr, crossing);
        crossing = nullptr;
      }
      if (crossing != nullptr) {
        Effect* crossingCell = crossing;
        Effect* crossingFound = nullptr;
        const int32_t rc =
            ADDEFF(&crossingCell, &local, &localTail, &crossingFound, nullptr, &localCount, ListDefinesEffects);
        if (rc < 0) {
          failed = true;
          break;
        }
        if (rc == 0) FreeEffect(nullptr, crossing);
        if (rc == 1) ++made;
      }
      if (made > BarExpansionLimit) {
        HostPutMessage(MsgGroupEffects, MsgBarExpansionLimit, ArgInt(BarExpansionLimit));
        SetEffectStatus(RcStatementError);
        failed = true;
        break;
      }
      if (p == lastBefore) break;
    }
    if (r == 0) FreeEffect(nullptr, e);
  }
  if (failed) {
    FreeChain(pending);
    FreeChain(local);
    return false;
  }
  *localHead = local;
  return true;
}

// Adds the crossed effects of `local` to the step's chain and to the
// statement's list, in their order. -1 (the effects left freed) when one
// cannot be added or the parse has failed.
int32_t AddCrossedEffects(ProcedureState* state, EffectParseState* parse, Effect* local) {
  for (Effect* x = local; x != nullptr;) {
    Effect* next = x->next;
    Effect* cell = x;
    const int32_t r = ADDEFF(&cell, &parse->effectHead, &parse->effectTail, &parse->currentEffect,
                             &parse->effectIndex, &parse->effectCount, parse->listMode);
    if (r < 0) {
      FreeChain(next);
      parse->currentEffect = nullptr;
      return -1;
    }
    Effect* chosen = parse->currentEffect;
    if (r == 1) {
      BuildParsedEffectName(x);
    } else if (chosen != nullptr && chosen->kind == EffectResponse) {
      BuildParsedEffectName(chosen);
    }
    if (chosen != nullptr) {
      if (r == 1) {
        AttachNewEffectToStatement(state->currentStatement, state->effectListSelector, chosen);
      } else {
        AttachEffectToStatement(state->currentStatement, state->effectListSelector, chosen);
      }
      if (EffectTraceOn() && chosen->name != nullptr) {
        TraceLineBuffer line{};
        TraceAppend(&line, chosen->name, chosen->nameLength);
        for (int32_t pad = chosen->nameLength; pad < 50; ++pad) TraceAppend(&line, " ", 1);
        TraceFlush(&line);
      }
    }
    if (r == 0) FreeEffect(nullptr, x);
    if (EffectStatus() != 0) {
      FreeChain(next);
      parse->currentEffect = nullptr;
      return -1;
    }
    x = next;
  }
  parse->currentEffect = nullptr;
  return 0;
}

}  // namespace

int32_t AddBarEffects() {
  ProcedureState* state = CurrentProcedureState();
  EffectParseState* parse = state->effectParse;
  if (parse->barHead == nullptr) {
    HostDiagPrintf("AddBarEffects: barhead is null");
    return 0;
  }
  // The group's terms leave the bar list at once, so that no failure below
  // leaves a term in two lists.
  Effect* pending = parse->barHead;
  parse->barHead = nullptr;
  parse->barTail = &parse->barHead;
  Effect* local = nullptr;
  if (!CrossBarTerms(parse, pending, &local)) return -1;
  return AddCrossedEffects(state, parse, local);
}

EffectParseState* BeginEffectParse(int32_t maxNameLength, int32_t defaultList) {
  ProcedureState* state = CurrentProcedureState();
  auto* parse = static_cast<EffectParseState*>(AllocateEffectBlock(sizeof(EffectParseState)));
  parse->maxNameLength = maxNameLength;
  parse->defaultList = defaultList;
  parse->barTail = &parse->barHead;
  parse->effectTail = &parse->effectHead;
  state->effectParse = parse;
  EnsureEffectParseAction(state);
  return parse;
}

int32_t EnsureEffectParseAction(ProcedureState* state) {
  if (state->parseAction == nullptr) state->parseAction = &HandleEffectParseAction;
  return 0;
}

void HandleEffectParseAction(void* parser, ParserToken* token, int32_t action) {
  ProcedureState* state = CurrentProcedureState();
  if (state == nullptr || state->status != 0 || state->effectParse == nullptr) return;
  EffectParseState* parse = state->effectParse;
  if (parse->statementSetUp == 0 || parse->setUpStatement != state->currentStatement) {
    parse->setUpStatement = state->currentStatement;
    SetUpStatement(parse);
    if (state->status != 0) return;
  }
  const int32_t code = action & 0xFFFF;
  const int32_t argument = static_cast<int16_t>(static_cast<uint32_t>(action) >> 16);
  parse->lastAction = code;

  switch (code) {
    case ActionStartTerm:
      if (parse->barHead == nullptr) parse->groupListStart = DefaultListCount(parse);
      parse->currentEffect = NewEffect();
      break;
    case ActionCrossedName: CrossedName(parse, parser, token); break;
    case ActionNestingName: NestingName(parse, token); break;
    case ActionEndSingleEffect: EndSingleEffect(parse); break;
    case ActionEndTerm: EndTerm(parse); break;
    case ActionEndGroup: EndGroup(parse); break;
    case ActionListMode:
      parse->listMode = argument;
      parse->listStart = DefaultListCount(parse);
      break;
    case ActionNeedEffectStatement: parse->needEffectStatement = argument; break;
    case ActionEffectKind:
      if (parse->currentEffect != nullptr) parse->currentEffect->kind = argument;
      break;
    case ActionOperator:
      if (parse->barHead == nullptr) ClearGroupCounts(parse);
      if (argument >= 0 && argument < OperatorSlotCount) ++parse->operatorCounts[argument];
      break;
    case ActionClassStatement:
      if (parse->defaultList != ContinuousList) {
        StatementAfterEffects(parse, "DIRECT", 6);
      } else {
        StatementAfterEffects(parse, "CLASS", 5);
      }
      break;
    case ActionAtLimit: AtLimit(parse, token); break;
    case ActionEffectStatement: StatementAfterEffects(parse, "EFFECT", 6); break;
    default:
      // Nested values (3), restricted name lists (13) and the index mode
      // (16, 17) belong to grammars other than this procedure's; their
      // actions change nothing here.
      break;
  }
}
