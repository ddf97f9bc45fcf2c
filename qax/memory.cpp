#include "qax/memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace qax {

namespace {
const HostAllocatorSlots kSlots = {&Allocators::allocate, &Allocators::release};
constexpr int64_t kLargestBlock = int64_t{1} << 40;

// The blocks of a pass over the data (a row block's slots and scratch:
// 1,024 rows of a few bytes per model column, 1 to 30 MB) are made and
// freed again by every pass. Left to the C library's sliding threshold,
// whether such a block is served from the heap or mapped afresh, every
// page faulted in again on each pass, depends on the largest block freed
// before it: a 2 MB text buffer of the data set's reader put the line
// between 256 and 257 model effects, and the step's reading thread spent
// a fifth more time on faults above it. A fixed threshold at the library's
// largest keeps blocks up to 32 MB in the heap, reused pass after pass,
// and a top of the heap up to 64 MB is kept rather than handed back and
// faulted in again. Larger blocks are mapped and unmapped as before.
constexpr int kMappedBlockThreshold = 32 << 20;
constexpr int kKeptHeapTop = 64 << 20;

void SettleHeapThresholds() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, kMappedBlockThreshold);
    mallopt(M_TRIM_THRESHOLD, kKeptHeapTop);
  });
}
}  // namespace

Allocators::Allocators() : main_(makeAllocator(false)), second_(makeAllocator(false)) { SettleHeapThresholds(); }

Allocators::~Allocators() { releaseStep(); }

std::unique_ptr<TrackedAllocator> Allocators::makeAllocator(bool pool) {
  auto a = std::make_unique<TrackedAllocator>();
  a->header.slots = &kSlots;
  a->owner = this;
  a->isPool = pool;
  return a;
}

void* Allocators::allocate(HostAllocator* self, int64_t size, uint32_t) {
  auto* a = reinterpret_cast<TrackedAllocator*>(self);
  Allocators* owner = a->owner;
  if (size < 0 || size > kLargestBlock) return nullptr;
  if (owner->failAfter_ == 0) return nullptr;
  if (owner->failAfter_ > 0) --owner->failAfter_;
  void* block = std::calloc(1, size == 0 ? 1 : static_cast<size_t>(size));
  if (block == nullptr) return nullptr;
  // The block's record may not fit either: the caller sees null, as for a
  // block that does not fit.
  try {
    a->blocks[block] = size;
  } catch (const std::bad_alloc&) {
    std::free(block);
    return nullptr;
  }
  a->liveBytes += size;
  ++owner->blocksMade_;
  return block;
}

void Allocators::release(HostAllocator* self, void* block, int64_t, int32_t) {
  auto* a = reinterpret_cast<TrackedAllocator*>(self);
  if (block == nullptr) return;
  auto it = a->blocks.find(block);
  if (it == a->blocks.end()) return;  // not ours: never free a stranger's block
  a->liveBytes -= it->second;
  a->blocks.erase(it);
  std::free(block);
}

void* Allocators::reallocate(HostAllocator* allocator, void* block, int64_t newSize) {
  auto* a = reinterpret_cast<TrackedAllocator*>(allocator);
  void* fresh = allocate(allocator, newSize, 0);
  if (fresh == nullptr || block == nullptr) return fresh;
  auto it = a->blocks.find(block);
  if (it != a->blocks.end()) {
    std::memcpy(fresh, block, static_cast<size_t>(std::min(it->second, newSize)));
    release(allocator, block, it->second, 4);
  }
  return fresh;
}

HostAllocator* Allocators::createPool() {
  if (failAfter_ == 0) return nullptr;
  try {
    pools_.push_back(makeAllocator(true));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &pools_.back()->header;
}

void Allocators::destroyPool(HostAllocator* pool) {
  for (auto it = pools_.begin(); it != pools_.end(); ++it) {
    if (&(*it)->header == pool) {
      for (auto& [block, size] : (*it)->blocks) std::free(block);
      pools_.erase(it);
      return;
    }
  }
}

int64_t Allocators::liveBlocks() const {
  int64_t n = static_cast<int64_t>(main_->blocks.size() + second_->blocks.size());
  for (const auto& p : pools_) n += static_cast<int64_t>(p->blocks.size());
  return n;
}

int64_t Allocators::livePoolBlocks() const {
  int64_t n = 0;
  for (const auto& p : pools_) n += static_cast<int64_t>(p->blocks.size());
  return n;
}

int64_t Allocators::releaseStep() {
  const int64_t live = liveBlocks();
  for (TrackedAllocator* a : {main_.get(), second_.get()}) {
    for (auto& [block, size] : a->blocks) std::free(block);
    a->blocks.clear();
    a->liveBytes = 0;
  }
  for (auto& p : pools_) {
    for (auto& [block, size] : p->blocks) std::free(block);
  }
  pools_.clear();
  return live;
}

}  // namespace qax
