// Degrees of freedom, the ANOVA fit statistics and, for the Taylor method,
// the linearization covariance V = G S G with its standard errors, t tests,
// confidence limits, design effects and the Wald F tests of every model
// effect and of the model.
//
// Inputs are what the per-response analysis (or a domain level's fit) left
// in the procedure context: the counts and sums of its second pass, the
// fit's G, b, SSE and generator, and the per-stratum unit counts, rates and
// centered score SSCPs. Every work block comes from the context's work pool
// and is never freed one by one. Missing results are the standard missing
// value; .I and .M stand for plus and minus infinity.
#include "estimation/fit_statistics.h"
#include "common/return_codes.h"
#include "estimation/singular_variances.h"

#include <cmath>
#include <cstring>

#include "estimation/effect_hypotheses.h"
#include "estimation/factor_tests.h"
#include "estimation/item_cache.h"
#include "estimation/refined_fit.h"
#include "estimation/row_blocks.h"
#include "common/allocation.h"
#include "estimation/shifted_columns.h"
#include "common/design_holders.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "design/design_context.h"
#include "estimation/estimation_messages.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/matrix.h"
#include "numerics/missing_values.h"
#include "numerics/packed_index.h"
#include "numerics/probability.h"
#include "numerics/threaded_rows.h"

namespace {

// A sum of squares below this fraction (0x3D20000000000000) of its
// reference counts as 0.
constexpr double kRelativeZeroSs = 2.842170943040402e-14;
// Variances below this count as 0, on unit-scaled columns and response.
constexpr double kZeroVariance = 1e-37;
// Relative pivot tolerance of the sweep of L V L'.
constexpr double kWaldTolerance = 1.110223024625157e-09;
// Relative tolerance of the Cholesky rows of X'WX in the model test.
constexpr double kCholeskyTolerance = 1e-12;
constexpr double kHypothesisTolerance = 1e-08;

inline double Missing() { return StandardMissingValue(); }



// The observation count n of the degrees of freedom and the VADJUST factor:
// always the whole sample's count, also for a domain level.
int32_t ObservationCount(const ProcedureContext* ctx, const FitRecord* fit) {
  const bool allObservations = ctx->directInput != 0 || ctx->noMcar != 0;
  const int32_t missing = ctx->noMcar != 0 ? fit->unusableMissing : 0;
  if (!IsDomainLevelFit(fit)) return fit->observationsUsed + missing;
  if (allObservations) return fit->observationsUsed + fit->observationsOutside + missing;
  return fit->observationsUsed + fit->observationsUnusable;
}

// Sampling units minus strata, the pooled stratum counted once.
double DesignDegreesOfFreedom(const ProcedureContext* ctx, int32_t n) {
  const bool allObservations = ctx->directInput != 0 || ctx->noMcar != 0;
  const StrataDesign* strata = ctx->strataDesign;
  int32_t levels = strata != nullptr ? strata->levelCount : 1;
  int32_t usable = strata != nullptr ? strata->usableStrata : 1;
  const int32_t merged = strata != nullptr ? strata->mergedCount : 0;
  if (ctx->strataPooled != 0) {
    ++levels;
    ++usable;
  }
  const int32_t strataLeft = (allObservations ? usable : levels) - merged;
  int32_t units = n;
  if (const ClusterDesign* clusters = ctx->clusterDesign) {
    units = allObservations ? clusters->usablePsus : clusters->clusterCount;
  }
  return static_cast<double>(units) - strataLeft;
}

// The response's weighted sum of squares about its shift, which the sums
// of the fit were formed from, and the shift (0 where the response is not
// shifted: the sum is then y'Wy).
double ResponseSumOfSquares(const ProcedureContext* ctx, const FitRecord* fit, double* shift) {
  *shift = fit->shifted.columnShift[ctx->parameterCount];
  return fit->shifted.shiftedSs;
}

// Whether the ANOVA takes the fit about the intercept: its total and model
// degrees of freedom are then one less.
bool CorrectedForIntercept(const ProcedureContext* ctx) {
  return ctx->modelOptions->noIntercept == 0 && ctx->parameterCount > 1;
}

// The error degrees of freedom of the fit on n observations: n less the
// rank (the same with the intercept taken out of both), 0 when saturated.
int32_t ErrorDegreesOfFreedom(const ProcedureContext* ctx, const FitRecord* fit, int32_t n) {
  const int32_t correction = CorrectedForIntercept(ctx) ? 1 : 0;
  const int32_t total = n - correction;
  const int32_t model = fit->rankCount - correction;
  return total <= model ? 0 : total - model;
}

// The ANOVA part, shared by every variance method.
void ComputeAnova(ProcedureContext* ctx, FitRecord* fit, int32_t n) {
  const int32_t p = ctx->parameterCount;
  const bool noIntercept = ctx->modelOptions->noIntercept != 0;
  double shift = 0.0;
  const double sumOfSquares = ResponseSumOfSquares(ctx, fit, &shift);
  // The error SS is exact only to the resolution of the sums it comes
  // from (the response's about its shift): below that it counts as 0 (an
  // exact fit), whatever the origin and units of the response and the
  // units of the weights.
  if (!(fit->errorSs >= sumOfSquares * kRelativeZeroSs)) fit->errorSs = 0.0;
  // A fit of no more observations than its rank (a DOMAIN level's, whose
  // degrees of freedom are the sample's) is exact whatever rounding leaves
  // of its error SS.
  if (fit->observationsUsed <= fit->rankCount) fit->errorSs = 0.0;
  fit->totalDf = n;
  fit->modelDf = fit->rankCount;
  ctx->intercept = 0;
  fit->totalSs = fit->uncorrectedSs;
  if (CorrectedForIntercept(ctx)) {
    fit->modelDf = fit->rankCount - 1;
    ctx->intercept = 1;
    fit->totalDf = n - 1;
    // y'Wy - (sum wy)^2 / sum w, taken about the shift c of the response:
    // sum w (y - c)^2 - (sum w (y - c))^2 / sum w, sum w (y - c) from the
    // counting pass's sum about its own origin o: sum w (y - o) + (o - c)
    // sum w, which a response far from 0 does not cancel.
    const double moved = fit->responseOriginSet != 0
                             ? fit->shiftedResponseSum + (fit->responseOrigin - shift) * fit->weightSum
                             : fit->responseSum - shift * fit->weightSum;
    double corrected = sumOfSquares - moved * moved / fit->weightSum;
    if (std::fabs(corrected) < sumOfSquares * kRelativeZeroSs) {
      // A constant response: the fit is its mean, every other coefficient
      // is 0, not the rounding noise of the sweep.
      corrected = 0.0;
      for (int32_t i = 1; i < p; ++i) {
        if (!IsMissingValue(fit->estimates[i])) fit->estimates[i] = 0.0;
      }
    }
    fit->totalSs = corrected;
  }

  fit->fValue = fit->probF = Missing();
  fit->rootMse = fit->adjRSquare = Missing();
  if (fit->totalDf <= fit->modelDf) {
    // Saturated: the fit leaves no error degrees of freedom.
    fit->modelSs = fit->totalSs;
    fit->modelDf = fit->totalDf;
    fit->modelMs = fit->totalDf < 1 ? Missing() : fit->totalSs / fit->totalDf;
    fit->errorSs = 0.0;
    fit->errorDf = 0;
    fit->errorMs = Missing();
    fit->rSquare = fit->totalSs > 0 ? 1.0 : Missing();
    return;
  }

  double modelSs = fit->totalSs - fit->errorSs;
  if (std::fabs(modelSs) < fit->totalSs * kRelativeZeroSs) modelSs = 0.0;
  fit->modelSs = modelSs;
  fit->errorSs = fit->totalSs - modelSs;
  fit->modelMs = fit->modelDf < 1 ? Missing() : modelSs / fit->modelDf;
  fit->errorDf = ErrorDegreesOfFreedom(ctx, fit, n);
  fit->errorMs = fit->errorDf < 1 ? Missing() : fit->errorSs / fit->errorDf;

  // An exact fit (error MS 0) leaves F undefined: it stays missing.
  if (fit->modelDf >= 1 && fit->errorDf >= 1) {
    if (fit->errorMs > 0 && fit->modelMs >= 0) {
      fit->fValue = fit->modelMs / fit->errorMs;
      fit->probF = UpperFProbability(fit->fValue, fit->modelDf, fit->errorDf);
    }
  }

  fit->rSquare = fit->totalSs > 0 ? modelSs / fit->totalSs : Missing();
  if (!IsMissingValue(fit->rSquare)) {
    const double count = noIntercept ? n : n - 1.0;
    fit->adjRSquare = 1.0 - count * (1.0 - fit->rSquare) / fit->errorDf;
  }
  const double denominator = (static_cast<double>(n) - fit->modelDf - ctx->intercept) * fit->weightSum;
  const double radicand = denominator != 0 ? n * fit->errorSs / denominator : -1.0;
  if (radicand >= 0) fit->rootMse = std::sqrt(radicand);
}

}  // namespace

int32_t TakeWaldTestWork(ProcedureContext* ctx, WaldTestWork* work) {
  const int64_t p = ctx->parameterCount;
  HostAllocator* pool = ctx->workPool;
  bool ok = true;
  work->request.model = ctx->modelOptions->design->modelDescription;
  work->request.generator = static_cast<double*>(TakeBlock(pool, p * p * 8, &ok));
  work->request.flags = static_cast<int32_t*>(TakeBlock(pool, p * 4, &ok));
  work->request.tolerance = kHypothesisTolerance;
  work->rows = static_cast<double*>(TakeBlock(pool, p * p * 8, &ok));
  if (!ok) ReleaseWaldTestWork(ctx, work);
  return ok ? RcSuccess : RcNoMemory;
}

void ReleaseWaldTestWork(ProcedureContext* ctx, WaldTestWork* work) {
  const int64_t p = ctx->parameterCount;
  ReleaseBlock(ctx->workPool, work->rows, p * p * 8);
  ReleaseBlock(ctx->workPool, work->request.flags, p * 4);
  ReleaseBlock(ctx->workPool, work->request.generator, p * p * 8);
  work->rows = work->request.generator = nullptr;
  work->request.flags = nullptr;
}

namespace {

// The hypothesis of model effect `effect` from fresh copies of the fit's
// generator and pivot flags; null after a reported allocation failure. Only
// the rows of flagged pivots are copied: the eliminations read no other row
// before writing it whole.
HypothesisResult* BuildHypothesis(ProcedureContext* ctx, const FitRecord* fit, WaldTestWork* work, int32_t effect) {
  const int64_t p = ctx->parameterCount;
  if (p > 0) {
    // TakeWaldTestWork made the copies; the fit's sweep left its own.
    CHECK_INVARIANT(work->request.generator != nullptr && work->request.flags != nullptr &&
                    fit->generator != nullptr && fit->pivotFlags != nullptr);
    for (int64_t j = 0; j < p; ++j) {
      if (fit->pivotFlags[j] == 0) continue;
      std::memcpy(work->request.generator + j * p, fit->generator + j * p,
                  static_cast<size_t>(p) * sizeof(double));
    }
    std::memcpy(work->request.flags, fit->pivotFlags, static_cast<size_t>(p) * sizeof(int32_t));
  }
  return BuildEffectHypothesis(3, effect, &work->request, ctx->workPool);
}

// The Wald F test that the k rows of L (dense k x p; on the shifted
// columns when `shiftedRows`) times b are 0, with M = L V L' swept to its
// generalized inverse; the numerator df is M's rank. In the factor
// coordinates when the fit keeps them, else in its shifted coordinates
// (CoordinatesOf: V~ when that agrees with V, else V on the columns as
// they are). *tested is the rank of L itself: the parameters the rows
// test, which M's rank falls below when V has a lower rank than they need.
// RcSuccess, or RcNoMemory after a reported shortage.
int32_t ComputeWaldTest(const ProcedureContext* ctx, const FitRecord* fit, const double* rows, int32_t k, bool shiftedRows,
                        EffectTestRecord* record, int32_t* tested) {
  record->numDf = k;
  record->fValue = record->pValue = Missing();
  *tested = 0;
  if (k < 1) return RcSuccess;
  double q = 0.0;
  int32_t rank = 0;
  const int32_t code =
      ShiftedFitHolds(fit->shifted, ShiftedFactorTests)
          ? FactorWaldTest(ctx, fit, rows, k, shiftedRows, kWaldTolerance, ctx->workPool, &q, &rank, tested)
          : ShiftedWaldTest(ctx, fit, CoordinatesOf(fit), rows, k, shiftedRows, kWaldTolerance, ctx->workPool, &q,
                            &rank, tested);
  if (code != RcSuccess) return RcNoMemory;
  record->numDf = rank;
  if (rank == 0 || IsMissingValue(q)) return RcSuccess;
  record->fValue = q / rank;
  record->pValue = UpperFProbability(record->fValue, rank, fit->denominatorDf);
  return RcSuccess;
}

// The model test's rows from the Cholesky factor of the X'WX copy in the
// model's hypothesis (factored in place; the sums about the shifts, so the
// rows are on the shifted columns): column i of the factor, from row i on,
// for each column with a clear residual, the intercept's excepted.
// Equivalent to the joint test of the non-intercept, non-aliased
// coefficients, which is the same hypothesis on the shifted columns and on
// the columns as they are. Returns the row count.
int32_t BuildModelRows(const ProcedureContext* ctx, const FitRecord* fit, WaldTestWork* work, double* crossProducts) {
  const int32_t p = ctx->parameterCount;
  const double* scales = ReferenceDiagonalsOf(fit);
  int32_t* taking = work->request.flags;
  // In panels of rows on the work pool's threads (THREADS on), to the same
  // bits.
  RowThreads threads;
  const double order = p;
  StartRowThreads(&threads, RowBlockThreads(), order * order * order / 6.0);
  const int32_t panel = CholeskyPanelRows(&threads, p);
  for (int32_t from = 0; from < p; from += panel) {
    const int32_t to = p - from > panel ? from + panel : p;
    for (int32_t i = from; i < to; ++i) {
      // Relative to the column's own sum of squares (about its mean with an
      // intercept) when the fit keeps it.
      const double size = scales != nullptr ? scales[i] : crossProducts[PackedSize(i) + i];
      const double tol = size * kCholeskyTolerance;
      const double residual = FactorCholeskyRowFrom(i, crossProducts, from, tol);
      taking[i] = residual > tol ? 1 : 0;
    }
    FactorCholeskyPanel(crossProducts, from, to, p, &threads);
  }
  StopRowThreads(&threads);
  if (p > 0 && ctx->modelOptions->noIntercept == 0) taking[0] = 0;
  int32_t k = 0;
  for (int32_t i = 0; i < p; ++i) {
    if (taking[i] == 0) continue;
    double* row = work->rows + static_cast<int64_t>(k) * p;
    for (int32_t j = 0; j < p; ++j) row[j] = j < i ? 0.0 : crossProducts[PackedSize(j) + i];
    ++k;
  }
  return k;
}

}  // namespace

void ReportPartialRankTest(const ProcedureContext*, const FitRecord* fit, PartialTestKind kind, const char* name, int32_t nameLength,
                           int32_t rank, int32_t tested) {
  if (!(rank > 0 && rank < tested)) return;
  const HostArg named = ArgText(name, nameLength);
  if (fit->domainLabel == nullptr) {
    switch (kind) {
      case PartialModelTest: HostPutMessage(MsgGroupProcedure, MsgPartialModelTest, ArgInt(rank), ArgInt(tested)); break;
      case PartialEffectTest:
        HostPutMessage(MsgGroupProcedure, MsgPartialEffectTest, named, ArgInt(rank), ArgInt(tested));
        break;
      case PartialContrast:
        HostPutMessage(MsgGroupProcedure, MsgPartialContrast, named, ArgInt(rank), ArgInt(tested));
        break;
    }
    return;
  }
  const HostArg label = ArgText(fit->domainLabel, fit->domainLabelLength);
  switch (kind) {
    case PartialModelTest:
      HostPutMessage(MsgGroupProcedure, MsgPartialModelTestInDomain, label, ArgInt(rank), ArgInt(tested));
      break;
    case PartialEffectTest:
      HostPutMessage(MsgGroupProcedure, MsgPartialEffectTestInDomain, label, named, ArgInt(rank), ArgInt(tested));
      break;
    case PartialContrast:
      HostPutMessage(MsgGroupProcedure, MsgPartialContrastInDomain, label, named, ArgInt(rank), ArgInt(tested));
      break;
  }
}

int32_t ComputeEffectTests(ProcedureContext* ctx, FitRecord* fit, WaldTestWork* work) {
  const int32_t effects = fit->effectTestCount - 1;
  const ModelDescription* md = ctx->modelOptions->design->modelDescription;
  int32_t tested = 0;
  for (int32_t e = 0; e < effects; ++e) {
    EffectTestRecord* record = &fit->effectTests[e];
    record->hypothesis = BuildHypothesis(ctx, fit, work, e);
    if (record->hypothesis == nullptr) return JoinCode(ctx, RcNoMemory);
    const int32_t code =
        ComputeWaldTest(ctx, fit, record->hypothesis->rows, record->hypothesis->rowCount, false, record, &tested);
    ReleaseHypothesisRows(record->hypothesis, ctx->workPool);
    if (code != RcSuccess) return JoinCode(ctx, RcNoMemory);
    const char* name = md != nullptr && md->modelEffects != nullptr ? md->modelEffects[e].name : nullptr;
    ReportPartialRankTest(ctx, fit, PartialEffectTest, name != nullptr ? name : "",
                          name != nullptr ? static_cast<int32_t>(std::strlen(name)) : 0, record->numDf, tested);
  }
  if (effects >= 0) {
    EffectTestRecord* model = &fit->effectTests[effects];
    const int32_t k = model->hypothesis != nullptr ? BuildModelRows(ctx, fit, work, model->hypothesis->rows) : 0;
    if (ComputeWaldTest(ctx, fit, work->rows, k, true, model, &tested) != RcSuccess) {
      return JoinCode(ctx, RcNoMemory);
    }
    ReportPartialRankTest(ctx, fit, PartialModelTest, "", 0, model->numDf, tested);
  }
  return ctx->returnCode;
}

namespace {

// The average sampling fraction of the design effects (0 without the
// finite-population correction); may raise the code to 4.
double AverageSamplingFraction(ProcedureContext* ctx, const FitRecord* fit) {
  if (ctx->fpcApplied == 0) return 0.0;
  if (ctx->weightVariable == nullptr) {
    const int32_t levels = ctx->strataDesign != nullptr ? ctx->strataDesign->levelCount : 1;
    double sum = 0.0;
    for (int32_t h = 0; h < levels; ++h) sum += ctx->stratumRates[h];
    return levels > 0 ? sum / levels : 0.0;
  }
  const double fraction = fit->observationsUsed / fit->weightSum;
  if (fraction <= 1) return fraction;
  if (ctx->modelOptions->designEffects != 0) {
    HostPutMessage(MsgGroupProcedure, MsgFractionAboveOne, ArgDouble(fit->weightSum),
                   ArgInt(fit->observationsUsed));
    JoinCode(ctx, RcWarning);
  }
  return 0.0;
}

void ComputeConfidenceLimits(const ProcedureContext* ctx, FitRecord* fit, int32_t i, double df, double estimate, double stdErr) {
  if (ctx->modelOptions->clparm == 0) return;
  fit->lowerLimits[i] = ComputeTQuantileLocScale(ctx->alpha / 2, df, estimate, stdErr);
  fit->upperLimits[i] = ComputeTQuantileLocScale(1 - ctx->alpha / 2, df, estimate, stdErr);
}

}  // namespace

double TaylorVarianceAdjustment(const ProcedureContext* ctx, const FitRecord* fit) {
  if (ctx->modelOptions->varianceAdjust == 3) return 1.0;
  const int32_t n = ObservationCount(ctx, fit);
  const int32_t errorDf = ErrorDegreesOfFreedom(ctx, fit, n);
  return errorDf >= 1 ? (static_cast<double>(n) - 1.0) / errorDf : 1.0;
}

double UpperFProbability(double f, double df1, double df2) {
  double p = 0.0;
  if (IsMissingValue(f) || ComputeFUpperTail(f, df1, df2, &p) != 0) return Missing();
  return p;
}

bool VarianceIsZero(const ProcedureContext* ctx, const FitRecord* fit, int32_t i, double variance) {
  const double* scales = ReferenceDiagonalsOf(fit);
  const int32_t p = ctx->parameterCount;
  if (scales != nullptr && scales[i] > 0 && scales[p] > 0) variance = variance * (scales[i] / scales[p]);
  return !(variance >= kZeroVariance);
}

bool UnitDesignEffects(const ProcedureContext* ctx) {
  if (ctx->clusterDesign != nullptr) return false;
  const StrataDesign* strata = ctx->strataDesign;
  if (strata == nullptr || strata->strataGiven == 0) return true;
  return ctx->strataPooled != 0 && strata->mergedCount == strata->levelCount;
}

void ComputeParameterStatistics(ProcedureContext* ctx, FitRecord* fit, bool tested, bool unitEffects) {
  const int32_t p = ctx->parameterCount;
  const double df = fit->denominatorDf;
  const double fraction = AverageSamplingFraction(ctx, fit);
  fit->samplingFraction = fraction;
  // An exact fit has no residual: every score, so the variance, is 0 but
  // for rounding noise, and b/0 is no test.
  const bool exactFit = fit->errorDf >= 1 && fit->errorSs == 0;
  if (exactFit && p > 0) {
    std::memset(fit->covariance, 0, 8 * static_cast<size_t>(PackedSize(p)));
    ShiftedFitLoses(&fit->shifted, ShiftedCovariance);
    HostPutMessage(MsgGroupProcedure, MsgExactFit);
  }
  int32_t singular = 0;
  bool overflow = false;
  for (int32_t i = 0; i < p; ++i) {
    const double b = fit->estimates[i];
    double& variance = fit->covariance[PackedSize(i) + i];
    fit->standardErrors[i] = fit->tValues[i] = fit->pValues[i] = Missing();
    fit->designEffects[i] = fit->srsVariances[i] = Missing();
    if (IsMissingValue(b)) {
      ComputeConfidenceLimits(ctx, fit, i, df, b, Missing());
      continue;
    }
    if (IsMissingValue(variance)) {
      // Other than a missing value of the module's own, an overflow or an
      // invalid operation in the variance.
      if (!HasMissingPattern(variance)) overflow = true;
      ComputeConfidenceLimits(ctx, fit, i, df, b, Missing());
      continue;
    }
    if (VarianceIsZero(ctx, fit, i, variance)) {
      const bool declared = IsSingularMark(variance);
      variance = 0.0;
      fit->standardErrors[i] = 0.0;
      if (declared && b != 0) ++singular;
      if (b != 0 && !exactFit && !declared) {
        fit->tValues[i] = b < 0 ? MinusInfinityMissingValue() : PlusInfinityMissingValue();
        fit->pValues[i] = 0.0;
      }
      ComputeConfidenceLimits(ctx, fit, i, df, b, 0.0);
      continue;
    }
    const double stdErr = std::sqrt(variance);
    const double t = b / stdErr;
    fit->standardErrors[i] = stdErr;
    fit->tValues[i] = t;
    double tail = 0.0;
    if (tested && ComputeTUpperTail(std::fabs(t), df, &tail) == 0) {
      fit->pValues[i] = 2 * tail;
    }
    ComputeConfidenceLimits(ctx, fit, i, df, b, stdErr);
    if (unitEffects) {
      fit->designEffects[i] = 1.0;
      continue;
    }
    DivideExtended(&fit->srsVariances[i],
                   (1 - fraction) * fit->crossProductsInverse[PackedSize(i) + i] * fit->errorSs,
                   fit->errorDf);
    DivideExtended(&fit->designEffects[i], variance, fit->srsVariances[i]);
  }
  if (singular > 0) HostPutMessage(MsgGroupProcedure, MsgSingularVariances, ArgInt(singular));
  if (overflow) {
    HostPutMessage(MsgGroupProcedure, MsgVarianceOverflow);
    JoinCode(ctx, RcDataError);
  }
}

namespace {

// No variance: every statistic of the parameters and tests is missing, the
// tests keep their hypotheses and row counts.
int32_t ReportNoVariance(ProcedureContext* ctx, FitRecord* fit, WaldTestWork* work) {
  HostPutMessage(MsgGroupProcedure, MsgNoVarianceDf);
  if (ctx->modelOptions->printCovb != 0) {
    HostPutMessage(MsgGroupProcedure, MsgCovbNotAvailable);
    ctx->modelOptions->printCovb = 0;
  }
  const int32_t p = ctx->parameterCount;
  // With min(df, error df) <= 0 no t quantile exists, so the limits are
  // missing as well.
  for (int32_t i = 0; i < p; ++i) {
    fit->standardErrors[i] = fit->tValues[i] = fit->pValues[i] = Missing();
    fit->designEffects[i] = fit->srsVariances[i] = Missing();
    if (ctx->modelOptions->clparm != 0) fit->lowerLimits[i] = fit->upperLimits[i] = Missing();
  }
  const int32_t effects = fit->effectTestCount - 1;
  for (int32_t e = 0; e < effects; ++e) {
    EffectTestRecord* record = &fit->effectTests[e];
    record->hypothesis = BuildHypothesis(ctx, fit, work, e);
    if (record->hypothesis == nullptr) return JoinCode(ctx, RcNoMemory);
    ReleaseHypothesisRows(record->hypothesis, ctx->workPool);
    record->numDf = record->hypothesis->rowCount;
    record->fValue = record->pValue = Missing();
  }
  if (effects >= 0) {
    EffectTestRecord* model = &fit->effectTests[effects];
    model->numDf = fit->modelDf;
    model->fValue = model->pValue = Missing();
  }
  return ctx->returnCode;
}

// V from the folded S, the parameters' statistics and the Wald tests,
// with the tests' blocks `work`.
int32_t ComputeTaylorTests(ProcedureContext* ctx, FitRecord* fit, WaldTestWork* work) {
  if (fit->denominatorDf <= 0 || fit->errorDf < 1) return ReportNoVariance(ctx, fit, work);

  const int32_t p = ctx->parameterCount;
  // The scores are those of the factor coordinates: V~ = F'^-1 S F^-1,
  // taken back to the columns as they are.
  ShiftedFit* shifted = &fit->shifted;
  if (!ShiftedFitHolds(*shifted, ShiftedFactor)) return JoinCode(ctx, RcOutputFailure);
  ScratchBlocks scratch = StartScratch(ctx->workPool);
  auto* score = static_cast<double*>(TakeScratch(&scratch, PackedSize(p) * 8));
  auto* sandwich = static_cast<double*>(TakeScratch(&scratch, 8 * (static_cast<int64_t>(p) * p + p)));
  const int64_t backWork = ShiftBackWork(shifted->shiftTransform);
  auto* back = static_cast<double*>(TakeScratch(&scratch, 8 * (backWork > 3 * p ? backWork : 3 * p)));
  if (!scratch.ok) {
    ReleaseScratch(&scratch);
    return JoinCode(ctx, RcNoMemory);
  }
  // S: the strata's SSCPs as the Taylor pass folded them, each with its
  // factor (TaylorVarianceAdjustment among them).
  std::memcpy(score, fit->scoreSscp, 8 * static_cast<size_t>(PackedSize(p)));
  std::memcpy(shifted->thetaCovariance, score, 8 * static_cast<size_t>(PackedSize(p)));
  RowThreads threads;
  StartRowThreads(&threads, RowBlockThreads(), static_cast<double>(p) * p * p);
  FactorSandwich(shifted->shiftedFactor, score, p, fit->covariance, sandwich, &threads);
  StopRowThreads(&threads);
  std::memcpy(shifted->shiftedCovariance, fit->covariance, 8 * static_cast<size_t>(PackedSize(p)));
  ShiftedFitGains(shifted, ShiftedCovariance);
  ShiftBackPacked(shifted->shiftTransform, fit->covariance, back);
  ShiftBackFactorVariances(shifted->shiftTransform, shifted->shiftedFactor, shifted->thetaCovariance, p,
                           fit->covariance, back);
  ReleaseScratch(&scratch);
  // Singular variances are zeroed before any statistic is derived from
  // them; the tests are then taken from the zeroed covariance.
  const bool declared = ZeroSingularVariances(ctx, fit);
  ComputeParameterStatistics(ctx, fit, fit->errorDf >= 1, UnitDesignEffects(ctx));
  const bool exactFit = fit->errorDf >= 1 && fit->errorSs == 0;
  if (!declared && !exactFit) ShiftedFitGains(shifted, ShiftedFactorTests);
  return ComputeEffectTests(ctx, fit, work);
}

int32_t ComputeTaylorPart(ProcedureContext* ctx, FitRecord* fit) {
  WaldTestWork work{};
  if (TakeWaldTestWork(ctx, &work) != 0) return JoinCode(ctx, RcNoMemory);
  const int32_t code = ComputeTaylorTests(ctx, fit, &work);
  ReleaseWaldTestWork(ctx, &work);
  return code;
}

}  // namespace

int32_t ComputeTaylorStatistics(ProcedureContext* ctx, FitRecord* fit) {
  ShiftedFitLoses(&fit->shifted, ShiftedFactorTests);
  ShiftedFitLoses(&fit->shifted, ShiftedCovariance);
  const int32_t n = ObservationCount(ctx, fit);
  if (ctx->modelOptions->dfGiven == 0) fit->denominatorDf = DesignDegreesOfFreedom(ctx, n);
  ComputeAnova(ctx, fit, n);
  if (ctx->varianceMethod != VarianceTaylor) return ctx->returnCode;
  return ComputeTaylorPart(ctx, fit);
}
