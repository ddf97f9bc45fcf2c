// Levels of classification variables: the level nodes that the levelize
// pass grows, the level tables built from them in ORDER= order, the
// byte-sorted look-up of a formatted value, and the ranges of covariates.
//
// A level node is a LevelNode head followed by the fields of LevelRecord
// and then the formatted value, the tree's key, at LevelRecordKeyOffset.
// Keys compare as unsigned bytes over the variable's formatted width.
// Unless the variable keeps leading blanks a character key is left-justified
// before it is inserted, so that " a" and "a" are one level.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/host_root.h"
#include "numerics/level_tree.h"
#include "numerics/missing_values.h"

struct LevelRecord {
  LevelNode head;
  union {
    double number;         // numeric variable: the smallest internal value seen
    const uint8_t* bytes;  // character variable: the smallest raw bytes seen
  } raw;
  uint32_t rawLength;      // character variables only
  int64_t frequency;       // observations with the level, each counted by its frequency
  int64_t firstAppearance; // only its order is used
};
constexpr int32_t LevelRecordKeyOffset = static_cast<int32_t>(sizeof(LevelRecord));
static_assert(LevelRecordKeyOffset == 56, "the formatted value follows the fixed fields");

// The raw value of one level, in level order.
struct LevelRawEntry {
  union {
    double number;
    const uint8_t* bytes;
  };
  uint32_t length;
};

// What the formatted value of each raw value seen so far found: a table
// of open addressing from the raw value (the 8 bytes of a number, or a
// character value's bytes) to its level index or -1. A raw value decides
// its formatted value, so each distinct value is formatted and looked up
// once per pass owner, not on every fetch. The table starts in the level
// tables' block when they are built knowing the raw values' length, else
// at the first store from `allocator` (the level tables' own); it starts
// with room for the levels and doubles, up to twice the levels and 16
// more, whenever it would be more than 3/4 full; past that, values that
// are not in it are looked up by text every time. The width and the
// keepLeadingBlanks it starts with are those of every entry; a lookup with
// others does not use the table. The table is not safe for concurrent
// stores.
struct LevelValueCache {
  HostAllocator* allocator;
  uint32_t capacity;       // slots, a power of two; 0 before the first store
  uint32_t used;
  uint32_t keyLength;      // bytes of a raw value
  uint32_t width;          // formatted width of the lookups
  uint8_t keepLeadingBlanks;
  uint8_t unusable;        // the table could not be made, or its keys would be too large
  uint8_t* keys;           // capacity x keyLength
  int32_t* levels;         // per slot: the level index, -1 no level, kLevelNotCached an empty slot
};
constexpr int32_t kLevelNotCached = -2147483647 - 1;

// The level tables of one classification variable. Every block comes from
// the allocator given to StoreLevelList; nothing is freed field by field.
struct LevelTables {
  uint32_t levelCount;
  uint32_t width;            // formatted width of every text
  char** texts;              // level texts, blank-padded; the index is the level index
  char** sortedTexts;        // the same texts in ascending byte order
  int32_t* sortedLevels;     // level index of each sorted position
  LevelRawEntry* raw;        // per level
  int32_t referenceIndex;    // resolved level index
  uint8_t internalOrderDiffers;  // numeric levels by value differ from their formatted order
  LevelValueCache* valueCache;   // null: every lookup is by text
};

// How StoreLevelList orders the levels of one variable.
struct LevelOrderRequest {
  char orderLetter;          // 'D' data, 'F' frequency, 'I' internal, 'M' formatted; 'X', 'Y', 'Z'
  uint8_t descending;
  uint8_t numeric;
  uint8_t hasFormat;
  uint8_t keepLeadingBlanks;
  uint8_t checkInternalOrder;  // 0 when the model description switches the check off
  int32_t referenceIndex;    // -1 first, -2 last, else a level index
  // The bytes of a raw value of the variable: the value cache starts in the
  // tables' own block, for lookups at the tables' width and
  // keepLeadingBlanks. 0: it starts at the first store.
  uint32_t valueKeyLength;
};

// Status of the routines below besides RcSuccess and RcNoMemory: a request
// for a path that no design of this procedure takes (reference level given
// by value, a parameterization that needs a coding matrix).
constexpr int32_t LevelPathNotBuilt = -1;

// The frequency of an observation with frequency value f: f truncated
// when it is not missing, at least 1 and below 2^63, else 0.
int64_t LevelFrequencyOf(double f);

// Whether a level's numeric raw value `stored` gives way to `number` seen
// again for the same level: a missing number always replaces it, a smaller
// one replaces a stored value that is not missing. (Character raw values
// keep the bytewise smaller.)
inline bool RawValueReplaces(double number, double stored) {
  return IsMissingValue(number) || (!IsMissingValue(stored) && number < stored);
}

// Adds the observation's value of one variable to its level tree. `formatted`
// holds `width` bytes; a character variable's text is left-justified in
// place unless leading blanks are kept. A new node comes from the spare (when not null) or from `pool`;
// its first appearance is *levelCount, which then grows by one. For a level
// already in the tree the frequency grows (saturating) and the raw value
// keeps the smallest one: a missing number always replaces the stored one,
// the bytes replace it when they are smaller. The node is left in *touched.
// RcSuccess, or RcNoMemory after reporting the shortage.
//
// `recent`, when not null, is the tree's node cache: a text found in it is
// not searched for in the tree, and every node found or added is kept in it.
// It starts empty (zeroed), is first made once the tree holds a level, and
// grows with the tree's levels, to twice their count and at most
// kMostRecentLevelSlots slots, so that a variable of few levels costs few
// bytes; each growth starts the cache anew from `pool` (a cache that cannot
// grow stays as it is).
constexpr uint32_t kMostRecentLevelSlots = 4096;
struct LevelNodeCache {
  LevelRecord** nodes;  // mask + 1 slots, null empty; each a node of the tree
  uint32_t mask;
};
int32_t AddLevelValue(HostAllocator* pool, LevelTree* tree, char* formatted, uint32_t width, uint32_t nodeWidth,
                      uint8_t keepLeadingBlanks, uint8_t numeric, double number, const uint8_t* bytes,
                      uint32_t byteLength, int64_t frequency, uint32_t* levelCount, LevelRecord** spare,
                      LevelRecord** touched, LevelNodeCache* recent = nullptr);
// What AddLevelValue does to the node it found for a value met before:
// the smaller internal value kept, the frequency added (up to INT64_MAX).
// In line for a number: the levelize pass asks it for every value it met
// before; a character value's smaller bytes are copied from `pool`.
int32_t AddToFoundText(HostAllocator* pool, LevelRecord* found, const uint8_t* bytes, uint32_t byteLength,
                       int64_t frequency);
inline int32_t AddToFoundLevel(HostAllocator* pool, LevelRecord* found, uint8_t numeric, double number,
                               const uint8_t* bytes, uint32_t byteLength, int64_t frequency) {
  if (!numeric) return AddToFoundText(pool, found, bytes, byteLength, frequency);
  if (RawValueReplaces(number, found->raw.number)) found->raw.number = number;
  found->frequency = frequency > INT64_MAX - found->frequency ? INT64_MAX : found->frequency + frequency;
  return RcSuccess;
}

// Builds the level tables of one variable from its tree: texts in the
// requested order, the reference level resolved (and moved to the end when
// it is not already last), the sorted index. An empty tree gives zero
// levels and null arrays. RcSuccess, RcNoMemory or LevelPathNotBuilt.
int32_t StoreLevelList(HostAllocator* allocator, LevelTree* tree, uint32_t width, const LevelOrderRequest* request,
                       LevelTables* out);

// Sorts n records of `stride` bytes in place by their first keyLength bytes
// with the gap-halving Shell sort, moving the 64-bit permutation entries
// with them. Key codes: "L" a signed 64-bit integer, "D" a double
// (missing values first and all equal), "S" unsigned bytes over the key,
// "X" the first 8 bytes as an unsigned 64-bit integer and, when equal, the
// rest by `second` ("L" or "D" the next 8 bytes, "S" the remaining bytes);
// a leading '-' sorts that part descending. Equal records are never swapped.
// `scratch` holds one record.
void SortLevelRecords(void* records, int64_t n, int64_t* permutation, const char* first, const char* second,
                      int32_t keyLength, int32_t stride, void* scratch);

// The level index of a formatted value, or -1. The value holds the tables'
// width in bytes and is left-justified in place first unless leading
// blanks are kept.
int32_t FindLevelText(const LevelTables* tables, char* value, uint8_t keepLeadingBlanks);

// Whether two keys of `length` bytes are equal, eight bytes at a time: a
// call of memcmp costs more than the lookups these keys serve.
inline bool SameLevelKey(const uint8_t* a, const uint8_t* b, uint32_t length) {
  for (; length >= 8; length -= 8, a += 8, b += 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (uint32_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline uint64_t HashRawLevelValue(const uint8_t* raw, uint32_t length) {
  uint64_t h = 0xcbf29ce484222325ull;
  if (length == 8) {
    std::memcpy(&h, raw, 8);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
  }
  for (uint32_t i = 0; i < length; ++i) h = (h ^ raw[i]) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

inline bool LevelCacheMatches(const LevelValueCache* cache, uint32_t keyLength, uint32_t width,
                              uint8_t keepLeadingBlanks) {
  return cache->keyLength == keyLength && cache->width == width && cache->keepLeadingBlanks == keepLeadingBlanks;
}

// The slot of the raw value, or of the empty slot where it would go.
inline uint32_t LevelCacheSlot(const LevelValueCache* cache, const uint8_t* raw) {
  const uint32_t mask = cache->capacity - 1;
  const uint32_t length = cache->keyLength;
  uint32_t slot = static_cast<uint32_t>(HashRawLevelValue(raw, length)) & mask;
  while (cache->levels[slot] != kLevelNotCached &&
         !SameLevelKey(cache->keys + static_cast<size_t>(slot) * length, raw, length)) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

// The level index that a raw value of keyLength bytes found before, with
// the formatted width and keepLeadingBlanks given, or kLevelNotCached. In
// line: every fetch of an observation asks it once per classification
// variable.
inline int32_t FindCachedLevel(const LevelTables* tables, const uint8_t* raw, uint32_t keyLength, uint32_t width,
                               uint8_t keepLeadingBlanks) {
  const LevelValueCache* cache = tables->valueCache;
  if (cache == nullptr || cache->capacity == 0 || !LevelCacheMatches(cache, keyLength, width, keepLeadingBlanks)) {
    return kLevelNotCached;
  }
  if (keyLength == 8) {
    // A number: its 8 bytes compared as one word.
    uint64_t key;
    std::memcpy(&key, raw, 8);
    const uint32_t mask = cache->capacity - 1;
    for (uint32_t slot = static_cast<uint32_t>(HashRawLevelValue(raw, 8)) & mask;; slot = (slot + 1) & mask) {
      const int32_t level = cache->levels[slot];
      uint64_t stored;
      std::memcpy(&stored, cache->keys + static_cast<size_t>(slot) * 8, 8);
      if (level == kLevelNotCached || stored == key) return level;
    }
  }
  return cache->levels[LevelCacheSlot(cache, raw)];
}

// Keeps what the raw value found (a level index or -1) for the lookups
// above. Nothing is kept when the table is full, cannot be had, or was
// started with another key length, width or keepLeadingBlanks.
void StoreCachedLevel(const LevelTables* tables, const uint8_t* raw, uint32_t keyLength, uint32_t width,
                      uint8_t keepLeadingBlanks, int32_t level);

// From a covariate's minimum and maximum: 0 when no value was seen (the
// minimum still the largest double; nothing written), else center and
// scale are written and the result is 1 for a constant covariate, 2 else.
int32_t GetNumericRangeOf(double minimum, double maximum, double* center, double* scale);
