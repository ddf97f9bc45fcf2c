// The results of one weighted least-squares fit: the whole sample's of the
// current response, or one DOMAIN level's.
//
// Every fit of a response is a member of the response's set of fits
// (common/fit_set.h). The analysis, the variances, the tests, the tables,
// the contrasts, OUTPUT and the bridge take the record they work on as an
// argument, so a domain level is fitted and tabulated by the same code as
// the whole sample. Every array of a record comes from the per-response
// work pool, sized for the model's p design columns; a null array is one
// the fit does not keep.
#pragma once

#include <cstdint>

#include "common/invariant.h"
struct EstimabilityRecord;
struct EffectTestRecord;
struct ShiftTransform;
struct FitRecord;

// What the shifted fit of a record holds for the fit: bits of
// ShiftedFit::held, asked through ShiftedFitHolds.
enum ShiftedFitPart : uint8_t {
  // b~, the shifts, the reference diagonals and the map back M.
  ShiftedEstimates = 1,
  // The factor F of the shifted X'WX with theta = F' b~: the Taylor scores
  // and sandwich are taken in those coordinates.
  ShiftedFactor = 2,
  // V~, the covariance of b~, agrees with V (the predictions' standard
  // errors and the replicate methods' Wald tests are taken from it).
  ShiftedCovariance = 4,
  // S_theta is V's in the factor coordinates: the Wald tests go there.
  ShiftedFactorTests = 8
};

// The fit of the columns taken about their shifts (the item cache's
// shifted sweep), which the Taylor scores and sandwich, the Wald tests and
// the OUTPUT predictions are formed in:
// - shiftedEstimates: b~ (p), the coefficients of y - c_y;
// - columnShift: the fit's shift vector, laid out as the MODEL design's
//   columnShift (p columns, the design's responses, the shift plan's
//   variables; estimation/shifted_columns.h);
// - referenceDiagonals: per design column and last the response the
//   reference diagonal every zero test of a column is scaled by (its
//   weighted sum of squares about its mean with an intercept, about 0
//   without);
// - shiftedSs: the response's weighted sum of squares about its shift;
// - shiftTransform: the map M back to the columns as they are
//   (b = M b~ + c_y e_0);
// - shiftedFactor: the Cholesky factor F of the shifted columns' X'WX
//   (packed lower p; the aliased columns' rows and columns 0), and
//   thetaEstimates, the fit's coordinates on the columns made orthonormal
//   (b = M F'^-1 theta); the Taylor scores are taken in these coordinates
//   (F^-1 z), and their covariance thetaCovariance (S_theta, packed p) gives
//   V = M F'^-1 S_theta F^-1 M' and every Wald test without losing digits
//   to columns that are nearly collinear or far from 0 (Taylor only); under
//   every method the model-based variances of the Wald tests' rows are
//   taken with F;
// - shiftedCovariance: V~ (packed p);
// - identityShift: the map of the identity shift (M = I, c = 0) of order
//   p, under which the columns as they are are the shifted columns: the
//   tests and the predictions' standard errors are taken with it from b
//   and V while V~ does not agree with V.
// `held` says which of these hold the fit's values (ShiftedFitPart bits,
// 0 for none): only the functions below read and change it, and an array
// means nothing while its part is not held. A fit always holds
// ShiftedEstimates once it is made (with no shift, M is the identity and
// the shifts are 0), and ShiftedFactor with it (thetaCovariance is taken,
// and means anything, only where the variance is taken by Taylor
// linearization).
struct ShiftedFit {
  double* shiftedEstimates;
  double* columnShift;
  double* referenceDiagonals;
  double shiftedSs;
  const ShiftTransform* shiftTransform;
  double* shiftedFactor;
  double* thetaEstimates;
  double* thetaCovariance;
  double* shiftedCovariance;
  const ShiftTransform* identityShift;
  // A fit that the normal equations leave short of digits
  // (estimation/refined_fit.h), each packed of order p + 1, or null: its
  // refined factor R once its second pass is made, and the row factor T
  // that the pass over a DOMAIN level's observations takes until then.
  double* refinedFactor;
  double* rowFactor;
  uint8_t held;
};

// Whether the shifted fit holds `part` (with b~, the shifts and M, which
// every other part is formed from).
inline bool ShiftedFitHolds(const ShiftedFit& s, ShiftedFitPart part) {
  const uint32_t wanted = static_cast<uint32_t>(part) | ShiftedEstimates;
  return (s.held & wanted) == wanted;
}
// The reference diagonals of the fit's columns (then the response's) when
// its shifted fit holds them, else null: tests on the columns' own units.
inline const double* ReferenceDiagonalsOf(const FitRecord* fit);
inline void ShiftedFitGains(ShiftedFit* s, ShiftedFitPart part) {
  CHECK_INVARIANT((part & ShiftedEstimates) == 0 || (s->shiftedEstimates != nullptr && s->columnShift != nullptr &&
                                                      s->referenceDiagonals != nullptr && s->shiftTransform != nullptr));
  CHECK_INVARIANT((part & ShiftedFactor) == 0 || (s->shiftedFactor != nullptr && s->thetaEstimates != nullptr));
  CHECK_INVARIANT((part & ShiftedCovariance) == 0 || s->shiftedCovariance != nullptr);
  s->held = static_cast<uint8_t>(s->held | part);
}
inline void ShiftedFitLoses(ShiftedFit* s, ShiftedFitPart part) { s->held = static_cast<uint8_t>(s->held & ~part); }

struct FitRecord {
  // Per parameter (p doubles; the limits only with CLPARM).
  double* estimates;
  double* standardErrors;
  double* tValues;
  double* pValues;
  double* lowerLimits;
  double* upperLimits;
  double* designEffects;
  double* srsVariances;          // simple-random-sampling variances
  double* covariance;            // packed, p(p+1)/2
  double* crossProducts;         // packed, order p+1, response appended (XPX, the bridge)
  double* crossProductsInverse;  // packed p: the generalized inverse
  // The fit's estimability record and working copies of its generator
  // (p x p, row stride p) and pivot flags (p).
  EstimabilityRecord* fitRecord;
  double* generator;
  int32_t* pivotFlags;
  ShiftedFit shifted;
  EffectTestRecord* effectTests;  // one per model effect, then the model's
  int32_t effectTestCount;
  // A DOMAIN level's fit: the level's "var=value ..." label, which its
  // messages name (domainLabelLength bytes, the level's own text), its
  // DOMAIN term and the term's combination row; a null label for the whole
  // sample's (IsDomainLevelFit).
  const char* domainLabel;
  int32_t domainLabelLength;
  int32_t domainTerm;
  int32_t domainLevel;

  // Counts of the fit's pass over the current response's data.
  int32_t observationsRead;
  int32_t observationsUsed;
  int32_t observationsUnusable;
  int32_t unusableMissing;      // unusable because of a missing value
  int32_t unusableWeight;       // unusable because of the weight
  int32_t observationsOutside;  // domain level: observations outside it
  // A domain level, for its summary table: observations of the level with
  // a weight above kNegligibleWeight (common/tolerances.h), used or not,
  // and the sum of their weights.
  int32_t domainLevelCount;
  double domainLevelWeightSum;
  int32_t rankCount;      // design columns with a generalized-inverse diagonal >= 1e-37
  int32_t singularCount;  // the other design columns

  // Sums and the ANOVA part.
  double responseSum;
  double weightSum;
  // The counting pass's sums of w y taken about the response of the first
  // observation it uses (responseOrigin, set once responseOriginSet): the
  // weighted mean, the weighted sum and the corrected total SS come from
  // them, so that a response far from 0 keeps its digits.
  double responseOrigin;
  double shiftedResponseSum;
  uint8_t responseOriginSet;
  double responseMean;   // weighted mean of the response
  double uncorrectedSs;  // y'Wy
  int32_t modelDf;
  int32_t errorDf;
  int32_t totalDf;
  double denominatorDf;
  double modelSs;
  double errorSs;
  double totalSs;
  double modelMs;
  double errorMs;
  double fValue;
  double probF;
  double rSquare;
  double adjRSquare;
  double rootMse;
  double samplingFraction;  // average sampling fraction of the design effects
  // S of the Taylor variance: the strata's centered SSCPs of the units'
  // score totals in the factor coordinates, each times its factor
  // (StratumSscpFactor), summed over the slots that enter the variance
  // (packed p; made by the fit's score pass).
  double* scoreSscp;
  // Standardization moments (STB): running weighted means and sums of
  // squared deviations, p design columns then the response.
  double* stbMeans;
  double* stbSpreads;
  double stbWeight;
  // The bridge's arrays (made only with a bridge): covariate means
  // weighted by the weights and by observation count, and two arrays of
  // one double per model effect.
  double* bridgeArrays[4];
};

// Whether the record is a DOMAIN level's fit.
inline bool IsDomainLevelFit(const FitRecord* fit) { return fit->domainLabel != nullptr; }

inline const double* ReferenceDiagonalsOf(const FitRecord* fit) {
  return ShiftedFitHolds(fit->shifted, ShiftedEstimates) ? fit->shifted.referenceDiagonals : nullptr;
}
