// Run-group handling: the procedure state and its DEBUG flags, the
// handler-table protocol, the pending-error status, the bridge decision,
// and the release of everything a run makes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "frame/run_group.h"
#include "host/parser_access.h"
#include "qax/bridge/bridge_host.h"
#include "tests/statements/statement_harness.h"

namespace {

using statements_test::Harness;
using statements_test::Lines;
using statements_test::ParseRun;
using statements_test::RunOptions;

class RunGroup : public ::testing::Test {
 protected:
  // Looks up the journal function in the module's exports. The result is null when the load or the
  // lookup fails, so a caller must check it before reading a count.
  BridgeJournal* journal() {
    void* handle = nullptr;
    if (harness_.host().loadModule("qaxhovel", &handle) != 0) return nullptr;
    auto get = reinterpret_cast<BridgeJournalFunction>(dlsym(handle, "qaxhovel_journal"));
    return get != nullptr ? get() : nullptr;
  }
  Harness harness_;
};

// Options stay set on the host between parses, so each case overwrites the one before. "Syntax"
// matches SYN at its start, while "xSEMx" shows that SEM also counts in the middle of a word.
TEST_F(RunGroup, DebugSettingSetsTheTraceFlagsCaseBlind) {
  const struct {
    const char* value;
    bool syntax;
    bool semantics;
  } cases[] = {
      {"syn,sem", true, true}, {"   ", false, false}, {"", false, false},
      {"Syntax", true, false},  {"xSEMx", false, true},
  };
  for (const auto& c : cases) {
    harness_.host().setOption("DEBUG", c.value);
    const ParseRun run = harness_.parse("proc talvorn data=d;");
    EXPECT_EQ(run.syntaxDebug, c.syntax) << "'" << c.value << "'";
    EXPECT_EQ(run.semanticsDebug, c.semantics) << "'" << c.value << "'";
  }
  // A DEBUG value longer than the local buffer is read whole.
  harness_.host().setOption("DEBUG", std::string(300, 'x') + "sem");
  // The flag word follows 300 other characters, so a value cut short would lose it and leave the
  // flag off.
  EXPECT_TRUE(harness_.parse("proc talvorn data=d;").semanticsDebug);
}

TEST_F(RunGroup, SyntaxDebugTracesTheParse) {
  harness_.host().setOption("DEBUG", "SYN");
  harness_.parse("proc talvorn data=d; model y = a;");
  int traced = 0;
  for (const auto& line : harness_.host().stepLog()) {
    if (line.level == "TRACE" && line.text.rfind("SYN: ", 0) == 0) ++traced;
  }
  EXPECT_GT(traced, 0);
}

TEST_F(RunGroup, ADroppedStatementMakesNoRecordAndNoActions) {
  RunOptions drop;
  drop.dropStatement = "model";
  const ParseRun run = harness_.parse("proc talvorn data=d; model y = a; weight w;", drop);
  // DropHook returns 1 for MODEL, yet the WEIGHT statement after it is still handled and lands in
  // entry 12 of the TALVORN record.
  EXPECT_EQ(run.records, Lines({"TALVORN e3=ds:WORK.D e12=vars(w)"}));
  EXPECT_TRUE(run.actions.empty());
  EXPECT_EQ(run.status, 0);
}

TEST_F(RunGroup, APendingStatusBelowTheStatementErrorCodeEndsWithAtLeast2000) {
  RunOptions options;
  // RecordAction plants 1012 when the first action arrives. As that is below 2000, the run must
  // raise it, and the step must end with the same 2000.
  options.statusAtFirstAction = 1012;
  const ParseRun run = harness_.parse("proc talvorn data=d; model y = a b; lsmeans a;", options);
  EXPECT_EQ(run.status, 2000);
  EXPECT_EQ(run.stepCode, 2000);
  // The actions after the failing one do not run, and no bridge is loaded.
  EXPECT_EQ(run.actions, Lines({"8/0"}));
  EXPECT_FALSE(run.bridgeLoaded);
}

TEST_F(RunGroup, TheBridgeIsLoadedForMarkedPostFitStatementsAndStore) {
  EXPECT_FALSE(harness_.parse("proc talvorn data=d; model y = a;").bridgeLoaded);
  // Each statement gets a parse of its own, so one that requests no bridge cannot hide behind
  // another.
  for (const char* statement : {"lsmeans a;", "lsmean a;", "test a;", "slice a;", "estimate 'e' a 1;",
                                "lsmestimate a 1;", "store s;", "itemstore s;"}) {
    EXPECT_TRUE(harness_.parse(std::string("proc talvorn data=d; model y = a; ") + statement).bridgeLoaded) << statement;
  }
}

TEST_F(RunGroup, WithStoreTheCapturedStatementsRunAtOnce) {
  const ParseRun run = harness_.parse("proc talvorn data=d; model y = a; store out=s;");
  ASSERT_TRUE(run.bridgeLoaded);
  // ParseMain has already called TerminateBridge when the journal is read here, so the counts must
  // outlast the bridge.
  BridgeJournal* j = journal();
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->runs, 1);
  // The PROC, MODEL and STORE statements and RUN.
  EXPECT_EQ(j->capturedCount, 4);
  EXPECT_STREQ(j->firstCaptured, "proc talvorn data=d;");
}

TEST_F(RunGroup, AFailedBridgeLoadRaisesTheReturnCode) {
  // Set before the parse because the load happens inside it. The code arrives through the
  // procedure context, not the state's status.
  harness_.host().failures().failLoadModule = true;
  const ParseRun run = harness_.parse("proc talvorn data=d; lsmeans a;");
  EXPECT_FALSE(run.bridgeLoaded);
  EXPECT_EQ(run.returnCode, 1012);
}

TEST_F(RunGroup, ARunReleasesItsCallbacksCaptureAndParserFlag) {
  RunOptions options;
  // Stays -1 if the hook never runs, so the 0 expected after the first parse also proves that it
  // ran.
  int32_t flagAfter = -1;
  options.afterParse = [&](ProcedureState*) { flagAfter = ParserLib()->GetFlag(ParserLib()->CurrentParser(), 30); };
  harness_.parse("proc talvorn data=d; model y = a;", options);
  EXPECT_EQ(flagAfter, 0);
  // Counted after parse() returns, because ParseMain's own hook callbacks are still allocated
  // while afterParse runs.
  EXPECT_EQ(harness_.host().liveCallbacks(), 0);
  // Also after an error.
  harness_.parse("proc talvorn data=d; model y = a / foo;", options);
  EXPECT_EQ(flagAfter, 0);
  EXPECT_EQ(harness_.host().liveCallbacks(), 0);
}

}  // namespace
