// The item list of the fitted-model item cache and the routines that every
// file of the cache shares: the size guard of the packed matrices, the
// list's operations and the filing of an item on its first request. The
// request dispatcher (item_requests.cpp) and the producers both call these;
// nothing here calls a producer except the one it is handed.
#include "estimation/item_cache_internal.h"

#include <initializer_list>

#include "common/allocation.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "design/design_context.h"
#include "estimation/estimation_messages.h"
#include "estimation/item_cache.h"
#include "estimation/item_producers.h"
#include "estimation/shifted_columns.h"
#include "host/module_access.h"

namespace {

// Byte size above which the packed cross-product matrix is refused.
constexpr double kLargestPackedBytes = 2104533974.06;

}  // namespace

// Checks the bytes of a packed symmetric matrix of order n: n(n+1)/2 doubles of 8 bytes, hence
// 4n(n+1). Order 22937 needs 2104515624 bytes and passes; 22938 is refused. The product is formed
// in double so that a huge n cannot overflow an integer.
void GuardPackedSize(int64_t n) {
  const auto order = static_cast<double>(n);
  if (4.0 * order * (order + 1.0) > kLargestPackedBytes) {
    HostPutMessage(MsgGroupAnalysis, MsgItemTooLarge);
    HostEndProcedure(RcOutputFailure, 0);
  }
}

// ---- the item list ----------------------------------------------------------

ModelItem* FindItem(const DesignContext* dc, uint32_t code) {
  // An entry whose producer is still running is found too, with null itemData, so a non-null
  // result does not prove that the data exist.
  for (ModelItem* item = dc->itemCache.modelItems; item != nullptr; item = item->next) {
    if (item->itemCode == code) return item;
  }
  return nullptr;
}

// The entry is not yet in the list. On null, `data` has not been released and is still the
// caller's.
ModelItem* NewItem(DesignContext* dc, uint32_t code, void* data) {
  auto* item = static_cast<ModelItem*>(TakeBlock(CacheAllocator(dc), sizeof(ModelItem), AllocZeroed));
  if (item == nullptr) return nullptr;
  item->itemCode = code;
  item->itemData = data;
  item->next = nullptr;
  return item;
}

void LinkItem(DesignContext* dc, ModelItem* item) {
  // A non-null next would splice a foreign chain onto the list.
  CHECK_INVARIANT(item->next == nullptr);
  ModelItem** tail = &dc->itemCache.modelItems;
  while (*tail != nullptr) {
    // An item that is already last also has a null next, so only this check stops it from being
    // linked to itself, which would make every later walk endless.
    CHECK_INVARIANT(*tail != item);
    tail = &(*tail)->next;
  }
  *tail = item;
}

ModelItem* AppendItem(DesignContext* dc, uint32_t code, void* data) {
  ModelItem* item = NewItem(dc, code, data);
  if (item != nullptr) LinkItem(dc, item);
  return item;
}

// Frees the list entry alone; itemData is left to the caller, who must have saved the pointer if
// it is still needed.
void DropItem(DesignContext* dc, ModelItem* item) {
  bool linked = false;
  // Walking the links rather than the items lets the head be removed like any other entry.
  for (ModelItem** link = &dc->itemCache.modelItems; *link != nullptr; link = &(*link)->next) {
    if (*link == item) {
      *link = item->next;
      linked = true;
      break;
    }
  }
  CHECK_INVARIANT(linked);
  ReleaseCacheBlock(dc, item);
}

namespace {

void ReleaseTransformArrays(DesignContext* dc, ShiftTransform* t) {
  for (void* block : {static_cast<void*>(t->columnStart), static_cast<void*>(t->entryRow),
                      static_cast<void*>(t->entryValue), static_cast<void*>(t->rowStart),
                      static_cast<void*>(t->rowColumn), static_cast<void*>(t->rowValue),
                      static_cast<void*>(t->targets)}) {
    ReleaseCacheBlock(dc, block);
  }
}

}  // namespace

void ReleaseItemData(DesignContext* dc, uint32_t code, void* data) {
  if (data == nullptr) return;
  // These two kinds own further blocks, which must go first because their pointers are stored in
  // the block released last.
  if (code == ItemSweepRecord) {
    auto* record = static_cast<EstimabilityRecord*>(data);
    ReleaseCacheBlock(dc, record->generator);
    ReleaseCacheBlock(dc, record->pivotSwept);
  }
  if (code == kShiftTransformItem) ReleaseTransformArrays(dc, static_cast<ShiftTransform*>(data));
  ReleaseCacheBlock(dc, data);
}

void UnfileItem(DesignContext* dc, uint32_t code) {
  ModelItem* item = FindItem(dc, code);
  if (item == nullptr) return;
  // Read before DropItem, which frees the entry holding the pointer.
  void* data = item->itemData;
  DropItem(dc, item);
  ReleaseItemData(dc, code, data);
}

// Replaces what is filed under the code, so pointers to the earlier data become stale. If no entry
// can be allocated the result is null and `data` stays with the caller.
void* StoreItem(DesignContext* dc, uint32_t code, void* data) {
  ModelItem* item = FindItem(dc, code);
  if (item == nullptr) return AppendItem(dc, code, data) != nullptr ? data : nullptr;
  // Storing the same pointer again must not release it, or the list would keep a freed block.
  if (item->itemData != data) {
    ReleaseItemData(dc, code, item->itemData);
    item->itemData = data;
  }
  return data;
}

void FreeItemList(DesignContext* dc) {
  ModelItem* item = dc->itemCache.modelItems;
  while (item != nullptr) {
    // Saved now because the entry is freed before the loop advances.
    ModelItem* next = item->next;
    ReleaseItemData(dc, item->itemCode, item->itemData);
    ReleaseCacheBlock(dc, item);
    item = next;
  }
  dc->itemCache.modelItems = nullptr;
  dc->itemCache.sumsShift = nullptr;
}

// ---- items made on first request ----------------------------------------------

namespace {

// slot -1: a maker without a producer slot.
void* RunProducer(DesignContext* dc, int32_t slot, ModelItemProducerFn direct) {
  // A callback filled into the slot takes precedence over `direct`, which serves an empty slot or
  // slot -1.
  const HostCallback* entry = slot >= 0 ? dc->itemCache.itemProducers[slot] : nullptr;
  return entry != nullptr ? CallbackFunction<ModelItemProducerFn>(entry)(dc) : direct(dc);
}

}  // namespace

void* ProducedItem(DesignContext* dc, uint32_t code, int32_t slot, ModelItemProducerFn direct) {
  ModelItem* item = FindItem(dc, code);
  if (item != nullptr) return item->itemData;
  // Filed before the producer runs, so a nested request for the same code gets null instead of
  // recursing without end. The producer must not unfile this code, since `item` is used again
  // afterwards.
  item = AppendItem(dc, code, nullptr);
  if (item == nullptr) return nullptr;
  void* data = RunProducer(dc, slot, direct);
  if (data == nullptr) {
    // Without this the empty entry would answer later requests with null; dropping it lets the
    // next one run the producer again.
    DropItem(dc, item);
    return nullptr;
  }
  item->itemData = data;
  return data;
}
