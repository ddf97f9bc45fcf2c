// ComputeTaylorStatistics over procedure contexts filled by hand: the
// ANOVA part, the degrees-of-freedom rules, the Taylor covariance with its
// standard errors, tests, limits and design effects, and the Wald tests.
//
// A small survey (design rows, responses, weights, strata, clusters) is
// fitted here with plain loops, and what the analysis would leave in the
// context is filled in from that fit. Expected values come from closed
// forms (t and F distributions with 2 or 3 degrees of freedom), hand
// computations, and a dense re-computation of V = G S G from the raw
// scores. The strata's SSCPs computed here are folded into the context's
// sum through FoldStratumSscp, as the Taylor pass folds its own, and taken
// to the factor coordinates that the pass forms its scores in: the fits
// here shift nothing, so the fit holds the identity shift.
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "design/design_context.h"
#include "estimation/effect_hypotheses.h"
#include "estimation/factor_tests.h"
#include "estimation/fit_statistics.h"
#include "estimation/shifted_columns.h"
#include "estimation/taylor_variance.h"
#include "common/design_holders.h"
#include "common/procedure_context.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "tests/support/design_fixture.h"
#include "tests/support/dense_inverse.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

const double kDot = StandardMissingValue();
const double kPlusInf = PlusInfinityMissingValue();
const double kMinusInf = MinusInfinityMissingValue();
const double kPi = 3.14159265358979323846;

uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }

// A missing expected value must match bit for bit; a number to a relative
// tolerance.
void ExpectValue(double actual, double expected, const std::string& what, double tol = 1e-11) {
  if (IsMissingValue(expected)) {
    EXPECT_EQ(Bits(actual), Bits(expected)) << what << ": " << actual;
  } else {
    EXPECT_FALSE(IsMissingValue(actual)) << what;
    EXPECT_NEAR(actual, expected, tol * std::max(1.0, std::fabs(expected))) << what;
  }
}

// Closed forms of the t and F distributions.
double TwoSidedT2(double t) { return 1 - std::fabs(t) / std::sqrt(2 + t * t); }
double TwoSidedT3(double t) {
  const double theta = std::atan(std::fabs(t) / std::sqrt(3.0));
  return 1 - 2 / kPi * (theta + std::sin(theta) * std::cos(theta));
}
double QuantileT2(double p) { return (2 * p - 1) / std::sqrt(2 * p * (1 - p)); }
double CdfT3(double t) {
  const double theta = std::atan(t / std::sqrt(3.0));
  return 0.5 + (theta + std::sin(theta) * std::cos(theta)) / kPi;
}
// P(F > f) with k and 2 degrees of freedom.
double UpperF2(double f, double k) { return 1 - std::pow(k * f / (k * f + 2), k / 2); }

double PackedAt(const std::vector<double>& a, int i, int j) {
  if (j > i) std::swap(i, j);
  return a[static_cast<size_t>(i) * (i + 1) / 2 + j];
}

Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix c(a.size(), std::vector<double>(b[0].size(), 0.0));
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b[0].size(); ++j)
      for (size_t k = 0; k < b.size(); ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}

Matrix Invert(const Matrix& a) { return test_support::InvertDense(a); }

struct Survey {
  Matrix x;                   // design rows
  std::vector<double> y, w;
  std::vector<int> stratum;   // empty: no STRATA statement
  std::vector<int> cluster;   // empty: no CLUSTER statement
  bool intercept = true;      // the first column is the intercept
};

// The fit of a survey and its sampling units, computed with plain loops.
struct Fit {
  int n = 0, p = 0, rank = 0;
  Matrix xwx, g, generator;
  std::vector<double> b;
  std::vector<int> swept;
  double sse = 0, ywy = 0, sumW = 0, sumWy = 0;
  int strata = 1;
  // Per stratum, the score totals of its sampling units.
  std::vector<std::vector<std::vector<double>>> units;
};

Fit FitSurvey(const Survey& s) {
  Fit f;
  f.n = static_cast<int>(s.y.size());
  f.p = static_cast<int>(s.x[0].size());
  const int p = f.p;
  f.xwx.assign(p, std::vector<double>(p, 0.0));
  std::vector<double> xwy(p, 0.0);
  for (int j = 0; j < f.n; ++j) {
    for (int a = 0; a < p; ++a) {
      xwy[a] += s.w[j] * s.x[j][a] * s.y[j];
      for (int c = 0; c < p; ++c) f.xwx[a][c] += s.w[j] * s.x[j][a] * s.x[j][c];
    }
    f.ywy += s.w[j] * s.y[j] * s.y[j];
    f.sumW += s.w[j];
    f.sumWy += s.w[j] * s.y[j];
  }
  // In-order sweep; a column whose residual falls to 1e-9 of its diagonal
  // is aliased and gets zero rows in G.
  Matrix a = f.xwx;
  f.swept.assign(p, 0);
  for (int k = 0; k < p; ++k) {
    const double d = a[k][k];
    if (!(d > 1e-9 * f.xwx[k][k])) continue;
    f.swept[k] = 1;
    for (int j = 0; j < p; ++j) a[k][j] /= d;
    for (int i = 0; i < p; ++i) {
      if (i == k) continue;
      const double bik = a[i][k];
      for (int j = 0; j < p; ++j) a[i][j] -= bik * a[k][j];
      a[i][k] = -bik / d;
    }
    a[k][k] = 1 / d;
  }
  f.g.assign(p, std::vector<double>(p, 0.0));
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j)
      if (f.swept[i] && f.swept[j]) f.g[i][j] = a[i][j];
  for (int i = 0; i < p; ++i) f.rank += f.swept[i];
  f.b.assign(p, 0.0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) f.b[i] += f.g[i][j] * xwy[j];
  f.sse = f.ywy;
  for (int i = 0; i < p; ++i) f.sse -= f.b[i] * xwy[i];
  f.generator = Multiply(f.g, f.xwx);

  // Score totals per sampling unit (cluster, or observation).
  for (int h : s.stratum) f.strata = std::max(f.strata, h + 1);
  f.units.assign(f.strata, {});
  std::vector<std::vector<int>> unitOf(f.strata);  // cluster ids met per stratum
  for (int j = 0; j < f.n; ++j) {
    const int h = s.stratum.empty() ? 0 : s.stratum[j];
    double r = s.y[j];
    for (int c = 0; c < p; ++c) r -= s.x[j][c] * f.b[c];
    std::vector<double> z(p);
    for (int c = 0; c < p; ++c) z[c] = s.w[j] * r * s.x[j][c];
    int slot = -1;
    if (!s.cluster.empty()) {
      for (size_t u = 0; u < unitOf[h].size(); ++u)
        if (unitOf[h][u] == s.cluster[j]) slot = static_cast<int>(u);
    }
    if (slot < 0) {
      unitOf[h].push_back(s.cluster.empty() ? j : s.cluster[j]);
      f.units[h].push_back(std::vector<double>(p, 0.0));
      slot = static_cast<int>(f.units[h].size()) - 1;
    }
    for (int c = 0; c < p; ++c) f.units[h][slot][c] += z[c];
  }
  return f;
}

// Centered SSCP of a set of unit totals, dense.
Matrix CenteredSscp(const std::vector<std::vector<double>>& units, int p) {
  Matrix out(p, std::vector<double>(p, 0.0));
  if (units.empty()) return out;
  std::vector<double> mean(p, 0.0);
  for (const auto& u : units)
    for (int c = 0; c < p; ++c) mean[c] += u[c] / units.size();
  for (const auto& u : units)
    for (int a = 0; a < p; ++a)
      for (int c = 0; c < p; ++c) out[a][c] += (u[a] - mean[a]) * (u[c] - mean[c]);
  return out;
}

// V = G S G with S = sum over unit groups with >= 2 units of
// factor_h m_h/(m_h - 1) SSCP_h.
Matrix ExpectedCovariance(const Fit& f, const std::vector<std::vector<std::vector<double>>>& groups,
                          const std::vector<double>& factor) {
  Matrix s(f.p, std::vector<double>(f.p, 0.0));
  for (size_t h = 0; h < groups.size(); ++h) {
    const double m = static_cast<double>(groups[h].size());
    if (m < 2) continue;
    const Matrix sscp = CenteredSscp(groups[h], f.p);
    for (int a = 0; a < f.p; ++a)
      for (int c = 0; c < f.p; ++c) s[a][c] += factor[h] * m / (m - 1) * sscp[a][c];
  }
  return Multiply(Multiply(f.g, s), f.g);
}

class FitStatisticsTest : public DesignHostTest {
 protected:
  void SetUp() override {
    DesignHostTest::SetUp();
    fit_ = &ctx_.fits.sample.record;
    pool_ = Pool();
    ctx_.workPool = pool_;
    ctx_.modelOptions = &options_;
    ctx_.strataDesign = &strata_;
    ctx_.varianceMethod = VarianceTaylor;
    ctx_.alpha = 0.05;
    ctx_.directInput = 1;
    options_.design = &dc_;
    options_.varianceAdjust = 1;
    dc_.modelDescription = &md_;
    strata_.levelCount = 1;
    strata_.usableStrata = 1;
  }
  void TearDown() override {
    HostPoolDestroy(pool_);
    DesignHostTest::TearDown();
  }

  // Result arrays, the model description (one effect per design column:
  // the intercept, then one covariate each) and the test records for p
  // parameters.
  void Allocate(int p, bool intercept) {
    const size_t packed = static_cast<size_t>(p) * (p + 1) / 2;
    for (auto* v : {&estimates_, &se_, &t_, &pv_, &lower_, &upper_, &deff_, &srs_}) v->assign(p, -7.0);
    g_.assign(packed, 0.0);
    cov_.assign(packed, 0.0);
    xwxCopy_.assign(packed, 0.0);
    generator_.assign(static_cast<size_t>(p) * p, 0.0);
    flags_.assign(p, 1);
    ctx_.parameterCount = p;
    fit_->estimates = estimates_.data();
    fit_->standardErrors = se_.data();
    fit_->tValues = t_.data();
    fit_->pValues = pv_.data();
    fit_->lowerLimits = lower_.data();
    fit_->upperLimits = upper_.data();
    fit_->designEffects = deff_.data();
    fit_->srsVariances = srs_.data();
    fit_->crossProductsInverse = g_.data();
    fit_->covariance = cov_.data();
    fit_->generator = generator_.data();
    fit_->pivotFlags = flags_.data();
    options_.noIntercept = intercept ? 0 : 1;

    effects_.assign(p, ModelEffect{});
    codes_.assign(p, 0);
    names_.assign(p, "");
    for (int e = 0; e < p; ++e) {
      ModelEffect& m = effects_[e];
      names_[e] = (intercept && e == 0) ? "Intercept" : std::string("x").append(std::to_string(e));
      m.name = names_[e].data();
      m.firstColumn = e;
      m.columnCount = 1;
      if (!(intercept && e == 0)) {
        codes_[e] = intercept ? e - 1 : e;
        m.covariateCount = 1;
        m.covariateCodes = &codes_[e];
      }
    }
    md_.designColumnCount = p;
    md_.modelEffectCount = p;
    md_.modelEffects = effects_.data();
    md_.modelFlags = intercept ? 0 : ModelNoIntercept;
    md_.covariateCount = intercept ? p - 1 : p;

    tests_.assign(p + 1, EffectTestRecord{});
    modelHypothesis_ = HypothesisResult{&md_, 0, xwxCopy_.data()};
    tests_[p].hypothesis = &modelHypothesis_;
    fit_->effectTests = tests_.data();
    fit_->effectTestCount = p + 1;
  }

  // Fills the context as the analysis leaves it after the fit of `s`. The
  // stratum moments are those of the strata as given (no pooling).
  Fit Load(const Survey& s) {
    Fit f = FitSurvey(s);
    Allocate(f.p, s.intercept);
    for (int i = 0; i < f.p; ++i) {
      estimates_[i] = f.b[i];
      flags_[i] = f.swept[i];
      for (int j = 0; j <= i; ++j) {
        g_[static_cast<size_t>(i) * (i + 1) / 2 + j] = f.g[i][j];
        xwxCopy_[static_cast<size_t>(i) * (i + 1) / 2 + j] = f.xwx[i][j];
      }
      for (int j = 0; j < f.p; ++j) generator_[static_cast<size_t>(i) * f.p + j] = f.generator[i][j];
    }
    fit_->observationsUsed = f.n;
    fit_->weightSum = f.sumW;
    fit_->responseSum = f.sumWy;
    fit_->uncorrectedSs = f.ywy;
    fit_->errorSs = f.sse;
    fit_->rankCount = f.rank;
    strata_.strataGiven = s.stratum.empty() ? 0 : 1;
    strata_.levelCount = strata_.usableStrata = f.strata;
    SetStratumMoments(f, f.units);
    if (!s.cluster.empty()) {
      int q = 0;
      for (const auto& u : f.units) q += static_cast<int>(u.size());
      cluster_.clusterCount = cluster_.usablePsus = q;
      ctx_.clusterDesign = &cluster_;
    }
    return f;
  }

  // Stratum slots from groups of unit totals.
  void SetStratumMoments(const Fit& f, const std::vector<std::vector<std::vector<double>>>& groups) {
    const size_t packed = static_cast<size_t>(f.p) * (f.p + 1) / 2;
    units_.assign(groups.size(), 0);
    rates_.resize(groups.size(), 0.0);
    sscp_.assign(groups.size() * packed, 0.0);
    for (size_t h = 0; h < groups.size(); ++h) {
      units_[h] = static_cast<int32_t>(groups[h].size());
      const Matrix m = CenteredSscp(groups[h], f.p);
      for (int i = 0; i < f.p; ++i)
        for (int j = 0; j <= i; ++j) sscp_[h * packed + static_cast<size_t>(i) * (i + 1) / 2 + j] = m[i][j];
    }
    ctx_.stratumUnits = units_.data();
    ctx_.stratumRates = rates_.data();
    ctx_.stratumSlots = static_cast<int32_t>(groups.size());
  }

  // The fit about its shifts as the analysis keeps it for a fit that
  // shifts nothing: the identity shift (M = I, shifts 0), b~ = b, y'Wy,
  // the factor F of X'WX (the model test's copy) over the swept columns and
  // theta = F' b. Blocks from pool_, whatever the context's pool.
  void HoldIdentityShift() {
    const int p = ctx_.parameterCount;
    const size_t packed = static_cast<size_t>(p) * (p + 1) / 2 + 1;
    identity_ = ShiftTransform{};
    ASSERT_TRUE(MakeIdentityShift(pool_, p, &identity_));
    shift_.assign(static_cast<size_t>(p) + 1, 0.0);
    factor_.assign(packed, 0.0);
    reference_.assign(static_cast<size_t>(p) + 1, 0.0);
    for (int i = 0; i < p; ++i) reference_[i] = PackedAt(xwxCopy_, i, i);
    FactorShiftedCrossProducts(xwxCopy_.data(), reference_.data(), flags_.data(), p, factor_.data(), false);
    theta_.assign(static_cast<size_t>(p) + 1, 0.0);
    for (int i = 0; i < p; ++i)
      for (int j = i; j < p; ++j) theta_[i] += PackedAt(factor_, j, i) * estimates_[j];
    thetaCovariance_.assign(packed, 0.0);
    shiftedCovariance_.assign(packed, 0.0);
    ShiftedFit& s = fit_->shifted;
    s = ShiftedFit{};
    s.shiftedEstimates = estimates_.data();
    s.columnShift = shift_.data();
    s.shiftedSs = fit_->uncorrectedSs;
    s.shiftTransform = &identity_;
    s.shiftedFactor = factor_.data();
    s.thetaEstimates = theta_.data();
    s.thetaCovariance = thetaCovariance_.data();
    s.shiftedCovariance = shiftedCovariance_.data();
    s.identityShift = &identity_;
    s.held = ShiftedEstimates | ShiftedFactor;
  }

  // S (packed p) in place to the factor coordinates: F^-1 S F'^-1.
  void ToFactorCoordinatesOfS(std::vector<double>& s) const {
    const int p = ctx_.parameterCount;
    Matrix dense(p, std::vector<double>(p, 0.0));
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) dense[i][j] = PackedAt(s, i, j);
    std::vector<double> column(p);
    for (int pass = 0; pass < 2; ++pass) {
      // F^-1 of every column, then of every row of the result.
      for (int j = 0; j < p; ++j) {
        for (int i = 0; i < p; ++i) column[i] = pass == 0 ? dense[i][j] : dense[j][i];
        ToFactorCoordinates(factor_.data(), p, column.data());
        for (int i = 0; i < p; ++i) (pass == 0 ? dense[i][j] : dense[j][i]) = column[i];
      }
    }
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) s[static_cast<size_t>(i) * (i + 1) / 2 + j] = dense[i][j];
  }

  // ComputeTaylorStatistics once the slots' SSCPs (sscp_, stratumSlots
  // of them) are folded with the factors that the context's units, rates,
  // pooling and fit give them and taken to the factor coordinates, in
  // the fit of a domain level when domainFlag is set.
  int32_t Taylor(int32_t domainFlag) {
    fit_->domainLabel = domainFlag != 0 ? "D=1" : nullptr;
    fit_->domainLabelLength = domainFlag != 0 ? 3 : 0;
    fit_->domainTerm = fit_->domainLevel = domainFlag != 0 ? 0 : -1;
    const size_t packed = static_cast<size_t>(ctx_.parameterCount) * (ctx_.parameterCount + 1) / 2;
    score_.assign(packed > 0 ? packed : 1, 0.0);
    fit_->scoreSscp = score_.data();
    for (int32_t h = 0; h < ctx_.stratumSlots; ++h) FoldStratumSscp(&ctx_, fit_, h, sscp_.data() + h * packed);
    HoldIdentityShift();
    ToFactorCoordinatesOfS(score_);
    return ComputeTaylorStatistics(&ctx_, fit_);
  }

  void ExpectCovariance(const Matrix& v, const std::string& what) {
    for (size_t i = 0; i < v.size(); ++i)
      for (size_t j = 0; j <= i; ++j)
        EXPECT_NEAR(PackedAt(cov_, i, j), v[i][j], 1e-11 * std::max(1.0, std::fabs(v[i][i])))
            << what << " V(" << i << "," << j << ")";
  }

  // Standard errors, t, p (df 2) and the limits (df 2) from V.
  void ExpectParametersDf2(const Matrix& v) {
    for (int i = 0; i < ctx_.parameterCount; ++i) {
      const double se = std::sqrt(v[i][i]);
      const double t = estimates_[i] / se;
      ExpectValue(se_[i], se, "SE " + std::to_string(i));
      ExpectValue(t_[i], t, "t " + std::to_string(i), 1e-10);
      ExpectValue(pv_[i], TwoSidedT2(t), "p " + std::to_string(i), 1e-9);
      if (options_.clparm) {
        ExpectValue(lower_[i], estimates_[i] + QuantileT2(0.025) * se, "lower", 1e-6);
        ExpectValue(upper_[i], estimates_[i] + QuantileT2(0.975) * se, "upper", 1e-6);
      }
    }
  }

  int CountMessage(int number) const {
    int n = 0;
    for (const auto& line : host_.stepLog()) n += line.group == 624 && line.number == number ? 1 : 0;
    return n;
  }

  HostAllocator* pool_ = nullptr;
  ProcedureContext ctx_{};
  FitRecord* fit_ = nullptr;
  ModelOptions options_{};
  StrataDesign strata_{};
  ClusterDesign cluster_{};
  DesignContext dc_{};
  ModelDescription md_{};
  std::vector<ModelEffect> effects_;
  std::vector<int32_t> codes_;
  std::vector<std::string> names_;
  std::vector<double> estimates_, se_, t_, pv_, lower_, upper_, deff_, srs_, g_, cov_, xwxCopy_, generator_;
  std::vector<double> rates_, sscp_, score_;
  ShiftTransform identity_{};
  std::vector<double> shift_, factor_, reference_, theta_, thetaCovariance_, shiftedCovariance_;
  std::vector<int32_t> flags_, units_;
  std::vector<EffectTestRecord> tests_;
  HypothesisResult modelHypothesis_{};
};

// Four observations, two strata of two, y = a + b x with weights: design
// df = 4 - 2 = 2 and error df = 4 - 2 = 2.
Survey TwoStrata() {
  Survey s;
  s.x = {{1, 0}, {1, 1}, {1, 2}, {1, 4}};
  s.y = {1, 2, 2, 5};
  s.w = {1, 2, 1, 1};
  s.stratum = {0, 0, 1, 1};
  return s;
}

// Six observations in three clusters, no strata (df = 3 - 1 = 2), the
// intercept and two covariates.
Survey ThreeClusters() {
  Survey s;
  s.x = {{1, 0, 1}, {1, 1, 0}, {1, 2, 2}, {1, 3, 1}, {1, 4, 5}, {1, 6, 2}};
  s.y = {1, 3, 2, 6, 5, 9};
  s.w = {1, 2, 1, 1, 3, 1};
  s.cluster = {7, 7, 8, 8, 9, 9};
  return s;
}

// ---- ANOVA part ----------------------------------------------------------

struct AnovaCase {
  const char* name;
  int p, rank;
  bool noint;
  int n;
  double sumW, sumWy, unc, sse;
  // Expected.
  int totalDf, modelDf, errorDf, intercept;
  double totalSs, modelSs, errorSs, modelMs, errorMs, f, probF, r2, adjR2, rootMse;
};

TEST_F(FitStatisticsTest, AnovaQuantities) {
  const double r43 = std::sqrt(16.0 / 12.0);
  const AnovaCase cases[] = {
      // SST = 70 - 18^2/6 = 16, SSM = 12; F(1, 2) = 6.
      {"intercept", 2, 2, false, 4, 6, 18, 70, 4, 3, 1, 2, 1, 16, 12, 4, 12, 2, 6, 1 - std::sqrt(0.75), 0.75,
       1 - 3 * 0.25 / 2, r43},
      // Uncorrected SST = 70, SSM = 66 on 2 df; F(2, 2) = 16.5.
      {"noint", 2, 2, true, 4, 6, 18, 70, 4, 4, 2, 2, 0, 70, 66, 4, 33, 2, 16.5, 1 / 17.5, 66.0 / 70,
       1 - 4 * (4.0 / 70) / 2, r43},
      // Intercept only: no correction, model df 1, error df 3; F = 54 / (16/3).
      {"intercept only", 1, 1, false, 4, 6, 18, 70, 16, 4, 1, 3, 0, 70, 54, 16, 54, 16.0 / 3, 10.125,
       TwoSidedT3(std::sqrt(10.125)), 54.0 / 70, 1 - 3 * (16.0 / 70) / 3, std::sqrt(64.0 / 18)},
      // Two observations, two columns: saturated.
      {"saturated", 2, 2, false, 2, 2, 4, 10, 0, 1, 1, 0, 1, 2, 2, 0, 2, kDot, kDot, kDot, 1, kDot, kDot},
      // A perfect fit: with MSE 0 the F ratio is not defined, F and p are
      // missing.
      {"perfect fit", 2, 2, false, 4, 6, 18, 70, 0, 3, 1, 2, 1, 16, 16, 0, 16, 0, kDot, kDot, 1, 1, 0},
      // An error SS at the rounding level of the uncorrected SS (70 x 1e-15)
      // is an exact fit as well.
      {"rounding-level SSE", 2, 2, false, 4, 6, 18, 70, 7e-14, 3, 1, 2, 1, 16, 16, 0, 16, 0, kDot, kDot, 1, 1, 0},
      // A constant response: SST 0, F and R-square missing.
      {"constant response", 2, 2, false, 4, 6, 18, 54, 0, 3, 1, 2, 1, 0, 0, 0, 0, 0, kDot, kDot, kDot, kDot, 0},
  };
  for (const AnovaCase& c : cases) {
    SCOPED_TRACE(c.name);
    Allocate(c.p, !c.noint);
    ctx_.varianceMethod = VarianceJackknife;
    fit_->rankCount = c.rank;
    fit_->observationsUsed = c.n;
    fit_->weightSum = c.sumW;
    fit_->responseSum = c.sumWy;
    fit_->uncorrectedSs = c.unc;
    fit_->errorSs = c.sse;
    EXPECT_EQ(Taylor(0), 0);
    EXPECT_EQ(fit_->totalDf, c.totalDf);
    EXPECT_EQ(fit_->modelDf, c.modelDf);
    EXPECT_EQ(fit_->errorDf, c.errorDf);
    EXPECT_EQ(ctx_.intercept, c.intercept);
    ExpectValue(fit_->totalSs, c.totalSs, "total SS");
    ExpectValue(fit_->modelSs, c.modelSs, "model SS");
    ExpectValue(fit_->errorSs, c.errorSs, "error SS");
    ExpectValue(fit_->modelMs, c.modelMs, "model MS");
    ExpectValue(fit_->errorMs, c.errorMs, "error MS");
    ExpectValue(fit_->fValue, c.f, "F");
    ExpectValue(fit_->probF, c.probF, "Pr > F", 1e-9);
    ExpectValue(fit_->rSquare, c.r2, "R-square");
    ExpectValue(fit_->adjRSquare, c.adjR2, "adjusted R-square");
    ExpectValue(fit_->rootMse, c.rootMse, "root MSE");
    // A replication method stops after the ANOVA part.
    for (double v : cov_) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(se_[0], -7.0);
  }
}

TEST_F(FitStatisticsTest, CorrectedTotalBelowRoundingIsZero) {
  Allocate(2, true);
  ctx_.varianceMethod = VarianceJackknife;
  fit_->rankCount = 2;
  fit_->observationsUsed = 4;
  fit_->weightSum = 3;
  fit_->responseSum = 0.1 * 3;          // a mean of 0.1 on weight 3
  fit_->uncorrectedSs = 0.1 * 0.1 * 3;  // all responses equal, up to rounding
  fit_->errorSs = 0;
  Taylor(0);
  EXPECT_EQ(fit_->totalSs, 0.0);
  ExpectValue(fit_->rSquare, kDot, "R-square");
}

// ---- Degrees of freedom ----------------------------------------------------

struct DfCase {
  const char* name;
  int domain, direct, nomcar;
  int used, unusable, missing, outside;
  int h, usable, merged, pooled;
  int q, usablePsus;  // q 0: no CLUSTER
  int expectedN;
  double expectedDf;
};

TEST_F(FitStatisticsTest, ObservationCountAndDesignDf) {
  const DfCase cases[] = {
      {"plain", 0, 0, 0, 10, 3, 1, 0, 3, 2, 0, 0, 0, 0, 10, 7},
      {"direct input counts usable strata", 0, 1, 0, 10, 3, 1, 0, 3, 2, 0, 0, 0, 0, 10, 8},
      {"nomcar adds the missing", 0, 0, 1, 10, 3, 2, 0, 3, 2, 0, 0, 0, 0, 12, 10},
      {"plain pooled", 0, 0, 0, 10, 0, 0, 0, 3, 3, 2, 1, 0, 0, 10, 8},
      {"direct pooled", 0, 1, 0, 10, 0, 0, 0, 3, 2, 2, 1, 0, 0, 10, 9},
      {"plain clusters", 0, 0, 0, 10, 0, 0, 0, 2, 1, 0, 0, 6, 5, 10, 4},
      {"direct clusters", 0, 1, 0, 10, 0, 0, 0, 2, 1, 0, 0, 6, 5, 10, 4},
      {"nomcar clusters", 0, 0, 1, 10, 0, 0, 0, 3, 2, 0, 0, 6, 5, 10, 3},
      {"plain clusters pooled", 0, 0, 0, 10, 0, 0, 0, 3, 3, 2, 1, 6, 6, 10, 4},
      {"domain plain", 1, 0, 0, 4, 6, 1, 5, 1, 1, 0, 0, 0, 0, 10, 9},
      {"domain direct", 1, 1, 0, 4, 1, 1, 5, 1, 1, 0, 0, 0, 0, 9, 8},
      {"domain nomcar", 1, 0, 1, 4, 1, 1, 5, 1, 1, 0, 0, 0, 0, 10, 9},
  };
  for (const DfCase& c : cases) {
    SCOPED_TRACE(c.name);
    Allocate(1, false);  // NOINT: the total df is n
    ctx_.varianceMethod = VarianceJackknife;
    fit_->rankCount = 1;
    fit_->weightSum = 1;
    ctx_.directInput = static_cast<uint8_t>(c.direct);
    ctx_.noMcar = static_cast<uint8_t>(c.nomcar);
    fit_->observationsUsed = c.used;
    fit_->observationsUnusable = c.unusable;
    fit_->unusableMissing = c.missing;
    fit_->observationsOutside = c.outside;
    strata_.levelCount = c.h;
    strata_.usableStrata = c.usable;
    strata_.mergedCount = c.merged;
    ctx_.strataPooled = static_cast<uint8_t>(c.pooled);
    cluster_.clusterCount = c.q;
    cluster_.usablePsus = c.usablePsus;
    ctx_.clusterDesign = c.q > 0 ? &cluster_ : nullptr;
    Taylor(c.domain);
    EXPECT_EQ(fit_->totalDf, c.expectedN);
    EXPECT_EQ(fit_->denominatorDf, c.expectedDf);
  }
}

TEST_F(FitStatisticsTest, GivenDfIsKept) {
  Load(TwoStrata());
  options_.dfGiven = 1;
  fit_->denominatorDf = 5;  // the design's own df would be 4 - 2 = 2
  ASSERT_EQ(Taylor(0), 0);
  EXPECT_EQ(fit_->denominatorDf, 5);
}

// ---- The Taylor covariance -------------------------------------------------

TEST_F(FitStatisticsTest, InterceptOnlyMeanHasTheClosedFormVariance) {
  // y 1 2 3 6, w 1 1 2 2: mean 21/6 = 3.5, scores -2.5 -1.5 -1 5 (sum 0,
  // squares 34.5); V = 4/3 x 34.5 / 6^2, the VADJUST factor (4-1)/(4-1)
  // being 1. df = 4 - 1 = 3.
  Survey s;
  s.x = {{1}, {1}, {1}, {1}};
  s.y = {1, 2, 3, 6};
  s.w = {1, 1, 2, 2};
  Load(s);
  options_.clparm = 1;
  ASSERT_EQ(Taylor(0), 0);
  const double v = 4.0 / 3 * 34.5 / 36;
  EXPECT_NEAR(cov_[0], v, 1e-14);
  EXPECT_EQ(fit_->denominatorDf, 3);
  const double se = std::sqrt(v);
  ExpectValue(se_[0], se, "SE");
  ExpectValue(t_[0], 3.5 / se, "t");
  ExpectValue(pv_[0], TwoSidedT3(3.5 / se), "p", 1e-9);
  EXPECT_NEAR(CdfT3((upper_[0] - 3.5) / se), 0.975, 1e-7);
  EXPECT_NEAR(CdfT3((lower_[0] - 3.5) / se), 0.025, 1e-7);
  EXPECT_EQ(deff_[0], 1.0) << "no STRATA and no CLUSTER";
}

TEST_F(FitStatisticsTest, StratifiedCovarianceWithAndWithoutVadjust) {
  for (int adjust : {1, 3}) {
    SCOPED_TRACE(adjust);
    const Fit f = Load(TwoStrata());
    options_.varianceAdjust = adjust;
    options_.clparm = 1;
    ASSERT_EQ(Taylor(0), 0);
    ASSERT_EQ(fit_->denominatorDf, 2);
    ASSERT_EQ(fit_->errorDf, 2);
    const double k = adjust == 1 ? 3.0 / 2 : 1.0;  // (n - 1)/(n - rank)
    const Matrix v = ExpectedCovariance(f, f.units, {k, k});
    ExpectCovariance(v, "V");
    ExpectParametersDf2(v);
    for (int i = 0; i < 2; ++i) {
      const double srs = f.g[i][i] * f.sse / 2;
      ExpectValue(srs_[i], srs, "SRS variance");
      ExpectValue(deff_[i], v[i][i] / srs, "DEFF");
    }
  }
}

TEST_F(FitStatisticsTest, FinitePopulationCorrectionAndAverageFraction) {
  const Fit f = Load(TwoStrata());
  ctx_.fpcApplied = 1;
  rates_ = {0.25, 0.5};
  ctx_.stratumRates = rates_.data();
  options_.designEffects = 1;
  ASSERT_EQ(Taylor(0), 0);
  const Matrix v = ExpectedCovariance(f, f.units, {1.5 * 0.75, 1.5 * 0.5});
  ExpectCovariance(v, "V with 1 - f_h");
  EXPECT_DOUBLE_EQ(fit_->samplingFraction, 0.375) << "mean of f_h without WEIGHT";
  for (int i = 0; i < 2; ++i) ExpectValue(deff_[i], v[i][i] / (0.625 * f.g[i][i] * f.sse / 2), "DEFF");
}

TEST_F(FitStatisticsTest, WeightedSamplingFraction) {
  struct Case {
    double scale;   // of the weights: sum 5 x scale against 4 observations
    int deffAsked;
    double fraction;
    int code, notes;
  };
  const Case cases[] = {{1.0, 1, 0.8, 0, 0}, {0.5, 1, 0.0, 4, 1}, {0.5, 0, 0.0, 0, 0}};
  VariableRecord weight{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    host_.clearStepLog();
    Survey s = TwoStrata();
    for (double& w : s.w) w *= c.scale;
    const Fit f = Load(s);
    ctx_.returnCode = 0;
    ctx_.weightVariable = &weight;
    ctx_.fpcApplied = 1;
    rates_ = {0.25, 0.5};
    ctx_.stratumRates = rates_.data();
    options_.designEffects = static_cast<uint8_t>(c.deffAsked);
    EXPECT_EQ(Taylor(0), c.code);
    EXPECT_EQ(ctx_.returnCode, c.code);
    EXPECT_EQ(CountMessage(6520), c.notes);
    EXPECT_DOUBLE_EQ(fit_->samplingFraction, c.fraction);
    for (int i = 0; i < 2; ++i) {
      ExpectValue(deff_[i], cov_[i * (i + 1) / 2 + i] / ((1 - c.fraction) * f.g[i][i] * f.sse / 2), "DEFF");
    }
  }
}

TEST_F(FitStatisticsTest, SingleUnitStratumContributesNothing) {
  // Strata of 2, 2 and 1 observations (no pooling): df = 5 - 3 = 2.
  Survey s = TwoStrata();
  s.x.push_back({1, 3});
  s.y.push_back(4);
  s.w.push_back(2);
  s.stratum.push_back(2);
  const Fit f = Load(s);
  ASSERT_EQ(Taylor(0), 0);
  ASSERT_EQ(fit_->denominatorDf, 2);
  const double k = 4.0 / 3;  // (5 - 1)/(5 - 2)
  ExpectCovariance(ExpectedCovariance(f, f.units, {k, k, k}), "V");
  EXPECT_GT(cov_[0], 0.0);
}

TEST_F(FitStatisticsTest, PooledSlotReplacesItsMergedStrata) {
  // Stratum 0 has one unit and is merged with its neighbour 1 into the
  // pooled slot 3; stratum 2 stays. Slot 1 keeps its own moments, which
  // must not be counted. df = 5 - (4 - 2) = 3.
  Survey s;
  s.x = {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 5}};
  s.y = {1, 3, 2, 4, 7};
  s.w = {1, 2, 1, 1, 2};
  s.stratum = {0, 1, 1, 2, 2};
  const Fit f = Load(s);
  auto groups = f.units;
  std::vector<std::vector<double>> pooled = f.units[0];
  pooled.insert(pooled.end(), f.units[1].begin(), f.units[1].end());
  groups.push_back(pooled);
  SetStratumMoments(f, groups);
  std::vector<int32_t> remap = {3, 3, 2, 3};
  strata_.remap = remap.data();
  strata_.mergedCount = 2;
  ctx_.strataPooled = 1;
  ctx_.directInput = 0;
  ASSERT_EQ(Taylor(0), 0);
  EXPECT_EQ(fit_->denominatorDf, 3);
  const double k = 4.0 / 3;
  ExpectCovariance(ExpectedCovariance(f, {f.units[2], pooled}, {k, k}), "V");
  EXPECT_NE(deff_[1], 1.0) << "stratum 2 was not merged";
}

TEST_F(FitStatisticsTest, EveryStratumMergedGivesUnitDesignEffects) {
  Survey s = TwoStrata();
  s.stratum = {0, 1, 1, 1};
  const Fit f = Load(s);
  SetStratumMoments(f, {f.units[0], f.units[1], [&] {
                          auto all = f.units[0];
                          all.insert(all.end(), f.units[1].begin(), f.units[1].end());
                          return all;
                        }()});
  std::vector<int32_t> remap = {2, 2, 2};
  strata_.remap = remap.data();
  strata_.mergedCount = 2;
  ctx_.strataPooled = 1;
  ASSERT_EQ(Taylor(0), 0);
  EXPECT_EQ(deff_[0], 1.0);
  EXPECT_EQ(deff_[1], 1.0);
}

TEST_F(FitStatisticsTest, ClusteredCovarianceUsesClusterTotals) {
  const Fit f = Load(ThreeClusters());
  options_.clparm = 1;
  ASSERT_EQ(Taylor(0), 0);
  ASSERT_EQ(fit_->denominatorDf, 2);
  const double k = 5.0 / 3;  // (6 - 1)/(6 - 3)
  const Matrix v = ExpectedCovariance(f, f.units, {k});
  ExpectCovariance(v, "V");
  ExpectParametersDf2(v);
  for (int i = 0; i < 3; ++i) ExpectValue(deff_[i], v[i][i] / (f.g[i][i] * f.sse / 3), "DEFF with clusters");
}

// ---- Parameters without variance -------------------------------------------

TEST_F(FitStatisticsTest, ZeroVarianceAndMissingEstimates) {
  Allocate(4, false);
  for (int i = 0; i < 4; ++i) {
    g_[i * (i + 1) / 2 + i] = 1;
    generator_[i * 4 + i] = 1;
    xwxCopy_[i * (i + 1) / 2 + i] = 1;
  }
  estimates_ = {2, -1, 0, kDot};
  fit_->estimates = estimates_.data();
  units_ = {3};
  rates_ = {0};
  sscp_.assign(10, 0.0);  // every score zero: V = 0
  ctx_.stratumUnits = units_.data();
  ctx_.stratumRates = rates_.data();
  ctx_.stratumSlots = 1;
  strata_.strataGiven = 1;
  fit_->observationsUsed = 8;
  fit_->rankCount = 4;
  fit_->weightSum = 8;
  fit_->uncorrectedSs = 10;
  fit_->errorSs = 2;
  options_.clparm = 1;
  sscp_[0] = 1e-40;  // a variance below 1e-37 counts as 0 and is cleared
  ASSERT_EQ(Taylor(0), 0);
  const double t[] = {kPlusInf, kMinusInf, kDot, kDot};
  const double p[] = {0, 0, kDot, kDot};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ExpectValue(se_[i], i < 3 ? 0.0 : kDot, "SE");
    ExpectValue(t_[i], t[i], "t");
    ExpectValue(pv_[i], p[i], "p");
    ExpectValue(deff_[i], kDot, "DEFF");
    ExpectValue(lower_[i], i < 3 ? estimates_[i] : kDot, "lower");
    ExpectValue(upper_[i], i < 3 ? estimates_[i] : kDot, "upper");
  }
  for (double v : cov_) EXPECT_EQ(v, 0.0);
  // L V L' = 0 has rank 0: every test, the model's included, has no
  // numerator df and missing statistics.
  for (int e = 0; e <= 4; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(tests_[e].numDf, 0);
    ExpectValue(tests_[e].fValue, kDot, "F");
    ExpectValue(tests_[e].pValue, kDot, "p");
  }
}

// ---- No variance degrees of freedom ----------------------------------------

TEST_F(FitStatisticsTest, NoDenominatorOrErrorDfLeavesEverythingMissing) {
  struct Case {
    const char* name;
    bool saturated;  // else df = 0 from one stratum per observation
    int covb;
  };
  for (const Case c : {Case{"df 0", false, 1}, Case{"error df 0", true, 0}}) {
    SCOPED_TRACE(c.name);
    host_.clearStepLog();
    Survey s = TwoStrata();
    if (c.saturated) {
      s.x = {{1, 0}, {1, 1}};
      s.y = {1, 3};
      s.w = {1, 1};
      s.stratum = {};
    } else {
      s.stratum = {0, 1, 2, 3};
    }
    Load(s);
    options_.printCovb = static_cast<uint8_t>(c.covb);
    options_.clparm = 1;
    EXPECT_EQ(Taylor(0), 0);
    EXPECT_EQ(CountMessage(6500), 1);
    EXPECT_EQ(CountMessage(6502), c.covb);
    EXPECT_EQ(options_.printCovb, 0);
    for (int i = 0; i < 2; ++i) {
      for (double v : {se_[i], t_[i], pv_[i], deff_[i], lower_[i], upper_[i]}) ExpectValue(v, kDot, "statistic");
    }
    for (int e = 0; e < 2; ++e) {
      ASSERT_NE(tests_[e].hypothesis, nullptr);
      EXPECT_EQ(tests_[e].numDf, 1) << "the row count of effect " << e;
      ExpectValue(tests_[e].fValue, kDot, "F");
      ExpectValue(tests_[e].pValue, kDot, "p");
    }
    EXPECT_EQ(tests_[2].numDf, fit_->modelDf);
    ExpectValue(tests_[2].fValue, kDot, "model F");
  }
}

// ---- Wald tests --------------------------------------------------------------

// F of the joint test that the coefficients `idx` are 0, with V.
double JointWald(const std::vector<double>& b, const Matrix& v, const std::vector<int>& idx) {
  Matrix sub(idx.size(), std::vector<double>(idx.size()));
  for (size_t a = 0; a < idx.size(); ++a)
    for (size_t c = 0; c < idx.size(); ++c) sub[a][c] = v[idx[a]][idx[c]];
  const Matrix inv = Invert(sub);
  double q = 0;
  for (size_t a = 0; a < idx.size(); ++a)
    for (size_t c = 0; c < idx.size(); ++c) q += b[idx[a]] * inv[a][c] * b[idx[c]];
  return q / idx.size();
}

TEST_F(FitStatisticsTest, ModelTestIsTheJointTestOfTheSlopes) {
  const Fit f = Load(ThreeClusters());
  ASSERT_EQ(Taylor(0), 0);
  const Matrix v = ExpectedCovariance(f, f.units, {5.0 / 3});
  const double fv = JointWald(f.b, v, {1, 2});
  EXPECT_EQ(tests_[3].numDf, 2);
  ExpectValue(tests_[3].fValue, fv, "model F", 1e-9);
  ExpectValue(tests_[3].pValue, UpperF2(fv, 2), "model p", 1e-9);
}

TEST_F(FitStatisticsTest, ModelTestLeavesOutAliasedColumns) {
  Survey s = ThreeClusters();
  for (auto& row : s.x) row[2] = 2 * row[1];  // x2 = 2 x1: aliased
  const Fit f = Load(s);
  ASSERT_EQ(f.rank, 2);
  ASSERT_EQ(Taylor(0), 0);
  const Matrix v = ExpectedCovariance(f, f.units, {5.0 / 4});  // (6 - 1)/(6 - 2)
  const double fv = f.b[1] * f.b[1] / v[1][1];
  EXPECT_EQ(tests_[3].numDf, 1);
  ExpectValue(tests_[3].fValue, fv, "model F", 1e-9);
  ExpectValue(tests_[3].pValue, UpperF2(fv, 1), "model p", 1e-9);
  ExpectValue(se_[2], 0.0, "aliased SE");
  ExpectValue(t_[2], kDot, "aliased t");
}

TEST_F(FitStatisticsTest, EffectTestsOfTheInterceptAndCovariates) {
  // Covariate effects do not contain one another nor the intercept, so each
  // effect's hypothesis is its own coefficient: F = b_e^2 / V_ee on 1 df.
  const Fit f = Load(ThreeClusters());
  ASSERT_EQ(Taylor(0), 0);
  const Matrix v = ExpectedCovariance(f, f.units, {5.0 / 3});
  for (int e = 0; e < 3; ++e) {
    SCOPED_TRACE(e);
    ASSERT_NE(tests_[e].hypothesis, nullptr);
    EXPECT_EQ(tests_[e].hypothesis->rowCount, 1);
    EXPECT_EQ(tests_[e].numDf, 1);
    const double fv = f.b[e] * f.b[e] / v[e][e];
    ExpectValue(tests_[e].fValue, fv, "F", 1e-9);
    ExpectValue(tests_[e].pValue, UpperF2(fv, 1), "p", 1e-9);
  }
}

// A work pool that has no memory to give.
void* RefuseBlock(HostAllocator*, int64_t, uint32_t) { return nullptr; }
void IgnoreRelease(HostAllocator*, void*, int64_t, int32_t) {}
const HostAllocatorSlots kEmptySlots = {&RefuseBlock, &IgnoreRelease};

TEST_F(FitStatisticsTest, AllocationFailureGivesNoMemory) {
  Load(TwoStrata());
  HostAllocator empty{&kEmptySlots};
  ctx_.workPool = &empty;
  EXPECT_EQ(Taylor(0), RcNoMemory);
  EXPECT_EQ(ctx_.returnCode, RcNoMemory);
  EXPECT_EQ(CountLog("ERROR"), 1) << "the shortage is reported once";
  EXPECT_FALSE(IsMissingValue(fit_->rSquare)) << "the ANOVA part is done first";
}

}  // namespace
