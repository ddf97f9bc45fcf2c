// Allocator objects and work pools of the stand-in host.
//
// Every block comes back zero-filled, whatever the flags. The main and the
// second allocator are step-scoped: what a step leaves allocated is freed
// when the step ends, and counted so that tests can see it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "host/host_root.h"

namespace qax {

class Allocators;

struct TrackedAllocator {
  HostAllocator header;  // first member: the module sees a HostAllocator
  Allocators* owner;
  bool isPool;
  std::map<void*, int64_t> blocks;
  int64_t liveBytes = 0;
};

class Allocators {
 public:
  Allocators();
  ~Allocators();
  HostAllocator* main() { return &main_->header; }
  HostAllocator* second() { return &second_->header; }
  HostAllocator* createPool();
  void destroyPool(HostAllocator* pool);
  void* reallocate(HostAllocator* allocator, void* block, int64_t newSize);

  // Frees what the step left in the step-scoped allocators and pools;
  // returns the number of blocks that were still live.
  int64_t releaseStep();
  int64_t liveBlocks() const;
  int32_t livePools() const { return static_cast<int32_t>(pools_.size()); }
  int64_t livePoolBlocks() const;
  // Allocations that succeed before every later one fails (-1: never fail).
  void failAfter(int64_t successes) { failAfter_ = successes; }
  // The allocations still to succeed: 0 once the plan refused one.
  int64_t failsAfter() const { return failAfter_; }
  // The blocks handed out since the allocators were made, so that a test
  // can fail each of a step's allocations in turn.
  int64_t blocksMade() const { return blocksMade_; }

  static void* allocate(HostAllocator* self, int64_t size, uint32_t flags);
  static void release(HostAllocator* self, void* block, int64_t size, int32_t code);

 private:
  std::unique_ptr<TrackedAllocator> makeAllocator(bool pool);
  std::unique_ptr<TrackedAllocator> main_;
  std::unique_ptr<TrackedAllocator> second_;
  std::vector<std::unique_ptr<TrackedAllocator>> pools_;
  int64_t failAfter_ = -1;
  int64_t blocksMade_ = 0;
};

}  // namespace qax
