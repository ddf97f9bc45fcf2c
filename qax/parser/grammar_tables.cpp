/*
 * Turns a compiled grammar into bytes and back, and hands out one shared grammar for each distinct
 * descriptor. CachedGrammar makes a key from the descriptor's content, looks in a map in memory,
 * then for a tables file named by a hash of the key, and compiles if neither serves. The bytes
 * hold the full key, so a file made for another grammar is refused. SerializeGrammar and
 * LoadGrammar must go through the fields in the same order. The actions are not in the bytes:
 * LoadGrammar takes them from the descriptor, then checks all indexes and builds the decision
 * index.
 */
#include "qax/parser/grammar_tables.h"

#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace qax::parser {

namespace {

// The key covers the descriptor but not the layout of the bytes, so a change in what
// SerializeGrammar writes needs a change here for older files to be refused.
constexpr char kMagic[8] = {'Q', 'A', 'X', 'G', 'R', 'M', '0', '2'};

// The file holds what the parser uses: the follow sets (of nodes and
// rules) and the rules' first sets are the compiler's alone, and a loaded
// grammar has them empty.

class Writer {
 public:
  void raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  // Numbers are written as they lie in memory, so the bytes suit machines with the same byte
  // order.
  void i32(int32_t v) { raw(&v, sizeof v); }
  void u64(uint64_t v) { raw(&v, sizeof v); }
  void text(const std::string& s) {
    u64(s.size());
    out_ += s;
  }
  void looks(const LookSet& set) {
    u64(set.size());
    for (LookString s : set) u64(s);
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Reads what Writer wrote; every read past the end or of a count larger
// than the bytes left makes the reader bad, and the load gives up.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  bool good() const { return good_; }
  bool atEnd() const { return p_ == end_; }
  // A failed read is final: good_ stays false, later reads fail too and out is left as it was. So
  // i32() gives 0 after a failure, and callers may read several fields before they ask good().
  bool raw(void* out, size_t n) {
    if (!good_ || static_cast<size_t>(end_ - p_) < n) return good_ = false;
    std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }
  int32_t i32() {
    int32_t v = 0;
    raw(&v, sizeof v);
    return v;
  }
  // elementSize is the least number of bytes one element takes, so a damaged count cannot cause a
  // huge resize: with 40 bytes left and 28 for each element, 2 is refused. Dividing the bytes
  // left, rather than multiplying n, avoids overflow.
  uint64_t count(size_t elementSize) {
    uint64_t n = 0;
    raw(&n, sizeof n);
    if (good_ && n > static_cast<uint64_t>(end_ - p_) / std::max<size_t>(elementSize, 1)) good_ = false;
    return good_ ? n : 0;
  }
  std::string text() {
    const uint64_t n = count(1);
    std::string s(n, '\0');
    if (n > 0) raw(s.data(), n);
    return s;
  }
  LookSet looks() {
    LookSet set;
    const uint64_t n = count(sizeof(uint64_t));
    for (uint64_t i = 0; i < n && good_; ++i) {
      uint64_t s = 0;
      raw(&s, sizeof s);
      // The end is just a hint that suits values written in order; a value out of order still
      // finds its place.
      set.insert(set.end(), s);
    }
    return set;
  }

 private:
  const char* p_;
  const char* end_;
  bool good_ = true;
};

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Where noneAllowed is set, -1 stands for no entry and passes.
bool InRange(int value, size_t size, bool noneAllowed) {
  return (noneAllowed && value == -1) || (value >= 0 && static_cast<size_t>(value) < size);
}

// Every index of the tables points inside them.
bool Consistent(const CompiledGrammar& g) {
  const size_t nodes = g.nodes.size(), rules = g.rules.size(), actions = g.actions.size();
  for (const Node& n : g.nodes) {
    if (static_cast<int>(n.kind) < 0 || n.kind > NodeKind::Repeat) return false;
    if (!InRange(n.rule, rules, true) || !InRange(n.action, actions, true)) return false;
    if (n.kind == NodeKind::RuleRef && n.rule < 0) return false;
    if (n.kind == NodeKind::Action && n.action < 0) return false;
    // Optional and Repeat need one child and the two branches of entering and passing by; a Choice
    // needs one branch for each child.
    if ((n.kind == NodeKind::Optional || n.kind == NodeKind::Repeat) && (n.children.size() != 1 || n.branches.size() != 2)) {
      return false;
    }
    if (n.kind == NodeKind::Choice && n.branches.size() != n.children.size()) return false;
    for (int c : n.children) {
      if (!InRange(c, nodes, false)) return false;
    }
  }
  for (const Rule& r : g.rules) {
    if (!InRange(r.body, nodes, false)) return false;
  }
  for (int a : g.actionByNumber) {
    if (!InRange(a, actions, true)) return false;
  }
  return InRange(g.procedureRule, rules, false) && InRange(g.statementChoice, nodes, false) &&
         g.quiet.size() == g.words.size() && g.hidden.size() == g.words.size();
}

}  // namespace

std::string GrammarKey(const GrammarDescriptor& d) {
  std::string key;
  if (d.productions != nullptr && d.productionsLength > 0) key.assign(d.productions, static_cast<size_t>(d.productionsLength));
  // The tables are part of the key: the same text with other actions or
  // words is another grammar.
  key.append(reinterpret_cast<const char*>(&d.format), sizeof d.format);
  key.append(reinterpret_cast<const char*>(&d.actionCount), sizeof d.actionCount);
  for (int i = 0; d.actions != nullptr && i < d.actionCount; ++i) {
    const GrammarAction& a = d.actions[i];
    // Copies the bytes up to the text pointer and then the text itself, as the pointer's value may
    // differ from run to run. Fields enter the key this way only if they are declared before text.
    key.append(reinterpret_cast<const char*>(&a), offsetof(GrammarAction, text));
    if (a.text != nullptr) key.append(a.text);
    key.push_back('\0');
  }
  key.append(reinterpret_cast<const char*>(&d.keywordCount), sizeof d.keywordCount);
  for (int s = 0; d.keywords != nullptr && s < d.keywordCount; ++s) {
    if (d.keywords[s] != nullptr) key.append(d.keywords[s]);
    // The zero byte keeps neighbours apart: "AB", "C" and "A", "BC" give different keys. A null
    // entry gives the same key as an empty one, and the compiler treats both alike.
    key.push_back('\0');
  }
  return key;
}

std::string GrammarTablesPath(const std::string& folder, const std::string& key) {
  // Sixteen hexadecimal digits and the closing zero.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(key)));
  return folder + "/grammar/" + hash + ".tables";
}

std::string SerializeGrammar(const CompiledGrammar& g, const std::string& key) {
  Writer w;
  w.raw(kMagic, sizeof kMagic);
  w.text(key);
  w.u64(g.nodes.size());
  for (const Node& n : g.nodes) {
    for (int32_t v : {static_cast<int32_t>(n.kind), n.symbol, n.canonical, n.rule, n.action, n.line, n.column}) w.i32(v);
    w.u64(n.children.size());
    for (int c : n.children) w.i32(c);
    w.looks(n.first);
    w.u64(n.branches.size());
    for (const LookSet& b : n.branches) w.looks(b);
  }
  w.u64(g.rules.size());
  for (const Rule& r : g.rules) {
    w.text(r.name);
    for (int32_t v : {static_cast<int32_t>(r.type), r.body, r.line}) w.i32(v);
  }
  w.u64(g.words.size());
  for (size_t s = 0; s < g.words.size(); ++s) {
    w.text(g.words[s]);
    // Bit 0 is quiet and bit 1 is hidden, so 3 means both.
    w.i32((g.quiet[s] ? 1 : 0) | (g.hidden[s] ? 2 : 0));
  }
  w.u64(g.actionByNumber.size());
  for (int a : g.actionByNumber) w.i32(a);
  w.i32(g.procedureRule);
  w.i32(g.statementChoice);
  return std::move(w.bytes());
}

std::shared_ptr<const CompiledGrammar> LoadGrammar(const std::string& bytes, const std::string& key,
                                                   const GrammarDescriptor& d) {
  Reader r(bytes);
  char magic[sizeof kMagic];
  if (!r.raw(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) return nullptr;
  // Two keys can share a hash and so a file name; comparing the whole key settles it.
  if (r.text() != key || !r.good()) return nullptr;
  auto g = std::make_shared<CompiledGrammar>();
  g->nodes.resize(r.count(7 * sizeof(int32_t)));
  for (Node& n : g->nodes) {
    n.kind = static_cast<NodeKind>(r.i32());
    n.symbol = r.i32();
    n.canonical = r.i32();
    n.rule = r.i32();
    n.action = r.i32();
    n.line = r.i32();
    n.column = r.i32();
    n.children.resize(r.count(sizeof(int32_t)));
    for (int& c : n.children) c = r.i32();
    n.first = r.looks();
    n.branches.resize(r.count(sizeof(uint64_t)));
    for (LookSet& b : n.branches) b = r.looks();
    if (!r.good()) return nullptr;
  }
  g->rules.resize(r.count(3 * sizeof(int32_t)));
  for (Rule& rule : g->rules) {
    rule.name = r.text();
    rule.type = static_cast<RuleType>(r.i32());
    rule.body = r.i32();
    rule.line = r.i32();
    if (!r.good()) return nullptr;
  }
  const uint64_t words = r.count(sizeof(uint64_t) + sizeof(int32_t));
  for (uint64_t s = 0; s < words && r.good(); ++s) {
    g->words.push_back(r.text());
    const int32_t bits = r.i32();
    g->quiet.push_back((bits & 1) != 0);
    g->hidden.push_back((bits & 2) != 0);
  }
  g->actionByNumber.resize(r.count(sizeof(int32_t)));
  for (int& a : g->actionByNumber) a = r.i32();
  g->procedureRule = r.i32();
  g->statementChoice = r.i32();
  // Bytes left over mean that the layout does not fit, so they are refused like missing ones.
  if (!r.good() || !r.atEnd() || d.actionCount < 0 || (d.actionCount > 0 && d.actions == nullptr)) return nullptr;
  // Has to come before Consistent, which checks the action indexes against this table.
  g->actions.assign(d.actions, d.actions + d.actionCount);
  if (!Consistent(*g)) return nullptr;
  IndexDecisions(g.get());
  return g;
}

// The lock is held through loading and compiling, so two threads that ask for the same grammar do
// not compile it twice, though callers for other grammars wait as well. A file that cannot be used
// is passed over without a message. Failures are not cached: the next call compiles again and
// reports again. On a hit, problems and tablesFolder are not looked at.
std::shared_ptr<const CompiledGrammar> CachedGrammar(const GrammarDescriptor& d, std::vector<std::string>* problems,
                                                     const std::string& tablesFolder) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const CompiledGrammar>> cache;
  const std::string key = GrammarKey(d);
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::shared_ptr<const CompiledGrammar> g;
  if (!tablesFolder.empty()) {
    std::ifstream in(GrammarTablesPath(tablesFolder, key), std::ios::binary);
    if (in) {
      std::ostringstream bytes;
      bytes << in.rdbuf();
      g = LoadGrammar(bytes.str(), key, d);
    }
  }
  if (g == nullptr) g = CompileGrammar(d, problems);
  if (g != nullptr) cache[key] = g;
  return g;
}

}  // namespace qax::parser
