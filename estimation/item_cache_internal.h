// The item list of the fitted-model item cache as the cache's own files
// reach it: the blocks of the design context's pass allocator, the fit's
// dimensions, the private item codes and the list's operations. Callers
// outside the cache use item_cache.h and item_producers.h.
//
// Every block here comes from the design context's pass allocator (the
// analysis's per-response work pool). Request 3 releases the blocks that
// request 10 filed like the cache's own, so they must come from there too.
// A block that cannot be had is reported by TakeBlock's rule and the
// request answers null without filing anything; its caller turns that
// into 1016.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/allocation.h"
#include "design/design_context.h"
#include "estimation/item_cache.h"
#include "estimation/item_producers.h"
#include "numerics/packed_index.h"

// Relative pivot tolerance: a diagonal times this, 2^-53 x 1e7.
constexpr double kRelativeTolerance = 1.110223024625157e-09;

inline int64_t PackedBytes(int64_t n) { return 8 * RowStart(n); }

inline HostAllocator* CacheAllocator(const DesignContext* dc) { return dc->environment->passAllocator; }

inline void ReleaseCacheBlock(DesignContext* dc, void* block) {
  if (block != nullptr) AllocatorFree(CacheAllocator(dc), block, -1);
}

inline double* TakeDoubles(DesignContext* dc, int64_t count) {
  return static_cast<double*>(TakeBlock(CacheAllocator(dc), 8 * count, AllocArray));
}

inline double* CopyDoubles(DesignContext* dc, const double* source, int64_t count) {
  double* copy = TakeDoubles(dc, count);
  if (copy != nullptr && count > 0) std::memcpy(copy, source, 8 * static_cast<size_t>(count));
  return copy;
}

inline int32_t FitColumns(const DesignContext* dc) { return dc->itemCache.fitColumnCount; }
inline int32_t FitResponses(const DesignContext* dc) { return dc->itemCache.fitResponseCount; }
inline int64_t FitOrder(const DesignContext* dc) { return static_cast<int64_t>(FitColumns(dc)) + FitResponses(dc); }

// Ends the procedure when a packed matrix of order n would be too large.
void GuardPackedSize(int64_t n);

// Private codes of the item list: the sums as the pass formed them, and
// their sweep with the reference diagonals. RequestModelItem answers null
// for them; they are reached through the functions of item_cache.h.
constexpr uint32_t kShiftedSumsItem = 0x100;
constexpr uint32_t kShiftedSweepItem = 0x101;
// The map back of the shifted sweep (a ShiftTransform), filed with item 12.
constexpr uint32_t kShiftTransformItem = 0x102;
// A fit's second pass (estimation/refined_fit.h), each block packed of
// order q + 1: C as a caller's pass formed it over the observations of the
// sums it filed; the row factor T, filed for such a caller when the fit
// wants C and no C is filed; the refined factor R.
constexpr uint32_t kRefinementSumsItem = 0x103;
constexpr uint32_t kRowFactorItem = 0x104;
constexpr uint32_t kRefinedFactorItem = 0x105;

// ---- the item list (item_cache.cpp) ------------------------------------------

ModelItem* FindItem(const DesignContext* dc, uint32_t code);
// A zero-filled entry, not yet in the list.
ModelItem* NewItem(DesignContext* dc, uint32_t code, void* data);
void LinkItem(DesignContext* dc, ModelItem* item);
ModelItem* AppendItem(DesignContext* dc, uint32_t code, void* data);
// Takes an entry whose producer failed out of the list and releases it.
void DropItem(DesignContext* dc, ModelItem* item);
void ReleaseItemData(DesignContext* dc, uint32_t code, void* data);
// Takes the entry of `code` out of the list and releases it with its data.
void UnfileItem(DesignContext* dc, uint32_t code);
void* StoreItem(DesignContext* dc, uint32_t code, void* data);
// Releases every entry with its data and leaves the list empty.
void FreeItemList(DesignContext* dc);
// The data of a code that a producer makes: filed on first request, made
// by the producer bound in producer slot `slot` or, without one (or with
// slot -1), by `direct`. The entry is appended before the producer runs, so
// the list keeps the order of first requests; it is taken out again when
// the producer fails.
void* ProducedItem(DesignContext* dc, uint32_t code, int32_t slot, ModelItemProducerFn direct);

// ---- the sums about the shifts (shifted_sums.cpp) -------------------

// The sums the sweep starts from and their shift (null when the columns
// were taken as they are): the pass's shifted sums, or a caller's item 0.
const double* SweepSource(DesignContext* dc, const double** shift);
// Item 0: the sums of the columns as they are.
void* MakeRestoredCrossProducts(DesignContext* dc);
// The shifts of this pass: the values of the first observation it adds,
// found again for every fit (a domain level's values may lie far from the
// whole sample's first). The array itself is the design's, made once.
// False after a reported shortage.
bool MakeColumnShift(DesignContext* dc, double* row);

// ---- items 1 and 12 (swept_items.cpp) ---------------------------------------------

// Sweeps a copy of the sums (about the shifts) on the design
// pivots 0..q-1 in order, each with the tolerance of its reference
// diagonal, and files what is missing of: the swept copy with the
// reference diagonals (the shifted sweep), the copy carried back to the
// columns as they are (item 1), the estimability record (item 12) with the
// map back.
void* SweptItem(DesignContext* dc, uint32_t code);
// The designs of the cache's own cross-product pass in blocks: dc, then
// the designs that its next callback requires usable (at most
// kMostRowBlockDesigns). 0 when the pass cannot run in blocks (callbacks
// of the weight or responses, another next callback; dense rows unless
// `denseRows` says the pass keeps them, and then those of more than 128
// doubles).
int32_t CrossProductDesigns(DesignContext* dc, DesignContext** designs, bool denseRows);
// After the sweep of the design pivots (pivotSwept) of `sums` about
// `shift`: where the fit loses digits (FitNeedsRefinement) and it has one
// response, the refined factor from C, which the cache's own pass forms
// for its own sums and a caller files with its sums (else, with
// kRowFactorWantedFlag, the row factor is filed for the caller's pass),
// filed and applied to `swept`: its G block, estimates and error SS. A
// refined factor already filed is applied again. False after a shortage.
bool RefineShiftedSweep(DesignContext* dc, const double* sums, const double* shift, const double* reference,
                        const int32_t* pivotSwept, double* swept);
// Item 2 from the row of response `index` on (0 for an index below 1),
// filed on first request; null when it cannot be had.
double* EstimatesOf(DesignContext* dc, int32_t index);
