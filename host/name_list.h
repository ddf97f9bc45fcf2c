// A name list of a statement's option block, as the host's statement
// parser builds it and the module reads it (GetNthListString).
//
// The list is a chain of blocks. Each block holds the texts of the list
// from the one after the previous block's last text up to its own
// `lastIndex` (0-based over the whole list), from byte 24 on, each as a
// length byte followed by that many bytes (no terminator). Both the module
// and the host's parser include this header; neither may change a layout
// without the other.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostNameListBlock {
  int64_t textCapacity;        // bytes available from byte 24 on (the builder's)
  HostNameListBlock* next;     // word 1: null in the last block
  int32_t lastIndex;           // index of the block's last text
  int32_t textBytes;           // bytes used from byte 24 on; a reader never goes past them
  // The texts follow the header.
};
static_assert(offsetof(HostNameListBlock, next) == 8, "next block in the second word");
static_assert(offsetof(HostNameListBlock, lastIndex) == 16, "last index after it");
static_assert(sizeof(HostNameListBlock) == 24, "texts from byte 24");

inline const uint8_t* NameListTexts(const HostNameListBlock* block) {
  return reinterpret_cast<const uint8_t*>(block) + sizeof(HostNameListBlock);
}
inline uint8_t* NameListTexts(HostNameListBlock* block) {
  return reinterpret_cast<uint8_t*>(block) + sizeof(HostNameListBlock);
}
