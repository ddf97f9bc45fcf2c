// The grammar tables the build writes: they load as the grammar the
// compiler makes, and only for the grammar they were made from.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "frame/grammar.h"
#include "qax/parser/grammar_tables.h"
#include "tests/statements/statement_harness.h"

namespace {

using namespace qax::parser;

class GrammarTables : public ::testing::Test {
 protected:
  statements_test::Harness harness_;
  GrammarDescriptor descriptor_ = *BuildGrammarDescriptor();
};

TEST_F(GrammarTables, TheBuildsTablesLoadAsTheCompiledGrammar) {
  std::vector<std::string> problems;
  auto compiled = CompileGrammar(descriptor_, &problems);
  ASSERT_NE(compiled, nullptr);
  const std::string key = GrammarKey(descriptor_);
  std::ifstream in(GrammarTablesPath(TALVORN_MODULE_DIR, key), std::ios::binary);
  ASSERT_TRUE(in) << "the build writes the tables of the module's grammar into the module's folder";
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto loaded = LoadGrammar(bytes.str(), key, descriptor_);
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->nodes.size(), compiled->nodes.size());
  for (size_t i = 0; i < compiled->nodes.size(); ++i) {
    const Node& a = compiled->nodes[i];
    const Node& b = loaded->nodes[i];
    ASSERT_EQ(a.kind, b.kind) << i;
    ASSERT_EQ(a.symbol, b.symbol) << i;
    ASSERT_EQ(a.canonical, b.canonical) << i;
    ASSERT_EQ(a.rule, b.rule) << i;
    ASSERT_EQ(a.action, b.action) << i;
    ASSERT_EQ(a.children, b.children) << i;
    ASSERT_EQ(a.first, b.first) << i;
    ASSERT_EQ(a.branches, b.branches) << i;
    ASSERT_EQ(a.empty.size(), b.empty.size()) << i;
    ASSERT_EQ(a.byFirst.size(), b.byFirst.size()) << i;
  }
  ASSERT_EQ(loaded->rules.size(), compiled->rules.size());
  for (size_t r = 0; r < compiled->rules.size(); ++r) {
    EXPECT_EQ(loaded->rules[r].name, compiled->rules[r].name);
    EXPECT_EQ(loaded->rules[r].body, compiled->rules[r].body);
    EXPECT_EQ(loaded->rules[r].type, compiled->rules[r].type);
  }
  EXPECT_EQ(loaded->words, compiled->words);
  EXPECT_EQ(loaded->quiet, compiled->quiet);
  EXPECT_EQ(loaded->hidden, compiled->hidden);
  EXPECT_EQ(loaded->actionByNumber, compiled->actionByNumber);
  EXPECT_EQ(loaded->procedureRule, compiled->procedureRule);
  EXPECT_EQ(loaded->statementChoice, compiled->statementChoice);
  ASSERT_EQ(loaded->actions.size(), compiled->actions.size());
}

// Tables of another grammar, or a file cut short or changed, never load:
// the host compiles the grammar it was given instead.
TEST_F(GrammarTables, TablesOfAnotherGrammarOrABrokenFileAreNotUsed) {
  std::vector<std::string> problems;
  auto compiled = CompileGrammar(descriptor_, &problems);
  ASSERT_NE(compiled, nullptr);
  const std::string key = GrammarKey(descriptor_);
  const std::string bytes = SerializeGrammar(*compiled, key);
  ASSERT_NE(LoadGrammar(bytes, key, descriptor_), nullptr);

  // One more statement word in the keyword table is another grammar.
  std::vector<const char*> words(descriptor_.keywords, descriptor_.keywords + descriptor_.keywordCount);
  words[200] = "OTHERWORD";
  GrammarDescriptor other = descriptor_;
  other.keywords = words.data();
  const std::string otherKey = GrammarKey(other);
  EXPECT_NE(otherKey, key);
  EXPECT_NE(GrammarTablesPath("f", otherKey), GrammarTablesPath("f", key));
  EXPECT_EQ(LoadGrammar(bytes, otherKey, other), nullptr);
  // The same productions with one more comment are another grammar too.
  const std::string text = std::string(descriptor_.productions, descriptor_.productionsLength) + "\n// more\n";
  other = descriptor_;
  other.productions = text.c_str();
  other.productionsLength = static_cast<int32_t>(text.size());
  EXPECT_EQ(LoadGrammar(bytes, GrammarKey(other), other), nullptr);

  EXPECT_EQ(LoadGrammar(bytes.substr(0, bytes.size() / 2), key, descriptor_), nullptr);
  EXPECT_EQ(LoadGrammar(bytes + "x", key, descriptor_), nullptr);
  std::string changed = bytes;
  // The statement choice (the file's last four bytes) past the nodes.
  const int32_t huge = 1 << 30;
  std::memcpy(&changed[changed.size() - 4], &huge, sizeof huge);
  EXPECT_EQ(LoadGrammar(changed, key, descriptor_), nullptr);
}

}  // namespace
