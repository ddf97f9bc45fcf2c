// Estimable hypothesis rows of the Wald test of one model effect.
#pragma once

#include <cstdint>

#include "host/host_root.h"

struct ModelDescription;

// Built by the caller; the two working copies are consumed by the call.
struct HypothesisRequest {
  ModelDescription* model;
  double* generator;  // p x p, row-major, row j belongs to design column j
  int32_t* flags;     // p: nonzero = row active (its pivot was swept)
  double tolerance;   // 1e-08
};

struct HypothesisResult {
  ModelDescription* model;
  int32_t rowCount;   // the effect's degrees of freedom
  double* rows;       // rowCount rows of p doubles
};

// Mode 3 is the only mode the procedure uses. The result and its rows come
// from the allocator; null when it runs out.
HypothesisResult* BuildEffectHypothesis(int32_t mode, int32_t effect, HypothesisRequest* request,
                                        HostAllocator* allocator);
// Gives the rows of `result` (of `allocator`) back once its test is taken:
// the result keeps its row count, its rows are null.
void ReleaseHypothesisRows(HypothesisResult* result, HostAllocator* allocator);
