// The map back of the shifted columns (see shifted_columns.h): M and its
// products with vectors and packed matrices, and the sums of the columns as
// they are restored from those of the shifted ones.
#include "estimation/shifted_columns.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "common/allocation.h"
#include "common/invariant.h"
#include "estimation/shifted_columns_internal.h"

namespace {

// The entries of A's column j above the diagonal, through `add(row, value)`.
template <typename Add>
void ColumnOfA(const ShiftPlan* plan, const double* shift, int32_t responses, int32_t j, Add add) {
  if (plan->kind[j] == ShiftWhole) {
    add(0, -shift[j]);
    return;
  }
  if (plan->kind[j] != ShiftVariables) return;
  const double* s = shift + plan->columns + responses;
  for (int32_t t = plan->termStart[j]; t < plan->termStart[j + 1]; ++t) {
    double value = plan->termCount[t];
    for (int32_t r = plan->removedStart[t]; r < plan->removedStart[t + 1]; ++r) value *= -s[plan->removed[r]];
    add(plan->termColumn[t], value);
  }
}

// Where a map is made: blocks of `allocator`, grown as they fill, or the
// fixed blocks of a space (allocator null), which a map of more entries
// than they hold does not fit (`full` then set).
struct MapStorage {
  HostAllocator* allocator;
  ShiftTransformSpace* space;
  bool full;
};

// `n` ints or doubles of the storage, zero-filled (a space's `fixed` block,
// cleared), null after a reported shortage.
int32_t* MapInts(MapStorage* s, int32_t* fixed, int64_t n, bool* ok) {
  if (s->allocator != nullptr) return static_cast<int32_t*>(TakeBlock(s->allocator, 4 * n, ok));
  if (*ok && n > 0) std::memset(fixed, 0, 4 * static_cast<size_t>(n));
  return *ok ? fixed : nullptr;
}
double* MapDoubles(MapStorage* s, double* fixed, int64_t n, bool* ok) {
  if (s->allocator != nullptr) return static_cast<double*>(TakeBlock(s->allocator, 8 * n, ok));
  if (*ok && n > 0) std::memset(fixed, 0, 8 * static_cast<size_t>(n));
  return *ok ? fixed : nullptr;
}
uint8_t* MapBytes(MapStorage* s, uint8_t* fixed, int64_t n, bool* ok) {
  if (s->allocator != nullptr) return static_cast<uint8_t*>(TakeBlock(s->allocator, n, ok));
  if (*ok && n > 0) std::memset(fixed, 0, static_cast<size_t>(n));
  return *ok ? fixed : nullptr;
}
void Drop(MapStorage* s, void* block) {
  if (s->allocator != nullptr) Release(s->allocator, block);
}

// Column entries of M (and the dependencies of the aliased columns as
// sparse columns) while they are made.
struct SparseColumns {
  MapStorage* storage;
  int32_t* start;  // columns + 1
  int32_t* row;
  double* value;
  int64_t count;
  int64_t capacity;
  bool ok;
};

void PushEntry(SparseColumns* s, int32_t row, double value) {
  if (!s->ok) return;
  if (s->count == s->capacity) {
    HostAllocator* allocator = s->storage->allocator;
    if (allocator == nullptr) {
      s->ok = false;
      s->storage->full = true;
      return;
    }
    const int64_t capacity = 2 * s->capacity + 64;
    s->ok = capacity < INT32_MAX && GrowInts(allocator, &s->row, s->count, capacity) &&
            GrowDoubles(allocator, &s->value, s->count, capacity);
    if (!s->ok) return;
    s->capacity = capacity;
  }
  s->row[s->count] = row;
  s->value[s->count] = value;
  ++s->count;
}

// What the columns' loop of BuildShiftTransform reads and writes: the
// plan's A, the sweep's generator and flags, M's columns and the aliased
// columns' dependencies, and the running sums of a column.
struct MapColumns {
  const ShiftPlan* plan;
  const double* shift;
  int32_t responseCount;
  const int32_t* pivotSwept;
  double* generator;
  int64_t stride;
  bool shifted;
  const GeneratorTest* test;
  double* sum;
  uint8_t* touched;
  SparseColumns* m;
  SparseColumns* d;
};

// M's column j of a swept column: A's, each entry in an aliased row moved
// onto the columns that row depends on.
void SweptColumn(const MapColumns& c, int32_t j) {
  bool any = false;
  ColumnOfA(c.plan, c.shift, c.responseCount, j, [&](int32_t i, double a) {
    if (c.pivotSwept[i] != 0) {
      c.sum[i] += a;
      c.touched[i] = 1;
      any = true;
      return;
    }
    for (int32_t k = c.d->start[i]; k < c.d->start[i + 1]; ++k) {
      c.sum[c.d->row[k]] += a * c.d->value[k];
      c.touched[c.d->row[k]] = 1;
      any = true;
    }
  });
  if (!any) return;
  for (int32_t i = 0; i < j; ++i) {
    if (c.touched[i] == 0) continue;
    if (c.sum[i] != 0.0) PushEntry(c.m, i, c.sum[i]);
    c.sum[i] = 0.0;
    c.touched[i] = 0;
  }
}

// An aliased column j: x~_j = sum of g~_lj x~_l over the swept l, so
// x_j = sum_l g~_lj (M x)_l - (A's column j less its diagonal) x; its
// dependencies recorded, and the generator's column j judged again on the
// columns as they are.
void AliasedColumn(const MapColumns& c, int32_t j) {
  auto g = [&](int32_t l) -> double& { return c.generator[static_cast<int64_t>(l) * c.stride + j]; };
  if (c.shifted) {
    ColumnOfA(c.plan, c.shift, c.responseCount, j, [&](int32_t i, double a) {
      if (c.pivotSwept[i] != 0) {
        c.sum[i] -= a;
        c.touched[i] = 1;
      }
    });
    for (int32_t l = 0; l < j; ++l) {
      const double coefficient = g(l);
      if (c.pivotSwept[l] == 0 || coefficient == 0.0) continue;
      for (int32_t k = c.m->start[l]; k < c.m->start[l + 1]; ++k) {
        c.sum[c.m->row[k]] += coefficient * c.m->value[k];
        c.touched[c.m->row[k]] = 1;
      }
    }
    ColumnOfA(c.plan, c.shift, c.responseCount, j, [&](int32_t i, double a) {
      if (c.pivotSwept[i] != 0) return;
      for (int32_t k = c.d->start[i]; k < c.d->start[i + 1]; ++k) {
        c.sum[c.d->row[k]] -= a * c.d->value[k];
        c.touched[c.d->row[k]] = 1;
      }
    });
    // With an intercept every aliased column's intercept coefficient is
    // judged again on the columns as they are.
    if (c.plan->intercept != 0) c.touched[0] = 1;
  }
  for (int32_t l = 0; l < j; ++l) {
    if (c.pivotSwept[l] == 0) continue;
    double value = g(l);
    if (c.touched[l] != 0) value += c.sum[l];
    if (value != 0.0) PushEntry(c.d, l, value);
    if (c.touched[l] != 0 && c.test != nullptr) {
      const double rawL = c.test->raw[l];
      const double rawJ = c.test->raw[j];
      const bool kept = rawJ > 0 && std::fabs(value) * std::sqrt(rawL / rawJ) > c.test->unit[j];
      value = kept ? value : 0.0;
    }
    g(l) = value;
    c.sum[l] = 0.0;
    c.touched[l] = 0;
  }
}

// The map's entries by rows as well as by columns, and the rows that hold
// any: false after a shortage.
bool IndexEntriesByRows(MapStorage* storage, int32_t q, ShiftTransform* out) {
  ShiftTransformSpace* space = storage->space;
  const bool fixed = storage->allocator == nullptr;
  bool ok = true;
  const int64_t entries = out->entryCount > 0 ? out->entryCount : 1;
  out->rowColumn = MapInts(storage, fixed ? space->rowColumn : nullptr, entries, &ok);
  out->rowValue = MapDoubles(storage, fixed ? space->rowValue : nullptr, entries, &ok);
  out->targets = MapInts(storage, fixed ? space->targets : nullptr, int64_t{q} > 0 ? q : 1, &ok);
  if (!ok) return false;
  for (int64_t k = 0; k < out->entryCount; ++k) ++out->rowStart[out->entryRow[k] + 1];
  for (int32_t i = 0; i < q; ++i) {
    if (out->rowStart[i + 1] > 0) out->targets[out->targetCount++] = i;
    out->rowStart[i + 1] += out->rowStart[i];
  }
  auto* fill = MapInts(storage, fixed ? space->fill : nullptr, int64_t{q} > 0 ? q : 1, &ok);
  if (!ok) return false;
  for (int32_t j = 0; j < q; ++j) {
    for (int32_t k = out->columnStart[j]; k < out->columnStart[j + 1]; ++k) {
      const int32_t i = out->entryRow[k];
      const int32_t at = out->rowStart[i] + fill[i]++;
      out->rowColumn[at] = j;
      out->rowValue[at] = out->entryValue[k];
    }
  }
  Drop(storage, fill);
  return true;
}

bool BuildShiftTransform(MapStorage* storage, int32_t columns, const ShiftPlan* plan, const double* shift,
                         int32_t responseCount, const int32_t* pivotSwept, double* generator, int64_t stride,
                         bool shifted, const GeneratorTest* test, ShiftTransform* out) {
  std::memset(out, 0, sizeof *out);
  ShiftTransformSpace* space = storage->space;
  const bool fixed = storage->allocator == nullptr;
  const int32_t q = plan != nullptr ? plan->columns : columns;
  out->columns = q;
  out->identity = 1;
  bool ok = true;
  out->columnStart = MapInts(storage, fixed ? space->columnStart : nullptr, int64_t{q} + 1, &ok);
  out->rowStart = MapInts(storage, fixed ? space->rowStart : nullptr, int64_t{q} + 1, &ok);
  if (!ok) return false;
  // Without the intercept swept the whole columns' shifts have no column
  // to move to: there is no fit to carry back.
  const bool interceptSwept = plan != nullptr && plan->intercept != 0 && q > 0 && pivotSwept[0] != 0;
  if (shift == nullptr || plan == nullptr || (plan->intercept != 0 && !interceptSwept)) return true;
  out->carried = 1;
  out->responseShift = plan->intercept != 0 && responseCount > 0 ? shift[q] : 0.0;

  SparseColumns m{storage, out->columnStart, nullptr, nullptr, 0, 0, true};
  // The dependencies of the aliased columns on the swept ones, as the
  // columns as they are have them, before any is dropped by the test.
  SparseColumns d{storage, nullptr, nullptr, nullptr, 0, 0, true};
  if (fixed) {
    m.row = space->entryRow;
    m.value = space->entryValue;
    d.row = space->dependencyRow;
    d.value = space->dependencyValue;
    m.capacity = d.capacity = space->capacity;
  }
  d.start = MapInts(storage, fixed ? space->dependencyStart : nullptr, int64_t{q} + 1, &ok);
  auto* sum = MapDoubles(storage, fixed ? space->sum : nullptr, int64_t{q}, &ok);
  auto* touched = MapBytes(storage, fixed ? space->touched : nullptr, q, &ok);
  if (!ok) return false;
  const MapColumns c{plan, shift, responseCount, pivotSwept, generator, stride, shifted, test, sum, touched, &m, &d};
  for (int32_t j = 0; j < q && m.ok && d.ok; ++j) {
    m.start[j] = static_cast<int32_t>(m.count);
    d.start[j] = static_cast<int32_t>(d.count);
    if (pivotSwept[j] != 0) {
      SweptColumn(c, j);
    } else {
      AliasedColumn(c, j);
    }
  }
  if (!m.ok || !d.ok) return false;
  m.start[q] = static_cast<int32_t>(m.count);
  Drop(storage, d.row);
  Drop(storage, d.value);
  Drop(storage, d.start);
  Drop(storage, sum);
  Drop(storage, touched);
  out->entryCount = static_cast<int32_t>(m.count);
  out->entryRow = m.row;
  out->entryValue = m.value;
  if (!IndexEntriesByRows(storage, q, out)) return false;
  out->identity = m.count == 0 && out->responseShift == 0.0 ? 1 : 0;
  return true;
}

}  // namespace

bool MakeShiftTransform(HostAllocator* allocator, int32_t columns, const ShiftPlan* plan, const double* shift,
                        int32_t responseCount, const int32_t* pivotSwept, double* generator, int64_t stride,
                        bool shifted, const GeneratorTest* test, ShiftTransform* out) {
  MapStorage storage{allocator, nullptr, false};
  return BuildShiftTransform(&storage, columns, plan, shift, responseCount, pivotSwept, generator, stride, shifted,
                             test, out);
}

bool TakeShiftTransformSpace(HostAllocator* allocator, int32_t columns, int64_t capacity, ShiftTransformSpace* out) {
  std::memset(out, 0, sizeof *out);
  const int64_t q = columns > 0 ? columns : 1;
  const int64_t c = capacity > 1 ? capacity : 1;
  bool ok = true;
  out->capacity = capacity > 0 ? capacity : 0;
  out->columnStart = static_cast<int32_t*>(TakeBlock(allocator, 4 * (q + 1), &ok));
  out->rowStart = static_cast<int32_t*>(TakeBlock(allocator, 4 * (q + 1), &ok));
  out->dependencyStart = static_cast<int32_t*>(TakeBlock(allocator, 4 * (q + 1), &ok));
  out->sum = static_cast<double*>(TakeBlock(allocator, 8 * q, &ok));
  out->touched = static_cast<uint8_t*>(TakeBlock(allocator, q, &ok));
  out->targets = static_cast<int32_t*>(TakeBlock(allocator, 4 * q, &ok));
  out->fill = static_cast<int32_t*>(TakeBlock(allocator, 4 * q, &ok));
  out->entryRow = static_cast<int32_t*>(TakeBlock(allocator, 4 * c, &ok));
  out->entryValue = static_cast<double*>(TakeBlock(allocator, 8 * c, &ok));
  out->rowColumn = static_cast<int32_t*>(TakeBlock(allocator, 4 * c, &ok));
  out->rowValue = static_cast<double*>(TakeBlock(allocator, 8 * c, &ok));
  out->dependencyRow = static_cast<int32_t*>(TakeBlock(allocator, 4 * c, &ok));
  out->dependencyValue = static_cast<double*>(TakeBlock(allocator, 8 * c, &ok));
  if (!ok) ReleaseShiftTransformSpace(allocator, out);
  return ok;
}

void ReleaseShiftTransformSpace(HostAllocator* allocator, ShiftTransformSpace* space) {
  for (void* block : {static_cast<void*>(space->columnStart), static_cast<void*>(space->rowStart),
                      static_cast<void*>(space->dependencyStart), static_cast<void*>(space->sum),
                      static_cast<void*>(space->touched), static_cast<void*>(space->targets),
                      static_cast<void*>(space->fill), static_cast<void*>(space->entryRow),
                      static_cast<void*>(space->entryValue), static_cast<void*>(space->rowColumn),
                      static_cast<void*>(space->rowValue), static_cast<void*>(space->dependencyRow),
                      static_cast<void*>(space->dependencyValue)}) {
    Release(allocator, block);
  }
  std::memset(space, 0, sizeof *space);
}

bool MakeShiftTransformIn(ShiftTransformSpace* space, int32_t columns, const ShiftPlan* plan, const double* shift,
                          int32_t responseCount, const int32_t* pivotSwept, double* generator, int64_t stride,
                          bool shifted, const GeneratorTest* test, ShiftTransform* out, bool* full) {
  MapStorage storage{nullptr, space, false};
  const bool made = BuildShiftTransform(&storage, columns, plan, shift, responseCount, pivotSwept, generator, stride,
                                        shifted, test, out);
  *full = storage.full;
  return made;
}

bool MakeIdentityShift(HostAllocator* allocator, int32_t columns, ShiftTransform* out) {
  return MakeShiftTransform(allocator, columns, nullptr, nullptr, 0, nullptr, nullptr, 0, false, nullptr, out);
}

ShiftTransform* CopyShiftTransform(const ShiftTransform* t, HostAllocator* allocator) {
  bool ok = true;
  auto* copy = static_cast<ShiftTransform*>(TakeBlock(allocator, sizeof(ShiftTransform), &ok));
  if (!ok) return nullptr;
  *copy = *t;
  const int64_t q = t->columns;
  const int64_t entries = t->entryCount > 0 ? t->entryCount : 1;
  auto copyInts = [&](const int32_t* from, int64_t n) {
    auto* to = static_cast<int32_t*>(TakeBlock(allocator, 4 * n, &ok));
    if (ok && from != nullptr) std::memcpy(to, from, 4 * static_cast<size_t>(n));
    return to;
  };
  auto copyDoubles = [&](const double* from, int64_t n) {
    auto* to = static_cast<double*>(TakeBlock(allocator, 8 * n, &ok));
    if (ok && from != nullptr) std::memcpy(to, from, 8 * static_cast<size_t>(n));
    return to;
  };
  copy->columnStart = copyInts(t->columnStart, q + 1);
  copy->rowStart = copyInts(t->rowStart, q + 1);
  copy->entryRow = copyInts(t->entryRow, entries);
  copy->entryValue = copyDoubles(t->entryValue, entries);
  copy->rowColumn = copyInts(t->rowColumn, entries);
  copy->rowValue = copyDoubles(t->rowValue, entries);
  copy->targets = copyInts(t->targets, q > 0 ? q : 1);
  return ok ? copy : nullptr;
}

void ShiftBackVector(const ShiftTransform* t, const double* shifted, double* out, double responseShift) {
  const int32_t q = t->columns;
  if (out != shifted) std::memcpy(out, shifted, 8 * static_cast<size_t>(q));
  // Row r takes entries of later columns only: in rising order the values
  // read are still those of b~.
  for (int32_t k = 0; k < t->targetCount; ++k) {
    const int32_t r = t->targets[k];
    double moved = 0.0;
    for (int32_t e = t->rowStart[r]; e < t->rowStart[r + 1]; ++e) moved += t->rowValue[e] * shifted[t->rowColumn[e]];
    out[r] = shifted[r] + moved;
  }
  if (t->carried != 0 && q > 0) out[0] += responseShift;
}

void ShiftForwardVector(const ShiftTransform* t, const double* v, double* out) {
  const int32_t q = t->columns;
  // (I + N) out = v, N above the diagonal: from the last row up.
  for (int32_t i = q; i-- > 0;) {
    double moved = 0.0;
    for (int32_t e = t->rowStart[i]; e < t->rowStart[i + 1]; ++e) moved += t->rowValue[e] * out[t->rowColumn[e]];
    out[i] = v[i] - moved;
  }
}

void ShiftBackDifference(const ShiftTransform* a, const ShiftTransform* b, const double* v, double* out) {
  for (int32_t r = 0; r < a->columns; ++r) {
    double sa = 0.0;
    double sb = 0.0;
    for (int32_t e = a->rowStart[r]; e < a->rowStart[r + 1]; ++e) sa += a->rowValue[e] * v[a->rowColumn[e]];
    for (int32_t e = b->rowStart[r]; e < b->rowStart[r + 1]; ++e) sb += b->rowValue[e] * v[b->rowColumn[e]];
    out[r] = sa - sb;
  }
}

int64_t ShiftBackWork(const ShiftTransform* t) {
  return static_cast<int64_t>(t->targetCount) * t->columns + t->columns + 1;
}

void ShiftBackPacked(const ShiftTransform* t, double* A, double* work) {
  const int32_t q = t->columns;
  const int32_t n = t->targetCount;
  if (n == 0 || q == 0) return;
  // U = N A over the rows that N holds (N = M - I), then
  // M A M' = A + N A + A N' + N A N': rows and columns outside the targets
  // keep A's, (r, b) with b outside take A_rb + U_rb, and with both inside
  // A_rb + (U_rb + U_br) + sum_j U_rj N_bj.
  double* u = work;
  auto* slot = reinterpret_cast<int32_t*>(work + static_cast<int64_t>(n) * q);
  for (int32_t b = 0; b < q; ++b) slot[b] = -1;
  for (int32_t k = 0; k < n; ++k) slot[t->targets[k]] = k;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t r = t->targets[k];
    double* row = u + static_cast<int64_t>(k) * q;
    for (int32_t b = 0; b < q; ++b) {
      double s = 0.0;
      for (int32_t e = t->rowStart[r]; e < t->rowStart[r + 1]; ++e) s += t->rowValue[e] * A[PackedIndex(t->rowColumn[e], b)];
      row[b] = s;
    }
  }
  for (int32_t k = 0; k < n; ++k) {
    const int32_t r = t->targets[k];
    const double* row = u + static_cast<int64_t>(k) * q;
    for (int32_t b = 0; b < q; ++b) {
      const int32_t other = slot[b];
      if (other < 0) {
        A[PackedIndex(r, b)] += row[b];
        continue;
      }
      if (b > r) continue;
      double quadratic = 0.0;
      for (int32_t e = t->rowStart[b]; e < t->rowStart[b + 1]; ++e) quadratic += row[t->rowColumn[e]] * t->rowValue[e];
      const double* column = u + static_cast<int64_t>(other) * q;
      A[PackedIndex(r, b)] = A[PackedIndex(r, b)] + (row[b] + column[r]) + quadratic;
    }
  }
}

void RowOnShiftedColumns(const ShiftTransform* t, const double* l, double* out) {
  const int32_t q = t->columns;
  // Column j takes rows above it only: from the last column back the
  // values read are still l's.
  for (int32_t j = q; j-- > 0;) {
    double moved = 0.0;
    for (int32_t e = t->columnStart[j]; e < t->columnStart[j + 1]; ++e) moved += t->entryValue[e] * l[t->entryRow[e]];
    out[j] = l[j] + moved;
  }
}

void RowShiftPart(const ShiftTransform* t, const double* l, double* out) {
  CHECK_INVARIANT(out != l);
  for (int32_t j = 0; j < t->columns; ++j) {
    double moved = 0.0;
    for (int32_t e = t->columnStart[j]; e < t->columnStart[j + 1]; ++e) moved += t->entryValue[e] * l[t->entryRow[e]];
    out[j] = moved;
  }
}

void RowOnColumnsAsTheyAre(const ShiftTransform* t, const int32_t* pivotSwept, const double* shifted, double* out) {
  CHECK_INVARIANT(out != shifted);
  const int32_t q = t->columns;
  for (int32_t j = 0; j < q; ++j) {
    if (pivotSwept != nullptr && pivotSwept[j] == 0) {
      out[j] = 0.0;
      continue;
    }
    double moved = 0.0;
    for (int32_t e = t->columnStart[j]; e < t->columnStart[j + 1]; ++e) {
      // M is unit upper triangular: column j reads the rows above it, whose
      // values are already out's.
      CHECK_INVARIANT(t->entryRow[e] < j);
      moved += out[t->entryRow[e]] * t->entryValue[e];
    }
    out[j] = shifted[j] - moved;
  }
}

namespace {

// Column i of the inverse of A (i < q a design column, else a response):
// the entries above the diagonal through add(row, value). False when the
// column is its own shifted column.
template <typename Add>
bool ColumnOfInverse(const ShiftPlan* plan, const double* shift, int32_t responses, int64_t i, Add add) {
  const int32_t q = plan->columns;
  if (i >= q) {
    if (plan->intercept == 0 || i - q >= responses) return false;
    add(0, shift[i]);
    return true;
  }
  if (plan->kind[i] == ShiftWhole) {
    add(0, shift[i]);
    return true;
  }
  if (plan->kind[i] != ShiftVariables) return false;
  const double* s = shift + q + responses;
  for (int32_t t = plan->termStart[i]; t < plan->termStart[i + 1]; ++t) {
    double value = plan->termCount[t];
    for (int32_t r = plan->removedStart[t]; r < plan->removedStart[t + 1]; ++r) value *= s[plan->removed[r]];
    add(plan->termColumn[t], value);
  }
  return true;
}

// The coefficient c of a column whose inverse column is e_i + c e_0 (no
// other entry), through *c; false for any other column.
bool SimpleColumn(const ShiftPlan* plan, const double* shift, int32_t responses, int64_t i, double* c) {
  int32_t entries = 0;
  bool atZero = true;
  *c = 0.0;
  ColumnOfInverse(plan, shift, responses, i, [&](int32_t row, double value) {
    ++entries;
    atZero = atZero && row == 0;
    *c = value;
  });
  return entries <= 1 && atZero;
}

}  // namespace

double RestoredSum(const ShiftPlan* plan, const double* shift, int32_t responseCount, const double* sums, int64_t i,
                   int64_t j) {
  const double mij = sums[PackedIndex(i, j)];
  if (shift == nullptr || plan == nullptr) return mij;
  double ci = 0.0;
  double cj = 0.0;
  if (SimpleColumn(plan, shift, responseCount, i, &ci) && SimpleColumn(plan, shift, responseCount, j, &cj)) {
    // x_i = x~_i + c_i 1: x_i x_j = x~_i x~_j + c_i x~_j + c_j x~_i + c_i c_j.
    return mij + ci * sums[PackedIndex(j, 0)] + cj * sums[PackedIndex(i, 0)] + ci * cj * sums[0];
  }
  // sum over the entries a of column i and b of column j of the inverse,
  // the diagonals included.
  double total = mij;
  ColumnOfInverse(plan, shift, responseCount, j, [&](int32_t row, double value) {
    total += value * sums[PackedIndex(i, row)];
  });
  ColumnOfInverse(plan, shift, responseCount, i, [&](int32_t rowI, double valueI) {
    double inner = sums[PackedIndex(rowI, j)];
    ColumnOfInverse(plan, shift, responseCount, j, [&](int32_t rowJ, double valueJ) {
      inner += valueJ * sums[PackedIndex(rowI, rowJ)];
    });
    total += valueI * inner;
  });
  return total;
}

void RestoreCrossProducts(const ShiftPlan* plan, const double* shift, int32_t responseCount, const double* sums,
                          int64_t n, double* restored, double* work) {
  // The second half of work: 1 for a simple column, 0 for another.
  double* simple = work + n;
  for (int64_t i = 0; i < n; ++i) {
    double c = 0.0;
    simple[i] = SimpleColumn(plan, shift, responseCount, i, &c) ? 1.0 : 0.0;
  }
  for (int64_t i = 0; i < n; ++i) {
    bool formed = false;
    for (int64_t j = 0; j <= i; ++j) {
      double& out = restored[RowStart(i) + j];
      if (simple[i] != 0.0 && simple[j] != 0.0) {
        out = RestoredSum(plan, shift, responseCount, sums, i, j);
        continue;
      }
      if (!formed) {
        // work = sums times column i of the inverse of A (its diagonal
        // included).
        for (int64_t r = 0; r < n; ++r) work[r] = sums[PackedIndex(r, i)];
        ColumnOfInverse(plan, shift, responseCount, i, [&](int32_t row, double value) {
          for (int64_t r = 0; r < n; ++r) work[r] += value * sums[PackedIndex(r, row)];
        });
        formed = true;
      }
      double total = work[j];
      ColumnOfInverse(plan, shift, responseCount, j, [&](int32_t row, double value) { total += value * work[row]; });
      out = total;
    }
  }
}

int64_t RestoredDiagonalTerms(const ShiftPlan* plan) {
  if (plan == nullptr) return 0;
  int64_t most = 2;
  for (int32_t j = 0; j < plan->columns; ++j) {
    const int64_t terms = plan->termStart[j + 1] - plan->termStart[j] + 1;
    if (terms > most) most = terms;
  }
  return most;
}

void RestoredDiagonalsOn(const ShiftPlan* plan, const double* shift, int32_t responseCount, const double* sums,
                         int64_t n, double* value, int32_t* row, double* out) {
  if (plan == nullptr || shift == nullptr) {
    for (int64_t i = 0; i < n; ++i) out[i] = sums[RowStart(i) + i];
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    double c = 0.0;
    if (SimpleColumn(plan, shift, responseCount, i, &c)) {
      out[i] = RestoredSum(plan, shift, responseCount, sums, i, i);
      continue;
    }
    int64_t k = 0;
    ColumnOfInverse(plan, shift, responseCount, i, [&](int32_t r, double v) {
      row[k] = r;
      value[k++] = v;
    });
    row[k] = static_cast<int32_t>(i);
    value[k++] = 1.0;
    double total = 0.0;
    for (int64_t a = 0; a < k; ++a) {
      double across = 0.0;
      for (int64_t b = 0; b < a; ++b) across += value[b] * sums[PackedIndex(row[a], row[b])];
      total += value[a] * (value[a] * sums[PackedIndex(row[a], row[a])] + 2.0 * across);
    }
    out[i] = total;
  }
}

bool RestoredDiagonals(const ShiftPlan* plan, const double* shift, int32_t responseCount, const double* sums,
                       int64_t n, HostAllocator* allocator, double* out) {
  if (plan == nullptr || shift == nullptr) {
    RestoredDiagonalsOn(plan, shift, responseCount, sums, n, nullptr, nullptr, out);
    return true;
  }
  const int64_t most = RestoredDiagonalTerms(plan);
  bool ok = true;
  auto* value = static_cast<double*>(TakeBlock(allocator, 8 * most, &ok));
  auto* row = static_cast<int32_t*>(TakeBlock(allocator, 4 * most, &ok));
  if (!ok) {
    Release(allocator, value);
    Release(allocator, row);
    return false;
  }
  RestoredDiagonalsOn(plan, shift, responseCount, sums, n, value, row, out);
  Release(allocator, value);
  Release(allocator, row);
  return true;
}
