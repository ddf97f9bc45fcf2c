// The DataSummary, DesignSummary, FitStatistics, DomainSummary and
// StrataInfo tables as the host holds them after they are published.
#include <nlohmann/json.hpp>

#include <sstream>

#include "qax/results_json.h"
#include "tests/tables_summaries/tables_fixture.h"

namespace {

// An expected factoid row. Counts are written as doubles too, so that one type serves integer and
// floating-point rows; CellValue converts the published side to match.
struct Row {
  std::string ref;
  double value;
};

double CellValue(const qax::Cell& c) {
  return c.kind == qax::Cell::Integer ? static_cast<double>(c.integer) : c.number;
}

// Gives the first object of that name, or null. The pointer leads into the host's list, so it has
// to be fetched again after the events are cleared and a table is printed anew.
const qax::PublishedObject* Find(const std::vector<qax::PublishedObject>& published, const std::string& name) {
  for (const auto& o : published) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// A null object is reported with the context instead of being followed. The ASSERTs leave only
// this helper, so a caller that reads the object afterwards has to check for null itself.
void ExpectRows(const qax::PublishedObject* o, const std::vector<Row>& rows, const std::string& context) {
  ASSERT_NE(o, nullptr) << context;
  ASSERT_EQ(o->factoidRows.size(), rows.size()) << context;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(o->factoidRows[i].labelRef, rows[i].ref) << context << " row " << i;
    EXPECT_DOUBLE_EQ(CellValue(o->factoidRows[i].value), rows[i].value) << context << " row " << i;
  }
}

class SummaryTables : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // Of 200 observations read, 197 are used. The difference is the 3 that several cases below set
    // as the unusable count.
    fit_->observationsRead = 200;
    fit_->observationsUsed = 197;
    fit_->weightSum = 6194.0;
    fit_->responseMean = 662.5;
    fit_->responseSum = 4102207.0;
    fit_->rSquare = 0.65952821588290955;
    fit_->adjRSquare = 0.65431691306479078;
    fit_->rootMse = 72.464672303031918;
    fit_->denominatorDf = 197;
  }
  // Its address in the context is what marks the analysis as weighted; a null pointer there means
  // unweighted.
  VariableRecord weight_{};
};

// A weight changes the references and not just the rows: unusable observations move from 8101 to
// 8099, mean and sum from 8104 and 8106 to 8105 and 8107, and the weight sum 8103 appears. The
// used count 8102 is left out where no observation is unusable, unless NOMCAR is on.
TEST_F(SummaryTables, DataSummaryRowsFollowWeightUnusableCountsNomcarAndDirectInput) {
  const struct {
    bool weighted, direct, nomcar;
    // The second count matters under NOMCAR: a value of 2 gives row 8109, while 0 leaves that row
    // out. The row for unusable observations is not expected there, even with 3 of them.
    int32_t unusable, unusableWeight;
    std::vector<Row> rows;
  } cases[] = {
      {true, false, false, 0, 0,
       {{"624/8100", 200}, {"624/8103", 6194}, {"624/8105", 662.5}, {"624/8107", 4102207}}},
      {false, false, false, 3, 0,
       {{"624/8100", 200}, {"624/8101", 3}, {"624/8102", 197}, {"624/8104", 662.5}, {"624/8106", 4102207}}},
      {true, false, false, 3, 0,
       {{"624/8100", 200}, {"624/8099", 3}, {"624/8102", 197}, {"624/8103", 6194}, {"624/8105", 662.5},
        {"624/8107", 4102207}}},
      // Reading the input itself, the first row counts the used observations.
      {true, true, false, 3, 0, {{"624/8100", 197}, {"624/8103", 6194}, {"624/8105", 662.5}, {"624/8107", 4102207}}},
      {true, true, true, 3, 2,
       {{"624/8100", 200}, {"624/8102", 197}, {"624/8109", 2}, {"624/8103", 6194}, {"624/8105", 662.5},
        {"624/8107", 4102207}}},
      {true, false, true, 3, 0,
       {{"624/8100", 200}, {"624/8102", 197}, {"624/8103", 6194}, {"624/8105", 662.5}, {"624/8107", 4102207}}},
  };
  for (const auto& c : cases) {
    const std::string context = std::string(c.weighted ? "WEIGHT" : "no WEIGHT") + (c.direct ? " D" : "") +
                                (c.nomcar ? " M" : "") + " U=" + std::to_string(c.unusable);
    // Without this, Find would return the DataSummary of the first case in every later pass.
    host_.output().clearEvents();
    ctx_.weightVariable = c.weighted ? &weight_ : nullptr;
    ctx_.directInput = c.direct;
    ctx_.noMcar = c.nomcar;
    fit_->observationsUnusable = c.unusable;
    fit_->unusableWeight = c.unusableWeight;
    EXPECT_EQ(PrintResultTable(&ctx_, fit_, 6), 0) << context;
    const qax::PublishedObject* data = Find(Published(), "DataSummary");
    ExpectRows(data, c.rows, context);
    // ExpectRows has already reported the missing table; this keeps the checks below from
    // following a null pointer and lets the other cases run.
    if (data == nullptr) continue;
    EXPECT_EQ(data->path, "Quor.Talvorn.DataSummary");
    EXPECT_EQ(data->labelRef, "624/8070");
    for (const auto& row : data->factoidRows) {
      // Comparing the references as text works because they share the prefix and the number of
      // digits. The range 8104 to 8107 covers the means and sums, and the counts 8099 to 8102 and
      // 8109 fall outside it.
      const bool isDouble = row.labelRef == "624/8103" || (row.labelRef >= "624/8104" && row.labelRef <= "624/8107");
      EXPECT_EQ(row.width, 10) << context << " " << row.labelRef;
      EXPECT_EQ(row.format, isDouble ? 84 : 0) << context << " " << row.labelRef;
      EXPECT_EQ(row.value.kind, isDouble ? qax::Cell::Number : qax::Cell::Integer) << context << " " << row.labelRef;
    }
  }
}

TEST_F(SummaryTables, ResponseRowsNameTheResponse) {
  ctx_.weightVariable = &weight_;
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 6), 0);
  const qax::PublishedObject* data = Find(Published(), "DataSummary");
  ASSERT_NE(data, nullptr);
  // With a weight and no unusable observations, the rows are the count read, the weight sum, the
  // mean and the sum, so indexes 2 and 3 are the two that carry the response's name.
  EXPECT_EQ(data->factoidRows[2].label, "Weighted Mean of api00");
  EXPECT_EQ(data->factoidRows[3].label, "Weighted Sum of api00");
}

// The total and usable counts differ on purpose, 5 against 4 strata and 40 against 38 clusters, so
// each expected row shows which one was taken.
TEST_F(SummaryTables, DesignSummaryCountsUsableUnitsOnlyWhenReadingTheInputOrUnderNomcar) {
  ClusterDesign clusters{};
  clusters.clusterCount = 40;
  clusters.usablePsus = 38;
  MakeStrata(5);
  strata_.usableStrata = 4;
  strata_.mergedCount = 2;
  fit_->samplingFraction = 0.125;
  const struct {
    // The sampling fraction row 8108 needs both deff and fpc; the third and fourth cases have one
    // of them each and do not get it. The merged count 8082 needs pooling and given strata: the
    // last case is pooled but has no strata row at all.
    bool direct, nomcar, pooled, cluster, deff, fpc, strataGiven;
    std::vector<Row> rows;
  } cases[] = {
      {false, false, true, true, true, true, true,
       {{"624/8080", 5}, {"624/8082", 2}, {"624/8090", 40}, {"624/8108", 0.125}}},
      {true, false, true, true, true, true, true,
       {{"624/8080", 4}, {"624/8082", 2}, {"624/8090", 38}, {"624/8108", 0.125}}},
      {false, true, false, true, false, true, true, {{"624/8080", 4}, {"624/8090", 38}}},
      {false, false, false, false, true, false, true, {{"624/8080", 5}}},
      {false, false, true, true, false, false, false, {{"624/8090", 40}}},
  };
  for (const auto& c : cases) {
    host_.output().clearEvents();
    ctx_.directInput = c.direct;
    ctx_.noMcar = c.nomcar;
    ctx_.strataPooled = c.pooled;
    ctx_.clusterDesign = c.cluster ? &clusters : nullptr;
    options_.designEffects = c.deff;
    ctx_.fpcApplied = c.fpc;
    strata_.strataGiven = c.strataGiven;
    EXPECT_EQ(PrintResultTable(&ctx_, fit_, 6), 0);
    // The loop variable refers to the array element itself, so the pointer difference is the index
    // of the case.
    ExpectRows(Find(Published(), "DesignSummary"), c.rows, "case " + std::to_string(&c - cases));
  }
}

TEST_F(SummaryTables, FitStatisticsShowTheAdjustedRSquareOnlyWithAdjrsq) {
  for (bool adjusted : {true, false}) {
    host_.output().clearEvents();
    options_.adjRSquare = adjusted;
    ASSERT_EQ(PrintResultTable(&ctx_, fit_, 6), 0);
    std::vector<Row> rows = {{"624/7170", 0.65952821588290955}, {"624/7180", 72.464672303031918}, {"624/1320", 197}};
    // The adjusted value goes directly after R-square, so the rows behind it move down by one and
    // the denominator df stays last.
    if (adjusted) rows.insert(rows.begin() + 1, {"624/7171", 0.65431691306479078});
    const qax::PublishedObject* fit = Find(Published(), "FitStatistics");
    ExpectRows(fit, rows, adjusted ? "ADJRSQ" : "no ADJRSQ");
    ASSERT_NE(fit, nullptr);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(fit->factoidRows[i].width, 8);
      // The last row is the denominator df, which has a format of its own; the statistics before
      // it share the other.
      EXPECT_EQ(fit->factoidRows[i].format, i + 1 == rows.size() ? 99 : 84);
    }
  }
  // The three factoids come in this order, and nothing else.
  ASSERT_EQ(Published().size(), 3u);
  // The events were cleared at the start of each pass, so what is left here comes from the last
  // one alone.
  EXPECT_EQ(Published()[0].name, "DataSummary");
  EXPECT_EQ(Published()[1].name, "DesignSummary");
  EXPECT_EQ(Published()[2].name, "FitStatistics");
  EXPECT_EQ(Published()[2].path, "Quor.Talvorn.FitStatistics");
}

// Without direct input and NOMCAR, row 4201 is the unusable count: 3 in the first case, and no row
// in the last, where it is 0. The other two cases work it out differently.
TEST_F(SummaryTables, DomainSummaryCountsOfTheLevel) {
  fit_->observationsUsed = 47;
  fit_->observationsOutside = 150;
  // The level's own count and weight sum, 45 and 900, differ from the used count 47 and the sum
  // 1000, so the third case can show that NOMCAR switches to them. Mean and sum of the response
  // stay the same in all cases.
  fit_->domainLevelCount = 45;
  fit_->domainLevelWeightSum = 900;
  fit_->weightSum = 1000;
  const struct {
    bool weighted, direct, nomcar;
    int32_t unusable;
    std::vector<Row> rows;
  } cases[] = {
      {true, false, false, 3,
       {{"624/8100", 200}, {"624/4200", 47}, {"624/4201", 3}, {"624/4203", 1000}, {"624/4205", 662.5},
        {"624/4207", 4102207}}},
      // read - unusable + outside; the outside count as not in the domain.
      {true, true, false, 3,
       {{"624/8100", 347}, {"624/4200", 47}, {"624/4201", 150}, {"624/4203", 1000}, {"624/4205", 662.5},
        {"624/4207", 4102207}}},
      // Under NOMCAR the level's own count and weight sum; not in the
      // domain: 200 - 45 - 2.
      {true, true, true, 3,
       {{"624/8100", 200}, {"624/8109", 2}, {"624/4200", 45}, {"624/4201", 153}, {"624/4203", 900},
        {"624/4205", 662.5}, {"624/4207", 4102207}}},
      {false, false, false, 0, {{"624/8100", 200}, {"624/4200", 47}, {"624/4204", 662.5}, {"624/4206", 4102207}}},
  };
  for (const auto& c : cases) {
    host_.output().clearEvents();
    ctx_.weightVariable = c.weighted ? &weight_ : nullptr;
    ctx_.directInput = c.direct;
    ctx_.noMcar = c.nomcar;
    fit_->observationsUnusable = c.unusable;
    fit_->unusableWeight = 2;
    EXPECT_EQ(PrintResultTable(&ctx_, fit_, 14), 0);
    ExpectRows(Find(Published(), "DomainSummary"), c.rows, "case " + std::to_string(&c - cases));
    // Table 14 gives two objects, the summary first and the fit statistics after it, where table 6
    // gives three.
    ASSERT_EQ(Published().size(), 2u);
    EXPECT_EQ(Published()[0].labelRef, "624/8074");
    EXPECT_EQ(Published()[1].name, "FitStatistics");
  }
}

// ---- StrataInfo

// Each column's template column where it is bound to one, else its name.
std::vector<std::string> ColumnNames(const qax::PublishedObject& t) {
  std::vector<std::string> names;
  for (const auto& c : t.columns) names.push_back(c.templateName.empty() ? c.name : c.templateName);
  return names;
}

class StrataInfo : public TablesTest {
 protected:
  // Three strata on a numeric "region" and a character "stype".
  void MakeTwoVariableStrata() {
    // The level lists hold zero-based positions, one for each variable: {1, 1} is the second
    // stratum, with region 2 and stype H. The numeric values given for region make its column a
    // double, while stype is shown as text.
    ModelDescription* md = MakeDescription({MakeVariable("region", "Region", 2, {"1", "2", "3"}, 12, {1, 2, 3}),
                                            MakeVariable("stype", "", 4, {"E", "H", "M"}, 4)},
                                           {{0, 1}}, {{{0, 0}, {1, 1}, {2, 2}}});
    MakeStrata(3);
    strata_.design = DesignOf(md);
  }
  const qax::PublishedObject* Table() {
    for (const auto& o : Published()) {
      if (o.name == "StrataInfo") return &o;
    }
    return nullptr;
  }
};

TEST_F(StrataInfo, PooledStratumRowShowsNoLevelValues) {
  MakeTwoVariableStrata();
  ClusterDesign clusters{};
  // The cluster design is otherwise empty; its presence brings the Clusters column and makes the
  // note speak of PSUs instead of observations.
  ctx_.clusterDesign = &clusters;
  ctx_.fpcApplied = 1;
  ctx_.totalGiven = 1;
  ctx_.strataPooled = 1;
  // Positions 0 to 2 are the strata and position 3 is the pooled one. The first stratum keeps its
  // own place, while the second and third, with one unit each, are sent to 3. The arrays below
  // follow the same order, so the pooled entries are 4 + 6 = 10 observations and 1 + 1 = 2 units.
  remap_ = {0, 3, 3, 3};
  strata_.remap = remap_.data();
  counts_ = {100, 4, 6, 10};
  units_ = {10, 1, 1, 2};
  // The pooled entry is 0 here, yet the table must show 120, that is 50 + 70. This proves that the
  // population is added up from the merged strata, while the pooled rate 0.03 is taken from its
  // own entry below.
  population_ = {1000, 50, 70, 0};
  rates_ = {0.01, 0.02, 0.5 / 35, 0.03};
  ctx_.stratumCounts = counts_.data();
  ctx_.stratumUnits = units_.data();
  ctx_.stratumPopulation = population_.data();
  ctx_.stratumRates = rates_.data();

  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 7), 0);
  const qax::PublishedObject* t = Table();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->path, "Quor.Talvorn.StrataInfo");
  EXPECT_EQ(t->labelRef, "624/7010");
  EXPECT_EQ(t->note, "Strata with only one PSU are collapsed into the stratum with Stratum Index 0.");
  EXPECT_EQ(ColumnNames(*t), (std::vector<std::string>{"Stratum", "Collapse", "Level", "Level", "controlVar", "nObs",
                                                        "Clusters", "PopulationTotal", "Rate"}));
  EXPECT_EQ(t->columns[2].name, "region");  // two columns share "Level": each keeps its own name
  EXPECT_EQ(t->columns[0].width, 1);
  EXPECT_EQ(t->columns[2].label, "Region");
  EXPECT_EQ(t->columns[2].type, "double");
  EXPECT_EQ(t->columns[3].label, "stype");
  ASSERT_EQ(t->rows.size(), 4u);
  const struct {
    int stratum;
    const char* collapse;
    double region;
    const char* stype;
    const char* control;
    int observations, clusterCount;
    double population, rate;
  } expected[] = {
      {1, "", 1, "E", " ", 100, 10, 1000, 0.01},
      {2, "Yes", 2, "H", " ", 4, 1, 50, 0.02},
      {3, "Yes", 3, "M", " ", 6, 1, 70, 0.5 / 35},
      // The pooled stratum: its population is that of the merged strata.
      {0, "Pooled", 0, "", "1", 10, 2, 120, 0.03},
  };
  for (size_t r = 0; r < 4; ++r) {
    const auto& row = t->rows[r];
    const auto& e = expected[r];
    EXPECT_EQ(row[0].integer, e.stratum) << r;
    EXPECT_EQ(row[1].text, e.collapse) << r;
    if (r < 3) {
      EXPECT_EQ(row[2].number, e.region) << r;
    } else {
      // A level index taken for the pooled row would show some stratum's region here. A missing
      // value is expected instead, matched by an empty text for stype; the 0 in the expected row
      // is not compared.
      EXPECT_TRUE(IsStandardMissing(row[2].number)) << "pooled row shows region " << row[2].number;
    }
    EXPECT_EQ(row[3].text, e.stype) << r;
    EXPECT_EQ(row[4].text, e.control) << r;
    EXPECT_EQ(row[5].integer, e.observations) << r;
    EXPECT_EQ(row[6].integer, e.clusterCount) << r;
    EXPECT_DOUBLE_EQ(row[7].number, e.population) << r;
    EXPECT_DOUBLE_EQ(row[8].number, e.rate) << r;
  }
}

// The first half has no clusters, rates or pooling, which leaves the five basic columns and an
// empty note. The second half turns on pooling and rates and must gain exactly Collapse and Rate.
TEST_F(StrataInfo, OptionalColumnsAndNoteFollowTheDesign) {
  MakeTwoVariableStrata();
  counts_ = {5, 6, 7, 0};
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 7), 0);
  const qax::PublishedObject* t = Table();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ColumnNames(*t), (std::vector<std::string>{"Stratum", "Level", "Level", "controlVar", "nObs"}));
  EXPECT_EQ(t->note, "");
  ASSERT_EQ(t->rows.size(), 3u);
  EXPECT_EQ(t->rows[2][4].integer, 7);

  // Strata pooled without CLUSTER: the note speaks of observations; a rate
  // without TOTAL= gives no population column.
  host_.output().clearEvents();
  ctx_.strataPooled = 1;
  ctx_.fpcApplied = 1;
  remap_ = {0, 3, 3, 3};
  strata_.remap = remap_.data();
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 7), 0);
  // Fetched again because clearing the events dropped the object that t pointed to.
  t = Table();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ColumnNames(*t), (std::vector<std::string>{"Stratum", "Collapse", "Level", "Level", "controlVar", "nObs",
                                                        "Rate"}));
  EXPECT_EQ(t->note, "Strata with only one observation are collapsed into the stratum with Stratum Index 0.");
}

TEST_F(StrataInfo, StratumWidthCountsThePooledStratum) {
  const struct {
    int32_t strata;
    bool pooled;
    int32_t width;
  } cases[] = {{9, true, 2}, {9, false, 1}, {10, false, 2}, {99, true, 3}, {1, false, 1}};
  // The width is the number of digits in the count of strata, with one added when pooled: 9 strata
  // and the pooled one make 10, so width 2, and 99 make 100, so width 3. Ten strata without
  // pooling also need 2.
  for (const auto& c : cases) {
    host_.output().clearEvents();
    MakeStrata(c.strata);
    ctx_.strataPooled = c.pooled;
    ASSERT_EQ(PrintResultTable(&ctx_, fit_, 7), 0);
    const qax::PublishedObject* t = Table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->columns[0].width, c.width) << c.strata << (c.pooled ? " pooled" : "");
    EXPECT_EQ(t->rows.size(), static_cast<size_t>(c.strata + (c.pooled ? 1 : 0)));
  }
}

TEST_F(StrataInfo, EmptyStrataVanishWhenReadingTheInputWithoutNomcar) {
  MakeTwoVariableStrata();
  // The second stratum has no observations. Its row is dropped, and the third stratum takes index
  // 2 but keeps its own level M and its count 7, so only the index may be renumbered.
  counts_ = {5, 0, 7, 0};
  ctx_.directInput = 1;
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 7), 0);
  const qax::PublishedObject* t = Table();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[0][0].integer, 1);
  // With no Collapse column, index 2 is stype and index 4 is nObs; in the pooled table above the
  // same columns stand one place further right.
  EXPECT_EQ(t->rows[0][2].text, "E");
  EXPECT_EQ(t->rows[1][0].integer, 2);  // numbered on without a gap
  EXPECT_EQ(t->rows[1][2].text, "M");
  EXPECT_EQ(t->rows[1][4].integer, 7);

  host_.output().clearEvents();
  // NOMCAR keeps strata without observations, so the same counts now give all three rows.
  ctx_.noMcar = 1;
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 7), 0);
  ASSERT_NE(Table(), nullptr);
  EXPECT_EQ(Table()->rows.size(), 3u);
}

// ---- The StrataInfo table of a DOMAIN step

class DomainColumns : public StrataInfo {
 protected:
  // DOMAIN A*B C: A numeric, B and C character.
  void SetUp() override {
    StrataInfo::SetUp();
    MakeTwoVariableStrata();
    counts_ = {5, 6, 7, 0};
    // A second description beside the one for the strata, which stays in use through
    // strata_.design. Its two effects are A*B, over variables 0 and 1 with two observed cells, and
    // C alone.
    ModelDescription* md = MakeDescription({MakeVariable("A", "Area", 7, {"1", "2"}, 12, {1, 2}),
                                            MakeVariable("B", "", 8, {"x", "yy"}, 4),
                                            MakeVariable("C", "Colour", 9, {"p", "q"}, 4)},
                                           {{0, 1}, {2}}, {{{0, 1}, {1, 0}}, {{0}, {1}}});
    domain_.description = md;
    // From here on the context has a domain design. The test expects the strata table to look just
    // as it would without one.
    ctx_.domainDesign = &domain_;
  }
  DomainDesign domain_{};
};

TEST_F(DomainColumns, FullSampleTableHasNoDomainColumns) {
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 7), 0);
  const qax::PublishedObject* t = Table();
  ASSERT_NE(t, nullptr);
  // Stratum, the two strata variables, controlVar and nObs: what the table
  // has without DOMAIN.
  ASSERT_EQ(t->columns.size(), 5u);
  // nObs is still the last column, so nothing was added behind it either.
  EXPECT_EQ(t->columns[4].name, "nObs");
  for (const auto& c : t->columns) EXPECT_NE(c.templateName, "DomainVar") << c.name;
  for (const auto& row : t->rows) EXPECT_EQ(row.size(), 5u);
}

}  // namespace

// ---- The results JSON carries the factoid rows keyed by their label's
// message, as the reference results read them.

namespace {

// Takes over the fit values from SummaryTables unchanged, under a suite name of its own.
class SummaryJson : public SummaryTables {};

TEST_F(SummaryJson, FactoidRowsCarryTheirLabelReferences) {
  ctx_.weightVariable = &weight_;
  // Gives the DesignSummary a strata row to look up; without strata the first row read from it
  // below would not be there.
  MakeStrata(3);
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 6), 0);
  qax::StepResult step;
  step.procedure = "TALVORN";
  step.objects = Published();
  std::ostringstream text;
  qax::WriteResultsJson(text, {step});
  // The written text is parsed again, so the checks cover what a reader of the file would get and
  // not the objects in memory.
  const nlohmann::json doc = nlohmann::json::parse(text.str());
  // A reference into doc, which therefore has to outlive it.
  const auto& output = doc["steps"][0]["output"];
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0]["name"], "DataSummary");
  EXPECT_EQ(output[0]["rows"][0]["labelRef"], "624/8100");
  EXPECT_EQ(output[0]["rows"][0]["value"], 200);
  EXPECT_EQ(output[0]["rows"][2]["labelRef"], "624/8105");
  EXPECT_EQ(output[0]["rows"][2]["value"], 662.5);
  EXPECT_EQ(output[1]["rows"][0]["labelRef"], "624/8080");
  EXPECT_EQ(output[1]["rows"][0]["value"], 3);
  // The adjusted R-square is not requested, so the denominator df is the third row; with it the
  // index would be 3.
  EXPECT_EQ(output[2]["rows"][2]["labelRef"], "624/1320");
  EXPECT_EQ(output[2]["rows"][2]["value"], 197);
}

}  // namespace
