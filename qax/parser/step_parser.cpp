#include "qax/parser/step_parser.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/close_names.h"
#include "host/name_list.h"
#include "qax/dataset_services.h"
#include "qax/host.h"
#include "qax/program.h"

namespace qax::parser {

namespace {

constexpr int32_t kGroup = 129;

enum ParserMessage : int32_t {
  MsgSyntax = 1,
  MsgNotAStatement = 2,
  MsgNoSuchVariable = 3,
  MsgWrongType = 4,
  MsgBadRange = 5,
  MsgNoVariables = 6,
  MsgOneVariable = 7,
  MsgCannotRead = 8,
  MsgNoDataStatement = 9,
  MsgLexical = 10,
  MsgBadNumberList = 11,
  MsgCannotWrite = 12,
  MsgNoMemory = 13,
  MsgTextTooLong = 14,
  MsgBadGrammar = 15,
  MsgNoLookup = 16,
  MsgNoActionRoutine = 17,
  MsgNotPrepared = 18,
  MsgCannotReadHint = 19,
  MsgCannotWriteHint = 20,
  MsgSyntaxHint = 21,
  MsgNoSuchVariableHint = 22,
  // Texts of the hints, put into the messages above.
  NoteMissingSemicolon = 23,
  NoteUnquotedName = 24,
  NoteUnquotedFileName = 25,
  NoteUnquotedWorkFile = 26,
  NoteFilePath = 27,
  MsgNeedsPositive = 28,
  MsgNeedsNonNegative = 29,
  NoteCloseNames = 30,
  NoteStratumValues = 31,
  NoteStratumValuesVariable = 32,
  NoteConfidenceLevel = 33,
  NoteDomainCondition = 34,
  MsgNotAStatementHint = 35,
  // Words of other survey software's habits: what to write here.
  NoteWeightStatement = 36,
  NoteClusterStatement = 37,
  NoteDomainStatement = 38,
  NoteDesignStatements = 39,
  NoteFormulaTilde = 40,
  NoteFormulaPlus = 41,
  NoteClassPrefix = 42,
  NoteContinuousPrefix = 43,
  NoteReferenceLevel = 44,
  NoteVarianceMethod = 45,
  NoteJackknifeKind = 46,
  NoteFayCoefficient = 47,
  NoteReplicateKind = 48,
  NoteOutputStatistic = 49,
  NoteCloseDataSets = 50,
  NoteRenamedColumn = 51
};

// A number list may not grow beyond this from one TO item.
constexpr double kLargestNumberItem = 1e6;

struct CurrentCell {
  Host* host = nullptr;
  int64_t serial = -1;
  std::unique_ptr<StepParser> parser;
};
CurrentCell& Cell() {
  static CurrentCell cell;
  return cell;
}
StepParser* g_running = nullptr;

// Marks the parser as running for the services the module calls back.
class RunningGuard {
 public:
  explicit RunningGuard(StepParser* p) : previous_(g_running) { g_running = p; }
  ~RunningGuard() { g_running = previous_; }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  StepParser* previous_;
};

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool SameName(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

bool IsNumberToken(int32_t kind) {
  return kind == SymInteger || kind == SymNumber || kind == SymDate || kind == SymTime || kind == SymDateTime ||
         kind == SymMissing;
}

HostArg Int(int64_t v) {
  HostArg a{};
  a.kind = HostArgInt;
  a.integer = v;
  return a;
}

void* Allocate(int64_t size) {
  return Allocators::allocate(Host::current().memory().main(), size, AllocZeroed);
}
void Release(void* block) { Allocators::release(Host::current().memory().main(), block, -1, 4); }

// Splits a name into its alphabetic prefix and a trailing number.
bool SplitNumbered(const std::string& name, std::string* prefix, std::string* digits) {
  size_t i = name.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
  if (i == name.size() || i == 0) return false;
  *prefix = name.substr(0, i);
  *digits = name.substr(i);
  return digits->size() <= 9;
}

}  // namespace

std::string TextValueNote(const Variable& v, const DataSet& ds) {
  if (v.type != HostCharacter || v.firstTextLine <= 0) return "";
  return " Its first value that is not a number is '" + v.firstText + "', on line " + std::to_string(v.firstTextLine) +
         " of " + ds.path + ".";
}

StepParser& StepParser::current() {
  Host& host = Host::current();
  CurrentCell& c = Cell();
  if (c.parser == nullptr || c.host != &host || c.serial != host.parserStatementsSerial()) {
    c.parser = std::make_unique<StepParser>(host.parserStatements());
    c.host = &host;
    c.serial = host.parserStatementsSerial();
  }
  return *c.parser;
}

StepParser* StepParser::running() { return g_running; }

StepParser::StepParser(const std::vector<Statement>& statements) {
  end_.token.kind = TokenEndKind;
  end_.token.kind2 = -1;
  end_.token.text = end_.text.c_str();
  end_.token.value = end_.value.c_str();
  tokenize(statements);
}

void StepParser::tokenize(const std::vector<Statement>& statements) {
  for (const Statement& st : statements) {
    Span span;
    std::vector<LexToken> lexed;
    TokenizeStatement(st.text, st.line, st.column, &lexed, &span.errors);
    // The ";" follows the statement's text.
    int32_t line = st.line, column = st.column;
    for (char c : st.text) {
      if (c == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    LexToken semicolon;
    semicolon.kind = SymEndStatement;
    semicolon.text = ";";
    semicolon.value = ";";
    semicolon.line = line;
    semicolon.column = column;
    lexed.push_back(semicolon);
    span.first = boxes_.size();
    for (LexToken& t : lexed) {
      boxes_.emplace_back();
      TokenBox& box = boxes_.back();
      box.text = std::move(t.text);
      box.value = std::move(t.value);
      box.token.kind = t.kind;
      box.token.kind2 = 0;
      box.token.text = box.text.c_str();
      box.token.length = static_cast<int32_t>(box.text.size());
      box.token.line = t.line;
      box.token.column = t.column;
      box.token.value = box.value.c_str();
      box.token.valueLength = static_cast<int32_t>(box.value.size());
      box.token.number = t.number;
      index_[&box.token] = boxes_.size() - 1;
    }
    span.last = boxes_.size() - 1;
    const ParserToken& first = boxes_[span.first].token;
    const bool ends = spans_.size() > 0 && first.kind == SymName &&
                      (SameName(first.text, "RUN") || SameName(first.text, "QUIT"));
    spans_.push_back(std::move(span));
    if (ends) break;
  }
  end_.token.line = boxes_.empty() ? 0 : boxes_.back().token.line;
  end_.token.column = boxes_.empty() ? 0 : boxes_.back().token.column;
  tokenized_ = true;
}

void StepParser::assignKeywords() {
  std::unordered_map<std::string, Sym> words;
  for (Sym s = 30; s < static_cast<Sym>(grammar_->words.size()); ++s) {
    if ((s >= 30 && s <= 364) || (s >= 367 && s <= 370)) words[grammar_->words[s]] = s;
  }
  for (TokenBox& box : boxes_) {
    if (box.token.kind != SymName) continue;
    auto it = words.find(Upper(box.text));
    box.token.kind2 = it != words.end() ? it->second : 0;
  }
}

ParserToken* StepParser::nextToken(ParserToken* token) {
  if (token == nullptr) return boxes_.empty() ? &end_.token : &boxes_.front().token;
  auto it = index_.find(token);
  if (it == index_.end() || it->second + 1 >= boxes_.size()) return &end_.token;
  return &boxes_[it->second + 1].token;
}

std::string StepParser::textValueNote(const std::string& name) const {
  const std::shared_ptr<DataSet> ds =
      state_ != nullptr && state_->lookupDataSet != nullptr ? DataSetOfHandle(state_->lookupDataSet) : nullptr;
  const int32_t n = ds != nullptr ? ds->find(name) : 0;
  return n > 0 ? TextValueNote(ds->variables[static_cast<size_t>(n - 1)], *ds) : "";
}

bool StepParser::beginsStatement(const std::string& word) const {
  if (BeginsStep(word) || EndsStep(word)) return true;
  if (grammar_ == nullptr || grammar_->statementChoice < 0) return false;
  if (statementWords_.empty()) {
    // The keywords that a statement of the grammar can begin with.
    const Node& choice = grammar_->nodes[static_cast<size_t>(grammar_->statementChoice)];
    for (const LookSet& branch : choice.branches) {
      for (const LookString look : branch) {
        const Sym s = LookLength(look) >= 1 ? LookAt(look, 0) : 0;
        if (s >= 30 && static_cast<size_t>(s) < grammar_->words.size()) {
          statementWords_.push_back(Upper(grammar_->words[static_cast<size_t>(s)]));
        }
      }
    }
    std::sort(statementWords_.begin(), statementWords_.end());
  }
  return std::binary_search(statementWords_.begin(), statementWords_.end(), Upper(word));
}

std::string StepParser::missingSemicolonNote(const std::string& word) const {
  return beginsStatement(word) ? catalogText(NoteMissingSemicolon, {Upper(word)}) : "";
}

std::string StepParser::catalogText(int32_t number, const std::vector<std::string>& texts) const {
  const CatalogEntry* entry = Host::current().catalog().find(kGroup, number);
  if (entry == nullptr) return "";
  std::vector<HostArg> args;
  for (const std::string& s : texts) {
    HostArg a{};
    a.kind = HostArgText;
    a.text = s.c_str();
    a.length = static_cast<int32_t>(s.size());
    args.push_back(a);
  }
  std::string out;
  Host::current().catalog().render(*entry, args, nullptr, &out);
  return out;
}

std::string StepParser::position() const {
  if (current_ == nullptr || current_->kind == TokenEndKind) return "";
  const std::string where = "Line " + std::to_string(current_->line) + ", column " + std::to_string(current_->column);
  const std::string name = statementName();
  return name.empty() ? where : where + " (" + name + " statement)";
}

std::string StepParser::statementNameOf(const ParserToken* token) const {
  const auto at = index_.find(token);
  if (at == index_.end()) return "";
  const size_t box = at->second;
  const auto after = std::upper_bound(spans_.begin(), spans_.end(), box,
                                      [](size_t b, const Span& s) { return b < s.first; });
  if (after == spans_.begin() || box > std::prev(after)->last) return "";
  if (after - 1 == spans_.begin()) return "PROC";
  const ParserToken& first = boxes_[std::prev(after)->first].token;
  if (first.kind != SymName) return "";
  if (grammar_ != nullptr && grammar_->statementChoice >= 0) {
    // The statement rule whose keyword (or one of its aliases) the first
    // token is; a keyword beats a rule that begins with any name.
    const Node& choice = grammar_->nodes[static_cast<size_t>(grammar_->statementChoice)];
    int best = -1, bestSpecificity = -1;
    for (size_t b = 0; b < choice.children.size() && b < choice.branches.size(); ++b) {
      for (const LookString look : choice.branches[b]) {
        if (LookLength(look) < 1 || !SymbolMatches(LookAt(look, 0), first)) continue;
        const int specificity = SymbolSpecificity(LookAt(look, 0));
        if (specificity > bestSpecificity) {
          bestSpecificity = specificity;
          best = static_cast<int>(b);
        }
      }
    }
    if (best >= 0) {
      const int rule = grammar_->nodes[static_cast<size_t>(choice.children[static_cast<size_t>(best)])].rule;
      if (rule >= 0) return grammar_->rules[static_cast<size_t>(rule)].name;
    }
  }
  return Upper(first.text);
}

void StepParser::setFlag(int32_t n, bool on) {
  if (n < 0 || n >= 32) return;
  if (on) {
    flags_ |= 1u << n;
  } else {
    flags_ &= ~(1u << n);
  }
}

const ParserToken& StepParser::peek(size_t ahead) const {
  const size_t i = pos_ + ahead;
  return i <= spanEnd_ && i < boxes_.size() ? boxes_[i].token : end_.token;
}

void StepParser::consume(Sym canonical) {
  current_ = &boxes_[pos_].token;
  lastCanonical_ = canonical;
  ++pos_;
  if (traceFlags_ & 2) {
    trace("line " + std::to_string(current_->line) + " column " + std::to_string(current_->column) + ": " +
          current_->text);
  }
}

void StepParser::trace(const std::string& line) const { Host::current().log("TRACE", 0, 0, "SYN: " + line); }

HostArg StepParser::text(const std::string& s) {
  texts_.push_back(s);
  HostArg a{};
  a.kind = HostArgText;
  a.text = texts_.back().c_str();
  a.length = static_cast<int32_t>(texts_.back().size());
  return a;
}

void StepParser::message(int32_t number, const std::vector<HostArg>& args) {
  Host::current().putMessage(kGroup, number, args);
  texts_.clear();
}

void StepParser::raiseStatus(int32_t code) {
  if (state_ != nullptr && state_->status < code) state_->status = static_cast<int16_t>(code);
}

int32_t StepParser::run(GrammarDescriptor* descriptor, ProcedureState* state, int32_t traceFlags,
                        StatementHandlerTable* table) {
  RunningGuard guard(this);
  state_ = state;
  lastRecord_ = nullptr;
  table_ = table;
  traceFlags_ = traceFlags;
  byRequest_ = ByRequest{};
  if (state == nullptr || descriptor == nullptr) return RcOutputFailure;
  std::vector<std::string> problems;
  grammar_ = CachedGrammar(*descriptor, &problems, Host::current().moduleFolder());
  statementWords_.clear();
  if (grammar_ == nullptr) {
    std::string all;
    for (const std::string& p : problems) all += (all.empty() ? "" : "; ") + p;
    message(MsgBadGrammar, {text(all)});
    raiseStatus(RcOutputFailure);
    return state->status;
  }
  const HostParserLibVector& lib = HostParserLibrary();
  const HostCallback* token = descriptor->parserRoutines[0];
  const HostCallback* append = descriptor->parserRoutines[1];
  if (token == nullptr || append == nullptr || token->magic != HostCallbackMagic ||
      append->magic != HostCallbackMagic || token->function != reinterpret_cast<void*>(lib.NextToken) ||
      append->function != reinterpret_cast<void*>(lib.ListAppend)) {
    message(MsgNotPrepared, {});
    raiseStatus(RcOutputFailure);
    return state->status;
  }
  assignKeywords();
  unknownNames_ = 0;
  for (size_t i = 0; i < spans_.size(); ++i) {
    const Span& span = spans_[i];
    ParserToken* first = &boxes_[span.first].token;
    ParserToken* semicolon = &boxes_[span.last].token;
    if (i == 0) {
      current_ = first;
      captureFirstToken(*first);
      callHook(5, true);
      actionsOn_ = state->status == 0;
      parseStatement(span, true);
      current_ = semicolon;
      callHook(4, false);
      continue;
    }
    // A statement of one word that the tokenizer refused (a name of more
    // than 32 characters) holds only its ";" but is no empty statement.
    if (span.first == span.last && span.errors.empty()) {
      current_ = semicolon;
      callHook(0, true);
      continue;
    }
    if (first->kind == SymName && SameName(first->text, "RUN")) {
      current_ = first;
      callHook(2, true);
      break;
    }
    if (first->kind == SymName && SameName(first->text, "QUIT")) {
      current_ = first;
      callHook(0, true);
      break;
    }
    current_ = first;
    callHook(1, false);
    captureFirstToken(*first);
    current_ = first;
    const int32_t verdict = callHook(1, true);
    if (verdict == 1) {
      current_ = semicolon;
      callHook(4, false);
      continue;
    }
    actionsOn_ = verdict == 0 && state->status == 0;
    parseStatement(span, false);
    current_ = semicolon;
    callHook(4, false);
  }
  if (unknownNames_ > 0) raiseStatus(RcStatementError);
  state_ = nullptr;
  lastRecord_ = nullptr;
  return state->status;
}

int32_t StepParser::callHook(int entry, bool second) {
  if (table_ == nullptr) return 0;
  const StatementHandlerEntry& e = table_->entries[entry];
  HostCallback* cb = second ? e.secondHook : e.firstHook;
  if (cb == nullptr || cb->magic != HostCallbackMagic || cb->function == nullptr) return 0;
  return reinterpret_cast<StatementHook>(cb->function)(this, current_);
}

void StepParser::captureFirstToken(const ParserToken& token) {
  if (!flag(ParserFlagCapture) || capture_ == nullptr) return;
  const int64_t need = static_cast<int64_t>(capture_->used) + token.length + 2;
  if (capture_->text == nullptr || need > capture_->capacity) {
    int64_t capacity = std::max<int64_t>(capture_->capacity, CaptureBufferInitial);
    while (capacity < need) capacity *= 2;
    if (capacity > INT32_MAX) return;
    char* grown = static_cast<char*>(Allocators::allocate(Host::current().memory().main(), capacity, AllocShortArray));
    if (grown == nullptr) {
      message(MsgNoMemory, {});
      raiseStatus(RcNoMemory);
      return;
    }
    if (capture_->text != nullptr) {
      std::memcpy(grown, capture_->text, static_cast<size_t>(capture_->used));
      Release(capture_->text);
    }
    capture_->text = grown;
    capture_->capacity = static_cast<int32_t>(capacity);
  }
  std::memcpy(capture_->text + capture_->used, token.text, static_cast<size_t>(token.length));
  capture_->used += token.length;
  capture_->text[capture_->used++] = ' ';
  capture_->text[capture_->used] = '\0';
}

void StepParser::parseStatement(const Span& span, bool isProcedure) {
  resetPending();
  const ParserToken& first = boxes_[span.first].token;
  statementToken_ = &first;
  pos_ = span.first;
  spanEnd_ = span.last;
  if (!span.errors.empty()) {
    // A first word longer than a name may be begins no statement: the
    // ERROR of every other unknown word, whatever its length.
    const LexError& lead = span.errors.front();
    if (!isProcedure && lead.tokensBefore == 0 && !lead.longName.empty()) {
      const Node& choice = grammar_->nodes[grammar_->statementChoice];
      statementRule_ = -1;
      message(MsgNotAStatement, {Int(lead.line), Int(lead.column), text(ShownText(lead.longName)),
                                 text(expectedText(expectedOf(choice)))});
      raiseStatus(RcStatementError);
      return;
    }
    for (const LexError& e : span.errors) message(MsgLexical, {Int(e.line), Int(e.column), text(e.message)});
    raiseStatus(RcStatementError);
    return;
  }
  bool ok;
  if (isProcedure) {
    if (first.kind != SymName || !SameName(first.text, "PROC")) {
      reported_ = false;
      syntaxError({});
      return;
    }
    ++pos_;
    reported_ = false;
    statementRule_ = grammar_->procedureRule;
    ok = parseNode(grammar_->rules[grammar_->procedureRule].body);
  } else {
    reported_ = false;
    const Node& choice = grammar_->nodes[grammar_->statementChoice];
    statementRule_ = -1;
    const int b = decide(choice);
    if (b < 0) {
      const std::string hint = otherStatementHint(span.first);
      if (hint.empty()) {
        message(MsgNotAStatement, {Int(first.line), Int(first.column), text(ShownText(first.text)),
                                   text(expectedText(expectedOf(choice)))});
      } else {
        message(MsgNotAStatementHint, {Int(first.line), Int(first.column), text(ShownText(first.text)),
                                       text(expectedText(expectedOf(choice))), text(hint)});
      }
      raiseStatus(RcStatementError);
      return;
    }
    statementRule_ = grammar_->nodes[choice.children[b]].rule;
    ok = parseNode(choice.children[b]);
  }
  if (ok && pos_ != spanEnd_) syntaxError({SymEndStatement});
}

bool StepParser::parseNode(int id) {
  const Node& n = grammar_->nodes[id];
  switch (n.kind) {
    case NodeKind::Terminal:
      if (SymbolMatches(n.symbol, peek(0))) {
        consume(n.symbol == SymName ? 0 : n.canonical);
        return true;
      }
      return syntaxError({n.canonical != 0 ? n.canonical : n.symbol}, id);
    case NodeKind::Action:
      if (actionsOn_ && state_->status == 0) {
        const GrammarAction& a = grammar_->actions[n.action];
        if (traceFlags_ & 2) trace("action #" + std::to_string(a.number));
        perform(a);
      }
      return true;
    case NodeKind::RuleRef: {
      ruleStack_.push_back(n.rule);
      const bool ok = parseNode(grammar_->rules[n.rule].body);
      ruleStack_.pop_back();
      return ok;
    }
    case NodeKind::Sequence:
      for (int c : n.children) {
        if (!parseNode(c)) return false;
      }
      return true;
    case NodeKind::Choice: {
      const int b = decide(n);
      if (b < 0) return syntaxError(expectedOf(n), id);
      return parseNode(n.children[b]);
    }
    case NodeKind::Optional: {
      const int b = decide(n);
      if (b < 0) return syntaxError(expectedOf(n), id);
      return b == 0 ? parseNode(n.children[0]) : true;
    }
    case NodeKind::Repeat:
      for (;;) {
        const int b = decide(n);
        if (b < 0) return syntaxError(expectedOf(n), id);
        if (b == 1) return true;
        const size_t before = pos_;
        if (!parseNode(n.children[0])) return false;
        if (pos_ == before) return true;
      }
  }
  return false;
}

// The branch whose look-ahead matches the next two tokens, the more
// specific match winning (a keyword over a name), the first branch among
// equals. When none matches, the input is wrong; the branch that matches
// the next token alone is taken, so that the error is found at the token
// that is wrong, not one early. Only the strings whose first symbol can
// match the next token are looked at.
int StepParser::decide(const Node& n) const {
  const ParserToken& a = peek(0);
  const ParserToken& b = peek(1);
  Sym candidates[] = {a.kind, a.kind2, SymName, SymDashDash, SymEof};
  std::sort(std::begin(candidates), std::end(candidates));
  const Sym* last = std::unique(std::begin(candidates), std::end(candidates));
  for (int tokens = 2; tokens >= 1; --tokens) {
    int best = -1;
    int bestSpecificity = -1;
    auto consider = [&](const Node::Look& l) {
      const LookString s = l.look;
      const int length = std::min(LookLength(s), tokens);
      if (length >= 2 && !SymbolMatches(LookAt(s, 1), b)) return;
      const int specificity = (length >= 1 ? 2 * SymbolSpecificity(LookAt(s, 0)) : 0) +
                              (length >= 2 ? SymbolSpecificity(LookAt(s, 1)) : 0);
      if (specificity > bestSpecificity || (specificity == bestSpecificity && l.branch < best)) {
        bestSpecificity = specificity;
        best = l.branch;
      }
    };
    for (const Sym* c = std::begin(candidates); c != last; ++c) {
      if (!SymbolMatches(*c, a)) continue;
      auto it = n.byFirst.find(*c);
      if (it == n.byFirst.end()) continue;
      for (const Node::Look& l : it->second) consider(l);
    }
    for (const Node::Look& l : n.empty) consider(l);
    if (best >= 0) return best;
  }
  return -1;
}

// The canonical word of each terminal that can begin the node, for the
// expected-word list: an alias is shown by its group's first word.
void StepParser::collectCanonical(int id, std::map<Sym, Sym>* out, std::vector<bool>* visited) const {
  const Node& n = grammar_->nodes[id];
  switch (n.kind) {
    case NodeKind::Terminal:
      out->emplace(n.symbol, n.canonical);
      break;
    case NodeKind::RuleRef:
      if (n.rule >= 0 && !(*visited)[n.rule]) {
        (*visited)[n.rule] = true;
        collectCanonical(grammar_->rules[n.rule].body, out, visited);
      }
      break;
    case NodeKind::Sequence:
      for (int c : n.children) {
        collectCanonical(c, out, visited);
        if (grammar_->nodes[c].first.count(MakeLook(0)) == 0) break;
      }
      break;
    case NodeKind::Choice:
    case NodeKind::Optional:
    case NodeKind::Repeat:
      for (int c : n.children) collectCanonical(c, out, visited);
      break;
    case NodeKind::Action:
      break;
  }
}

std::vector<Sym> StepParser::expectedOf(const Node& n) const {
  std::map<Sym, Sym> canonical;
  std::vector<bool> visited(grammar_->rules.size(), false);
  for (int c : n.children) collectCanonical(c, &canonical, &visited);
  std::vector<Sym> out;
  for (const LookSet& branch : n.branches) {
    for (LookString s : branch) {
      if (LookLength(s) < 1) continue;
      auto it = canonical.find(LookAt(s, 0));
      out.push_back(it != canonical.end() ? it->second : LookAt(s, 0));
    }
  }
  return out;
}

// The terminal symbols of a rule and of the rules it uses: the words that
// can occur in its statement.
std::vector<bool> StepParser::wordsOf(int rule) const {
  std::vector<bool> words(grammar_->words.size() + 1, false);
  std::vector<bool> visitedRules(grammar_->rules.size(), false);
  std::vector<int> todo{grammar_->rules[static_cast<size_t>(rule)].body};
  visitedRules[static_cast<size_t>(rule)] = true;
  while (!todo.empty()) {
    const Node& n = grammar_->nodes[static_cast<size_t>(todo.back())];
    todo.pop_back();
    if (n.kind == NodeKind::Terminal && n.symbol >= 0 && static_cast<size_t>(n.symbol) < words.size()) {
      words[static_cast<size_t>(n.symbol)] = true;
    }
    if (n.kind == NodeKind::RuleRef && n.rule >= 0 && !visitedRules[static_cast<size_t>(n.rule)]) {
      visitedRules[static_cast<size_t>(n.rule)] = true;
      todo.push_back(grammar_->rules[static_cast<size_t>(n.rule)].body);
    }
    todo.insert(todo.end(), n.children.begin(), n.children.end());
  }
  return words;
}

std::string StepParser::expectedText(std::vector<Sym> expected) const {
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  // The look-ahead of a rule that several statements use holds what may
  // follow it in any of them: a statement's list keeps only its own words.
  if (statementRule_ >= 0) {
    const std::vector<bool> own = wordsOf(statementRule_);
    std::vector<Sym> kept;
    for (Sym s : expected) {
      const bool word = s >= 20 && s < static_cast<Sym>(grammar_->words.size());
      if (!word || own[static_cast<size_t>(s)]) kept.push_back(s);
    }
    if (!kept.empty()) expected = std::move(kept);
  }
  std::vector<std::string> words, classes;
  bool end = false;
  for (Sym s : expected) {
    if (s == SymEndStatement) {
      end = true;
      continue;
    }
    const bool word = s >= 20 && s < static_cast<Sym>(grammar_->words.size());
    if (word && grammar_->hidden[s] && expected.size() > 1) continue;
    (word || s == SymDashDash ? words : classes).push_back(grammar_->describe(s));
  }
  std::sort(words.begin(), words.end());
  if (end) classes.push_back(";");
  std::string out;
  for (const auto* list : {&words, &classes}) {
    for (const std::string& w : *list) {
      if (!out.empty()) out += ", ";
      out += w;
    }
  }
  return out.empty() ? "nothing more" : out;
}

// The keyword of an OPTION = before the token at `pos` ("data="), or empty.
std::string StepParser::optionBefore(size_t pos) const {
  if (pos < 3 || pos > boxes_.size()) return "";
  const ParserToken& equals = boxes_[pos - 2].token;
  const ParserToken& keyword = boxes_[pos - 3].token;
  if (equals.text == nullptr || keyword.text == nullptr || std::string(equals.text) != "=") return "";
  return Lower(keyword.text) + "=";
}

// A LIB.MEMBER name followed at once by ".csv" (data=work.schools.csv) is
// a data set written as its file's name: the name to write in its place,
// after the option when the tokens before it are OPTION =; else empty.
std::string StepParser::threeLevelHint() const {
  if (pos_ < 1 || pos_ >= boxes_.size()) return "";
  const ParserToken& name = boxes_[pos_ - 1].token;
  const ParserToken& dot = peek(0);
  const ParserToken& extension = peek(1);
  auto follows = [](const ParserToken& a, const ParserToken& b) {
    return a.text != nullptr && b.text != nullptr && a.line == b.line && a.column + a.length == b.column;
  };
  if (dot.text == nullptr || std::string(dot.text) != "." || extension.text == nullptr ||
      Upper(extension.text) != "CSV" || !follows(name, dot) || !follows(dot, extension)) {
    return "";
  }
  const std::string written = name.text;
  const size_t period = written.find('.');
  if (period == std::string::npos || !IsValidName(written.substr(0, period)) ||
      !IsValidName(written.substr(period + 1))) {
    return "";
  }
  return "A data set is named without its file's extension .csv: write " + optionBefore(pos_) + written + ".";
}

// Whether the number that `node` reads, or that a branch of it begins
// with, is one of a rule whose name begins with "positive": a number above
// 0. Only the leading elements of sequences are looked at.
bool StepParser::takesPositive(int node) const {
  const Node& n = grammar_->nodes[static_cast<size_t>(node)];
  switch (n.kind) {
    case NodeKind::RuleRef:
      return n.rule >= 0 && grammar_->rules[static_cast<size_t>(n.rule)].name.rfind("positive", 0) == 0;
    case NodeKind::Sequence:
      for (int c : n.children) {
        if (grammar_->nodes[static_cast<size_t>(c)].kind == NodeKind::Action) continue;
        return takesPositive(c);
      }
      return false;
    case NodeKind::Choice:
    case NodeKind::Optional:
    case NodeKind::Repeat:
      for (int c : n.children) {
        if (takesPositive(c)) return true;
      }
      return false;
    case NodeKind::Terminal:
    case NodeKind::Action:
      return false;
  }
  return false;
}

// A "-" directly before a number where OPTION= takes an unsigned number
// ("alpha=-1"): the grammar has no signed number there, and the message
// says what the option takes instead of a syntax error at the "-". A
// number of a rule named "positive..." is above 0, any other one 0 or more.
bool StepParser::negativeNumberError(const std::vector<Sym>& expected, int node) {
  const ParserToken& minus = peek(0);
  const ParserToken& number = peek(1);
  if (minus.kind != SymMinus || !IsNumberToken(number.kind) || number.text == nullptr) return false;
  if (std::none_of(expected.begin(), expected.end(), [](Sym s) { return IsNumberToken(s); })) return false;
  // optionBefore looks at the two tokens before the one before its position.
  const std::string option = optionBefore(pos_ + 1);
  if (option.empty()) return false;
  bool positive = node >= 0 && takesPositive(node);
  for (auto r = ruleStack_.rbegin(); r != ruleStack_.rend() && !positive; ++r) {
    const std::string& name = grammar_->rules[static_cast<size_t>(*r)].name;
    if (name.rfind("positive", 0) == 0) positive = true;
    if (name != "number") break;
  }
  message(positive ? MsgNeedsPositive : MsgNeedsNonNegative,
          {Int(minus.line), Int(minus.column), text(Upper(option)), text(statementName()),
           text(std::string("-") + ShownText(number.text))});
  return true;
}

// A data-set name written in quotes where a data set is expected
// (data='survey.csv'): what to write in its place; else empty.
std::string StepParser::quotedDataSetHint(const std::vector<Sym>& expected) const {
  const ParserToken& t = peek(0);
  if (t.kind != SymQuoted || t.value == nullptr ||
      std::find(expected.begin(), expected.end(), static_cast<Sym>(SymDataSetName)) == expected.end()) {
    return "";
  }
  const std::string written = t.value;
  const std::string option = optionBefore(pos_ + 1);
  std::string file;
  const std::string stem = Host::current().libraries().nameWithoutExtension(written, &file);
  if (!stem.empty()) {
    return file.empty() ? catalogText(NoteUnquotedFileName, {option + stem})
                        : catalogText(NoteUnquotedWorkFile,
                                      {option + stem, std::filesystem::path(file).filename().string()});
  }
  const size_t period = written.find('.');
  if (IsValidName(written) || (period != std::string::npos && IsValidName(written.substr(0, period)) &&
                               IsValidName(written.substr(period + 1)))) {
    return catalogText(NoteUnquotedName, {option + written});
  }
  // A path to a file NAME.csv: its folder is a library.
  const std::filesystem::path path(written);
  const std::string member = path.stem().string();
  if (path.has_parent_path() && SameName(path.extension().string(), ".csv") && IsValidName(member)) {
    return catalogText(NoteFilePath, {written, path.parent_path().string(), option + "lib." + member});
  }
  return "";
}

bool StepParser::syntaxError(const std::vector<Sym>& expected, int node) {
  if (!reported_ && negativeNumberError(expected, node)) reported_ = true;
  if (!reported_) {
    reported_ = true;
    const ParserToken& t = peek(0);
    std::string found;
    if (t.kind == TokenEndKind) {
      found = "the end of the statements";
    } else if (t.kind == SymEndStatement) {
      found = "the end of the statement";
    } else {
      found = std::string("\"") + ShownText(t.text) + "\"";
    }
    const ParserToken& at = t.kind == TokenEndKind ? boxes_[spanEnd_].token : t;
    const std::string wanted = expected.empty() ? std::string("PROC") : expectedText(expected);
    std::string hint = threeLevelHint();
    if (hint.empty()) hint = quotedDataSetHint(expected);
    if (hint.empty() && t.kind == SymName) hint = missingSemicolonNote(t.text);
    if (hint.empty()) hint = confidenceLevelHint();
    if (hint.empty()) hint = domainConditionHint();
    if (hint.empty()) hint = otherSoftwareHint();
    if (hint.empty()) {
      message(MsgSyntax, {text(statementName()), Int(at.line), Int(at.column), text(found), text(wanted)});
    } else {
      message(MsgSyntaxHint,
              {text(statementName()), Int(at.line), Int(at.column), text(found), text(wanted), text(hint)});
    }
  }
  raiseStatus(RcStatementError);
  return false;
}

// ---------------------------------------------------------------------------
// Actions.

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
  lastCanonical_ = 0;
}

StatementRecord* StepParser::record() { return state_->currentStatement; }

OptionEntry* StepParser::entry(int32_t index) {
  StatementRecord* r = record();
  if (r == nullptr || r->options == nullptr || index < 0 || index >= OptionBlockEntries) return nullptr;
  return &r->options[index];
}

void* StepParser::allocate(int64_t size) {
  void* block = Allocate(size);
  if (block == nullptr) {
    message(MsgNoMemory, {});
    raiseStatus(RcNoMemory);
  }
  return block;
}

bool StepParser::growList(OptionEntry* e, int32_t elementSize) {
  if (e->list.count < e->list.capacity && e->data != nullptr) return true;
  const int64_t capacity = e->list.capacity > 0 ? int64_t{e->list.capacity} * 2 : 8;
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
  if (e->kind == OptionAbsent) e->kind = OptionIntegerList;
  if (!growList(e, 4)) {
    message(MsgNoMemory, {});
    raiseStatus(RcNoMemory);
    return;
  }
  static_cast<int32_t*>(e->data)[e->list.count++] = value;
}

void StepParser::appendDouble(int32_t index, double value) {
  OptionEntry* e = entry(index);
  if (e == nullptr) return;
  e->kind = OptionNumberList;
  if (!growList(e, 8)) {
    message(MsgNoMemory, {});
    raiseStatus(RcNoMemory);
    return;
  }
  static_cast<double*>(e->data)[e->list.count++] = value;
}

char* StepParser::copyText(const std::string& s) {
  char* copy = static_cast<char*>(allocate(static_cast<int64_t>(s.size()) + 1));
  if (copy != nullptr) std::memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

void StepParser::appendName(int32_t index, const std::string& s) {
  OptionEntry* e = entry(index);
  if (e == nullptr) return;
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
  last->lastIndex = e->list.count;
  ++e->list.count;
}

double StepParser::lastNumber() {
  double v = current_ != nullptr ? current_->number : 0;
  if (negate_) {
    negate_ = false;
    if (!std::isnan(v)) v = -v;
  }
  return v;
}

void StepParser::openRecord(const char* name) {
  auto* r = static_cast<StatementRecord*>(allocate(sizeof(StatementRecord)));
  auto* options = static_cast<OptionEntry*>(allocate(int64_t{OptionBlockEntries} * sizeof(OptionEntry)));
  if (r == nullptr || options == nullptr) return;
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
  state_->effectListSelector = 0;
}

// TOTAL= or RATE= of the PROC statement given a name that is no data set
// (total=fpc1, as a design that takes the totals from a variable writes
// it): what the option takes, and that a variable of the input is not
// accepted; else empty.
std::string StepParser::stratumValuesHint(const std::string& name) const {
  if (statementName() != "PROC" || pos_ < 1 || &boxes_[pos_ - 1].token != current_) return "";
  const std::string option = Upper(optionBefore(pos_));
  std::string variable;
  if (option == "TOTAL=" || option == "N=") {
    variable = "_TOTAL_";
  } else if (option == "RATE=" || option == "R=") {
    variable = "_RATE_";
  } else {
    return "";
  }
  // The DATA= data set, when it was given before the option.
  StatementRecord* proc = state_->firstStatement;
  if (proc != nullptr && proc->options != nullptr && proc->options[3].kind == OptionDataSet) {
    const std::shared_ptr<DataSet> input = DataSetOfHandle(proc->options[3].dataSet);
    if (input != nullptr && input->find(name) != 0) {
      return catalogText(NoteStratumValuesVariable, {name, input->displayName(), option, variable});
    }
  }
  return catalogText(NoteStratumValues, {option, variable});
}

// A confidence level given in the MODEL statement (alpha=0.1, level=90, as
// other programs take it with the model): where ALPHA= goes, with the value
// to write; else empty.
std::string StepParser::confidenceLevelHint() const {
  const ParserToken& t = peek(0);
  if (statementName() != "MODEL" || t.text == nullptr) return "";
  const std::string word = Upper(t.text);
  if (word != "ALPHA" && word != "LEVEL") return "";
  std::string alpha = "alpha=0.05";
  const ParserToken& equals = peek(1);
  const ParserToken& value = peek(2);
  if (equals.text != nullptr && std::string(equals.text) == "=" && IsNumberToken(value.kind) &&
      std::isfinite(value.number)) {
    double a = value.number;
    if (word == "LEVEL") a = a > 1 ? 1 - a / 100 : 1 - a;
    if (a > 0 && a < 1) {
      char text[32];
      std::snprintf(text, sizeof text, "alpha=%.10g", a);
      alpha = text;
    }
  }
  return catalogText(NoteConfidenceLevel, {alpha});
}

// A condition in a DOMAIN statement (domain sex=2, as a subpopulation is
// picked elsewhere): that DOMAIN analyses every level; else empty.
std::string StepParser::domainConditionHint() const {
  const ParserToken& t = peek(0);
  if (statementName() != "DOMAIN" || t.text == nullptr || std::string(t.text) != "=" || pos_ < 1) return "";
  const ParserToken& variable = boxes_[pos_ - 1].token;
  if (variable.kind != SymName || variable.text == nullptr) return "";
  return catalogText(NoteDomainCondition, {ShownText(variable.text)});
}

// The statement whose first token is boxes_[first], written again from
// its tokens and its ";": each token's text is `replace`'s for it (an empty
// text drops the token, and leaves a blank in its place), after one blank
// unless it followed the token before it at once in the program.
std::string StepParser::rewrittenStatement(size_t first,
                                           const std::function<std::string(const ParserToken&)>& replace) const {
  std::string out;
  const ParserToken* previous = nullptr;
  bool dropped = false;
  for (size_t i = first; i < boxes_.size() && boxes_[i].token.kind != SymEndStatement; ++i) {
    const ParserToken& token = boxes_[i].token;
    const std::string t = replace(token);
    const bool adjoins = !dropped && previous != nullptr && previous->line == token.line &&
                         previous->column + previous->length == token.column;
    previous = &token;
    dropped = t.empty();
    if (t.empty()) continue;
    if (!out.empty() && !adjoins) out += ' ';
    out += t;
  }
  return out + ";";
}

// The first name after the statement's first word, or `otherwise`.
std::string StepParser::nameAfter(size_t first, const std::string& otherwise) const {
  for (size_t i = first + 1; i < boxes_.size() && boxes_[i].token.kind != SymEndStatement; ++i) {
    if (boxes_[i].token.kind == SymName) return boxes_[i].text;
  }
  return otherwise;
}

// A statement that another survey package's habit begins with a word of
// its own (weights, ids, subpop, svyset): the statement to write; else
// empty.
std::string StepParser::otherStatementHint(size_t first) const {
  const std::string word = Upper(boxes_[first].text);
  if (word == "WEIGHTS" || word == "PWEIGHT") return catalogText(NoteWeightStatement, {nameAfter(first, "w")});
  if (word == "IDS" || word == "PSU") return catalogText(NoteClusterStatement, {nameAfter(first, "psu")});
  if (word == "SUBPOP" || word == "WHERE") return catalogText(NoteDomainStatement, {nameAfter(first, "x")});
  if (word == "SVYSET") return catalogText(NoteDesignStatements, {});
  return "";
}

// A word of another survey package's habit where this grammar expects
// something else: a formula's '~' or '+' in MODEL, a factor prefix (i.stype),
// a reference level in CLASS, VCE=, JK1, RHO=, TYPE= of REPWEIGHTS, SE= and
// PREDICT= of OUTPUT, or a column named as the file writes it (sch.wide):
// what to write; else empty.
std::string StepParser::otherSoftwareHint() const {
  const ParserToken& t = peek(0);
  if (t.text == nullptr || t.kind == TokenEndKind || t.kind == SymEndStatement || statementToken_ == nullptr) {
    return "";
  }
  const auto at = index_.find(statementToken_);
  if (at == index_.end()) return "";
  const size_t first = at->second;
  const std::string statement = statementName();
  const std::string word = Upper(t.text);
  const auto same = [](const ParserToken& token) { return std::string(token.text); };
  if (t.kind == SymDataSetName) {
    const std::shared_ptr<DataSet> ds =
        state_ != nullptr && state_->lookupDataSet != nullptr ? DataSetOfHandle(state_->lookupDataSet) : nullptr;
    if (ds != nullptr) {
      for (const Variable& v : ds->variables) {
        if (!v.written.empty() && Upper(v.written) == word) return catalogText(NoteRenamedColumn, {t.text, v.name});
      }
    }
    const std::string variable = std::string(t.text).substr(2);
    if (statement == "MODEL" && word.rfind("I.", 0) == 0) return catalogText(NoteClassPrefix, {variable, t.text});
    if (statement == "MODEL" && word.rfind("C.", 0) == 0) return catalogText(NoteContinuousPrefix, {variable, t.text});
  }
  if (statement == "MODEL" && (word == "~" || word == "+")) {
    const std::string fixed = rewrittenStatement(first, [](const ParserToken& token) {
      const std::string s = token.text;
      return s == "~" ? std::string("=") : s == "+" ? std::string() : s;
    });
    return catalogText(word == "~" ? NoteFormulaTilde : NoteFormulaPlus, {fixed});
  }
  if (statement == "CLASS" && t.kind == SymLeftParen && pos_ >= 1 && boxes_[pos_ - 1].token.kind == SymName) {
    std::string level = "the level";
    for (size_t i = pos_ + 1; i <= spanEnd_ && boxes_[i].token.kind != SymRightParen; ++i) {
      const ParserToken& v = boxes_[i].token;
      if (v.kind == SymQuoted || IsNumberToken(v.kind)) {
        level = v.kind == SymQuoted ? std::string(v.value) : std::string(v.text);
        break;
      }
    }
    const std::string fixed = rewrittenStatement(first, [&, depth = 0](const ParserToken& token) mutable {
      if (token.kind == SymLeftParen) ++depth;
      const bool inside = depth > 0;
      if (token.kind == SymRightParen && depth > 0) --depth;
      return inside ? std::string() : same(token);
    });
    return catalogText(NoteReferenceLevel, {boxes_[pos_ - 1].text, level, fixed});
  }
  // The number after "=" that follows the token at pos_, or `otherwise`.
  const auto valueAfter = [&](const std::string& otherwise) {
    const ParserToken& equals = peek(1);
    const ParserToken& value = peek(2);
    if (equals.kind == SymEquals && value.text != nullptr && (IsNumberToken(value.kind) || value.kind == SymName)) {
      return std::string(value.text);
    }
    return otherwise;
  };
  if (statement == "PROC") {
    if (word == "VCE") {
      const std::string value = Upper(valueAfter(""));
      const std::string method = value == "BRR" ? "brr" : value == "LINEARIZED" || value == "TAYLOR" ? "taylor"
                                                                                                    : "jackknife";
      return catalogText(NoteVarianceMethod, {"varmethod=" + method});
    }
    if (word == "JK1" || word == "JKN" || word == "JK") return catalogText(NoteJackknifeKind, {});
    if (word == "RHO" || word == "FAY.RHO") return catalogText(NoteFayCoefficient, {valueAfter("0.5")});
  }
  if (statement == "REPWEIGHTS" && word == "TYPE") {
    // The statement without TYPE= and its value (and without a "/" that
    // is left with nothing after it).
    size_t skip = pos_;
    const size_t valueAt = peek(1).kind == SymEquals ? pos_ + 2 : pos_;
    const bool slashLeft = valueAt + 1 <= spanEnd_ && boxes_[valueAt + 1].token.kind == SymEndStatement &&
                           pos_ >= 1 && boxes_[pos_ - 1].token.kind == SymSlash;
    if (slashLeft) skip = pos_ - 1;
    size_t index = first;
    const std::string fixed = rewrittenStatement(first, [&](const ParserToken& token) {
      const size_t i = index++;
      return i >= skip && i <= valueAt ? std::string() : same(token);
    });
    return catalogText(NoteReplicateKind, {fixed});
  }
  if (statement == "OUTPUT" && (word == "SE" || word == "PREDICT" || word == "FITTED")) {
    const std::string option = word == "SE" ? "stdp" : "p";
    const std::string name = valueAfter("");
    return catalogText(NoteOutputStatistic, {name.empty() ? option + "=" : option + "=" + name,
                                             name.empty() ? Lower(t.text) + "=" : Lower(t.text) + "=" + name});
  }
  return "";
}

// For a data set that does not exist: the data sets of its library whose
// names are closest to it; else empty.
std::string StepParser::closeDataSetsNote(const std::string& name) const {
  const size_t dot = name.find('.');
  const std::string library = dot == std::string::npos ? "WORK" : name.substr(0, dot);
  const std::string member = dot == std::string::npos ? name : name.substr(dot + 1);
  const std::string folder = Host::current().libraries().folder(library);
  if (folder.empty() || !IsValidName(member)) return "";
  std::error_code ec;
  std::vector<std::string> members;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (!SameName(path.extension().string(), ".csv") || !it->is_regular_file(ec)) continue;
    const std::string stem = path.stem().string();
    if (SameName(stem, member)) return "";
    if (IsValidName(stem)) members.push_back(stem);
  }
  std::sort(members.begin(), members.end());
  CloseNames offers{};
  for (size_t k = 0; k < members.size(); ++k) {
    OfferCloseName(&offers, member.data(), static_cast<int32_t>(member.size()), members[k].data(),
                   static_cast<int32_t>(members[k].size()), static_cast<int32_t>(k));
  }
  if (offers.count == 0) return "";
  std::string list;
  for (int32_t k = 0; k < offers.count; ++k) {
    if (k > 0) list += ", ";
    list += (dot == std::string::npos ? "" : name.substr(0, dot + 1)) + members[static_cast<size_t>(offers.numbers[k])];
  }
  return catalogText(NoteCloseDataSets, {list});
}

// For a data-set name written as its file's name (schools.csv): the name
// to write in its place, after the option it was given to when the tokens
// before it are OPTION =; else empty.
std::string StepParser::extensionHint(const std::string& name) const {
  std::string file;
  const std::string stem = Host::current().libraries().nameWithoutExtension(name, &file);
  if (stem.empty()) return "";
  const std::string option = pos_ >= 1 && &boxes_[pos_ - 1].token == current_ ? optionBefore(pos_) : "";
  return "A data set is named without its file's extension .csv: write " + option + stem +
         (file.empty() ? "" : " for the file " + std::filesystem::path(file).filename().string() + " of WORK's folder") +
         ".";
}

void StepParser::storeDataSet(int32_t index, bool output) {
  OptionEntry* e = entry(index);
  if (e == nullptr) return;
  const std::string name = current_->value;
  std::string error;
  int32_t code = RcStatementError;
  // The option's keyword, two tokens before its value ("OUTWEIGHTS" "=" value).
  std::string option;
  if (output && pos_ >= 3 && boxes_[pos_ - 2].token.length == 1 && boxes_[pos_ - 2].token.text[0] == '=') {
    const ParserToken& keyword = boxes_[pos_ - 3].token;
    option = Upper(std::string(keyword.text, static_cast<size_t>(keyword.length))) + "=";
  }
  void* handle = output ? MakeOutputHandle(Host::current(), name, &error, option)
                        : OpenDataSetHandle(Host::current(), name, &error, &code);
  if (handle == nullptr) {
    std::string hint = extensionHint(name);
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
  e->kind = OptionDataSet;
  e->dataSet = handle;
}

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
  proc->options[3].kind = OptionDataSet;
  proc->options[3].dataSet = handle;
  state_->lookupDataSet = handle;
}

std::string StepParser::closeNamesNote(const DataSet& ds, const std::string& name) const {
  CloseNames offers{};
  for (const Variable& v : ds.variables) {
    OfferCloseName(&offers, name.data(), static_cast<int32_t>(name.size()), v.name.data(),
                   static_cast<int32_t>(v.name.size()), v.number);
  }
  if (offers.count == 0) return "";
  std::string list;
  for (int32_t k = 0; k < offers.count; ++k) {
    if (k > 0) list += ", ";
    list += ds.variables[static_cast<size_t>(offers.numbers[k] - 1)].name;
  }
  return catalogText(NoteCloseNames, {list});
}

bool StepParser::expand(void* dataSet, int32_t kind, const std::string& first, const std::string& second,
                        const ParserToken* at, std::vector<int32_t>* numbers, bool goOn) {
  const int32_t line = at != nullptr ? at->line : 0;
  const int32_t column = at != nullptr ? at->column : 0;
  std::string item;
  switch (kind) {
    case RangeSingleName: item = first; break;
    case RangeNumbered: item = first + "-" + second; break;
    case RangePositional: item = first + "--" + second; break;
    case RangeNumeric: item = first + "-NUMERIC-" + second; break;
    case RangeCharacter: item = first + "-CHARACTER-" + second; break;
    case RangePrefix: item = first + ":"; break;
    case RangeAllNumeric: item = "_NUMERIC_"; break;
    case RangeAllCharacter: item = "_CHARACTER_"; break;
    case RangeAll: item = "_ALL_"; break;
    default:
      return false;
  }
  const std::shared_ptr<DataSet> ds = dataSet != nullptr ? DataSetOfHandle(dataSet) : nullptr;
  if (ds == nullptr) {
    message(MsgNoLookup, {Int(line), Int(column), text(item), text(statementName())});
    raiseStatus(RcStatementError);
    return false;
  }
  const std::string dsName = ds->displayName();
  auto find = [&](const std::string& name) {
    const int32_t n = ds->find(name);
    if (n == 0) {
      std::string hint = missingSemicolonNote(name);
      const std::string close = closeNamesNote(*ds, name);
      if (!close.empty()) hint += (hint.empty() ? "" : " ") + close;
      if (hint.empty()) {
        message(MsgNoSuchVariable, {Int(line), Int(column), text(name), text(statementName()), text(dsName)});
      } else {
        message(MsgNoSuchVariableHint,
                {Int(line), Int(column), text(name), text(statementName()), text(dsName), text(hint)});
      }
      if (goOn) {
        ++unknownNames_;
      } else {
        raiseStatus(RcStatementError);
      }
    }
    return n;
  };
  auto bad = [&](const std::string& why) {
    message(MsgBadRange, {Int(line), Int(column), text(item), text(statementName()), text(why)});
    raiseStatus(RcStatementError);
    return false;
  };
  const int32_t count = static_cast<int32_t>(ds->variables.size());
  auto typed = [&](int32_t n) {
    const int32_t type = ds->variables[static_cast<size_t>(n - 1)].type;
    if (kind == RangeNumeric || kind == RangeAllNumeric) return type == HostNumeric;
    if (kind == RangeCharacter || kind == RangeAllCharacter) return type == HostCharacter;
    return true;
  };
  switch (kind) {
    case RangeSingleName: {
      const int32_t n = find(first);
      if (n == 0) return false;
      numbers->push_back(n);
      return true;
    }
    case RangeNumbered: {
      std::string p1, d1, p2, d2;
      if (!SplitNumbered(first, &p1, &d1) || !SplitNumbered(second, &p2, &d2) || !SameName(p1, p2)) {
        return bad("a numbered range joins two names of one prefix that end in numbers, such as x1-x5");
      }
      const long from = std::stol(d1), to = std::stol(d2);
      if (from > to) return bad("its first number is above its last");
      // x01-x10 keeps the width of the first number.
      const size_t width = d1.size() > 1 && d1[0] == '0' ? d1.size() : 0;
      for (long k = from; k <= to; ++k) {
        std::string digits = std::to_string(k);
        if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
        const int32_t n = find(p1 + digits);
        if (n == 0) return false;
        numbers->push_back(n);
      }
      return true;
    }
    case RangePositional:
    case RangeNumeric:
    case RangeCharacter: {
      const int32_t a = find(first);
      if (a == 0) return false;
      const int32_t b = find(second);
      if (b == 0) return false;
      if (b < a) return bad(second + " comes before " + first + " in the data set " + dsName);
      for (int32_t n = a; n <= b; ++n) {
        if (typed(n)) numbers->push_back(n);
      }
      break;
    }
    case RangePrefix: {
      const std::string prefix = Upper(first);
      for (int32_t n = 1; n <= count; ++n) {
        if (Upper(ds->variables[static_cast<size_t>(n - 1)].name).compare(0, prefix.size(), prefix) == 0 &&
            ds->variables[static_cast<size_t>(n - 1)].name.size() >= prefix.size()) {
          numbers->push_back(n);
        }
      }
      break;
    }
    default:
      for (int32_t n = 1; n <= count; ++n) {
        if (typed(n)) numbers->push_back(n);
      }
      break;
  }
  if (numbers->empty()) {
    message(MsgNoVariables, {Int(line), Int(column), text(item), text(statementName()), text(dsName)});
    raiseStatus(RcStatementError);
    return false;
  }
  return true;
}

int32_t StepParser::expandForModule(void* dataSet, const std::string& first, const std::string& second,
                                    int32_t kind, int32_t** numbers, int32_t* count) {
  *numbers = nullptr;
  *count = 0;
  if (kind < RangeSingleName || kind > RangeAll) return HostStatusRefused;
  std::vector<int32_t> list;
  if (!expand(dataSet, kind, first, second, current_, &list)) return HostStatusNotFound;
  *count = static_cast<int32_t>(list.size());
  int32_t* data = list.data();
  expansions_[data] = std::move(list);
  *numbers = data;
  return 0;
}

void StepParser::releaseExpansion(int32_t* numbers) { expansions_.erase(numbers); }

int32_t StepParser::appendToList(StatementRecord* record, int32_t list, int32_t value) {
  if (record == nullptr || record->options == nullptr || list < 0 || list >= OptionBlockEntries) {
    return ListAppendRefused;
  }
  OptionEntry* e = &record->options[list];
  if (e->kind == OptionAbsent) e->kind = OptionVariableList;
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

void StepParser::finishVariableItem() {
  if (varFirst_ == nullptr) return;
  const ParserToken* at = varFirst_;
  const std::string first = varFirst_->value;
  const std::string second = varSecond_ != nullptr ? varSecond_->value : std::string();
  const int32_t kind = varKind_ != 0 ? varKind_ : RangeSingleName;
  varFirst_ = varSecond_ = nullptr;
  varKind_ = 0;
  const bool descending = descending_;
  descending_ = false;
  std::vector<int32_t> numbers;
  if (!expand(state_->lookupDataSet, kind, first, second, at, &numbers, true)) return;
  const std::shared_ptr<DataSet> ds = DataSetOfHandle(state_->lookupDataSet);
  if (varRules_ & VarRuleNumeric) {
    for (int32_t n : numbers) {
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
      message(MsgNoMemory, {});
      raiseStatus(RcNoMemory);
      return;
    }
    if (varRules_ & VarRuleBy) byRequest_.variables.push_back({ds->variables[static_cast<size_t>(n - 1)].name, descending});
  }
  if (varRules_ & VarRuleBy) Host::current().setBy(byRequest_);
}

void StepParser::finishNumberItem() {
  if (numberTarget_ < 0) return;
  if (!hasTo_) {
    appendDouble(numberTarget_, numberFirst_);
    return;
  }
  const double by = hasBy_ ? numberBy_ : (numberTo_ >= numberFirst_ ? 1.0 : -1.0);
  const double steps = by != 0 ? (numberTo_ - numberFirst_) / by : -1;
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
  for (int64_t k = 0; k <= n; ++k) appendDouble(numberTarget_, numberFirst_ + static_cast<double>(k) * by);
}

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
    StatementOption** link = reinterpret_cast<StatementOption**>(&e->data);
    while (*link != nullptr) link = &(*link)->next;
    *link = item;
    ++e->list.count;
  }
  lastOption_ = item;
}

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
      if (OptionEntry* e = entry(a.a); e != nullptr && e->kind == OptionDataSet) state_->lookupDataSet = e->dataSet;
      break;
    case ActSettleLookup:
      settleLookup();
      break;
    case ActStoreText:
    case ActStoreEmptyText:
      if (OptionEntry* e = entry(a.a)) {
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
      Host::current().setBy(byRequest_);
      break;
    case ActDomainTerm:
      if (appendToList(record(), varTarget_, -1) < 0) {
        message(MsgNoMemory, {});
        raiseStatus(RcNoMemory);
      }
      break;
    case ActEffect:
      if (state_->parseAction == nullptr) {
        if (!missingActionReported_) message(MsgNoActionRoutine, {});
        missingActionReported_ = true;
        raiseStatus(RcOutputFailure);
        break;
      }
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
      appendInteger(a.a, values != nullptr && values->kind != OptionAbsent ? values->list.count : 0);
      break;
    }
    case ActRowEnd:
      if (a.a >= 0) {
        const OptionEntry* rows = entry(a.a);
        const OptionEntry* counts = entry(a.b);
        int64_t sum = 0;
        if (rows != nullptr && rows->kind != OptionAbsent) {
          for (int32_t i = 0; i < rows->list.count; ++i) sum += static_cast<const int32_t*>(rows->data)[i];
        }
        const int32_t total = counts != nullptr && counts->kind != OptionAbsent ? counts->list.count : 0;
        appendInteger(a.a, static_cast<int32_t>(total - sum));
      }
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
        lastOption_ = optionStack_.back();
        optionStack_.pop_back();
      }
      break;
    case ActBracketStart:
      if (OptionEntry* e = entry(a.a)) {
        bracketAt_ = e->kind == OptionAbsent ? 0 : e->list.count;
        appendInteger(a.a, 0);
      }
      break;
    case ActBracketLevel:
      if (OptionEntry* e = entry(a.a); e != nullptr && bracketAt_ >= 0 && bracketAt_ < e->list.count) {
        const double level = lastNumber();
        appendInteger(a.a, static_cast<int32_t>(level));
        ++static_cast<int32_t*>(entry(a.a)->data)[bracketAt_];
      }
      break;
    default:
      break;
  }
}

}  // namespace qax::parser
