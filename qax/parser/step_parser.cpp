/*
 * Turns the statements of a step into tokens once, then parses them with the grammar a module
 * supplies, once for each run. Each statement becomes a span of tokens closed by its ";", and
 * run() takes the spans in order, calling the handler-table hooks around each parse.
 * parseStatement() walks the grammar nodes through parseNode(), with decide() choosing branches
 * from two tokens of look-ahead. The state's status is shared throughout: once it is nonzero,
 * grammar actions stop, but the syntax of later statements is still checked. The expected-word
 * lists in the messages come from the same look-ahead sets.
 */
#include "qax/parser/step_parser.h"

#include <algorithm>
#include <cstring>

#include "qax/dataset_services.h"
#include "qax/host.h"
#include "qax/parser/step_parser_shared.h"

namespace qax::parser {

namespace {

// The one cached parser with the key it was built for: the host's address and the serial of its
// statements.
struct CurrentCell {
  Host* host = nullptr;
  int64_t serial = -1;
  std::unique_ptr<StepParser> parser;
};
CurrentCell& Cell() {
  static CurrentCell cell;
  return cell;
}
// Null while no run is active; set and put back by RunningGuard alone.
StepParser* g_running = nullptr;

// Marks the parser as running for the services the module calls back.
class RunningGuard {
 public:
  // The earlier value is kept rather than null, so that a run started inside another gives the
  // outer parser back when it ends, on an early return as well.
  explicit RunningGuard(StepParser* p) : previous_(g_running) { g_running = p; }
  ~RunningGuard() { g_running = previous_; }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  StepParser* previous_;
};

}  // namespace

// Starts with a space so that it can be appended directly to a message. Line numbers count from 1
// here, so a firstTextLine of 0 or less yields no note.
std::string TextValueNote(const Variable& v, const DataSet& ds) {
  if (v.type != HostCharacter || v.firstTextLine <= 0) return "";
  return " Its first value that is not a number is '" + v.firstText + "', on line " + std::to_string(v.firstTextLine) +
         " of " + ds.path + ".";
}

StepParser& StepParser::current() {
  Host& host = Host::current();
  CurrentCell& c = Cell();
  // A new serial means new statements, even under the same host. Replacing the parser destroys the
  // old one, so a reference from an earlier call, and the token pointers taken from it, must not
  // be kept across such a change.
  if (c.parser == nullptr || c.host != &host || c.serial != host.parserStatementsSerial()) {
    c.parser = std::make_unique<StepParser>(host.parserStatements());
    c.host = &host;
    c.serial = host.parserStatementsSerial();
  }
  return *c.parser;
}

StepParser* StepParser::running() { return g_running; }

StepParser::StepParser(const std::vector<Statement>& statements) {
  // The end token stands for whatever lies outside the tokens. Its text and value point at its own
  // empty strings, so code that reads them meets no null pointer.
  end_.token.kind = TokenEndKind;
  end_.token.kind2 = -1;
  end_.token.text = end_.text.c_str();
  end_.token.value = end_.value.c_str();
  tokenize(statements);
}

// Builds boxes_, index_ and spans_ together. Since a ";" is added to each statement, a span holds
// at least one token, and first equals last when there is nothing else in it.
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
      // boxes_ has to be a container that leaves its elements in place when it grows, as a deque
      // does: the tokens point into the strings of their own box, and index_ is keyed by the
      // tokens' addresses.
      boxes_.emplace_back();
      TokenBox& box = boxes_.back();
      // The strings are moved into the box before their c_str() is taken; a pointer taken from the
      // lexed token could dangle after the move.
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
    // The first statement cannot end the step, whatever its first word. After a later RUN or QUIT,
    // the remaining statements are not tokenized at all.
    const bool ends = spans_.size() > 0 && first.kind == SymName &&
                      (SameName(first.text, "RUN") || SameName(first.text, "QUIT"));
    spans_.push_back(std::move(span));
    if (ends) break;
  }
  end_.token.line = boxes_.empty() ? 0 : boxes_.back().token.line;
  end_.token.column = boxes_.empty() ? 0 : boxes_.back().token.column;
  tokenized_ = true;
}

// Keyword numbers belong to the grammar, not to the text, so each run sets kind2 afresh and puts 0
// on names that are no keyword. The token is looked up in upper case against the grammar's words
// as they stand. A keyword keeps the kind SymName, which lets it still match where a name is
// wanted.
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

// Null asks for the first token. The walk crosses statement ends, since it goes by position in
// boxes_ and not by span. The end token is not in index_, so asking for what follows it gives the
// end token again.
ParserToken* StepParser::nextToken(ParserToken* token) {
  if (token == nullptr) return boxes_.empty() ? &end_.token : &boxes_.front().token;
  auto it = index_.find(token);
  if (it == index_.end() || it->second + 1 >= boxes_.size()) return &end_.token;
  return &boxes_[it->second + 1].token;
}

std::string StepParser::textValueNote(const std::string& name) const {
  const std::shared_ptr<DataSet> ds =
      state_ != nullptr && state_->lookupDataSet != nullptr ? DataSetOfHandle(state_->lookupDataSet) : nullptr;
  // Variable numbers start at 1 and 0 means not found, hence the n - 1 for the index.
  const int32_t n = ds != nullptr ? ds->find(name) : 0;
  return n > 0 ? TextValueNote(ds->variables[static_cast<size_t>(n - 1)], *ds) : "";
}

bool StepParser::beginsStatement(const std::string& word) const {
  if (BeginsStep(word) || EndsStep(word)) return true;
  if (grammar_ == nullptr || grammar_->statementChoice < 0) return false;
  // Built at the first question and kept until run() loads a grammar and clears it.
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
    // The binary search below relies on this order; duplicates from branches that share a first
    // word do no harm.
    std::sort(statementWords_.begin(), statementWords_.end());
  }
  return std::binary_search(statementWords_.begin(), statementWords_.end(), Upper(word));
}

// The note is only worth giving when the word could start a statement, so for any other word the
// result is empty and can be appended as it is.
std::string StepParser::missingSemicolonNote(const std::string& word) const {
  return beginsStatement(word) ? catalogText(NoteMissingSemicolon, {Upper(word)}) : "";
}

std::string StepParser::catalogText(int32_t number, const std::vector<std::string>& texts) const {
  const CatalogEntry* entry = Host::current().catalog().find(kGroup, number);
  if (entry == nullptr) return "";
  std::vector<HostArg> args;
  for (const std::string& s : texts) {
    // The arguments borrow the characters of `texts`, which therefore has to stay unchanged until
    // render() returns.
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
  // Finds the first span that starts after the token; the span before it is the only one that can
  // hold it. With spans 0 to 3 and 4 to 6, token 5 gives the end of the list, and the step back
  // lands on 4 to 6.
  const auto after = std::upper_bound(spans_.begin(), spans_.end(), box,
                                      [](size_t b, const Span& s) { return b < s.first; });
  if (after == spans_.begin() || box > std::prev(after)->last) return "";
  // The first span is the procedure statement by its position, even when its first word is wrong.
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
        // Strictly greater, so the earlier branch stays when two match equally well.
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
  // A shift by 32 or more, or by a negative count, is undefined for a 32-bit value, so such
  // numbers are ignored; flag() reads them as 0.
  if (n < 0 || n >= 32) return;
  if (on) {
    flags_ |= 1u << n;
  } else {
    flags_ &= ~(1u << n);
  }
}

// Bounded by the statement's own ";", which can still be seen. Beyond it the end token is
// returned, so look-ahead does not read into the next statement.
const ParserToken& StepParser::peek(size_t ahead) const {
  const size_t i = pos_ + ahead;
  return i <= spanEnd_ && i < boxes_.size() ? boxes_[i].token : end_.token;
}

// Takes the token at pos_ without a test of its own; parseNode() calls it after the terminal has
// matched peek(0). Moving current_ here is what makes later messages name this token's line and
// column.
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

// Keeps a copy of the string in texts_, a deque, so that further arguments for the same message
// leave the earlier pointers valid. The result is good until message() clears texts_.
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

void StepParser::outOfMemory() {
  // Every later block is likely refused too: one message says it.
  if (!noMemoryReported_) message(MsgNoMemory, {});
  noMemoryReported_ = true;
  raiseStatus(RcNoMemory);
}

// The status only rises: a milder code after a graver one changes nothing. Without a state there
// is nowhere to record it.
void StepParser::raiseStatus(int32_t code) {
  if (state_ != nullptr && state_->status < code) state_->status = static_cast<int16_t>(code);
}

// Parses the step once and returns the state's status. The tokens are reused from the constructor,
// while the grammar, the keyword numbers and the error counters are set up anew. An unusable
// grammar or a descriptor with unexpected routines ends the run before a hook is called.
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
  // These words were drawn from the grammar of the run before.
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
  // The module must have been given this library's own token and list routines, so the function
  // addresses are compared as well as the magic numbers.
  if (token == nullptr || append == nullptr || token->magic != HostCallbackMagic ||
      append->magic != HostCallbackMagic || token->function != reinterpret_cast<void*>(lib.NextToken) ||
      append->function != reinterpret_cast<void*>(lib.ListAppend)) {
    message(MsgNotPrepared, {});
    raiseStatus(RcOutputFailure);
    return state->status;
  }
  // Needs the grammar just loaded and must come before the first parse, since decide() matches
  // keywords by kind2.
  assignKeywords();
  unknownNames_ = 0;
  noMemoryReported_ = false;
  for (size_t i = 0; i < spans_.size(); ++i) {
    const Span& span = spans_[i];
    ParserToken* first = &boxes_[span.first].token;
    ParserToken* semicolon = &boxes_[span.last].token;
    if (i == 0) {
      current_ = first;
      captureFirstToken(*first);
      callHook(5, true);
      // A status raised in the hook turns the actions off, but the statement is still parsed so
      // that its syntax errors are reported.
      actionsOn_ = state->status == 0;
      parseStatement(span, true);
      current_ = semicolon;
      callHook(4, false);
      continue;
    }
    // A statement of one word that the tokenizer refused (a name of more
    // than 32 characters) holds only its ";" but is no empty statement.
    if (span.first == span.last && span.errors.empty()) {
      // An empty statement goes to a hook with its ";" as the current token and is not parsed.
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
    // The result of this first call is not used; only the second hook decides what happens to the
    // statement.
    callHook(1, false);
    // Comes before the verdict, so the first word is captured even when the hook then has the
    // statement skipped.
    captureFirstToken(*first);
    current_ = first;
    const int32_t verdict = callHook(1, true);
    // A verdict of 1 skips the parse but still makes the closing call. With 0 the statement is
    // parsed with its actions, and with another value it is parsed for syntax alone.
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
  // Held back until here because a nonzero status during the loop would switch off the actions,
  // and unknown names in later statements would go unreported.
  if (unknownNames_ > 0) raiseStatus(RcStatementError);
  state_ = nullptr;
  lastRecord_ = nullptr;
  return state->status;
}

// Hooks receive current_, so the caller sets it first. A missing table, entry or function counts
// as 0, which run() takes as leave to go on.
int32_t StepParser::callHook(int entry, bool second) {
  if (table_ == nullptr) return 0;
  const StatementHandlerEntry& e = table_->entries[entry];
  HostCallback* cb = second ? e.secondHook : e.firstHook;
  if (cb == nullptr || cb->magic != HostCallbackMagic || cb->function == nullptr) return 0;
  return reinterpret_cast<StatementHook>(cb->function)(this, current_);
}

void StepParser::captureFirstToken(const ParserToken& token) {
  if (!flag(ParserFlagCapture) || capture_ == nullptr) return;
  // The 2 is for the space and the closing zero byte. With 95 bytes used and a word of 10, need is
  // 107; afterwards `used` is 106 and the zero byte sits at index 106, not counted, so that the
  // next word overwrites it. The sum is made in 64 bits so that it cannot overflow.
  const int64_t need = static_cast<int64_t>(capture_->used) + token.length + 2;
  if (capture_->text == nullptr || need > capture_->capacity) {
    int64_t capacity = std::max<int64_t>(capture_->capacity, CaptureBufferInitial);
    while (capacity < need) capacity *= 2;
    // The capacity field holds 32 bits; a word that would need more is left out and the buffer
    // stays as it was.
    if (capacity > INT32_MAX) return;
    char* grown = static_cast<char*>(Allocators::allocate(Host::current().memory().main(), capacity, AllocShortArray));
    if (grown == nullptr) {
      outOfMemory();
      return;
    }
    // The old block is released only after its bytes are copied, and a refused allocation returns
    // before this, leaving the old text intact.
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

// Reads one span from its first token up to its ";". A span with tokenizer errors gets those
// messages and no parse, since its tokens are incomplete. Otherwise the procedure statement goes
// to its fixed rule and other statements to the branch that decide() picks.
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
      // With no rule known, expectedText() keeps the whole list of statements instead of narrowing
      // it to the words of one.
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
    // The word PROC has been checked by hand, and the procedure rule's body begins after it.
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
    // Set before the parse, so that a syntax error inside the statement lists only words that this
    // statement uses.
    statementRule_ = grammar_->nodes[choice.children[b]].rule;
    ok = parseNode(choice.children[b]);
  }
  // A rule can be complete while tokens remain. The body must stop exactly at the ";", which is
  // not consumed.
  if (ok && pos_ != spanEnd_) syntaxError({SymEndStatement});
}

// Matches the node at pos_ by recursive descent, consuming tokens as it goes. A false result
// passes up through the enclosing sequences, rules and repeats and ends the statement. There is no
// going back: a branch once chosen by decide() is final.
bool StepParser::parseNode(int id) {
  const Node& n = grammar_->nodes[id];
  switch (n.kind) {
    case NodeKind::Terminal:
      if (SymbolMatches(n.symbol, peek(0))) {
        // A plain name leaves 0 as the last canonical word, while a keyword leaves the first word
        // of its alias group.
        consume(n.symbol == SymName ? 0 : n.canonical);
        return true;
      }
      return syntaxError({n.canonical != 0 ? n.canonical : n.symbol}, id);
    case NodeKind::Action:
      // The status is tested again at each action, so one that raises it stops those after it
      // while the syntax check runs on. An action does not make the parse fail.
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
      // Branch 0 is the optional part itself; another branch means that what follows it was
      // recognized, so nothing is consumed.
      return b == 0 ? parseNode(n.children[0]) : true;
    }
    case NodeKind::Repeat:
      for (;;) {
        const int b = decide(n);
        if (b < 0) return syntaxError(expectedOf(n), id);
        if (b == 1) return true;
        const size_t before = pos_;
        if (!parseNode(n.children[0])) return false;
        // A body that matched without taking a token would match the same way forever.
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
  // The first symbols a fitting look-ahead string can have: the token's own kind, its keyword
  // number and the general symbols. Duplicates are removed below so that no string is weighed
  // twice.
  Sym candidates[] = {a.kind, a.kind2, SymName, SymDashDash, SymEof};
  std::sort(std::begin(candidates), std::end(candidates));
  const Sym* last = std::unique(std::begin(candidates), std::end(candidates));
  for (int tokens = 2; tokens >= 1; --tokens) {
    int best = -1;
    int bestSpecificity = -1;
    auto consider = [&](const Node::Look& l) {
      const LookString s = l.look;
      // In the second pass the length is cut to 1, so the second symbol of a string no longer has
      // to match.
      const int length = std::min(LookLength(s), tokens);
      if (length >= 2 && !SymbolMatches(LookAt(s, 1), b)) return;
      // The first symbol counts double, so it outweighs the second. If a keyword scored 2 and a
      // name 1, keyword then name would give 5 and name then keyword 4. An empty string scores 0,
      // which still beats the starting -1 and so serves as the fallback.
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
      // Each rule is entered once, which keeps a rule that refers to itself from recursing without
      // end.
      if (n.rule >= 0 && !(*visited)[n.rule]) {
        (*visited)[n.rule] = true;
        collectCanonical(grammar_->rules[n.rule].body, out, visited);
      }
      break;
    case NodeKind::Sequence:
      for (int c : n.children) {
        collectCanonical(c, out, visited);
        // A later child can begin the sequence only if those before it can be empty, so the walk
        // stops at the first that cannot.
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

// Takes the first symbol of each look-ahead string and replaces an alias by its group's first
// word. The result may repeat symbols; expectedText() removes the repeats.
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
  // A work list instead of recursion. `n` below refers to the grammar's node and not to an element
  // of the list, so popping and growing the list does not disturb it.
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
      // Only symbols in the word range are filtered by statement; punctuation and token classes
      // are kept regardless.
      const bool word = s >= 20 && s < static_cast<Sym>(grammar_->words.size());
      if (!word || own[static_cast<size_t>(s)]) kept.push_back(s);
    }
    // If the filter would leave nothing, the unfiltered list is shown rather than an empty one.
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
    // A hidden word is dropped from the list unless it is the sole thing expected, when leaving it
    // out would make the message say nothing.
    if (word && grammar_->hidden[s] && expected.size() > 1) continue;
    (word || s == SymDashDash ? words : classes).push_back(grammar_->describe(s));
  }
  // Words are put in alphabetical order, then come the classes in symbol order, then the ";".
  // Words described as WEIGHT and BY with a statement end give "BY, WEIGHT, ;".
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

}  // namespace qax::parser
