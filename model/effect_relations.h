// Containment of model effects, and the small comparisons of code arrays
// that it and the coefficient matrices use.
//
// A relation value says how the first of two things stands to the second:
// 0 the same, -1 the first is contained in the second, 1 the second in the
// first, 999 unrelated. Effects are compared from their covariate,
// classification and constructed-component lists; when those do not settle
// it, the design's cross-product matrix decides whether one effect's columns
// lie in the span of the other's, which needs a relation cache attached to
// the effects (without one the answer is 999).
#pragma once

#include <cstdint>

#include "host/host_root.h"
#include "model/model_description.h"

enum EffectRelation : int32_t {
  RelationSame = 0,
  RelationFirstInSecond = -1,
  RelationSecondInFirst = 1,
  RelationUnrelated = 999
};

// Entry of RelationCache::relations not computed yet.
constexpr int32_t RelationUnknown = -99;

// The relation cache of a model's effects, reached from each ModelEffect's
// relationCache. crossProducts is the packed symmetric cross-product matrix
// of all design columns in the design's column order; relations holds
// effectCount rows of effectCount entries, row i for model effect i.
struct RelationCache {
  const double* crossProducts;
  int32_t* relations;
  int32_t effectCount;
};

// Relation of model effects a and b of one model description.
int32_t ComputeEffectRelation(const ModelEffect* a, const ModelEffect* b);

// The same, reading the constructed components through `reader`.
int32_t ComputeEffectRelationWith(const ModelEffect* a, const ModelEffect* b, ConstructedFactsReader reader);

// Whether b's design columns lie in the span of a's: 0 the same span and
// column count, 1 b's in a's, 999 not (or no cache, or its work blocks
// cannot be had, which is reported).
int32_t TestContainmentByData(const ModelEffect* a, const ModelEffect* b, const RelationCache* cache);

// Relation of model effects i and j through md's relation cache: a known
// entry is returned, otherwise it is computed and stored at (i, j), and at
// (j, i) negated for -1 and 1, as it is for 0 and 999. Without a cache
// (on either effect) the relation is computed every time.
int32_t GetCachedEffectRelation(const ModelDescription* md, int32_t i, int32_t j);

// Library surface: no caller in the step (its tests use it).
// Makes a relation cache over `crossProducts` from `allocator` (zero-filled
// blocks), with every entry unknown, and attaches it to every model effect
// of md. The matrix must outlive the cache. 0, or 1016 (reported).
int32_t AttachRelationCache(ModelDescription* md, const double* crossProducts, HostAllocator* allocator);

// Set relation of the items of a and b (compared by their bytes).
int32_t CompareNameSets(const void* a, int32_t na, const void* b, int32_t nb, int32_t itemWidth);

// Multiset relation of the items of a and b: x against x*x is unrelated.
int32_t CompareNameMultisets(const void* a, int32_t na, const void* b, int32_t nb, int32_t itemWidth);

// Index of the first item equal to key; count when there is none.
int32_t FindNameIndex(const void* items, int32_t count, const void* key, int32_t itemWidth);

// Number of pairs (i, j) with a[i] equal to b[j]; the pairs go, i ascending
// then j ascending, into the index arrays that are given.
int32_t ListMatchingNames(const void* a, int32_t na, int32_t* indexesA, const void* b, int32_t nb,
                          int32_t* indexesB, int32_t itemWidth);
