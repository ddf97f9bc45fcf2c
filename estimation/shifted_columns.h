// The shifted columns of a fit: which design columns the cross-product
// pass takes about values near their data, how it forms them, and the map
// that carries the fit of the shifted columns back to the columns as they
// are.
//
// A column is taken in one of three ways (ColumnShiftKind):
// - as it is (class indicators, the intercept, a product the model does
//   not span);
// - whole: x~ = x - c, c the column's value in the first observation the
//   pass adds, which the intercept absorbs (a column of a continuous effect
//   that is no product the model spans, such as a B-spline's or a
//   truncated power's);
// - about its variables: x~ = I prod_v (x_v - s_v)^p_v for a column that is
//   an indicator I (1 for an effect without classification variables)
//   times a product of powers of variables (covariates, a polynomial's
//   standardized variables, a truncated-power spline's powers), s_v the
//   variables' values in that first observation. The column is taken so
//   only when every lower product I prod_v x_v^r_v (r below p, r = 0
//   included: the intercept or the classification effect's indicator) is
//   an earlier column of the model, itself taken about its variables (or
//   the indicator itself), so that the shifted columns span what the
//   columns as they are span and the sweep meets them in the same order.
//
// In both shifted kinds X~ = X A with A unit upper triangular: column j of
// A holds 1 at j and, above it, the coefficients that expand x~_j over
// the columns as they are ((x - c)^2 = x^2 - 2c x + c^2). The fit of the
// shifted columns (b~, G~, the dependencies of its aliased columns) is
// carried back by M = A with every entry in an aliased row moved onto the
// columns that row depends on: b = M b~ + c_y e_0, G = M G~ M', V = M V~ M';
// M leaves every aliased column's estimate 0, as the sweep of the columns
// as they are does, and maps the shifted coordinates of a linear function
// L b = (L M) b~ (+ L_0 c_y).
//
// Layout of a shift vector (DesignItemCache::columnShift and the copies
// the analysis keeps): the q design columns (a whole-kind column's c, 0
// otherwise), the p responses (their values in the first observation with
// an intercept in column 0, 0 otherwise), then the plan's variables (s_v).
#pragma once

#include <cstdint>

#include "host/host_root.h"

struct DesignContext;
struct ModelDescription;

enum ColumnShiftKind : uint8_t { ShiftNone = 0, ShiftWhole = 1, ShiftVariables = 2 };

// A variable that a column's product is formed of: a covariate (its
// position) or variable `index` of the polynomial whose values constructed
// effect `owner` computes (covariate -1).
struct ShiftVariable {
  int32_t covariate;
  int32_t owner;
  int32_t index;
};

// What the design's columns are taken as, fixed by the levelized model
// description. Every array comes from the design's pass allocator.
struct ShiftPlan {
  int32_t columns;        // q
  int32_t variableCount;  // V
  uint8_t intercept;      // design column 0 is the intercept: the responses and whole columns are shifted
  uint8_t anyVariables;   // some column is taken about its variables
  uint8_t products;       // some such column is a product of more than one factor
  ShiftVariable* variables;
  uint8_t* kind;          // per column, a ColumnShiftKind
  int32_t* effect;        // per column: its model effect
  // Per column taken about its variables: the combination row of its
  // effect's own classification part it carries (-1: the effect has none,
  // the column is never 0 by its indicator), and its factors (variable
  // numbers, repeats for powers).
  int32_t* activeRow;
  int32_t* factorStart;   // columns + 1
  int32_t* factors;
  // Per such column its lower products: terms termStart[j]..termStart[j+1]
  // - 1, each the column it is, the product of binomial coefficients, and
  // the factors taken out (removedStart[t]..removedStart[t+1] - 1):
  // A(column, j) = count x prod (-s_f), and in the inverse of A
  // count x prod s_f.
  int32_t* termStart;     // columns + 1
  int32_t* termColumn;
  double* termCount;
  int32_t* removedStart;  // terms + 1
  int32_t* removed;
  // Per column, where a shifted value is its value as it is less one shift
  // (a whole column; a column of one covariate when the effect fills it):
  // that shift's index in the shift vector, else -1.
  int32_t* subtractFrom;
  // What ShiftDesignRow does with a design row, step by step: steps
  // stepCount, each a column less stepFrom (stepKind 0: the first
  // subtractSteps), the one column an effect of indicators fills (1:
  // stepColumn is the effect), or a column whose indicator is checked (2).
  int32_t subtractSteps;
  int32_t stepCount;
  uint8_t* stepKind;
  int32_t* stepColumn;
  int32_t* stepFrom;
};

// The plan of dc's levelized model, made on first request and kept in the
// item cache until the next levelization; null after a reported shortage.
// A design with a column map, or a model in full-rank coding, gets a plan
// without columns taken about their variables (full-rank codings are not
// indicators).
const ShiftPlan* RequestShiftPlan(DesignContext* dc);

// The doubles of a shift vector of dc's fit: q + p + V.
int64_t ShiftVectorLength(const DesignContext* dc, const ShiftPlan* plan);

// Column `column`'s value less its shift for the current observation of
// dc, whose value as it is is `value` (the column is the one its effect
// fills for the observation): value itself, value - c, or the product of
// the shifted variables. `shift` is a whole shift vector; `covariates` the
// observation's covariate values (those of the design context the fetch
// filled), read only for a product of more than one factor
// (plan->products).
double ShiftedProductValue(const DesignContext* dc, const ShiftPlan* plan, const double* shift,
                           const double* covariates, int32_t column);
inline double ShiftedColumnValue(const DesignContext* dc, const ShiftPlan* plan, const double* shift,
                                 const double* covariates, int32_t column, double value) {
  const int32_t from = plan->subtractFrom[column];
  if (from >= 0) return value - shift[from];
  if (plan->kind[column] != ShiftVariables) return value;
  return ShiftedProductValue(dc, plan, shift, covariates, column);
}

// The q design columns of row x (the design row of dc's current
// observation, as BuildDesignRow left it) less their shifts, in place.
void ShiftDesignRow(const DesignContext* dc, const ShiftPlan* plan, const double* shift, double* x);

// The current observation's variable values into the last V entries of
// `shift` (its columns' and responses' entries are the caller's).
void ShiftVariableValues(const DesignContext* dc, const ShiftPlan* plan, int32_t responses, double* shift);

// ---- the map back ---------------------------------------------------------------

// M (see the head of the file) by columns: the entries above the diagonal
// of each swept column (the diagonal is 1; an aliased column has none and
// acts as the identity), and the same entries by rows; the rows that hold
// any; c_y. Every array from one allocator. `identity`: no entry and
// c_y = 0.
struct ShiftTransform {
  int32_t columns;
  int32_t entryCount;
  int32_t* columnStart;  // columns + 1
  int32_t* entryRow;
  double* entryValue;
  int32_t* rowStart;     // columns + 1
  int32_t* rowColumn;
  double* rowValue;
  int32_t targetCount;
  int32_t* targets;      // rows with entries, rising
  double responseShift;
  uint8_t identity;
  // The fit is carried back (false: a model whose intercept was not swept,
  // whose shifts have no column to move to; M is then the identity and no
  // response shift is added).
  uint8_t carried;
};

// The test that keeps a dependency coefficient of the generator that the
// map back moved: kept when |coefficient| sqrt(raw_i / raw_k) > unit_k, raw
// the columns' weighted sums of squares as they are, unit_k the relative
// tolerance column k's pivot was judged by.
struct GeneratorTest {
  const double* raw;
  const double* unit;
};

// Builds M for the fit whose swept design pivots are pivotSwept[j] != 0 and
// whose generator (row stride `stride`) holds in column k of an aliased k
// the coefficients of its dependency on the earlier columns: those of the
// shifted columns when `shifted` (they are then rewritten, in place, into
// those of the columns as they are, each moved coefficient kept by `test`),
// else those of the columns as they are. `shift` is the fit's shift vector
// (responses: responseCount) or null (identity). Blocks from `allocator`;
// false after a reported shortage.
// `columns` is q (the plan's, or the design's columns without a plan).
bool MakeShiftTransform(HostAllocator* allocator, int32_t columns, const ShiftPlan* plan, const double* shift,
                        int32_t responseCount,
                        const int32_t* pivotSwept, double* generator, int64_t stride, bool shifted,
                        const GeneratorTest* test, ShiftTransform* out);

// The fixed blocks of maps of `columns` columns made away from an
// allocator (a replicate's refit, on any thread): at most `capacity`
// entries of M, and as many dependencies of the aliased columns.
struct ShiftTransformSpace {
  int64_t capacity;
  int32_t* columnStart;      // columns + 1
  int32_t* rowStart;         // columns + 1
  int32_t* dependencyStart;  // columns + 1
  double* sum;               // columns
  uint8_t* touched;          // columns
  int32_t* targets;          // columns
  int32_t* fill;             // columns
  int32_t* entryRow;         // capacity each from here
  double* entryValue;
  int32_t* rowColumn;
  double* rowValue;
  int32_t* dependencyRow;
  double* dependencyValue;
};
// The space's blocks from `allocator`; false after a reported shortage
// (nothing kept).
bool TakeShiftTransformSpace(HostAllocator* allocator, int32_t columns, int64_t capacity, ShiftTransformSpace* out);
void ReleaseShiftTransformSpace(HostAllocator* allocator, ShiftTransformSpace* space);
// MakeShiftTransform with every block in `space` (out's arrays then point
// into it until its next map), the same arithmetic: false with *full set
// when the map has more entries than the space holds.
bool MakeShiftTransformIn(ShiftTransformSpace* space, int32_t columns, const ShiftPlan* plan, const double* shift,
                          int32_t responseCount, const int32_t* pivotSwept, double* generator, int64_t stride,
                          bool shifted, const GeneratorTest* test, ShiftTransform* out, bool* full);

// The identity shift of `columns` columns (M = I, no response shift, not
// carried): the map of the columns as they are. False after a reported
// shortage.
bool MakeIdentityShift(HostAllocator* allocator, int32_t columns, ShiftTransform* out);

// A copy of `t` whose blocks come from `allocator`; null after a reported
// shortage.
ShiftTransform* CopyShiftTransform(const ShiftTransform* t, HostAllocator* allocator);

// b = M b~ + c e_0 (q values; out may be `shifted`): c is the response's
// shift (t->responseShift for the first response; 0 for a difference of
// two fits about the same shifts).
void ShiftBackVector(const ShiftTransform* t, const double* shifted, double* out, double responseShift);

// out = M^-1 v (q values; out may be v), the inverse of ShiftBackVector
// without a response shift.
void ShiftForwardVector(const ShiftTransform* t, const double* v, double* out);

// out = (M_a - M_b) v (q values, out not v): row by row the difference of
// the two maps' sums, exactly 0 in a row the two maps hold alike.
void ShiftBackDifference(const ShiftTransform* a, const ShiftTransform* b, const double* v, double* out);

// A = M A M' in place for packed symmetric A of order q (G~ or V~ in, G or
// V out); work holds ShiftBackWork(t) doubles.
int64_t ShiftBackWork(const ShiftTransform* t);
void ShiftBackPacked(const ShiftTransform* t, double* A, double* work);

// The row of a linear function of b on the shifted columns: out = M' l
// (q values, out may be l); RowShiftPart leaves out l itself: out = N' l,
// N = M - I (out must not be l).
void RowOnShiftedColumns(const ShiftTransform* t, const double* l, double* out);
void RowShiftPart(const ShiftTransform* t, const double* l, double* out);
// The reverse: the row l with l M = shifted (q values; out must not be
// shifted), 0 in the aliased columns.
void RowOnColumnsAsTheyAre(const ShiftTransform* t, const int32_t* pivotSwept, const double* shifted, double* out);

// The sums of products of the columns as they are from those of the
// shifted ones: element (i, j) of packed `sums` (order n = q + responses,
// about `shift`) carried back: x_i = x~_i + sum of the inverse of A's
// column i over the earlier shifted columns (the responses: y = y~ + c_y
// 1).
double RestoredSum(const ShiftPlan* plan, const double* shift, int32_t responseCount, const double* sums, int64_t i,
                   int64_t j);

// The whole of `restored` (packed order n, the sums of the columns as they
// are) from `sums`, as RestoredSum has each element but in time linear in
// n times the entries of the inverse of A: element (i, j) of a column whose
// inverse column has more than the intercept's entry is taken from the
// column i of sums times that inverse column. `work` holds 2n doubles.
void RestoreCrossProducts(const ShiftPlan* plan, const double* shift, int32_t responseCount, const double* sums,
                          int64_t n, double* restored, double* work);

// The diagonal of the restored sums (n values into `out`): as RestoredSum
// has it for a column whose inverse column has at most the intercept's
// entry, else by the symmetric double sum over its entries. Work from
// `allocator`; false after a reported shortage.
bool RestoredDiagonals(const ShiftPlan* plan, const double* shift, int32_t responseCount, const double* sums,
                       int64_t n, HostAllocator* allocator, double* out);
// The same on the caller's work: RestoredDiagonalTerms(plan) doubles in
// `values` and ints in `rows` (a null plan needs none).
int64_t RestoredDiagonalTerms(const ShiftPlan* plan);
void RestoredDiagonalsOn(const ShiftPlan* plan, const double* shift, int32_t responseCount, const double* sums,
                         int64_t n, double* values, int32_t* rows, double* out);
