// The coordinates of a fit on its columns made orthonormal, and the Wald
// tests taken there.
//
// With F the Cholesky factor of the shifted columns' X'WX (lower, packed;
// X'WX = F F'), a score z of the shifted columns has the coordinates
// F^-1 z on the orthonormal columns, the estimates b~ the coordinates
// theta = F' b~, and their design covariance S_theta = F^-1 S F'^-1 is as
// well conditioned as the design itself, however close to collinear the
// columns are (a truncated-power spline's are). A hypothesis L b = 0 reads
// N theta = 0 with N = L M F'^-1 there (M the map back of
// shifted_columns.h), and its Wald statistic
// (L b)' (L V L')^- (L b) is (N theta)' (N S_theta N')^- (N theta), the
// rows of N first made orthonormal: the same statistic, without the
// digits that forming V and L V L' from an ill-conditioned G would cost.
#pragma once

#include <cstdint>

#include "host/host_root.h"

struct FitRecord;
struct ProcedureContext;
struct RowThreads;
struct ShiftTransform;

// z := F^-1 z in place (F packed lower of order p): forward substitution,
// a column whose factor diagonal is 0 (aliased) getting 0.
void ToFactorCoordinates(const double* factor, int32_t p, double* z);

// ToFactorCoordinates of each of the k rows of Z (dense k x p), to the
// same bits, reading the factor once for a few rows.
void ToFactorCoordinatesRows(const double* factor, int32_t p, double* Z, int32_t k);

// out (packed p) = F'^-1 S F^-1 for S packed p (the covariance of b~ from
// the covariance S of theta); work holds p (p + 1) doubles. With `threads`
// (or null: the calling thread alone) the solves' columns are shared out,
// to the same bits.
void FactorSandwich(const double* factor, const double* S, int32_t p, double* out, double* work,
                    RowThreads* threads);

// The factor of the shifted X'WX design block (`sums` packed, order at
// least p) over the swept columns (pivotSwept[i] nonzero), each judged
// against its reference diagonal times 1e-12; the others' rows and columns
// are 0. `factor` holds p(p+1)/2 doubles. With `threaded` its rows are
// shared out to the work pool's threads (THREADS on), to the same bits.
void FactorShiftedCrossProducts(const double* sums, const double* reference, const int32_t* pivotSwept, int32_t p,
                                double* factor, bool threaded);

// The Wald statistic of the k rows of L (dense k x p: on the columns as
// they are, or on the shifted columns, L M, when `shiftedRows`) in the
// factor coordinates of `fit` (its shifted fit holds
// ShiftedFactorTests): *rank the rank of
// L V L' by SweepVarianceRows with `tolerance` and each row's rounding
// floor (2^-53 x 1e7 times the row's model-based variance l G l' times the
// error mean square; infinite for a row without model-based variance and
// for every row of an exact fit; 0 for the other rows of a fit without
// error df, whose replicate variance the tolerance alone judges), *statistic (L b)' (L V L')^- (L b), missing
// for rank 0, and *tested the rank of L itself (its rows that the
// orthonormalization keeps): the number of parameters the rows test. A
// test of full rank is taken on the rows made orthonormal, whose
// statistic is the same for every basis of their span; one of lower rank
// on the rows as given, so that the generalized inverse is the sweep's of
// those rows on every path. Work from `pool`, each block released before
// it returns. RcSuccess, or RcNoMemory after a reported shortage.
int32_t FactorWaldTest(const ProcedureContext* ctx, const FitRecord* fit, const double* rows, int32_t k,
                       bool shiftedRows, double tolerance, HostAllocator* pool, double* statistic, int32_t* rank,
                       int32_t* tested);

// The rank of the k rows of L (dense k x p): those that their Gram-Schmidt
// orthonormalization, in order, keeps. For estimable rows it is the rank of
// L G L', the number of parameters the rows test. `basis` holds k x p
// doubles of work.
int32_t HypothesisRowRank(const double* rows, int32_t k, int32_t p, double* basis);

// The coordinates of a fit's Wald tests outside its factor coordinates, and
// of its predictions' standard errors: the shifted columns (the map back
// M, b~ and V~) while V~ agrees with V (the shifted fit holds
// ShiftedCovariance); else the columns as they are, which are the shifted
// columns of the identity shift (M = I, c = 0): b and V.
struct ShiftedCoordinates {
  const ShiftTransform* transform;
  const double* estimates;   // p
  const double* covariance;  // packed p
  bool shifted;              // the fit's own shifted columns, not the identity's
};
ShiftedCoordinates CoordinatesOf(const FitRecord* fit);

// The Wald statistic of the k rows of L as FactorWaldTest has it, in the
// coordinates `at` of `fit` (CoordinatesOf): (N b')' (N C N')^-
// (N b'), N = L M, b' = b~ + c_y e_0 and C = V~ on the shifted columns (N
// = L, b' = b and C = V on the columns as they are), N C N' swept as
// FactorWaldTest sweeps, each row's floor from its model-based variance;
// *tested the rank of N. Rows L~ given on the fit's shifted columns
// (`shiftedRows`) read L = L~ M^-1 on the columns as they are.
int32_t ShiftedWaldTest(const ProcedureContext* ctx, const FitRecord* fit, const ShiftedCoordinates& at,
                        const double* rows, int32_t k, bool shiftedRows, double tolerance, HostAllocator* pool,
                        double* statistic, int32_t* rank, int32_t* tested);
