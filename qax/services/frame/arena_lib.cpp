// Library 190: arenas of zero-filled blocks carved from chunks. A block
// larger than the chunk size gets a chunk of its own.
#include "qax/services/frame/arena_lib.h"

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "qax/services/frame/handle_registry.h"

namespace qax::arena {

namespace {

constexpr int64_t kDefaultChunk = 4096;
// Bounds a block's size so that adding 7 to round it up cannot overflow.
constexpr int64_t kLargestRequest = int64_t{1} << 40;

class Arena {
 public:
  explicit Arena(int64_t chunkSize) : chunkSize_(chunkSize > 0 ? chunkSize : kDefaultChunk) {}

  // Null when the system refuses the chunk; *request receives its size.
  void* allocate(int64_t size, int64_t* request) {
    // Rounds up to a multiple of 8, which keeps each block's offset in its chunk a multiple of 8:
    // 13 becomes 16, and 16 stays 16.
    const int64_t rounded = (size + 7) / 8 * 8;
    // Only the newest chunk is carved. With 4000 of 4096 bytes used, a request for 100 rounds to
    // 104 and opens a new chunk; the 96 bytes left over stay unused.
    if (chunks_.empty() || used_ + rounded > chunkBytes_) {
      const int64_t bytes = rounded > chunkSize_ ? rounded : chunkSize_;
      *request = bytes;
      // The trailing () zeroes the chunk. The fields change only after success, so a refused chunk
      // leaves the arena as it was.
      std::unique_ptr<std::byte[]> chunk(new (std::nothrow) std::byte[static_cast<size_t>(bytes)]());
      if (chunk == nullptr) return nullptr;
      chunks_.push_back(std::move(chunk));
      chunkBytes_ = bytes;
      used_ = 0;
    }
    void* block = chunks_.back().get() + used_;
    used_ += rounded;
    return block;
  }

  // Frees the chunks, so every block handed out before is invalid; the handle and chunk size stay.
  void reset() {
    chunks_.clear();
    chunkBytes_ = 0;
    used_ = 0;
  }

 private:
  int64_t chunkSize_;
  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  int64_t chunkBytes_ = 0;
  int64_t used_ = 0;
};

HandleRegistry<Arena, Fault>& arenas() {
  static HandleRegistry<Arena, Fault> r;
  return r;
}
int64_t g_lastRequest = 0;  // under the registry's mutex

HostArena* ArenaCreate(HostArena*, int64_t chunkSize) {
  auto& r = arenas();
  std::lock_guard lock(r.mutex());
  // Counts the Arena object alone, since its first chunk is taken by the first allocation.
  g_lastRequest = static_cast<int64_t>(sizeof(Arena));
  if (r.fires(Fault::Create)) return nullptr;
  return static_cast<HostArena*>(r.add(std::make_unique<Arena>(chunkSize)));
}

int32_t ArenaReset(HostArena* handle, int32_t, int32_t) {
  auto& r = arenas();
  std::lock_guard lock(r.mutex());
  Arena* arena = r.find(handle);
  if (arena == nullptr) return HostStatusRefused;
  arena->reset();
  return 0;
}

int32_t ArenaDelete(HostArena* handle) {
  auto& r = arenas();
  std::lock_guard lock(r.mutex());
  return r.remove(handle) ? 0 : HostStatusRefused;
}

void* ArenaAlloc(HostArena* handle, int64_t size) {
  auto& r = arenas();
  std::lock_guard lock(r.mutex());
  Arena* arena = r.find(handle);
  // Refused calls return before fires, so they don't use up an armed skip count.
  if (arena == nullptr || size < 1 || size > kLargestRequest) return nullptr;
  if (r.fires(Fault::Alloc)) {
    g_lastRequest = size;
    return nullptr;
  }
  // The last request changes only when a new chunk is needed, and is then the chunk's size, not
  // the block's.
  return arena->allocate(size, &g_lastRequest);
}

int64_t ArenaLastRequest() {
  std::lock_guard lock(arenas().mutex());
  return g_lastRequest;
}

const HostArenaLibVector kArenaLib = {&ArenaCreate, &ArenaReset, &ArenaDelete, &ArenaAlloc, &ArenaLastRequest};

}  // namespace

// These four take the registry's mutex themselves, so a caller must not already hold it.
void FailNext(Fault fault, int skip) { arenas().arm(fault, skip); }
void ClearFaults() { arenas().clearFaults(); }
std::size_t LiveArenas() { return arenas().size(); }
void ReleaseAll() { arenas().clear(); }

}  // namespace qax::arena

const HostArenaLibVector* QaxArenaLib() { return &qax::arena::kArenaLib; }
