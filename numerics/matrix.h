// Packed-matrix and vector kernels and the sweep with pivot choice.
//
// A packed symmetric matrix of order n is its lower triangle stored row by
// row in n(n+1)/2 doubles: element (i, j), j <= i, at i(i+1)/2 + j. Dense
// matrices are row-major: element (i, j) of an r x c matrix at i c + j.
// A swept-status string has one byte per row of a packed matrix: '0' not
// swept, '1' swept; it needs no terminator.
//
// The kernels work in place on the caller's arrays and never allocate.
// The routines named "Checked" (and the outer-product update, which uses
// one of them) call the level-1 BLAS for longer vectors and then test the
// floating-point status flags: overflow, then division by zero, then an
// invalid operation is reported through HostRaiseFpError, which ends the
// step. Floating-point traps stay masked throughout. A pass that makes many
// such updates makes them unchecked and tests the flags once for a run of
// them (ClearFpStatus, RaisedFpStatus, ReportFpStatus).
#pragma once

#include <cstddef>
#include <cstdint>

struct RowThreads;

// ---- packed layout -------------------------------------------------------

// Index of element (i, j) of a packed symmetric matrix, in either order.
int64_t GetPackedIndex(int32_t i, int32_t j);

// Sets row i and column i of packed A (order n) to 0: the elements (i, j)
// for j < i and (j, i) for j = i..n-1.
void ZeroPackedRowAndColumn(double* A, int32_t i, int32_t n);

// ---- products (plain sums of products in index order) -------------------

// C (n x m) = A (n x p) B (p x m), all dense. n < 1 or m < 1: nothing;
// p < 1: C is zero.
void MultiplyMatrices(double* C, const double* A, const double* B, int32_t n, int32_t p, int32_t m);

// out (packed n x n) = lower triangle of X S Y'; X, Y dense n x m, S packed
// m x m.
void FormSandwichProduct(double* out, const double* X, const double* S, const double* Y, int32_t n, int32_t m);

// out (packed n x n) = lower triangle of X' S Y; X, Y dense m x n, S packed
// m x m. With n = 1 and Y = X this is the quadratic form x' S x.
void FormSandwichProductT(double* out, const double* X, const double* S, const double* Y, int32_t n, int32_t m);

// out (packed n x n) = lower triangle of A B C, all three packed n x n.
void FormPackedTripleProduct(double* out, const double* A, const double* B, const double* C, int32_t n);

// C (packed n x n) = lower triangle of A B'; A, B dense n x p.
void FormCrossProductPacked(double* C, const double* A, const double* B, int32_t n, int32_t p);

// m = 1: out[0] = x' S x for the one row x of X. m > 1: out (packed m x m)
// = X S X' with X dense m x n; work holds n doubles. A nonzero accumulate
// adds to out instead of storing. m < 1: nothing.
void FormQuadraticForms(const double* S, int32_t n, const double* X, int32_t m, double* out, double* work,
                        int32_t accumulate);

// ---- vectors --------------------------------------------------------------

// dst = y + a x; the in-place form (dst == y) with n > 2 goes to daxpy.
void AddScaledVectorChecked(double* dst, const double* y, const double* x, int32_t n, double a);
// x'y; n > 2 goes to ddot.
double ComputeDotChecked(const double* x, const double* y, int32_t n);
// x'y as ComputeDotChecked forms it, for a pool thread: the flags the
// checked form would test are or-ed into *raised instead of reported (see
// RaisedFpStatus below).
double ComputeDotNoting(const double* x, const double* y, int32_t n, int32_t* raised);
// Library surface: no caller in the step (its tests use it).
// Sum of x[i stride] y[i] for i < n; every n > 0 goes to ddot.
double ComputeStridedDotChecked(const double* x, int32_t stride, const double* y, int32_t n);

// y += a x by the arithmetic of the in-place checked form (daxpy for n > 2),
// without the flag test.
void AddScaledVectorUnchecked(double* y, const double* x, int32_t n, double a);

// The flag test of the checked kernels over a run of unchecked calls on
// one thread: ClearFpStatus before it, RaisedFpStatus after it (the
// overflow, division-by-zero and invalid-operation flags raised since, 0 for
// none: a value a pool thread can hand to the procedure's thread), and
// ReportFpStatus there, which reports the first of them in the checked
// kernels' order through HostRaiseFpError (nothing for 0).
void ClearFpStatus();
int32_t RaisedFpStatus();
void ReportFpStatus(int32_t raised);

// dst = y + a x directly, no BLAS and no flag test; a = 0 copies y.
void AddScaledVector(double* dst, const double* y, const double* x, int32_t n, double a);
// dst = c src.
void ScaleVectorInto(const double* src, double* dst, double c, int32_t n);
// dst = c src; dst may be src.
void ScaleVector(double* dst, const double* src, int32_t n, double c);
// Library surface: no caller in the step (its tests use it).
// dst = src + c.
void AddConstant(double* dst, const double* src, int32_t n, double c);
// Library surface: no caller in the step (its tests use it).
// Sum of the n values; 0 when n < 1.
double SumVector(const double* x, int32_t n);
// Largest absolute value, at the first index idamax reports; 0 when n < 1.
double FindMaxAbs(const double* x, int32_t n);
// Largest |x[i stride]| for i < n; 0 when n < 1 (x is then not read).
double FindMaxAbsStrided(const double* x, int32_t stride, int32_t n);
// Euclidean norm of n values spaced by stride, scaled by the largest one so
// that no square overflows or underflows.
double ComputeScaledNorm(int32_t n, int32_t stride, const double* x);

// ---- factorizations and updates -----------------------------------------

// Adds w x x' to the packed n x n matrix A. Returns 0 and leaves A alone
// when any x value or w is missing (top 16 bits all ones) or w is 0;
// otherwise 1.
int32_t AddWeightedOuterProduct(const double* x, int32_t n, double w, double* A);

// AddWeightedOuterProduct in steps, for a pass that tests the flags once
// for a run of rows. AddOuterProductRows adds the terms of packed rows
// lo..hi - 1 into `part` (which holds the packed elements from row lo on)
// from x and the rows' scales a[i - lo] = w x[i], each row's terms formed
// as the update forms them whatever the rows: with longRows false the rows
// below kShortOuterRows, which the update adds directly and does not test,
// with longRows true the others, whose flags the update tests (the caller
// clears and tests them around its run of these calls alone; the scales
// are formed outside it, as the update forms them).
constexpr int32_t kShortOuterRows = 2;
void AddOuterProductRows(const double* x, const double* a, int32_t n, double* part, int32_t lo, int32_t hi,
                         bool longRows);

// Computes row n of a lower Cholesky factor in place in packed A, rows
// 0..n-1 being done. A diagonal residual at or below tol gives a zero
// diagonal; a zero earlier diagonal gives 0 for its column. Returns the
// diagonal residual (before the square root); n < 0 returns 0.
double FactorCholeskyRow(int32_t n, double* A, double tol);

// FactorCholeskyRow's row n from its column `from` on, the columns before
// it done.
double FactorCholeskyRowFrom(int32_t n, double* A, int32_t from, double tol);

// The factor of order n in panels of rows for the work pool's threads: for
// each panel [from, to) of CholeskyPanelRows(threads, n) rows, its rows
// finished in order by FactorCholeskyRowFrom(i, A, from, tol), then
// FactorCholeskyPanel(A, from, to, n, threads), which forms the panel's
// columns of every later row on the threads. Each element's sums are those
// of the serial order, so the factor is the same to the bit. Without
// threads (a count of 1) the panel is the whole. The panel's flags are
// reported once it is done (the first of their kinds, as ReportFpStatus
// does); the calling thread's rows report theirs at once.
int32_t CholeskyPanelRows(const RowThreads* threads, int32_t n);
void FactorCholeskyPanel(double* A, int32_t from, int32_t to, int32_t n, RowThreads* threads);

// Gauss-Jordan elimination of packed A (order n) in place, column by
// column: a lower triangle becomes its inverse. A column whose diagonal is
// at or below tol in magnitude is passed over: its elements below the
// diagonal become 0 and its row stays. work holds n doubles. Returns 0.
int32_t InvertPackedTriangle(double* A, int32_t n, double* work, double tol);

// Modified Gram-Schmidt QR of dense n x p A into Q (dense n x p) and R
// (packed p x p, transposed: R[k][j], k >= j, is the coefficient of input
// column k on orthonormal column j). Dependent columns get a zero Q column
// and zero R column. Returns the number of dependent columns.
int32_t FactorQrGramSchmidt(int32_t n, int32_t p, const double* A, double* Q, double* R);

// FactorQrGramSchmidt of A' for A dense k x p: the k rows of A made
// orthonormal, in order, into the rows of Q (dense k x p), with the same
// arithmetic on rows that lie contiguous; R (packed k) as there, a
// dependent row getting a zero row of Q. Returns the number of dependent
// rows. With `threads` (or null: the calling thread alone) the later rows'
// updates by each block of finished rows are shared out, to the same bits.
int32_t FactorQrRows(int32_t k, int32_t p, const double* A, double* Q, double* R, RowThreads* threads);

// out (packed n x n) = lower triangle of X S X'; X dense n x m, S packed
// m x m; work holds n x m doubles. The same as FormSandwichProduct(out, X,
// S, X, n, m) up to the order of its sums, every one taken over rows that
// lie contiguous. With `threads` (or null) the rows h are shared out, each
// computed as alone, to the same bits.
void FormRowSandwich(double* out, const double* X, const double* S, int32_t n, int32_t m, double* work,
                     RowThreads* threads);

// ---- sweep ------------------------------------------------------------------

// One worker's share of a threaded sweep step: rows [firstRow, endRow).
struct SweepWorkItem {
  int32_t firstRow;
  int32_t endRow;
  int32_t order;
  int32_t pivot;
  double* matrix;
  const double* scaledColumn;  // s: the pivot column divided by the pivot
  const double* pivotRow;      // b: the pivot row, signs adjusted
};

// State of a threaded sweep. The first two words are the work-pool handle.
struct SweepContext {
  void* poolExtension;
  void* pool;
  int32_t threadCount;
  int32_t order;
  SweepWorkItem* items;
  // n doubles in serial mode; 2n in threaded mode: b in the first n, s in
  // the second n.
  double* workColumns;
  uint8_t serial;
  double seconds;  // wall time spent in threaded steps
};
static_assert(offsetof(SweepContext, poolExtension) == 0 && offsetof(SweepContext, pool) == 8,
              "the work pool reads its handle from the first two words");

// Where the pivot-recording sweep writes the dependency of an aliased
// column: a dense m x m row-major matrix whose m is read through
// columnCount (the model's design-column count). With reference diagonals
// (one per row of the swept matrix, the sums of squares the pivot
// tolerances are taken relative to) a coefficient is judged as the
// coefficient of the unit-scaled columns: |A[k][j]| sqrt(ref[j]) sqrt(ref[k])
// against tol, so that the units of the columns decide nothing.
//
// With the sums the sweep started from (packed, the order of A), the
// coefficients that the aliasing rule cannot tell from 0 are left out as
// well: a set T of coefficients d_j whose part of the column's fit,
// sum over T of d_j x_j, has a sum of squares (d_T' X_T'WX_T d_T) within
// what the tolerance leaves beside the column's residual (tol less its
// remaining diagonal), so that the column is aliased by the same rule
// without them. Such coefficients are the rounding of the sweep where the
// swept columns are nearly collinear (its size grows with their
// condition), never a dependency the data hold. T is taken greedily,
// the coefficients of the smallest part first.
struct SweepDependencyRecord {
  const int32_t* columnCount;
  double* dependencies;
  const double* referenceDiagonal;  // or null: |A[k][j]| against tol
  const double* crossProducts = nullptr;  // or null: no coefficient is left out by its part
};

// Sweeps rows first..last of packed A (order n) in the order of the largest
// remaining diagonal relative to the reference diagonal; returns the number
// of pivots swept (the rank found). Options, letters anywhere in a
// NUL-terminated text or null: 'z' zero the rows left unswept; 'd' take the
// reference diagonal from A now; 'f' with 'd', store reference values not
// above 2^-53 as 0; '0' reset status to all '0' first. work holds n
// doubles. A reference diagonal of null divides by 1. With no context, n >
// 250 and more than one CPU the steps run threaded on the host work pool;
// a CPU count below 0 asks the kernel for "host.cpucount".
int32_t SweepPivotRange(double* A, int32_t first, int32_t last, int32_t n, char* status, double* referenceDiagonal,
                        double* work, double tol, double* logDeterminant, const char* options, SweepContext* context,
                        int32_t cpuCount);

// SweepPivotRange over all n rows with the options "dz0" and no context,
// where a row is a candidate only while its remaining diagonal is above
// floor[i] as well (not above an infinite or NaN floor, ever): for a matrix
// of variances, the floors say below which a remaining variance is the
// rounding of its arithmetic rather than a direction. `reference` receives
// the diagonal; work holds n doubles. With threads above 1 an order above
// the threaded sweep's bound is swept on that many of the work pool's
// threads, to the bits of the host's steps. Returns the number of pivots
// swept.
int32_t SweepVarianceRows(double* A, int32_t n, char* status, double* reference, const double* floor, double* work,
                          double tol, int32_t threads);

// Sweeps pivot k through the host. Returns 1 when status[k] then reads
// '1'. Otherwise records, when a record is given, every A[k][j], j < k,
// above tol (scaled by the record's reference diagonals when it has them)
// and not left out by its part of the column's fit (when the record has
// the sums), at element (j, k) of the record's matrix, zeroes row and
// column k of A and returns 0. work holds n doubles.
int32_t SweepAndRecordPivot(double* A, int32_t k, int32_t n, char* status, double* work, double tol,
                            const SweepDependencyRecord* record);
// The host's step of a sweep, asked of the host once on the procedure's
// thread for sweeps made on the work pool's threads, which do not ask the
// host for its libraries.
using HostSweepStep = void (*)(double* A, int32_t k, int32_t n, char* status, double* work, double tol);
HostSweepStep HostSweepStepOf();
// SweepAndRecordPivot through `step`.
int32_t SweepAndRecordPivotBy(HostSweepStep step, double* A, int32_t k, int32_t n, char* status, double* work,
                              double tol, const SweepDependencyRecord* record);
// SweepAndRecordPivot with the step of `context` (sweep below): threaded
// contexts give the host's bits.
int32_t SweepAndRecordPivotOn(SweepContext* context, double* A, int32_t k, int32_t n, char* status, double* work,
                              double tol, const SweepDependencyRecord* record);

// Prepares a zero-filled context. Serial (every step goes to HostSweep)
// unless threads >= 1 and force is set, or threads >= 2 and n reaches
// minimumRows (250 when 0). Blocks come from the host's second allocator;
// the threaded form starts the host work pool, whose failure ends the step.
// Returns 0, or 1016 when a block cannot be had (reported through the host;
// nothing is left allocated).
int32_t InitSweepContext(int32_t threads, int32_t n, int32_t minimumRows, int32_t force, SweepContext* context);
// Releases what InitSweepContext made (not the context record itself).
void FreeSweepContext(SweepContext* context);
// One sweep step on pivot k.
void sweep(double* A, int32_t k, char* status, double tol, SweepContext* context);
// Work-pool routine of a threaded step: updates the item's rows.
int32_t SweepRowRange(void* poolArgument, void* item);
