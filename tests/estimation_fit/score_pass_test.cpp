// The Taylor score pass on small stratified designs, run inside a step of
// the stand-in host: AccumulateResidualScores, then PoolSingleUnitStrata
// (observations as the units) or ComputeStratumScoreMoments (clusters),
// against a dense computation here with plain loops: the weighted
// least-squares fit, each observation's score z = w (y - x'b) x, the
// units' totals taken to the factor coordinates L^-1 z (L L' = X'WX of the
// shifted columns; with an intercept first these coordinates are the same
// whatever the shifts), the strata's unit counts and means, the pooling of
// single-unit strata, and the folded sum of the slots' centred SSCPs, each
// times n_h/(n_h - 1) (n - 1)/(n - p).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/design_holders.h"
#include "common/procedure_context.h"
#include "design/design_context.h"
#include "design/levelization.h"
#include "estimation/domain_analysis.h"
#include "estimation/response_analysis.h"
#include "estimation/response_setup.h"
#include "estimation/set_variance.h"
#include "estimation/taylor_variance.h"
#include "frame/driver.h"
#include "frame/run_group.h"
#include "host/module_access.h"
#include "numerics/packed_index.h"
#include "tests/support/host_step.h"
#include "tests/support/statement_step.h"

namespace {

// One observation of a case: stratum, cluster, weight, two covariates and
// the response.
struct Row {
  int stratum;
  int cluster;
  double w, x1, x2, y;
};

// What the score pass leaves in the context.
struct Moments {
  int32_t analysisCode = -1;
  int32_t p = 0;
  int32_t strata = 0;
  int32_t slots = 0;
  bool pooled = false;
  std::vector<int32_t> units;   // per slot
  std::vector<double> means;    // slots x p
  std::vector<double> sscp;     // the folded sum, packed p
};

// The pass as AnalyzeResponse ran it, and as a second direct run of the
// three routines over the same context leaves it.
struct Outcome {
  int32_t stepCode = -1;
  Moments analysed;
  Moments direct;
  std::vector<qax::LogLine> log;
};

Outcome* g_outcome = nullptr;
ProcedureContext* g_ctx = nullptr;
// The step's bound of kept strata SSCPs (0: the default); 1 folds every
// design of observations by the second pass.
int64_t g_keptBound = 0;

void ReleaseCallbacks() {
  if (g_ctx == nullptr) return;
  ProcedureContext* ctx = g_ctx;
  g_ctx = nullptr;
  test_support::ReleaseDesignCallbacks(ctx);
}

Moments Capture(const ProcedureContext* ctx, int32_t code) {
  Moments m;
  m.analysisCode = code;
  m.p = ctx->parameterCount;
  m.strata = ctx->strataDesign != nullptr ? ctx->strataDesign->levelCount : 0;
  m.slots = ctx->stratumSlots;
  m.pooled = ctx->strataPooled != 0;
  if (ctx->stratumUnits != nullptr) m.units.assign(ctx->stratumUnits, ctx->stratumUnits + m.slots);
  const SubsetFit& sample = ctx->fits.sample;
  if (sample.moments.unitMeans != nullptr) {
    m.means.assign(sample.moments.unitMeans, sample.moments.unitMeans + static_cast<size_t>(m.slots) * m.p);
  }
  if (sample.record.scoreSscp != nullptr) {
    m.sscp.assign(sample.record.scoreSscp, sample.record.scoreSscp + PackedSize(m.p));
  }
  return m;
}

int32_t ScoreMoments(ProcedureContext* ctx) {
  SubsetFit* sample = &ctx->fits.sample;
  const int32_t rc = AccumulateResidualScores(ctx, sample);
  if (rc > RcWarning) return rc;
  return ctx->clusterDesign == nullptr ? PoolSingleUnitStrata(ctx, sample) : ComputeStratumScoreMoments(ctx, sample);
}

// The step's context with the kept bound, its statements parsed and the
// reader on the first BY group with its first response set; false when
// the data hold no group.
bool StartFirstGroup(ProcedureContext* ctx) {
  test_support::StartStepContext(ctx, &ReleaseCallbacks);
  g_ctx = ctx;
  ctx->keptStratumSscpBound = g_keptBound;
  if (test_support::ParseStepStatements(ctx) > RcWarning) HostEndProcedure(ctx->returnCode, 0);
  const HostDataSetLibVector* ds = DataSetLib();
  ds->DsPosition(ctx->groupReader, 'F');
  if (ds->DsNextGroup(ctx->groupReader) != 1) return false;
  ds->DsPosition(ctx->groupReader, 'B');
  SetResponseVariable(ctx, 0);
  return true;
}

[[noreturn]] void EndStep(ProcedureContext* ctx) {
  const int32_t code = ctx->returnCode;
  EndByGroup(ctx);
  ReleaseCallbacks();
  HostEndProcedure(code, 0);
}

void StepMain() {
  ProcedureContext ctx;
  if (StartFirstGroup(&ctx)) {
    const int32_t code = AnalyzeResponse(&ctx);
    g_outcome->analysed = Capture(&ctx, code);
    if (code <= RcWarning) g_outcome->direct = Capture(&ctx, ScoreMoments(&ctx));
  }
  EndStep(&ctx);
}

Outcome RunScorePass(const std::vector<Row>& rows, bool clusters) {
  std::ostringstream csv;
  csv.precision(17);
  csv << "st,psu,w,x1,x2,y\n";
  for (const Row& r : rows) csv << r.stratum << ',' << r.cluster << ',' << r.w << ',' << r.x1 << ',' << r.x2 << ','
                                << r.y << '\n';
  const std::string program = std::string("proc talvorn data=d;\n  strata st;\n") +
                              (clusters ? "  cluster psu;\n" : "") + "  weight w;\n  model y = x1 x2;\nrun;\n";
  Outcome outcome;
  std::filesystem::path folder;
  std::unique_ptr<qax::Host> host;
  test_support::StartHost("talvorn_scores_", {{"d.csv", csv.str()}}, &folder, &host);
  g_outcome = &outcome;
  const std::vector<qax::Statement> statements = test_support::FirstStepStatements(program, folder);
  outcome.stepCode = test_support::RunHostStep(*host, statements, &StepMain, &outcome.log, "TALVORN_SCORES_LOG");
  g_outcome = nullptr;
  test_support::StopHost(folder, &host);
  return outcome;
}

// ---- the dense computation -------------------------------------------------------

using Matrix = std::vector<std::vector<double>>;


// Lower Cholesky factor of a positive definite matrix.
Matrix Cholesky(const Matrix& a) {
  const size_t n = a.size();
  Matrix l(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      double s = a[i][j];
      for (size_t k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
      l[i][j] = i == j ? std::sqrt(s) : s / l[j][j];
    }
  }
  return l;
}

std::vector<double> ForwardSolve(const Matrix& l, std::vector<double> v) {
  for (size_t i = 0; i < v.size(); ++i) {
    for (size_t k = 0; k < i; ++k) v[i] -= l[i][k] * v[k];
    v[i] /= l[i][i];
  }
  return v;
}

std::vector<double> BackSolveTransposed(const Matrix& l, std::vector<double> v) {
  for (size_t i = v.size(); i-- > 0;) {
    for (size_t k = i + 1; k < v.size(); ++k) v[i] -= l[k][i] * v[k];
    v[i] /= l[i][i];
  }
  return v;
}

// A slot of the expected moments: its units' totals in factor coordinates.
struct Slot {
  std::vector<std::vector<double>> units;
};

struct Expected {
  std::map<int, int> unitsOfStratum;   // by stratum index (sorted order)
  std::map<int, Slot> slots;           // the slots that enter the variance
  bool pooled = false;
  int pooledUnits = 0;
  std::vector<double> sscp;            // packed p
};

// The columns and the response taken about their weighted means: any
// shifts of the covariates and the response give the same residuals and,
// with the intercept first, the same factor coordinates, and these keep
// the dense fit's digits.
struct Centring {
  double x1 = 0, x2 = 0, y = 0;
};

Centring WeightedMeans(const std::vector<Row>& rows) {
  Centring m;
  double total = 0;
  for (const Row& r : rows) {
    total += r.w;
    m.x1 += r.w * r.x1;
    m.x2 += r.w * r.x2;
    m.y += r.w * r.y;
  }
  m.x1 /= total;
  m.x2 /= total;
  m.y /= total;
  return m;
}

std::vector<double> DesignRow(const Row& r, const Centring& m) { return {1.0, r.x1 - m.x1, r.x2 - m.x2}; }

// `level` >= 0: the fit of DOMAIN level `level` (the rows whose `cluster`
// is that level), every observation a unit, the scores outside the level 0;
// the strata, their units, the pooling and the n of the adjustment stay the
// whole sample's. Each slot's SSCP is also taken times 1 - `rate`.
Expected Dense(const std::vector<Row>& rows, bool clusters, int level = -1, double rate = 0) {
  const size_t p = 3;
  std::vector<Row> inFit;
  for (const Row& r : rows) {
    if (level < 0 || r.cluster == level) inFit.push_back(r);
  }
  const Centring c = WeightedMeans(inFit);
  Matrix xwx(p, std::vector<double>(p, 0.0));
  std::vector<double> xwy(p, 0.0);
  for (const Row& r : inFit) {
    const std::vector<double> x = DesignRow(r, c);
    for (size_t i = 0; i < p; ++i) {
      xwy[i] += r.w * x[i] * (r.y - c.y);
      for (size_t j = 0; j < p; ++j) xwx[i][j] += r.w * x[i] * x[j];
    }
  }
  const Matrix l = Cholesky(xwx);
  const std::vector<double> b = BackSolveTransposed(l, ForwardSolve(l, xwy));

  // Units in their strata, strata by sorted value, units by first sight.
  std::set<int> strataValues;
  for (const Row& r : rows) strataValues.insert(r.stratum);
  std::map<int, int> stratumIndex;
  for (int v : strataValues) stratumIndex.emplace(v, static_cast<int>(stratumIndex.size()));
  std::map<int, std::vector<std::vector<double>>> totals;  // stratum -> unit totals
  std::map<std::pair<int, int>, size_t> unitAt;
  for (size_t o = 0; o < rows.size(); ++o) {
    const Row& r = rows[o];
    const std::vector<double> x = DesignRow(r, c);
    double fitted = 0;
    for (size_t i = 0; i < p; ++i) fitted += x[i] * b[i];
    std::vector<double> z(p, 0.0);
    if (level < 0 || r.cluster == level) {
      for (size_t i = 0; i < p; ++i) z[i] = r.w * ((r.y - c.y) - fitted) * x[i];
    }
    const std::vector<double> u = ForwardSolve(l, z);
    const int h = stratumIndex[r.stratum];
    const std::pair<int, int> key{h, clusters && level < 0 ? r.cluster : static_cast<int>(o)};
    auto found = unitAt.find(key);
    if (found == unitAt.end()) {
      unitAt.emplace(key, totals[h].size());
      totals[h].push_back(u);
    } else {
      for (size_t i = 0; i < p; ++i) totals[h][found->second][i] += u[i];
    }
  }

  // Strata of a single unit go to the pooled slot H; a lone one takes its
  // neighbour (the stratum before it, the second for the first) with it.
  Expected e;
  const int H = static_cast<int>(strataValues.size());
  std::vector<int> single;
  for (const auto& [h, units] : totals) {
    e.unitsOfStratum[h] = static_cast<int>(units.size());
    if (units.size() == 1) single.push_back(h);
  }
  std::set<int> merged(single.begin(), single.end());
  if (single.size() == 1 && H >= 2) merged.insert(single[0] == 0 ? 1 : single[0] - 1);
  e.pooled = H >= 2 && !merged.empty();
  for (const auto& [h, units] : totals) {
    Slot& slot = e.slots[e.pooled && merged.count(h) != 0 ? H : h];
    slot.units.insert(slot.units.end(), units.begin(), units.end());
  }
  if (e.pooled) e.pooledUnits = static_cast<int>(e.slots[H].units.size());

  const double n = static_cast<double>(rows.size());
  const double adjustment = (n - 1) / (n - static_cast<double>(p));
  e.sscp.assign(PackedSize(p), 0.0);
  for (const auto& [index, slot] : e.slots) {
    const size_t k = slot.units.size();
    if (k < 2) continue;
    std::vector<double> mean(p, 0.0);
    for (const auto& u : slot.units) {
      for (size_t i = 0; i < p; ++i) mean[i] += u[i] / static_cast<double>(k);
    }
    const double factor = static_cast<double>(k) / (static_cast<double>(k) - 1) * adjustment * (1 - rate);
    for (const auto& u : slot.units) {
      for (size_t i = 0; i < p; ++i) {
        for (size_t j = 0; j <= i; ++j) e.sscp[PackedIndex(i, j)] += factor * (u[i] - mean[i]) * (u[j] - mean[j]);
      }
    }
  }
  return e;
}

std::vector<double> SlotMean(const Slot& slot) {
  std::vector<double> mean(3, 0.0);
  for (const auto& u : slot.units) {
    for (size_t i = 0; i < 3; ++i) mean[i] += u[i] / static_cast<double>(slot.units.size());
  }
  return mean;
}

double LargestMagnitude(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

void ExpectMoments(const Moments& m, const Expected& e, const std::string& what) {
  ASSERT_LE(m.analysisCode, RcWarning) << what;
  ASSERT_EQ(m.p, 3) << what;
  EXPECT_EQ(m.pooled, e.pooled) << what;
  ASSERT_GE(m.slots, m.strata + (e.pooled ? 1 : 0)) << what;
  for (const auto& [h, units] : e.unitsOfStratum) EXPECT_EQ(m.units[h], units) << what << ": stratum " << h;
  if (e.pooled) {
    EXPECT_EQ(m.units[m.strata], e.pooledUnits) << what << ": the pooled slot";
  }
  for (const auto& [index, slot] : e.slots) {
    const std::vector<double> mean = SlotMean(slot);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(m.means[static_cast<size_t>(index) * 3 + i], mean[i], 1e-12 * (1 + LargestMagnitude(mean)))
          << what << ": slot " << index << " mean " << i;
    }
  }
  ASSERT_EQ(m.sscp.size(), e.sscp.size()) << what;
  const double scale = LargestMagnitude(e.sscp);
  ASSERT_GT(scale, 0) << what;
  for (size_t k = 0; k < e.sscp.size(); ++k) {
    EXPECT_NEAR(m.sscp[k], e.sscp[k], 1e-12 * scale) << what << ": folded SSCP element " << k;
  }
}

struct Case {
  const char* name;
  bool clusters;
  std::vector<Row> rows;
};

// Strata by their values 1, 2, ...; a cluster is a number within its
// stratum. Covariates far from 0 in one case, so that the shifts matter.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"observations, no single-unit stratum",
       false,
       {{1, 0, 1, 0.5, 2, 3.1}, {1, 0, 2, 1.5, 1, 4.0}, {1, 0, 1, 2.0, 3, 6.2},
        {2, 0, 3, 0.2, 5, 2.2}, {2, 0, 1, 3.1, 2, 7.9}, {2, 0, 2, 1.1, 4, 4.4}, {2, 0, 1, 2.6, 1, 5.0}}},
      {"observations, one single-unit stratum pooled with its neighbour",
       false,
       {{1, 0, 1, 0.5, 2, 3.1}, {1, 0, 2, 1.5, 1, 4.0}, {1, 0, 1, 2.0, 3, 6.2},
        {2, 0, 3, 0.2, 5, 2.2}, {2, 0, 1, 3.1, 2, 7.9}, {2, 0, 2, 1.1, 4, 4.4}, {2, 0, 1, 2.6, 1, 5.0},
        {3, 0, 2, 1.7, 3, 5.6}}},
      {"observations, two single-unit strata pooled together",
       false,
       {{1, 0, 1, 0.5, 2, 3.1}, {1, 0, 2, 1.5, 1, 4.0}, {1, 0, 1, 2.0, 3, 6.2},
        {2, 0, 2, 1.7, 3, 5.6},
        {3, 0, 3, 0.2, 5, 2.2}, {3, 0, 1, 3.1, 2, 7.9}, {3, 0, 2, 1.1, 4, 4.4}, {3, 0, 1, 2.6, 1, 5.0},
        {4, 0, 1, 0.9, 2, 2.7}}},
      {"observations, the first stratum single and columns far from 0",
       false,
       {{1, 0, 2, 1000.7, 5003, 17.6},
        {2, 0, 1, 1000.5, 5002, 13.1}, {2, 0, 2, 1001.5, 5001, 14.0}, {2, 0, 1, 1002.0, 5003, 16.2},
        {3, 0, 3, 1000.2, 5005, 12.2}, {3, 0, 1, 1003.1, 5002, 17.9}, {3, 0, 2, 1001.1, 5004, 14.4},
        {3, 0, 1, 1002.6, 5001, 15.0}}},
      {"clusters, no single-cluster stratum",
       true,
       {{1, 1, 1, 0.5, 2, 3.1}, {1, 1, 2, 1.5, 1, 4.0}, {1, 2, 1, 2.0, 3, 6.2}, {1, 3, 2, 0.7, 4, 3.3},
        {2, 1, 3, 0.2, 5, 2.2}, {2, 1, 1, 3.1, 2, 7.9}, {2, 2, 2, 1.1, 4, 4.4}, {2, 2, 1, 2.6, 1, 5.0}}},
      {"clusters, one single-cluster stratum pooled with its neighbour",
       true,
       {{1, 1, 1, 0.5, 2, 3.1}, {1, 1, 2, 1.5, 1, 4.0}, {1, 2, 1, 2.0, 3, 6.2}, {1, 3, 2, 0.7, 4, 3.3},
        {2, 1, 3, 0.2, 5, 2.2}, {2, 1, 1, 3.1, 2, 7.9}, {2, 2, 2, 1.1, 4, 4.4}, {2, 2, 1, 2.6, 1, 5.0},
        {3, 1, 2, 1.7, 3, 5.6}, {3, 1, 1, 0.9, 2, 2.7}}},
  };
  return cases;
}

TEST(TaylorScorePass, StrataMomentsAndFoldedSscpMatchADenseComputation) {
  for (const Case& c : Cases()) {
    // Observations as the units: the strata's SSCPs kept side by side, and
    // folded by a second pass as beyond the bound.
    for (const int64_t bound : {int64_t{0}, int64_t{1}}) {
      if (c.clusters && bound != 0) continue;
      const std::string name = std::string(c.name) + (bound != 0 ? ", folded by a second pass" : "");
      g_keptBound = bound;
      const Outcome o = RunScorePass(c.rows, c.clusters);
      g_keptBound = 0;
      ASSERT_LE(o.stepCode, RcWarning) << name;
      const Expected e = Dense(c.rows, c.clusters);
      ExpectMoments(o.analysed, e, name + " (the analysis)");
      ExpectMoments(o.direct, e, name + " (the routines run again)");
    }
  }
}

// ---- DOMAIN levels ---------------------------------------------------------------
//
// Every level's S comes from the one score pass of the set's levels: its
// scores are 0 outside the level, and its strata, their units and the
// pooling are the whole sample's, whose strata of observations it folds as
// the pass goes.

struct LevelResult {
  std::string label;
  int32_t level = -1;              // the level's combination row
  std::vector<double> sscp;        // the level's S, packed p
  std::vector<double> covariance;  // its V, packed p
};

std::vector<LevelResult>* g_levels = nullptr;

void DomainStepMain() {
  ProcedureContext ctx;
  if (StartFirstGroup(&ctx)) {
    if (AnalyzeResponse(&ctx) <= RcWarning && FitDomainLevels(&ctx) <= RcWarning && VaryFitSet(&ctx) <= RcWarning) {
      const int64_t packed = PackedSize(ctx.parameterCount);
      for (int32_t k = 0; k < ctx.fits.levelCount; ++k) {
        SubsetFit* level = &ctx.fits.levels[k];
        if (level->skip || !level->fitted) continue;
        LevelResult result;
        result.label.assign(level->record.domainLabel, static_cast<size_t>(level->record.domainLabelLength));
        result.level = level->record.domainLevel;
        result.sscp.assign(level->record.scoreSscp, level->record.scoreSscp + packed);
        bool analysed = false;
        if (AnalyzeDomainLevel(&ctx, level, &analysed) > RcWarning || !analysed) continue;
        result.covariance.assign(level->record.covariance, level->record.covariance + packed);
        g_levels->push_back(result);
      }
    }
  }
  EndStep(&ctx);
}

// The rows' `cluster` is the level of DOMAIN d.
int32_t RunDomainLevels(const std::vector<Row>& rows, const std::string& options, std::vector<LevelResult>* levels) {
  std::ostringstream csv;
  csv.precision(17);
  csv << "st,d,w,x1,x2,y\n";
  for (const Row& r : rows) csv << r.stratum << ',' << r.cluster << ',' << r.w << ',' << r.x1 << ',' << r.x2 << ','
                                << r.y << '\n';
  const std::string program = "proc talvorn data=d" + options +
                              ";\n  strata st;\n  weight w;\n  domain d;\n  model y = x1 x2;\nrun;\n";
  std::filesystem::path folder;
  std::unique_ptr<qax::Host> host;
  test_support::StartHost("talvorn_levels_", {{"d.csv", csv.str()}}, &folder, &host);
  g_levels = levels;
  const std::vector<qax::Statement> statements = test_support::FirstStepStatements(program, folder);
  std::vector<qax::LogLine> log;
  const int32_t code = test_support::RunHostStep(*host, statements, &DomainStepMain, &log, "TALVORN_SCORES_LOG");
  g_levels = nullptr;
  test_support::StopHost(folder, &host);
  return code;
}

// Thirty strata of four to seven observations in three levels: stratum 1
// holds a single observation (`singles` of them: pooled with its
// neighbour, or with stratum 2 made single too), stratum 3 lies wholly in
// level 0, stratum 4 has no observation of level 2.
std::vector<Row> LevelRows(int singles) {
  std::vector<Row> rows;
  for (int st = 1; st <= 30; ++st) {
    const int count = st <= singles ? 1 : 4 + st % 4;
    for (int k = 0; k < count; ++k) {
      const int i = static_cast<int>(rows.size());
      const int level = st == 3 ? 0 : st == 4 ? k % 2 : (i * 7 + st) % 3;
      const double x1 = 0.5 + (i * 5) % 13 + 0.25 * (st % 3);
      const double x2 = 20.0 + (i * 3) % 7;
      const double y = 2 + 0.8 * x1 - 0.3 * x2 + level + 0.7 * ((i * 11) % 9 - 4) / 4 + 0.2 * (st % 5);
      rows.push_back({st, level, 1 + (i % 3) * 0.5, x1, x2, y});
    }
  }
  return rows;
}

TEST(TaylorScorePass, DomainLevelsSscpMatchADenseComputationOverTheWholeSamplesStrata) {
  struct LevelCase {
    const char* name;
    int singles;
    const char* options;
    double rate;
  };
  for (const LevelCase& c : {LevelCase{"a single stratum pooled with its neighbour", 1, "", 0},
                             LevelCase{"two single strata pooled together", 2, "", 0},
                             LevelCase{"a sampling rate", 1, " rate=20", 0.2}}) {
    const std::vector<Row> rows = LevelRows(c.singles);
    std::vector<LevelResult> levels;
    ASSERT_LE(RunDomainLevels(rows, c.options, &levels), RcWarning) << c.name;
    ASSERT_EQ(levels.size(), 3u) << c.name;
    for (const LevelResult& l : levels) {
      const std::string what = std::string(c.name) + ", " + l.label;
      ASSERT_GE(l.level, 0) << what;
      const Expected e = Dense(rows, false, l.level, c.rate);
      ASSERT_EQ(l.sscp.size(), e.sscp.size()) << what;
      const double scale = LargestMagnitude(e.sscp);
      ASSERT_GT(scale, 0) << what;
      for (size_t k = 0; k < e.sscp.size(); ++k) {
        EXPECT_NEAR(l.sscp[k], e.sscp[k], 1e-12 * scale) << what << ": S element " << k;
      }
      EXPECT_GT(LargestMagnitude(l.covariance), 0) << what;
    }
  }
}

}  // namespace

[[noreturn]] void TerminateProcedure(ProcedureContext*, int32_t code) { HostEndProcedure(code, 0); }
