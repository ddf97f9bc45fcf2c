// Small block helpers of the fit statistics.
#include "estimation/fit_statistics.h"

#include "host/module_access.h"

void* AllocateBlock(HostAllocator* allocator, int32_t size, int32_t) {
  return AllocatorAlloc(allocator, size, AllocZeroed);
}

void FillDoubles(double value, double* array, int64_t count) {
  for (int64_t i = 0; i < count; ++i) array[i] = value;
}
