// Level nodes, level tables in ORDER= order, the sorted look-up and the
// ranges of covariates. See level_tables.h for the contracts.
#include "design/level_tables.h"

#include <cstring>

#include "common/allocation.h"
#include "common/invariant.h"
#include "common/text_utils.h"
#include "host/module_access.h"
#include "numerics/missing_values.h"
#include "numerics/sorting.h"

namespace {

constexpr double LargestDouble = 1.7976931348623157e308;

char* KeyOf(LevelRecord* node) { return reinterpret_cast<char*>(node) + LevelRecordKeyOffset; }

void LeftJustify(char* text, uint32_t width) {
  if (width > 0) JustifyText(text, static_cast<int32_t>(width), 'L', nullptr, nullptr);
}

int32_t CompareBytes(const uint8_t* a, uint32_t lengthA, const uint8_t* b, uint32_t lengthB) {
  const uint32_t n = lengthA < lengthB ? lengthA : lengthB;
  const int c = n > 0 ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return lengthA < lengthB ? -1 : lengthA > lengthB ? 1 : 0;
}

// One part of a sort key code: the letter and its direction.
struct SortPart {
  char letter;
  bool descending;
};

SortPart ParseKeyCode(const char* code) {
  SortPart part{'\0', false};
  if (code == nullptr) return part;
  if (*code == '-') {
    part.descending = true;
    ++code;
  }
  part.letter = *code;
  return part;
}

int32_t CompareSigned64(const uint8_t* a, const uint8_t* b) {
  int64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  return x < y ? -1 : x > y ? 1 : 0;
}

int32_t CompareDoubles(const uint8_t* a, const uint8_t* b) {
  double x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  const bool mx = IsMissingValue(x), my = IsMissingValue(y);
  if (mx || my) return mx && my ? 0 : mx ? -1 : 1;
  return x < y ? -1 : x > y ? 1 : 0;
}

int32_t CompareUnsignedBytes(const uint8_t* a, const uint8_t* b, int32_t length) {
  if (length <= 0) return 0;
  const int c = std::memcmp(a, b, static_cast<size_t>(length));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The comparison of one part over the key that starts at `a` and `b`.
int32_t ComparePart(char letter, const uint8_t* a, const uint8_t* b, int32_t length) {
  switch (letter) {
    case 'L':
      return CompareSigned64(a, b);
    case 'D':
      return CompareDoubles(a, b);
    case 'S':
      return CompareUnsignedBytes(a, b, length);
    default:
      return 0;
  }
}

// True when the record at j must move behind the record at k.
bool OutOfOrder(const uint8_t* j, const uint8_t* k, SortPart first, SortPart second, int32_t keyLength) {
  int32_t c;
  SortPart deciding = first;
  if (first.letter == 'X') {
    uint64_t x, y;
    std::memcpy(&x, j, 8);
    std::memcpy(&y, k, 8);
    c = x < y ? -1 : x > y ? 1 : 0;
    if (c == 0) {
      deciding = second;
      c = ComparePart(second.letter, j + 8, k + 8, keyLength - 8);
    }
  } else {
    c = ComparePart(first.letter, j, k, keyLength);
  }
  return deciding.descending ? c < 0 : c > 0;
}

void SwapBytes(uint8_t* a, uint8_t* b, int32_t stride, uint8_t* scratch) {
  std::memcpy(scratch, a, static_cast<size_t>(stride));
  std::memcpy(a, b, static_cast<size_t>(stride));
  std::memcpy(b, scratch, static_cast<size_t>(stride));
}

int32_t RoundUp8(int32_t n) { return (n + 7) / 8 * 8; }

// The sort record layout for one order letter.
struct SortPlan {
  int32_t keyLength;
  int32_t stride;
  const char* first;
  const char* second;
};

bool PlanSort(char letter, bool descending, bool numeric, uint32_t width, uint32_t rawLength, SortPlan* plan) {
  const auto w = static_cast<int32_t>(width);
  const auto r = static_cast<int32_t>(rawLength);
  plan->second = nullptr;
  switch (letter) {
    case 'D':
      *plan = {8, 8, descending ? "-L" : "L", nullptr};
      return true;
    case 'F':
      *plan = {8, 8, descending ? "L" : "-L", nullptr};
      return true;
    case 'I':
      if (numeric) {
        *plan = {8, 8, descending ? "-D" : "D", nullptr};
      } else {
        *plan = {r, r, descending ? "-S" : "S", nullptr};
      }
      return true;
    case 'M':
      *plan = {w, w, descending ? "-S" : "S", nullptr};
      return true;
    case 'X':
      *plan = {w + 8, RoundUp8(w + 8), descending ? "X" : "-X", descending ? "-S" : "S"};
      return true;
    case 'Y':
      *plan = {16, 16, descending ? "X" : "-X", descending ? "-L" : "L"};
      return true;
    case 'Z':
      if (numeric) {
        *plan = {16, 16, descending ? "X" : "-X", descending ? "-D" : "D"};
      } else {
        *plan = {r + 8, RoundUp8(r + 8), descending ? "X" : "-X", descending ? "-S" : "S"};
      }
      return true;
    default:
      return false;
  }
}

// Writes the sort record of one level node.
void FillSortRecord(uint8_t* record, char letter, bool numeric, const LevelRecord* node, const char* key,
                    uint32_t width, int32_t keyLength) {
  auto put8 = [&](int32_t at, const void* value) { std::memcpy(record + at, value, 8); };
  auto rawInto = [&](int32_t at, int32_t length) {
    if (numeric) {
      put8(at, &node->raw.number);
    } else if (length > 0 && node->raw.bytes != nullptr) {
      const int32_t n = static_cast<int32_t>(node->rawLength) < length ? static_cast<int32_t>(node->rawLength) : length;
      std::memcpy(record + at, node->raw.bytes, static_cast<size_t>(n));
    }
  };
  switch (letter) {
    case 'D':
      put8(0, &node->firstAppearance);
      break;
    case 'F':
      put8(0, &node->frequency);
      break;
    case 'I':
      rawInto(0, keyLength);
      break;
    case 'M':
      std::memcpy(record, key, width);
      break;
    case 'X':
      put8(0, &node->frequency);
      std::memcpy(record + 8, key, width);
      break;
    case 'Y':
      put8(0, &node->frequency);
      put8(8, &node->firstAppearance);
      break;
    case 'Z':
      put8(0, &node->frequency);
      rawInto(8, keyLength - 8);
      break;
    default:
      break;
  }
}

}  // namespace

int64_t LevelFrequencyOf(double f) {
  // 2^63 itself does not fit a signed 64-bit count.
  if (IsMissingValue(f) || !(f >= 1.0) || !(f < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(f);
}


namespace {

// A hash of a formatted text, eight bytes at a time.
inline uint64_t HashText(const uint8_t* text, uint32_t length) {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  for (; length >= 8; length -= 8, text += 8) {
    uint64_t word;
    std::memcpy(&word, text, 8);
    h = (h ^ word) * 0xff51afd7ed558ccdull;
  }
  for (uint32_t i = 0; i < length; ++i) h = (h ^ text[i]) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

// The fewest slots of a node cache.
constexpr uint32_t kFewestRecentLevelSlots = 16;

// Grows the node cache to twice the levels (and one more) the tree holds,
// a power of two within the bounds; the old slots are dropped.
void GrowRecentLevels(HostAllocator* pool, LevelNodeCache* recent, uint32_t levelCount) {
  const uint32_t slots = recent->nodes != nullptr ? recent->mask + 1 : 0;
  // An empty tree needs no cache: its first value is found at once (a
  // variable of one level, its raw value remembered, never asks again).
  if (levelCount == 0) return;
  if (slots >= kMostRecentLevelSlots || (slots != 0 && levelCount < slots / 2)) return;
  uint32_t wanted = kFewestRecentLevelSlots;
  while (wanted < kMostRecentLevelSlots && wanted / 2 <= levelCount) wanted *= 2;
  if (wanted <= slots) return;
  auto* nodes = static_cast<LevelRecord**>(
      TakeQuietBlock(pool, static_cast<int64_t>(sizeof(LevelRecord*)) * wanted));
  if (nodes == nullptr) return;
  recent->nodes = nodes;
  recent->mask = wanted - 1;
}

}  // namespace

int32_t AddLevelValue(HostAllocator* pool, LevelTree* tree, char* formatted, uint32_t width, uint32_t nodeWidth,
                      uint8_t keepLeadingBlanks, uint8_t numeric, double number, const uint8_t* bytes,
                      uint32_t byteLength, int64_t frequency, uint32_t* levelCount, LevelRecord** spare,
                      LevelRecord** touched, LevelNodeCache* recent) {
  // Numeric texts come from the host in one alignment; character texts are
  // justified so that values that differ only in leading blanks are one level.
  if (!keepLeadingBlanks && !numeric) LeftJustify(formatted, width);
  LevelRecord** slot = nullptr;
  LevelRecord* found = nullptr;
  if (recent != nullptr) GrowRecentLevels(pool, recent, *levelCount);
  if (recent != nullptr && recent->nodes != nullptr) {
    slot = &recent->nodes[HashText(reinterpret_cast<const uint8_t*>(formatted), width) & recent->mask];
    if (*slot != nullptr && SameLevelKey(reinterpret_cast<const uint8_t*>(KeyOf(*slot)),
                                    reinterpret_cast<const uint8_t*>(formatted), width)) {
      found = *slot;
    }
  }
  if (found == nullptr) {
    LevelRecord* node = spare != nullptr ? *spare : nullptr;
    if (node == nullptr) {
      const int64_t size = LevelRecordKeyOffset + static_cast<int64_t>(nodeWidth > width ? nodeWidth : width);
      node = static_cast<LevelRecord*>(TakeBlock(pool, size));
      if (node == nullptr) return RcNoMemory;
      if (spare != nullptr) *spare = node;
    }
    std::memcpy(KeyOf(node), formatted, width);
    found = reinterpret_cast<LevelRecord*>(
        ztrebld(tree, &node->head, static_cast<int32_t>(width), LevelRecordKeyOffset, nullptr));
    if (found == nullptr) return RcOutputFailure;  // the byte comparison cannot contradict itself
    if (slot != nullptr) *slot = found;
    if (found == node) {
      if (touched != nullptr) *touched = found;
      if (numeric) {
        node->raw.number = number;
      } else {
        uint8_t* copy = nullptr;
        if (byteLength > 0) {
          copy = static_cast<uint8_t*>(TakeBlock(pool, byteLength));
          if (copy == nullptr) return RcNoMemory;
          std::memcpy(copy, bytes, byteLength);
        }
        node->raw.bytes = copy;
        node->rawLength = byteLength;
      }
      node->frequency = frequency;
      node->firstAppearance = *levelCount;
      ++*levelCount;
      if (spare != nullptr) *spare = nullptr;
      return RcSuccess;
    }
  }
  if (touched != nullptr) *touched = found;
  return AddToFoundLevel(pool, found, numeric, number, bytes, byteLength, frequency);
}

int32_t AddToFoundText(HostAllocator* pool, LevelRecord* found, const uint8_t* bytes, uint32_t byteLength,
                       int64_t frequency) {
  if (CompareBytes(bytes, byteLength, found->raw.bytes, found->rawLength) < 0) {
    uint8_t* copy = static_cast<uint8_t*>(TakeBlock(pool, byteLength));
    if (copy == nullptr) return RcNoMemory;
    if (byteLength > 0) std::memcpy(copy, bytes, byteLength);
    found->raw.bytes = copy;
    found->rawLength = byteLength;
  }
  found->frequency = frequency > INT64_MAX - found->frequency ? INT64_MAX : found->frequency + frequency;
  return RcSuccess;
}

void SortLevelRecords(void* records, int64_t n, int64_t* permutation, const char* first, const char* second,
                      int32_t keyLength, int32_t stride, void* scratch) {
  const SortPart a = ParseKeyCode(first), b = ParseKeyCode(second);
  auto* base = static_cast<uint8_t*>(records);
  auto* tmp = static_cast<uint8_t*>(scratch);
  ShellSortBySwaps(
      n, [&](int64_t j, int64_t k) { return OutOfOrder(base + j * stride, base + k * stride, a, b, keyLength); },
      [&](int64_t j, int64_t k) {
        SwapBytes(base + j * stride, base + k * stride, stride, tmp);
        const int64_t p = permutation[j];
        permutation[j] = permutation[k];
        permutation[k] = p;
      });
}

namespace {

// Key blocks above this size are not made: such a variable is looked up by
// text on every fetch that its table does not answer.
constexpr int64_t kLargestCacheKeys = int64_t{8} << 20;

// The fewest slots of a table: room for the one value of a variable of one
// level beside a missing one.
constexpr uint32_t kFewestCacheSlots = 4;

// The most slots a table of a variable of `levelCount` levels grows to:
// twice the levels and 16 more, a power of two. Raw values beyond (a
// format that gives many values one text) are looked up by text.
uint32_t MostCacheSlots(uint32_t levelCount) {
  uint32_t capacity = 32;
  while (capacity < 2u * levelCount + 16u && capacity < (1u << 30)) capacity *= 2;
  return capacity;
}

// The slots a table starts with: room for each level and one value beside,
// at most 3/4 full.
uint32_t FirstCacheSlots(uint32_t levelCount) {
  uint32_t capacity = kFewestCacheSlots;
  while (3 * static_cast<uint64_t>(capacity) < 4 * (static_cast<uint64_t>(levelCount) + 1) &&
         capacity < MostCacheSlots(levelCount)) {
    capacity *= 2;
  }
  return capacity;
}

// The bytes of a table of `capacity` slots of keys of keyLength bytes,
// keys first; -1 when its keys would be too large.
int64_t CacheSlotBytes(uint32_t capacity, uint32_t keyLength) {
  const int64_t keyBytes = static_cast<int64_t>(capacity) * keyLength;
  if (keyLength == 0 || keyBytes > kLargestCacheKeys) return -1;
  return (keyBytes + 7) / 8 * 8 + 4 * static_cast<int64_t>(capacity);
}

// A table of `capacity` empty slots, its keys and levels in `block` (of
// CacheSlotBytes) or, without one, in a block of the cache's allocator;
// false when it cannot be had or its keys would be too large (the cache is
// then left as it was).
bool MakeCacheSlots(LevelValueCache* cache, uint32_t capacity, uint8_t* block = nullptr) {
  const int64_t bytes = CacheSlotBytes(capacity, cache->keyLength);
  if (bytes < 0) return false;
  const int64_t keyBlock = (static_cast<int64_t>(capacity) * cache->keyLength + 7) / 8 * 8;
  if (block == nullptr) block = static_cast<uint8_t*>(TakeQuietBlock(cache->allocator, bytes));
  if (block == nullptr) return false;
  cache->keys = block;
  cache->levels = reinterpret_cast<int32_t*>(block + keyBlock);
  for (uint32_t i = 0; i < capacity; ++i) cache->levels[i] = kLevelNotCached;
  cache->capacity = capacity;
  cache->used = 0;
  return true;
}

// Twice the slots, the values kept moved over; false (the table as it
// was) when the larger one cannot be had. The old block stays in the
// allocator, which the level tables release as a whole.
bool GrowCache(LevelValueCache* cache, uint32_t levelCount) {
  if (cache->capacity >= MostCacheSlots(levelCount)) return false;
  const LevelValueCache old = *cache;
  if (!MakeCacheSlots(cache, old.capacity * 2)) return false;
  for (uint32_t i = 0; i < old.capacity; ++i) {
    if (old.levels[i] == kLevelNotCached) continue;
    const uint8_t* key = old.keys + static_cast<size_t>(i) * old.keyLength;
    const uint32_t slot = LevelCacheSlot(cache, key);
    std::memcpy(cache->keys + static_cast<size_t>(slot) * cache->keyLength, key, cache->keyLength);
    cache->levels[slot] = old.levels[i];
    ++cache->used;
  }
  return true;
}

}  // namespace

// The bytes of scratch StoreLevelList takes from its own stack.
constexpr int64_t kFewLevelsScratch = 512;

namespace {

// What StoreLevelList builds the tables of L levels from.
struct LevelBuild {
  const LevelOrderRequest* request;
  uint32_t width;
  int64_t count;      // L
  char letter;        // the order; 'M' of a numeric variable without a format is 'I'
  bool armed;         // the check that the list order and the sorted order agree
  bool sort;          // false: the levels stay in tree order
  SortPlan plan;
  int64_t stride;     // of a sort record
  // From the main allocator (or the caller's stack) and freed at the end:
  // the nodes in tree order, then, when the levels are sorted, the
  // permutation and the sort records.
  uint8_t* scratch;
  int64_t scratchBytes;
  int64_t recordBytes;
  LevelRecord** nodes;
  int64_t* permutation;  // null: tree order
};

// The order the request asks for. False when no sort serves it.
bool PlanLevelOrder(const LevelTree* tree, LevelBuild* b) {
  const LevelOrderRequest* request = b->request;
  b->letter = request->orderLetter;
  b->armed = false;
  // Order: 'M' on a numeric variable without a format sorts by value and
  // arms the check that the two orders agree; otherwise 'M' is list order.
  if (b->letter == 'M' && request->numeric && !request->hasFormat) {
    b->letter = 'I';
    b->armed = request->checkInternalOrder != 0;
  }
  b->sort = !(b->letter == 'M' && !request->descending);
  b->plan = SortPlan{};
  b->stride = 1;
  if (b->sort) {
    // The raw length of the first node in key order, the leftmost one.
    const LevelNode* first = *tree;
    while (first->left != nullptr) first = first->left;
    const uint32_t rawLength = request->numeric ? 8 : reinterpret_cast<const LevelRecord*>(first)->rawLength;
    if (!PlanSort(b->letter, request->descending != 0, request->numeric != 0, b->width, rawLength, &b->plan)) {
      return false;
    }
    b->stride = b->plan.stride > 0 ? b->plan.stride : 1;
  }
  const int64_t L = b->count;
  b->recordBytes = b->sort ? (L + 1) * b->stride * (b->armed ? 2 : 1) : 0;
  b->scratchBytes = L * 8 + (b->sort ? L * 8 : 0) + b->recordBytes;
  return true;
}

// Every array of the tables in one block of `allocator`, the value cache's
// record first, and the value cache's first slots when the raw values'
// length is known. The nodes live in the levelize pass's pool, which goes
// when the pass ends: the tables keep their own copy of the character raw
// values (*rawBlock, null when there are none). False after a reported
// shortage.
bool LayOutLevelTables(HostAllocator* allocator, const LevelBuild& b, LevelTables* out, char** textBlock,
                       uint8_t** rawBlock) {
  const LevelOrderRequest* request = b.request;
  const int64_t L = b.count;
  const uint32_t width = b.width;
  int64_t rawBytes = 0;
  for (int64_t i = 0; !request->numeric && i < L; ++i) {
    rawBytes += b.nodes[i]->raw.bytes != nullptr ? b.nodes[i]->rawLength : 0;
  }
  const int64_t cacheBytes = RoundUp8(static_cast<int32_t>(sizeof(LevelValueCache)));
  const int64_t textBytes = (L * (width > 0 ? width : 1) + 7) / 8 * 8;
  const int64_t levelBytes = (L * 4 + 7) / 8 * 8;
  const int64_t rawEntryBytes = L * static_cast<int64_t>(sizeof(LevelRawEntry));
  const uint32_t firstSlots = FirstCacheSlots(out->levelCount);
  const int64_t slotBytes = request->valueKeyLength > 0 ? CacheSlotBytes(firstSlots, request->valueKeyLength) : -1;
  const int64_t rawBlockBytes = (rawBytes + 7) / 8 * 8;
  const int64_t total = cacheBytes + 16 * L + rawEntryBytes + levelBytes + textBytes + rawBlockBytes +
                        (slotBytes > 0 ? slotBytes : 0);
  auto* block = static_cast<uint8_t*>(TakeBlock(allocator, total));
  if (block == nullptr) return false;
  out->valueCache = reinterpret_cast<LevelValueCache*>(block);
  std::memset(out->valueCache, 0, sizeof(LevelValueCache));
  out->valueCache->allocator = allocator;
  uint8_t* at = block + cacheBytes;
  out->texts = reinterpret_cast<char**>(at);
  at += 8 * L;
  out->sortedTexts = reinterpret_cast<char**>(at);
  at += 8 * L;
  out->raw = reinterpret_cast<LevelRawEntry*>(at);
  at += rawEntryBytes;
  out->sortedLevels = reinterpret_cast<int32_t*>(at);
  at += levelBytes;
  *textBlock = reinterpret_cast<char*>(at);
  at += textBytes;
  *rawBlock = rawBytes > 0 ? at : nullptr;
  at += rawBlockBytes;
  if (slotBytes > 0) {
    LevelValueCache* cache = out->valueCache;
    cache->keyLength = request->valueKeyLength;
    cache->width = width;
    cache->keepLeadingBlanks = request->keepLeadingBlanks;
    MakeCacheSlots(cache, firstSlots, at);
  }
  CHECK_INVARIANT(at - block + (slotBytes > 0 ? slotBytes : 0) == total);
  return true;
}

// Sorts the nodes by their sort records into b->permutation; with the
// check armed, marks the tables when the sort moved a record.
void SortLevelNodes(LevelBuild* b, LevelTables* out) {
  const int64_t L = b->count;
  const int64_t stride = b->stride;
  b->permutation = reinterpret_cast<int64_t*>(b->scratch + L * 8);
  uint8_t* records = b->scratch + 16 * L;
  std::memset(records, 0, static_cast<size_t>(b->recordBytes));
  for (int64_t i = 0; i < L; ++i) {
    b->permutation[i] = i;
    FillSortRecord(records + i * stride, b->letter, b->request->numeric != 0, b->nodes[i], KeyOf(b->nodes[i]),
                   b->width, b->plan.keyLength);
  }
  uint8_t* before = b->armed ? records + (L + 1) * stride : nullptr;
  if (b->armed) std::memcpy(before, records, static_cast<size_t>(L * stride));
  SortLevelRecords(records, L, b->permutation, b->plan.first, b->plan.second, b->plan.keyLength,
                   static_cast<int32_t>(stride), records + L * stride);
  if (b->armed && std::memcmp(before, records, static_cast<size_t>(L * stride)) != 0) out->internalOrderDiffers = 1;
}

// The levels' texts and raw values in their order, the reference level
// (resolved) moved to the end.
void FillLevelEntries(const LevelBuild& b, char* textBlock, uint8_t* rawBlock, LevelTables* out) {
  const LevelOrderRequest* request = b.request;
  const int64_t L = b.count;
  const uint32_t width = b.width;
  int32_t r = request->referenceIndex;
  if (r == -1) r = 0;
  if (r == -2 || r < 0 || r >= static_cast<int32_t>(L)) r = static_cast<int32_t>(L) - 1;
  out->referenceIndex = r;
  for (int64_t i = 0; i < L; ++i) {
    int64_t source = i;
    if (r != L - 1) source = i < r ? i : i == L - 1 ? r : i + 1;
    const LevelRecord* node = b.nodes[b.permutation != nullptr ? b.permutation[source] : source];
    char* text = textBlock + i * width;
    std::memcpy(text, reinterpret_cast<const char*>(node) + LevelRecordKeyOffset, width);
    if (!request->keepLeadingBlanks) LeftJustify(text, width);
    out->texts[i] = text;
    if (request->numeric) {
      out->raw[i].number = node->raw.number;
      out->raw[i].length = 8;
    } else {
      out->raw[i].bytes = nullptr;
      out->raw[i].length = 0;
      if (node->rawLength > 0 && node->raw.bytes != nullptr) {
        std::memcpy(rawBlock, node->raw.bytes, node->rawLength);
        out->raw[i].bytes = rawBlock;
        out->raw[i].length = node->rawLength;
        rawBlock += node->rawLength;
      }
    }
  }
}

// The index of the texts in byte order, for the search by text.
void IndexLevelTexts(LevelTables* out) {
  const int64_t L = out->levelCount;
  const auto width = static_cast<int32_t>(out->width);
  for (int64_t i = 0; i < L; ++i) {
    out->sortedTexts[i] = out->texts[i];
    out->sortedLevels[i] = static_cast<int32_t>(i);
  }
  ShellSortBySwaps(
      L,
      [&](int64_t j, int64_t k) {
        return CompareUnsignedBytes(reinterpret_cast<const uint8_t*>(out->sortedTexts[j]),
                                    reinterpret_cast<const uint8_t*>(out->sortedTexts[k]), width) > 0;
      },
      [&](int64_t j, int64_t k) {
        char* t = out->sortedTexts[j];
        out->sortedTexts[j] = out->sortedTexts[k];
        out->sortedTexts[k] = t;
        const int32_t p = out->sortedLevels[j];
        out->sortedLevels[j] = out->sortedLevels[k];
        out->sortedLevels[k] = p;
      });
  // Texts that differ only in leading blanks were merged before the tree
  // saw them; two equal texts here would be one level counted twice.
  for (int64_t i = 1; i < L; ++i) {
    // FindLevelText searches the index in this order.
    CHECK_INVARIANT(CompareUnsignedBytes(reinterpret_cast<const uint8_t*>(out->sortedTexts[i - 1]),
                                         reinterpret_cast<const uint8_t*>(out->sortedTexts[i]), width) <= 0);
    if (std::memcmp(out->sortedTexts[i - 1], out->sortedTexts[i], out->width) == 0) {
      HostDiagPrintf("StoreLevelTables: level %*s occurs twice", ArgInt(width), ArgText(out->sortedTexts[i], width));
      break;
    }
  }
}

}  // namespace

int32_t StoreLevelList(HostAllocator* allocator, LevelTree* tree, uint32_t width, const LevelOrderRequest* request,
                       LevelTables* out) {
  std::memset(out, 0, sizeof *out);
  out->width = width;
  const int64_t count = ListTreeNodes(*tree, nullptr, 0);
  if (count < 0) {
    HostDiagPrintf("StoreLevelList: the level tree is deeper than its count of levels allows");
    return LevelPathNotBuilt;
  }
  out->levelCount = static_cast<uint32_t>(count);
  out->referenceIndex = request->referenceIndex;
  if (count == 0) {
    // The value cache is optional: without it every lookup is by text.
    out->valueCache = static_cast<LevelValueCache*>(TakeQuietBlock(allocator, sizeof(LevelValueCache)));
    if (out->valueCache != nullptr) out->valueCache->allocator = allocator;
    return RcSuccess;
  }
  if (request->referenceIndex == -3) return LevelPathNotBuilt;
  LevelBuild b{};
  b.request = request;
  b.width = width;
  b.count = count;
  if (!PlanLevelOrder(tree, &b)) return LevelPathNotBuilt;
  HostAllocator* main = MainAllocator();
  // A variable of few levels needs no block from the host for its scratch.
  alignas(8) uint8_t few[kFewLevelsScratch];
  b.scratch = b.scratchBytes <= kFewLevelsScratch ? few : static_cast<uint8_t*>(TakeBlock(main, b.scratchBytes));
  if (b.scratch == nullptr) return RcNoMemory;
  b.nodes = reinterpret_cast<LevelRecord**>(b.scratch);
  ListTreeNodes(*tree, reinterpret_cast<LevelNode**>(b.nodes), count);
  char* textBlock = nullptr;
  uint8_t* rawBlock = nullptr;
  const bool laidOut = LayOutLevelTables(allocator, b, out, &textBlock, &rawBlock);
  if (laidOut) {
    if (b.sort) SortLevelNodes(&b, out);
    FillLevelEntries(b, textBlock, rawBlock, out);
    IndexLevelTexts(out);
  }
  if (b.scratch != few) ReleaseBlock(main, b.scratch, b.scratchBytes);
  return laidOut ? RcSuccess : RcNoMemory;
}

int32_t FindLevelText(const LevelTables* tables, char* value, uint8_t keepLeadingBlanks) {
  const auto width = static_cast<int32_t>(tables->width);
  if (!keepLeadingBlanks) LeftJustify(value, tables->width);
  if (tables->levelCount == 0) return -1;
  auto compare = [&](int64_t at) {
    return CompareUnsignedBytes(reinterpret_cast<const uint8_t*>(value),
                                reinterpret_cast<const uint8_t*>(tables->sortedTexts[at]), width);
  };
  int64_t lo = 0, hi = static_cast<int64_t>(tables->levelCount) - 1;
  while (hi - lo > 5) {
    const int64_t mid = (lo + hi) / 2;
    const int32_t c = compare(mid);
    if (c == 0) return tables->sortedLevels[mid];
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  for (int64_t i = lo; i <= hi; ++i) {
    if (compare(i) == 0) return tables->sortedLevels[i];
  }
  return -1;
}

void StoreCachedLevel(const LevelTables* tables, const uint8_t* raw, uint32_t keyLength, uint32_t width,
                      uint8_t keepLeadingBlanks, int32_t level) {
  LevelValueCache* cache = tables->valueCache;
  if (cache == nullptr || cache->unusable) return;
  if (cache->capacity == 0) {
    cache->keyLength = keyLength;
    cache->width = width;
    cache->keepLeadingBlanks = keepLeadingBlanks;
    // The table grows with the values met.
    if (!MakeCacheSlots(cache, FirstCacheSlots(tables->levelCount))) {
      cache->unusable = 1;
      return;
    }
  }
  if (!LevelCacheMatches(cache, keyLength, width, keepLeadingBlanks)) return;
  if (4 * (static_cast<uint64_t>(cache->used) + 1) > 3 * static_cast<uint64_t>(cache->capacity) &&
      !GrowCache(cache, tables->levelCount)) {
    return;
  }
  const uint32_t slot = LevelCacheSlot(cache, raw);
  if (cache->levels[slot] != kLevelNotCached) return;
  std::memcpy(cache->keys + static_cast<size_t>(slot) * keyLength, raw, keyLength);
  cache->levels[slot] = level;
  ++cache->used;
  // Open addressing ends its probes only while a slot stays free.
  CHECK_INVARIANT(cache->used < cache->capacity);
}

int32_t GetNumericRangeOf(double minimum, double maximum, double* center, double* scale) {
  if (minimum == LargestDouble) return 0;
  *center = (maximum + minimum) / 2;
  *scale = (maximum - minimum) / 2;
  return maximum == minimum ? 1 : 2;
}
