// The host's compiled form of a module's grammar, and the compiler that
// makes it and proves it usable.
//
// The productions are a text in a small grammar dialect:
//
//   procedure NAME : alternatives ;   the procedure statement (after PROC)
//   statement NAME : alternatives ;   a statement of the procedure
//   rule name : alternatives ;        a rule the others use
//
// An alternative is a sequence of elements: "WORD" (a word of the keyword
// table, or punctuation, or "--"), <"WORD" "ALIAS" ...> (one keyword with
// its aliases; the first is the canonical word), a token class (NAMEX, QS,
// INT, NBR, DATE, TIME, DATETIME, MISSING, QAXDS, ...), a rule name, #n (the
// semantic action n of the action table), ( ... ) grouping, [ ... ]
// optional, { ... } repeated zero or more times. "//" starts a comment.
//
// The parser decides every choice, optional part and repetition with two
// tokens of look-ahead (strong LL(2)); actions are empty, so a choice is
// always made before any action of the chosen branch runs. A keyword is
// only a keyword where the grammar expects it: a NAMEX token matches a
// keyword terminal only when its text is that word, and where a keyword
// and a name could both go on, the keyword wins. The compiler rejects a
// grammar in which two branches of one decision can go on with the same
// two symbols.
//
// The grammar's numbers are unsigned wherever it does not say otherwise: a
// "-" directly before a number where OPTION= takes one is reported as such,
// with what the option takes: a number above 0 when the number is read by
// a rule whose name begins with "positive", else one of 0 or more.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/parser_services.h"

namespace qax::parser {

using Sym = int32_t;
constexpr Sym SymEof = 0;          // the end of the input
constexpr Sym SymDashDash = 373;   // the COMPOUND token "--"

// A look-ahead string of up to two symbols.
using LookString = uint64_t;
LookString MakeLook(int length, Sym first = 0, Sym second = 0);
int LookLength(LookString s);
Sym LookAt(LookString s, int i);
using LookSet = std::set<LookString>;

enum class NodeKind { Terminal, RuleRef, Action, Sequence, Choice, Optional, Repeat };

struct Node {
  NodeKind kind = NodeKind::Sequence;
  Sym symbol = 0;      // Terminal
  Sym canonical = 0;   // Terminal: the canonical word of its alias group
  int rule = -1;       // RuleRef
  int action = -1;     // Action: index into CompiledGrammar::actions
  std::vector<int> children;
  int line = 0;
  int column = 0;
  LookSet first;
  LookSet follow;
  // Choice: one set per child; Optional and Repeat: {body, skip}.
  std::vector<LookSet> branches;
  // The strings of `branches` by their first symbol, and the empty ones,
  // so that a decision looks only at the strings that can match its next
  // token. Made by IndexDecisions; not part of the tables file.
  struct Look {
    LookString look;
    int branch;
  };
  std::unordered_map<Sym, std::vector<Look>> byFirst;
  std::vector<Look> empty;
};

enum class RuleType { Plain, Statement, Procedure };

struct Rule {
  std::string name;
  RuleType type = RuleType::Plain;
  int body = -1;
  int line = 0;
  LookSet first;
  LookSet follow;
};

struct CompiledGrammar {
  std::vector<Node> nodes;
  std::vector<Rule> rules;
  std::vector<std::string> words;  // words[s]: symbol s's text without "$"; [0] empty
  std::vector<bool> quiet;         // the word carries "$"
  // Words left out of expected-word lists: aliases that are never a
  // canonical word, and quiet words that are never canonical.
  std::vector<bool> hidden;
  std::vector<GrammarAction> actions;
  std::vector<int> actionByNumber;  // action number -> index, -1 for none
  int procedureRule = -1;
  int statementChoice = -1;  // node: the choice over the statement rules

  const GrammarAction* actionFor(int number) const;
  // A symbol as a message shows it: a word, punctuation, or a class name.
  std::string describe(Sym symbol) const;
};

// Compiles and checks the grammar. On any problem returns null and fills
// `problems` with one line each.
std::shared_ptr<const CompiledGrammar> CompileGrammar(const GrammarDescriptor& descriptor,
                                                      std::vector<std::string>* problems);

// The load check alone: true when the grammar compiles; else the problems.
bool CheckGrammar(const GrammarDescriptor& descriptor, std::vector<std::string>* problems);

// The grammar of a descriptor, once per process: from the tables file that
// the build wrote into `tablesFolder` (see grammar_tables.h) when its key is
// the descriptor's, else compiled.
std::shared_ptr<const CompiledGrammar> CachedGrammar(const GrammarDescriptor& descriptor,
                                                     std::vector<std::string>* problems,
                                                     const std::string& tablesFolder = "");

// Fills every decision node's byFirst and empty from its branches.
void IndexDecisions(CompiledGrammar* grammar);

// Whether a token matches a terminal symbol, and how specific the match is
// (a keyword or a punctuation mark beats a name).
bool SymbolMatches(Sym symbol, const ParserToken& token);
int SymbolSpecificity(Sym symbol);

}  // namespace qax::parser
