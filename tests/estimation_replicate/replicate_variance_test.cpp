// The replicate variance over a fitted model and a replication design set
// up over the same data: the replicate sums and the refit of every
// replicate, V = sum c_r (b_r - b)(b_r - b)', a subset of the observations,
// the statistics and Wald tests formed with V, and empty replicates.
//
// The survey: 16 observations in 4 strata of 2 PSUs of 2 observations, the
// model y = a x (CLASS a with levels p, q, r; WEIGHT w), whose design
// columns are the intercept, a=p, a=q, a=r (aliased) and x. Expected values
// come from a weighted least-squares solve of the full-rank design (without
// a=r) in this file for the full sample and every replicate, whose weights
// are built here from the rules of each method, and from closed forms of
// the t and F distributions with 4 denominator degrees of freedom.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "design/levelization.h"
#include "tests/support/design_fixture.h"
#include "estimation/domain_analysis.h"
#include "estimation/effect_hypotheses.h"
#include "estimation/fit_statistics.h"
#include "estimation/item_cache.h"
#include "estimation/replicate_sums.h"
#include "estimation/replicate_variance.h"
#include "estimation/shifted_columns.h"
#include "common/design_holders.h"
#include "common/procedure_context.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "replication/brr.h"
#include "replication/hadamard.h"
#include "replication/jackknife.h"
#include "replication/replication_design.h"
#include "replication/replication_setup.h"
#include "tests/replication_brr/replication_fixture.h"
#include "tests/support/model_fixture.h"
#include "tests/support/dense_inverse.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

struct Row {
  int stratum, psu;  // psu 0..7, two per stratum
  int level;         // 0 p, 1 q, 2 r
  double x, y, w;
};

// Every level occurs in both PSUs of some stratum, so that every half
// sample and every jackknife replicate keeps all three levels.
const Row kRows[] = {
    {0, 0, 0, 0.5, 1.0, 1},    {0, 0, 1, 1.5, 2.2, 2},   {0, 1, 0, 2.0, 3.1, 1},    {0, 1, 1, 1.0, 4.0, 1.5},
    {1, 2, 2, 3.0, 5.2, 0.5},  {1, 2, 0, 2.5, 6.1, 1},   {1, 3, 2, 0.25, 7.0, 2},   {1, 3, 1, 4.0, 2.5, 0.75},
    {2, 4, 1, 1.2, 3.3, 1.25}, {2, 4, 2, 2.2, 4.4, 1},   {2, 5, 0, 3.3, 5.0, 2},    {2, 5, 2, 0.8, 1.9, 1},
    {3, 6, 0, 1.7, 2.8, 1},    {3, 6, 1, 2.9, 6.3, 0.5}, {3, 7, 2, 3.6, 4.1, 1.5},  {3, 7, 0, 0.4, 3.7, 1},
};
constexpr int kRowCount = 16;
constexpr char kLevelText[] = {'p', 'q', 'r'};

// y, w, a, x, st, psu and one column per set of replicate weights.
std::string CsvText(const std::vector<std::vector<double>>& replicateWeights = {}) {
  std::string text = "y,w,a,x,st,psu";
  for (size_t k = 0; k < replicateWeights.size(); ++k) text += ",rw" + std::to_string(k + 1);
  text += "\n";
  for (int j = 0; j < kRowCount; ++j) {
    const Row& r = kRows[j];
    text += std::to_string(r.y) + "," + std::to_string(r.w) + "," + kLevelText[r.level] + "," + std::to_string(r.x) +
            "," + std::to_string(r.stratum) + "," + std::to_string(r.psu);
    for (const auto& weights : replicateWeights) text.append(",").append(std::to_string(weights[static_cast<size_t>(j)]));
    text += "\n";
  }
  return text;
}

// ---- the independent fit ------------------------------------------------------

Matrix Inverse(const Matrix& a) { return test_support::InvertDense(a); }

// Full-rank row: intercept, a=p, a=q, x.
std::vector<double> ReducedRow(const Row& r) { return {1.0, r.level == 0 ? 1.0 : 0.0, r.level == 1 ? 1.0 : 0.0, r.x}; }
constexpr int kFull[4] = {0, 1, 2, 4};  // their positions among the 5 design columns

struct Fit {
  std::vector<double> b;  // 5 columns, a=r's 0
  Matrix g;               // 5 x 5 generalized inverse
  double sse = 0;
};

// Weighted least squares with per-observation weights (0 drops it).
Fit SolveFit(const std::vector<double>& weights) {
  Matrix xwx(4, std::vector<double>(4, 0.0));
  std::vector<double> xwy(4, 0.0);
  for (int j = 0; j < kRowCount; ++j) {
    const std::vector<double> x = ReducedRow(kRows[j]);
    for (int a = 0; a < 4; ++a) {
      xwy[a] += weights[j] * x[a] * kRows[j].y;
      for (int c = 0; c < 4; ++c) xwx[a][c] += weights[j] * x[a] * x[c];
    }
  }
  const Matrix inv = Inverse(xwx);
  Fit fit;
  fit.b.assign(5, 0.0);
  fit.g.assign(5, std::vector<double>(5, 0.0));
  for (int a = 0; a < 4; ++a) {
    for (int c = 0; c < 4; ++c) {
      fit.g[kFull[a]][kFull[c]] = inv[a][c];
      fit.b[kFull[a]] += inv[a][c] * xwy[c];
    }
  }
  for (int j = 0; j < kRowCount; ++j) {
    const std::vector<double> x = ReducedRow(kRows[j]);
    double e = kRows[j].y;
    for (int a = 0; a < 4; ++a) e -= x[a] * fit.b[kFull[a]];
    fit.sse += weights[j] * e * e;
  }
  return fit;
}

std::vector<double> BaseWeights() {
  std::vector<double> w;
  for (const Row& r : kRows) w.push_back(r.w);
  return w;
}

// Replicate weights: the jackknife replicate that deletes PSU `psu` (the
// other PSU of its stratum doubled), and the BRR half sample of Hadamard
// row `row` (the chosen PSU of each stratum doubled).
std::vector<double> JackknifeWeights(int psu) {
  std::vector<double> w;
  for (const Row& r : kRows) {
    const bool sameStratum = r.stratum == psu / 2;
    w.push_back(r.psu == psu ? 0.0 : (sameStratum ? 2 * r.w : r.w));
  }
  return w;
}
// The half sample of the signs `signs` (one per stratum): the first PSU
// of a stratum in the data (the even one) is kept for +1, the other for -1;
// with Fay's eps the kept PSU has 2 - eps of its weight and the other eps.
std::vector<double> HalfSampleWeights(const std::vector<int>& signs, double eps = 0) {
  std::vector<double> w;
  for (const Row& r : kRows) {
    const int chosen = 2 * r.stratum + (signs[static_cast<size_t>(r.stratum)] == 1 ? 0 : 1);
    w.push_back(r.psu == chosen ? (2 - eps) * r.w : eps * r.w);
  }
  return w;
}
const int kHadamard4[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};
std::vector<double> HalfSampleWeights(int row) {
  return HalfSampleWeights(std::vector<int>(std::begin(kHadamard4[row]), std::end(kHadamard4[row])));
}

// sum c_r (b_r - b)(b_r - b)' over the listed replicates.
Matrix ReplicateCovariance(const Fit& full, const std::vector<std::vector<double>>& replicates,
                           const std::vector<double>& coefficients) {
  Matrix v(5, std::vector<double>(5, 0.0));
  for (size_t r = 0; r < replicates.size(); ++r) {
    const Fit fit = SolveFit(replicates[r]);
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 5; ++j) v[i][j] += coefficients[r] * (fit.b[i] - full.b[i]) * (fit.b[j] - full.b[j]);
    }
  }
  return v;
}

// Wald F of b_S = 0 for the parameters S, with covariance v.
double WaldF(const Fit& full, const Matrix& v, const std::vector<int>& set) {
  Matrix sub(set.size(), std::vector<double>(set.size()));
  for (size_t i = 0; i < set.size(); ++i) {
    for (size_t j = 0; j < set.size(); ++j) sub[i][j] = v[set[i]][set[j]];
  }
  const Matrix inv = Inverse(sub);
  double q = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    for (size_t j = 0; j < set.size(); ++j) q += full.b[set[i]] * inv[i][j] * full.b[set[j]];
  }
  return q / static_cast<double>(set.size());
}

// ---- closed forms with 4 denominator degrees of freedom --------------------------

// P(F > f) with k and 4 degrees of freedom: I_x(2, k/2) with x = 4/(4 + k f),
// which for the integer first parameter is 1 - (1-x)^(k/2) (1 + (k/2) x).
double UpperF4(double f, double k) {
  const double x = 4 / (4 + k * f);
  return 1 - std::pow(1 - x, k / 2) * (1 + k / 2 * x);
}
double TwoSidedT4(double t) { return UpperF4(t * t, 1); }
// P(T <= t) with 4 df: 1/2 + (3s - s^3)/4, s = t / sqrt(4 + t^2).
double CdfT4(double t) {
  const double s = t / std::sqrt(4 + t * t);
  return 0.5 + (3 * s - s * s * s) / 4;
}
double QuantileT4(double p) {
  double lo = -100, hi = 100;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    (CdfT4(mid) < p ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }

double Packed(const double* a, int i, int j) {
  if (i < j) std::swap(i, j);
  return a[i * (i + 1) / 2 + j];
}

// ---- the fixture ------------------------------------------------------------------

// The model design over the CSV, levelized and fitted through the item
// cache as the analysis fits it, the context filled as the analysis leaves
// it for a replication method, and the replication design set up by the
// PROC options over the same observations (with the replicate-weight
// columns a test asks for).
class ReplicateVarianceTest : public ReplicationFixture {
 protected:
  static constexpr int32_t kYNumber = 1, kWNumber = 2, kANumber = 3, kXNumber = 4, kStNumber = 5, kPsuNumber = 6;
  static constexpr int32_t kRepWeightsEntry = 22, kJkValuesEntry = 30;

  void SetUp() override {
    ReplicationFixture::SetUp();
    ctx_ = ProcedureContext{};
    reader_ = Open("survey", CsvText());
    modelPool_ = Pool();
    model_.Build(reader_,
                 {.responses = {"y"},
                  .weights = {"w"},
                  .classes = {"a"},
                  .covariates = {"x"},
                  .effects = {{"", {}, {"a"}}, {"", {"x"}}}},
                 modelPool_);
    ASSERT_EQ(zlev(&dc_), ZlevDone);
    ASSERT_EQ(md_.designColumnCount, 5u);
    RegisterModelItemProducers(&dc_);
    FitFullSample();
    FillContext();
  }
  void TearDown() override {
    RequestModelItem(&dc_, FreeModelItems);
    FreeDesignContext(&dc_, FreeEffectTables | FreePassArrays | FreeCallbacks | ClearItemCache | FreeBindings |
                                DestroyPassPool);
    for (DesignContext* dc : {design_.strataReader, design_.clusterReader, design_.designReader}) {
      FreeDesignContext(dc, FreeCallbacks | FreeBindings);
    }
    EXPECT_EQ(host_.liveCallbacks(), 0) << "every callback entry is released";
    ReplicationFixture::TearDown();
  }

  // The full sample's items, copied: the refits drop the cache.
  void FitFullSample() {
    const auto* b = static_cast<const double*>(RequestModelItem(&dc_, ItemEstimates, -1));
    const auto* swept = static_cast<const double*>(RequestModelItem(&dc_, ItemSweptCrossProducts));
    const auto* cross = static_cast<const double*>(RequestModelItem(&dc_, ItemCrossProducts));
    const auto* record = static_cast<const EstimabilityRecord*>(RequestModelItem(&dc_, ItemSweepRecord));
    const auto* residual = static_cast<const double*>(RequestModelItem(&dc_, ItemResidualSscp, -1));
    ASSERT_TRUE(b != nullptr && swept != nullptr && cross != nullptr && record != nullptr && residual != nullptr);
    estimates_.assign(b, b + 5);
    inverse_.assign(swept, swept + 15);
    xwx_.assign(cross, cross + 15);
    generator_.assign(record->generator, record->generator + 25);
    flags_.assign(record->pivotSwept, record->pivotSwept + 5);
    sse_ = residual[0];
    ASSERT_EQ(flags_[3], 0) << "a=r is aliased";
  }

  void FillContext() {
    for (auto* v : {&se_, &t_, &pv_, &lower_, &upper_, &deff_, &srs_}) v->assign(5, -7.0);
    cov_.assign(15, 0.0);
    options_model_.design = &dc_;
    options_model_.clparm = 1;
    ctx_.modelOptions = &options_model_;
    ctx_.workPool = modelPool_;
    ctx_.parameterCount = 5;
    ctx_.alpha = 0.05;
    ctx_.fits.sample.record.estimates = estimates_.data();
    ctx_.fits.sample.record.standardErrors = se_.data();
    ctx_.fits.sample.record.tValues = t_.data();
    ctx_.fits.sample.record.pValues = pv_.data();
    ctx_.fits.sample.record.lowerLimits = lower_.data();
    ctx_.fits.sample.record.upperLimits = upper_.data();
    ctx_.fits.sample.record.designEffects = deff_.data();
    ctx_.fits.sample.record.srsVariances = srs_.data();
    ctx_.fits.sample.record.crossProductsInverse = inverse_.data();
    ctx_.fits.sample.record.covariance = cov_.data();
    ctx_.fits.sample.record.generator = generator_.data();
    ctx_.fits.sample.record.pivotFlags = flags_.data();
    ctx_.fits.sample.record.errorSs = sse_;
    ctx_.fits.sample.record.errorDf = kRowCount - 4;
    // Of the fit about its shifts only the map of the identity shift, as
    // its own map and the columns' as they are: the replicates' differences
    // and their tests are taken on the columns as they are.
    ASSERT_TRUE(MakeIdentityShift(modelPool_, 5, &identity_));
    ctx_.fits.sample.record.shifted.shiftTransform = &identity_;
    ctx_.fits.sample.record.shifted.identityShift = &identity_;
    ctx_.replication = &design_;
    ctx_.clusterDesign = &cluster_;
    cluster_.clusterCount = cluster_.usablePsus = 8;
    names_[0] = "Intercept";
    names_[1] = "a";
    names_[2] = "x";
    for (int e = 0; e < 3; ++e) effects_[e].name = names_[e].data();
    modelHypothesis_ = HypothesisResult{&md_, 0, xwx_.data()};
    tests_.assign(4, EffectTestRecord{});
    tests_[3].hypothesis = &modelHypothesis_;
    ctx_.fits.sample.record.effectTests = tests_.data();
    ctx_.fits.sample.record.effectTestCount = 4;
  }

  enum Kind { Jackknife, Brr, Fay, RepWeightsBrr, RepWeightsJackknife };

  // The replication design of `kind` over the survey (STRATA st, CLUSTER
  // psu, WEIGHT w, or the replicate-weight columns `weights` with
  // JKCOEFS= `coefficients`), scanned and set up as the driver does it.
  void SetUpReplication(Kind kind, const std::vector<std::vector<double>>& weights = {},
                        const std::vector<double>& coefficients = {}) {
    const bool repWeights = kind == RepWeightsBrr || kind == RepWeightsJackknife;
    const bool brr = kind == Brr || kind == Fay || kind == RepWeightsBrr;
    Method(brr ? MethodBrr : MethodJackknife);
    Vars(kWeightEntry, {kWNumber});
    if (kind == Fay) {
      Flag(kFayFlag);
      Number(kFayEntry, 0.25);
    }
    if (repWeights) {
      std::vector<int32_t> columns;
      for (size_t k = 0; k < weights.size(); ++k) columns.push_back(7 + static_cast<int32_t>(k));
      Vars(kRepWeightsEntry, columns);
      if (!coefficients.empty()) {
        numbers_ = coefficients;
        options_[kJkValuesEntry].kind = OptionNumberList;
        options_[kJkValuesEntry].list.count = static_cast<int32_t>(numbers_.size());
        options_[kJkValuesEntry].data = numbers_.data();
      }
    } else {
      Vars(kStrataEntry, {kStNumber});
      Vars(kClusterEntry, {kPsuNumber});
    }
    ASSERT_LE(SetUpDesign(Open("replicates", CsvText(weights))), 4);
    ASSERT_EQ(Layout({kYNumber, kXNumber}, {kANumber}), 0);
    ASSERT_EQ(ScanReplicateDesign(&design_, pool_), 0);
    if (brr) {
      ASSERT_EQ(repWeights ? SetUpRepWeightReplicates(&design_) : SetUpBrrReplicates(&design_), 0);
    } else if (repWeights) {
      ASSERT_EQ(ReadJackknifeCoefficients(&design_), 0);
      ASSERT_EQ(SetUpRepWeightReplicates(&design_), 0);
    } else {
      ASSERT_EQ(SetUpJackknifeReplicates(&design_, pool_, 0), 0);
    }
    ASSERT_EQ(PrepareReplicateUnits(&design_, pool_), 0);
  }

  // Entry h + 1 of every row of the generated matrix of order 8: the signs
  // BRR gives the four strata.
  std::vector<std::vector<int>> GeneratedSigns() {
    std::vector<std::vector<int>> signs;
    for (int32_t r = 0; r < 8; ++r) {
      const int32_t* row = GenerateHadamard(pool_, 8, r, nullptr, 'c');
      EXPECT_NE(row, nullptr);
      signs.push_back({row[1], row[2], row[3], row[4]});
    }
    return signs;
  }

  void ExpectCovariance(const Matrix& v) {
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j <= i; ++j) {
        EXPECT_NEAR(Packed(cov_.data(), i, j), v[i][j], 1e-10 * (1e-3 + std::fabs(v[i][i])))
            << "V(" << i << "," << j << ")";
      }
    }
  }

  // Standard errors, t, p, limits and design effects from V with 4 df.
  void ExpectParameters(const Fit& full, const Matrix& v) {
    for (int i = 0; i < 5; ++i) {
      const std::string what = "parameter " + std::to_string(i);
      if (i == 3) {
        EXPECT_EQ(se_[i], 0.0) << what;
        EXPECT_EQ(Bits(t_[i]), Bits(StandardMissingValue())) << what;
        EXPECT_EQ(Bits(pv_[i]), Bits(StandardMissingValue())) << what;
        EXPECT_EQ(Bits(deff_[i]), Bits(StandardMissingValue())) << what;
        continue;
      }
      const double se = std::sqrt(v[i][i]);
      const double t = full.b[i] / se;
      EXPECT_NEAR(se_[i], se, 1e-9 * se) << what;
      EXPECT_NEAR(t_[i], t, 1e-8 * std::fabs(t)) << what;
      EXPECT_NEAR(pv_[i], TwoSidedT4(t), 1e-8) << what;
      EXPECT_NEAR(lower_[i], full.b[i] + QuantileT4(0.025) * se, 1e-7 * (1 + se)) << what;
      EXPECT_NEAR(upper_[i], full.b[i] + QuantileT4(0.975) * se, 1e-7 * (1 + se)) << what;
      const double srs = full.g[i][i] * full.sse / (kRowCount - 4);
      EXPECT_NEAR(deff_[i], v[i][i] / srs, 1e-8 * v[i][i] / srs) << what;
    }
  }

  // The tests of a (a=p, a=q), x and the model (a=p, a=q, x).
  void ExpectTests(const Fit& full, const Matrix& v) {
    struct Expected {
      int record;
      std::vector<int> set;
    };
    const Expected cases[] = {{1, {1, 2}}, {2, {4}}, {3, {1, 2, 4}}};
    for (const Expected& c : cases) {
      const double f = WaldF(full, v, c.set);
      const auto k = static_cast<double>(c.set.size());
      EXPECT_EQ(tests_[c.record].numDf, static_cast<int32_t>(c.set.size())) << "test " << c.record;
      EXPECT_NEAR(tests_[c.record].fValue, f, 1e-8 * f) << "test " << c.record;
      EXPECT_NEAR(tests_[c.record].pValue, UpperF4(f, k), 1e-8) << "test " << c.record;
    }
  }

  int CountMessage(int group, int number) const {
    int n = 0;
    for (const auto& line : host_.stepLog()) n += line.group == group && line.number == number ? 1 : 0;
    return n;
  }

  HostReader* reader_ = nullptr;
  HostAllocator* modelPool_ = nullptr;
  test_support::ModelFixture model_;
  ModelEffect* const effects_ = model_.effects;
  ModelDescription& md_ = model_.md;
  DesignEnvironment& environment_ = model_.environment;
  DesignContext& dc_ = model_.dc;
  DesignContext readerStub_{};
  std::string names_[3];

  std::vector<double> estimates_, inverse_, xwx_, generator_;
  ShiftTransform identity_{};
  std::vector<int32_t> flags_;
  double sse_ = 0;

  ProcedureContext ctx_{};
  ModelOptions options_model_{};
  ClusterDesign cluster_{};
  ReplicationDesign& rep_ = design_;
  ByVariables by_{};
  HypothesisResult modelHypothesis_{};
  std::vector<EffectTestRecord> tests_;
  std::vector<double> se_, t_, pv_, lower_, upper_, deff_, srs_, cov_, numbers_;
};

// The closed forms against table values.
TEST(ReplicateClosedForms, AgreeWithTables) {
  EXPECT_NEAR(QuantileT4(0.975), 2.776445105197793, 1e-12);
  EXPECT_NEAR(UpperF4(2.5, 3), 0.198533557900179, 1e-14);
  EXPECT_NEAR(TwoSidedT4(2.776445105197793), 0.05, 1e-14);
}

TEST_F(ReplicateVarianceTest, FullSampleFitMatchesTheIndependentSolve) {
  const Fit full = SolveFit(BaseWeights());
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(estimates_[i], full.b[i], 1e-10 * (1 + std::fabs(full.b[i])));
}

// The stratified jackknife over 8 PSUs: each replicate deletes one PSU and
// doubles the other of its stratum, c_r = (2 - 1)/2; df = 8 - 4. The model
// keeps its callbacks, and its cache fits the full sample again after.
TEST_F(ReplicateVarianceTest, StratifiedJackknifeCovarianceAndStatistics) {
  SetUpReplication(Jackknife);
  ASSERT_EQ(rep_.replicateCount, 8);
  HostCallback* const rewind = dc_.rewindCallback;
  HostCallback* const next = dc_.nextCallback;
  HostCallback* const unpack = dc_.unpackCallback;
  void* const caller = dc_.callerData;
  EXPECT_EQ(AccumulateReplicateCovariances(&ctx_), 0);
  EXPECT_EQ(ComputeReplicateStatistics(&ctx_, &ctx_.fits.sample.record), 0);

  std::vector<std::vector<double>> weights;
  for (int psu = 0; psu < 8; ++psu) weights.push_back(JackknifeWeights(psu));
  const Fit full = SolveFit(BaseWeights());
  const Matrix v = ReplicateCovariance(full, weights, std::vector<double>(8, 0.5));
  for (int r = 0; r < 8; ++r) EXPECT_DOUBLE_EQ(rep_.jackknifeCoefficients[r], 0.5) << r;
  EXPECT_EQ(ctx_.fits.sample.record.denominatorDf, 4.0);
  ExpectCovariance(v);
  ExpectParameters(full, v);
  ExpectTests(full, v);
  EXPECT_EQ(rep_.covarianceMultiplier, 1.0);
  EXPECT_EQ(CountMessage(626, 540) + CountMessage(626, 541), 0) << "no progress note in a short run";
  EXPECT_EQ(dc_.rewindCallback, rewind);
  EXPECT_EQ(dc_.nextCallback, next);
  EXPECT_EQ(dc_.unpackCallback, unpack);
  EXPECT_EQ(dc_.callerData, caller);
  const auto* b = static_cast<const double*>(RequestModelItem(&dc_, ItemEstimates, -1));
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(b[i], estimates_[i]);
}

// Replicate weights from the data with JKCOEFS= values: every replicate's
// weights are its column, c_r the given coefficient.
TEST_F(ReplicateVarianceTest, JackknifeCoefficientsWeighEachReplicate) {
  std::vector<std::vector<double>> weights;
  for (int psu = 0; psu < 4; ++psu) weights.push_back(JackknifeWeights(psu));
  const std::vector<double> c = {0.25, 1.5, 0.75, 2.0};
  SetUpReplication(RepWeightsJackknife, weights, c);
  EXPECT_EQ(AccumulateReplicateCovariances(&ctx_), 0);
  ExpectCovariance(ReplicateCovariance(SolveFit(BaseWeights()), weights, c));
}

// BRR over the 8 rows of the generated Hadamard matrix of order 8 (the
// smallest multiple of 4 above H = 4): c_r = 1, and the BRR scaling (1/R)
// applied here as the driver's step does; df = H. With Fay's eps = 0.25 the
// scaling is 1/(R (1 - eps)^2).
TEST_F(ReplicateVarianceTest, BalancedRepeatedReplicationCovarianceAndStatistics) {
  for (const Kind kind : {Brr, Fay}) {
    SCOPED_TRACE(kind == Fay ? "Fay" : "BRR");
    if (kind == Fay) {
      Restart();
    }
    SetUpReplication(kind);
    ASSERT_EQ(rep_.replicateCount, 8);
    EXPECT_EQ(AccumulateReplicateCovariances(&ctx_), 0);
    EXPECT_EQ(ScaleBrrCovariance(&rep_, 15, cov_.data()), 0);
    EXPECT_EQ(ComputeReplicateStatistics(&ctx_, &ctx_.fits.sample.record), 0);

    const double eps = kind == Fay ? 0.25 : 0.0;
    std::vector<std::vector<double>> weights;
    for (const std::vector<int>& signs : GeneratedSigns()) weights.push_back(HalfSampleWeights(signs, eps));
    const Fit full = SolveFit(BaseWeights());
    const double scale = 1.0 / (8 * (1 - eps) * (1 - eps));
    const Matrix v = ReplicateCovariance(full, weights, std::vector<double>(8, scale));
    EXPECT_EQ(ctx_.fits.sample.record.denominatorDf, 4.0);
    ExpectCovariance(v);
    ExpectParameters(full, v);
    ExpectTests(full, v);
  }
}

// Replicates that only double every weight leave every estimate as it was:
// zero replicate variance, SE 0, t .I or .M by the estimate's sign, p 0;
// the aliased column (estimate 0) gets missing t and p.
TEST_F(ReplicateVarianceTest, ZeroReplicateVarianceGivesInfiniteT) {
  std::vector<double> doubled = BaseWeights();
  for (double& w : doubled) w *= 2;
  SetUpReplication(RepWeightsBrr, {doubled, doubled, doubled});
  rep_.denominatorDf = 4;
  EXPECT_EQ(AccumulateReplicateCovariances(&ctx_), 0);
  EXPECT_EQ(ComputeReplicateStatistics(&ctx_, &ctx_.fits.sample.record), 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(se_[i], 0.0) << i;
    EXPECT_EQ(Bits(deff_[i]), Bits(StandardMissingValue())) << i;
    if (i == 3) {
      EXPECT_EQ(Bits(t_[i]), Bits(StandardMissingValue()));
      EXPECT_EQ(Bits(pv_[i]), Bits(StandardMissingValue()));
      continue;
    }
    ASSERT_NE(estimates_[i], 0.0);
    const double infinity = estimates_[i] > 0 ? PlusInfinityMissingValue() : MinusInfinityMissingValue();
    EXPECT_EQ(Bits(t_[i]), Bits(infinity)) << i;
    EXPECT_EQ(pv_[i], 0.0) << i;
    EXPECT_EQ(lower_[i], estimates_[i]) << "limits of a zero standard error";
    EXPECT_EQ(upper_[i], estimates_[i]);
  }
}

// Design effects are 1 without clusters, strata and replicate weights, and
// ratios to the simple-random-sampling variance otherwise.
TEST_F(ReplicateVarianceTest, DesignEffectsByDesign) {
  struct Case {
    const char* name;
    bool clusters, repWeights, unit;
  };
  const Case cases[] = {
      {"no design statements", false, false, true},
      {"replicate weights", false, true, false},
      {"clusters", true, false, false},
  };
  SetUpReplication(Brr);
  EXPECT_EQ(AccumulateReplicateCovariances(&ctx_), 0);
  const std::vector<double> accumulated = cov_;
  std::vector<std::vector<double>> weights;
  for (const std::vector<int>& signs : GeneratedSigns()) weights.push_back(HalfSampleWeights(signs));
  const Fit full = SolveFit(BaseWeights());
  const Matrix v = ReplicateCovariance(full, weights, std::vector<double>(8, 1.0));
  const std::vector<double> xwx = xwx_;
  for (const Case& c : cases) {
    cov_ = accumulated;
    ctx_.fits.sample.record.covariance = cov_.data();
    // The model test factors its X'WX copy in place.
    std::copy(xwx.begin(), xwx.end(), xwx_.begin());
    ctx_.clusterDesign = c.clusters ? &cluster_ : nullptr;
    rep_.repWeights = c.repWeights ? 1 : 0;
    EXPECT_EQ(ComputeReplicateStatistics(&ctx_, &ctx_.fits.sample.record), 0) << c.name;
    for (int i : {0, 1, 2, 4}) {
      const double expected = c.unit ? 1.0 : v[i][i] / (full.g[i][i] * full.sse / (kRowCount - 4));
      EXPECT_NEAR(deff_[i], expected, 1e-8 * expected) << c.name << " parameter " << i;
    }
  }
}

// With replicate weights, a replicate whose weights are all 0 is left out
// of the sum; the statistics then use the R' others: the jackknife's
// coefficients become (R' - 1)/R' and V is multiplied by (R/(R - 1))(R' -
// 1)/R'; BRR's 1/R becomes 1/R'. df drops by e.
TEST_F(ReplicateVarianceTest, EmptyReplicatesUseTheOthers) {
  struct Case {
    const char* name;
    Kind kind;
    std::vector<int> kept;  // of 4 replicates
    double accumulatedCoefficient, scaling, multiplier;
    int group, number;
  };
  const Case cases[] = {
      {"jackknife, one empty", RepWeightsJackknife, {0, 1, 3}, 0.75, 1.0, (4.0 / 3) * (2.0 / 3), 626, 535},
      {"jackknife, two empty", RepWeightsJackknife, {1, 2}, 0.75, 1.0, (4.0 / 3) * (1.0 / 2), 836, 534},
      {"BRR, two empty", RepWeightsBrr, {0, 3}, 1.0, 0.25, 2.0, 836, 534},
  };
  const Fit full = SolveFit(BaseWeights());
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      Restart();
    }
    first = false;
    std::vector<std::vector<double>> weights(4, std::vector<double>(kRowCount, 0.0));
    for (int r : c.kept) weights[static_cast<size_t>(r)] = HalfSampleWeights(r);
    SetUpReplication(c.kind, weights);
    rep_.denominatorDf = 3;
    const int before = CountMessage(c.group, c.number);
    EXPECT_EQ(AccumulateReplicateCovariances(&ctx_), 0);
    EXPECT_EQ(rep_.emptyReplicates, 4 - static_cast<int32_t>(c.kept.size()));
    for (double& cell : cov_) cell *= c.scaling;
    EXPECT_EQ(ComputeReplicateStatistics(&ctx_, &ctx_.fits.sample.record), 0);

    std::vector<std::vector<double>> keptWeights;
    for (int r : c.kept) keptWeights.push_back(weights[static_cast<size_t>(r)]);
    const double each = c.accumulatedCoefficient * c.scaling * c.multiplier;
    ExpectCovariance(ReplicateCovariance(full, keptWeights, std::vector<double>(c.kept.size(), each)));
    EXPECT_EQ(CountMessage(c.group, c.number), before + 1);
    EXPECT_DOUBLE_EQ(rep_.covarianceMultiplier, c.multiplier);
    EXPECT_EQ(rep_.replicateCount, static_cast<int32_t>(c.kept.size()));
    EXPECT_EQ(ctx_.fits.sample.record.denominatorDf, 3.0 - (4 - static_cast<double>(c.kept.size())));
    if (c.kind == RepWeightsJackknife) {
      const double kept = static_cast<double>(c.kept.size());
      EXPECT_DOUBLE_EQ(rep_.defaultJackknifeCoefficient, (kept - 1) / kept);
      for (int32_t r = 0; r < 4; ++r) EXPECT_DOUBLE_EQ(rep_.jackknifeCoefficients[r], (kept - 1) / kept);
    }
  }
}

// Every replicate empty, or a single one left: a design error, which ends
// the BY group (108, stop flag) with BY variables and the step (1008)
// without.
TEST_F(ReplicateVarianceTest, TooFewNonEmptyReplicatesAreADesignError) {
  struct Case {
    const char* name;
    int32_t empty;
    bool by;
    int32_t code;
    int number;
  };
  const Case cases[] = {
      {"all empty", 4, false, 1008, 529},
      {"all empty with BY", 4, true, 108, 529},
      {"one left", 3, false, 1008, 532},
      {"one left with BY", 3, true, 108, 532},
  };
  for (const Case& c : cases) {
    ctx_.returnCode = 0;
    ctx_.stopGroup = 0;
    ctx_.byVariables = c.by ? &by_ : nullptr;
    rep_.method = MethodJackknife;
    rep_.repWeights = 1;
    rep_.replicateCount = 4;
    rep_.denominatorDf = 3;
    rep_.emptyReplicates = c.empty;
    se_.assign(5, -7.0);
    ctx_.fits.sample.record.standardErrors = se_.data();
    const int before = CountMessage(626, c.number);
    EXPECT_EQ(ComputeReplicateStatistics(&ctx_, &ctx_.fits.sample.record), c.code) << c.name;
    EXPECT_EQ(ctx_.returnCode, c.code) << c.name;
    EXPECT_EQ(ctx_.stopGroup, c.by ? 1 : 0) << c.name;
    EXPECT_EQ(CountMessage(626, c.number), before + 1) << c.name;
    EXPECT_EQ(se_[0], -7.0) << c.name << ": no statistics after a design error";
    EXPECT_EQ(rep_.replicateCount, 4) << c.name;
  }
}

// A subset of the observations (here those with a = q): every replicate's
// sums take only the subset's observations, b_r is the subset's refit, and
// each b_r is kept when asked for. The full sample's b is the centre.
TEST_F(ReplicateVarianceTest, SubsetOfTheObservations) {
  SetUpReplication(Jackknife);
  struct Level {
    static int32_t Keep(void* argument, const ReplicationDesign* design, const double* record) {
      // stratum, cluster, level of a, y, x, weight
      (void)design;
      return record[2] == *static_cast<const double*>(argument) ? 1 : 0;
    }
  };
  double level = 1;  // q
  const ReplicateObservationFilter filter{&Level::Keep, &level};
  std::vector<double> replicates(8 * 5, -7.0);
  EXPECT_EQ(ReplicateSubsetVariance(&ctx_, &filter, estimates_.data(), cov_.data(), replicates.data()), 0);

  Matrix v(5, std::vector<double>(5, 0.0));
  for (int psu = 0; psu < 8; ++psu) {
    std::vector<double> w = JackknifeWeights(psu);
    for (int j = 0; j < kRowCount; ++j) {
      if (kRows[j].level != 1) w[static_cast<size_t>(j)] = 0;
    }
    // Only the intercept and x are estimable within a = q; the sweep puts
    // the level columns' estimates at 0 and the intercept takes a=q's.
    double s0 = 0, s1 = 0, s2 = 0, t0 = 0, t1 = 0;
    for (int j = 0; j < kRowCount; ++j) {
      s0 += w[j];
      s1 += w[j] * kRows[j].x;
      s2 += w[j] * kRows[j].x * kRows[j].x;
      t0 += w[j] * kRows[j].y;
      t1 += w[j] * kRows[j].x * kRows[j].y;
    }
    const double slope = (s0 * t1 - s1 * t0) / (s0 * s2 - s1 * s1);
    const double intercept = (t0 - slope * s1) / s0;
    const double b[5] = {intercept, 0, 0, 0, slope};
    for (int i = 0; i < 5; ++i) {
      EXPECT_NEAR(replicates[static_cast<size_t>(psu * 5 + i)], b[i], 1e-9 * (1 + std::fabs(b[i])))
          << "replicate " << psu << " parameter " << i;
      for (int j = 0; j < 5; ++j) v[i][j] += 0.5 * (b[i] - estimates_[i]) * (b[j] - estimates_[j]);
    }
  }
  ExpectCovariance(v);
}

// DEBUGBRR traces each replicate's estimates, differences, coefficient and
// the packed cells before the addition and of the term.
TEST_F(ReplicateVarianceTest, DebugTraceOfTheReplicates) {
  Flag(kDebugFlag);
  SetUpReplication(Jackknife);
  ASSERT_EQ(rep_.debugReplicates, 1);
  EXPECT_EQ(AccumulateReplicateCovariances(&ctx_), 0);
  struct Prefix {
    const char* text;
    int count;
  };
  // "beta(" starts the estimate and the difference lines.
  const Prefix prefixes[] = {{"This is the ", 8}, {"beta(", 80}, {"beta(0)-mean beta=", 8}, {"the multiplier= ", 8},
                             {"before: covBeta(", 120}, {"work(", 120}, {"There are 14 observations written", 8}};
  for (const Prefix& prefix : prefixes) {
    int n = 0;
    for (const auto& line : host_.stepLog()) n += line.text.rfind(prefix.text, 0) == 0 ? 1 : 0;
    EXPECT_EQ(n, prefix.count) << prefix.text;
  }
}

// Several subsets in one pass (the full sample and the a = q level, as the
// domain analysis gathers its levels) give each subset, bit for bit, what
// a pass of its own gives, under every method; DEBUGBRR names the level
// before its trace, after the full sample's within each replicate.
TEST_F(ReplicateVarianceTest, SubsetsOfOnePassMatchTheirOwnPasses) {
  struct Level {
    static int32_t Keep(void* argument, const ReplicationDesign*, const double* record) {
      return record[2] == *static_cast<const double*>(argument) ? 1 : 0;
    }
  };
  // a = q: only the intercept and x are estimable; the level's b is the
  // full sample's here, the centre is what the test is not about.
  double level = 1;
  const ReplicateObservationFilter filter{&Level::Keep, &level};
  std::vector<std::vector<double>> weights;
  for (int r = 0; r < 3; ++r) {
    weights.push_back(BaseWeights());
    for (int j = 0; j < kRowCount; ++j) weights.back()[static_cast<size_t>(j)] *= 0.5 + 0.25 * ((j + r) % 4);
  }
  const Kind kinds[] = {Jackknife, Brr, Fay, RepWeightsBrr, RepWeightsJackknife};
  for (const Kind kind : kinds) {
    SCOPED_TRACE(testing::Message() << "kind " << kind);
    if (kind != Jackknife) Restart();
    const bool repWeights = kind == RepWeightsBrr || kind == RepWeightsJackknife;
    Flag(kDebugFlag);
    SetUpReplication(kind, repWeights ? weights : std::vector<std::vector<double>>{});
    const int32_t replicates = rep_.replicateCount;
    std::vector<double> fullAlone(15, 0.0), levelAlone(15, 0.0), full(15, 0.0), levelCov(15, 0.0);
    ASSERT_EQ(ReplicateSubsetVariance(&ctx_, nullptr, estimates_.data(), fullAlone.data(), nullptr), 0);
    ASSERT_EQ(ReplicateSubsetVariance(&ctx_, &filter, estimates_.data(), levelAlone.data(), nullptr), 0);
    const size_t before = host_.stepLog().size();
    static const char kLabel[] = "a=q";
    const ReplicateSubset subsets[2] = {
        {nullptr, estimates_.data(), full.data(), nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
         nullptr, nullptr},
        {&filter, estimates_.data(), levelCov.data(), nullptr, kLabel, 3, nullptr, nullptr, nullptr, nullptr, nullptr,
         nullptr, nullptr}};
    ASSERT_EQ(ReplicateSubsetVariances(&ctx_, subsets, 2), 0);
    for (int k = 0; k < 15; ++k) {
      EXPECT_EQ(Bits(full[k]), Bits(fullAlone[k])) << "full sample, cell " << k;
      EXPECT_EQ(Bits(levelCov[k]), Bits(levelAlone[k])) << "level, cell " << k;
    }
    EXPECT_NE(levelCov, full);
    // Per replicate: its "This is the" line, then the full sample's trace,
    // then "For domain a=q" and the level's.
    std::string order;
    for (size_t i = before; i < host_.stepLog().size(); ++i) {
      const std::string& text = host_.stepLog()[i].text;
      if (text.rfind("This is the ", 0) == 0) order += 'R';
      if (text.rfind("the multiplier= ", 0) == 0) order += 'm';
      if (text.rfind("For domain ", 0) == 0) order += text == "For domain a=q" ? 'D' : '?';
    }
    std::string expected;
    for (int32_t r = 0; r < replicates; ++r) expected += "RmDm";
    EXPECT_EQ(order, expected);
  }
}

// Domain levels with data but no DOMAIN reader in the design: 836/390 and
// 1012, nothing accumulated.
TEST_F(ReplicateVarianceTest, DomainLevelsNeedTheDomainReader) {
  SetUpReplication(Jackknife);
  std::vector<double> levelCov(15, 0.0);
  SubsetFit levels[1]{};
  levels[0].record.estimates = estimates_.data();
  levels[0].record.covariance = levelCov.data();
  levels[0].record.domainLabel = "a=q";
  levels[0].record.domainLabelLength = 3;
  levels[0].record.domainTerm = 0;
  levels[0].record.domainLevel = 0;
  int32_t termFirst[2] = {0, 1};
  int32_t levelCounts[1] = {1};
  DomainDesign domain{};
  domain.termCount = 1;
  domain.levelCounts = levelCounts;
  ctx_.domainDesign = &domain;
  ctx_.fits.levels = levels;
  ctx_.fits.levelCount = 1;
  ctx_.fits.terms = 1;
  ctx_.fits.termFirst = termFirst;
  rep_.domainReader = nullptr;
  EXPECT_EQ(AccumulateReplicateCovariances(&ctx_), 1012);
  EXPECT_EQ(CountMessage(836, 390), 1);
  for (double cell : cov_) EXPECT_EQ(cell, 0.0);
  // Every level skipped: the full sample alone, no reader needed.
  levels[0].skip = 1;
  EXPECT_EQ(AccumulateReplicateCovariances(&ctx_), 0);
  EXPECT_GT(Packed(cov_.data(), 4, 4), 0.0);
  for (double cell : levelCov) EXPECT_EQ(cell, 0.0);
  ctx_.fits.levels = nullptr;
  ctx_.fits.levelCount = 0;
  ctx_.fits.terms = 0;
  ctx_.fits.termFirst = nullptr;
}

// A domain level's statistics take the full sample's multiplier (here 2,
// as after empty replicates) and leave the empty replicates (their
// message, the replicate count) to the full sample.
TEST_F(ReplicateVarianceTest, DomainLevelStatisticsKeepTheFullSampleMultiplier) {
  SetUpReplication(Jackknife);
  ASSERT_EQ(AccumulateReplicateCovariances(&ctx_), 0);
  const std::vector<double> v = cov_;
  // The level's record over the whole sample's arrays.
  FitRecord level = ctx_.fits.sample.record;
  level.domainLabel = "a=q";
  level.domainLabelLength = 3;
  level.domainTerm = 0;
  level.domainLevel = 0;
  rep_.covarianceMultiplier = 2.0;
  rep_.repWeights = 1;
  rep_.emptyReplicates = 1;
  const int32_t replicates = rep_.replicateCount;
  EXPECT_EQ(ComputeReplicateStatistics(&ctx_, &level), 0);
  EXPECT_EQ(rep_.covarianceMultiplier, 2.0);
  EXPECT_EQ(rep_.replicateCount, replicates);
  EXPECT_EQ(CountMessage(626, 535), 0);
  EXPECT_NEAR(Packed(cov_.data(), 4, 4), 2 * Packed(v.data(), 4, 4), 1e-12 * Packed(v.data(), 4, 4));
  EXPECT_NEAR(se_[4], std::sqrt(2 * Packed(v.data(), 4, 4)), 1e-9 * std::sqrt(Packed(v.data(), 4, 4)));
}

// The unpack decodes the record as laid out: the stratum and cluster fields
// (the cluster's only without replicate weights) are passed over, a level
// index gives the level's text and anything else blanks, and the pass-over
// codes consume their argument.
TEST_F(ReplicateVarianceTest, UnpackDecodesTheRecordLayout) {
  struct Case {
    const char* name;
    bool strata, cluster, repWeights;
    std::vector<double> record;
    char text;
    double y, x, w;
  };
  const Case cases[] = {
      {"strata and cluster", true, true, false, {3, 7, 1, 2.5, 4.5, 0.75}, 'q', 2.5, 4.5, 0.75},
      {"cluster only", false, true, false, {7, 2, 2.5, 4.5, 0.75}, 'r', 2.5, 4.5, 0.75},
      {"replicate weights, cluster reader kept", false, true, true, {0, 2.5, 4.5, 0.75}, 'p', 2.5, 4.5, 0.75},
      {"no level", false, false, false, {-1, 2.5, 4.5, 0.75}, ' ', 2.5, 4.5, 0.75},
      {"level beyond the table", false, false, false, {3, 2.5, 4.5, 0.75}, ' ', 2.5, 4.5, 0.75},
      {"fractional level", false, false, false, {0.5, 2.5, 4.5, 0.75}, ' ', 2.5, 4.5, 0.75},
  };
  for (const Case& c : cases) {
    rep_ = ReplicationDesign{};
    rep_.strataReader = c.strata ? &readerStub_ : nullptr;
    rep_.clusterReader = c.cluster ? &readerStub_ : nullptr;
    rep_.repWeights = c.repWeights ? 1 : 0;
    rep_.numericVarCount = 2;
    rep_.baseFieldCount = static_cast<int32_t>(c.record.size());
    std::vector<double> record = c.record;
    rep_.recordBuffer = record.data();
    DesignContext probe = dc_;
    probe.callerData = &rep_;
    char text[1] = {'#'};
    char* texts[1] = {text};
    double y = -1, x = -1, w = -1, untouched = -3;
    void* raw = &untouched;
    EXPECT_EQ(UnpackUtilityRecord(&probe, "bzcyfwu", raw, &x, texts, &y, &untouched, &w, &untouched), 1) << c.name;
    EXPECT_EQ(text[0], c.text) << c.name;
    EXPECT_EQ(y, c.y) << c.name;
    EXPECT_EQ(x, c.x) << c.name;
    EXPECT_EQ(w, c.w) << c.name;
    EXPECT_EQ(untouched, -3) << c.name;
  }
}

}  // namespace
