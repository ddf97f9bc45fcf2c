// The stand-in host's core: program reader, print dialect, messages,
// memory and module loading.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>

#include "qax/host.h"
#include "qax/print_dialect.h"
#include "qax/program.h"
#include "qax/system_options.h"

namespace {

// Feeds small programs, messages, allocations, callbacks, module names and option values to the
// host core and checks what comes back. The reader tests parse a text held in memory and look at
// the steps, options, libraries and errors of the returned program. The other tests that need a
// host build their own, and those about reports read them from its step log with the echo turned
// off. Option values are tried three ways: set on a host, checked alone, and read from an OPTIONS
// statement. The processor test narrows the calling thread's affinity mask and puts it back at its
// end.
TEST(ProgramReader, FindsStepsOptionsAndLibrariesAndSkipsComments) {
  const std::string text =
      "/* a block comment; with a semicolon */\n"
      "options cpucount=4 nothreads debug='SYN SEM';\n"
      "libname survey 'data/sets';\n"
      "* a statement comment ;\n"
      "proc talvorn data=survey.apistrat;\n"
      "  model api00 = ell /* inline */ meals;\n"
      "  title 'a;b';\n"
      "run;\n"
      "proc talvorn data=x; model y=x;\n"
      "proc other; quit;\n";
  qax::Program p = qax::ReadProgram(text, "/prog");
  // The streamed part is evaluated only when the assertion fails, so errors[0] is not touched
  // while the list is empty.
  ASSERT_TRUE(p.errors.empty()) << p.errors[0].message;
  ASSERT_EQ(p.steps.size(), 3u);
  EXPECT_EQ(p.steps[0].procedure, "TALVORN");
  EXPECT_EQ(p.steps[0].line, 5);
  // The PROC statement counts as the step's first statement, followed by MODEL and TITLE. RUN is
  // kept apart as the terminator.
  ASSERT_EQ(p.steps[0].statements.size(), 3u);
  EXPECT_EQ(p.steps[0].statements[1].name, "MODEL");
  EXPECT_EQ(p.steps[0].statements[1].line, 6);
  // A comment stands as blanks, so the columns of what follows stay true.
  EXPECT_EQ(p.steps[0].statements[1].text, "model api00 = ell              meals");
  EXPECT_EQ(p.steps[0].terminator.name, "RUN");
  EXPECT_EQ(p.steps[1].terminator.name, "") << "ended by the next PROC";
  // The semicolon inside the quotes does not end the statement.
  EXPECT_EQ(p.steps[0].statements[2].text, "title 'a;b'");
  EXPECT_EQ(p.steps[1].statements.size(), 2u) << "a step ends at the next PROC";
  EXPECT_EQ(p.steps[2].procedure, "OTHER");
  // Names come back in upper case and in the order written. The bare word nothreads becomes option
  // THREADS with the value NOTHREADS, and the quotes around SYN SEM are gone.
  const std::vector<std::pair<std::string, std::string>> options = {
      {"CPUCOUNT", "4"}, {"THREADS", "NOTHREADS"}, {"DEBUG", "SYN SEM"}};
  EXPECT_EQ(p.options, options);
  // The relative path is joined to the folder given as the reader's second argument.
  EXPECT_EQ(p.libraries.at("SURVEY"), "/prog/data/sets");
}

TEST(ProgramReader, AStatementStartsAtItsFirstCharacterAfterAnyComment) {
  // A long comment before and inside statements: each statement still
  // starts where its first character stands, and a statement comment that
  // follows a block comment is still a comment.
  const std::string comment = "/*" + std::string(200000, 'c') + "*/";
  const std::string text = comment + " * skipped ;\n" + comment + "proc talvorn data=x;\n  " + comment +
                           "\n  model y = x;\nrun;\n";
  qax::Program p = qax::ReadProgram(text, "/");
  ASSERT_TRUE(p.errors.empty()) << p.errors[0].message;
  ASSERT_EQ(p.steps.size(), 1u);
  EXPECT_EQ(p.steps[0].line, 2);
  // Columns count from 1. The comment is 200004 characters long, so PROC starts in column 200005
  // of its line.
  EXPECT_EQ(p.steps[0].statements[0].column, static_cast<int>(comment.size()) + 1);
  ASSERT_EQ(p.steps[0].statements.size(), 2u);
  EXPECT_EQ(p.steps[0].statements[1].line, 4);
  EXPECT_EQ(p.steps[0].statements[1].column, 3);
}

TEST(ProgramReader, ReportsUnclosedTextsAndStrayStatements) {
  struct {
    const char* text;
    int line;
    const char* says;
  } cases[] = {
      {"proc talvorn;\n model y = x /* never closed", 2, "comment"},
      {"proc talvorn;\n title 'open;\n", 2, "quoted"},
      {"model y = x;\n", 1, "outside a procedure step"},
      {"libname bad;\n", 1, "LIBNAME"},
      {"proc talvorn; model y = x", 1, "semicolon"},
  };
  // Only the first error is compared, so a text may give further ones. The line expected for an
  // unclosed comment or quote is the one where it opens.
  for (const auto& c : cases) {
    qax::Program p = qax::ReadProgram(c.text, "/");
    ASSERT_FALSE(p.errors.empty()) << c.text;
    EXPECT_EQ(p.errors[0].line, c.line) << c.text;
    EXPECT_NE(p.errors[0].message.find(c.says), std::string::npos) << p.errors[0].message;
  }
}

TEST(PrintDialect, FormatsTheHostsDirectives) {
  HostArg args[3] = {};
  args[0].kind = HostArgInt;
  args[0].integer = 7;
  args[1].kind = HostArgText;
  args[1].text = "qaxhovel  ";
  args[1].length = 10;
  args[2].kind = HostArgInt;
  args[2].integer = -2;
  // The %1z directive prints nothing and takes no argument, %n gives a line break, and %*s takes
  // one text argument that carries its own length. The three arguments thus go to %d, %*s and %i.
  const char format[] = "%1zThis is the %d  replication. %n%*s and %i%%";
  // The length passed leaves out the closing null of the array. The text argument has length 10,
  // but its two trailing blanks are not printed.
  EXPECT_EQ(qax::FormatDialect(format, sizeof format - 1, 3, args, nullptr),
            "This is the 7  replication. \nqaxhovel and -2%");
  HostArg numbers[2] = {};
  numbers[0].kind = HostArgInt;
  numbers[0].integer = 3;
  numbers[1].kind = HostArgDouble;
  numbers[1].number = -0.0625;
  const char fixed[] = "beta(%d)=%f";
  EXPECT_EQ(qax::FormatDialect(fixed, sizeof fixed - 1, 2, numbers, nullptr), "beta(3)=-0.062500");
}

TEST(HostMessages, UnknownMessagesAndWrongArgumentsAreReportedNotDropped) {
  qax::Host host;
  host.setEcho(false);
  // An unknown number still gives one ERROR line, which names the group and number so that the
  // message can be traced.
  host.putMessage(624, 123456, {});
  ASSERT_EQ(host.stepLog().size(), 1u);
  EXPECT_EQ(host.stepLog()[0].level, "ERROR");
  EXPECT_NE(host.stepLog()[0].text.find("624/123456"), std::string::npos);
  host.putMessage(624, 110, {});  // declared with two texts
  EXPECT_NE(host.stepLog()[1].text.find("do not match"), std::string::npos);
  HostArg a[2] = {};
  a[0].kind = a[1].kind = HostArgText;
  a[0].text = "APISTRAT";
  a[0].length = 8;
  // The name is padded to eight characters. The text expected below has the semicolon right after
  // STRTOT, so the padding must be dropped.
  a[1].text = "STRTOT  ";
  a[1].length = 8;
  host.putMessage(0, 110, {a[0], a[1]});  // group 0 is 624
  EXPECT_EQ(host.stepLog()[2].level, "ERROR");
  EXPECT_NE(host.stepLog()[2].text.find("data set APISTRAT does not occur in data set STRTOT;"), std::string::npos);
}

TEST(HostMemory, BlocksAreZeroFilledAndReleasedWithTheStep) {
  qax::Host host;
  HostAllocator* main = host.root()->mainAllocator;
  // Zero filling must hold for each of these flag values. The three blocks are left unreleased on
  // purpose and are counted below.
  for (uint32_t flags : {0x3006u, 0x3004u, 0x2002u}) {
    auto* block = static_cast<unsigned char*>(main->slots->allocate(main, 4096, flags));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0);
  }
  void* freed = main->slots->allocate(main, 16, 0x3006);
  main->slots->release(main, freed, -1, 4);
  HostAllocator* pool = host.memory().createPool();
  pool->slots->allocate(pool, 100, 0x3006);
  // Three blocks from the loop and one from the pool are live; the one released by hand no longer
  // counts.
  EXPECT_EQ(host.memory().liveBlocks(), 4);
  host.memory().destroyPool(pool);
  // Destroying the pool takes its block along, without a release of its own.
  EXPECT_EQ(host.memory().liveBlocks(), 3);
  // The return value is the number of blocks that were still live and have now been released.
  EXPECT_EQ(host.memory().releaseStep(), 3);
  EXPECT_EQ(host.memory().liveBlocks(), 0);
  // One more allocation succeeds and the one after it returns null.
  host.memory().failAfter(1);
  EXPECT_NE(main->slots->allocate(main, 8, 0x3006), nullptr);
  EXPECT_EQ(main->slots->allocate(main, 8, 0x3006), nullptr);
}

// A step that leaves a callback entry behind is told so in its log; one
// that frees what it made is not.
TEST(HostCallbacks, AStepThatLeavesAnEntryIsReported) {
  qax::Host host;
  host.setEcho(false);
  // Both are static so that the lambda can use them without a capture.
  static bool freeIt;
  static HostCallback* left;
  auto step = [] {
    qax::Host& h = qax::Host::current();
    const auto* kernel = static_cast<const HostKernelLibVector*>(h.root()->libraries[HostKernelLib]);
    const auto* runtime = static_cast<const HostRuntimeLibVector*>(h.root()->libraries[HostRuntimeLib]);
    HostCallback* entry = nullptr;
    // The entry is only made and not called: a call to std::abort would end the test program.
    kernel->MakeCallback(reinterpret_cast<void*>(&std::abort), &entry, h.root()->mainTask, nullptr);
    if (freeIt) {
      runtime->FreeCallback(entry);
    } else {
      // Kept so that the test can free the entry once the step is over.
      left = entry;
    }
    h.endProcedure(0);
  };
  for (bool release : {false, true}) {
    freeIt = release;
    // Without this, the report of the first round would still be found in the second. The entry
    // left by the first round also still exists then, yet the second step must not be blamed for
    // it.
    host.clearStepLog();
    EXPECT_EQ(host.runStep(step), 0);
    bool reported = false;
    for (const auto& line : host.stepLog()) {
      reported = reported || line.text.find("left 1 host callback entries unreleased") != std::string::npos;
    }
    EXPECT_EQ(reported, !release);
  }
  static_cast<const HostRuntimeLibVector*>(host.root()->libraries[HostRuntimeLib])->FreeCallback(left);
}

TEST(HostModules, LoadsOnlyPlainNamesFromItsOwnFolder) {
  qax::Host host;
  host.setEcho(false);
  host.setModuleFolder(TALVORN_MODULE_DIR);
  void* handle = nullptr;
  for (const char* bad : {"../qaxhovel", "QAXHOVEL", "", "qax/hovel", "a_name_that_is_longer_than_32_chars"}) {
    // A refused name gives a negative status and leaves the handle null.
    EXPECT_LT(host.loadModule(bad, &handle), 0) << bad;
    EXPECT_EQ(handle, nullptr);
  }
  // A plain name that matches no module fails with a negative status as well.
  EXPECT_LT(host.loadModule("nosuchmodule", &handle), 0);
  EXPECT_EQ(host.loadModule("qaxhovel", &handle), 0);
  EXPECT_NE(handle, nullptr);
}

TEST(HostOptions, CpuCountIsClampedToASaneRange) {
  qax::Host host;
  struct {
    const char* given;
    const char* kept;
  } cases[] = {{"0", "1"}, {"-3", "1"}, {"8", "8"}, {"100000", "1024"}, {"many", "1"}};
  for (const auto& c : cases) {
    // Setting the option directly never refuses these values: numbers below 1 and text that is no
    // number become 1, and 100000 becomes 1024. The name is given in lower case and read back in
    // upper case.
    host.setOption("cpucount", c.given);
    EXPECT_EQ(host.option("CPUCOUNT"), c.kept) << c.given;
  }
}

TEST(HostOptions, CpuCountTakesOnlyAWholeNumberOfThreads) {
  const struct {
    const char* given;
    const char* kept;  // empty: refused
    bool warned;
  } cases[] = {
      {"1", "1", false},     {"8", "8", false},        {"08", "8", false},     {"1024", "1024", false},
      {"1025", "1024", true}, {"99999999999999999999", "1024", true},
      {"0", "", false},      {"000", "", false},       {"-3", "", false},      {"2.5", "", false},
      {"abc", "", false},    {"", "", false},          {" 4", "", false},      {"4x", "", false},
      {"1e3", "", false},    {"+4", "", false},
  };
  // Leading zeros are dropped, so 08 is kept as 8. Too large a number is cut to 1024 with a
  // warning, even one of twenty digits that fits no 64-bit integer. Zero, signs, blanks, fractions
  // and exponents are refused.
  for (const auto& c : cases) {
    const qax::OptionValueCheck check = qax::CheckSystemOption("cpuCount", c.given);
    if (*c.kept == '\0') {
      EXPECT_NE(check.error.find("CPUCOUNT takes a whole number from 1 to 1024"), std::string::npos)
          << "'" << c.given << "': " << check.error;
      continue;
    }
    EXPECT_EQ(check.error, "") << c.given;
    EXPECT_EQ(check.value, c.kept) << c.given;
    EXPECT_EQ(!check.warning.empty(), c.warned) << c.given << ": " << check.warning;
  }
  const qax::OptionValueCheck other = qax::CheckSystemOption("DEBUG", "SYN");
  EXPECT_EQ(other.value, "SYN");
  // Joining the two texts checks in one comparison that both are empty.
  EXPECT_EQ(other.error + other.warning, "");
}

TEST(HostOptions, CpuCountDefaultsToTheProcessorsTheProcessMayUse) {
  cpu_set_t all;
  // Process id 0 means the calling thread. The mask is kept both to choose processors from and to
  // restore at the end.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  EXPECT_EQ(qax::Host().option("CPUCOUNT"), std::to_string(cpus.size()));
  // The mask is the calling thread's, so the host made on this thread sees
  // the narrowed one.
  for (size_t keep = 1; keep <= std::min<size_t>(cpus.size(), 3); ++keep) {
    cpu_set_t some;
    CPU_ZERO(&some);
    // Only processors from the original mask are chosen, as their numbers need not be consecutive:
    // with 2, 5 and 7 allowed and keep at 2, the mask holds 2 and 5 and the option must read 2.
    for (size_t k = 0; k < keep; ++k) CPU_SET(cpus[k], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(qax::Host().option("CPUCOUNT"), std::to_string(keep));
  }
  // Later tests on this thread would otherwise run with the narrowed mask.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

TEST(ProgramReader, AnOptionsStatementWithAnUnusableCpuCountIsAnErrorOfItsLine) {
  const struct {
    const char* statement;
    const char* says;  // empty: no error
    const char* kept;
  } cases[] = {
      {"options cpucount=abc;", "not 'abc'", ""},
      {"options threads cpucount=-3;", "not '-3'", ""},
      {"options cpucount=2.5;", "not '2.5'", ""},
      {"options cpucount;", "and no value is given", ""},
      {"options cpucount=;", "and no value is given", ""},
      {"options cpucount='6';", "", "6"},
      {"options cpucount=5000;", "", "1024"},
  };
  for (const auto& c : cases) {
    qax::Program p = qax::ReadProgram(std::string("\n  ") + c.statement + "\nproc talvorn data=x; model y=x; run;\n", "/");
    std::string kept;
    for (const auto& [name, value] : p.options) {
      if (name == "CPUCOUNT") kept = value;
    }
    // A refused value is not recorded at all, so kept stays empty. The value 5000 is recorded as
    // 1024 and is no error.
    EXPECT_EQ(kept, c.kept) << c.statement;
    if (*c.says == '\0') {
      EXPECT_TRUE(p.errors.empty()) << c.statement << ": " << p.errors[0].message;
      continue;
    }
    ASSERT_EQ(p.errors.size(), 1u) << c.statement;
    EXPECT_EQ(p.errors[0].line, 2) << c.statement;
    // The column is that of the statement, even where the bad option follows another one, as in
    // the case with threads.
    EXPECT_EQ(p.errors[0].column, 3) << c.statement;
    EXPECT_NE(p.errors[0].message.find("The OPTIONS statement: CPUCOUNT takes a whole number from 1 to 1024"),
              std::string::npos)
        << p.errors[0].message;
    EXPECT_NE(p.errors[0].message.find(c.says), std::string::npos) << p.errors[0].message;
  }
}

}  // namespace
