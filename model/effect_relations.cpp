// Containment of model effects: the list tests over covariates,
// classification variables and constructed components, the test by the
// design's cross-product matrix, and the relation cache.
#include "model/effect_relations.h"

#include <cstring>

#include "common/allocation.h"
#include "host/matrix_services.h"
#include "host/module_access.h"
#include "numerics/packed_index.h"

namespace {

// Relative pivot and residual tolerance of the data test, with the same
// value as an absolute floor.
constexpr double kSpanTolerance = 1.110223024625157e-09;

// Compares raw bytes, so the same helper serves names and 32-bit codes. The offsets are formed in
// 64 bits, so a long list of wide items does not overflow them.
bool ItemsEqual(const void* a, int32_t i, const void* b, int32_t j, int32_t width) {
  return std::memcmp(static_cast<const char*>(a) + static_cast<int64_t>(i) * width,
                     static_cast<const char*>(b) + static_cast<int64_t>(j) * width, static_cast<size_t>(width)) == 0;
}

// Counts in `items` the item found at position i of `array`; the two may be the same list, as in
// CompareNameMultisets.
int32_t Occurrences(const void* items, int32_t count, const void* array, int32_t i, int32_t width) {
  int32_t n = 0;
  for (int32_t j = 0; j < count; ++j) n += ItemsEqual(items, j, array, i, width) ? 1 : 0;
  return n;
}

// Multiset and set relations over 32-bit codes.
int32_t M(const int32_t* a, uint32_t na, const int32_t* b, uint32_t nb) {
  // The width of 4 makes the byte comparison one of whole codes. Multiplicity matters here, unlike
  // in S below: a code listed twice does not match one listed once.
  return CompareNameMultisets(a, static_cast<int32_t>(na), b, static_cast<int32_t>(nb), 4);
}
int32_t S(const int32_t* a, uint32_t na, const int32_t* b, uint32_t nb) {
  return CompareNameSets(a, static_cast<int32_t>(na), b, static_cast<int32_t>(nb), 4);
}

int32_t CovRelation(const ModelEffect* a, const ModelEffect* b) {
  return M(a->covariateCodes, a->covariateCount, b->covariateCodes, b->covariateCount);
}
int32_t ClassMultisetRelation(const ModelEffect* a, const ModelEffect* b) {
  return M(a->classVarList, a->classVarTotal, b->classVarList, b->classVarTotal);
}
int32_t ComponentRelation(const ModelEffect* a, const ModelEffect* b) {
  return M(a->constructedIndexes, a->constructedCount, b->constructedIndexes, b->constructedCount);
}

// A diagonal of 1e6 gives a threshold near 1.1e-3. A diagonal at or below the tolerance gets the
// tolerance itself, so a column that is practically zero counts as lying in the span instead of
// failing on rounding noise.
double SpanThreshold(double diagonal) {
  const double d = diagonal < 0 ? -diagonal : diagonal;
  return d > kSpanTolerance ? d * kSpanTolerance : kSpanTolerance;
}

// The data test both ways, with the cache of `owner`.
int32_t DecideByData(const ModelEffect* a, const ModelEffect* b, const ModelEffect* owner) {
  // The first call asks whether b lies in the span of a. When it does not, the roles are
  // exchanged, and a containment found then must be turned round to suit the caller's order.
  // Without cross products both calls give RelationUnrelated.
  const int32_t r = TestContainmentByData(a, b, owner->relationCache);
  if (r == RelationSame || r == RelationSecondInFirst) return r;
  const int32_t r2 = TestContainmentByData(b, a, owner->relationCache);
  return r2 == RelationSecondInFirst ? RelationFirstInSecond : r2;
}

// Two effects with equal covariates and components differ at most in their classification
// variables, so the set relation settles them. Otherwise the lists must show one effect inside the
// other, and the components that the larger one adds must pass a check of their kind. Whatever the
// lists cannot settle goes to the data test.
int32_t BothConstructed(const ModelEffect* a, const ModelEffect* b, ConstructedFactsReader reader) {
  const int32_t cov = CovRelation(a, b);
  const int32_t con = ComponentRelation(a, b);
  if (cov == RelationSame && con == RelationSame) return S(a->classVarList, a->classVarTotal, b->classVarList, b->classVarTotal);
  const ModelEffect* small;
  const ModelEffect* big;
  if (cov == RelationSame && ClassMultisetRelation(a, b) <= 0 && con == RelationFirstInSecond) {
    // From here on the pair is handled by size; the return at the end translates back to the
    // caller's order.
    small = a;
    big = b;
  } else if (cov == RelationSame && ClassMultisetRelation(b, a) <= 0 && ComponentRelation(b, a) == RelationFirstInSecond) {
    small = b;
    big = a;
  } else {
    return DecideByData(a, b, a);
  }
  // The components that only big has must add no columns of their own to
  // small's span: collections of classification variables only.
  for (uint32_t k = 0; k < big->constructedCount; ++k) {
    const int32_t component = big->constructedIndexes[k];
    // Comparing against a one-item list is a membership test: it gives something other than
    // RelationUnrelated when small lists this component exactly once. Such a component needs no
    // further check.
    if (M(small->constructedIndexes, small->constructedCount, &component, 1) != RelationUnrelated) continue;
    ConstructedEffectFacts facts{};
    // A failed read counts as unknown, not as harmless, so it also leads to the data test.
    if (reader(big->constructedTable, component, &facts) != 0 || facts.effectType != ConstructedCollection ||
        facts.covariateCount != 0) {
      return DecideByData(a, b, a);
    }
  }
  return big == b ? RelationFirstInSecond : RelationSecondInFirst;
}

// p plain, c with constructed components.
int32_t OneConstructed(const ModelEffect* a, const ModelEffect* b, ConstructedFactsReader reader) {
  const bool cIsA = a->constructedCount > 0;
  const ModelEffect* c = cIsA ? a : b;
  const ModelEffect* p = cIsA ? b : a;
  // The answer "c contains p" in the caller's order: when c is the first effect, p is the second
  // one in it. The calls to DecideByData keep the order a, b for the same reason and take c's
  // cache.
  const int32_t contains = cIsA ? RelationSecondInFirst : RelationFirstInSecond;
  if (c->constructedTable == nullptr) return RelationUnrelated;

  // With several components their facts are added up, and the tests below use the sums, not the
  // single components. One unreadable component is enough to leave the matter to the data.
  if (c->constructedCount >= 2) {
    uint32_t classSum = 0;
    uint32_t covSum = 0;
    uint32_t collections = 0;
    for (uint32_t k = 0; k < c->constructedCount; ++k) {
      ConstructedEffectFacts facts{};
      if (reader(c->constructedTable, c->constructedIndexes[k], &facts) != 0) return DecideByData(a, b, c);
      classSum += facts.classVarCount;
      covSum += facts.covariateCount;
      collections += facts.effectType == ConstructedCollection ? 1 : 0;
    }
    // p consists of classification variables alone and nothing in c has any, so no list can relate
    // them.
    if (classSum == 0 && p->covariateCount == 0 && p->classVarTotal > 0 && c->classVarTotal == 0) {
      return RelationUnrelated;
    }
    if (covSum != 0) return DecideByData(a, b, c);
    // Neither effect has covariates, and c's own classification variables are those of p; the
    // components, which are free of covariates at this point, only refine them.
    if (p->covariateCount == 0 && p->classVarTotal > 0 && c->covariateCount == 0 && c->classVarTotal > 0 &&
        ClassMultisetRelation(p, c) == RelationSame) {
      return contains;
    }
    // Past this point p has covariates and each component is a collection. Containment then needs
    // c's own covariates to equal p's.
    if (collections < c->constructedCount || p->covariateCount == 0) return DecideByData(a, b, c);
    if (c->covariateCount == 0 || CovRelation(p, c) != RelationSame || ClassMultisetRelation(p, c) > 0) {
      return DecideByData(a, b, c);
    }
    return contains;
  }

  ConstructedEffectFacts e{};
  if (reader(c->constructedTable, c->constructedIndexes[0], &e) != 0) return DecideByData(a, b, c);
  if (p->covariateCount > 0) {
    // p's covariates may match either those inside the component or those c is crossed with. When
    // they match neither, the effects are unrelated.
    const int32_t withE = M(p->covariateCodes, p->covariateCount, e.covariateIndexes, e.covariateCount);
    if (withE != RelationSame && CovRelation(p, c) != RelationSame) return RelationUnrelated;
    if (p->classVarTotal > 0) return DecideByData(a, b, c);
    if (e.covariateCount == 0 && c->covariateCount == 0) return RelationUnrelated;
    // The columns of a collection of classification variables add up to a constant in each
    // observation, so crossed with x they add up to a multiple of x: c contains p.
    if (c->covariateCount > 0 && e.effectType == ConstructedCollection && e.classVarCount > 0 &&
        e.covariateCount == 0 && CovRelation(p, c) == RelationSame) {
      return contains;
    }
    return DecideByData(a, b, c);
  }
  if (p->classVarTotal == 0) {
    // The intercept lies in the span of effects whose columns sum to a
    // constant in every observation.
    const bool spansConstant = (e.effectType == ConstructedCollection && e.classVarCount > 0) ||
                               (e.effectType == ConstructedMultimember && e.classVarCount == 1) ||
                               e.effectType == ConstructedLag ||
                               (e.effectType == ConstructedSpline && e.basis == SplineBasisBSpline);
    return spansConstant ? contains : DecideByData(a, b, c);
  }
  // From here p has classification variables and no covariates. It cannot be related to a c that
  // has no classification variable in its component or outside it.
  if (e.classVarCount == 0 && c->classVarTotal == 0) return RelationUnrelated;
  if (c->classVarTotal == 0 || c->covariateCount > 0 || e.classVarCount == 0 || e.covariateCount > 0) {
    return DecideByData(a, b, c);
  }
  // Both sides are now purely classification. Equal variables outside the component mean that c
  // contains p; anything else needs the data.
  return ClassMultisetRelation(p, c) == RelationSame ? contains : DecideByData(a, b, c);
}

}  // namespace

// Counts the items of a that b holds. A, B against A, B, C finds 2 of 2 with one left over in b:
// first in second. A, B against A finds 1 of 2 and uses up b: second in first. A, B against A, C
// finds 1 with items left on both sides: unrelated.
int32_t CompareNameSets(const void* a, int32_t na, const void* b, int32_t nb, int32_t itemWidth) {
  if (na < 1) return nb > 0 ? RelationFirstInSecond : RelationSame;
  int32_t k = 0;
  for (int32_t i = 0; i < na; ++i) {
    if (FindNameIndex(b, nb, static_cast<const char*>(a) + static_cast<int64_t>(i) * itemWidth, itemWidth) < nb) ++k;
  }
  if (k == na) return k < nb ? RelationFirstInSecond : RelationSame;
  return k < nb ? RelationUnrelated : RelationSecondInFirst;
}

// An item counts when it occurs equally often in both lists. A, B, B against A gives 1, which
// covers b: second in first. A, A against A gives 0, since 2 and 1 differ: unrelated. Two empty
// lists are the same.
int32_t CompareNameMultisets(const void* a, int32_t na, const void* b, int32_t nb, int32_t itemWidth) {
  if (na < 0) na = 0;
  if (nb < 0) nb = 0;
  int32_t k = 0;
  for (int32_t i = 0; i < na; ++i) {
    if (Occurrences(a, na, a, i, itemWidth) == Occurrences(b, nb, a, i, itemWidth)) ++k;
  }
  if (k == na) return k >= nb ? RelationSame : RelationFirstInSecond;
  return k >= nb ? RelationSecondInFirst : RelationUnrelated;
}

// A missing key returns the count, so callers test for a result below it. An empty list or a
// negative count gives 0, which passes no such test.
int32_t FindNameIndex(const void* items, int32_t count, const void* key, int32_t itemWidth) {
  if (count < 1) return count < 0 ? 0 : count;
  for (int32_t i = 0; i < count; ++i) {
    if (ItemsEqual(items, i, key, 0, itemWidth)) return i;
  }
  return count;
}

// Lists all matching pairs, so duplicates yield several: A, B, A against A gives (0, 0) and (2, 0)
// and returns 2. Either output may be null, which allows a counting call first; arrays that are
// passed need room for up to na * nb entries.
int32_t ListMatchingNames(const void* a, int32_t na, int32_t* indexesA, const void* b, int32_t nb,
                          int32_t* indexesB, int32_t itemWidth) {
  int32_t pairs = 0;
  for (int32_t i = 0; i < na; ++i) {
    for (int32_t j = 0; j < nb; ++j) {
      if (!ItemsEqual(a, i, b, j, itemWidth)) continue;
      if (indexesA != nullptr) indexesA[pairs] = i;
      if (indexesB != nullptr) indexesB[pairs] = j;
      ++pairs;
    }
  }
  return pairs;
}

// Regresses b's columns on a's by sweeping the cross-product matrix and looks at what is left. If
// a is x with x'x = 4 and b is 2x, the diagonal of b is 16 and the cross product 8, so 16 - 64 / 4
// = 0 remains and b lies in a's span. With a cross product of 6, 7 remains and the effects are
// unrelated. One call tests this direction alone; DecideByData makes the other.
int32_t TestContainmentByData(const ModelEffect* a, const ModelEffect* b, const RelationCache* cache) {
  if (cache == nullptr || cache->crossProducts == nullptr) return RelationUnrelated;
  const int32_t na = static_cast<int32_t>(a->columnCount);
  const int32_t nb = static_cast<int32_t>(b->columnCount);
  const int32_t n = na + nb;
  if (n == 0) return RelationSame;

  HostAllocator* main = MainAllocator();
  const int64_t matrixBytes = PackedSize(n) * 8;
  const int64_t workBytes = static_cast<int64_t>(2) * n * 8;
  bool ok = true;
  double* matrix = static_cast<double*>(TakeBlock(main, matrixBytes, &ok));
  char* status = static_cast<char*>(TakeBlock(main, n, &ok));
  // The block has two halves of n values: the original diagonal, and the work area handed to
  // HostSweep.
  double* diagonal = static_cast<double*>(TakeBlock(main, workBytes, &ok));
  // A failed allocation leaves this value standing, so a shortage of memory reads as unrelated.
  int32_t result = RelationUnrelated;
  if (ok) {
    // a's columns first, then b's; S is symmetric, so either order of the
    // design columns reads the cross block.
    const double* cross = cache->crossProducts;
    for (int32_t i = 0; i < n; ++i) {
      const int64_t ci = i < na ? a->firstColumn + i : b->firstColumn + (i - na);
      for (int32_t j = 0; j <= i; ++j) {
        const int64_t cj = j < na ? a->firstColumn + j : b->firstColumn + (j - na);
        matrix[PackedIndex(i, j)] = cross[PackedIndex(ci, cj)];
      }
      // Saved before the sweeps change the matrix, because the thresholds refer to each column's
      // original size.
      diagonal[i] = matrix[PackedIndex(i, i)];
      status[i] = '0';
    }
    // The answer if no column of b fails. Equal column counts are taken as the same span.
    result = na == nb ? RelationSame : RelationSecondInFirst;
    // All of a's columns are swept before the first column of b is examined; b's own columns are
    // not swept.
    for (int32_t k = 0; k < n; ++k) {
      if (k < na) {
        HostSweep(matrix, k, n, status, diagonal + n, SpanThreshold(diagonal[k]));
        continue;
      }
      // What is left of b's column after its fit on a's columns, measured
      // against the column's own size so that the answer does not depend on
      // the scale of the data.
      const double residual = matrix[PackedIndex(k, k)];
      if ((residual < 0 ? -residual : residual) > SpanThreshold(diagonal[k])) {
        result = RelationUnrelated;
        break;
      }
    }
  }
  ReleaseBlock(main, matrix, matrixBytes);
  ReleaseBlock(main, status, n);
  ReleaseBlock(main, diagonal, workBytes);
  return result;
}

// For two plain effects the covariates must agree, repeats included; x and x*x are unrelated. The
// classification variables then decide as sets: A lies in A*B, and x lies in x*A. Constructed
// components on one or both sides go to their own rules, which read the facts through `reader`.
int32_t ComputeEffectRelationWith(const ModelEffect* a, const ModelEffect* b, ConstructedFactsReader reader) {
  if (a == b) return RelationSame;
  const bool aConstructed = a->constructedCount > 0;
  const bool bConstructed = b->constructedCount > 0;
  if (!aConstructed && !bConstructed) {
    if (CovRelation(a, b) != RelationSame) return RelationUnrelated;
    return S(a->classVarList, a->classVarTotal, b->classVarList, b->classVarTotal);
  }
  if (aConstructed && bConstructed) return BothConstructed(a, b, reader);
  return OneConstructed(a, b, reader);
}

int32_t ComputeEffectRelation(const ModelEffect* a, const ModelEffect* b) {
  return ComputeEffectRelationWith(a, b, ReadConstructedEffectFacts);
}

int32_t GetCachedEffectRelation(const ModelDescription* md, int32_t i, int32_t j) {
  const int32_t count = static_cast<int32_t>(md->modelEffectCount);
  if (i < 0 || j < 0 || i >= count || j >= count) return RelationUnrelated;
  const ModelEffect* ei = &md->modelEffects[i];
  const ModelEffect* ej = &md->modelEffects[j];
  // The cache may hang on either effect, and both indexes must lie inside the size it was made
  // for. Otherwise the relation is computed anew at each call.
  RelationCache* cache = ei->relationCache != nullptr ? ei->relationCache : ej->relationCache;
  const bool cached = cache != nullptr && cache->relations != nullptr && i < cache->effectCount &&
                      j < cache->effectCount;
  const int64_t width = cached ? cache->effectCount : 0;
  if (cached && cache->relations[i * width + j] != RelationUnknown) return cache->relations[i * width + j];
  const int32_t relation = ComputeEffectRelation(ei, ej);
  if (cached) {
    cache->relations[i * width + j] = relation;
    const bool contained = relation == RelationFirstInSecond || relation == RelationSecondInFirst;
    // The opposite cell is filled as well. The two containment codes are negatives of each other,
    // so a containment changes its sign there, while the other relations hold in both directions.
    cache->relations[j * width + i] = contained ? -relation : relation;
  }
  return relation;
}

// One cache is shared by all effects of the model. The cross products are kept by pointer, so the
// matrix must stay valid as long as relations are asked for.
int32_t AttachRelationCache(ModelDescription* md, const double* crossProducts, HostAllocator* allocator) {
  const int32_t count = static_cast<int32_t>(md->modelEffectCount);
  auto* cache = static_cast<RelationCache*>(TakeBlock(allocator, sizeof(RelationCache)));
  if (cache == nullptr) return RcNoMemory;
  const int64_t bytes = static_cast<int64_t>(count) * count * 4;
  if (bytes > 0) {
    cache->relations = static_cast<int32_t*>(TakeBlock(allocator, bytes));
    if (cache->relations == nullptr) return RcNoMemory;
    // GetCachedEffectRelation computes a cell just when it holds this mark, so the table must be
    // filled before use.
    for (int64_t k = 0; k < static_cast<int64_t>(count) * count; ++k) cache->relations[k] = RelationUnknown;
  }
  cache->crossProducts = crossProducts;
  cache->effectCount = count;
  // The effects receive the cache last, so after a failed allocation they still hold whatever they
  // had before.
  for (int32_t e = 0; e < count; ++e) md->modelEffects[e].relationCache = cache;
  return 0;
}
