// What the Hadamard generator and its stored constructions share.
#pragma once

#include <cstdint>

#include "host/host_root.h"
#include "replication/hadamard.h"

// A block of count entries of `width` bytes from `allocator`, flags
// AllocShortArray. On failure the host is told the size, the cache's error
// code is raised to HadamardNoMemory, and the result is null. The size is
// computed in 64 bits; a count that cannot be sized fails the same way.
void* HadamardAllocate(HostAllocator* allocator, HadamardCache* cache, int64_t count, int64_t width);

// The stored construction of order n (HadamardNone when n has none) and its
// table in *table.
int32_t FindStoredHadamard(int32_t n, const void** table);

// Prepares the sequences of a stored construction. cache->construction,
// baseOrder and sequences (the stored table) are set by the caller. Returns 0,
// or HadamardNoMemory after a failed allocation.
int32_t PrepareStoredHadamard(HostAllocator* allocator, HadamardCache* cache);

// Writes row r (0 <= r < baseOrder) of the stored construction, unformed,
// to out[0 .. baseOrder-1].
void BuildStoredHadamardRow(const HadamardCache* cache, int32_t r, int32_t* out);
