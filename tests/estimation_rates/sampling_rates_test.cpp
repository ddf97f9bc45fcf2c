// Sampling rates and population totals from RATE= and TOTAL= numbers and
// data sets, through statement processing and the residual pass's calls,
// with the real host over CSV data.
#include <gtest/gtest.h>

#include <string>

#include "tests/estimation_rates/rates_harness.h"

namespace {

using rates_test::Harness;
using rates_test::Outcome;
using rates_test::Units;

// Strata st (character) and h (numeric) in step: a = 1 with 2
// observations, b = 2 with 3, c = 3 with 1.
const char kData[] =
    "y,x,st,h\n"
    "1,1,a,1\n"
    "2,2,a,1\n"
    "3,1,b,2\n"
    "4,3,b,2\n"
    "5,2,b,2\n"
    "6,1,c,3\n";

Outcome RunStep(const std::vector<std::pair<std::string, std::string>>& files, const std::string& options,
            const std::string& strata = "st", const Units& units = Units{}) {
  std::vector<std::pair<std::string, std::string>> all = {{"d.csv", kData}};
  all.insert(all.end(), files.begin(), files.end());
  Harness harness(all);
  const std::string strataStatement = strata.empty() ? "" : "strata " + strata + ";\n";
  return harness.run("proc talvorn data=d " + options + ";\n" + strataStatement + "model y = x;\nrun;\n", units);
}

TEST(TotalDataSet, MatchedByFormattedStratumText) {
  // Rows in another order than the strata; f_h = n_h / N_h.
  const Outcome o = RunStep({{"t.csv", "st,_TOTAL_\nc,8\na,20\nb,12\n"}}, "total=t");
  ASSERT_EQ(o.parseCode, 0);
  ASSERT_EQ(o.groups.size(), 1u);
  const auto& g = o.groups[0];
  EXPECT_EQ(g.readCode, 0);
  EXPECT_EQ(g.computeCode, 0);
  EXPECT_EQ(g.strata, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(g.population, (std::map<std::string, double>{{"a", 20}, {"b", 12}, {"c", 8}}));
  EXPECT_EQ(g.rates, (std::map<std::string, double>{{"a", 0.1}, {"b", 0.25}, {"c", 0.125}}));
  EXPECT_EQ(g.fpcApplied, 1);
  EXPECT_TRUE(o.argumentsFit());
}

TEST(TotalDataSet, NumericStrataAndTwoStrataVariables) {
  const struct {
    const char* strata;
    const char* data;
    std::map<std::string, double> rates;
  } cases[] = {
      {"h", "h,_TOTAL_\n3,8\n1,20\n2,12\n", {{"1", 0.1}, {"2", 0.25}, {"3", 0.125}}},
      // The variables in the data set's own column order.
      {"st h", "_TOTAL_,h,st\n12,2,b\n8,3,c\n20,1,a\n", {{"a|1", 0.1}, {"b|2", 0.25}, {"c|3", 0.125}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strata);
    const Outcome o = RunStep({{"t.csv", c.data}}, "total=t", c.strata);
    ASSERT_EQ(o.parseCode, 0);
    ASSERT_EQ(o.groups.size(), 1u);
    EXPECT_EQ(o.groups[0].readCode, 0);
    EXPECT_EQ(o.groups[0].rates, c.rates);
  }
}

TEST(TotalDataSet, AStratumTextIsMatchedOverItsWholeWidth) {
  // The data set's st is three characters wide; "ccc" comes first and
  // begins with c, but only the row c is stratum c.
  const Outcome o = RunStep({{"t.csv", "st,_TOTAL_\nccc,2\nc,4\nb,30\na,10\n"}}, "total=t");
  ASSERT_EQ(o.groups.size(), 1u);
  EXPECT_EQ(o.groups[0].readCode, 0);
  EXPECT_EQ(o.groups[0].population, (std::map<std::string, double>{{"a", 10}, {"b", 30}, {"c", 4}}));
  EXPECT_EQ(o.groups[0].rates, (std::map<std::string, double>{{"a", 0.2}, {"b", 0.1}, {"c", 0.25}}));
}

TEST(TotalDataSet, ALongerStratumTextIsNotCutToTheDataSetWidth) {
  // The data set's st is one character wide: stratum cc is not its c.
  Harness harness({{"d.csv", "y,x,st\n1,1,a\n2,2,cc\n3,1,cc\n"}, {"t.csv", "st,_TOTAL_\nc,10\na,10\n"}});
  const Outcome o = harness.run("proc talvorn data=d total=t;\nstrata st;\nmodel y = x;\nrun;\n");
  ASSERT_EQ(o.groups.size(), 1u);
  EXPECT_EQ(o.groups[0].readCode, 1008);
  EXPECT_EQ(o.count(5070), 1);
}

TEST(RateDataSet, PercentagesAndFractions) {
  // 1 is a rate of 1, 1.5 is 1.5 %, 50 is 50 %, 100 is 1.
  const Outcome o = RunStep({{"r.csv", "st,_RATE_\nb,50\na,1\nc,1.5\n"}}, "rate=r");
  ASSERT_EQ(o.parseCode, 0);
  ASSERT_EQ(o.groups.size(), 1u);
  EXPECT_EQ(o.groups[0].readCode, 0);
  EXPECT_EQ(o.groups[0].computeCode, 0);
  EXPECT_EQ(o.groups[0].rates, (std::map<std::string, double>{{"a", 1.0}, {"b", 0.5}, {"c", 0.015}}));
  EXPECT_EQ(o.groups[0].fpcApplied, 1);

  const Outcome hundred = RunStep({{"r.csv", "st,_RATE_\na,100\nb,0.2\nc,0\n"}}, "rate=r");
  ASSERT_EQ(hundred.groups.size(), 1u);
  EXPECT_EQ(hundred.groups[0].rates, (std::map<std::string, double>{{"a", 1.0}, {"b", 0.2}, {"c", 0.0}}));
  EXPECT_EQ(hundred.groups[0].fpcApplied, 1) << "one rate above 0 keeps the correction";
}

TEST(RateDataSet, EveryRateZeroSwitchesTheCorrectionOff) {
  const Outcome o = RunStep({{"r.csv", "st,_RATE_\na,0\nb,0\nc,0\n"}}, "rate=r");
  ASSERT_EQ(o.groups.size(), 1u);
  EXPECT_EQ(o.groups[0].readCode, 0);
  EXPECT_EQ(o.groups[0].fpcApplied, 0);
}

TEST(RateDataSet, WithoutStrataTheFirstRowIsTheRate) {
  const Outcome o = RunStep({{"r.csv", "_RATE_\n5\n80\n"}}, "rate=r", "");
  ASSERT_EQ(o.parseCode, 0);
  ASSERT_EQ(o.groups.size(), 1u);
  EXPECT_EQ(o.groups[0].readCode, 0);
  EXPECT_EQ(o.groups[0].rates.at(""), 0.05);
  EXPECT_EQ(o.groups[0].rateValue, 0.05);
  EXPECT_EQ(o.groups[0].fpcApplied, 1);

  const Outcome total = RunStep({{"t.csv", "_TOTAL_\n24\n"}}, "total=t", "");
  ASSERT_EQ(total.groups.size(), 1u);
  EXPECT_EQ(total.groups[0].totalValue, 24);
  EXPECT_EQ(total.groups[0].rates.at(""), 0.25) << "6 observations of 24";

  const Outcome zero = RunStep({{"t.csv", "_TOTAL_\n0\n"}}, "total=t", "");
  ASSERT_EQ(zero.groups.size(), 1u);
  EXPECT_EQ(zero.groups[0].fpcApplied, 0);
  EXPECT_EQ(zero.groups[0].computeCode, 0) << "no correction, so no unit count to check";
}

// Values the data set must not hold, each ending the step without BY.
TEST(RateTotalValues, RejectedValues) {
  const struct {
    const char* option;
    const char* file;
    const char* data;
    int32_t message;
    const char* strata = "st";
  } cases[] = {
      {"rate=r", "r.csv", "st,_RATE_\na,10\nb,100.5\nc,1\n", 5030},
      {"rate=r", "r.csv", "st,_RATE_\na,10\nb,-1\nc,1\n", 5030},
      {"total=t", "t.csv", "st,_TOTAL_\na,10\nb,-3\nc,10\n", 5031},
      {"total=t", "t.csv", "st,_TOTAL_\na,10\nb,.\nc,10\n", 48},
      {"rate=r", "r.csv", "_RATE_\n101\n", 5030, ""},
      {"total=t", "t.csv", "h,_TOTAL_\n", 40, "h"},                    // no observations
      {"total=t", "t.csv", "st,_TOTAL_\na,many\nb,few\nc,some\n", 46},  // not numeric
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const Outcome o = RunStep({{c.file, c.data}}, c.option, c.strata);
    ASSERT_EQ(o.groups.size(), 1u);
    EXPECT_EQ(o.groups[0].readCode, 1008);
    EXPECT_EQ(o.groups[0].stopGroup, 0);
    EXPECT_EQ(o.groups[0].computeCode, -1);
    EXPECT_EQ(o.count(c.message), 1);
    EXPECT_TRUE(o.argumentsFit());
  }
}

TEST(RateTotalValues, StrataTheDataSetLacks) {
  // The message names the first stratum of DATA= that is missing, by its
  // values.
  const struct {
    const char* data;
    const char* text;
  } cases[] = {
      {"st,_TOTAL_\nb,10\na,10\n", "The stratum st=c of data set WORK.D is not in data set WORK.T."},
      {"st,_TOTAL_\nb,10\na,10\nz,10\n", "The stratum st=c of"},
      {"st,_TOTAL_\nB,10\na,10\nc,10\n", "The stratum st=b of"},  // texts compare byte for byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const Outcome o = RunStep({{"t.csv", c.data}}, "total=t");
    ASSERT_EQ(o.groups.size(), 1u);
    EXPECT_EQ(o.groups[0].readCode, 1008);
    ASSERT_TRUE(o.has(5070));
    EXPECT_NE(o.text(5070).find(c.text), std::string::npos) << o.text(5070);
    EXPECT_TRUE(o.argumentsFit());
  }
}

TEST(RateTotalValues, AStratumListedTwice) {
  // Whichever of the two rows would be taken, the standard errors would
  // depend on the order of the rows: the step ends, naming both.
  const struct {
    const char* option;
    const char* file;
    const char* data;
    const char* text;
  } cases[] = {
      {"total=t", "t.csv", "st,_TOTAL_\na,10\nb,40\nc,10\nb,50\n",
       "Data set WORK.T lists the stratum st=b twice, in observations 2 and 4"},
      {"rate=r", "r.csv", "st,_RATE_\nc,0.1\nc,0.1\na,0.1\nb,0.1\n",
       "Data set WORK.R lists the stratum st=c twice, in observations 1 and 2"},
      // A stratum that DATA= does not have, listed twice, is an error too.
      {"total=t", "t.csv", "st,_TOTAL_\na,10\nb,40\nc,10\nz,5\nz,6\n", "the stratum st=z twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const Outcome o = RunStep({{c.file, c.data}}, c.option);
    ASSERT_EQ(o.groups.size(), 1u);
    EXPECT_EQ(o.groups[0].readCode, 1008);
    ASSERT_EQ(o.count(5072), 1);
    EXPECT_NE(o.text(5072).find(c.text), std::string::npos) << o.text(5072);
    EXPECT_TRUE(o.argumentsFit());
  }
}

TEST(RateTotalMatch, PreparedAtStatementTime) {
  const struct {
    const char* data;
    int32_t code;
    int32_t message;
  } cases[] = {
      {"st,total\na,10\nb,10\nc,10\n", 3000, 6020},   // no _TOTAL_
      {"s,_TOTAL_\na,10\nb,10\nc,10\n", 1008, 6000},  // no STRATA variable
      {"st,_TOTAL_\n1,10\n2,10\n3,10\n", 1008, 6010}, // st numeric here, character in DATA=
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const Outcome o = RunStep({{"t.csv", c.data}}, "total=t");
    EXPECT_EQ(o.parseCode, c.code);
    EXPECT_TRUE(o.groups.empty());
    EXPECT_EQ(o.count(c.message), 1);
    EXPECT_TRUE(o.argumentsFit());
  }
}

TEST(SamplingRates, MoreUnitsThanTheTotal) {
  // b has 3 units and a total of 2.
  const Outcome o = RunStep({{"t.csv", "st,_TOTAL_\na,10\nb,2\nc,10\n"}}, "total=t");
  ASSERT_EQ(o.groups.size(), 1u);
  EXPECT_EQ(o.groups[0].readCode, 0);
  EXPECT_EQ(o.groups[0].computeCode, 108);
  EXPECT_EQ(o.groups[0].stopGroup, 1);
  ASSERT_EQ(o.count(7000), 1);
  EXPECT_NE(o.text(7000).find("The stratum st=b has 3 sampling units"), std::string::npos) << o.text(7000);
  EXPECT_TRUE(o.argumentsFit());

  const Outcome single = RunStep({{"t.csv", "_TOTAL_\n5\n"}}, "total=t", "");
  ASSERT_EQ(single.groups.size(), 1u);
  EXPECT_EQ(single.groups[0].computeCode, 108);
  EXPECT_EQ(single.groups[0].stopGroup, 1);
  EXPECT_EQ(single.count(7001), 1);
  EXPECT_TRUE(single.argumentsFit());
}

TEST(SamplingRates, EdgesOfTheUnitCounts) {
  // a: n = N gives 1; b: no unit and a total of 0 gives 0, not 0/0; c: no
  // unit of a total of 5 gives 0.
  Units units;
  units.units = {{"b", 0}, {"c", 0}};
  const Outcome o = RunStep({{"t.csv", "st,_TOTAL_\na,2\nb,0\nc,5\n"}}, "total=t", "st", units);
  ASSERT_EQ(o.groups.size(), 1u);
  EXPECT_EQ(o.groups[0].computeCode, 0);
  EXPECT_EQ(o.groups[0].rates, (std::map<std::string, double>{{"a", 1.0}, {"b", 0.0}, {"c", 0.0}}));
  EXPECT_EQ(o.groups[0].fpcApplied, 1);
}

TEST(SamplingRates, NomcarRateAdjustment) {
  // f_h n_h / (n_h + m_h): a 0.4 x 2/4, b 0.5 x 3/3, c 0.3 x 0/(0+0) = 0.
  Units units;
  units.units = {{"c", 0}};
  units.weightProblems = {{"a", 2}};
  const Outcome o = RunStep({{"r.csv", "st,_RATE_\na,40\nb,0.5\nc,30\n"}}, "rate=r nomcar", "st", units);
  ASSERT_EQ(o.parseCode, 0);
  ASSERT_EQ(o.groups.size(), 1u);
  EXPECT_EQ(o.groups[0].computeCode, 0);
  EXPECT_EQ(o.groups[0].rates, (std::map<std::string, double>{{"a", 0.2}, {"b", 0.5}, {"c", 0.0}}));

  // Without the adjustment (NORATEADJ) or without NOMCAR the rates stay.
  for (const char* options : {"rate=r nomcar norateadj", "rate=r"}) {
    SCOPED_TRACE(options);
    const Outcome plain = RunStep({{"r.csv", "st,_RATE_\na,40\nb,0.5\nc,30\n"}}, options, "st", units);
    ASSERT_EQ(plain.groups.size(), 1u);
    EXPECT_EQ(plain.groups[0].rates, (std::map<std::string, double>{{"a", 0.4}, {"b", 0.5}, {"c", 0.3}}));
  }
}

TEST(SamplingRates, SingleNumbers) {
  const Outcome total = RunStep({}, "total=60");
  ASSERT_EQ(total.groups.size(), 1u);
  EXPECT_EQ(total.groups[0].rates, (std::map<std::string, double>{{"a", 2.0 / 60}, {"b", 0.05}, {"c", 1.0 / 60}}));
  const Outcome rate = RunStep({}, "rate=20 nomcar", "st", Units{{}, {{"b", 1}}});
  ASSERT_EQ(rate.groups.size(), 1u);
  const std::map<std::string, double>& rates = rate.groups[0].rates;
  ASSERT_EQ(rates.size(), 3u);
  EXPECT_EQ(rates.at("a"), 0.2);
  EXPECT_DOUBLE_EQ(rates.at("b"), 0.15) << "0.2 x 3 / (3 + 1)";
  EXPECT_EQ(rates.at("c"), 0.2);
}

// A shortage anywhere in the read gives 1016 after its report.
TEST(RateTotalValues, EveryShortageIsReported) {
  int32_t code = -1;
  for (int64_t n = 0; n < 200 && code != 0; ++n) {
    Units units;
    units.failReadAfter = n;
    const Outcome o = RunStep({{"t.csv", "st,_TOTAL_\nc,8\na,20\nb,12\n"}}, "total=t", "st", units);
    // The level trees end the step themselves when a walk finds no memory.
    code = o.groups.empty() ? o.stepCode : o.groups[0].readCode;
    ASSERT_TRUE(code == 0 || code == 1016) << "after " << n << " allocations: " << code;
    if (code == 1016) {
      bool reported = false;
      for (const auto& line : o.log) reported = reported || line.text.find("Out of memory") != std::string::npos;
      EXPECT_TRUE(reported) << n;
    } else {
      EXPECT_GT(n, 0) << "the read needs memory";
      EXPECT_EQ(o.groups[0].rates, (std::map<std::string, double>{{"a", 0.1}, {"b", 0.25}, {"c", 0.125}}));
    }
  }
  EXPECT_EQ(code, 0);
}

TEST(TotalDataSet, ARowWithoutAStratumIsPassedOver) {
  // A row whose stratum value is missing names no stratum (a stratum
  // listed twice is an error: AStratumListedTwice).
  const Outcome o = RunStep({{"t.csv", "h,_TOTAL_\n.,1\n1,20\n2,12\n.,99\n3,8\n"}}, "total=t", "h");
  ASSERT_EQ(o.groups.size(), 1u);
  EXPECT_EQ(o.groups[0].readCode, 0);
  EXPECT_EQ(o.groups[0].population, (std::map<std::string, double>{{"1", 20}, {"2", 12}, {"3", 8}}));
}

// Two BY groups g = 1, 2 (and 3, which the rate data set lacks); the
// driver positions the rate data set on each.
const char kByData[] =
    "g,y,x,st\n"
    "1,1,1,a\n"
    "1,2,2,a\n"
    "1,3,1,b\n"
    "2,4,3,a\n"
    "2,5,2,b\n"
    "2,6,2,b\n"
    "3,7,1,a\n";

TEST(ByGroups, EachGroupReadsItsOwnRows) {
  Harness harness({{"d.csv", kByData}, {"t.csv", "g,st,_TOTAL_\n1,b,4\n1,a,8\n2,a,5\n2,b,-1\n"}});
  const Outcome o = harness.run("proc talvorn data=d total=t;\nby g;\nstrata st;\nmodel y = x;\nrun;\n");
  ASSERT_EQ(o.parseCode, 0);
  ASSERT_EQ(o.groups.size(), 3u);
  EXPECT_EQ(o.groups[0].readCode, 0);
  EXPECT_EQ(o.groups[0].rates, (std::map<std::string, double>{{"a", 0.25}, {"b", 0.25}}));
  // A negative total abandons only its group.
  EXPECT_EQ(o.groups[1].readCode, 108);
  EXPECT_EQ(o.groups[1].stopGroup, 1);
  EXPECT_EQ(o.count(5031), 1);
  EXPECT_FALSE(o.groups[2].matched);
  EXPECT_TRUE(o.argumentsFit());
}

}  // namespace
