// The plan of the shifted columns (see shifted_columns.h) and the shifted
// values of an observation's columns.
//
// The plan describes each design column as an indicator (a level
// combination of its effect's own classification variables, or none) times
// a product of variables, or as opaque (a B-spline's, a truncated power's,
// a multimember's column: no such product). The columns' descriptions are
// sorted once so that the lower products of a column are found by
// bisection.
#include "estimation/shifted_columns.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/invariant.h"
#include "design/design_context.h"
#include "estimation/item_cache.h"
#include "estimation/shifted_columns_internal.h"
#include "host/module_access.h"
#include "model/constructed_effects.h"
#include "model/model_description.h"
#include "numerics/sorting.h"

namespace {

// Lower products beyond this count (a product of many variables to high
// powers) leave the column whole.
constexpr int64_t kMostLowerProducts = 4096;

// ---- the columns' descriptions ---------------------------------------------------

// The variables met while the columns are described: one number per
// covariate and per polynomial variable, in the order met.
struct VariableTable {
  int32_t* ofCovariate;   // per covariate position, -1 none yet
  int32_t** ofPolynomial; // per constructed effect: per variable, -1 none yet (null: not met)
  ShiftVariable* variables;
  int32_t count;
  int32_t capacity;
};

int32_t CovariateVariable(VariableTable* t, int32_t covariate) {
  if (t == nullptr) return 0;
  int32_t& number = t->ofCovariate[covariate];
  if (number < 0 && t->count < t->capacity) {
    number = t->count;
    t->variables[t->count++] = ShiftVariable{covariate, -1, 0};
  }
  return number;
}

int32_t PolynomialVariable(VariableTable* t, int32_t owner, int32_t index) {
  if (t == nullptr) return 0;
  int32_t& number = t->ofPolynomial[owner][index];
  if (number < 0 && t->count < t->capacity) {
    number = t->count;
    t->variables[t->count++] = ShiftVariable{-1, owner, index};
  }
  return number;
}

// One column's description: opaque, or the pairs (classification variable,
// level) of its indicator and its factors. Out arrays may be null (the
// lengths alone are counted); a null variable table numbers nothing.
struct ColumnFacts {
  bool opaque;
  int32_t activeRow;
  int32_t keyLength;     // pairs
  int32_t factorLength;
};

// The indicator of combination row `row` of effect e: pairs (variable,
// level) sorted by the variable, a variable listed twice in list order.
int32_t IndicatorKey(const ModelEffect& e, int32_t row, int32_t* key) {
  const int32_t n = static_cast<int32_t>(e.classVarTotal);
  if (key == nullptr) return n;
  // The list positions in sorted order in the key's second half, then the
  // pairs from the front: pair i overwrites positions up to n + i, none of
  // which is still to be read.
  int32_t* order = key + n;
  for (int32_t t = 0; t < n; ++t) order[t] = t;
  ShellSort(order, n, [&e](int32_t a, int32_t b) {
    return e.classVarList[a] != e.classVarList[b] ? e.classVarList[a] < e.classVarList[b] : a < b;
  });
  for (int32_t i = 0; i < n; ++i) {
    const int32_t t = order[i];
    key[2 * i] = e.classVarList[t];
    key[2 * i + 1] = e.observedCombinations[static_cast<int64_t>(row) * n + t];
  }
  return n;
}

// The factors of column t of constructed component `ce`, appended at
// out[*count] (out null: counted). False when the column is no product of
// variables.
bool ComponentFactors(const ModelDescription* md, const ConstructedEffect* ce, uint32_t t, VariableTable* table,
                      int32_t* out, int32_t* count) {
  const ConstructedEffect* owner = ce->grouped ? &md->constructedEffects[ce->ownerIndex] : ce;
  const int32_t ownerIndex = static_cast<int32_t>(owner - md->constructedEffects);
  if (owner->effectType == ConstructedPolynomial) {
    const PolynomialDetails* pd = owner->polyDetails;
    if (pd == nullptr) return false;
    const int32_t m = static_cast<int32_t>((ce->grouped ? ce->slotIndex : 0) + t);
    if (m < 0 || m >= pd->monomialCount) return false;
    const int32_t k = pd->variableCount;
    for (int32_t f = pd->factorStarts[m]; f < pd->factorStarts[m + 1]; ++f) {
      int32_t i = 0;
      while (i < k - 1 && pd->variablePositions[i] != pd->factors[f]) ++i;
      if (out != nullptr) out[*count] = PolynomialVariable(table, ownerIndex, i);
      ++*count;
    }
    return true;
  }
  if (owner->effectType == ConstructedSpline) {
    const SplineDetails* sd = owner->splineDetails;
    if (sd == nullptr || sd->basis != SplineBasisTpf || owner->covariateCount != 1) return false;
    const int32_t column = static_cast<int32_t>(ce->slotIndex + t);
    const int32_t unit = sd->powers == 2 ? 1 : 0;
    if (column < unit) return true;
    int32_t power = 0;
    if (!sd->natural) {
      if (sd->powers >= 1 && sd->degree > 0 && column < unit + sd->degree) power = column - unit + 1;
    } else if (sd->powers >= 1 && column == unit) {
      power = 1;
    }
    if (power == 0) return false;
    const int32_t covariate = owner->covariateIndexes[0];
    if (md->covariates[covariate].descriptor == nullptr) return false;
    for (int32_t p = 0; p < power; ++p) {
      if (out != nullptr) out[*count] = CovariateVariable(table, covariate);
      ++*count;
    }
    return true;
  }
  return false;
}

// Column k of model effect e (its position within the effect).
ColumnFacts DescribeColumn(const ModelDescription* md, uint32_t e, uint32_t k, VariableTable* table, int32_t* key,
                           int32_t* factors) {
  const ModelEffect& effect = md->modelEffects[e];
  ColumnFacts facts{false, -1, 0, 0};
  const bool own = effect.covariateCount > 0 || effect.classVarTotal > 0;
  uint64_t rest = k;
  int32_t row = 0;
  if (effect.constructedCount > 0) {
    if (effect.unionCount > effect.classVarTotal) {
      facts.opaque = true;
      return facts;
    }
    const uint32_t width = own ? (effect.columnsPerCombination > 0 ? effect.columnsPerCombination : 1) : 1;
    if (own) {
      row = static_cast<int32_t>(rest % width);
      rest /= width;
    }
    uint64_t product = own ? width : 1;
    for (uint32_t j = effect.constructedCount; j-- > 0;) {
      const ConstructedEffect* ce = &md->constructedEffects[effect.constructedIndexes[j]];
      const uint32_t n = ce->columnCount;
      if (n == 0) {
        facts.opaque = true;
        return facts;
      }
      product *= n;
      const auto t = static_cast<uint32_t>(rest % n);
      rest /= n;
      if (!ComponentFactors(md, ce, t, table, factors, &facts.factorLength)) {
        facts.opaque = true;
        return facts;
      }
    }
    if (product != effect.columnCount) {
      facts.opaque = true;
      return facts;
    }
  } else {
    row = static_cast<int32_t>(k);
  }
  if (effect.classVarTotal > 0) {
    if (effect.observedCombinations == nullptr || row < 0 || static_cast<uint32_t>(row) >= effect.combinationRows) {
      facts.opaque = true;
      return facts;
    }
    facts.activeRow = row;
    facts.keyLength = IndicatorKey(effect, row, key);
  }
  for (uint32_t c = 0; c < effect.covariateCount; ++c) {
    const int32_t code = effect.covariateCodes[c];
    if (md->covariates[code].descriptor == nullptr) continue;
    if (factors != nullptr) factors[facts.factorLength] = CovariateVariable(table, code);
    ++facts.factorLength;
  }
  if (factors != nullptr) ShellSort(factors, facts.factorLength, [](int32_t a, int32_t b) { return a < b; });
  return facts;
}

// The descriptions of every column, in pools.
struct ColumnTable {
  int32_t q;
  uint8_t* opaque;
  int32_t* keyStart;     // q + 1 (pairs: two ints each)
  int32_t* keys;
  int32_t* factorStart;  // q + 1
  int32_t* factors;
  int32_t* order;        // the non-opaque columns sorted by description, ties by column
  int32_t ordered;
};

// Compares the description (key of n pairs, factors of m) with column c's.
int32_t CompareWith(const ColumnTable& t, const int32_t* key, int32_t n, const int32_t* factors, int32_t m, int32_t c) {
  const int32_t cn = (t.keyStart[c + 1] - t.keyStart[c]) / 2;
  if (n != cn) return n < cn ? -1 : 1;
  const int32_t* ck = t.keys + t.keyStart[c];
  for (int32_t i = 0; i < 2 * n; ++i) {
    if (key[i] != ck[i]) return key[i] < ck[i] ? -1 : 1;
  }
  const int32_t cm = t.factorStart[c + 1] - t.factorStart[c];
  if (m != cm) return m < cm ? -1 : 1;
  const int32_t* cf = t.factors + t.factorStart[c];
  for (int32_t i = 0; i < m; ++i) {
    if (factors[i] != cf[i]) return factors[i] < cf[i] ? -1 : 1;
  }
  return 0;
}

int32_t CompareColumns(const ColumnTable& t, int32_t a, int32_t b) {
  const int32_t c = CompareWith(t, t.keys + t.keyStart[a], (t.keyStart[a + 1] - t.keyStart[a]) / 2,
                                t.factors + t.factorStart[a], t.factorStart[a + 1] - t.factorStart[a], b);
  if (c != 0) return c;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Heap sort of the order: no allocation, and n log n comparisons of
// descriptions for the q columns of any model, which the Shell sort of
// numerics/sorting.h (quadratic at worst) does not promise.
void SortOrder(const ColumnTable& t, int32_t* v, int32_t n) {
  auto sift = [&](int32_t root, int32_t end) {
    while (2 * root + 1 < end) {
      int32_t child = 2 * root + 1;
      if (child + 1 < end && CompareColumns(t, v[child], v[child + 1]) < 0) ++child;
      if (CompareColumns(t, v[root], v[child]) >= 0) return;
      const int32_t s = v[root];
      v[root] = v[child];
      v[child] = s;
      root = child;
    }
  };
  for (int32_t i = n / 2; i-- > 0;) sift(i, n);
  for (int32_t end = n; end-- > 1;) {
    const int32_t s = v[0];
    v[0] = v[end];
    v[end] = s;
    sift(0, end);
  }
}

// The first column with the description, or -1.
int32_t FindColumn(const ColumnTable& t, const int32_t* key, int32_t n, const int32_t* factors, int32_t m) {
  int32_t lo = 0;
  int32_t hi = t.ordered;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (CompareWith(t, key, n, factors, m, t.order[mid]) > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < t.ordered && CompareWith(t, key, n, factors, m, t.order[lo]) == 0) return t.order[lo];
  return -1;
}

// Whether a column of effect e is shifted whole when it is no product the
// model spans: a continuous effect's column in a model with an intercept.
bool ShiftsWhole(const ModelEffect& effect, uint32_t e, bool intercept) {
  if (!intercept || e == 0 || effect.classVarTotal != 0 || effect.unionCount != 0) return false;
  return effect.covariateCount > 0 || effect.constructedCount > 0;
}

double Binomial(int32_t n, int32_t r) {
  double v = 1.0;
  for (int32_t i = 1; i <= r; ++i) v = v * (n - r + i) / i;
  return v;
}

// Growable arrays of the plan's terms while they are found.
struct TermBuffer {
  HostAllocator* allocator;
  int32_t* column;
  double* count;
  int32_t* removedStart;
  int32_t* removed;
  int64_t terms, termCapacity;
  int64_t removedCount, removedCapacity;
  bool ok;
};

void AddTerm(TermBuffer* b, int32_t column, double count, const int32_t* removed, int32_t n) {
  if (!b->ok) return;
  if (b->terms + 1 >= b->termCapacity) {
    const int64_t capacity = 2 * b->termCapacity + 16;
    b->ok = GrowInts(b->allocator, &b->column, b->terms, capacity) && GrowDoubles(b->allocator, &b->count, b->terms, capacity) &&
            GrowInts(b->allocator, &b->removedStart, b->terms + 1, capacity + 1);
    if (!b->ok) return;
    b->termCapacity = capacity;
  }
  if (b->removedCount + n > b->removedCapacity) {
    const int64_t capacity = 2 * (b->removedCapacity + n) + 16;
    b->ok = GrowInts(b->allocator, &b->removed, b->removedCount, capacity);
    if (!b->ok) return;
    b->removedCapacity = capacity;
  }
  CHECK_INVARIANT(b->terms + 1 < b->termCapacity && b->removedCount + n <= b->removedCapacity);
  b->column[b->terms] = column;
  b->count[b->terms] = count;
  b->removedStart[b->terms] = static_cast<int32_t>(b->removedCount);
  for (int32_t i = 0; i < n; ++i) b->removed[b->removedCount++] = removed[i];
  ++b->terms;
  b->removedStart[b->terms] = static_cast<int32_t>(b->removedCount);
}

// The lower products of column j (factors f[0..m), sorted; its indicator
// key of n pairs) when each is an earlier column taken about its variables
// or the bare indicator: their terms appended, true. False (the buffer
// left as it was) otherwise.
bool FindLowerProducts(const ColumnTable& t, const uint8_t* kind, const uint8_t* bare, int32_t j, TermBuffer* b,
                       int32_t* scratch) {
  const int32_t* key = t.keys + t.keyStart[j];
  const int32_t n = (t.keyStart[j + 1] - t.keyStart[j]) / 2;
  const int32_t* f = t.factors + t.factorStart[j];
  const int32_t m = t.factorStart[j + 1] - t.factorStart[j];
  // The distinct variables and their powers.
  int32_t* variable = scratch;
  int32_t* power = scratch + m;
  int32_t* taken = scratch + 2 * m;
  int32_t* sub = scratch + 3 * m;
  int32_t* out = scratch + 4 * m;
  int32_t groups = 0;
  int64_t products = 1;
  for (int32_t i = 0; i < m; ++i) {
    if (groups > 0 && variable[groups - 1] == f[i]) {
      ++power[groups - 1];
    } else {
      variable[groups] = f[i];
      power[groups] = 1;
      ++groups;
    }
  }
  for (int32_t g = 0; g < groups; ++g) {
    products *= power[g] + 1;
    if (products > kMostLowerProducts) return false;
  }
  const int64_t firstTerm = b->terms;
  const int64_t firstRemoved = b->removedCount;
  for (int32_t g = 0; g < groups; ++g) taken[g] = 0;
  for (int64_t s = 0; s + 1 < products; ++s) {
    // taken[g] = the power kept of variable g; the last combination (all
    // kept) is the column itself.
    int32_t subLength = 0;
    int32_t outLength = 0;
    double count = 1.0;
    for (int32_t g = 0; g < groups; ++g) {
      for (int32_t r = 0; r < taken[g]; ++r) sub[subLength++] = variable[g];
      for (int32_t r = taken[g]; r < power[g]; ++r) out[outLength++] = variable[g];
      count *= Binomial(power[g], taken[g]);
    }
    const int32_t i = FindColumn(t, key, n, sub, subLength);
    const bool usable = i >= 0 && i < j && (subLength == 0 ? bare[i] != 0 : kind[i] == ShiftVariables);
    if (!usable) {
      b->terms = firstTerm;
      b->removedCount = firstRemoved;
      return false;
    }
    AddTerm(b, i, count, out, outLength);
    for (int32_t g = groups; g-- > 0;) {
      if (++taken[g] <= power[g]) break;
      taken[g] = 0;
    }
  }
  return b->ok;
}

// The subtractions of each column and the steps of ShiftDesignRow, once
// the kinds are known.
bool MakeSteps(DesignContext* dc, ShiftPlan* plan) {
  HostAllocator* allocator = dc->environment->passAllocator;
  const ModelDescription* md = dc->modelDescription;
  const int32_t q = plan->columns;
  const int32_t variablesAt = q + dc->itemCache.fitResponseCount;
  bool ok = true;
  plan->subtractFrom = static_cast<int32_t*>(TakeBlock(allocator, 4 * int64_t{q}, &ok));
  plan->stepKind = static_cast<uint8_t*>(TakeBlock(allocator, q, &ok));
  plan->stepColumn = static_cast<int32_t*>(TakeBlock(allocator, 4 * int64_t{q}, &ok));
  plan->stepFrom = static_cast<int32_t*>(TakeBlock(allocator, 4 * int64_t{q}, &ok));
  if (!ok) return false;
  for (int32_t j = 0; j < q; ++j) {
    plan->subtractFrom[j] = -1;
    if (plan->kind[j] == ShiftWhole) plan->subtractFrom[j] = j;
    if (plan->kind[j] != ShiftVariables || plan->factorStart[j + 1] != plan->factorStart[j] + 1) continue;
    const int32_t v = plan->factors[plan->factorStart[j]];
    if (plan->variables[v].covariate >= 0) plan->subtractFrom[j] = variablesAt + v;
  }
  // A column is in one step at most, so q steps hold the plan's.
  auto step = [plan](uint8_t kind, int32_t column, int32_t from) {
    CHECK_INVARIANT(plan->stepCount < plan->columns);
    plan->stepKind[plan->stepCount] = kind;
    plan->stepColumn[plan->stepCount] = column;
    plan->stepFrom[plan->stepCount] = from;
    ++plan->stepCount;
  };
  // The subtractions first, in one run, then the effects of indicators and
  // the columns of products.
  for (int32_t j = 0; j < q; ++j) {
    if (plan->subtractFrom[j] < 0 || plan->activeRow[j] >= 0) continue;
    if (plan->kind[j] == ShiftWhole || plan->kind[j] == ShiftVariables) step(0, j, plan->subtractFrom[j]);
  }
  plan->subtractSteps = plan->stepCount;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect& effect = md->modelEffects[e];
    bool indicators = effect.constructedCount == 0 && effect.classVarTotal > 0 && effect.columnCount > 0;
    for (uint32_t k = 0; indicators && k < effect.columnCount; ++k) {
      indicators = plan->kind[effect.firstColumn + k] == ShiftVariables;
    }
    if (indicators) {
      step(1, static_cast<int32_t>(e), -1);
      continue;
    }
    for (uint32_t k = 0; k < effect.columnCount && effect.firstColumn + k < static_cast<uint32_t>(q); ++k) {
      const auto j = static_cast<int32_t>(effect.firstColumn + k);
      if (plan->kind[j] == ShiftNone || (plan->subtractFrom[j] >= 0 && plan->activeRow[j] < 0)) continue;
      step(2, j, -1);
    }
  }
  return true;
}

// The plan's arrays of one entry a column (kinds, terms and factors
// cumulated from 0), each column's effect and no active row. False after
// a reported shortage.
bool TakeColumnArrays(HostAllocator* allocator, const ModelDescription* md, ShiftPlan* plan) {
  const int32_t q = plan->columns;
  bool ok = true;
  plan->kind = static_cast<uint8_t*>(TakeBlock(allocator, q, &ok));
  plan->effect = static_cast<int32_t*>(TakeBlock(allocator, 4 * int64_t{q}, &ok));
  plan->activeRow = static_cast<int32_t*>(TakeBlock(allocator, 4 * int64_t{q}, &ok));
  plan->factorStart = static_cast<int32_t*>(TakeBlock(allocator, 4 * (int64_t{q} + 1), &ok));
  plan->termStart = static_cast<int32_t*>(TakeBlock(allocator, 4 * (int64_t{q} + 1), &ok));
  if (!ok) return false;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect& effect = md->modelEffects[e];
    for (uint32_t k = 0; k < effect.columnCount && effect.firstColumn + k < static_cast<uint32_t>(q); ++k) {
      plan->effect[effect.firstColumn + k] = static_cast<int32_t>(e);
      plan->activeRow[effect.firstColumn + k] = -1;
    }
  }
  return true;
}

// Without products to find (a full-rank model): the columns of the
// effects that shift whole.
void MarkWholeEffects(const ModelDescription* md, ShiftPlan* plan) {
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect& effect = md->modelEffects[e];
    if (!ShiftsWhole(effect, e, plan->intercept != 0)) continue;
    for (uint32_t k = 0; k < effect.columnCount; ++k) plan->kind[effect.firstColumn + k] = ShiftWhole;
  }
}

// The lengths of the columns' descriptions: t's opaque marks and key
// starts and the plan's factor starts, both cumulated; the ints the keys
// and the factors take, and the longest factor list. False after a
// reported shortage.
bool MeasureColumns(HostAllocator* allocator, const ModelDescription* md, ShiftPlan* plan, ColumnTable* t,
                    int64_t* keyInts, int64_t* factorInts, int32_t* longest) {
  const int32_t q = plan->columns;
  bool ok = true;
  t->q = q;
  t->opaque = static_cast<uint8_t*>(TakeBlock(allocator, q, &ok));
  t->keyStart = static_cast<int32_t*>(TakeBlock(allocator, 4 * (int64_t{q} + 1), &ok));
  int32_t* factorStart = plan->factorStart;
  if (!ok) return false;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect& effect = md->modelEffects[e];
    for (uint32_t k = 0; k < effect.columnCount; ++k) {
      const uint32_t j = effect.firstColumn + k;
      if (j >= static_cast<uint32_t>(q)) continue;
      const ColumnFacts facts = DescribeColumn(md, e, k, nullptr, nullptr, nullptr);
      t->opaque[j] = facts.opaque ? 1 : 0;
      t->keyStart[j + 1] = facts.opaque ? 0 : 2 * facts.keyLength;
      factorStart[j + 1] = facts.opaque ? 0 : facts.factorLength;
      if (facts.factorLength > *longest) *longest = facts.factorLength;
    }
  }
  for (int32_t j = 0; j < q; ++j) {
    *keyInts += t->keyStart[j + 1];
    *factorInts += factorStart[j + 1];
    t->keyStart[j + 1] = static_cast<int32_t>(*keyInts);
    factorStart[j + 1] = static_cast<int32_t>(*factorInts);
  }
  return true;
}

// The table of the shifted variables, with room for every covariate and
// every variable of a polynomial (ofCovariate and ofPolynomial -1 until a
// column meets them). False after a reported shortage, or when *ok was
// already false.
bool TakeVariableTable(HostAllocator* allocator, const ModelDescription* md, VariableTable* variables, bool* ok) {
  variables->ofCovariate = static_cast<int32_t*>(TakeBlock(allocator, 4 * int64_t{md->covariateCount}, ok));
  variables->ofPolynomial = static_cast<int32_t**>(TakeBlock(allocator, 8 * int64_t{md->constructedCount}, ok));
  variables->capacity = static_cast<int32_t>(md->covariateCount);
  for (uint32_t c = 0; *ok && c < md->constructedCount; ++c) {
    const ConstructedEffect& ce = md->constructedEffects[c];
    if (ce.effectType != ConstructedPolynomial || (ce.grouped && ce.ownerIndex != c) || ce.polyDetails == nullptr) {
      continue;
    }
    const int32_t k = ce.polyDetails->variableCount;
    variables->ofPolynomial[c] = static_cast<int32_t*>(TakeBlock(allocator, 4 * int64_t{k}, ok));
    for (int32_t i = 0; *ok && i < k; ++i) variables->ofPolynomial[c][i] = -1;
    variables->capacity += k;
  }
  variables->variables = static_cast<ShiftVariable*>(
      TakeBlock(allocator, static_cast<int64_t>(sizeof(ShiftVariable)) * variables->capacity, ok));
  if (!*ok) return false;
  for (uint32_t c = 0; c < md->covariateCount; ++c) variables->ofCovariate[c] = -1;
  return true;
}

// Every column's key and factors (of the lengths MeasureColumns found),
// its active row, the plan's variables, and t's order of the described
// columns. False after a reported shortage.
bool DescribeColumns(HostAllocator* allocator, const ModelDescription* md, ShiftPlan* plan, ColumnTable* t,
                     int64_t keyInts, int64_t factorInts) {
  const int32_t q = plan->columns;
  bool ok = true;
  t->keys = static_cast<int32_t*>(TakeBlock(allocator, 4 * keyInts, &ok));
  t->factors = static_cast<int32_t*>(TakeBlock(allocator, 4 * factorInts, &ok));
  t->factorStart = plan->factorStart;
  t->order = static_cast<int32_t*>(TakeBlock(allocator, 4 * int64_t{q}, &ok));
  VariableTable variables{};
  if (!TakeVariableTable(allocator, md, &variables, &ok)) return false;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect& effect = md->modelEffects[e];
    for (uint32_t k = 0; k < effect.columnCount; ++k) {
      const uint32_t j = effect.firstColumn + k;
      if (j >= static_cast<uint32_t>(q) || t->opaque[j] != 0) continue;
      const ColumnFacts facts =
          DescribeColumn(md, e, k, &variables, t->keys + t->keyStart[j], t->factors + t->factorStart[j]);
      plan->activeRow[j] = facts.activeRow;
      t->order[t->ordered++] = static_cast<int32_t>(j);
    }
  }
  plan->variables = variables.variables;
  plan->variableCount = variables.count;
  SortOrder(*t, t->order, t->ordered);
  return true;
}

// The kinds in column order (a column's lower products are earlier ones)
// and the terms of the columns shifted by their variables. False after a
// reported shortage.
bool ChooseKinds(HostAllocator* allocator, const ModelDescription* md, ShiftPlan* plan, const ColumnTable& t,
                 int32_t longest, uint8_t** bare, int32_t** scratch) {
  const int32_t q = plan->columns;
  const int32_t* factorStart = plan->factorStart;
  bool ok = true;
  *bare = static_cast<uint8_t*>(TakeBlock(allocator, q, &ok));
  *scratch = static_cast<int32_t*>(TakeBlock(allocator, 4 * 5 * int64_t{longest}, &ok));
  TermBuffer terms{allocator, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, true};
  if (!ok) return false;
  plan->termStart[0] = 0;
  for (int32_t j = 0; j < q; ++j) {
    const uint32_t e = static_cast<uint32_t>(plan->effect[j]);
    const ModelEffect& effect = md->modelEffects[e];
    const int32_t m = factorStart[j + 1] - factorStart[j];
    uint8_t kind = ShiftNone;
    if (t.opaque[j] == 0 && m == 0) {
      // The intercept's or an indicator's own column (a spline's constant
      // times one): the lower product of degree 0.
      (*bare)[j] = 1;
    } else if (t.opaque[j] == 0 && FindLowerProducts(t, plan->kind, *bare, j, &terms, *scratch)) {
      kind = ShiftVariables;
      plan->anyVariables = 1;
      if (m > 1) plan->products = 1;
    } else if (!terms.ok) {
      return false;
    } else if (ShiftsWhole(effect, e, plan->intercept != 0)) {
      kind = ShiftWhole;
    }
    plan->kind[j] = kind;
    plan->termStart[j + 1] = static_cast<int32_t>(terms.terms);
  }
  plan->termColumn = terms.column;
  plan->termCount = terms.count;
  plan->removedStart = terms.removedStart;
  plan->removed = terms.removed;
  plan->factors = t.factors;
  return true;
}

// The plan of dc's columns: a design with a column map, or a full-rank
// model, has its effects shifted whole or not at all; any other has each
// column described by its variables and shifted by them where its lower
// products are columns of the design.
bool BuildPlan(DesignContext* dc, ShiftPlan* plan) {
  HostAllocator* allocator = dc->environment->passAllocator;
  const ModelDescription* md = dc->modelDescription;
  const bool mapped = dc->itemCache.columnMap != nullptr;
  plan->columns = static_cast<int32_t>(md->designColumnCount);
  plan->intercept = ModelHasInterceptColumn(md) && !mapped ? 1 : 0;
  if (!TakeColumnArrays(allocator, md, plan)) return false;
  if (mapped) return MakeSteps(dc, plan);
  if ((md->modelFlags & ModelFullRank) != 0) {
    MarkWholeEffects(md, plan);
    return MakeSteps(dc, plan);
  }
  ColumnTable t{};
  int64_t keyInts = 0;
  int64_t factorInts = 0;
  int32_t longest = 1;
  uint8_t* bare = nullptr;
  int32_t* scratch = nullptr;
  if (!MeasureColumns(allocator, md, plan, &t, &keyInts, &factorInts, &longest) ||
      !DescribeColumns(allocator, md, plan, &t, keyInts, factorInts) ||
      !ChooseKinds(allocator, md, plan, t, longest, &bare, &scratch) || !MakeSteps(dc, plan)) {
    return false;
  }
  Release(allocator, bare);
  Release(allocator, scratch);
  Release(allocator, t.order);
  Release(allocator, t.keys);
  Release(allocator, t.keyStart);
  Release(allocator, t.opaque);
  return true;
}

// The value of variable v in dc's current observation.
inline double VariableValue(const DesignContext* dc, const ShiftVariable& v, const double* covariates) {
  if (v.covariate >= 0) return covariates[v.covariate];
  const ConstructedEffect& owner = dc->modelDescription->constructedEffects[v.owner];
  return owner.polyDetails->standardWork[v.index];
}

// The product of column j's shifted factors.
inline double ShiftedProduct(const DesignContext* dc, const ShiftPlan* plan, const double* variableShift,
                             const double* covariates, int32_t j) {
  double product = 1.0;
  for (int32_t f = plan->factorStart[j]; f < plan->factorStart[j + 1]; ++f) {
    const int32_t v = plan->factors[f];
    product *= VariableValue(dc, plan->variables[v], covariates) - variableShift[v];
  }
  return product;
}

}  // namespace

const ShiftPlan* RequestShiftPlan(DesignContext* dc) {
  DesignItemCache* cache = &dc->itemCache;
  if (cache->shiftPlan != nullptr) return cache->shiftPlan;
  HostAllocator* allocator = dc->environment->passAllocator;
  auto* plan = static_cast<ShiftPlan*>(TakeBlock(allocator, sizeof(ShiftPlan), AllocZeroed));
  if (plan == nullptr) return nullptr;
  if (!BuildPlan(dc, plan)) return nullptr;
  cache->shiftPlan = plan;
  return plan;
}

int64_t ShiftVectorLength(const DesignContext* dc, const ShiftPlan* plan) {
  return static_cast<int64_t>(dc->itemCache.fitColumnCount) + dc->itemCache.fitResponseCount +
         (plan != nullptr ? plan->variableCount : 0);
}

double ShiftedProductValue(const DesignContext* dc, const ShiftPlan* plan, const double* shift,
                           const double* covariates, int32_t column) {
  const double* variableShift = shift + plan->columns + dc->itemCache.fitResponseCount;
  return ShiftedProduct(dc, plan, variableShift, covariates, column);
}

void ShiftDesignRow(const DesignContext* dc, const ShiftPlan* plan, const double* shift, double* x) {
  const double* variableShift = shift + plan->columns + dc->itemCache.fitResponseCount;
  const ModelDescription* md = dc->modelDescription;
  const EffectRowState* state = md->effectState;
  const int32_t* column = plan->stepColumn;
  const int32_t* from = plan->stepFrom;
  for (int32_t k = 0; k < plan->subtractSteps; ++k) x[column[k]] -= shift[from[k]];
  for (int32_t k = plan->subtractSteps; k < plan->stepCount; ++k) {
    const int32_t j = plan->stepColumn[k];
    switch (plan->stepKind[k]) {
      case 1: {
        // Effect j's indicators: only the column its row fills is not 0.
        const ModelEffect& effect = md->modelEffects[j];
        const uint32_t row = state[j].combinationRow;
        if (row >= effect.columnCount) break;
        const int32_t c = static_cast<int32_t>(effect.firstColumn + row);
        x[c] = ShiftedColumnValue(dc, plan, shift, dc->covariateValues, c, x[c]);
        break;
      }
      default: {
        const int32_t row = plan->activeRow[j];
        const bool active = row < 0 || static_cast<int32_t>(state[plan->effect[j]].combinationRow) == row;
        x[j] = active ? ShiftedProduct(dc, plan, variableShift, dc->covariateValues, j) : 0.0;
        break;
      }
    }
  }
}

void ShiftVariableValues(const DesignContext* dc, const ShiftPlan* plan, int32_t responses, double* shift) {
  double* values = shift + plan->columns + responses;
  for (int32_t v = 0; v < plan->variableCount; ++v) values[v] = VariableValue(dc, plan->variables[v], dc->covariateValues);
}
