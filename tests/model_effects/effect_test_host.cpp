/*
 * Plays the host and the parser for the effect tests: it cuts a short program text into tokens,
 * reads them by recursive descent and sends the module an action for each grammar step. Run leads
 * through Tokenize, ReadStatement, ReadEffectList and ReadTerm to Emit; StartDirect and Action
 * skip the text and drive the same entry point. The module calls back into the replaced library
 * functions, which find the running test through the static current, so SetUp must set it before
 * anything is parsed. Describe and the list readers turn the resulting records into strings for
 * comparison.
 */
#include "tests/model_effects/effect_test_host.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "host/module_access.h"
#include "host/name_list.h"
#include "model/effect_names.h"

EffectHostTest* EffectHostTest::current = nullptr;

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The trace line as the module wrote it: the host's log trims the blanks
// that end a text argument, and the trace's columns are under test.
std::string RawTraceLine(const char* format, int32_t length, int32_t count, const HostArg* args) {
  std::string out;
  int32_t next = 0;
  for (int32_t i = 0; i < length; ++i) {
    // Only %*s is expanded; other text is copied as it stands. With no argument left, or an empty
    // or non-text one, it yields nothing.
    if (format[i] == '%' && i + 2 < length && format[i + 1] == '*' && format[i + 2] == 's') {
      const HostArg* a = next < count ? &args[next++] : nullptr;
      if (a != nullptr && a->kind == HostArgText && a->text != nullptr && a->length > 0) {
        out.append(a->text, static_cast<size_t>(a->length));
      }
      i += 2;
    } else {
      out += format[i];
    }
  }
  return out;
}

// Stores the line first, then passes the call on to the real TracePrintf, so the host's own
// handling still takes place.
int32_t KeepTrace(const char* format, int32_t length, int32_t count, const HostArg* args) {
  EffectHostTest::current->trace_.push_back(RawTraceLine(format, length, count, args));
  return EffectHostTest::current->RealProcLib()->TracePrintf(format, length, count, args);
}

std::string VariableName(const HostVariableDescriptor& d) { return std::string(d.name, static_cast<size_t>(d.nameLength)); }

// The data set's variable of that name (case-blind), 0 when there is none.
int32_t FindVariable(const char* name, int32_t length) {
  const std::string wanted = Upper(std::string(name, static_cast<size_t>(length)));
  const auto& vars = EffectHostTest::current->variables_;
  for (size_t i = 0; i < vars.size(); ++i) {
    if (Upper(VariableName(vars[i])) == wanted) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

// Finds the token by its address, not its content. The last token, and a pointer outside the list,
// are followed by endToken_, so the caller never gets null.
ParserToken* NextToken(void*, ParserToken* token, GrammarDescriptor*) {
  auto& tokens = EffectHostTest::current->tokens_;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (&tokens[i] == token) return i + 1 < tokens.size() ? &tokens[i + 1] : &EffectHostTest::current->endToken_;
  }
  return &EffectHostTest::current->endToken_;
}

// Splits a numbered name into its stem and number; false without digits.
bool SplitNumbered(const std::string& name, std::string* stem, long* number) {
  // x12 gives the stem X and the number 12. A name without trailing digits or made of digits alone
  // is refused; leading zeros are lost, so x01 counts as x1.
  size_t digits = name.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
  if (digits == name.size() || digits == 0) return false;
  *stem = Upper(name.substr(0, digits));
  *number = std::strtol(name.c_str() + digits, nullptr, 10);
  return true;
}

// The host's range expansion over the data set, in data-set order.
int32_t ExpandVariableRange(void*, const char* first, int32_t firstLength, const char* second, int32_t secondLength,
                            int32_t kind, int32_t** numbers, int32_t* count) {
  EffectHostTest* t = EffectHostTest::current;
  const auto& vars = t->variables_;
  const std::string a = first != nullptr ? std::string(first, static_cast<size_t>(firstLength)) : "";
  const std::string b = second != nullptr ? std::string(second, static_cast<size_t>(secondLength)) : "";
  std::vector<int32_t> list;
  auto fail = [&]() {
    HostPutMessage(1, 22);
    *numbers = nullptr;
    *count = 0;
    return HostStatusNotFound;
  };
  // Only the range kinds between two variables use these places; a prefix or a numbered end need
  // not name a variable itself.
  const int32_t ia = a.empty() ? 0 : FindVariable(a.data(), static_cast<int32_t>(a.size()));
  const int32_t ib = b.empty() ? 0 : FindVariable(b.data(), static_cast<int32_t>(b.size()));
  switch (kind) {
    case RangeNumbered: {
      std::string stemA, stemB;
      long na = 0, nb = 0;
      // x1-xa fails because xa has no number, and x3-x1 because it runs backwards. Numbers missing
      // from the data set are simply not listed: x1-x9 gives x1, x2 and x3 with the default
      // variables.
      if (!SplitNumbered(a, &stemA, &na) || !SplitNumbered(b, &stemB, &nb) || stemA != stemB || na > nb) return fail();
      for (size_t i = 0; i < vars.size(); ++i) {
        std::string stem;
        long n = 0;
        if (SplitNumbered(VariableName(vars[i]), &stem, &n) && stem == stemA && n >= na && n <= nb) {
          list.push_back(static_cast<int32_t>(i + 1));
        }
      }
      break;
    }
    case RangePositional:
    case RangeNumeric:
    case RangeCharacter:
      if (ia == 0 || ib == 0 || ia > ib) return fail();
      for (int32_t i = ia; i <= ib; ++i) {
        const int32_t type = vars[static_cast<size_t>(i - 1)].type;
        // For xa-NUMERIC-s the default places are 7 to 9: xa and w are kept and s, a character
        // variable, is left out.
        if (kind == RangeNumeric && type != HostNumeric) continue;
        if (kind == RangeCharacter && type != HostCharacter) continue;
        list.push_back(i);
      }
      break;
    case RangePrefix:
      for (size_t i = 0; i < vars.size(); ++i) {
        if (Upper(VariableName(vars[i])).rfind(Upper(a), 0) == 0) list.push_back(static_cast<int32_t>(i + 1));
      }
      if (list.empty()) return fail();
      break;
    case RangeAllNumeric:
    case RangeAllCharacter:
      for (size_t i = 0; i < vars.size(); ++i) {
        if (vars[i].type == (kind == RangeAllNumeric ? HostNumeric : HostCharacter)) {
          list.push_back(static_cast<int32_t>(i + 1));
        }
      }
      break;
    default: return fail();
  }
  list.push_back(0);  // keeps the data pointer valid for an empty list
  *count = static_cast<int32_t>(list.size() - 1);
  // Moving a vector hands over its buffer, so data stays valid and serves as the key under which
  // ReleaseExpansion finds the list. It must be read before the move.
  int32_t* data = list.data();
  t->expansions_[data] = std::move(list);
  *numbers = data;
  return 0;
}

void ReleaseExpansion(int32_t* numbers) {
  EXPECT_EQ(EffectHostTest::current->expansions_.erase(numbers), 1u) << "release of an unknown expansion";
}

// Returns the zero-based place of the new value, which the tests rely on as the variable's code. A
// null record, an entry out of range or one that already holds another kind is refused, while an
// absent entry becomes a variable list.
int32_t ListAppend(StatementRecord* record, int32_t list, int32_t value) {
  if (record == nullptr || record->options == nullptr || list < 0 || list >= OptionBlockEntries) {
    return ListAppendRefused;
  }
  OptionEntry* e = &record->options[list];
  if (e->kind == OptionAbsent) e->kind = OptionVariableList;
  if (e->kind != OptionVariableList) return ListAppendRefused;
  // A fresh entry has both at 0, so the first append allocates 4 places; later growth doubles that
  // to 8, 16 and so on.
  if (e->list.count == e->list.capacity) {
    const int32_t capacity = e->list.capacity == 0 ? 4 : e->list.capacity * 2;
    e->data = std::realloc(e->data, sizeof(int32_t) * static_cast<size_t>(capacity));
    e->list.capacity = capacity;
  }
  static_cast<int32_t*>(e->data)[e->list.count] = value;
  return e->list.count++;
}

}  // namespace

// The order matters: current must be set before the replaced functions can run, and the variables
// must exist before ResetStep, which copies dataSet_ into the fresh state. The module is pointed
// at state_ itself, so the state is later reset in place and not replaced.
void EffectHostTest::SetUp() {
  HostedTest::SetUp();
  current = this;
  RecordMessages();
  trace_.clear();
  Override<HostProcLibVector>(HostProcLib)->TracePrintf = &KeepTrace;
  HostParserLibVector* parser = Override<HostParserLibVector>(HostParserLib);
  parser->NextToken = &NextToken;
  parser->ExpandVariableRange = &ExpandVariableRange;
  parser->ReleaseExpansion = &ReleaseExpansion;
  parser->ListAppend = &ListAppend;
  host_.root()->mainTask->procInstance->procedureState = &state_;
  endToken_.kind = TokenEndKind;
  endToken_.kind2 = -1;
  endToken_.text = "";
  SetVariables({{"y", HostNumeric},  {"x", HostNumeric},  {"z", HostNumeric},  {"x1", HostNumeric},
                {"x2", HostNumeric}, {"x3", HostNumeric}, {"xa", HostNumeric}, {"w", HostNumeric},
                {"s", HostCharacter}, {"A", HostCharacter}, {"B", HostCharacter}, {"C", HostCharacter},
                {"D", HostCharacter}});
  ResetStep();
}

void EffectHostTest::TearDown() {
  for (Record& r : records_) {
    for (OptionEntry& e : r.options) {
      // Variable and name lists come from realloc and calloc in the tests, so free matches; effect
      // lists are not allocated by this fixture and are left alone.
      if (e.kind == OptionVariableList || e.kind == OptionNameList) std::free(e.data);
    }
  }
  EXPECT_EQ(CatalogFaults(), std::vector<std::string>{});
  HostedTest::TearDown();
  current = nullptr;
}

// A data set of one observation whose character variables are 8 wide.
void EffectHostTest::SetVariables(const std::vector<TestVariable>& variables) {
  // The sample row sets the types: y numeric and A character give the header y,A and the row
  // 1,aaaaaaaa.
  std::string header, row;
  for (const TestVariable& v : variables) {
    header += (header.empty() ? "" : ",") + v.name;
    row.append(row.empty() ? "" : ",").append(v.type == HostNumeric ? "1" : "aaaaaaaa");
  }
  dataSet_ = OpenDataSet("effects" + std::to_string(++dataSets_), header + "\n" + row + "\n");
  variables_.clear();
  // Descriptors are numbered from 1 and a null one ends the list, so variables_[i] is variable i +
  // 1.
  for (int32_t n = 1; dataSet_ != nullptr; ++n) {
    const HostVariableDescriptor* d = Real<HostDataSetLibVector>(HostDataSetLib)->GetVarInfo(dataSet_, n);
    if (d == nullptr) break;
    variables_.push_back(*d);
  }
  state_.lookupDataSet = dataSet_;
}

// The first record stands for the step itself and holds the step-wide variable lists, so it has to
// exist before any variable is appended.
void EffectHostTest::ResetStep() {
  state_ = ProcedureState{};
  records_.clear();
  StatementRecord* proc = NewRecord("TALVORN");
  state_.firstStatement = proc;
  state_.currentStatement = proc;
  state_.lookupDataSet = dataSet_;
}

// The name field is filled with blanks and gets no terminator, so the name must fit it. Pointers
// to the record are kept while more are added, so records_ must not move its elements.
StatementRecord* EffectHostTest::NewRecord(const std::string& name) {
  records_.emplace_back();
  Record& r = records_.back();
  r.options.assign(OptionBlockEntries, OptionEntry{});
  std::memset(r.record.name, ' ', sizeof r.record.name);
  std::memcpy(r.record.name, name.data(), name.size());
  r.record.options = r.options.data();
  if (records_.size() > 1) records_[records_.size() - 2].record.next = &r.record;
  return &r.record;
}

// Builds a list of one name: a length byte, then the characters. spl is stored in 4 bytes, the
// first holding 3. The length must fit that single byte.
void EffectHostTest::AppendName(StatementRecord* record, int32_t entry, const std::string& name) {
  auto* block = static_cast<HostNameListBlock*>(std::calloc(1, sizeof(HostNameListBlock) + 1 + name.size()));
  block->lastIndex = 0;
  block->textBytes = static_cast<int32_t>(1 + name.size());
  NameListTexts(block)[0] = static_cast<uint8_t>(name.size());
  std::memcpy(NameListTexts(block) + 1, name.data(), name.size());
  record->options[entry].kind = OptionNameList;
  record->options[entry].list.count = 1;
  record->options[entry].data = block;
}

ParserToken* EffectHostTest::AddToken(int32_t kind, const std::string& text, double number) {
  texts_.push_back(text);
  ParserToken t{};
  t.kind = kind;
  // The token borrows the stored string's characters, so texts_ has to live as long as the token
  // and keep its strings in place.
  t.text = texts_.back().c_str();
  t.length = static_cast<int32_t>(text.size());
  t.value = t.text;
  t.valueLength = t.length;
  t.number = number;
  tokens_.push_back(t);
  return &tokens_.back();
}

void EffectHostTest::Tokenize(const std::string& program) {
  tokens_.clear();
  texts_.clear();
  size_t i = 0;
  while (i < program.size()) {
    const char ch = program[i];
    if (std::isspace(static_cast<unsigned char>(ch))) {
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '_') {
      size_t j = i;
      while (j < program.size() && (std::isalnum(static_cast<unsigned char>(program[j])) || program[j] == '_')) ++j;
      AddToken(SymName, program.substr(i, j - i));
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(ch)) || ch == '.') {
      size_t j = i;
      while (j < program.size() && (std::isdigit(static_cast<unsigned char>(program[j])) || program[j] == '.')) ++j;
      const std::string text = program.substr(i, j - i);
      AddToken(text.find('.') == std::string::npos ? SymInteger : SymNumber, text, std::strtod(text.c_str(), nullptr));
      i = j;
    } else if (ch == '\'') {
      const size_t j = program.find('\'', i + 1);
      AddToken(SymQuoted, program.substr(i + 1, j - i - 1));
      i = j + 1;
    } else if (ch == '-' && i + 1 < program.size() && program[i + 1] == '-') {
      // Both characters become one token; as two minus signs, x1--x3 would leave ReadTerm facing a
      // minus instead of a name.
      AddToken(SymCompound, "--");
      i += 2;
    } else {
      static const std::map<char, int32_t> kinds = {
          {'(', SymLeftParen}, {')', SymRightParen}, {'*', SymStar},  {'+', SymPlus},  {',', SymComma},
          {'-', SymMinus},     {'/', SymSlash},      {':', SymColon}, {'=', SymEquals}, {'@', SymAt},
          {'|', SymBar},       {';', SymEndStatement}};
      // at throws for a character the table lacks, so a mistyped test program stops here rather
      // than losing a character.
      AddToken(kinds.at(ch), std::string(1, ch));
      ++i;
    }
  }
}

ParserToken* EffectHostTest::Peek(size_t ahead) {
  return position_ + ahead < tokens_.size() ? &tokens_[position_ + ahead] : &endToken_;
}

ParserToken* EffectHostTest::Take() {
  ParserToken* t = Peek();
  if (position_ < tokens_.size()) ++position_;
  return t;
}

bool EffectHostTest::AtWord(const char* word, size_t ahead) {
  const ParserToken* t = Peek(ahead);
  return t->kind == SymName && Upper(t->text) == word;
}

void EffectHostTest::SkipToEnd() {
  while (Peek()->kind != SymEndStatement && Peek()->kind != TokenEndKind) Take();
  Take();
}

// Packs the action code into the low 16 bits and the argument above them, so a code must stay
// under 65536. parseAction is null until the parse has begun.
void EffectHostTest::Emit(int32_t code, int32_t argument, ParserToken* token) {
  ASSERT_NE(state_.parseAction, nullptr);
  state_.parseAction(nullptr, token, code | (argument << 16));
}

void EffectHostTest::Action(int32_t code, int32_t argument, const std::string& text, double number) {
  Emit(code, argument, AddToken(number != 0 ? SymInteger : SymName, text, number));
}

// Reads one term: names joined by stars, then either a colon or an optional list in parentheses.
// False means the text did not fit and the caller must skip the statement; prefix tells it that a
// colon has already closed the term.
bool EffectHostTest::ReadTerm(bool* prefix) {
  *prefix = false;
  ParserToken* first = Peek();
  if (first->kind != SymName) return false;
  Emit(ActionStartTerm, 0, first);
  Emit(ActionCrossedName, 0, Take());
  for (;;) {
    // Checked after each crossed name, so A*x: still reaches the module as a prefix, with x as the
    // last name, and the module can refuse it.
    if (Peek()->kind == SymColon) {
      ParserToken* colon = Take();
      Emit(ActionEndTerm, 0, colon);
      Emit(ActionOperator, SlotPrefix, colon);
      *prefix = true;
      return true;
    }
    if (Peek()->kind != SymStar) break;
    Take();
    if (Peek()->kind != SymName) return false;
    Emit(ActionCrossedName, 0, Take());
  }
  if (Peek()->kind == SymLeftParen) {
    Take();
    // Stars are dropped, so A(B C) and A(B*C) send the same actions.
    while (Peek()->kind == SymName || Peek()->kind == SymStar) {
      ParserToken* t = Take();
      if (t->kind == SymName) Emit(ActionNestingName, 0, t);
    }
    if (Take()->kind != SymRightParen) return false;
  }
  Emit(ActionEndTerm, 0, Peek());
  return true;
}

// Sends the set-up actions once, then reads group by group. A group is terms joined by operators
// with an optional @ limit, and ActionEndGroup closes it; in A|B C the groups are A|B and C.
void EffectHostTest::ReadEffectList(int32_t need, int32_t mode) {
  Emit(ActionNeedEffectStatement, need, Peek());
  Emit(ActionListMode, mode, Peek());
  while (Peek()->kind != SymEndStatement && Peek()->kind != SymSlash && Peek()->kind != TokenEndKind) {
    ParserToken* t = Peek();
    const std::string word = t->kind == SymName ? Upper(t->text) : "";
    if (word == "_NUMERIC_" || word == "_CHARACTER_" || word == "_CHAR_") {
      Take();
      Emit(ActionOperator, word == "_NUMERIC_" ? SlotAllNumeric : SlotAllCharacter, t);
      Emit(ActionEndGroup, 0, t);
      continue;
    }
    if (word == "INTERCEPT") {
      Take();
      Emit(ActionStartTerm, 0, t);
      Emit(ActionEndSingleEffect, 0, t);
      continue;
    }
    bool prefix = false;
    if (!ReadTerm(&prefix)) {
      SkipToEnd();
      return;
    }
    while (!prefix) {
      ParserToken* op = Peek();
      int32_t slot = -1;
      if (op->kind == SymBar) {
        Take();
        slot = SlotBar;
      } else if (op->kind == SymCompound) {
        Take();
        slot = SlotPositionalRange;
      } else if (op->kind == SymMinus) {
        Take();
        slot = SlotRange;
        // The second minus is looked for as well, so a variable that happens to be called numeric
        // can still end a plain range. For xa-NUMERIC-s the word and that minus are taken, and s
        // is read as the next term.
        if ((AtWord("NUMERIC") || AtWord("CHARACTER") || AtWord("CHAR")) && Peek(1)->kind == SymMinus) {
          slot = AtWord("NUMERIC") ? SlotNumericRange : SlotCharacterRange;
          Take();
          op = Take();
        }
      } else {
        break;
      }
      Emit(ActionOperator, slot, op);
      if (!ReadTerm(&prefix)) {
        SkipToEnd();
        return;
      }
    }
    if (!prefix && Peek()->kind == SymAt) {
      Take();
      Emit(ActionAtLimit, 0, Take());
    }
    Emit(ActionEndGroup, 0, Peek());
  }
}

void EffectHostTest::ReadStatement() {
  ParserToken* keyword = Take();
  const std::string word = Upper(keyword->text);
  // The flag is cleared as a statement hook would do it; a test that sets statementHook to false
  // leaves the module to notice the new statement itself.
  if (statementHook && state_.effectParse != nullptr) state_.effectParse->statementSetUp = 0;
  if (word == "CLASS") {
    // CLASS gets no record of its own: its variables are added to the first record's list, so
    // several CLASS statements continue the same numbering.
    state_.currentStatement = state_.firstStatement;
    Emit(ActionClassStatement, 0, keyword);
    while (Peek()->kind == SymName) {
      ParserToken* t = Take();
      ListAppend(state_.firstStatement, ClassificationList, FindVariable(t->text, t->length));
    }
    SkipToEnd();
    return;
  }
  StatementRecord* record = NewRecord(word);
  state_.currentStatement = record;
  state_.effectListSelector = 1;
  if (word == "MODEL") {
    while (Peek()->kind == SymName) {
      ParserToken* t = Take();
      ListAppend(record, 2, FindVariable(t->text, t->length));
    }
    Take();  // =
    ReadEffectList(0, ListDefinesEffects);
  } else if (word == "TEST") {
    ReadEffectList(0, ListNeedsExistingEffects);
  } else if (word == "LSMEANS") {
    ReadEffectList(1, ListNeedsExistingEffects);
  } else if (word == "CONTRAST") {
    Take();  // the label
    // Each row between commas is a single effect with its own set-up actions; the coefficients are
    // read over, so A 1 -1, A 1 1 lists A twice.
    while (Peek()->kind == SymName) {
      Emit(ActionNeedEffectStatement, 0, Peek());
      Emit(ActionListMode, ListNeedsExistingEffects, Peek());
      Emit(ActionStartTerm, 0, Peek());
      Emit(ActionCrossedName, 0, Take());
      while (Peek()->kind == SymStar) {
        Take();
        Emit(ActionCrossedName, 0, Take());
      }
      Emit(ActionEndSingleEffect, 0, Peek());
      while (Peek()->kind == SymInteger || Peek()->kind == SymNumber || Peek()->kind == SymMinus) Take();
      if (Peek()->kind == SymComma) Take();
    }
  } else if (word == "EFFECT") {
    Emit(ActionEffectStatement, 0, keyword);
    AppendName(record, EffectNameEntry, Take()->text);
  }
  SkipToEnd();
}

// Returns the step's status, or the signal's code when the module ends the step, with ended_
// telling the two apart.
int32_t EffectHostTest::Run(const std::string& program) {
  Tokenize(program);
  position_ = 0;
  ended_ = false;
  try {
    if (state_.effectParse == nullptr) BeginEffectParse(40, ContinuousList);
    while (Peek()->kind != TokenEndKind) {
      ReadStatement();
    }
    // As the run group does once the statements are read.
    SettleEffectParse(&state_);
  } catch (const qax::EndProcedureSignal& e) {
    ended_ = true;
    return e.code;
  }
  return state_.status;
}

EffectParseState* EffectHostTest::StartDirect(const std::vector<std::string>& continuous,
                                              const std::vector<std::string>& classes) {
  // A name's place in its list becomes its code, so the classes A and B get 0 and 1. Both lists
  // are filled before the parse begins.
  for (const std::string& n : continuous) {
    ListAppend(state_.firstStatement, ContinuousList, FindVariable(n.data(), static_cast<int32_t>(n.size())));
  }
  for (const std::string& n : classes) {
    ListAppend(state_.firstStatement, ClassificationList, FindVariable(n.data(), static_cast<int32_t>(n.size())));
  }
  EffectParseState* parse = BeginEffectParse(40, ContinuousList);
  state_.currentStatement = NewRecord("MODEL");
  state_.effectListSelector = 1;
  return parse;
}

std::string EffectHostTest::Describe(const Effect* e) const {
  auto names = [&](const CodeList& list, int32_t stepList) {
    std::string out;
    for (int32_t i = 0; i < list.count; ++i) {
      if (!out.empty()) out += ",";
      const int32_t code = list.codes[i];
      // Constructed codes count downwards: FirstConstructedCode is name 0, FirstConstructedCode -
      // 2 is name 2.
      if (code <= FirstConstructedCode) {
        out += state_.effectParse->constructedNames[FirstConstructedCode - code];
        continue;
      }
      const std::vector<std::string> step = StepList(stepList);
      // A code outside the step's list prints with a number sign, -1 as #-1, instead of reading
      // past the list.
      out += code >= 0 && code < static_cast<int32_t>(step.size()) ? step[static_cast<size_t>(code)] : std::string("#").append(std::to_string(code));
    }
    return out;
  };
  std::string d = e->name != nullptr ? std::string(e->name, static_cast<size_t>(e->nameLength)) : "<no label>";
  std::string lists;
  if (e->continuous.count > 0) lists.append("c:").append(names(e->continuous, ContinuousList));
  if (e->crossed.count > 0) lists.append(lists.empty() ? "" : " ").append("x:").append(names(e->crossed, ClassificationList));
  if (e->nesting.count > 0) lists.append(lists.empty() ? "" : " ").append("n:").append(names(e->nesting, ClassificationList));
  return d + "{" + lists + "}";
}

std::vector<std::string> EffectHostTest::StatementEffects(const std::string& statement, int32_t index) const {
  std::vector<std::string> out;
  for (const Record& r : records_) {
    // index is lowered only when the name matches, because || stops early, so index 1 picks the
    // second statement of that name. Only the given name's length is compared, as the field goes
    // on with blanks.
    if (Upper(std::string(r.record.name, statement.size())) != Upper(statement) || index-- > 0) continue;
    const OptionEntry& e = r.options[1];
    if (e.kind != OptionEffectList) return out;
    for (int32_t i = 0; i < e.list.count; ++i) out.push_back(Describe(static_cast<Effect**>(e.data)[i]));
    return out;
  }
  return out;
}

std::vector<std::string> EffectHostTest::StatementLabels(const std::string& statement, int32_t index) const {
  std::vector<std::string> out = StatementEffects(statement, index);
  // The last opening brace starts the part Describe added, so cutting there leaves the label
  // whole.
  for (std::string& s : out) s = s.substr(0, s.rfind('{'));
  return out;
}

std::vector<std::string> EffectHostTest::ChainEffects() const {
  std::vector<std::string> out;
  if (state_.effectParse == nullptr) return out;
  for (const Effect* e = state_.effectParse->effectHead; e != nullptr; e = e->next) out.push_back(Describe(e));
  return out;
}

std::vector<std::string> EffectHostTest::ChainLabels() const {
  std::vector<std::string> out = ChainEffects();
  for (std::string& s : out) s = s.substr(0, s.rfind('{'));
  return out;
}

std::vector<std::string> EffectHostTest::StepList(int32_t list) const {
  std::vector<std::string> out;
  const OptionEntry& e = state_.firstStatement->options[list];
  if (e.kind != OptionVariableList) return out;
  for (int32_t i = 0; i < e.list.count; ++i) {
    const int32_t n = static_cast<const int32_t*>(e.data)[i];
    // The list holds variable numbers counted from 1, hence the subtraction.
    out.push_back(VariableName(variables_[static_cast<size_t>(n - 1)]));
  }
  return out;
}

bool EffectHostTest::HasMessage(int32_t group, int32_t number) {
  for (const HostMessage& m : messages()) {
    if (m.group == group && m.number == number) return true;
  }
  return false;
}
