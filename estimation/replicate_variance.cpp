// The replicate variance: V = sum over r of c_r (b_r - b)(b_r - b)' from
// the refits of the replicate sums (replicate_sums.h), and the statistics
// and Wald tests formed with V in place of the linearization covariance.
//
// The accumulators are each fit's own: V is its covariance. Work blocks of
// the statistics come from the per-response work pool and are never freed
// one by one.
#include "estimation/replicate_variance.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/return_codes.h"
#include "design/design_context.h"
#include "design/level_tables.h"
#include "design/observation_fetch.h"
#include "estimation/analysis_support.h"
#include "estimation/fit_statistics.h"
#include "estimation/item_cache.h"
#include "common/design_holders.h"
#include "common/fit_set.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "estimation/estimation_messages.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/matrix.h"
#include "numerics/missing_values.h"
#include "numerics/packed_index.h"
#include "numerics/probability.h"
#include "estimation/replicate_sums.h"
#include "replication/replicate_records.h"
#include "replication/replication_design.h"
#include "replication/replication_setup.h"

namespace {

// ---- statistics -------------------------------------------------------------

// A design error of the replicates: the BY group ends (108, stop flag) when
// BY variables exist, else the step (1008).
int32_t ReplicateDesignFailure(ProcedureContext* ctx) {
  if (ctx->byVariables != nullptr) {
    ctx->stopGroup = 1;
    return JoinCode(ctx, RcAbandonGroup);
  }
  return JoinCode(ctx, RcDataError);
}

// Replicates without a usable observation (replicate weights only): the
// statistics use the R' = R - e others. 0, or the design error's code.
int32_t HandleEmptyReplicates(ProcedureContext* ctx, ReplicationDesign* rep) {
  const int32_t e = rep->emptyReplicates;
  const int32_t replicates = rep->replicateCount;
  if (e >= replicates) {
    HostPutMessage(MsgGroupSurveyDesign, MsgAllReplicatesEmpty);
    return ReplicateDesignFailure(ctx);
  }
  const int32_t left = replicates - e;
  if (left == 1) {
    HostPutMessage(MsgGroupSurveyDesign, MsgOneReplicateLeft);
    return ReplicateDesignFailure(ctx);
  }
  if (e > 1) {
    HostPutMessage(MsgReplicationGroup, MsgEmptyReplicates, ArgInt(e));
  } else {
    HostPutMessage(MsgGroupSurveyDesign, MsgOneReplicateEmpty);
  }
  if (left > rep->givenCoefficientCount) {
    const double r = replicates;
    const double kept = left;
    if (rep->method == MethodJackknife) {
      if (rep->givenCoefficients == nullptr && rep->jkCoefData == nullptr) {
        // The sum was accumulated with (R - 1)/R per replicate.
        rep->defaultJackknifeCoefficient = (kept - 1) / kept;
        if (rep->jackknifeCoefficients != nullptr) {
          for (int32_t i = 0; i < replicates; ++i) rep->jackknifeCoefficients[i] = (kept - 1) / kept;
        }
        rep->covarianceMultiplier = r / (r - 1) * (kept - 1) / kept;
      }
    } else if (rep->method == MethodBrr) {
      // The BRR scaling divided the sum by R.
      rep->covarianceMultiplier = r / kept;
    }
  }
  rep->denominatorDf -= e;
  rep->replicateCount = left;
  return 0;
}

}  // namespace

// ---- the replicates ----------------------------------------------------------

namespace {

// The DOMAIN levels of the source's current record, fetched from the
// DOMAIN design (which reads the same data set, whose current observation
// is the record's) once a record for the filters of every level.
struct RecordDomainLevels {
  DesignContext* domain;
  int32_t termCount;
  int32_t* rows;        // per term: the record's combination row, -1 none
  int32_t fetchedFor;   // design->sourceObservations at the fetch
};

struct DomainLevelFilter {
  RecordDomainLevels* record;
  int32_t term;
  int32_t level;
};

// A record whose DOMAIN fetch has a status bit (a missing or unknown value
// of any DOMAIN variable) lies in no level, as in the levels' own fits
// (domain_analysis.cpp), which are the centres of their replicates.
void FetchRecordLevels(RecordDomainLevels* levels) {
  const int32_t mask = FetchDesignObservation(levels->domain, nullptr, nullptr, nullptr);
  const ModelDescription* md = levels->domain->modelDescription;
  for (int32_t t = 0; t < levels->termCount; ++t) {
    int32_t level = -1;
    if (mask == 0 && md != nullptr && static_cast<uint32_t>(t) < md->modelEffectCount && md->effectState != nullptr) {
      const auto row = static_cast<int32_t>(md->effectState[t].combinationRow);
      if (row >= 0 && static_cast<uint32_t>(row) < md->modelEffects[t].combinationRows) level = row;
    }
    levels->rows[t] = level;
  }
}

// The subset of a fit: its estimates and covariance accumulator, with its
// fit about the shifts.
ReplicateSubset SubsetOfFit(const ReplicateObservationFilter* filter, FitRecord* fit, const char* label,
                            int32_t labelLength, uint8_t* valid) {
  const ShiftedFit& s = fit->shifted;
  return ReplicateSubset{filter,
                         fit->estimates,
                         fit->covariance,
                         nullptr,
                         label,
                         labelLength,
                         s.columnShift,
                         s.shiftedEstimates,
                         s.shiftTransform,
                         fit->pivotFlags,
                         s.shiftedCovariance,
                         valid,
                         s.refinedFactor};
}

int32_t KeepDomainLevel(void* argument, const ReplicationDesign* design, const double*) {
  const auto* filter = static_cast<const DomainLevelFilter*>(argument);
  RecordDomainLevels* levels = filter->record;
  if (levels->fetchedFor != design->sourceObservations) {
    FetchRecordLevels(levels);
    levels->fetchedFor = design->sourceObservations;
  }
  return levels->rows[filter->term] == filter->level ? 1 : 0;
}

}  // namespace

int32_t AccumulateReplicateCovariances(ProcedureContext* ctx) {
  ReplicationDesign* rep = ctx->replication;
  if (rep == nullptr) return RcOutputFailure;
  FitSet* set = &ctx->fits;
  FitRecord* sample = &set->sample.record;
  int32_t levels = 0;
  for (int32_t k = 0; k < set->levelCount; ++k) levels += set->levels[k].skip ? 0 : 1;
  ShiftedFitLoses(&sample->shifted, ShiftedCovariance);
  if (levels == 0) return ReplicateSubsetVariance(ctx, nullptr, sample->estimates, sample->covariance, nullptr);
  if (rep->domainReader == nullptr) {
    HostPutMessage(MsgReplicationGroup, MsgDomainReaderMissing);
    return RcOutputFailure;
  }
  // The whole sample, then every domain level that has data, each into its
  // own covariance accumulator, from the one pass.
  RecordDomainLevels record{rep->domainReader, set->terms, nullptr, -1};
  auto* subsets = static_cast<ReplicateSubset*>(
      TakeBlock(ctx->workPool, static_cast<int64_t>(sizeof(ReplicateSubset)) * (levels + 1)));
  auto* filters = static_cast<ReplicateObservationFilter*>(
      TakeBlock(ctx->workPool, static_cast<int64_t>(sizeof(ReplicateObservationFilter)) * levels));
  auto* arguments = static_cast<DomainLevelFilter*>(
      TakeBlock(ctx->workPool, static_cast<int64_t>(sizeof(DomainLevelFilter)) * levels));
  auto* valid = static_cast<uint8_t*>(TakeBlock(ctx->workPool, levels + 1));
  auto** fits = static_cast<FitRecord**>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(levels + 1)));
  record.rows = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(set->terms)));
  if (subsets == nullptr || filters == nullptr || arguments == nullptr || valid == nullptr || fits == nullptr ||
      record.rows == nullptr) {
    return RcNoMemory;
  }
  fits[0] = sample;
  subsets[0] = SubsetOfFit(nullptr, sample, nullptr, 0, &valid[0]);
  int32_t k = 0;
  for (int32_t g = 0; g < set->levelCount; ++g) {
    SubsetFit* level = &set->levels[g];
    if (level->skip) continue;
    FitRecord* fit = &level->record;
    arguments[k] = DomainLevelFilter{&record, fit->domainTerm, fit->domainLevel};
    filters[k] = ReplicateObservationFilter{&KeepDomainLevel, &arguments[k]};
    fits[k + 1] = fit;
    subsets[k + 1] = SubsetOfFit(&filters[k], fit, fit->domainLabel, fit->domainLabelLength, &valid[k + 1]);
    ++k;
  }
  const int32_t code = ReplicateSubsetVariances(ctx, subsets, levels + 1);
  if (code != RcSuccess) return code;
  for (int32_t f = 0; f <= levels; ++f) {
    ShiftedFit* shifted = &fits[f]->shifted;
    ShiftedFitLoses(shifted, ShiftedCovariance);
    if (shifted->shiftedCovariance != nullptr && valid[f] != 0) ShiftedFitGains(shifted, ShiftedCovariance);
  }
  return code;
}

int32_t ComputeReplicateStatistics(ProcedureContext* ctx, FitRecord* fit) {
  // The replicate covariance is V's (and V~'s where every replicate could
  // add to it): the tests are taken in the shifted coordinates, not the
  // factor coordinates.
  ShiftedFitLoses(&fit->shifted, ShiftedFactorTests);
  ReplicationDesign* rep = ctx->replication;
  if (rep == nullptr) return JoinCode(ctx, RcOutputFailure);
  // A domain level's covariance takes the full sample's multiplier, and the
  // empty replicates were dealt with by the full sample.
  const bool domainLevel = IsDomainLevelFit(fit);
  if (!domainLevel) {
    rep->covarianceMultiplier = 1.0;
    if (rep->repWeights && rep->emptyReplicates > 0 && HandleEmptyReplicates(ctx, rep) != 0) return ctx->returnCode;
  }

  const int64_t packed = PackedSize(ctx->parameterCount);
  if (packed > 0)
    ScaleVector(fit->covariance, fit->covariance, static_cast<int32_t>(packed), rep->covarianceMultiplier);
  if (packed > 0 && ShiftedFitHolds(fit->shifted, ShiftedCovariance)) {
    ScaleVector(fit->shifted.shiftedCovariance, fit->shifted.shiftedCovariance, static_cast<int32_t>(packed),
                rep->covarianceMultiplier);
  }
  if (ctx->modelOptions->dfGiven == 0) fit->denominatorDf = rep->denominatorDf;

  // Design effects are computed with replicate weights whatever the design.
  ComputeParameterStatistics(ctx, fit, fit->denominatorDf > 0, rep->repWeights == 0 && UnitDesignEffects(ctx));
  WaldTestWork work{};
  if (TakeWaldTestWork(ctx, &work) != 0) return JoinCode(ctx, RcNoMemory);
  const int32_t tests = ComputeEffectTests(ctx, fit, &work);
  ReleaseWaldTestWork(ctx, &work);
  if (tests > RcWarning) return ctx->returnCode;
  // One set of rows per BY group: the first dependent variable's.
  if (!domainLevel && rep->outWeights && !rep->weightsWrittenForGroup) {
    WriteReplicateWeightsData(rep);
    rep->weightsWrittenForGroup = 1;
  }
  return ctx->returnCode;
}
