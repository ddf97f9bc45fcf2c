// Conventions shared by the per-response analysis and its variance passes.
#pragma once

#include <cstdint>

#include "common/allocation.h"
#include "common/design_holders.h"
#include "common/invariant.h"
#include "common/return_codes.h"
#include "design/observation_fetch.h"
#include "common/procedure_context.h"
#include "host/module_access.h"

// The fetch bits that make an observation unusable for the fit.
constexpr int32_t kUnusableBits = ObsBadWeight | ObsEffectMissing | ObsAnalysisMissing | ObsEffectUnusable;

// How the counting pass counts an observation, from the bits of its MODEL
// fetch (with the weight's checks when weighted) and, over all
// observations, whether the other designs required usable can use it.
enum RowCount : uint8_t { CountUnusable, CountBadWeight, CountUnusableMissing, CountUsed };
inline RowCount CountOfRow(int32_t mask, bool othersUsable, bool weighted, bool allObservations) {
  if ((mask & kUnusableBits) == 0) return !allObservations || othersUsable ? CountUsed : CountUnusable;
  if (!allObservations) return CountUnusable;
  if (weighted && (mask & ObsBadWeight) != 0) return CountBadWeight;
  if (!othersUsable) return CountUnusable;
  return (mask & (ObsEffectMissing | ObsAnalysisMissing | ObsEffectUnusable)) != 0 ? CountUnusableMissing
                                                                                   : CountUnusable;
}

// The BY group is abandoned (108, skip flag) or, without BY, the step ends
// (1008). Stored, not joined with the running maximum.
inline int32_t AbandonGroup(ProcedureContext* ctx) {
  if (ctx->byVariables != nullptr) {
    ctx->stopGroup = 1;
    ctx->returnCode = RcAbandonGroup;
  } else {
    ctx->returnCode = RcDataError;
  }
  return ctx->returnCode;
}

// The counting pass's response sums: w y joins them about the response of
// the first observation used, so that neither the weighted mean nor the
// corrected total sum of squares of a response far from 0 cancels its
// digits.
inline void ClearResponseSums(FitRecord* fit) {
  fit->responseSum = 0;
  fit->responseOrigin = 0;
  fit->shiftedResponseSum = 0;
  fit->responseOriginSet = 0;
}

inline void AddResponseToSums(FitRecord* fit, double w, double y) {
  if (fit->responseOriginSet == 0) {
    fit->responseOrigin = y;
    fit->responseOriginSet = 1;
  }
  fit->shiftedResponseSum += w * (y - fit->responseOrigin);
}

// Joins sums taken elsewhere about `origin` (of observations whose weights
// sum to `weight`) to the fit's.
inline void JoinResponseSums(FitRecord* fit, bool set, double origin, double centred, double weight) {
  if (!set) return;
  if (fit->responseOriginSet == 0) {
    fit->responseOrigin = origin;
    fit->responseOriginSet = 1;
    fit->shiftedResponseSum += centred;
    return;
  }
  fit->shiftedResponseSum += centred + (origin - fit->responseOrigin) * weight;
}

// The weighted sum and mean of the response once the pass is done
// (fit->weightSum above 0).
inline void FinishResponseSums(FitRecord* fit) {
  CHECK_INVARIANT(fit->weightSum > 0);
  fit->responseSum = fit->responseOrigin * fit->weightSum + fit->shiftedResponseSum;
  fit->responseMean = fit->responseOrigin + fit->shiftedResponseSum / fit->weightSum;
}
