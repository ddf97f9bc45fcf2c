// The statement parser of one step: the step's tokens, the parse with the
// module's compiled grammar, the handler-table hooks, the records it builds
// and the services the module calls while it runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/parser_services.h"
#include "qax/parser/compiled_grammar.h"
#include "qax/datasets.h"
#include "qax/parser/parser_library.h"
#include "qax/parser/tokenizer.h"

namespace qax {
class Host;
struct Statement;
}

namespace qax::parser {

// " Its first value that is not a number is 'X', on line N of FILE." for a
// character variable read from a file; else empty.
std::string TextValueNote(const Variable& v, const DataSet& ds);

class StepParser {
 public:
  // The parser of the current host's current statements; made anew when
  // the host's statements change.
  static StepParser& current();
  // The parser that is running a parse, or null.
  static StepParser* running();

  explicit StepParser(const std::vector<Statement>& statements);

  int32_t run(GrammarDescriptor* descriptor, ProcedureState* state, int32_t traceFlags, StatementHandlerTable* table);

  ParserToken* nextToken(ParserToken* token);
  ParserToken* currentToken() { return current_; }
  // Where the parse is, for a message given meanwhile: "Line L, column C
  // (NAME statement)" of the current token, the statement being the one
  // that holds the token; without the name for an empty statement; empty
  // outside the statements.
  std::string position() const;
  // For a message about a character variable used as a number: where the
  // lookup data set first holds a value of it that is not a number.
  std::string textValueNote(const std::string& name) const;
  // Whether `word` begins a statement (case-blind): a statement of the
  // grammar, by its name or an alias, or the program reader's PROC, RUN or
  // QUIT.
  bool beginsStatement(const std::string& word) const;
  // For a message about a name that begins a statement (a semicolon left
  // out before it, as in "strata st cluster psu;"): the note that says so;
  // else empty.
  std::string missingSemicolonNote(const std::string& word) const;
  int32_t flag(int32_t n) const { return n >= 0 && n < 32 ? static_cast<int32_t>((flags_ >> n) & 1u) : 0; }
  void setFlag(int32_t n, bool on);
  void setCapture(CaptureBuffer* buffer) { capture_ = buffer; }

  // Expands a variable item over the data set; reports problems at the
  // current token and returns false then.
  // With `goOn`, a name that is not a variable is reported without ending
  // the parse: the step's error is raised when every statement is read, so
  // that one run names every unknown variable.
  bool expand(void* dataSet, int32_t kind, const std::string& first, const std::string& second,
              const ParserToken* at, std::vector<int32_t>* numbers, bool goOn = false);
  // The module's range-expansion service: the list lives until released.
  int32_t expandForModule(void* dataSet, const std::string& first, const std::string& second, int32_t kind,
                          int32_t** numbers, int32_t* count);
  void releaseExpansion(int32_t* numbers);

  // 32-bit list append of the module's list service.
  static int32_t appendToList(StatementRecord* record, int32_t list, int32_t value);

 private:
  struct TokenBox {
    ParserToken token{};
    std::string text;
    std::string value;
  };
  struct Span {
    size_t first = 0;  // first token
    size_t last = 0;   // its ";"
    std::vector<LexError> errors;
  };

  // Tokens.
  void tokenize(const std::vector<Statement>& statements);
  void assignKeywords();
  const ParserToken& peek(size_t ahead) const;
  void consume(Sym canonical);

  // The parse.
  void parseStatement(const Span& span, bool isProcedure);
  bool parseNode(int node);
  int decide(const Node& node) const;
  bool syntaxError(const std::vector<Sym>& expected, int node = -1);
  bool negativeNumberError(const std::vector<Sym>& expected, int node);
  bool takesPositive(int node) const;
  std::vector<Sym> expectedOf(const Node& node) const;
  void collectCanonical(int node, std::map<Sym, Sym>* out, std::vector<bool>* visited) const;
  std::string expectedText(std::vector<Sym> expected) const;
  std::vector<bool> wordsOf(int rule) const;
  int32_t callHook(int entry, bool second);
  void captureFirstToken(const ParserToken& token);
  void trace(const std::string& line) const;

  // Actions and the records they build.
  void perform(const GrammarAction& action);
  void resetPending();
  StatementRecord* record();
  OptionEntry* entry(int32_t index);
  void* allocate(int64_t size);
  bool growList(OptionEntry* e, int32_t elementSize);
  void appendInteger(int32_t index, int32_t value);
  void appendDouble(int32_t index, double value);
  void appendName(int32_t index, const std::string& text);
  char* copyText(const std::string& text);
  double lastNumber();
  void openRecord(const char* name);
  void storeDataSet(int32_t index, bool output);
  void settleLookup();
  void finishVariableItem();
  void finishNumberItem();
  void appendOption(int32_t index);
  StatementOption* valueItem(const ParserToken& token);
  void appendSub(StatementOption* container, StatementOption* item);

  // Variable items.
  struct ExpansionItem {
    std::shared_ptr<DataSet> ds;
    int32_t line = 0;
    int32_t column = 0;
    std::string item;  // as the statement wrote it
    bool goOn = false;  // an unknown name waits for the run's end
  };
  // The number of variable `name` of the item's data set; 0 after the
  // message when it has none.
  int32_t findItemVariable(const ExpansionItem& e, const std::string& name);
  bool badItem(const ExpansionItem& e, const std::string& why);
  bool expandNumbered(const ExpansionItem& e, const std::string& first, const std::string& second,
                      std::vector<int32_t>* numbers);

  // Messages.
  void raiseStatus(int32_t code);
  // The parse's shortage of memory: 1016, the message given once a run.
  void outOfMemory();
  void message(int32_t number, const std::vector<HostArg>& args);
  HostArg text(const std::string& s);
  // The name of the statement that holds `token`: PROC for the procedure
  // statement, the statement's own name for any of its aliases, the first
  // word upper-cased for a word that begins no statement (RUN, QUIT); empty
  // for a token of no statement and for an empty statement.
  std::string statementNameOf(const ParserToken* token) const;
  // The statement the parse is at: every message names it from here.
  std::string statementName() const { return statementNameOf(current_); }
  std::string extensionHint(const std::string& name) const;
  std::string threeLevelHint() const;
  std::string quotedDataSetHint(const std::vector<Sym>& expected) const;
  // The text of the catalog's entry (129, number) with its text arguments.
  std::string catalogText(int32_t number, const std::vector<std::string>& texts) const;
  std::string optionBefore(size_t pos) const;
  // The note that names the variables of `ds` closest to `name`; empty
  // when none is close.
  std::string closeNamesNote(const DataSet& ds, const std::string& name) const;
  std::string stratumValuesHint(const std::string& name) const;
  std::string confidenceLevelHint() const;
  std::string domainConditionHint() const;
  std::string rewrittenStatement(size_t first, const std::function<std::string(const ParserToken&)>& replace) const;
  std::string nameAfter(size_t first, const std::string& otherwise) const;
  std::string otherStatementHint(size_t first) const;
  std::string otherSoftwareHint() const;
  std::string closeDataSetsNote(const std::string& name) const;

  std::deque<TokenBox> boxes_;
  std::unordered_map<const ParserToken*, size_t> index_;
  std::deque<std::string> texts_;  // texts of HostArg arguments kept alive for a message
  TokenBox end_;
  std::vector<Span> spans_;
  bool tokenized_ = false;
  uint32_t flags_ = 0;
  CaptureBuffer* capture_ = nullptr;
  ParserToken* current_ = nullptr;

  // The run.
  std::shared_ptr<const CompiledGrammar> grammar_;
  ProcedureState* state_ = nullptr;
  StatementRecord* lastRecord_ = nullptr;  // the record this run opened last; null before the first
  StatementHandlerTable* table_ = nullptr;
  int32_t traceFlags_ = 0;
  size_t pos_ = 0;
  size_t spanEnd_ = 0;
  bool actionsOn_ = false;
  bool missingActionReported_ = false;
  const ParserToken* statementToken_ = nullptr;
  int statementRule_ = -1;     // the rule of the statement being read, -1 before it is known
  std::vector<int> ruleStack_;  // the rules being read, the innermost last
  mutable std::vector<std::string> statementWords_;  // upper-cased, sorted; made at the first question
  bool reported_ = false;      // the statement's syntax error is reported
  int32_t unknownNames_ = 0;   // unknown variables reported; the step's error waits for the run's end
  bool noMemoryReported_ = false;
  Sym lastCanonical_ = 0;

  // Pending values of the statement being read.
  bool negate_ = false;
  int32_t numberTarget_ = -1;
  double numberFirst_ = 0, numberTo_ = 0, numberBy_ = 0;
  bool hasTo_ = false, hasBy_ = false;
  int32_t varTarget_ = -1;
  int32_t varRules_ = 0;
  int32_t varKind_ = 0;
  const ParserToken* varFirst_ = nullptr;
  const ParserToken* varSecond_ = nullptr;
  bool descending_ = false;
  bool hasRowLabel_ = false;
  std::string rowLabel_;
  int32_t bracketAt_ = -1;
  StatementOption* lastOption_ = nullptr;
  std::vector<StatementOption*> optionStack_;

  std::map<int32_t*, std::vector<int32_t>> expansions_;
  ByRequest byRequest_;
};

}  // namespace qax::parser
