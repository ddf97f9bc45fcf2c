// Degrees of freedom, ANOVA fit statistics and, for the Taylor method, the
// linearization covariance with its tests and design effects.
#pragma once

#include <cstdint>

#include "host/host_root.h"

struct ProcedureContext;
struct HypothesisResult;

struct EffectTestRecord {
  double fValue;
  double pValue;
  int32_t numDf;
  HypothesisResult* hypothesis;
};

// Returns the running return code (possibly 4), or 1016.
int32_t ComputeTaylorStatistics(ProcedureContext* ctx, int32_t domainFlag);

void* AllocateBlock(HostAllocator* allocator, int32_t size, int32_t unused);
void FillDoubles(double value, double* array, int64_t count);
