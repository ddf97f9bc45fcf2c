// The variance-method options of the procedure statement and of the
// REPWEIGHTS statement, from program text through the host parser and
// statement processing to the replication design record and the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "tests/replication_text/replication_text_harness.h"

namespace {

using replication_text::Harness;
using replication_text::Outcome;

// Values expected in the design record's method field.
constexpr int32_t kTaylor = 1, kJackknife = 2, kBrr = 6;

// Two strata of two clusters each; w the sampling weight; r1-r4 four
// replicate weights; c a character variable.
const char kData[] =
    "y,x,st,cl,w,r1,r2,r3,r4,c\n"
    "1,2,1,1,1,0,2,2,2,a\n"
    "2,3,1,2,2,2,0,2,2,b\n"
    "3,5,2,3,1,2,2,0,2,a\n"
    "4,4,2,4,2,2,2,2,0,b\n";

// A Hadamard matrix of order 4 (Sylvester), one row per replicate.
const char kHadamard[] =
    "h1,h2,h3,h4\n"
    "1,1,1,1\n"
    "1,-1,1,-1\n"
    "1,1,-1,-1\n"
    "1,-1,-1,1\n";

// GoogleTest builds a new fixture for every test, so each test starts its own host with freshly
// written CSV files, while the rows of one test's table share them.
class ReplicationText : public ::testing::Test {
 protected:
  // The coefficient files differ on purpose: jk.csv has one row for each of four replicates,
  // coef.csv a single row, nocoef.csv no coefficient column, and jkby.csv a y column whose values
  // match those of d.csv for BY processing.
  ReplicationText()
      : harness_({{"d.csv", kData},
                  {"had.csv", kHadamard},
                  {"jk.csv", "JKCoefficient\n0.25\n0.5\n0.75\n1\n"},
                  {"coef.csv", "Coefficient\n0.3\n"},
                  {"nocoef.csv", "alpha\n0.3\n"},
                  {"jkby.csv", "y,JKCoefficient\n1,0.5\n2,0.5\n3,0.5\n4,0.5\n"}}) {}
  // Options land in the procedure statement and the body goes before the MODEL statement, so a
  // body must carry its own semicolons.
  Outcome run(const std::string& procOptions, const std::string& body) {
    return harness_.run("proc talvorn data=d " + procOptions + ";\n" + body + "\nmodel y = x;\nrun;\n");
  }
  Harness harness_;
};

// Looks at the first line with this message only, and is false when the message is absent.
bool IsError(const Outcome& o, int32_t group, int32_t number) {
  const qax::LogLine* l = o.line(group, number);
  return l != nullptr && l->level == "ERROR";
}

// Whether a data set's name holds `part` (upper case), or, for an empty
// `part`, whether there is no data set.
bool NameHas(std::string name, const char* part) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values
  // other than EOF.
  for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return *part == '\0' ? name.empty() : name.find(part) != std::string::npos;
}

// Statement processing goes on after the set-up with every method: no
// ERROR, a code of at most 4.
void ExpectEnding(const Outcome& o, bool replicated) {
  // A failed ASSERT here leaves only this helper; the calling test carries on with its own checks.
  ASSERT_TRUE(o.haveDesign);
  EXPECT_LE(o.result, 4) << (replicated ? "a replication method" : "Taylor");
  for (const qax::LogLine& l : o.log) EXPECT_NE(l.level, "ERROR") << l.text;
}

// A null methodName marks a Taylor row, whose result must be exactly 0, while replication rows may
// return up to 4. The stratified jackknife flag follows the STRATA statement: the row with only
// CLUSTER expects 0, the rows with STRATA expect 1. Taylor is chosen both by name and by default,
// and varMethodGiven tells the two apart.
TEST_F(ReplicationText, VarMethodSelectsMethod) {
  struct Case {
    const char* option;
    const char* body;
    int32_t method;
    uint8_t varMethodGiven;
    uint8_t stratifiedJackknife;
    const char* methodName;  // null for Taylor
  } cases[] = {
      {"", "", kTaylor, 0, 0, nullptr},
      {"", "strata st; cluster cl;", kTaylor, 0, 0, nullptr},
      {"varmethod=taylor", "strata st;", kTaylor, 1, 0, nullptr},
      {"varmethod=jackknife", "strata st; cluster cl;", kJackknife, 1, 1, "Jackknife"},
      {"varmethod=jk", "cluster cl;", kJackknife, 1, 0, "Jackknife"},
      {"method=jk", "strata st;", kJackknife, 1, 1, "Jackknife"},
      {"varmethod=brr", "strata st;", kBrr, 1, 0, "Balanced repeated replication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " | " + c.body);
    const Outcome o = run(c.option, c.body);
    ExpectEnding(o, c.methodName != nullptr);
    if (c.methodName == nullptr) {
      EXPECT_EQ(o.result, 0);
    }
    EXPECT_EQ(o.design.method, c.method);
    EXPECT_EQ(o.design.procedureCode, 2);
    EXPECT_GT(o.design.inputName.length, 0);
    EXPECT_EQ(o.design.varMethodGiven, c.varMethodGiven);
    EXPECT_EQ(o.design.stratifiedJackknife, c.stratifiedJackknife);
    EXPECT_EQ(o.design.fayRequested, 0);
    EXPECT_EQ(o.design.fayEpsilon, 0.0);
    EXPECT_EQ(o.design.repWeights, 0);
  }
}

// The design reader is expected exactly where there is no CLUSTER statement, and the weight record
// exactly where there is a WEIGHT statement. The cluster key also counts the strata variables, so
// "strata st; cluster cl;" gives 1 strata variable and 2 key variables, while "cluster cl;" alone
// gives 0 and 1. Naming st twice still counts as one variable.
TEST_F(ReplicationText, ReplicationReadersFollowStrataAndCluster) {
  struct Case {
    const char* option;
    const char* body;
    bool strata, cluster, design, weight;
    int32_t strataVars, clusterKeyVars;
  } cases[] = {
      {"varmethod=jk", "strata st; cluster cl; weight w;", true, true, false, true, 1, 2},
      {"varmethod=jk", "cluster cl;", false, true, false, false, 0, 1},
      {"varmethod=jk", "strata st;", true, false, true, false, 1, 0},
      {"varmethod=brr", "strata st st; weight w;", true, false, true, true, 1, 0},
      {"varmethod=jk", "", false, false, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " | " + c.body);
    const Outcome o = run(c.option, c.body);
    ExpectEnding(o, true);
    EXPECT_EQ(o.haveStrataReader, c.strata);
    EXPECT_EQ(o.haveClusterReader, c.cluster);
    EXPECT_EQ(o.haveDesignReader, c.design);
    EXPECT_EQ(o.haveWeightRecord, c.weight);
    EXPECT_EQ(o.design.strataVarCount, c.strataVars);
    EXPECT_EQ(o.design.clusterKeyVarCount, c.clusterKeyVars);
    // Levels are checked as soon as either statement is present; with neither, the flag must be 0.
    EXPECT_EQ(o.design.checkDesignLevels, c.strata || c.cluster);
  }
}

// REPS= is accepted from 2 to 1048576, and both neighbours, 1 and 1048577, are refused with 2260.
// FAY= is accepted from 0 up to but not including 1, so 0.999 passes and 1 gives 2262. FAY without
// a value means 0.5. Since 2147483647 still fits an int32_t, it gets past the host parser and is
// refused by the set-up.
TEST_F(ReplicationText, BrrRepsFayAndPrinth) {
  struct Case {
    const char* option;
    // -1 means that no REPS= was given and the count is still open; a refused REPS= or FAY= leaves
    // 0 instead.
    int32_t replicates;     // replicateCount and requestedReplicates
    uint8_t fayRequested;
    double fayEpsilon;
    int32_t printHadamard;  // slot 5 after the set-up
    int32_t code;           // ParseStatements' result
    int32_t error;          // 836 ERROR of the set-up, 0 none
  } cases[] = {
      {"varmethod=brr", -1, 0, 0.0, 0, 0, 0},
      {"varmethod=brr(reps=8)", 8, 0, 0.0, 0, 0, 0},
      {"varmethod=brr(reps=2)", 2, 0, 0.0, 0, 0, 0},
      {"varmethod=brr(reps=1048576)", 1048576, 0, 0.0, 0, 0, 0},
      {"varmethod=brr(reps=1)", 0, 0, 0.0, 0, 3000, 2260},
      {"varmethod=brr(reps=0)", 0, 0, 0.0, 0, 3000, 2260},
      {"varmethod=brr(reps=1048577)", 0, 0, 0.0, 0, 3000, 2260},
      {"varmethod=brr(fay)", -1, 1, 0.5, 0, 0, 0},
      {"varmethod=brr(fay=0.3 reps=6)", 6, 1, 0.3, 0, 0, 0},
      {"varmethod=brr(fay=0)", -1, 1, 0.0, 0, 0, 0},
      {"varmethod=brr(fay=0.999)", -1, 1, 0.999, 0, 0, 0},
      {"varmethod=brr(fay=1)", 0, 1, 1.0, 0, 3000, 2262},
      {"varmethod=brr(fay=2.5)", 0, 1, 2.5, 0, 3000, 2262},
      {"varmethod=brr(reps=2147483647)", 0, 0, 0.0, 0, 3000, 2260},
      {"varmethod=brr(printh)", -1, 0, 0.0, 1, 0, 0},
      {"varmethod=brr(printh, fay=0.25, reps=4)", 4, 1, 0.25, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const Outcome o = run(c.option, "strata st;");
    ASSERT_TRUE(o.haveDesign);
    EXPECT_EQ(o.result, c.code);
    EXPECT_EQ(o.design.method, kBrr);
    EXPECT_EQ(o.design.replicateCount, c.replicates);
    EXPECT_EQ(o.design.requestedReplicates, o.design.replicateCount);
    EXPECT_EQ(o.design.fayRequested, c.fayRequested);
    // Compared without tolerance. A refused value stays in the record too: fay=2.5 ends with 2262
    // and fayEpsilon 2.5.
    EXPECT_EQ(o.design.fayEpsilon, c.fayEpsilon);
    EXPECT_EQ(o.design.optionIndex[5], c.printHadamard);
    EXPECT_TRUE(o.hadamardName.empty());
    // ExpectEnding rejects any ERROR line, so it can be applied only to the accepted rows.
    if (c.error != 0) {
      EXPECT_TRUE(IsError(o, 836, c.error));
    } else {
      ExpectEnding(o, true);
    }
  }
}

// PRINTH and FAY mean nothing without BRR: the grammar offers them only
// inside BRR( ), and a Taylor step keeps them clear.
TEST_F(ReplicationText, DebugSwitchAndTaylorClearsBrrSwitches) {
  // DEBUGBRR sets slot 4 whatever the method, so it is tried with Taylor here and with BRR below;
  // slot 5, the PRINTH switch, must stay 0.
  const Outcome taylor = run("varmethod=taylor debugbrr", "strata st;");
  EXPECT_EQ(taylor.result, 0);
  EXPECT_EQ(taylor.design.optionIndex[4], 1);
  EXPECT_EQ(taylor.design.optionIndex[5], 0);
  EXPECT_EQ(taylor.design.fayRequested, 0);
  const Outcome brr = run("varmethod=brr(reps=4) debugbrr", "strata st;");
  ExpectEnding(brr, true);
  EXPECT_EQ(brr.design.optionIndex[4], 1);
}

// The matrix has 4 rows. Without REPS= the count is taken from them, with a NOTE. REPS=2 uses
// fewer rows than there are and gives a WARNING and code 4; REPS=4 matches and logs none of the
// three messages. REPS=8 asks for more rows than exist and ends with 1012, the count staying 8. H=
// works as a short form of HADAMARD=.
TEST_F(ReplicationText, BrrHadamardRowsAgainstReps) {
  struct Case {
    const char* option;
    int32_t replicates;
    int32_t code;
    int32_t message;  // 836 line about the rows
    const char* level;
  } cases[] = {
      {"varmethod=brr(hadamard=had)", 4, 0, 2285, "NOTE"},
      {"varmethod=brr(h=had reps=2)", 2, 4, 2282, "WARNING"},
      {"varmethod=brr(hadamard=had reps=4)", 4, 0, 0, nullptr},
      {"varmethod=brr(hadamard=had reps=8)", 8, 1012, 2284, "ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const Outcome o = run(c.option, "strata st;");
    ASSERT_TRUE(o.haveDesign);
    EXPECT_EQ(o.result, c.code);
    EXPECT_EQ(o.design.replicateCount, c.replicates);
    EXPECT_EQ(o.design.requestedReplicates, c.replicates);
    EXPECT_EQ(o.design.hadamardVarCount, 4);
    // The name kept for messages is the data set's own.
    EXPECT_FALSE(o.hadamardName.empty());
    // The name is built from its stored length, so the comparison does not depend on a terminating
    // null in the text.
    EXPECT_EQ(std::string(o.design.hadamardName.text, static_cast<size_t>(o.design.hadamardName.length)), o.hadamardName);
    // At most one of the three row messages may appear, so the two that do not belong to a case
    // are checked to be absent as well.
    for (int32_t m : {2282, 2284, 2285}) EXPECT_EQ(o.hasMessage(836, m), m == c.message) << m;
    if (c.message != 0) {
      EXPECT_EQ(o.line(836, c.message)->level, c.level);
    }
    if (c.code == 3000) {
      ExpectEnding(o, true);
    } else {
    }
  }
}

// The flag in the record and the name read from the opened data set are checked separately, so a
// flag without its data set, or the reverse, fails. An empty expected name requires that no data
// set is there at all. OUTWEIGHTS= is tried under both methods, OUTJKCOEFS= only under the
// jackknife.
TEST_F(ReplicationText, OutputDataSetsGoWithTheirMethod) {
  struct Case {
    const char* option;
    uint8_t outWeights;
    const char* outWeightsName;  // substring of the data set's name, "" none
    uint8_t outJkCoefs;
    const char* outJkCoefsName;
  } cases[] = {
      {"varmethod=jk(outweights=ow)", 1, "OW", 0, ""},
      {"varmethod=jk(outjkcoefs=oc)", 0, "", 1, "OC"},
      {"varmethod=jk(outjkcoefs=oc, outweights=ow)", 1, "OW", 1, "OC"},
      {"varmethod=brr(outweights=ow)", 1, "OW", 0, ""},
      {"varmethod=brr", 0, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const Outcome o = run(c.option, "strata st; cluster cl;");
    ExpectEnding(o, true);
    EXPECT_EQ(o.design.outWeights, c.outWeights);
    EXPECT_EQ(o.design.outJkCoefs, c.outJkCoefs);
    EXPECT_TRUE(NameHas(o.outWeightsName, c.outWeightsName)) << o.outWeightsName;
    EXPECT_TRUE(NameHas(o.outJkCoefsName, c.outJkCoefsName)) << o.outJkCoefsName;
  }
}

// The replicate count comes from the number of REPWEIGHTS variables: with REPS=8 and r1-r4 it is
// 4, and 210 warns that the option lost. HADAMARD=, PRINTH, STRATA and CLUSTER are likewise
// overruled with a warning each. Without DF= the degrees of freedom equal the count. With no
// VARMETHOD= the method is the jackknife, and 224 appears if no coefficients are given either.
TEST_F(ReplicationText, RepWeightsCountAndDf) {
  struct Case {
    const char* option;
    const char* body;
    int32_t method;
    int32_t replicates;
    uint8_t dfGiven;
    double df;
    std::vector<int32_t> warnings;  // 836 WARNINGs expected
  } cases[] = {
      {"", "repweights r1-r4;", kJackknife, 4, 0, 4.0, {224, 360}},
      {"", "repweights r1 r2 r3; weight w;", kJackknife, 3, 0, 3.0, {224}},
      {"", "repweights r1-r4 / df=3; weight w;", kJackknife, 4, 1, 3.0, {224}},
      {"", "repweights r1-r4 / df=2.5; weight w;", kJackknife, 4, 1, 2.5, {224}},
      {"varmethod=jk", "repweights r1-r4; weight w;", kJackknife, 4, 0, 4.0, {}},
      {"varmethod=brr", "repweights r1 r2; weight w;", kBrr, 2, 0, 2.0, {}},
      {"varmethod=brr(reps=8)", "repweights r1-r4; weight w;", kBrr, 4, 0, 4.0, {210}},
      {"varmethod=brr(hadamard=had)", "repweights r1-r4; weight w;", kBrr, 4, 0, 4.0, {214}},
      {"varmethod=brr(printh)", "repweights r1-r4; weight w;", kBrr, 4, 0, 4.0, {212}},
      {"varmethod=jk", "repweights r1-r4; weight w; strata st; cluster cl;", kJackknife, 4, 0, 4.0, {226, 227}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " | " + c.body);
    const Outcome o = run(c.option, c.body);
    ExpectEnding(o, true);
    EXPECT_EQ(o.design.repWeights, 1);
    EXPECT_EQ(o.design.method, c.method);
    EXPECT_EQ(o.design.replicateCount, c.replicates);
    EXPECT_EQ(o.design.requestedReplicates, c.replicates);
    EXPECT_EQ(o.design.repWeightsDfGiven, c.dfGiven);
    EXPECT_EQ(o.design.repWeightsDf, c.df);
    EXPECT_EQ(o.design.stratifiedJackknife, 0);
    // Holds for the last row as well: its STRATA and CLUSTER statements are parsed, but with
    // replicate weights they produce no readers.
    EXPECT_FALSE(o.haveStrataReader);
    EXPECT_FALSE(o.haveClusterReader);
    EXPECT_TRUE(o.haveDesignReader);
    EXPECT_TRUE(o.hadamardName.empty());
    // The flag and warning 360 must agree; of these rows only the first, which has no WEIGHT
    // statement, expects them.
    EXPECT_EQ(o.design.repWeightsWithoutWeight, o.hasMessage(836, 360));
    // Every message in this list is checked in every row, so a warning that turns up where it is
    // not expected fails too.
    for (int32_t m : {210, 212, 214, 224, 226, 227, 360}) {
      const bool expected = std::find(c.warnings.begin(), c.warnings.end(), m) != c.warnings.end();
      EXPECT_EQ(o.hasMessage(836, m), expected) << m;
      if (expected) {
        EXPECT_EQ(o.line(836, m)->level, "WARNING") << m;
      }
    }
    // PRINTH is switched off again when replicate weights are given, even in the row that asks for
    // it.
    EXPECT_EQ(o.design.optionIndex[5], 0);
  }
}

TEST_F(ReplicationText, RepWeightsRefusals) {
  struct Case {
    const char* option;
    const char* body;
    int32_t group, message;  // the ERROR
    int32_t code;
  } cases[] = {
      {"", "repweights r1; weight w;", 836, 2070, 3000},
      {"", "repweights r1 r2 r1; weight w;", 836, 362, 3000},
      {"", "repweights r1-r4 / df=0; weight w;", 836, 200, 3000},
      {"", "repweights r1-r4 / df=1e-9; weight w;", 836, 200, 3000},
      {"", "repweights r1-r4 / df=.; weight w;", 836, 200, 3000},
      {"varmethod=taylor", "repweights r1-r4; weight w;", 836, 222, 1012},
      {"varmethod=jk(outweights=ow)", "repweights r1-r4; weight w;", 626, 117, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " | " + c.body);
    const Outcome o = run(c.option, c.body);
    ASSERT_TRUE(o.haveDesign);
    EXPECT_EQ(o.result, c.code);
    EXPECT_TRUE(IsError(o, c.group, c.message));
    // The statement is recorded before the refusal, so the flag is 1 although processing failed.
    EXPECT_EQ(o.design.repWeights, 1);
  }
}

// A single value is spread over all replicates, so 0.5 becomes four times 0.5, and coef.csv with
// its one row gives four times 0.3. A longer list must match the count: two values for r1-r4 give
// 300. Zeros are allowed, negatives are not, with 303 for a single value and 302 for a list. A
// data set may name its column JKCoefficient or Coefficient; nocoef.csv has neither and gives 330.
TEST_F(ReplicationText, RepWeightsJackknifeCoefficients) {
  struct Case {
    const char* body;
    int32_t code;
    std::vector<double> coefficients;  // empty: none given
    int32_t error;                     // 836 ERROR of the set-up, 0 none
    const char* coefData;              // substring of the JKCOEFS= data set's name, "" none
  } cases[] = {
      {"repweights r1-r4 / jkcoefs=0.5;", 0, {0.5, 0.5, 0.5, 0.5}, 0, ""},
      {"repweights r1-r4 / jkcoefs=0.1 0.2 0.3 0.4;", 0, {0.1, 0.2, 0.3, 0.4}, 0, ""},
      {"repweights r1-r4 / jkcoefs=(0.1 0.2 0.3 0.4) df=2;", 0, {0.1, 0.2, 0.3, 0.4}, 0, ""},
      {"repweights r1-r4 / jkcoefs=0 0 0 0;", 0, {0, 0, 0, 0}, 0, ""},
      {"repweights r1-r4 / jkcoefs=0.1 0.2;", 3000, {}, 300, ""},
      {"repweights r1-r4 / jkcoefs=-1;", 3000, {}, 303, ""},
      {"repweights r1-r4 / jkcoefs=0.1 -0.2 0.3 -0.4;", 3000, {}, 302, ""},
      {"repweights r1-r4 / jkcoefs=jk;", 0, {0.25, 0.5, 0.75, 1.0}, 0, "JK"},
      {"repweights r1-r4 / jkcoefs=coef;", 0, {0.3, 0.3, 0.3, 0.3}, 0, "COEF"},
      {"repweights r1-r4 / jkcoefs=nocoef;", 1008, {}, 330, "NOCOEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The WEIGHT statement is added to every body so that the warning about missing weights stays
    // out of these cases.
    const Outcome o = run("", std::string(c.body) + " weight w;");
    ASSERT_TRUE(o.haveDesign);
    EXPECT_EQ(o.result, c.code);
    EXPECT_FALSE(o.hasMessage(836, 224));  // coefficients were given
    if (c.error == 0) {
      ExpectEnding(o, true);
      EXPECT_EQ(o.design.method, kJackknife);
      EXPECT_EQ(o.givenCoefficients, c.coefficients);
    } else {
      EXPECT_TRUE(IsError(o, 836, c.error));
    }
    // Checked for refused rows too: the nocoef data set is already in the record when its missing
    // column is found.
    EXPECT_TRUE(NameHas(o.jkCoefName, c.coefData)) << o.jkCoefName;
  }
}

// With BY variables the coefficient data set is matched to the input by BY
// group and read later, and a value list need not hold one value per
// replicate: the missing ones are zero.
TEST_F(ReplicationText, JackknifeCoefficientsWithByGroups) {
  // The same list 0.1 0.2 that gives error 300 without BY is filled up here to 0.1, 0.2, 0, 0. For
  // jkby the record says per group and holds no coefficients yet. The jk data set has no y column
  // to match on, so it is refused with 1012, after the per-group flag was set.
  struct Case {
    const char* body;
    int32_t code;
    uint8_t perGroup;
    std::vector<double> coefficients;
    int32_t error;  // 0 none, else the ERROR of group 625
  } cases[] = {
      {"by y; repweights r1-r4 / jkcoefs=jkby; weight w;", 0, 1, {}, 0},
      {"by y; repweights r1-r4 / jkcoefs=0.1 0.2; weight w;", 0, 0, {0.1, 0.2, 0, 0}, 0},
      {"by y; repweights r1-r4 / jkcoefs=jk; weight w;", 1012, 1, {}, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Outcome o = run("", c.body);
    ASSERT_TRUE(o.haveDesign);
    EXPECT_EQ(o.result, c.code);
    EXPECT_EQ(o.design.byVarCount, 1);
    EXPECT_EQ(o.design.jkCoefPerGroup, c.perGroup);
    EXPECT_EQ(o.givenCoefficients, c.coefficients);
    EXPECT_FALSE(o.hasMessage(836, 300));
    if (c.error == 0) {
      ExpectEnding(o, true);
    } else {
      EXPECT_TRUE(IsError(o, 625, c.error));
    }
  }
}

// With BRR the coefficients are ignored with a warning.
TEST_F(ReplicationText, BrrIgnoresJackknifeCoefficients) {
  // Under the jackknife this same JKCOEFS=0.5 would yield four coefficients; here none may reach
  // the record.
  const Outcome o = run("varmethod=brr", "repweights r1-r4 / jkcoefs=0.5; weight w;");
  ExpectEnding(o, true);
  EXPECT_EQ(o.design.method, kBrr);
  EXPECT_EQ(o.line(836, 304)->level, "WARNING");
  EXPECT_TRUE(o.givenCoefficients.empty());
}

// A missing FAY= value is refused like one out of range.
TEST_F(ReplicationText, MissingFayValueRefused) {
  const Outcome o = run("varmethod=brr(fay=.)", "strata st;");
  EXPECT_EQ(o.result, 3000);
  EXPECT_TRUE(IsError(o, 836, 2262));
  // The missing value is kept as NaN, which is unequal to itself, so an equality check could not
  // confirm it.
  EXPECT_TRUE(std::isnan(o.design.fayEpsilon));
}

// Values the host parser cannot hand over (infinite, negative, fractional
// or too large for REPS=, a character replicate weight) end the step at
// parse time, before a design record exists.
TEST_F(ReplicationText, ParserRefusesUnrepresentableValues) {
  // 1e400 is beyond the largest double, and 2147483648 is one more than an int32_t holds. The
  // limits are split between two stages: a negative FAY= is stopped here with group 129, whereas
  // fay=1 or 2.5 reaches the set-up and gets an 836 message.
  struct Case {
    const char* option;
    const char* body;
    int32_t message;  // group 129
  } cases[] = {
      {"varmethod=brr(fay=1e400)", "strata st;", 10},
      {"", "repweights r1-r4 / df=1e400;", 10},
      {"varmethod=brr(fay=-0.5)", "strata st;", 29},  // needs a non-negative number
      {"varmethod=brr(reps=2.5)", "strata st;", 1},
      {"varmethod=brr(reps=-3)", "strata st;", 28},   // needs a positive number
      {"varmethod=brr(reps=2147483648)", "strata st;", 1},
      {"", "repweights r1 c; weight w;", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " | " + c.body);
    const Outcome o = run(c.option, c.body);
    EXPECT_FALSE(o.haveDesign);
    EXPECT_TRUE(IsError(o, 129, c.message));
    // The step's own code is checked here, as it is set however the step ended.
    EXPECT_GT(o.stepCode, 4);
  }
}

// The same REPS=4 is accepted elsewhere once a STRATA statement is present. Only BRR that builds
// its own replicates needs strata; with REPWEIGHTS it runs without them.
TEST_F(ReplicationText, BrrNeedsStrataVariables) {
  const Outcome o = run("varmethod=brr(reps=4)", "");
  EXPECT_EQ(o.result, 3000);
  EXPECT_TRUE(IsError(o, 836, 2250));
}

// TOTAL= and RATE= cost a warning, not the step: the message differs by option and method, and its
// text must name the method in full, not as the keyword typed in the program.
TEST_F(ReplicationText, TotalAndRateIgnoredByReplication) {
  struct Case {
    const char* option;
    int32_t message;
    const char* methodName;
  } cases[] = {
      {"varmethod=jk total=100", 230, "Jackknife"},
      {"varmethod=brr rate=0.1", 232, "Balanced repeated replication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const Outcome o = run(c.option, "strata st;");
    ExpectEnding(o, true);
    const qax::LogLine* l = o.line(836, c.message);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->level, "WARNING");
    EXPECT_NE(l->text.find(c.methodName), std::string::npos) << l->text;
  }
}

}  // namespace
