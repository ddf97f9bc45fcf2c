// CONTRAST coefficient matrices over a hand-made levelized model, and the
// estimability of their rows against hand-made generators.
//
// The model: Intercept, A (3 levels), B (2), A*B with the cell (a3, b2)
// unobserved, x, x*A, and C nested in A with the combinations (c1 a1),
// (c2 a1), (c1 a2), (c1 a3), (c2 a3). Every expected L below is written out
// by hand from the fill rule: a coefficient of a referenced effect, at its
// levels, is divided among the columns of a containing effect that agree
// with those levels.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/missing_value_codes.h"
#include "estimation/coefficient_matrix.h"
#include "host/module_access.h"
#include "model/constructed_effects.h"
#include "model/effects.h"
#include "model/model_description.h"
#include "qax/host.h"

namespace {

enum EffectIndex { I = 0, A, B, AB, X, XA, CA, EffectCount };

struct Term {
  const char* name;
  std::vector<int32_t> covariates;
  std::vector<int32_t> classes;  // crossed then nesting
  int32_t nested;                // how many of `classes` are nesting variables
  std::vector<std::vector<int32_t>> combinations;
};

// One reference of a contrast row: the model effect and its values.
struct Reference {
  int32_t effect;
  std::vector<double> values;
};
using Row = std::vector<Reference>;
// Expected coefficients by design column; the others are 0.
using Coefficients = std::map<int, double>;

class CoefficientMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.setEcho(false);
    HostRoot = host_.root();
    HostKernel = host_.root()->kernel;
    pool_ = HostPoolCreate(1024, AllocZeroed);
    terms_ = {
        {"Intercept", {}, {}, 0, {}},
        {"A", {}, {0}, 0, {{0}, {1}, {2}}},
        {"B", {}, {1}, 0, {{0}, {1}}},
        {"A*B", {}, {0, 1}, 0, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}}},
        {"x", {0}, {}, 0, {}},
        {"x*A", {0}, {0}, 0, {{0}, {1}, {2}}},
        {"C(A)", {}, {2, 0}, 1, {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 2}}},
    };
    Describe();
  }
  void TearDown() override {
    HostPoolDestroy(pool_);
    HostKernel = nullptr;
    HostRoot = nullptr;
  }

  void Describe() {
    effects_.assign(terms_.size(), ModelEffect{});
    tables_.assign(terms_.size(), {});
    uint32_t column = 0;
    for (size_t k = 0; k < terms_.size(); ++k) {
      Term& t = terms_[k];
      ModelEffect& e = effects_[k];
      e.name = const_cast<char*>(t.name);
      e.covariateCount = static_cast<uint32_t>(t.covariates.size());
      e.covariateCodes = t.covariates.data();
      e.classVarTotal = static_cast<uint32_t>(t.classes.size());
      e.crossedCount = e.classVarTotal - t.nested;
      e.nestedCount = t.nested;
      e.classVarList = t.classes.data();
      e.crossedVars = t.classes.data();
      e.nestedVars = t.classes.data() + e.crossedCount;
      for (const auto& c : t.combinations) tables_[k].insert(tables_[k].end(), c.begin(), c.end());
      e.observedCombinations = t.combinations.empty() ? nullptr : tables_[k].data();
      e.combinationRows = t.combinations.empty() ? 1 : static_cast<uint32_t>(t.combinations.size());
      e.stride = e.classVarTotal;
      e.firstColumn = column;
      e.columnCount = e.combinationRows;
      column += e.columnCount;
    }
    md_.designColumnCount = column;
    md_.modelEffectCount = static_cast<uint32_t>(effects_.size());
    md_.modelEffects = effects_.data();
  }

  int First(int effect) const { return static_cast<int>(effects_[effect].firstColumn); }
  int P() const { return static_cast<int>(md_.designColumnCount); }

  // The request of a contrast with these rows, as a CONTRAST record holds
  // it: value counts cumulated over the references.
  CoefficientMatrix* Build(const std::vector<Row>& rows, bool fill = true) {
    indexes_.clear();
    counts_.clear();
    values_.clear();
    rowReferences_.clear();
    for (const Row& row : rows) {
      rowReferences_.push_back(static_cast<int32_t>(row.size()));
      for (const Reference& r : row) {
        indexes_.push_back(r.effect);
        values_.insert(values_.end(), r.values.begin(), r.values.end());
        counts_.push_back(static_cast<int32_t>(values_.size()));
      }
    }
    request_ = CoefficientRequest{};
    request_.allocator = pool_;
    request_.rows = static_cast<int32_t>(rows.size());
    request_.model = &md_;
    request_.effectReferences = static_cast<int32_t>(indexes_.size());
    request_.effectIndexes = indexes_.data();
    request_.valueCounts = counts_.data();
    request_.valueCountEntries = static_cast<int32_t>(counts_.size());
    request_.values = values_.data();
    request_.valueTotal = static_cast<int32_t>(values_.size());
    request_.rowReferences = rowReferences_.data();
    request_.fill = fill ? 1 : 0;
    request_.constructedFacts = facts_;
    request_.label = "c";
    request_.labelLength = 1;
    host_.clearStepLog();
    return BuildCoefficientMatrix(&request_);
  }

  void ExpectRow(const CoefficientMatrix* L, int row, const Coefficients& expected) {
    ASSERT_NE(L, nullptr);
    ASSERT_LT(row, L->rowCount);
    for (int j = 0; j < P(); ++j) {
      const auto it = expected.find(j);
      EXPECT_NEAR(L->rows[row * P() + j], it == expected.end() ? 0.0 : it->second, 1e-15)
          << "row " << row << ", column " << j;
    }
  }

  std::vector<std::pair<int32_t, int32_t>> Messages() const {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const auto& line : host_.stepLog()) out.emplace_back(line.group, line.number);
    return out;
  }

  qax::Host host_;
  HostAllocator* pool_ = nullptr;
  std::vector<Term> terms_;
  std::vector<ModelEffect> effects_;
  std::vector<std::vector<int32_t>> tables_;
  ModelDescription md_{};
  CoefficientRequest request_{};
  ConstructedFactsReader facts_ = nullptr;
  std::vector<int32_t> indexes_, counts_, rowReferences_;
  std::vector<double> values_;
};

TEST_F(CoefficientMatrixTest, RunsOfValuesGoToTheirEffectsRowByRow) {
  const CoefficientMatrix* L = Build({{{X, {2}}, {B, {1, -1}}}, {{XA, {1, 0, -1}}}}, false);
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(L->rowCount, 2);
  EXPECT_EQ(L->model, &md_);
  ExpectRow(L, 0, {{First(X), 2}, {First(B), 1}, {First(B) + 1, -1}});
  ExpectRow(L, 1, {{First(XA), 1}, {First(XA) + 2, -1}});
  EXPECT_EQ(request_.returnCode, 0);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(CoefficientMatrixTest, SurplusValuesAreCutAndMissingOnesAreZero) {
  // B has 2 columns: 3 values give 172/236 and only the first two count.
  const CoefficientMatrix* L = Build({{{B, {1, 2, 3}}, {X, {5}}}, {{XA, {4}}}}, false);
  ExpectRow(L, 0, {{First(B), 1}, {First(B) + 1, 2}, {First(X), 5}});
  ExpectRow(L, 1, {{First(XA), 4}});
  EXPECT_EQ(request_.returnCode, RcWarning);
  EXPECT_EQ(Messages(), (std::vector<std::pair<int32_t, int32_t>>{{172, 236}}));
}

TEST_F(CoefficientMatrixTest, RepeatedReferencesAddUp) {
  const CoefficientMatrix* L = Build({{{B, {1, 0}}, {B, {0.5, -3}}}}, false);
  ExpectRow(L, 0, {{First(B), 1.5}, {First(B) + 1, -3}});
}

// The fill of each row, written out per design column.
TEST_F(CoefficientMatrixTest, FillSpreadsCoefficientsOverContainingEffects) {
  const int ab = First(AB), ca = First(CA), a = First(A), b = First(B);
  struct Case {
    const char* what;
    Row row;
    Coefficients expected;
  } cases[] = {
      // A*B: a1 has two observed cells, a2 two; C(A): a1 two, a2 one.
      {"A 1 -1 0",
       {{A, {1, -1, 0}}},
       {{a, 1}, {a + 1, -1}, {ab, .5}, {ab + 1, .5}, {ab + 2, -.5}, {ab + 3, -.5}, {ca, .5}, {ca + 1, .5}, {ca + 2, -1}}},
      // a3 has one observed cell in A*B and two in C(A).
      {"A 0 0 1",
       {{A, {0, 0, 1}}},
       {{a + 2, 1}, {ab + 4, 1}, {ca + 3, .5}, {ca + 4, .5}}},
      // The intercept is in every classification effect, never in x or x*A.
      {"intercept 1",
       {{I, {1}}},
       {{0, 1}, {a, 1. / 3}, {a + 1, 1. / 3}, {a + 2, 1. / 3}, {b, .5}, {b + 1, .5}, {ab, .2}, {ab + 1, .2},
        {ab + 2, .2}, {ab + 3, .2}, {ab + 4, .2}, {ca, .2}, {ca + 1, .2}, {ca + 2, .2}, {ca + 3, .2}, {ca + 4, .2}}},
      // With A referenced, A*B and C(A) take A's coefficients, not the
      // intercept's (A shares more variables with them); B takes the
      // intercept's.
      {"intercept 1 A 1 0 0",
       {{I, {1}}, {A, {1, 0, 0}}},
       {{0, 1}, {a, 1}, {b, .5}, {b + 1, .5}, {ab, .5}, {ab + 1, .5}, {ca, .5}, {ca + 1, .5}}},
      // A and B share one variable each with A*B: both fill it.
      {"A 1 0 0 B 0 1",
       {{A, {1, 0, 0}}, {B, {0, 1}}},
       {{a, 1}, {b + 1, 1}, {ab, .5}, {ab + 1, 1}, {ab + 3, .5}, {ca, .5}, {ca + 1, .5}}},
      // A referenced effect is never filled: A*B keeps its own values.
      {"A 1 0 0 A*B 1 2 3 4 5",
       {{A, {1, 0, 0}}, {AB, {1, 2, 3, 4, 5}}},
       {{a, 1}, {ab, 1}, {ab + 1, 2}, {ab + 2, 3}, {ab + 3, 4}, {ab + 4, 5}, {ca, .5}, {ca + 1, .5}}},
      // x is in x*A (same covariates, no classification variable).
      {"x 2", {{X, {2}}}, {{First(X), 2}, {First(XA), 2. / 3}, {First(XA) + 1, 2. / 3}, {First(XA) + 2, 2. / 3}}},
      // A repeated reference fills once, from the summed coefficients.
      {"A 1 -1 0 A 0 1 -1",
       {{A, {1, -1, 0}}, {A, {0, 1, -1}}},
       {{a, 1}, {a + 2, -1}, {ab, .5}, {ab + 1, .5}, {ab + 4, -1}, {ca, .5}, {ca + 1, .5}, {ca + 3, -.5}, {ca + 4, -.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CoefficientMatrix* L = Build({c.row});
    ExpectRow(L, 0, c.expected);
    EXPECT_TRUE(Messages().empty());
  }
}

TEST_F(CoefficientMatrixTest, NofillLeavesContainingEffectsZero) {
  const CoefficientMatrix* L = Build({{{I, {1}}, {A, {1, -1, 0}}}}, false);
  ExpectRow(L, 0, {{0, 1}, {First(A), 1}, {First(A) + 1, -1}});
}

// A constructed component that holds A's levels: the relations take A*mm
// to contain A, but its columns are no level combinations, so the fill rule
// does not apply. The note comes once for the whole matrix.
int32_t MultimemberOfOneVariable(const ModelDescription*, int32_t, ConstructedEffectFacts* facts) {
  static const int32_t kClass[] = {0};
  *facts = ConstructedEffectFacts{"mm", 2, ConstructedMultimember, 0, nullptr, 1, kClass, 0};
  return 0;
}

TEST_F(CoefficientMatrixTest, ContainingEffectWithConstructedComponentsIsNotFilled) {
  terms_.push_back({"A*mm", {}, {0}, 0, {{0}, {1}, {2}}});
  Describe();
  int32_t component = 0;
  ModelEffect& amm = effects_.back();
  amm.constructedCount = 1;
  amm.constructedIndexes = &component;
  amm.constructedTable = &md_;
  facts_ = &MultimemberOfOneVariable;
  const CoefficientMatrix* L = Build({{{A, {1, -1, 0}}}, {{A, {0, 1, -1}}}});
  ASSERT_NE(L, nullptr);
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(L->rows[amm.firstColumn + j], 0.0);
    EXPECT_EQ(L->rows[P() + amm.firstColumn + j], 0.0);
  }
  // The ordinary containing effects are still filled.
  EXPECT_EQ(L->rows[First(AB)], 0.5);
  EXPECT_EQ(Messages(), (std::vector<std::pair<int32_t, int32_t>>{{183, 300}}));
  EXPECT_EQ(request_.returnCode, 0);
}

// x stands in for an effect with one constructed component: as a
// multimember effect (no single covariate) it takes coefficients for its
// column; as a spline of one covariate it takes a value of that covariate,
// which without the model's design context cannot be computed.
TEST_F(CoefficientMatrixTest, EffectsWithConstructedComponents) {
  ConstructedEffect component{};
  int32_t covariate = 0;
  component.covariateCount = 1;
  component.covariateIndexes = &covariate;
  md_.constructedEffects = &component;
  md_.constructedCount = 1;
  int32_t index = 0;
  effects_[X].constructedCount = 1;
  effects_[X].constructedIndexes = &index;
  effects_[X].covariateCount = 0;

  component.effectType = ConstructedMultimember;
  component.classVarCount = 1;
  const CoefficientMatrix* L = Build({{{X, {3, 4}}}}, false);
  ExpectRow(L, 0, {{First(X), 3}});
  EXPECT_EQ(Messages(), (std::vector<std::pair<int32_t, int32_t>>{{172, 236}}));
  EXPECT_EQ(CountEffectLevels(&md_, X, 2), 2);

  component.effectType = ConstructedSpline;
  component.classVarCount = 0;
  EXPECT_EQ(SingleCovariateOf(&md_, X), 0);
  EXPECT_EQ(Build({{{B, {1, -1}}}, {{X, {1.5}}}}), nullptr);
  EXPECT_EQ(request_.returnCode, RcWarning);
  EXPECT_EQ(Messages(), (std::vector<std::pair<int32_t, int32_t>>{{174, 36}}));
  ASSERT_FALSE(host_.stepLog().empty());
  EXPECT_NE(host_.stepLog().back().text.find("Value 1 given for the effect x "), std::string::npos)
      << host_.stepLog().back().text;
  md_.constructedEffects = nullptr;
  md_.constructedCount = 0;
}

TEST_F(CoefficientMatrixTest, NoMatrixForAnEffectOutsideTheModelOrWithoutColumns) {
  EXPECT_EQ(Build({{{-1, {1}}}}), nullptr);
  EXPECT_EQ(Build({{{EffectCount, {1}}}}), nullptr);
  effects_[B].columnCount = 0;
  EXPECT_EQ(Build({{{A, {1}}, {B, {1}}}}), nullptr);
  EXPECT_EQ(request_.returnCode, 0);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(CoefficientMatrixTest, NoMatrixWhenTheStatementsCountsDisagree) {
  ASSERT_NE(Build({{{A, {1, 2}}}, {{B, {1}}}}), nullptr);
  rowReferences_[1] = 2;  // three references named by the rows, two given
  EXPECT_EQ(BuildCoefficientMatrix(&request_), nullptr);
  rowReferences_[1] = 1;
  counts_[1] = 1;  // value counts must not go down
  EXPECT_EQ(BuildCoefficientMatrix(&request_), nullptr);
  counts_[1] = 4;  // nor beyond the values
  EXPECT_EQ(BuildCoefficientMatrix(&request_), nullptr);
}

TEST_F(CoefficientMatrixTest, ResolveFindsModelEffectsByTheirParsedEffects) {
  Effect a{}, b{}, other{};
  int32_t aCode = 0, bCode = 1, otherCode = 7;
  a.crossed = {1, 1, &aCode};
  b.crossed = {1, 1, &bCode};
  other.crossed = {1, 1, &otherCode};
  effects_[A].parsedEffect = &a;
  effects_[B].parsedEffect = &b;
  CoefficientRequest request{};
  request.allocator = pool_;
  request.model = &md_;
  request.effectReferences = 4;
  Effect* list[4] = {&b, &other, &a, nullptr};
  ASSERT_EQ(ResolveStatementEffects(&request, list), 0);
  EXPECT_EQ(std::vector<int32_t>(request.effectIndexes, request.effectIndexes + 4),
            (std::vector<int32_t>{B, -1, A, -1}));
}

// Estimability against H = (X'WX)- X'WX of the model Intercept + A with A's
// last level aliased: column a3 = intercept - a1 - a2, so H has the
// dependency in column 3 and the identity elsewhere.
class EstimabilityTest : public CoefficientMatrixTest {
 protected:
  std::vector<int32_t> Flags(const std::vector<std::vector<double>>& rows, const double* H, double tolerance,
                             int32_t* count) {
    flat_.clear();
    for (const auto& r : rows) flat_.insert(flat_.end(), r.begin(), r.end());
    one_.designColumnCount = 4;
    CoefficientMatrix L{static_cast<int32_t>(rows.size()), flat_.data(), &one_};
    std::vector<int32_t> flags(rows.size(), -1);
    *count = CheckEstimability(&L, H, tolerance, flags.data(), nullptr);
    return flags;
  }
  const double H_[16] = {1, 0, 0, 1,   //
                         0, 1, 0, -1,  //
                         0, 0, 1, -1,  //
                         0, 0, 0, 0};
  ModelDescription one_{};
  std::vector<double> flat_;
};

TEST_F(EstimabilityTest, RowsOutsideTheEstimableSpaceAreFlagged) {
  const double m = StandardMissingValue();
  int32_t count = 0;
  const auto flags = Flags({{0, 1, -1, 0},   // a1 - a2
                            {1, 0, 0, 1},    // intercept + a3
                            {1, 1. / 3, 1. / 3, 1. / 3},
                            {0, 1, 0, 0},    // a1 alone
                            {1, 0, 0, 0},    // the intercept alone
                            {0, 0, 0, 0},    // nothing: estimable
                            {0, 1, m, 0}},   // a missing coefficient
                           H_, 1e-4, &count);
  EXPECT_EQ(flags, (std::vector<int32_t>{0, 0, 0, 1, 1, 0, 1}));
  EXPECT_EQ(count, 3);
}

TEST_F(EstimabilityTest, TheToleranceIsRelativeToTheLargestCoefficient) {
  int32_t count = 0;
  // 1e-3 away from L H with max |L| = 1: not estimable at 1e-4, estimable
  // at 1e-2. The same distance in a row 1000 times larger passes at 1e-4; a
  // distance of 1 there does not.
  EXPECT_EQ(Flags({{0, 1, -1 + 1e-3, 0}}, H_, 1e-4, &count), (std::vector<int32_t>{1}));
  EXPECT_EQ(Flags({{0, 1, -1 + 1e-3, 0}}, H_, 1e-2, &count), (std::vector<int32_t>{0}));
  EXPECT_EQ(Flags({{0, 1000, -1000 + 1e-3, 0}}, H_, 1e-4, &count), (std::vector<int32_t>{0}));
  EXPECT_EQ(Flags({{0, 1000, -1000 + 1, 0}}, H_, 1e-4, &count), (std::vector<int32_t>{1}));
  // With the identity every row without missing values is estimable.
  const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(Flags({{0, 1, 0, 0}, {3, -2, 7, 1}}, identity, 1e-8, &count), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(count, 0);
}

TEST_F(EstimabilityTest, WithoutAGeneratorNoRowIsEstimable) {
  int32_t count = 0;
  EXPECT_EQ(Flags({{0, 0, 0, 0}, {1, 0, 0, 1}}, nullptr, 1e-4, &count), (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(count, 2);
}

}  // namespace
