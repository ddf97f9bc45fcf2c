// MODEL, CLASS, EFFECT and CONTRAST text read by the stand-in host's parser
// with the module's grammar, and the effects the effect parser makes of it:
// the labels of the statements' effect lists and the errors of bad terms as
// the host writes them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/procedure_state.h"
#include "frame/grammar.h"
#include "common/procedure_context.h"
#include "frame/run_group.h"
#include "host/module_access.h"
#include "model/effect_parser.h"
#include "model/effects.h"
#include "qax/host.h"
#include "qax/program.h"

namespace {

// Labels and errors are copied into strings here, so the checks in the tests need none of the
// step's records after the step has ended.
struct TextRun {
  int32_t status = 0;
  std::vector<std::vector<std::string>> lists;  // per record with effects: its labels
  std::vector<std::string> errors;
};

// ParseMain goes to the host as a function without arguments, so its result travels through this
// pointer. Parse sets it just before runStep and clears it right after; ParseMain uses it without
// a null check and so must run only inside Parse.
TextRun* g_run = nullptr;

// The statement hook of statement processing: each statement collects the
// EFFECT names anew.
int32_t StatementStartHook(void*, ParserToken*) {
  // With no effect parser started there is no per-statement state to clear.
  if (EffectParseState* parse = CurrentEffectParse(); parse != nullptr) parse->statementSetUp = 0;
  return 0;
}

// Order matters: the procedure state exists before the effect parser starts, the hook is in the
// table before statements are read, and the labels are copied before HostEndProcedure ends the
// step.
void ParseMain() {
  CreateProcedureState();
  ProcedureState* state = CurrentProcedureState();
  BeginEffectParse(40, ContinuousList);
  ProcedureContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  // Zeroing leaves every entry empty except the one hook installed below.
  StatementHandlerTable table;
  std::memset(&table, 0, sizeof table);
  HostMakeCallback(reinterpret_cast<void*>(&StatementStartHook), &table.entries[1].firstHook);
  RunStatementsWithBridge(&ctx, BuildGrammarDescriptor(), &table, nullptr);
  g_run->status = state->status;
  // Records without an effect list are skipped, so lists is indexed by effect-bearing statement
  // rather than by statement: "class A; model y = A;" gives one list, at index 0.
  for (const StatementRecord* r = state->firstStatement; r != nullptr; r = r->next) {
    const OptionEntry& e = r->options[1];
    if (e.kind != OptionEffectList) continue;
    std::vector<std::string> labels;
    for (int32_t i = 0; i < e.list.count; ++i) {
      const Effect* effect = static_cast<Effect* const*>(e.data)[i];
      // The label is cut by its stored length, so a terminating null is not relied on.
      labels.emplace_back(effect->name, static_cast<size_t>(effect->nameLength));
    }
    g_run->lists.push_back(labels);
  }
  HostFreeCallback(table.entries[1].firstHook);
  HostEndProcedure(state->status, 0);
}

class ModelTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random suffix keeps the folders of concurrent test runs apart.
    folder_ = std::filesystem::temp_directory_path() / ("model_effects_" + std::to_string(random()));
    std::filesystem::create_directories(folder_);
    std::ofstream csv(folder_ / "d.csv");
    // Column order and values are part of the expectations: x3--w takes the columns from x3
    // through w by position, giving x3, xa and w, while the letters under s and A to D make those
    // columns character variables.
    csv << "y,x,z,x1,x2,x3,xa,w,s,A,B,C,D\n"
           "1,2,3,4,5,6,7,8,u,a,b,c,d\n"
           "2,3,4,5,6,7,8,9,v,e,f,g,h\n";
    csv.close();
    host_ = std::make_unique<qax::Host>();
    host_->setEcho(false);
    // The work library is the folder holding d.csv, which is how data=d finds it.
    host_->libraries().setWork(folder_.string());
    HostRoot = host_->root();
    HostKernel = HostRoot->kernel;
  }
  void TearDown() override {
    host_.reset();
    HostRoot = nullptr;
    // The overload taking an error code keeps a failed removal from throwing out of the tear-down.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Wraps the statements in a PROC step and runs only the first step read from it; a program that
  // yields no step runs with an empty statement list.
  TextRun Parse(const std::string& statements) {
    const qax::Program p = qax::ReadProgram("proc talvorn data=d; " + statements + " run;", folder_.string());
    host_->setParserStatements(p.steps.empty() ? std::vector<qax::Statement>{} : p.steps[0].statements);
    // A test calls Parse repeatedly on one host, so the log is emptied first to keep an earlier
    // case's errors out of this result.
    host_->clearStepLog();
    TextRun run;
    g_run = &run;
    host_->runStep(&ParseMain);
    g_run = nullptr;
    for (const qax::LogLine& line : host_->stepLog()) {
      if (line.level == "ERROR") run.errors.push_back(line.text);
    }
    return run;
  }

  std::filesystem::path folder_;
  std::unique_ptr<qax::Host> host_;
};

using Labels = std::vector<std::string>;

// Crossings follow CLASS order, so "class B A" turns A*B into B*A. The bar operator with @2 drops
// A*B*C, A(B C) and A(B*C) are one effect listed once, and _numeric_ leaves out the response y.
TEST_F(ModelTextTest, ModelTextGivesItsEffects) {
  const struct {
    const char* statements;
    Labels model;
  } cases[] = {
      {"class A B C; model y = A|B|C @2;", {"A", "B", "A*B", "C", "A*C", "B*C"}},
      {"class A B; model y = x*A(B) A(B) x;", {"x*A(B)", "A(B)", "x"}},
      {"class A B C; model y = A(B C) A(B*C);", {"A(B*C)"}},
      {"class B A; model y = A*B;", {"B*A"}},
      {"model y = x1-x3;", {"x1", "x2", "x3"}},
      {"model y = x3--w;", {"x3", "xa", "w"}},
      {"model y = x:;", {"x", "x1", "x2", "x3", "xa"}},
      {"model y = _numeric_;", {"x", "z", "x1", "x2", "x3", "xa", "w"}},
      {"model y = intercept x;", {"Intercept", "x"}},
      {"model y = x|x;", {"x", "x*x"}},
  };
  for (const auto& c : cases) {
    const TextRun run = Parse(c.statements);
    EXPECT_EQ(run.status, 0) << c.statements << (run.errors.empty() ? "" : ": " + run.errors[0]);
    // Stops the test here, since lists[0] below needs an entry.
    ASSERT_EQ(run.lists.size(), 1u) << c.statements;
    EXPECT_EQ(run.lists[0], c.model) << c.statements;
  }
}

TEST_F(ModelTextTest, ContrastRowsListEveryEffectTheyName) {
  const TextRun run = Parse("class A B; model y = A B A; contrast 'k' A 1 -1, A 1 1;");
  EXPECT_EQ(run.status, 0) << (run.errors.empty() ? "" : run.errors[0]);
  // MODEL folds the repeated A into one effect, but CONTRAST keeps one entry per row, so its two
  // rows give A twice.
  EXPECT_EQ(run.lists, (std::vector<Labels>{{"A", "B"}, {"A", "A"}}));
}

TEST_F(ModelTextTest, BadTermsAreErrorsThatNameThem) {
  const struct {
    const char* statements;
    const char* named;  // a text the error must hold
  } cases[] = {
      {"class A; model y = A*q;", "q"},
      {"model y = s;", "s"},
      {"class A; model y = A*x:;", "x:"},
      {"class A B; model y = A(x);", "x"},
      {"class A; model y = A; class B;", "CLASS"},
      {"effect x = poly(z); class A; model y = A;", "x"},
      {"effect e1 = poly(z); effect E1 = poly(x); class A; model y = A;", "E1"},
      {"class A B; model y = A|B @0;", "0"},
      {"class A B; model y = A; contrast 'k' B 1 -1;", "CONTRAST"},
  };
  for (const auto& c : cases) {
    const TextRun run = Parse(c.statements);
    EXPECT_GE(run.status, RcStatementError) << c.statements;
    ASSERT_FALSE(run.errors.empty()) << c.statements;
    // Only the first error is searched, so further errors after it do not affect the result.
    EXPECT_NE(run.errors[0].find(c.named), std::string::npos) << c.statements << ": " << run.errors[0];
  }
}

}  // namespace
