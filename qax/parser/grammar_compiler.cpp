// The grammar compiler: reads the productions in the grammar dialect,
// computes the two-token look-ahead of every decision and rejects a grammar
// that the parser could not follow (conflicts, left recursion, unknown
// words, rules or actions, parameters out of range).
#include <cctype>
#include <cstring>
#include <map>
#include <sstream>

#include "qax/parser/compiled_grammar.h"

namespace qax::parser {

// The length sits from bit 42 up and each symbol has 21 bits, so MakeLook(1, 5) is (1 << 42) | (5
// << 21) and differs from MakeLook(2, 5, 0) by its length alone. Symbols have to lie between 0 and
// 0x1FFFFF: nothing is masked here, and a negative or larger one would spill into the field above
// it.
LookString MakeLook(int length, Sym first, Sym second) {
  return (static_cast<uint64_t>(length) << 42) | (static_cast<uint64_t>(first) << 21) | static_cast<uint64_t>(second);
}
int LookLength(LookString s) { return static_cast<int>(s >> 42); }
// The length is not looked at, so a place past the end gives the padding 0. Callers bound i by
// LookLength first.
Sym LookAt(LookString s, int i) {
  return static_cast<Sym>(i == 0 ? (s >> 21) & 0x1FFFFF : s & 0x1FFFFF);
}

namespace {

// MakeLook has just two symbol fields and Concat passes it s[0] and s[1], so this number cannot be
// raised alone.
constexpr int kLook = 2;

struct ClassName {
  const char* name;
  Sym symbol;
};
// readElement searches these names before it takes a word for a rule reference, so a rule that
// shares one of them could be defined but not referred to.
constexpr ClassName kClasses[] = {
    {"ENDJB", SymEndStatement}, {"NAMEX", SymName},       {"QS", SymQuoted},         {"INT", SymInteger},
    {"NBR", SymNumber},         {"COMPOUND", SymCompound}, {"FMT", SymFormat},       {"DATE", SymDate},
    {"TIME", SymTime},          {"DATETIME", SymDateTime}, {"MISSING", SymMissing},  {"VLITERAL", SymNameLiteral},
    {"CATNAME", SymCategoryName}, {"QAXDS", SymDataSetName},
};

// Symbols 365 and 366 fall in the gap and do not count as words: a token's kind2 is not compared
// with them, and the search for doubled words passes over them.
bool IsKeywordSymbol(Sym s) { return (s >= 30 && s <= 364) || (s >= 367 && s <= 370); }

// Joins each string of a with each string of b and cuts the result after two symbols: {A, B C}
// with {D E} gives {A D, B C}. A full string of a stays even if b is empty, but a shorter one then
// yields nothing. The passes of Analyzer lean on that: an empty set means that nothing is known
// yet, while Epsilon() means that nothing need be read.
LookSet Concat(const LookSet& a, const LookSet& b) {
  LookSet out;
  for (LookString x : a) {
    const int lx = LookLength(x);
    if (lx >= kLook) {
      out.insert(x);
      continue;
    }
    for (LookString y : b) {
      const int ly = LookLength(y);
      Sym s[kLook] = {0, 0};
      int n = 0;
      for (int i = 0; i < lx; ++i) s[n++] = LookAt(x, i);
      for (int i = 0; i < ly && n < kLook; ++i) s[n++] = LookAt(y, i);
      out.insert(MakeLook(n, s[0], s[1]));
    }
  }
  return out;
}

// The set that holds just the empty string leaves the other operand of Concat unchanged, so
// sequences and repeats start from it. Starting from an empty set would make each concatenation
// empty as well.
const LookSet& Epsilon() {
  static const LookSet e = {MakeLook(0)};
  return e;
}

// The dialect's lexer and reader.
class Reader {
 public:
  Reader(const std::string& text, CompiledGrammar* g, std::vector<std::string>* problems)
      : text_(text), g_(g), problems_(problems) {}

  // References are resolved after the last definition, so a rule may be used above its definition
  // or inside itself. After a problem the loop ends, yet resolveRules still runs and can add
  // messages about rules that were not reached.
  void readAll() {
    next();
    while (tok_.kind != TkEnd && !failed_) readDefinition();
    resolveRules();
  }

 private:
  enum TokKind { TkEnd, TkIdent, TkString, TkAction, TkPunct };
  struct Tok {
    TokKind kind = TkEnd;
    std::string text;
    int line = 0;
    int column = 0;
  };

  // failed_ ends the reading loops, but the functions already under way still return through their
  // expect calls, so one mistake can leave several messages.
  void problem(const std::string& what, int line, int column) {
    std::ostringstream s;
    s << "grammar line " << line << ", column " << column << ": " << what;
    problems_->push_back(s.str());
    failed_ = true;
  }

  // Skips blanks and // comments, then replaces tok_ by the next token. At the end of the text the
  // fresh Tok keeps the kind TkEnd. An unexpected character is reported but not consumed, so it is
  // failed_ that keeps the callers from looping on it.
  void next() {
    for (;;) {
      while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) advance();
      if (pos_ + 1 < text_.size() && text_[pos_] == '/' && text_[pos_ + 1] == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n') advance();
        // Blanks or another comment may follow, so the skipping starts again.
        continue;
      }
      break;
    }
    tok_ = Tok{};
    // Taken before the token is consumed, so that messages point at its first character.
    tok_.line = line_;
    tok_.column = column_;
    if (pos_ >= text_.size()) return;
    const char c = text_[pos_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      tok_.kind = TkIdent;
      while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
        tok_.text += text_[pos_];
        advance();
      }
      return;
    }
    if (c == '"') {
      tok_.kind = TkString;
      advance();
      // There is no escape sign: a word runs to the next quote and so cannot contain one.
      while (pos_ < text_.size() && text_[pos_] != '"') {
        tok_.text += text_[pos_];
        advance();
      }
      if (pos_ >= text_.size()) {
        problem("a word in quotes is not closed", tok_.line, tok_.column);
        return;
      }
      advance();
      return;
    }
    if (c == '#') {
      tok_.kind = TkAction;
      advance();
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
        tok_.text += text_[pos_];
        advance();
      }
      if (tok_.text.empty()) problem("# is not followed by an action number", tok_.line, tok_.column);
      return;
    }
    if (std::strchr(":;|()[]{}<>", c) != nullptr) {
      tok_.kind = TkPunct;
      tok_.text = std::string(1, c);
      advance();
      return;
    }
    problem(std::string("unexpected character '") + c + "'", tok_.line, tok_.column);
  }

  // The one place that moves pos_, which keeps line_ and column_ in step with it. Columns count
  // bytes from 1. The caller must have checked that pos_ is still inside the text.
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    ++pos_;
  }

  bool isPunct(const char* p) const { return tok_.kind == TkPunct && tok_.text == p; }

  // On a mismatch the token is left unread, and the caller goes on with failed_ set.
  void expect(const char* p) {
    if (!isPunct(p)) {
      problem(std::string("expected '") + p + "', found '" + tok_.text + "'", tok_.line, tok_.column);
      return;
    }
    next();
  }

  // Nodes refer to each other by index because the vector may move its elements as it grows; for
  // the same reason no Node reference may be held across this call. Children are added before
  // their parent, so they have the lower index.
  int addNode(Node n) {
    g_->nodes.push_back(std::move(n));
    return static_cast<int>(g_->nodes.size()) - 1;
  }

  void readDefinition() {
    RuleType type;
    if (tok_.kind == TkIdent && tok_.text == "procedure") {
      type = RuleType::Procedure;
    } else if (tok_.kind == TkIdent && tok_.text == "statement") {
      type = RuleType::Statement;
    } else if (tok_.kind == TkIdent && tok_.text == "rule") {
      type = RuleType::Plain;
    } else {
      problem("a definition begins with procedure, statement or rule, not '" + tok_.text + "'", tok_.line,
              tok_.column);
      return;
    }
    const int line = tok_.line;
    next();
    if (tok_.kind != TkIdent) {
      problem("a definition needs a name", tok_.line, tok_.column);
      return;
    }
    Rule rule;
    rule.name = tok_.text;
    rule.type = type;
    rule.line = line;
    for (const Rule& r : g_->rules) {
      if (r.name == rule.name) problem("the rule " + rule.name + " is defined twice", line, 1);
    }
    next();
    expect(":");
    rule.body = readAlternatives();
    expect(";");
    // Rules are numbered in the order of their definitions, and resolveRules later writes these
    // numbers into the references.
    g_->rules.push_back(rule);
  }

  // A single alternative returns its Sequence unwrapped, so a Choice made here has two children or
  // more. An alternative may be empty: ( "A" | ) yields a second Sequence without children, which
  // matches without reading a token.
  int readAlternatives() {
    const int line = tok_.line;
    const int column = tok_.column;
    std::vector<int> alternatives{readSequence()};
    while (isPunct("|") && !failed_) {
      next();
      alternatives.push_back(readSequence());
    }
    if (alternatives.size() == 1) return alternatives[0];
    Node n;
    n.kind = NodeKind::Choice;
    n.children = alternatives;
    n.line = line;
    n.column = column;
    return addNode(std::move(n));
  }

  // Stops before any closing sign, not just the one of its own group, and leaves it to the
  // caller's expect to tell whether it is the right one. In ( "A" ] the sequence ends at the
  // bracket and expect(")") reports it.
  int readSequence() {
    Node n;
    n.kind = NodeKind::Sequence;
    n.line = tok_.line;
    n.column = tok_.column;
    while (!failed_ && tok_.kind != TkEnd && !isPunct("|") && !isPunct(";") && !isPunct(")") && !isPunct("]") &&
           !isPunct("}") && !isPunct(">")) {
      n.children.push_back(readElement());
    }
    return addNode(std::move(n));
  }

  // Words are compared exactly, case included, and without the trailing $ that CheckKeywordTable
  // has taken off. An unknown word gives 0, but by then a problem is recorded and the grammar will
  // be refused.
  Sym wordSymbol(const std::string& word, int line, int column) {
    if (word == "--") return SymDashDash;
    // Symbols 1 to 19 are token classes, named without quotes.
    for (size_t s = SymLeftParen; s < g_->words.size(); ++s) {
      if (g_->words[s] == word) return static_cast<Sym>(s);
    }
    problem("the word \"" + word + "\" is not in the keyword table", line, column);
    return 0;
  }

  // Returns the index of the element's node and leaves tok_ on the token behind the element.
  int readElement() {
    Node n;
    n.line = tok_.line;
    n.column = tok_.column;
    if (tok_.kind == TkString) {
      n.kind = NodeKind::Terminal;
      n.symbol = wordSymbol(tok_.text, n.line, n.column);
      n.canonical = n.symbol;
      next();
      return addNode(std::move(n));
    }
    if (tok_.kind == TkAction) {
      n.kind = NodeKind::Action;
      const int number = std::stoi(tok_.text);
      // Productions use the numbers of the action table, which may have gaps, while the node keeps
      // the index into actions. If the table holds the numbers 10 and 20 in this order, #20
      // becomes index 1, and #15 is refused because its slot holds -1.
      if (number < 0 || number >= static_cast<int>(g_->actionByNumber.size()) || g_->actionByNumber[number] < 0) {
        problem("the action #" + tok_.text + " is not in the action table", n.line, n.column);
      } else {
        n.action = g_->actionByNumber[number];
      }
      next();
      return addNode(std::move(n));
    }
    if (tok_.kind == TkIdent) {
      for (const ClassName& c : kClasses) {
        if (tok_.text == c.name) {
          n.kind = NodeKind::Terminal;
          n.symbol = c.symbol;
          n.canonical = c.symbol;
          next();
          return addNode(std::move(n));
        }
      }
      n.kind = NodeKind::RuleRef;
      // The rule may not be defined yet, so the name waits for resolveRules. It has to be copied
      // before next() replaces tok_.
      pendingRefs_.emplace_back(addNode(std::move(n)), tok_.text);
      next();
      return pendingRefs_.back().first;
    }
    if (isPunct("(")) {
      next();
      const int inner = readAlternatives();
      expect(")");
      // Parentheses get no node of their own; the node of their content stands for them.
      return inner;
    }
    if (isPunct("[") || isPunct("{")) {
      const bool optional = isPunct("[");
      next();
      n.kind = optional ? NodeKind::Optional : NodeKind::Repeat;
      // These two kinds have exactly one child, which Analyzer reads as children[0].
      n.children.push_back(readAlternatives());
      expect(optional ? "]" : "}");
      return addNode(std::move(n));
    }
    if (isPunct("<")) {
      // An alias group: one keyword and its aliases.
      next();
      n.kind = NodeKind::Choice;
      // The first word of the group becomes the canonical symbol of all its terminals, while each
      // keeps its own symbol for matching: in < "A" "B" > the second terminal has the symbol of B
      // and the canonical symbol of A. Zero means that no word has been read yet.
      Sym canonical = 0;
      while (tok_.kind == TkString && !failed_) {
        Node t;
        t.kind = NodeKind::Terminal;
        t.line = tok_.line;
        t.column = tok_.column;
        t.symbol = wordSymbol(tok_.text, t.line, t.column);
        if (!IsKeywordSymbol(t.symbol)) problem("an alias group holds only words", t.line, t.column);
        if (canonical == 0) canonical = t.symbol;
        t.canonical = canonical;
        n.children.push_back(addNode(std::move(t)));
        next();
      }
      if (n.children.size() < 2) problem("an alias group needs two words or more", n.line, n.column);
      expect(">");
      return addNode(std::move(n));
    }
    problem("unexpected '" + tok_.text + "'", tok_.line, tok_.column);
    next();
    return addNode(Node{});
  }

  // Turns the saved names into rule numbers. Only plain rules may be referred to; the other types
  // are whole statements, and computeFollow starts them with the end of the statement behind them.
  // An unknown name leaves -1 in the node.
  void resolveRules() {
    for (auto& [node, name] : pendingRefs_) {
      int found = -1;
      for (size_t r = 0; r < g_->rules.size(); ++r) {
        if (g_->rules[r].name == name) found = static_cast<int>(r);
      }
      if (found < 0) {
        problem("the rule " + name + " is not defined", g_->nodes[node].line, g_->nodes[node].column);
      } else if (g_->rules[found].type != RuleType::Plain) {
        problem("the statement " + name + " is used as a rule", g_->nodes[node].line, g_->nodes[node].column);
      }
      g_->nodes[node].rule = found;
    }
  }

  const std::string& text_;
  CompiledGrammar* g_;
  std::vector<std::string>* problems_;
  size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
  Tok tok_;
  bool failed_ = false;
  std::vector<std::pair<int, std::string>> pendingRefs_;
};

// Fills the first, follow and branch sets in the nodes and rules that Reader has built, then
// reports each decision that two symbols cannot settle and each rule that can call itself without
// reading a token.
class Analyzer {
 public:
  Analyzer(CompiledGrammar* g, std::vector<std::string>* problems) : g_(g), problems_(problems) {}

  // The order matters: the follow sets are built from the first sets, the decisions need both, and
  // the search for left recursion asks the first sets which elements may be empty.
  void run() {
    computeFirst();
    computeFollow();
    computeDecisions();
    checkLeftRecursion();
  }

 private:
  // Computes the set from the children and stores it in the node. A RuleRef takes what its rule
  // has so far and does not enter the rule's body, so a recursive grammar cannot make this
  // function recurse without end; computeFirst repeats the work until the sets settle.
  const LookSet& firstOf(int node) {
    Node& n = g_->nodes[node];
    switch (n.kind) {
      case NodeKind::Terminal:
        n.first = {MakeLook(1, n.symbol)};
        break;
      case NodeKind::Action:
        n.first = Epsilon();
        break;
      case NodeKind::RuleRef:
        n.first = n.rule >= 0 ? g_->rules[n.rule].first : LookSet{};
        break;
      case NodeKind::Sequence: {
        LookSet s = Epsilon();
        for (int c : n.children) s = Concat(s, firstOf(c));
        g_->nodes[node].first = std::move(s);
        break;
      }
      case NodeKind::Choice: {
        LookSet s;
        for (int c : n.children) {
          const LookSet& f = firstOf(c);
          s.insert(f.begin(), f.end());
        }
        g_->nodes[node].first = std::move(s);
        break;
      }
      case NodeKind::Optional: {
        LookSet s = firstOf(n.children[0]);
        s.insert(MakeLook(0));
        g_->nodes[node].first = std::move(s);
        break;
      }
      case NodeKind::Repeat: {
        const LookSet body = firstOf(n.children[0]);
        // Puts one more round in front until nothing new appears. For a body {A} the set goes from
        // the empty string to {empty, A} and {empty, A, A A}; the cut at two symbols then stops
        // the growth.
        LookSet s = Epsilon();
        for (;;) {
          LookSet grown = Concat(body, s);
          grown.insert(MakeLook(0));
          if (grown == s) break;
          s = std::move(grown);
        }
        g_->nodes[node].first = std::move(s);
        break;
      }
    }
    return g_->nodes[node].first;
  }

  // The rules start with empty sets, which grow from pass to pass. The last pass changes no rule,
  // so the sets it leaves in the nodes agree with the final sets of the rules.
  void computeFirst() {
    for (bool changed = true; changed;) {
      changed = false;
      for (Rule& r : g_->rules) {
        LookSet f = firstOf(r.body);
        if (f != r.first) {
          r.first = std::move(f);
          changed = true;
        }
      }
    }
  }

  // Hands down what may come after a node. A RuleRef adds it to the follow set of its rule and
  // sets changed_ instead of entering the body, because computeFollow walks each body with the set
  // of its own rule.
  void propagate(int node, const LookSet& follow) {
    Node& n = g_->nodes[node];
    n.follow.insert(follow.begin(), follow.end());
    switch (n.kind) {
      case NodeKind::Terminal:
      case NodeKind::Action:
        break;
      case NodeKind::RuleRef:
        if (n.rule >= 0) {
          Rule& r = g_->rules[n.rule];
          const size_t before = r.follow.size();
          r.follow.insert(follow.begin(), follow.end());
          if (r.follow.size() != before) changed_ = true;
        }
        break;
      case NodeKind::Sequence: {
        LookSet rest = follow;
        const std::vector<int> children = n.children;
        // Goes from right to left, since a child is followed by whatever its later siblings can
        // begin with. In a sequence A x B with follow set F, B gets F, x gets B joined with F, and
        // A gets the first set of x joined with that.
        for (size_t i = children.size(); i-- > 0;) {
          propagate(children[i], rest);
          rest = Concat(g_->nodes[children[i]].first, rest);
        }
        break;
      }
      case NodeKind::Choice: {
        const std::vector<int> children = n.children;
        for (int c : children) propagate(c, follow);
        break;
      }
      case NodeKind::Optional:
        propagate(n.children[0], follow);
        break;
      case NodeKind::Repeat: {
        // After one round comes another round or the end of the repeat. The first set of the
        // repeat contains the empty string, so the strings of follow are included: in { "," INT }
        // before ")" the body is followed by a comma and an integer, or by the parenthesis.
        const LookSet again = Concat(n.first, follow);
        propagate(n.children[0], again);
        break;
      }
    }
  }

  // Merges the follow sets from all places where a rule is used, so a decision inside the rule
  // does not know its caller. Two callers with different followers can therefore cause a conflict
  // that neither would cause alone.
  void computeFollow() {
    // Two symbols long, so that look-ahead at the last token of a statement still has full length.
    const LookSet end = {MakeLook(2, SymEndStatement, SymEof)};
    for (Rule& r : g_->rules) {
      if (r.type != RuleType::Plain) r.follow = end;
    }
    changed_ = true;
    while (changed_) {
      changed_ = false;
      // The sets of the nodes are rebuilt in each pass, while those of the rules stay and grow.
      // The pass that adds nothing to a rule leaves both in agreement.
      for (Node& n : g_->nodes) n.follow.clear();
      for (size_t r = 0; r < g_->rules.size(); ++r) propagate(g_->rules[r].body, g_->rules[r].follow);
    }
    // The choice over the statements, as the parser dispatches.
    Node choice;
    // These nodes are added after the passes have ended, so their first and follow sets are filled
    // in by hand. The branches follow the order in which the statements are defined; the procedure
    // rule is not among them.
    choice.kind = NodeKind::Choice;
    for (size_t r = 0; r < g_->rules.size(); ++r) {
      if (g_->rules[r].type != RuleType::Statement) continue;
      Node ref;
      ref.kind = NodeKind::RuleRef;
      ref.rule = static_cast<int>(r);
      ref.line = g_->rules[r].line;
      ref.first = g_->rules[r].first;
      ref.follow = end;
      g_->nodes.push_back(ref);
      choice.children.push_back(static_cast<int>(g_->nodes.size()) - 1);
    }
    choice.follow = end;
    for (int c : choice.children) choice.first.insert(g_->nodes[c].first.begin(), g_->nodes[c].first.end());
    g_->nodes.push_back(choice);
    g_->statementChoice = static_cast<int>(g_->nodes.size()) - 1;
  }

  std::string ruleOf(int node) const {
    // The rule whose body contains the node, for messages.
    for (const Rule& r : g_->rules) {
      if (contains(r.body, node)) return r.name;
    }
    return "the statement choice";
  }

  // A RuleRef has no children, so the search stays within one rule body and ends in a recursive
  // grammar too. Nodes added by computeFollow lie in no body, hence the fallback text in ruleOf.
  bool contains(int root, int node) const {
    if (root == node) return true;
    for (int c : g_->nodes[root].children) {
      if (contains(c, node)) return true;
    }
    return false;
  }

  std::string show(LookString s) const {
    std::string out;
    for (int i = 0; i < LookLength(s); ++i) {
      if (i > 0) out += ' ';
      out += g_->describe(LookAt(s, i));
    }
    return out;
  }

  // For a Choice, branch i is child i; for Optional and Repeat, branch 0 enters the body and
  // branch 1 passes it by. Branches that share a look-ahead string are in conflict, reported once
  // for each pair with the first string they share.
  void computeDecisions() {
    for (size_t i = 0; i < g_->nodes.size(); ++i) {
      Node& n = g_->nodes[i];
      n.branches.clear();
      if (n.kind == NodeKind::Choice) {
        for (int c : n.children) n.branches.push_back(Concat(g_->nodes[c].first, g_->nodes[c].follow));
      } else if (n.kind == NodeKind::Optional || n.kind == NodeKind::Repeat) {
        const Node& body = g_->nodes[n.children[0]];
        n.branches.push_back(Concat(body.first, body.follow));
        n.branches.push_back(n.follow);
      } else {
        continue;
      }
      for (size_t a = 0; a < n.branches.size(); ++a) {
        for (size_t b = a + 1; b < n.branches.size(); ++b) {
          for (LookString s : n.branches[a]) {
            // Symbols are compared by number, so a keyword and NAMEX do not clash here although
            // one token can match both. SymbolSpecificity ranks such pairs.
            if (n.branches[b].count(s) == 0) continue;
            std::ostringstream m;
            m << "grammar line " << n.line << ", column " << n.column << " (rule " << ruleOf(static_cast<int>(i))
              << "): two ways go on with " << show(s);
            problems_->push_back(m.str());
            break;
          }
        }
      }
    }
  }

  // Rules a rule can enter before it reads a token.
  void leftCalls(int node, std::set<int>* out) const {
    const Node& n = g_->nodes[node];
    switch (n.kind) {
      case NodeKind::RuleRef:
        if (n.rule >= 0) out->insert(n.rule);
        break;
      case NodeKind::Sequence:
        for (int c : n.children) {
          leftCalls(c, out);
          // A later element counts as leftmost as long as all before it may be empty: x is a left
          // call in [ "A" ] x but not in "A" x. Actions read nothing, so they do not hide what
          // follows them.
          if (g_->nodes[c].first.count(MakeLook(0)) == 0) break;
        }
        break;
      case NodeKind::Choice:
      case NodeKind::Optional:
      case NodeKind::Repeat:
        for (int c : n.children) leftCalls(c, out);
        break;
      default:
        break;
    }
  }

  // Follows the left calls from each rule and reports it if the walk comes back to it. seen ends
  // the walk on cycles that do not pass through the rule itself: if a calls b and b calls b, only
  // b is reported, while a cycle of a and b reports both.
  void checkLeftRecursion() {
    const size_t count = g_->rules.size();
    std::vector<std::set<int>> calls(count);
    for (size_t r = 0; r < count; ++r) leftCalls(g_->rules[r].body, &calls[r]);
    for (size_t r = 0; r < count; ++r) {
      std::set<int> seen;
      std::vector<int> todo(calls[r].begin(), calls[r].end());
      while (!todo.empty()) {
        const int x = todo.back();
        todo.pop_back();
        if (x == static_cast<int>(r)) {
          problems_->push_back("the rule " + g_->rules[r].name + " is left-recursive");
          break;
        }
        if (!seen.insert(x).second) continue;
        todo.insert(todo.end(), calls[x].begin(), calls[x].end());
      }
    }
  }

  CompiledGrammar* g_;
  std::vector<std::string>* problems_;
  bool changed_ = false;
};

bool EntryInRange(int32_t entry) { return entry >= 0 && entry < OptionBlockEntries; }

// The parameters of each action kind must make sense before the grammar is
// used: flags 0 to 23, entries of the option block, effect codes 0 to 17.
void CheckAction(const GrammarAction& a, std::vector<std::string>* problems) {
  auto bad = [&](const std::string& what) {
    problems->push_back("action #" + std::to_string(a.number) + ": " + what);
  };
  switch (a.kind) {
    // The kinds in this group have no parameter checked. A new kind must be listed here or in a
    // case below, or the default refuses the grammar.
    case ActNone:
    case ActUseProcRecord:
    case ActEndStatement:
    case ActNegate:
    case ActNumberItem:
    case ActNumberTo:
    case ActNumberBy:
    case ActNumberItemEnd:
    case ActVarName:
    case ActVarPrefix:
    case ActVarItemEnd:
    case ActByDescending:
    case ActByNotSorted:
    case ActDomainTerm:
    case ActPostFitMark:
    case ActRowLabel:
    case ActOptionValue:
    case ActOptionOpen:
    case ActOptionClose:
    case ActOptionContainerValue:
    case ActSettleLookup:
      break;
    case ActFlag:
      if (a.a < 0 || a.a >= StatementFlagCount) bad("flag " + std::to_string(a.a) + " is not a flag 0 to 23");
      break;
    case ActOpenRecord:
      if (a.text == nullptr || std::strlen(a.text) == 0 || std::strlen(a.text) > 32) bad("the record needs a name of 1 to 32 characters");
      break;
    case ActStoreChoice:
    case ActStoreNumber:
    case ActStoreDataSetIn:
    case ActStoreDataSetOut:
    case ActLookupDataSet:
    case ActStoreText:
    case ActStoreEmptyText:
    case ActAppendName:
    case ActAppendNumber:
    case ActNumberListTarget:
    case ActEffectList:
    case ActOption:
    case ActBracketStart:
    case ActBracketLevel:
      if (!EntryInRange(a.a)) bad("entry " + std::to_string(a.a) + " is outside the option block");
      break;
    case ActVarListTarget:
      if (!EntryInRange(a.a)) bad("entry " + std::to_string(a.a) + " is outside the option block");
      // b is a set of flags, so the upper bound is all of them together.
      if (a.b < 0 || a.b > (VarRuleNumeric | VarRuleSingle | VarRuleBy)) bad("unknown variable-list rules");
      break;
    case ActVarRange:
      if (a.a < RangeNumbered || a.a > RangeCharacter) bad("range kind " + std::to_string(a.a) + " is not a range");
      break;
    case ActVarSpecial:
      if (a.a < RangeAllNumeric || a.a > RangeAll) bad("kind " + std::to_string(a.a) + " is not a special list");
      break;
    case ActEffect:
      if (a.a < 0 || a.a > 17) bad("effect action code " + std::to_string(a.a) + " is not 0 to 17");
      if (a.b < 0 || a.b > 0xFFFF) bad("effect action argument out of range");
      break;
    case ActValueCount:
    case ActRowCount:
      if (!EntryInRange(a.a) || !EntryInRange(a.b)) bad("an entry is outside the option block");
      break;
    case ActRowEnd:
      // A negative a turns off the check of both a and b, a negative c just its own: a = -1, b =
      // -5, c = -1 passes, but a = 0 with b = -5 does not.
      if ((a.a >= 0 && !EntryInRange(a.a)) || (a.a >= 0 && !EntryInRange(a.b)) || (a.c >= 0 && !EntryInRange(a.c))) {
        bad("an entry is outside the option block");
      }
      break;
    default:
      bad("unknown action kind " + std::to_string(a.kind));
  }
}

void CheckKeywordTable(const GrammarDescriptor& d, CompiledGrammar* g, std::vector<std::string>* problems) {
  if (d.keywordCount != SymKeywordCount || d.keywords == nullptr) {
    problems->push_back("the keyword table must hold " + std::to_string(SymKeywordCount) + " entries");
    return;
  }
  // The descriptor's table counts from 0 and the symbols from 1. The additional slot 0 stays
  // empty, so a symbol serves directly as index.
  g->words.assign(SymKeywordCount + 1, std::string());
  g->quiet.assign(SymKeywordCount + 1, false);
  for (int s = 1; s <= SymKeywordCount; ++s) {
    std::string w = d.keywords[s - 1] != nullptr ? d.keywords[s - 1] : "";
    // A trailing $ is a mark, not part of the word: "ABC$" is stored as "ABC" with quiet set. A
    // lone "$" is kept as it is.
    if (s >= 30 && s <= 364 && w.size() > 1 && w.back() == '$') {
      w.pop_back();
      g->quiet[s] = true;
    }
    g->words[s] = w;
  }
  // The code refers to these symbols by constant, so their texts have to stand at exactly these
  // places of the table.
  static const std::pair<Sym, const char*> kFixed[] = {
      {SymLeftParen, "("}, {SymRightParen, ")"}, {SymStar, "*"},   {SymPlus, "+"},          {SymComma, ","},
      {SymMinus, "-"},     {SymSlash, "/"},      {SymColon, ":"},  {SymEquals, "="},        {SymAt, "@"},
      {SymLeftBracket, "["}, {SymRightBracket, "]"}, {SymBar, "|"}, {SymEndOfGrammar, "$$$"},
  };
  for (auto [s, text] : kFixed) {
    if (g->words[s] != text) {
      problems->push_back("keyword " + std::to_string(s) + " must be \"" + text + "\", not \"" + g->words[s] + "\"");
    }
  }
  // wordSymbol returns the first match, so the second of two equal words could not be reached from
  // a production. Null entries have become empty words and count as equal too.
  for (int s = 30; s <= SymKeywordCount; ++s) {
    if (!IsKeywordSymbol(s)) continue;
    for (int t = 30; t < s; ++t) {
      if (IsKeywordSymbol(t) && g->words[t] == g->words[s]) problems->push_back("the word " + g->words[s] + " is twice in the keyword table");
    }
  }
}

// Has to run after Analyzer, as it reads the first sets of the rules. It also records which rule
// is the procedure statement.
void CheckStatementRules(CompiledGrammar* g, std::vector<std::string>* problems) {
  int procedures = 0;
  for (size_t r = 0; r < g->rules.size(); ++r) {
    Rule& rule = g->rules[r];
    if (rule.type == RuleType::Plain) continue;
    if (rule.type == RuleType::Procedure) {
      ++procedures;
      g->procedureRule = static_cast<int>(r);
    }
    // The record must be settled before anything is stored in it.
    const Node& body = g->nodes[rule.body];
    // Just the first element of a plain sequence counts. A body with alternatives at its top level
    // is a Choice and is refused, even if each alternative begins with such an action.
    const int firstChild = body.kind == NodeKind::Sequence && !body.children.empty() ? body.children[0] : -1;
    const Node* first = firstChild >= 0 ? &g->nodes[firstChild] : nullptr;
    const bool settles = first != nullptr && first->kind == NodeKind::Action &&
                         (g->actions[first->action].kind == ActOpenRecord ||
                          g->actions[first->action].kind == ActUseProcRecord);
    if (!settles) problems->push_back("the statement " + rule.name + " must begin with the action that opens its record");
    if (rule.first.count(MakeLook(0)) != 0) problems->push_back("the statement " + rule.name + " may be empty");
  }
  if (procedures != 1) problems->push_back("the grammar needs exactly one procedure statement");
}

}  // namespace

// Takes the number used in the productions, not an index. The result points into this grammar and
// lives no longer than it; a gap in the numbering gives null.
const GrammarAction* CompiledGrammar::actionFor(int number) const {
  if (number < 0 || number >= static_cast<int>(actionByNumber.size()) || actionByNumber[number] < 0) return nullptr;
  return &actions[actionByNumber[number]];
}

std::string CompiledGrammar::describe(Sym symbol) const {
  switch (symbol) {
    case SymEof: return "the end of the statements";
    case SymEndStatement: return ";";
    case SymName: return "a name";
    case SymQuoted: return "a quoted string";
    case SymInteger: return "an integer";
    case SymNumber: return "a number";
    case SymDate: return "a date";
    case SymTime: return "a time";
    case SymDateTime: return "a datetime";
    case SymMissing: return "a missing value";
    case SymNameLiteral: return "a name literal";
    case SymDataSetName: return "a data set name";
    case SymCompound: return "an operator";
    case SymFormat: return "a format";
    case SymDashDash: return "--";
    default: break;
  }
  if (symbol > 0 && symbol < static_cast<Sym>(words.size())) return words[symbol];
  return "symbol " + std::to_string(symbol);
}

// A keyword token has the kind SymName with the keyword in kind2, so it matches both its own
// symbol and SymName. In the same way a "--" token matches SymDashDash and also SymCompound.
bool SymbolMatches(Sym symbol, const ParserToken& token) {
  if (symbol == SymEof) return token.kind == TokenEndKind;
  if (symbol == SymName) return token.kind == SymName || token.kind == SymNameLiteral;
  if (IsKeywordSymbol(symbol)) return token.kind == SymName && token.kind2 == symbol;
  if (symbol == SymDashDash) return token.kind == SymCompound && token.length == 2 && std::memcmp(token.text, "--", 2) == 0;
  return token.kind == symbol;
}

// Names and operators get the lower rank because their tokens can match a narrower symbol as well,
// a keyword or "--".
int SymbolSpecificity(Sym symbol) { return symbol == SymName || symbol == SymCompound ? 0 : 1; }

// The list of problems must be empty on entry, since any message in it, old or new, makes the
// result null. Each stage relies on the one before, so the compiler stops between stages and not
// at the first message.
std::shared_ptr<const CompiledGrammar> CompileGrammar(const GrammarDescriptor& d, std::vector<std::string>* problems) {
  auto g = std::make_shared<CompiledGrammar>();
  if (d.format != GrammarFormat || d.productions == nullptr || d.productionsLength <= 0) {
    problems->push_back("the grammar descriptor is not of format " + std::to_string(GrammarFormat));
    return nullptr;
  }
  CheckKeywordTable(d, g.get(), problems);
  if (d.actionCount < 0 || (d.actionCount > 0 && d.actions == nullptr)) {
    problems->push_back("the action table is missing");
    return nullptr;
  }
  // This copies the entries but not the strings their text members point to, so the descriptor's
  // strings must outlive the grammar.
  g->actions.assign(d.actions, d.actions + d.actionCount);
  for (int i = 0; i < d.actionCount; ++i) {
    const GrammarAction& a = g->actions[i];
    if (a.number < 0) {
      problems->push_back("an action has a negative number");
      continue;
    }
    // Slots for unused numbers are filled with -1, which readElement and actionFor take as no such
    // action.
    if (a.number >= static_cast<int>(g->actionByNumber.size())) g->actionByNumber.resize(a.number + 1, -1);
    if (g->actionByNumber[a.number] >= 0) problems->push_back("action #" + std::to_string(a.number) + " is in the table twice");
    g->actionByNumber[a.number] = i;
    CheckAction(a, problems);
  }
  if (!problems->empty()) return nullptr;
  const std::string text(d.productions, static_cast<size_t>(d.productionsLength));
  Reader reader(text, g.get(), problems);
  reader.readAll();
  if (!problems->empty()) return nullptr;
  std::vector<bool> canonical(g->words.size(), false), alias(g->words.size(), false);
  for (const Node& n : g->nodes) {
    if (n.kind != NodeKind::Terminal || n.symbol <= 0 || n.symbol >= static_cast<Sym>(g->words.size())) continue;
    (n.canonical == n.symbol ? canonical : alias)[n.symbol] = true;
  }
  g->hidden.assign(g->words.size(), false);
  // A word is hidden if no terminal uses it as its own canonical word and it is either an alias or
  // marked quiet. With < "A" "B" > alone B is hidden; if "B" also stands by itself in some
  // production, it is not.
  for (size_t s = 0; s < g->words.size(); ++s) g->hidden[s] = !canonical[s] && (alias[s] || g->quiet[s]);
  Analyzer analyzer(g.get(), problems);
  analyzer.run();
  CheckStatementRules(g.get(), problems);
  if (!problems->empty()) return nullptr;
  IndexDecisions(g.get());
  return g;
}

bool CheckGrammar(const GrammarDescriptor& descriptor, std::vector<std::string>* problems) {
  return CompileGrammar(descriptor, problems) != nullptr;
}

// Sorts the look-ahead strings of each decision by first symbol and keeps the branch number with
// each. Branch 0 with A B and branch 1 with A C give two entries under A. The index is derived
// from the branches and is not saved, so LoadGrammar builds it again.
void IndexDecisions(CompiledGrammar* g) {
  for (Node& n : g->nodes) {
    n.byFirst.clear();
    n.empty.clear();
    for (size_t i = 0; i < n.branches.size(); ++i) {
      for (LookString s : n.branches[i]) {
        const Node::Look look{s, static_cast<int>(i)};
        if (LookLength(s) == 0) {
          n.empty.push_back(look);
        } else {
          n.byFirst[LookAt(s, 0)].push_back(look);
        }
      }
    }
  }
}

}  // namespace qax::parser
