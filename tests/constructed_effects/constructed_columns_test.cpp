// The design columns of constructed effects against independent
// computations written here: the Cox-de Boor recursion on the full knot
// vector, truncated powers and monomials written out, member indicators
// summed by hand and a lag panel laid out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "design/constructed_columns.h"
#include "design/design_context.h"
#include "design/observation_fetch.h"
#include "model/constructed_effects.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"

namespace {

// B_{j,p}(x) over the knot vector tau by the Cox-de Boor recursion, with
// intervals [tau_j, tau_j+1), except that at the right end of the data the
// interval that ends there is taken (the basis is continuous from the left).
double CoxDeBoor(const std::vector<double>& tau, int j, int p, double x, double right) {
  if (p == 0) {
    if (x == right) return tau[j] < x && x <= tau[j + 1] ? 1 : 0;
    return tau[j] <= x && x < tau[j + 1] ? 1 : 0;
  }
  double v = 0;
  if (tau[j + p] != tau[j]) v += (x - tau[j]) / (tau[j + p] - tau[j]) * CoxDeBoor(tau, j, p - 1, x, right);
  if (tau[j + p + 1] != tau[j + 1]) {
    v += (tau[j + p + 1] - x) / (tau[j + p + 1] - tau[j + 1]) * CoxDeBoor(tau, j + 1, p - 1, x, right);
  }
  return v;
}

// The column values of one record for covariate values x, through a
// design context made for it.
struct Harness {
  ModelDescription md{};
  DesignContext dc{};
  std::vector<VariableRecord> covariates;
  std::vector<VariableRecord> classVars;
  std::vector<double> x;
  std::vector<int32_t> levels;
  std::vector<ConstructedEffect> effects;

  Harness(int covariateCount, int classCount, int effectCount)
      : covariates(covariateCount), classVars(classCount), x(covariateCount), levels(classCount),
        effects(effectCount) {
    md.covariates = covariates.data();
    md.covariateCount = covariateCount;
    md.classVars = classVars.data();
    md.classVarCount = classCount;
    md.constructedEffects = effects.data();
    md.constructedCount = effectCount;
    dc.modelDescription = &md;
    dc.covariateValues = x.data();
    dc.levelIndexes = levels.data();
  }
  const double* Values(int e) {
    for (auto& ce : effects) ce.valuesCurrent = 0;
    ComputeConstructedColumns(&dc, &effects[e]);
    const ConstructedEffect& ce = effects[e];
    return ce.grouped ? effects[ce.ownerIndex].columnValues + ce.slotIndex : ce.columnValues;
  }
};

// A one-variable TPF spline record over the given knots in h's effect 0.
struct TpfRecord {
  SplineDetails sd{};
  std::vector<double> knots;
  double* knotList[1];
  int32_t perVariable[1];
  int32_t covariate[1] = {0};
  std::vector<double> values, work;
  TpfRecord(Harness* h, std::vector<double> t, int32_t degree, uint8_t natural, int32_t columns)
      : knots(std::move(t)), values(columns), work(columns) {
    knotList[0] = knots.data();
    perVariable[0] = static_cast<int32_t>(knots.size());
    sd.basis = SplineBasisTpf;
    sd.natural = natural;
    sd.degree = degree;
    sd.powers = 2;
    sd.knots = knotList;
    sd.knotsPerVariable = perVariable;
    sd.columnsPerVariable = columns;
    sd.basisWork = work.data();
    ConstructedEffect& ce = h->effects[0];
    ce.effectType = ConstructedSpline;
    ce.covariateIndexes = covariate;
    ce.covariateCount = 1;
    ce.splineDetails = &sd;
    ce.columnValues = values.data();
    ce.valueCount = static_cast<uint32_t>(columns);
  }
};

struct BsplineCase {
  int degree;
  std::vector<double> knots;  // the module's knots: d left, the interior, max(d, 1) right
};

class BsplineBasis : public ::testing::TestWithParam<BsplineCase> {};

// The basis equals the recursion on the knots with one more knot at each
// end (which the values inside the boundary knots do not depend on), at
// every knot, between knots and at the ends of the data.
TEST_P(BsplineBasis, MatchesTheCoxDeBoorRecursion) {
  const BsplineCase& c = GetParam();
  const int d = c.degree;
  const int T = static_cast<int>(c.knots.size());
  const int columns = d == 0 ? T : T - d + 1;
  std::vector<double> tau;
  tau.push_back(c.knots.front() - 1);
  for (double t : c.knots) tau.push_back(t);
  tau.push_back(c.knots.back() + 1);
  const double lo = c.knots[d > 0 ? d - 1 : 0];
  const double hi = c.knots[T - (d > 1 ? d : 1)];
  std::vector<double> xs;
  for (int i = 0; i <= 40; ++i) xs.push_back(lo + (hi - lo) * i / 40.0);
  for (double t : c.knots) {
    if (t >= lo && t <= hi) xs.push_back(t);
  }
  for (double x : xs) {
    std::vector<double> basis(d + 1), work(2 * (d > 0 ? d : 1));
    int32_t interval = d;
    ASSERT_GE(ComputeBSplineBasis(x, d, T, &interval, c.knots.data(), basis.data(), work.data(), work.data() + d), 0);
    std::vector<double> row(columns, 0.0);
    for (int j = 0; j <= d; ++j) {
      if (interval - d + j >= 0 && interval - d + j < columns) row[interval - d + j] = basis[j];
    }
    double sum = 0;
    for (int col = 0; col < columns; ++col) {
      const double expected = CoxDeBoor(tau, col, d, x, hi);
      EXPECT_NEAR(row[col], expected, 1e-12) << "degree " << d << " x " << x << " column " << col;
      sum += row[col];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12) << "partition of unity at " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Knots, BsplineBasis,
    ::testing::Values(
        // EQUAL(3) knots of a cubic spline on data 0..8: 0 and 8 stand for lo and hi.
        BsplineCase{3, {-4, -2, 0, 2, 4, 6, 8, 10, 12}},
        BsplineCase{2, {-1, 0, 1, 3, 4, 7, 9, 10}},
        BsplineCase{1, {0, 2, 5, 6, 9}},
        BsplineCase{0, {1, 2, 5, 9}},
        // Repeated interior knots.
        BsplineCase{3, {0, 0, 0, 1, 1, 2, 3, 3, 3}},
        BsplineCase{2, {0, 0, 2, 2, 2, 5, 5}}));

TEST(BsplineBasisEnds, BelowAndAboveTheKnotsGiveTheEndColumns) {
  const std::vector<double> t = {-4, -2, 0, 2, 4, 6, 8, 10, 12};
  std::vector<double> basis(4), work(6);
  int32_t interval = 3;
  EXPECT_EQ(ComputeBSplineBasis(-3, 3, 9, &interval, t.data(), basis.data(), work.data(), work.data() + 3), -1);
  EXPECT_EQ(basis, (std::vector<double>{1, 0, 0, 0}));
  interval = 3;
  EXPECT_EQ(ComputeBSplineBasis(8.5, 3, 9, &interval, t.data(), basis.data(), work.data(), work.data() + 3), 1);
  EXPECT_EQ(basis, (std::vector<double>{0, 0, 0, 1}));
  EXPECT_EQ(interval - 3 + 3, 6);  // the last of the 7 columns
}

// A TPF record with knots 2, 2, 5 and degree 3: 1, x, x^2, x^3, then the
// truncated powers with exponents 3, 2 and 3.
TEST(TruncatedPowerColumns, RepeatedKnotsLowerThePower) {
  Harness h(1, 0, 1);
  TpfRecord record(&h, {2, 2, 5}, 3, 0, 7);
  for (double x : {0.5, 2.0, 3.25, 5.0, 7.5}) {
    h.x[0] = x;
    const double* v = h.Values(0);
    const double expected[] = {1,
                               x,
                               x * x,
                               x * x * x,
                               x > 2 ? std::pow(x - 2, 3) : 0,
                               x > 2 ? std::pow(x - 2, 2) : 0,
                               x > 5 ? std::pow(x - 5, 3) : 0};
    for (int j = 0; j < 7; ++j) EXPECT_DOUBLE_EQ(v[j], expected[j]) << "x " << x << " column " << j;
  }
}

// A natural cubic spline with knots 1, 3, 6, 10: 1, x, then
// D_j - D_2 for j = 0, 1 with D_j = ((x - t_j)_+^3 - (x - t_3)_+^3) / (t_3 - t_j).
TEST(TruncatedPowerColumns, NaturalCubicDifferences) {
  Harness h(1, 0, 1);
  TpfRecord record(&h, {1, 3, 6, 10}, 3, 1, 4);
  const std::vector<double>& knots = record.knots;
  auto plus3 = [](double u) { return u > 0 ? u * u * u : 0.0; };
  auto D = [&](double x, int j) { return (plus3(x - knots[j]) - plus3(x - 10)) / (10 - knots[j]); };
  for (double x : {0.0, 2.0, 4.5, 8.0, 12.0}) {
    h.x[0] = x;
    const double* v = h.Values(0);
    EXPECT_DOUBLE_EQ(v[0], 1);
    EXPECT_DOUBLE_EQ(v[1], x);
    EXPECT_NEAR(v[2], D(x, 0) - D(x, 2), 1e-12) << x;
    EXPECT_NEAR(v[3], D(x, 1) - D(x, 2), 1e-12) << x;
  }
}

// POLY(x y / DEGREE=3 MDEGREE=2) standardized by center and scale: the
// monomials x, y, x^2, xy, y^2, x^2 y, x y^2 of z = (v - c)/s.
TEST(PolynomialColumns, MonomialsOfTheStandardizedValues) {
  Harness h(2, 0, 1);
  PolynomialDetails pd{};
  int32_t positions[] = {0, 1};
  std::vector<int32_t> factors = {0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 1};
  std::vector<int32_t> starts = {0, 1, 2, 4, 6, 8, 11, 14};
  double centers[] = {10, -2};
  double scales[] = {4, 0.5};
  double work[2];
  pd.variableCount = 2;
  pd.monomialCount = 7;
  pd.variablePositions = positions;
  pd.factors = factors.data();
  pd.factorStarts = starts.data();
  pd.centers = centers;
  pd.scales = scales;
  pd.standardWork = work;
  std::vector<double> values(7);
  ConstructedEffect& ce = h.effects[0];
  ce.effectType = ConstructedPolynomial;
  ce.polyDetails = &pd;
  ce.columnValues = values.data();
  ce.valueCount = 7;
  h.x = {13, -1.25};
  const double* v = h.Values(0);
  const double zx = (13.0 - 10) / 4, zy = (-1.25 + 2) / 0.5;
  const double expected[] = {zx, zy, zx * zx, zx * zy, zy * zy, zx * zx * zy, zx * zy * zy};
  for (int j = 0; j < 7; ++j) EXPECT_DOUBLE_EQ(v[j], expected[j]) << j;
}

// Members (A, B) and (B, C) give the columns A, B, C; a row adds each
// member's weight at its level's column, STDIZE divides by their sum and a
// sum of about 1e-13 gives a row of zeros.
TEST(MultimemberColumns, MemberWeightsSummedAtTheirLevels) {
  struct Row {
    int32_t first, second;
    double w1, w2;
    uint8_t stdize;
    std::vector<double> expected;
  };
  const std::vector<Row> rows = {
      {0, 0, 1, 1, 0, {1, 1, 0}},          // A and B
      {1, 0, 0.5, 0.5, 0, {0, 1, 0}},      // B and B: one column with 0.5 + 0.5
      {1, 1, 2, 6, 1, {0, 0.25, 0.75}},    // B and C, standardized
      {0, -1, 3, 9, 0, {3, 0, 0}},         // the second member without a level
      {0, 1, 1e-13, 0, 1, {0, 0, 0}},      // a sum too small to divide by
  };
  for (const Row& r : rows) {
    Harness h(2, 2, 1);
    int32_t members[] = {0, 1};
    int32_t weights[] = {0, 1};
    int32_t columnsA[] = {0, 1};  // member 1: levels A, B
    int32_t columnsB[] = {1, 2};  // member 2: levels B, C
    int32_t* memberColumns[] = {columnsA, columnsB};
    std::vector<double> values(3);
    ConstructedEffect& ce = h.effects[0];
    ce.effectType = ConstructedMultimember;
    ce.classVarIndexes = members;
    ce.classVarCount = 2;
    ce.covariateIndexes = weights;
    ce.covariateCount = 2;
    ce.memberColumns = memberColumns;
    ce.columnValues = values.data();
    ce.valueCount = 3;
    ce.columnCount = 3;
    ce.rowStandardize = r.stdize;
    h.levels = {r.first, r.second};
    h.dc.levelIndexes = h.levels.data();
    h.x = {r.w1, r.w2};
    h.dc.covariateValues = h.x.data();
    const double* v = h.Values(0);
    for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(v[j], r.expected[j]) << r.first << r.second << " column " << j;
  }
}

// A panel of two subjects over three periods; subject 1 has no observation
// in period 2. NLAG=1: period 1 gives zeros, a lagged period without an
// observation gives missing columns, otherwise 1 at the lagged level.
TEST(LagColumns, RowsOfAHandBuiltPanel) {
  Harness h(0, 3, 1);  // class 0 the lagged variable (levels a, b), 1 the subject, 2 the period
  LagDetails ld{};
  int32_t within[] = {1};
  // cells: subject x period, level + 1 of the lagged variable, 0 none.
  int32_t table[] = {1, 2, 2,   // subject 0: a, b, b
                     2, 0, 1};  // subject 1: b, none, a
  ld.lagCount = 1;
  ld.withinCount = 1;
  ld.withinVars = within;
  ld.laggedVar = 0;
  ld.periodVar = 2;
  ld.periodLevels = 3;
  ld.designRoleVar = -1;
  ld.subjects.subjectCount = 2;
  ld.subjects.table = table;
  std::vector<double> values(2);
  int32_t lagged[] = {0};
  ConstructedEffect& ce = h.effects[0];
  ce.effectType = ConstructedLag;
  ce.lagDetails = &ld;
  ce.classVarIndexes = lagged;
  ce.classVarCount = 1;
  ce.columnValues = values.data();
  ce.valueCount = 2;
  ce.columnCount = 2;
  struct Row {
    int32_t subject, period;
    std::vector<double> expected;  // NaN: missing
  };
  const double m = std::nan("");
  const std::vector<Row> rows = {{0, 0, {0, 0}}, {0, 1, {1, 0}}, {0, 2, {0, 1}},
                                 {1, 0, {0, 0}}, {1, 1, {0, 1}}, {1, 2, {m, m}}};
  for (const Row& r : rows) {
    h.levels = {0, r.subject, r.period};
    h.dc.levelIndexes = h.levels.data();
    const double* v = h.Values(0);
    for (int j = 0; j < 2; ++j) {
      if (std::isnan(r.expected[j])) {
        EXPECT_TRUE(IsMissingValue(v[j])) << r.subject << "," << r.period;
      } else {
        EXPECT_EQ(v[j], r.expected[j]) << r.subject << "," << r.period << " column " << j;
      }
    }
  }
}

// POLY(x / DEGREE=3) centred at 2, its monomials one record each (grouped,
// owner 0) and the model effects pl*A (three records, A with two levels)
// and pl (three more) expanded from it. A run is placed from values computed
// anew, whatever the owner's computed mark said, and its later records take
// the first one's row state.
TEST(EffectRunColumns, RunsOfExpandedMonomials) {
  Harness h(1, 1, 3);
  PolynomialDetails pd{};
  int32_t positions[] = {0};
  int32_t factors[] = {0, 0, 0, 0, 0, 0};
  int32_t starts[] = {0, 1, 3, 6};
  double center[] = {2};
  double work[1];
  pd.variableCount = 1;
  pd.monomialCount = 3;
  pd.variablePositions = positions;
  pd.factors = factors;
  pd.factorStarts = starts;
  pd.centers = center;
  pd.standardWork = work;
  std::vector<double> values(3);
  for (int m = 0; m < 3; ++m) {
    ConstructedEffect& ce = h.effects[m];
    ce.effectType = ConstructedPolynomial;
    ce.polyDetails = &pd;
    ce.grouped = 1;
    ce.ownerIndex = 0;
    ce.slotIndex = static_cast<uint32_t>(m);
    ce.covariateIndexes = factors + starts[m];
    ce.covariateCount = static_cast<uint32_t>(starts[m + 1] - starts[m]);
    ce.columnCount = 1;
    ce.columnValues = values.data() + m;
  }
  h.effects[0].valueCount = 3;
  int32_t components[] = {0, 1, 2};
  int32_t classA[] = {0, 0};
  std::vector<ModelEffect> effects(6);
  uint32_t column = 0;
  for (int k = 0; k < 6; ++k) {
    ModelEffect& e = effects[k];
    e.constructedCount = 1;
    e.constructedIndexes = &components[k % 3];
    e.continuation = k % 3 != 0 ? 1 : 0;
    if (k < 3) {
      e.classVarTotal = 1;
      e.crossedCount = 1;
      e.classVarList = classA;
      e.crossedVars = classA;
    }
    e.columnsPerCombination = k < 3 ? 2 : 1;
    e.columnCount = e.columnsPerCombination;
    e.firstColumn = column;
    column += e.columnCount;
  }
  std::vector<EffectRowState> state(6, EffectRowState{0.0, 7});
  state[0] = EffectRowState{1.0, 1};  // A at its second level
  h.md.modelEffects = effects.data();
  h.md.modelEffectCount = 6;
  h.md.effectState = state.data();
  h.md.designColumnCount = column;
  h.x = {5};  // z = 3

  EXPECT_EQ(EffectRunLength(&h.md, 0), 3);
  EXPECT_EQ(EffectRunLength(&h.md, 3), 3);
  EXPECT_EQ(EffectRunLength(&h.md, 4), 2);
  std::vector<double> row(column, -1.0);
  values = {100, 100, 100};
  h.effects[0].valuesCurrent = 1;  // stale values the run must not take
  EXPECT_EQ(FillEffectRunColumns(&h.dc, 0, 0, row.data()), 6);
  const std::vector<double> crossed = {0, 3, 0, 9, 0, 27};
  for (int j = 0; j < 6; ++j) EXPECT_EQ(row[j], crossed[j]) << "pl*A column " << j;
  for (int j = 6; j < 9; ++j) EXPECT_EQ(row[j], -1.0) << "outside the run, column " << j;
  EXPECT_EQ(state[2].combinationRow, 1u);
  EXPECT_EQ(state[2].multiplier, 1.0);

  // The same row, record by record.
  std::vector<double> single(column, -1.0);
  for (int k = 0; k < 3; ++k) FillOneEffectColumns(&h.dc, k, single.data());
  for (int j = 0; j < 6; ++j) EXPECT_EQ(single[j], row[j]) << "column " << j;

  // Part of a run, and a run without classification variables.
  h.x = {0};  // z = -2
  EXPECT_EQ(FillEffectRunColumns(&h.dc, 3, 2, row.data()), 2);
  EXPECT_EQ(row[6], -2.0);
  EXPECT_EQ(row[7], 4.0);
  EXPECT_EQ(row[8], -1.0);
  EXPECT_EQ(FillEffectRunColumns(&h.dc, 3, 0, row.data()), 3);
  EXPECT_EQ(row[8], -8.0);
  EXPECT_EQ(row[0], 0.0);  // pl*A as it was
  EXPECT_EQ(row[5], 27.0);
}

}  // namespace
