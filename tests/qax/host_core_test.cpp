// The stand-in host's core: program reader, print dialect, messages,
// memory and module loading.
#include <gtest/gtest.h>

#include <cstdlib>

#include "qax/host.h"
#include "qax/print_dialect.h"
#include "qax/program.h"

namespace {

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
  ASSERT_TRUE(p.errors.empty()) << p.errors[0].message;
  ASSERT_EQ(p.steps.size(), 3u);
  EXPECT_EQ(p.steps[0].procedure, "TALVORN");
  EXPECT_EQ(p.steps[0].line, 5);
  ASSERT_EQ(p.steps[0].statements.size(), 3u);
  EXPECT_EQ(p.steps[0].statements[1].name, "MODEL");
  EXPECT_EQ(p.steps[0].statements[1].line, 6);
  // A comment stands as blanks, so the columns of what follows stay true.
  EXPECT_EQ(p.steps[0].statements[1].text, "model api00 = ell              meals");
  EXPECT_EQ(p.steps[0].terminator.name, "RUN");
  EXPECT_EQ(p.steps[1].terminator.name, "") << "ended by the next PROC";
  EXPECT_EQ(p.steps[0].statements[2].text, "title 'a;b'");
  EXPECT_EQ(p.steps[1].statements.size(), 2u) << "a step ends at the next PROC";
  EXPECT_EQ(p.steps[2].procedure, "OTHER");
  const std::vector<std::pair<std::string, std::string>> options = {
      {"CPUCOUNT", "4"}, {"THREADS", "NOTHREADS"}, {"DEBUG", "SYN SEM"}};
  EXPECT_EQ(p.options, options);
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
  const char format[] = "%1zThis is the %d  replication. %n%*s and %i%%";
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
  a[1].text = "STRTOT  ";
  a[1].length = 8;
  host.putMessage(0, 110, {a[0], a[1]});  // group 0 is 624
  EXPECT_EQ(host.stepLog()[2].level, "ERROR");
  EXPECT_NE(host.stepLog()[2].text.find("data set APISTRAT does not occur in data set STRTOT;"), std::string::npos);
}

TEST(HostMemory, BlocksAreZeroFilledAndReleasedWithTheStep) {
  qax::Host host;
  HostAllocator* main = host.root()->mainAllocator;
  for (uint32_t flags : {0x3006u, 0x3004u, 0x2002u}) {
    auto* block = static_cast<unsigned char*>(main->slots->allocate(main, 4096, flags));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0);
  }
  void* freed = main->slots->allocate(main, 16, 0x3006);
  main->slots->release(main, freed, -1, 4);
  HostAllocator* pool = host.memory().createPool();
  pool->slots->allocate(pool, 100, 0x3006);
  EXPECT_EQ(host.memory().liveBlocks(), 4);
  host.memory().destroyPool(pool);
  EXPECT_EQ(host.memory().liveBlocks(), 3);
  EXPECT_EQ(host.memory().releaseStep(), 3);
  EXPECT_EQ(host.memory().liveBlocks(), 0);
  host.memory().failAfter(1);
  EXPECT_NE(main->slots->allocate(main, 8, 0x3006), nullptr);
  EXPECT_EQ(main->slots->allocate(main, 8, 0x3006), nullptr);
}

// A step that leaves a callback entry behind is told so in its log; one
// that frees what it made is not.
TEST(HostCallbacks, AStepThatLeavesAnEntryIsReported) {
  qax::Host host;
  host.setEcho(false);
  static bool freeIt;
  static HostCallback* left;
  auto step = [] {
    qax::Host& h = qax::Host::current();
    const auto* kernel = static_cast<const HostKernelLibVector*>(h.root()->libraries[HostKernelLib]);
    const auto* runtime = static_cast<const HostRuntimeLibVector*>(h.root()->libraries[HostRuntimeLib]);
    HostCallback* entry = nullptr;
    kernel->MakeCallback(reinterpret_cast<void*>(&std::abort), &entry, h.root()->mainTask, nullptr);
    if (freeIt) {
      runtime->FreeCallback(entry);
    } else {
      left = entry;
    }
    h.endProcedure(0);
  };
  for (bool release : {false, true}) {
    freeIt = release;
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
    EXPECT_LT(host.loadModule(bad, &handle), 0) << bad;
    EXPECT_EQ(handle, nullptr);
  }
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
    host.setOption("cpucount", c.given);
    EXPECT_EQ(host.option("CPUCOUNT"), c.kept) << c.given;
  }
}

}  // namespace
