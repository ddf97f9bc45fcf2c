// The parser's actions: the statement records and option entries it builds
// for the module, data sets named by options, and the lists they hold.

#include "qax/parser/step_parser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/name_list.h"
#include "qax/dataset_services.h"
#include "qax/host.h"
#include "qax/parser/step_parser_shared.h"

namespace qax::parser {

// Clears what one action leaves for a later one: the sign, the unfinished number and variable
// items, the row label, the open bracket and the option stack. The targets and bracketAt_ go to -1
// because 0 is a valid index. byRequest_ and lastRecord_ are left alone, so BY variables keep
// adding up and the record chain keeps its end.
void StepParser::resetPending() {
  negate_ = false;
  numberTarget_ = -1;
  hasTo_ = hasBy_ = false;
  varTarget_ = -1;
  varRules_ = 0;
  varKind_ = 0;
  varFirst_ = varSecond_ = nullptr;
  descending_ = false;
  hasRowLabel_ = false;
  rowLabel_.clear();
  bracketAt_ = -1;
  lastOption_ = nullptr;
  optionStack_.clear();
  // Below 30 no grammar word applies, so valueItem and appendOption fall back to the token's own
  // value.
  lastCanonical_ = 0;
}

StatementRecord* StepParser::record() { return state_->currentStatement; }

// Null stands for no record, no option block or an index out of range, and callers skip their work
// on it. The result belongs to the current record, so fetch it again after openRecord or
// ActUseProcRecord.
OptionEntry* StepParser::entry(int32_t index) {
  StatementRecord* r = record();
  if (r == nullptr || r->options == nullptr || index < 0 || index >= OptionBlockEntries) return nullptr;
  return &r->options[index];
}

// Reports a failure itself, so callers only test for null and return. growList and appendToList
// call the free Allocate instead and leave the report to their callers. Blocks come back zeroed,
// which gives new records and items their null links and zero counts.
void* StepParser::allocate(int64_t size) {
  void* block = Allocate(size);
  if (block == nullptr) {
    outOfMemory();
  }
  return block;
}

// Makes room for one more element: 8 places at first, then double, so a full list of 8 moves to a
// block of 16. The entry changes only after the new block exists, so a failure leaves the old list
// usable. Count and capacity are in elements, so an entry must keep one element size for its whole
// life.
bool StepParser::growList(OptionEntry* e, int32_t elementSize) {
  if (e->list.count < e->list.capacity && e->data != nullptr) return true;
  const int64_t capacity = e->list.capacity > 0 ? int64_t{e->list.capacity} * 2 : 8;
  // Computed in 64 bits because doubling 1073741824 gives 2147483648, one more than the 32-bit
  // capacity field can hold.
  if (capacity > INT32_MAX) return false;
  void* grown = Allocate(capacity * elementSize);
  if (grown == nullptr) return false;
  if (e->data != nullptr) {
    std::memcpy(grown, e->data, static_cast<size_t>(e->list.count) * static_cast<size_t>(elementSize));
    Release(e->data);
  }
  e->data = grown;
  e->list.capacity = static_cast<int32_t>(capacity);
  return true;
}

void StepParser::appendInteger(int32_t index, int32_t value) {
  OptionEntry* e = entry(index);
  if (e == nullptr) return;
  // Only an absent entry gets a kind here; one already marked, for example as a variable list,
  // keeps it.
  if (e->kind == OptionAbsent) e->kind = OptionIntegerList;
  if (!growList(e, 4)) {
    outOfMemory();
    return;
  }
  static_cast<int32_t*>(e->data)[e->list.count++] = value;
}

// Elements are 8 bytes wide, against 4 in the integer and variable lists, so the two must not be
// mixed in one entry. Unlike appendInteger, this sets the kind whatever it was before.
void StepParser::appendDouble(int32_t index, double value) {
  OptionEntry* e = entry(index);
  if (e == nullptr) return;
  e->kind = OptionNumberList;
  if (!growList(e, 8)) {
    outOfMemory();
    return;
  }
  static_cast<double*>(e->data)[e->list.count++] = value;
}

// Copies the terminator too, so an empty string yields a one-byte block and null can only mean
// that memory ran out, which allocate has then reported.
char* StepParser::copyText(const std::string& s) {
  char* copy = static_cast<char*>(allocate(static_cast<int64_t>(s.size()) + 1));
  if (copy != nullptr) std::memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

// Names lie in a chain of blocks, each name as a length byte followed by its characters without a
// terminator. An empty name takes one byte and still counts as an entry, which ActRowEnd relies on
// for rows without a label.
void StepParser::appendName(int32_t index, const std::string& s) {
  OptionEntry* e = entry(index);
  if (e == nullptr) return;
  // The length must fit into one byte, so 255 characters is the limit.
  if (s.size() > 255) {
    message(MsgTextTooLong, {Int(current_->line), Int(current_->column), text(statementName())});
    raiseStatus(RcStatementError);
    return;
  }
  e->kind = OptionNameList;
  auto* block = static_cast<HostNameListBlock*>(e->data);
  HostNameListBlock* last = block;
  while (last != nullptr && last->next != nullptr) last = last->next;
  const int64_t need = static_cast<int64_t>(s.size()) + 1;
  // A name is not split between blocks. With 250 of 256 bytes used, a name of 10 characters needs
  // 11, and 261 is too many, so it starts a new block and the 6 bytes left stay unused.
  if (last == nullptr || last->textBytes + need > last->textCapacity) {
    const int64_t capacity = std::max<int64_t>(256, need);
    auto* fresh = static_cast<HostNameListBlock*>(allocate(static_cast<int64_t>(sizeof(HostNameListBlock)) + capacity));
    if (fresh == nullptr) return;
    fresh->textCapacity = capacity;
    if (last == nullptr) {
      e->data = fresh;
    } else {
      last->next = fresh;
    }
    last = fresh;
  }
  uint8_t* at = NameListTexts(last) + last->textBytes;
  at[0] = static_cast<uint8_t>(s.size());
  std::memcpy(at + 1, s.data(), s.size());
  last->textBytes += static_cast<int32_t>(need);
  // Taken before the count goes up, so it is the zero-based index, over the whole list, of the
  // last name in this block: the fourth name stores 3.
  last->lastIndex = e->list.count;
  ++e->list.count;
}

// Uses up the pending minus sign, so call it once for each number: after "-5" a first call gives
// -5 and a second would give 5.
double StepParser::lastNumber() {
  double v = current_ != nullptr ? current_->number : 0;
  if (negate_) {
    negate_ = false;
    // Missing values are NaNs whose bits tell which missing value is meant; a sign change would
    // alter those bits.
    if (!std::isnan(v)) v = -v;
  }
  return v;
}

// Both blocks are allocated before anything is linked, so a failure leaves the record chain and
// the current statement as they were.
void StepParser::openRecord(const char* name) {
  auto* r = static_cast<StatementRecord*>(allocate(sizeof(StatementRecord)));
  auto* options = static_cast<OptionEntry*>(allocate(int64_t{OptionBlockEntries} * sizeof(OptionEntry)));
  if (r == nullptr || options == nullptr) return;
  // The name field is padded with blanks and has no terminator when the name fills it; a longer
  // name is cut.
  std::memset(r->name, ' ', sizeof r->name);
  std::memcpy(r->name, name, std::min(std::strlen(name), sizeof r->name));
  r->entryCount = OptionBlockEntries;
  r->line = statementToken_->line;
  r->column = statementToken_->column;
  r->options = options;
  if (state_->firstStatement == nullptr) {
    state_->firstStatement = r;
  } else {
    // The walk to the end starts at the record this run opened last, so
    // that n statements cost n steps, not n squared; records linked on
    // after it meanwhile are walked over.
    StatementRecord* last = lastRecord_ != nullptr ? lastRecord_ : state_->firstStatement;
    while (last->next != nullptr) last = last->next;
    last->next = r;
  }
  lastRecord_ = r;
  state_->currentStatement = r;
  // An effect list chosen in the previous statement must not carry over into this one.
  state_->effectListSelector = 0;
}

void StepParser::storeDataSet(int32_t index, bool output) {
  OptionEntry* e = entry(index);
  if (e == nullptr) return;
  const std::string name = current_->value;
  std::string error;
  // MakeOutputHandle is not given this variable, so a failed output raises the statement error set
  // here, while a failed input raises whatever code holds after the open.
  int32_t code = RcStatementError;
  // The option's keyword, two tokens before its value ("OUTWEIGHTS" "=" value).
  std::string option;
  // pos_ counts one past the value. For "OUTWEIGHTS" "=" value with pos_ at 3, the sign is box 1
  // and the keyword box 0; the test for 3 keeps both indexes valid. Without an equals sign there,
  // option stays empty.
  if (output && pos_ >= 3 && boxes_[pos_ - 2].token.length == 1 && boxes_[pos_ - 2].token.text[0] == '=') {
    const ParserToken& keyword = boxes_[pos_ - 3].token;
    option = Upper(std::string(keyword.text, static_cast<size_t>(keyword.length))) + "=";
  }
  void* handle = output ? MakeOutputHandle(Host::current(), name, &error, option)
                        : OpenDataSetHandle(Host::current(), name, &error, &code);
  if (handle == nullptr) {
    std::string hint = extensionHint(name);
    // The extension hint goes first and alone. The notes on stratum values and on similar data set
    // names apply only to input, and are joined by a blank when both exist.
    if (hint.empty() && !output) {
      hint = stratumValuesHint(name);
      const std::string close = closeDataSetsNote(name);
      if (!close.empty()) hint += (hint.empty() ? "" : " ") + close;
    }
    if (hint.empty()) {
      message(output ? MsgCannotWrite : MsgCannotRead,
              {Int(current_->line), Int(current_->column), text(name), text(statementName()), text(error)});
    } else {
      message(output ? MsgCannotWriteHint : MsgCannotReadHint, {Int(current_->line), Int(current_->column),
                                                                text(name), text(statementName()), text(error),
                                                                text(hint)});
    }
    // Memory ran out: the step ends now with that code (the step's parse
    // would turn any status into a statement error).
    if (code == RcNoMemory) Host::current().endProcedure(RcNoMemory);
    raiseStatus(code);
    return;
  }
  // Reached only with a handle, so a failed option leaves its entry as it was.
  e->kind = OptionDataSet;
  e->dataSet = handle;
}

// Settles which data set variable names are looked up in when none has been set: the one named by
// the _LAST_ option. It does so only while entry 3 of the first record is absent, so a data set
// already stored there is not replaced.
void StepParser::settleLookup() {
  if (state_->lookupDataSet != nullptr) return;
  StatementRecord* proc = state_->firstStatement;
  if (proc == nullptr || proc->options == nullptr || proc->options[3].kind != OptionAbsent) return;
  const std::string last = Host::current().option("_LAST_");
  if (last.empty()) {
    message(MsgNoDataStatement, {Int(statementToken_->line), Int(statementToken_->column)});
    raiseStatus(RcStatementError);
    return;
  }
  std::string error;
  void* handle = OpenDataSetHandle(Host::current(), last, &error);
  if (handle == nullptr) {
    message(MsgCannotRead, {Int(statementToken_->line), Int(statementToken_->column), text(last), text("PROC"),
                            text(error)});
    raiseStatus(RcStatementError);
    return;
  }
  // The default is stored in the first record as if the statement had named it, and the same
  // handle serves the lookup.
  proc->options[3].kind = OptionDataSet;
  proc->options[3].dataSet = handle;
  state_->lookupDataSet = handle;
}

// Works on the record it is given, not on the current one. Returns the zero-based position of the
// new value, or one of the two ListAppend codes; the callers here take a result below 0 as
// failure.
int32_t StepParser::appendToList(StatementRecord* record, int32_t list, int32_t value) {
  if (record == nullptr || record->options == nullptr || list < 0 || list >= OptionBlockEntries) {
    return ListAppendRefused;
  }
  OptionEntry* e = &record->options[list];
  if (e->kind == OptionAbsent) e->kind = OptionVariableList;
  // Both accepted kinds hold 4-byte integers, which the growth below counts on. A number list
  // holds doubles and is refused.
  if (e->kind != OptionVariableList && e->kind != OptionIntegerList) return ListAppendRefused;
  if (e->list.count >= e->list.capacity || e->data == nullptr) {
    const int64_t capacity = e->list.capacity > 0 ? int64_t{e->list.capacity} * 2 : 8;
    if (capacity > INT32_MAX) return ListAppendNoMemory;
    void* grown = Allocate(capacity * 4);
    if (grown == nullptr) return ListAppendNoMemory;
    if (e->data != nullptr) {
      std::memcpy(grown, e->data, static_cast<size_t>(e->list.count) * 4);
      Release(e->data);
    }
    e->data = grown;
    e->list.capacity = static_cast<int32_t>(capacity);
  }
  static_cast<int32_t*>(e->data)[e->list.count] = value;
  return e->list.count++;
}

// Turns the pending name, range or prefix into variable numbers and appends them to the target
// list. The type and single-variable checks come before the first append, so an item they refuse
// adds nothing to the list.
void StepParser::finishVariableItem() {
  if (varFirst_ == nullptr) return;
  const ParserToken* at = varFirst_;
  const std::string first = varFirst_->value;
  const std::string second = varSecond_ != nullptr ? varSecond_->value : std::string();
  const int32_t kind = varKind_ != 0 ? varKind_ : RangeSingleName;
  // Cleared before the first check, so that no early return leaves this item's tokens, or its
  // DESCENDING, to the next one.
  varFirst_ = varSecond_ = nullptr;
  varKind_ = 0;
  const bool descending = descending_;
  descending_ = false;
  std::vector<int32_t> numbers;
  if (!expand(state_->lookupDataSet, kind, first, second, at, &numbers, true)) return;
  const std::shared_ptr<DataSet> ds = DataSetOfHandle(state_->lookupDataSet);
  if (varRules_ & VarRuleNumeric) {
    for (int32_t n : numbers) {
      // Variable numbers start at 1 and the vector at 0, so variable 1 is at index 0.
      const Variable& v = ds->variables[static_cast<size_t>(n - 1)];
      if (v.type != HostNumeric) {
        message(MsgWrongType, {Int(at->line), Int(at->column), text(v.name), text(statementName()), text("character"),
                               text(TextValueNote(v, *ds))});
        raiseStatus(RcStatementError);
        return;
      }
    }
  }
  OptionEntry* e = entry(varTarget_);
  if (e == nullptr) return;
  // Breaks the rule either when one item expands to several variables or when a second item
  // follows. The message shows the sum: one variable stored and one new gives 2.
  if ((varRules_ & VarRuleSingle) && (numbers.size() != 1 || e->list.count != 0)) {
    std::string item = first;
    if (!second.empty()) item += (kind == RangePositional ? "--" : "-") + second;
    message(MsgOneVariable, {Int(at->line), Int(at->column), text(statementName()), text(item),
                             Int(static_cast<int64_t>(numbers.size()) + e->list.count)});
    raiseStatus(RcStatementError);
    return;
  }
  for (int32_t n : numbers) {
    const int32_t r = appendToList(record(), varTarget_, n);
    if (r < 0) {
      outOfMemory();
      return;
    }
    // BY variables are kept by name, not by number. DESCENDING before a range marks each variable
    // the range expands to.
    if (varRules_ & VarRuleBy) byRequest_.variables.push_back({ds->variables[static_cast<size_t>(n - 1)].name, descending});
  }
  // Passes on the whole request gathered so far, so every further item sends the earlier variables
  // again.
  if (varRules_ & VarRuleBy) Host::current().setBy(byRequest_);
}

// Appends a single number, or each value of a TO item with both ends included: 1 TO 10 BY 3 has 9
// / 3 = 3 steps and gives 1, 4, 7, 10.
void StepParser::finishNumberItem() {
  if (numberTarget_ < 0) return;
  if (!hasTo_) {
    appendDouble(numberTarget_, numberFirst_);
    return;
  }
  // Without BY the step points towards the end, so 5 TO 1 counts down by 1.
  const double by = hasBy_ ? numberBy_ : (numberTo_ >= numberFirst_ ? 1.0 : -1.0);
  // A step of 0 would divide by zero; -1 sends it into the refusal below.
  const double steps = by != 0 ? (numberTo_ - numberFirst_) / by : -1;
  // A missing value at either end makes steps a NaN, which passes both comparisons, so the finite
  // test has to catch it.
  if (!std::isfinite(steps) || steps < 0 || steps > kLargestNumberItem) {
    auto show = [](double x) { return FormatNumber(x); };
    std::string item = show(numberFirst_) + " TO " + show(numberTo_);
    if (hasBy_) item += " BY " + show(numberBy_);
    message(MsgBadNumberList, {Int(current_->line), Int(current_->column), text(item), text(statementName()),
                               text(by == 0 ? "its step is 0" : steps < 0 ? "its step leads away from its end"
                                                                          : "it has more than a million values")});
    raiseStatus(RcStatementError);
    return;
  }
  // A small tolerance keeps a last value that decimal steps miss by rounding.
  const int64_t n = static_cast<int64_t>(std::floor(steps + 1e-9));
  // Each value is computed from the first one, so rounding errors do not add up along the list. 0
  // TO 0.3 BY 0.1 comes to just under 3 steps; the tolerance lifts it to 3, and the list gets four
  // values.
  for (int64_t k = 0; k <= n; ++k) appendDouble(numberTarget_, numberFirst_ + static_cast<double>(k) * by);
}

// Appends at the tail, so items keep the order they were written in; the walk over links needs no
// special case for an empty container.
void StepParser::appendSub(StatementOption* container, StatementOption* item) {
  StatementOption** link = &container->sub;
  while (*link != nullptr) link = &(*link)->next;
  *link = item;
}

StatementOption* StepParser::valueItem(const ParserToken& token) {
  auto* item = static_cast<StatementOption*>(allocate(sizeof(StatementOption)));
  if (item == nullptr) return nullptr;
  std::string value;
  if (IsNumberToken(token.kind)) {
    item->kind = OptionItemNumber;
    // lastNumber reads current_, not the parameter, so the token passed in has to be the current
    // one. The sign goes into the number only: "-5" gives the number -5 with the text "5".
    item->number = lastNumber();
    value = token.text;
  } else if (token.kind == SymQuoted) {
    item->kind = OptionItemText;
    value = token.value;
  } else if (token.kind == SymName && lastCanonical_ >= 30) {
    item->kind = OptionItemKeyword;
    value = grammar_->words[lastCanonical_];
  } else {
    item->kind = OptionItemName;
    value = token.value;
  }
  item->text = copyText(value);
  item->textLength = static_cast<int32_t>(value.size());
  return item;
}

// Adds a keyword item to the innermost open option or, when none is open, to the entry's own list.
void StepParser::appendOption(int32_t index) {
  auto* item = static_cast<StatementOption*>(allocate(sizeof(StatementOption)));
  if (item == nullptr) return;
  const std::string word = lastCanonical_ >= 30 ? grammar_->words[lastCanonical_] : Upper(current_->value);
  item->kind = OptionItemKeyword;
  item->text = copyText(word);
  item->textLength = static_cast<int32_t>(word.size());
  if (!optionStack_.empty()) {
    appendSub(optionStack_.back(), item);
  } else {
    OptionEntry* e = entry(index);
    if (e == nullptr) return;
    e->kind = OptionGenericList;
    // For a generic list the data field is itself the head of a linked chain, not an array, so
    // growList must not be used on such an entry. The count covers only the top-level items.
    StatementOption** link = reinterpret_cast<StatementOption**>(&e->data);
    while (*link != nullptr) link = &(*link)->next;
    *link = item;
    ++e->list.count;
  }
  lastOption_ = item;
}

// Runs one grammar action on the current token. Many actions only remember something that a later
// one uses: for 1 TO 5 BY 2 the target, the first number, TO and BY are stored in turn, and
// ActNumberItemEnd then appends 1, 3, 5.
void StepParser::perform(const GrammarAction& a) {
  switch (a.kind) {
    case ActNone:
    case ActEndStatement:
      break;
    case ActFlag:
      if (record() != nullptr) SetStatementFlag(record(), a.a);
      break;
    case ActOpenRecord:
      openRecord(a.text);
      break;
    case ActUseProcRecord:
      // Later options go to the first record until openRecord makes another one current.
      state_->currentStatement = state_->firstStatement;
      break;
    case ActStoreNumber:
      if (OptionEntry* e = entry(a.a)) {
        e->kind = OptionNumber;
        e->number = lastNumber();
      }
      break;
    case ActStoreChoice:
      if (OptionEntry* e = entry(a.a)) {
        e->kind = OptionChoice;
        e->number = a.b;
      }
      break;
    case ActStoreDataSetIn:
    case ActStoreDataSetOut:
      storeDataSet(a.a, a.kind == ActStoreDataSetOut);
      break;
    case ActLookupDataSet:
      // Reads what the store action left in the entry, so it has to run after it; when no data set
      // is there, the lookup stays unchanged.
      if (OptionEntry* e = entry(a.a); e != nullptr && e->kind == OptionDataSet) state_->lookupDataSet = e->dataSet;
      break;
    case ActSettleLookup:
      settleLookup();
      break;
    case ActStoreText:
    case ActStoreEmptyText:
      if (OptionEntry* e = entry(a.a)) {
        // An empty text still sets the kind, so an option given as empty can be told from one not
        // given.
        const std::string value = a.kind == ActStoreText ? std::string(current_->value) : std::string();
        e->kind = OptionText;
        e->list.count = static_cast<int32_t>(value.size());
        e->data = copyText(value);
      }
      break;
    case ActAppendName:
      appendName(a.a, current_->value);
      break;
    case ActNegate:
      // Toggles, so that two minus signs cancel out.
      negate_ = !negate_;
      break;
    case ActAppendNumber:
      appendDouble(a.a, lastNumber());
      break;
    case ActNumberListTarget:
      numberTarget_ = a.a;
      if (OptionEntry* e = entry(a.a)) e->kind = OptionNumberList;
      break;
    case ActNumberItem:
      numberFirst_ = lastNumber();
      // Without this, the 5 in "1 TO 3 5" would inherit the TO and expand to 5, 4, 3.
      hasTo_ = hasBy_ = false;
      break;
    case ActNumberTo:
      numberTo_ = lastNumber();
      hasTo_ = true;
      break;
    case ActNumberBy:
      numberBy_ = lastNumber();
      hasBy_ = true;
      break;
    case ActNumberItemEnd:
      finishNumberItem();
      break;
    case ActVarListTarget:
      varTarget_ = a.a;
      varRules_ = a.b;
      if (OptionEntry* e = entry(a.a); e != nullptr && e->kind == OptionAbsent) e->kind = OptionVariableList;
      break;
    case ActVarName:
      // Keeps a pointer to the token, not a copy, so the token has to stay in place until
      // ActVarItemEnd.
      varFirst_ = current_;
      varSecond_ = nullptr;
      varKind_ = RangeSingleName;
      break;
    case ActVarRange:
      varKind_ = a.a;
      varSecond_ = current_;
      break;
    case ActVarPrefix:
      varKind_ = RangePrefix;
      break;
    case ActVarSpecial:
      varKind_ = a.a;
      varFirst_ = current_;
      varSecond_ = nullptr;
      break;
    case ActVarItemEnd:
      finishVariableItem();
      break;
    case ActByDescending:
      descending_ = true;
      break;
    case ActByNotSorted:
      byRequest_.notSorted = true;
      // Sent again because NOTSORTED can follow variables that were already passed on.
      Host::current().setBy(byRequest_);
      break;
    case ActDomainTerm:
      // The -1 is a marker between variable numbers, which start at 1 and so cannot be confused
      // with it. It goes to the list that ActVarListTarget chose last.
      if (appendToList(record(), varTarget_, -1) < 0) {
        outOfMemory();
      }
      break;
    case ActEffect:
      if (state_->parseAction == nullptr) {
        // The message appears once, but the status is raised for every effect.
        if (!missingActionReported_) message(MsgNoActionRoutine, {});
        missingActionReported_ = true;
        raiseStatus(RcOutputFailure);
        break;
      }
      // The two numbers travel in one integer, a in the low 16 bits and b above them: a = 3 and b
      // = 2 give 131075.
      state_->parseAction(this, current_, (a.a & 0xFFFF) | (a.b << 16));
      break;
    case ActEffectList:
      state_->effectListSelector = static_cast<int16_t>(a.a);
      if (OptionEntry* e = entry(a.a); e != nullptr && e->kind == OptionAbsent) e->kind = OptionEffectList;
      break;
    case ActPostFitMark:
      if (OptionEntry* e = entry(1)) e->word = PostFitMark;
      break;
    case ActValueCount: {
      const OptionEntry* values = entry(a.b);
      // Records the running length of the other list, not the length of one group: groups of 2 and
      // 3 values store 2 and 5.
      appendInteger(a.a, values != nullptr && values->kind != OptionAbsent ? values->list.count : 0);
      break;
    }
    case ActRowEnd:
      if (a.a >= 0) {
        const OptionEntry* rows = entry(a.a);
        const OptionEntry* counts = entry(a.b);
        int64_t sum = 0;
        if (rows != nullptr && rows->kind != OptionAbsent) {
          // The list holds one count per row, so the new row's count is the total less the earlier
          // rows. After rows of 3 and 2 values, the second call sees 5 - 3 and stores 2. It must
          // therefore run before values of the next row are added.
          for (int32_t i = 0; i < rows->list.count; ++i) sum += static_cast<const int32_t*>(rows->data)[i];
        }
        const int32_t total = counts != nullptr && counts->kind != OptionAbsent ? counts->list.count : 0;
        appendInteger(a.a, static_cast<int32_t>(total - sum));
      }
      // A row without a label adds an empty name, so that labels and rows keep the same index. A
      // negative c means that no labels are kept.
      if (a.c >= 0) appendName(a.c, hasRowLabel_ ? rowLabel_ : std::string());
      hasRowLabel_ = false;
      rowLabel_.clear();
      break;
    case ActRowCount:
      if (OptionEntry* e = entry(a.a)) {
        const OptionEntry* rows = entry(a.b);
        e->kind = OptionNumber;
        e->number = rows != nullptr && rows->kind != OptionAbsent ? rows->list.count : 0;
      }
      break;
    case ActRowLabel:
      hasRowLabel_ = true;
      rowLabel_ = current_->value;
      break;
    case ActOption:
      appendOption(a.a);
      break;
    case ActOptionValue:
    case ActOptionContainerValue: {
      StatementOption* target = lastOption_;
      if (a.kind == ActOptionContainerValue && !optionStack_.empty()) target = optionStack_.back();
      if (target == nullptr) break;
      if (StatementOption* item = valueItem(*current_)) appendSub(target, item);
      break;
    }
    case ActOptionOpen:
      if (lastOption_ != nullptr) optionStack_.push_back(lastOption_);
      break;
    case ActOptionClose:
      if (!optionStack_.empty()) {
        // After the closing, the container is the last option again, so a value that follows
        // belongs to it and not to its last inner option.
        lastOption_ = optionStack_.back();
        optionStack_.pop_back();
      }
      break;
    case ActBracketStart:
      if (OptionEntry* e = entry(a.a)) {
        // Remembers where the count of this bracket will stand, before a 0 is appended as its
        // first value. Levels 4 and 7 turn that 0 into 2, and the list reads 2, 4, 7.
        bracketAt_ = e->kind == OptionAbsent ? 0 : e->list.count;
        appendInteger(a.a, 0);
      }
      break;
    case ActBracketLevel:
      if (OptionEntry* e = entry(a.a); e != nullptr && bracketAt_ >= 0 && bracketAt_ < e->list.count) {
        const double level = lastNumber();
        appendInteger(a.a, static_cast<int32_t>(level));
        // The data pointer is read again after the append, since growing the list may have moved
        // it.
        ++static_cast<int32_t*>(entry(a.a)->data)[bracketAt_];
      }
      break;
    default:
      break;
  }
}

}  // namespace qax::parser
