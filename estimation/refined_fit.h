// The second pass of a weighted least-squares fit whose normal equations
// lose digits.
//
// The fit solves the sums about the shifts, A = [X y]'W[X y], whose
// rounding (about 2^-53 of each sum) costs the estimates and the inverse
// up to cond(A) x 2^-53 of their size: a fit of nearly collinear columns,
// or of weights over many orders of magnitude, keeps only the digits that
// the condition number leaves. With F the Cholesky factor of A's swept
// block and theta = F^-1 X'Wy, the row factor
//
//     T = [ F       0 ]        (packed order q + 1, the response last)
//         [ theta'  1 ]
//
// takes an observation's row r = [x; y] (about the shifts) to
// v = T^-1 r = [F^-1 x; y - x'b]: the columns made orthonormal under W
// and the residual. A second pass forms C = sum w v v' from those rows one
// by one, which is I and [0, e'We] but for the first factor's error, and
// whose own rounding is that of a well-conditioned matrix; the factor of
// the fit is then T L with L the Cholesky factor of C, to about
// cond(W^1/2 X) x 2^-53 rather than its square: the accuracy of a QR
// factorization of W^1/2 [X y], of which this is the Cholesky QR taken
// twice. The refined factor
//
//     R = [ F L11                  0  ]    (packed order q + 1)
//         [ (L11' theta + t)'      s  ]
//
// (t the response row of L, s^2 = e'We - t't the error SS) gives
// b = (F L11)'^-1 (L11' theta + t) and G = (F L11)'^-1 (F L11)^-1 on the
// swept columns; the aliased columns stay as the sweep left them.
//
// The pass is made only where the fit loses digits (FitNeedsRefinement):
// elsewhere the normal equations keep about as many as the rounding of the
// data leaves.
#pragma once

#include <cstdint>

// Whether the sweep of the q design pivots of `sums` (swept: the swept
// matrix, packed, whose block of the swept columns, pivotSwept[i]
// nonzero, is G, with the error SS at the end of row q) loses digits
// enough that the fit is refined. With k the largest G_ii x reference_i
// of a swept column (the inverse's diagonal on the columns scaled to a
// reference diagonal of 1, a lower bound of their condition number), the
// estimates and the inverse are sure to about k x 2^-53 of their size: a
// fit is refined when k is above 2^13 (2^24 with `scoreStep`, a fit whose
// estimates take a step from its scores, RefineFromScores), or when that
// share of the fitted values' root sum of squares (about the shifts) is
// above 1e-8 of the residuals' (with `scoreStep`: an exact or nearly exact
// fit, whose residuals the scores are formed from), or, without the step,
// that share times the swept columns above 1e-9 (a small estimate beside
// fitted values large against the residuals loses its digits).
bool FitNeedsRefinement(const double* sums, const double* swept, const double* reference, const int32_t* pivotSwept,
                        int32_t q, bool scoreStep);

// The row factor T (packed order q + 1) of the shifted sums `sums`
// (packed, order at least q + 1, the first response in row q) over the
// swept pivots (pivotSwept[i] nonzero), each judged against its reference
// diagonal as the fit's factor is; the aliased columns' rows and columns
// are 0.
void FormRowFactor(const double* sums, const double* reference, const int32_t* pivotSwept, int32_t q, double* factor);

// C += w v v' (packed order n).
void AddRowProducts(const double* v, int32_t n, double w, double* C);

// v := T^-1 v for the observation's row (q columns and the response, about
// the shifts), then w v v' added to C (packed order q + 1).
void AddRefinementRow(const double* factor, int32_t q, double* v, double w, double* C);

// The refined factor R (packed order q + 1) from T and the second pass's
// C over the same observations. False, with R untouched, when C is not
// the product of the fit's rows in T's coordinates (a diagonal of a swept
// column not within 1/2 of 1: another set of observations, or no digits
// to refine). work holds PackedSize(q + 1) doubles.
bool CombineRefinement(const double* factor, const double* C, const int32_t* pivotSwept, int32_t q,
                       double* refined, double* work);

// The swept matrix's G block of the swept columns, its estimates (row q)
// and its error SS (the diagonal of row q) from R; `swept` is packed of
// order at least q + 1 and laid out as the sweep leaves it. work holds
// PackedSize(q) doubles.
void ApplyRefinement(const double* refined, const int32_t* pivotSwept, int32_t q, double* swept, double* work);

// For a fit of other weights of the same observations (a replicate's):
// the change d~ (q doubles) of its estimates from those of R, the refined
// factor of the fit of the full weights, b~_r = b~ + d~, from its C
// (packed order q + 1) formed with the rows in the coordinates of R's row
// factor, where a row is [z; e], its columns made orthonormal under the
// full weights and its residual from b~: d~ = R11'^-1 C11^-1 c (C's
// response row c, by its Cholesky factor), over the swept columns of the
// replicate's sweep (pivotSwept), which must be those of R's fit. False
// when a Cholesky pivot of C is at or below 2^-20 (the replicate keeps too
// little of a direction of the fit for its estimates to be refined this
// way). work holds PackedSize(q + 1) doubles.
bool SolveInFactorCoordinates(const double* C, const double* refined, const int32_t* pivotSwept, int32_t q,
                              double* estimates, double* work);

// The row factor of a refined fit (R with its last diagonal 1), which
// takes an observation's row to the refined coordinates and residual.
void RowFactorOfRefined(const double* refined, int32_t q, double* factor);

// v := F'^-1 v in place (F packed lower of order q): back substitution, a
// column whose factor diagonal is 0 (aliased) getting 0. The estimates of
// the coordinates theta are F'^-1 theta.
void FromFactorCoordinates(const double* factor, int32_t q, double* v);

struct ShiftTransform;

// The rows and columns of V = M F'^-1 S F^-1 M' (packed order p, the
// covariance of the columns as they are from S, the covariance of theta,
// packed) that the map back M moves, formed again from the factor F: the
// entries of M V~ M' there cancel the squares of the shifts' terms (an
// intercept beside covariates far from 0 loses to rounding the square of
// the digits that its estimate loses). Column i of V is M F'^-1 S u with
// u = F^-1 M' e_i, and V_ii = u' S u. work holds 3p doubles.
void ShiftBackFactorVariances(const ShiftTransform* t, const double* factor, const double* S, int32_t p, double* V,
                              double* work);

// ---- fits and passes ----------------------------------------------------------

struct DesignContext;
struct FitRecord;
struct ProcedureContext;
struct SubsetFit;

// The current observation of dc (its fetch done, the builders' state set)
// into C: its row about `shift` (q columns and the response, as the
// builders form it; `row` the builder's buffer, `v` q + 1 doubles of work)
// in the coordinates of `factor`, with weight w above 0. Nothing when a
// value is missing.
void AddRefinementObservation(DesignContext* dc, double* row, const double* factor, const double* shift, double w,
                              double* v, double* C);

// After the fit's sweep was kept: the refined factor of the fit's item
// cache into `fit` (ShiftedFit::refinedFactor, and its factor
// coordinates, F and theta, when the fit keeps them), or the row factor
// filed for a second pass (ShiftedFit::rowFactor); both null otherwise.
// False after a reported shortage.
bool KeepRefinedFit(ProcedureContext* ctx, FitRecord* fit, DesignContext* model);

// Under Taylor linearization, after the score pass of a fit (its units'
// scores in the factor coordinates), one step of iterative refinement of
// its estimates: the scores' sum is X'We in the factor coordinates, where
// the normal equations' matrix is the identity, so theta gains it and b~
// its F'^-1, and b is b~'s. The residual is the data's own, formed
// observation by observation, which the sums of the normal equations
// round. The scores stay those of the estimates before the step: a fit
// whose step could move its fitted values by more than 1e-8 of its
// residuals, or whose factor is sure to less than 2^24 x 2^-53 of its
// size, had its second pass before (FitNeedsRefinement), which leaves no
// step to take.
//
// Whether the fit takes the step (not a refined fit, nor one under the
// replication methods).
bool TakesScoreStep(const ProcedureContext* ctx, const FitRecord* fit);
// The step of `fit` from `step`, the sum of its units' scores (p doubles,
// overwritten): nothing when it is 0 or not finite.
void StepFromScores(FitRecord* fit, int32_t p, double* step);
// The whole sample's step, its units' scores summed from its moments (the
// clusters' totals in cluster order, or each stratum's count times mean
// in stratum order).
void RefineFromScores(ProcedureContext* ctx, SubsetFit* sample);
