// The variance of the set of fits: the replicates of every fit, or the
// levels' Taylor scores, after the whole sample's own.
#include "estimation/set_variance.h"

#include <cstring>

#include "common/fit_set.h"
#include "common/procedure_context.h"
#include "common/return_codes.h"
#include "estimation/analysis_support.h"
#include "estimation/domain_analysis.h"
#include "estimation/replicate_variance.h"
#include "estimation/singular_variances.h"
#include "replication/brr.h"
#include "replication/replication_design.h"
#include "numerics/packed_index.h"

namespace {

// A failure of the replicates' pass or of the scaling: the group ends with
// 108, the step with any other code.
int32_t FailReplicates(ProcedureContext* ctx, int32_t code) {
  JoinCode(ctx, code);
  ctx->stopGroup = code == RcAbandonGroup ? 1 : 0;
  return ctx->returnCode;
}

// Under BRR, every fit's sums of the replicates' terms (V, and beside it
// the covariance of its shifted columns' estimates) scaled by the method's
// multiplier (replication/brr.h). 0, or the code of the failure.
int32_t ScaleBrrCovariances(ProcedureContext* ctx) {
  ReplicationDesign* rep = ctx->replication;
  const int64_t packed = PackedSize(ctx->parameterCount);
  FitSet* set = &ctx->fits;
  for (int32_t k = 0; k < FitCount(set); ++k) {
    FitRecord* fit = &FitOfSet(set, k)->record;
    int32_t code = ScaleBrrCovariance(rep, packed, fit->covariance);
    if (code <= RcWarning && fit->shifted.shiftedCovariance != nullptr) {
      code = ScaleBrrCovariance(rep, packed, fit->shifted.shiftedCovariance);
    }
    if (code > RcWarning) return code;
  }
  return RcSuccess;
}

}  // namespace

int32_t VaryFitSet(ProcedureContext* ctx) {
  FitRecord* sample = &ctx->fits.sample.record;
  if (!IsReplicationMethod(ctx)) {
    ZeroSingularVariances(ctx, sample);
    if (ctx->fits.levelCount > 0) ScoreDomainLevels(ctx);
    return ctx->returnCode;
  }
  const int64_t packed = PackedSize(ctx->parameterCount);
  if (sample->covariance != nullptr && packed > 0) std::memset(sample->covariance, 0, 8 * static_cast<size_t>(packed));
  int32_t code = AccumulateReplicateCovariances(ctx);
  if (code != 0) return FailReplicates(ctx, code);
  if (ctx->varianceMethod == VarianceBrr) {
    code = ScaleBrrCovariances(ctx);
    if (code > RcWarning) return FailReplicates(ctx, code);
    JoinCode(ctx, code);
  }
  ZeroSingularVariances(ctx, sample);
  return JoinCode(ctx, ComputeReplicateStatistics(ctx, sample));
}
