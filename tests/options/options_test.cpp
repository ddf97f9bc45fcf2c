// Statement processing from program text to the procedure context and the
// log, with the real host parser over CSV data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/options/options_harness.h"

namespace {

using options_test::Harness;
using options_test::Outcome;

// y x (numeric), g (character, widths 1 and 5), h (numeric), st (character
// of 3), cl (numeric), w (numeric).
const char kData[] =
    "y,x,g,h,st,cl,w\n"
    "1,2,a,1,aaa,1,1\n"
    "2,3,bbbbb,2,bbb,2,2\n"
    "3,5,a,1,aaa,3,1\n"
    "4,4,bbbbb,2,bbb,4,2\n";

class Options : public ::testing::Test {
 protected:
  Options() : harness_(std::vector<std::pair<std::string, std::string>>{{"d.csv", kData}}) {}
  Outcome run(const std::string& procOptions, const std::string& body) {
    // The line break after the PROC statement keeps the body's line numbers the same whatever the
    // options are; the expected message positions depend on it.
    return harness_.run("proc talvorn data=d " + procOptions + ";\n" + body + "\nrun;\n");
  }
  Harness harness_;
};

// Gives the bit pattern of a double, so that a replaced alpha must match its limit to the last
// bit. The memcpy avoids reading a double through a pointer of another type.
uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The bounds 0 and 1 are not refused: the step goes on with a value just inside the range, a
// warning and code 4. Each bound has its own message, and the other one must stay away.
TEST_F(Options, AlphaDefaultsAndBounds) {
  struct Case {
    const char* option;
    uint64_t alphaBits;
    int32_t code;
    int32_t message;  // 0: none of 75 and 76
  } cases[] = {
      {"", Bits(0.05), 0, 0},
      {"alpha=0.1", Bits(0.1), 0, 0},
      {"alpha=0", 0x3E46A09E667F3BCEull, 4, 75},
      {"alpha=1", 0x3FEFFFFFFA57D866ull, 4, 76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const Outcome o = run(c.option, "model y = x;");
    EXPECT_EQ(o.result, c.code);
    EXPECT_EQ(Bits(o.ctx.alpha), c.alphaBits);
    EXPECT_EQ(o.hasMessage(624, 75), c.message == 75);
    EXPECT_EQ(o.hasMessage(624, 76), c.message == 76);
  }
}

// Without the option each key variable has its natural width, 3 and 12. The bare keyword stores 0
// and gives both variables 12, while truncate=5 gives both 5, which widens st and cuts h. The key
// length is the sum of the widths: 15, 24 and 10.
TEST_F(Options, TruncateLengthAndKeyWidths) {
  struct Case {
    const char* option;
    int32_t truncateLength;
    int32_t code;
    std::vector<uint32_t> widths;  // st, then h: natural widths 3 and 12
  } cases[] = {
      {"", -1, 0, {3, 12}},
      {"truncate", 0, 0, {12, 12}},
      {"truncate=5", 5, 0, {5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const Outcome o = run(c.option, "strata st h; model y = x;");
    EXPECT_EQ(o.result, c.code);
    EXPECT_EQ(o.ctx.truncateLength, c.truncateLength);
    EXPECT_EQ(o.strataWidths, c.widths);
    EXPECT_EQ(o.strataKeyLength, c.widths[0] + c.widths[1]);
    EXPECT_EQ(o.strataEffect, "STRATA");
    EXPECT_EQ(o.strataGiven, 1);
    // With TRUNCATE each strata variable warns when a value is cut; without
    // it no warning is wanted.
    const uint32_t note = c.truncateLength >= 0 ? 1161 : 0;
    EXPECT_EQ(o.strataNotes, (std::vector<uint32_t>{note, note}));
    EXPECT_EQ(o.strataWarned, (std::vector<uint8_t>{c.truncateLength < 0, c.truncateLength < 0}));
  }
}

// A written length of 0 is refused although the bare keyword stores 0, so the stored 0 cannot come
// from truncate=0. 40000 tests the upper end.
TEST_F(Options, TruncateOutsideItsRangeIsRefused) {
  for (const char* option : {"truncate=0", "truncate=40000"}) {
    SCOPED_TRACE(option);
    const Outcome o = run(option, "strata st; model y = x;");
    EXPECT_EQ(o.result, 3000);
    EXPECT_TRUE(o.hasMessage(624, 9142));
  }
}

// No ORDER= and order=formatted store the same letter, so the context does not tell whether the
// option was written.
TEST_F(Options, OrderChoices) {
  struct Case {
    const char* option;
    int32_t letter;
  } cases[] = {{"", 'M'}, {"order=data", 'D'}, {"order=freq", 'F'}, {"order=internal", 'I'}, {"order=formatted", 'M'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const Outcome o = run(c.option, "model y = x;");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.ctx.orderCode, c.letter);
  }
}

// A rate above 1 is read as a percentage: 5 becomes 0.05 and 100 becomes 1. A rate of 1 is already
// the whole and not one percent. A rate or total of 0 leaves fpcApplied at 0 but still sets
// rateAdjust, which is 0 only with norateadj or when neither option is given.
TEST_F(Options, RateAndTotalNumbers) {
  struct Case {
    const char* option;
    int32_t code;
    double rate;
    double total;
    uint8_t fpc;
    uint8_t rateAdjust;
  } cases[] = {
      {"rate=5", 0, 0.05, 0, 1, 1},
      {"rate=1", 0, 1, 0, 1, 1},
      {"rate=0.2", 0, 0.2, 0, 1, 1},
      {"rate=100", 0, 1, 0, 1, 1},
      {"rate=0", 0, 0, 0, 0, 1},
      {"rate=5 norateadj", 0, 0.05, 0, 1, 0},
      {"total=500", 0, 0, 500, 1, 1},
      {"total=0", 0, 0, 0, 0, 1},
      {"", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const Outcome o = run(c.option, "model y = x;");
    EXPECT_EQ(o.result, c.code);
    EXPECT_DOUBLE_EQ(o.ctx.rateValue, c.rate);
    EXPECT_DOUBLE_EQ(o.ctx.totalValue, c.total);
    EXPECT_EQ(o.ctx.fpcApplied, c.fpc);
    EXPECT_EQ(o.ctx.rateAdjust, c.rateAdjust);
  }
}

// 100.5 lies just past the largest percentage, and total=. is a missing value. Giving both options
// is an error of its own even though each number is valid alone. All of these end with 3000, not
// with the 4 of a warning.
TEST_F(Options, RateAndTotalOutOfRangeOrTogetherAreRefused) {
  struct Case {
    const char* option;
    int32_t message;
  } cases[] = {
      {"rate=150", 9140}, {"rate=100.5", 9140}, {"total=.", 9141}, {"rate=5 total=100", 142},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const Outcome o = run(c.option, "model y = x;");
    EXPECT_EQ(o.result, 3000);
    EXPECT_TRUE(o.hasMessage(624, c.message));
  }
}

// usecleandata alone clears directInput. Together with missing it has no effect, and the flags are
// those of missing alone.
TEST_F(Options, InputFlags) {
  struct Case {
    const char* option;
    uint8_t directInput;
    uint8_t noMcar;
    uint8_t missingAsLevel;
  } cases[] = {
      {"", 1, 0, 0}, {"missing", 1, 0, 1}, {"usecleandata", 0, 0, 0}, {"missing usecleandata", 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const Outcome o = run(c.option, "model y = x;");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.ctx.directInput, c.directInput);
    EXPECT_EQ(o.ctx.noMcar, c.noMcar);
    EXPECT_EQ(o.ctx.missingAsLevel, c.missingAsLevel);
  }
}

TEST_F(Options, RateDataSetAndNumberTogetherAreRefused) {
  // The rate data set needs a second file, so this test builds its own harness instead of using
  // the fixture's.
  Harness harness(std::vector<std::pair<std::string, std::string>>{{"d.csv", kData}, {"r.csv", "st,_RATE_\naaa,0.1\nbbb,0.2\n"}});
  const Outcome data = harness.run("proc talvorn data=d rate=r; strata st; model y = x; run;");
  EXPECT_EQ(data.result, 0);
  // The pointer is only compared with null, because what it pointed to ended with the step.
  EXPECT_NE(data.ctx.rateDataSet, nullptr);
  EXPECT_EQ(data.ctx.fpcApplied, 1);
  const Outcome both = harness.run("proc talvorn data=d rate=r rate=5; strata st; model y = x; run;");
  EXPECT_EQ(both.result, 3000);
  // This conflict is reported in group 626, unlike that of rate= with total=, which is in group
  // 624.
  EXPECT_TRUE(both.hasMessage(626, 121));
}

TEST_F(Options, SecondModelIsDroppedWithOneWarning) {
  const Outcome o = run("", "model y = x;\nmodel x h = y;");
  EXPECT_EQ(o.result, 4);
  EXPECT_EQ(o.count(624, 10), 1);
  // The dropped statement names two responses, x and h, so a count of 1 shows that the first MODEL
  // was kept.
  EXPECT_EQ(o.ctx.responseCount, 1);
}

TEST_F(Options, SecondWeightIsDroppedWithAWarning) {
  const Outcome o = run("", "weight w;\nweight h;\nmodel y = x;");
  EXPECT_EQ(o.result, 4);
  EXPECT_EQ(o.count(624, 11), 1);
}

TEST_F(Options, SeveralOutputStatementsWarn) {
  // The two statements ask for different variables, so the names show which statement took effect.
  const Outcome o = run("", "model y = x;\noutput out=o1 p;\noutput out=o2 residual;");
  EXPECT_EQ(o.result, 4);
  EXPECT_TRUE(o.hasMessage(624, 9144));
  // The last one is defined.
  EXPECT_EQ(o.outputNames, (std::vector<std::string>{"", "_RESIDUAL_", "", "", "", ""}));
}

// With method 2 the step overrides vadjust=none, warns with 187 and stores 1, the value that
// vadjust=df gives; nomcar is cleared with message 242 of group 625. Method 6 reports the same
// override under 189. Both runs end with the warning code 4.
TEST_F(Options, ReplicationMethodsOverrideTaylorOptions) {
  options_test::Replication jackknife;
  jackknife.method = 2;
  const Outcome o = harness_.run("proc talvorn data=d nomcar; cluster cl; model y = x / vadjust=none; run;", jackknife);
  EXPECT_EQ(o.result, 4);
  EXPECT_TRUE(o.hasMessage(624, 187));
  EXPECT_EQ(o.varianceAdjust, 1);
  EXPECT_TRUE(o.hasMessage(625, 242));
  EXPECT_EQ(o.ctx.noMcar, 0);
  EXPECT_EQ(o.ctx.noCollapse, 1);
  EXPECT_EQ(o.ctx.varianceMethod, 2);
  options_test::Replication brr;
  brr.method = 6;
  const Outcome b = harness_.run("proc talvorn data=d; model y = x / vadjust=none; run;", brr);
  EXPECT_EQ(b.result, 4);
  EXPECT_TRUE(b.hasMessage(624, 189));
}

// MODEL asks for 3 degrees of freedom and the replicate weights bring 12. The two numbers differ
// so that the surviving one tells its source, and the loss of df=3 is warned about with 164.
TEST_F(Options, ReplicateWeightsWithTheirOwnDegreesOfFreedom) {
  options_test::Replication weights;
  weights.method = 2;
  weights.repWeights = 1;
  weights.repWeightsDfGiven = 1;
  weights.repWeightsDf = 12;
  const Outcome o = harness_.run("proc talvorn data=d; strata st; cluster cl; model y = x / df=3; run;", weights);
  EXPECT_EQ(o.result, 4);
  EXPECT_TRUE(o.hasMessage(624, 164));
  EXPECT_DOUBLE_EQ(o.givenDf, 12);
  // Replicate weights from the data leave no strata key and no cluster design.
  EXPECT_EQ(o.strataEffect, "Intercept");
  EXPECT_FALSE(o.haveCluster);
}

TEST_F(Options, OutputWithDomainAddsTheDomainVariable) {
  const Outcome o = run("", "domain g; model y = x;\noutput out=o p;");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.outputNames, (std::vector<std::string>{"_PREDICTED_", "", "", "", "", "domain"}));
  // g: name 1, label none, width 5 (longest value) + 2.
  EXPECT_EQ(o.domainTextWidth, 1 + 5 + 2);
  // The header shows what reached the file: the input variables in their own order, then the
  // requested one, then the domain variable.
  std::ifstream in(harness_.folder() / "o.csv");
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "y,x,g,h,st,cl,w,_PREDICTED_,domain");
}

TEST_F(Options, ClassAfterModelEndsTheStep) {
  const Outcome o = run("", "model y = h;\nclass g;");
  // The step ends inside the parser, so the code arrives through TerminateProcedure and not as a
  // result.
  EXPECT_EQ(o.terminateCode, 2000);
  EXPECT_TRUE(o.hasMessage(624, 204));
}

// A misplaced or repeated statement is named in its message, at its own
// first word, whatever statement came before it and whichever alias it
// was written with. The body starts on line 2.
TEST_F(Options, MisplacedStatementsAreNamedAtTheirOwnPlace) {
  // Lines and columns count from 1. In the fifth case the first WEIGHT takes columns 1 to 9 and
  // CLASS takes 11 to 18, so the second WEIGHT starts at 20. The message gives the statement's
  // full name, so wgt is reported as WEIGHT.
  struct Case {
    const char* body;
    int32_t number;
    const char* where;
  } cases[] = {
      {"model y = x;\nclass g;", 204, "Line 3, column 1 (CLASS statement)"},
      {"model y = x;\nstrata st;\n  class g;", 204, "Line 4, column 3 (CLASS statement)"},
      {"class g;\nweight w;\nmodel y = g;\n    weight h;", 11, "Line 5, column 5 (WEIGHT statement)"},
      {"weight w;\nstrata st;\nwgt h;\nmodel y = x;", 11, "Line 4, column 1 (WEIGHT statement)"},
      {"weight w; class g; weight h;\nmodel y = g;", 11, "Line 2, column 20 (WEIGHT statement)"},
      {"strata st;\nmodel y = x;\ncluster cl;  model x = y;", 10, "Line 4, column 14 (MODEL statement)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Outcome o = run("", c.body);
    std::vector<std::string> texts;
    for (const qax::LogLine& line : o.log) {
      if (line.group == 624 && line.number == c.number) texts.push_back(line.text);
    }
    // One message per fault is required, and the assertion also guards the access to texts[0]
    // below.
    ASSERT_EQ(texts.size(), 1u);
    // The place is the part of the message before its first colon.
    EXPECT_EQ(texts[0].substr(0, texts[0].find(':')), c.where);
  }
}

// Since df=0 is refused, a stored givenDf of 0 means that DF= was not given.
TEST_F(Options, ModelDegreesOfFreedom) {
  const Outcome zero = run("", "model y = x / df=0;");
  EXPECT_EQ(zero.result, 3000);
  EXPECT_TRUE(zero.hasMessage(624, 162));
  const Outcome given = run("", "model y = x / df=7;");
  EXPECT_EQ(given.result, 0);
  EXPECT_DOUBLE_EQ(given.givenDf, 7);
  const Outcome absent = run("", "model y = x;");
  EXPECT_DOUBLE_EQ(absent.givenDf, 0);
}

TEST_F(Options, VarianceAdjustment) {
  const Outcome none = run("", "model y = x / vadjust=none;");
  EXPECT_EQ(none.result, 0);
  EXPECT_EQ(none.varianceAdjust, 3);
  const Outcome def = run("", "model y = x / vadjust=df;");
  EXPECT_EQ(def.varianceAdjust, 1);
}

// Without CLASS the solution is switched on unasked. With CLASS it stays off until the MODEL
// statement asks for it.
TEST_F(Options, SolutionIsForcedWithoutClass) {
  const Outcome without = run("", "model y = x;");
  EXPECT_EQ(without.solution, 1);
  const Outcome with = run("", "class g;\nmodel y = g;");
  EXPECT_EQ(with.result, 0);
  EXPECT_EQ(with.solution, 0);
  const Outcome asked = run("", "class g;\nmodel y = g / solution;");
  EXPECT_EQ(asked.solution, 1);
}

TEST_F(Options, StrataHolderWithoutStrataIsTheIntercept) {
  const Outcome o = run("", "model y = x;");
  ASSERT_TRUE(o.haveStrata);
  EXPECT_EQ(o.strataGiven, 0);
  EXPECT_EQ(o.strataEffect, "Intercept");
  EXPECT_TRUE(o.strataWidths.empty());
  EXPECT_FALSE(o.haveCluster);
}

// The key starts with the strata variable, followed by the cluster variables not yet in it, in
// their written order. The second mention of st is dropped, so four mentions give three key
// variables.
TEST_F(Options, ClusterKeyJoinsStrataAndNewClusterVariables) {
  const Outcome o = run("truncate=4", "strata st; cluster cl st h; model y = x;");
  EXPECT_EQ(o.result, 0);
  ASSERT_TRUE(o.haveCluster);
  EXPECT_EQ(o.clusterEffect, "CLUSTERS");
  EXPECT_EQ(o.clusterKeyCount, 3);
  EXPECT_EQ(o.clusterVars, (std::vector<std::string>{"st", "cl", "h"}));
  // The strata variable has its warning from the strata key.
  EXPECT_EQ(o.clusterNotes, (std::vector<uint32_t>{0, 1163, 1163}));
}

TEST_F(Options, MissingModelOrDependent) {
  const Outcome o = run("", "class g;");
  EXPECT_EQ(o.result, 3000);
}

// An option without a name gets its default name, while residual=r keeps the given one. The alpha
// of 1.5 is outside the range and ends as 0.05 without raising the result above 0.
TEST_F(Options, OutputNamesAndDefaults) {
  const Outcome o = run("", "model y = x;\noutput out=o p residual=r lclm stdp / alpha=1.5;");
  EXPECT_EQ(o.result, 0);
  ASSERT_TRUE(o.haveOutput);
  EXPECT_DOUBLE_EQ(o.outputAlpha, 0.05);
  EXPECT_EQ(o.outputNames, (std::vector<std::string>{"_PREDICTED_", "r", "", "_LCLM_", "_STD_", ""}));
}

// A new name may repeat neither another output name (r twice) nor a variable of the input data set
// (x).
TEST_F(Options, OutputDuplicateNamesAreRefused) {
  struct Case {
    const char* statement;
    const char* name;
  } cases[] = {
      {"output out=o p=r residual=r;", "r"},
      {"output out=o p=x;", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const Outcome o = run("", std::string("model y = x;\n") + c.statement);
    EXPECT_EQ(o.result, 3000);
    EXPECT_TRUE(o.hasMessage(624, 9143));
  }
}

// Five written terms leave three. The second g*h is a repeat and g*g folds into g, but h*g stays
// beside g*h because the order of its variables differs.
TEST_F(Options, DomainTermsAreDistinctAndKeepTheirOrder) {
  const Outcome o = run("", "domain g g*h g*h h*g g*g; model y = x;");
  EXPECT_EQ(o.result, 0);
  ASSERT_TRUE(o.haveDomain);
  EXPECT_EQ(o.domainTerms, 3);
  EXPECT_EQ(o.domainDistinct, 2);
  EXPECT_EQ(o.domainNames, (std::vector<std::string>{"g", "g*h", "h*g"}));
}

}  // namespace

namespace {

// The statement asks for residual, uclm, lclm, stdp and p, yet the file has predicted, standard
// error, lower, upper, residual. This is not the order of Outcome's outputNames either, where the
// residual comes second and the upper limit precedes the lower.
TEST_F(Options, OutputVariablesComeInAFixedOrder) {
  const Outcome o = run("", "model y = x;\noutput out=o residual=r uclm lclm stdp p / alpha=0.1;");
  ASSERT_EQ(o.result, 0);
  std::ifstream in(harness_.folder() / "o.csv");
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "y,x,g,h,st,cl,w,_PREDICTED_,_STD_,_LCLM_,_UCLM_,r");
}

}  // namespace
