// The replicate variance: a refit of the model on every replicate utility
// file, V = sum over r of c_r (b_r - b)(b_r - b)', and the statistics and
// Wald tests formed with V in place of the linearization covariance.
//
// A refit reads its replicate file through RewindUtilityFile,
// ReadNextUtilityRecord and UnpackUtilityRecord, bound into the model's
// design context in place of its own callbacks for the duration of the
// refit; the model's callerData points at the ReplicationDesign meanwhile,
// since the callbacks receive only the design context. A record is
// baseFieldCount + domainFieldCount doubles (replication/replicate_records.h).
//
// The accumulators are the context's: V is ctx->covariance, the two work
// vectors ctx->replicateEstimates (p) and ctx->replicateCovariance (packed),
// all made by the driver. Work blocks of the statistics come from the
// per-response work pool and are never freed one by one.
#include "estimation/replicate_variance.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "common/return_codes.h"
#include "design/design_context.h"
#include "design/level_tables.h"
#include "estimation/analysis_support.h"
#include "estimation/domain_analysis.h"
#include "estimation/fit_statistics.h"
#include "estimation/item_cache.h"
#include "common/design_holders.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/matrix.h"
#include "numerics/missing_values.h"
#include "numerics/probability.h"
#include "replication/replicate_records.h"
#include "replication/replication_design.h"
#include "replication/replication_setup.h"

namespace {

constexpr int32_t kReplicateGroup = 626;
constexpr int32_t kReplicationGroup = 836;
enum ReplicateMessage : int32_t {
  MsgAllReplicatesEmpty = 529,     // group 626
  MsgOneReplicateLeft = 532,       // group 626
  MsgEmptyReplicates = 534,        // group 836: (count) replicates without observations
  MsgOneReplicateEmpty = 535       // group 626
};

inline int64_t PackedSize(int64_t p) { return p * (p + 1) / 2; }

ReplicationDesign* DesignOfRefit(const DesignContext* dc) { return static_cast<ReplicationDesign*>(dc->callerData); }

// The file of the current replicate, or null when the design has none.
void* CurrentFile(const ReplicationDesign* rep) {
  const int32_t r = rep->currentReplicate;
  if (rep->replicateFiles == nullptr || r < 0 || r >= rep->replicateCount) return nullptr;
  return rep->replicateFiles[r];
}

// A level index stored as a double: the index, or -1 when it is not a
// whole number from 0 below `limit`.
int32_t StoredLevel(double value, uint32_t limit) {
  if (!(value >= 0) || value >= static_cast<double>(limit) || value != std::trunc(value)) return -1;
  return static_cast<int32_t>(value);
}

// The model's callbacks while a refit replaces them.
struct SavedCallbacks {
  HostCallback* rewind;
  HostCallback* next;
  HostCallback* unpack;
  void* callerData;
};

void Restore(DesignContext* model, const SavedCallbacks& saved, HostCallback* const made[3]) {
  model->rewindCallback = saved.rewind;
  model->nextCallback = saved.next;
  model->unpackCallback = saved.unpack;
  model->callerData = saved.callerData;
  for (int32_t i = 0; i < 3; ++i) {
    if (made[i] != nullptr) HostFreeCallback(made[i]);
  }
}

// DEBUGBRR trace of one replicate's term.
void TraceReplicate(const ProcedureContext* ctx, const double* accumulator, const double* estimates,
                    double coefficient, const double* term, int64_t packed) {
  const int32_t p = ctx->parameterCount;
  for (int32_t i = 0; i < p; ++i) HostLogPrintf("beta(%d)=%f", ArgInt(i), ArgDouble(estimates[i]));
  for (int32_t i = 0; i < p; ++i) {
    HostLogPrintf("beta(%d)-mean beta=%f", ArgInt(i), ArgDouble(ctx->replicateEstimates[i]));
  }
  HostLogPrintf("the multiplier= %f", ArgDouble(coefficient));
  for (int64_t k = 0; k < packed; ++k) {
    HostLogPrintf("before: covBeta(%d)=%f", ArgInt(k), ArgDouble(accumulator[k]));
    HostLogPrintf("work(%d)=%f", ArgInt(k), ArgDouble(term[k]));
  }
}

// d = b_r - b, W = c_r d d', V += W, with b and V the full sample's or,
// for a domain level, the level's estimates and covariance accumulator.
void AddReplicateTerm(ProcedureContext* ctx, const ReplicationDesign* rep, const double* estimates,
                      double coefficient) {
  const int32_t p = ctx->parameterCount;
  const int64_t packed = PackedSize(p);
  const DomainLevel* level = rep->currentDomainLevel;
  const double* center = level != nullptr ? level->estimates : ctx->estimates;
  double* accumulator = level != nullptr ? level->replicateCovariance : ctx->covariance;
  double* d = ctx->replicateEstimates;
  double* w = ctx->replicateCovariance;
  for (int32_t i = 0; i < p; ++i) d[i] = estimates[i] - center[i];
  FormCrossProductPacked(w, d, d, p, 1);
  ScaleVector(w, w, static_cast<int32_t>(packed), coefficient);
  if (rep->debugReplicates) {
    if (level != nullptr) HostLogPrintf("For domain %*s", ArgText(level->labelText, level->labelLength));
    TraceReplicate(ctx, accumulator, estimates, coefficient, w, packed);
  }
  AddScaledVectorChecked(accumulator, accumulator, w, static_cast<int32_t>(packed), 1.0);
}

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
    HostPutMessage(kReplicateGroup, MsgAllReplicatesEmpty);
    return ReplicateDesignFailure(ctx);
  }
  const int32_t left = replicates - e;
  if (left == 1) {
    HostPutMessage(kReplicateGroup, MsgOneReplicateLeft);
    return ReplicateDesignFailure(ctx);
  }
  if (e > 1) {
    HostPutMessage(kReplicationGroup, MsgEmptyReplicates, ArgInt(e));
  } else {
    HostPutMessage(kReplicateGroup, MsgOneReplicateEmpty);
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

// ---- the refit's callbacks ------------------------------------------------------

int32_t RewindUtilityFile(DesignContext* dc) {
  ReplicationDesign* rep = DesignOfRefit(dc);
  rep->refitRecordsRead = 0;
  rep->refitRecordCount = 0;
  void* file = CurrentFile(rep);
  if (file != nullptr && rep->recordsWritten != nullptr) rep->refitRecordCount = rep->recordsWritten[rep->currentReplicate];
  if (file == nullptr || UtilFileLib()->UtilSeek(file, 0) < 0) {
    rep->refitStatus = RcOutputFailure;
    return 1;
  }
  return 0;
}

int32_t ReadNextUtilityRecord(DesignContext* dc) {
  ReplicationDesign* rep = DesignOfRefit(dc);
  const int64_t fields = static_cast<int64_t>(rep->baseFieldCount) + rep->domainFieldCount;
  if (rep->refitRecordsRead >= rep->refitRecordCount) return 0;
  void* file = CurrentFile(rep);
  const int64_t bytes = fields * 8;
  if (file == nullptr || rep->recordBuffer == nullptr || fields < 1 ||
      UtilFileLib()->UtilSeek(file, rep->refitRecordsRead * bytes) < 0) {
    rep->refitStatus = RcOutputFailure;
    return 0;
  }
  rep->refitStatus = 0;
  std::memset(rep->recordBuffer, 0, static_cast<size_t>(bytes));
  // A short record is a damaged file, not the end of the data.
  if (UtilFileLib()->UtilRead(file, rep->recordBuffer, bytes) != bytes) {
    rep->refitStatus = RcOutputFailure;
    return 0;
  }
  ++rep->refitRecordsRead;
  return 1;
}

int32_t UnpackUtilityRecord(DesignContext* dc, const char* codes, ...) {
  double* covariates = nullptr;
  char** texts = nullptr;
  double* response = nullptr;
  double* weight = nullptr;
  bool textsWanted = false;
  va_list args;
  va_start(args, codes);
  for (const char* c = codes; *c != '\0'; ++c) {
    switch (*c) {
      case 'z': covariates = va_arg(args, double*); break;
      case 'c':
        texts = va_arg(args, char**);
        textsWanted = true;
        break;
      case 'y': response = va_arg(args, double*); break;
      case 'w': weight = va_arg(args, double*); break;
      case 'f':
      case 'u':
      case 'b': (void)va_arg(args, void*); break;
      default: break;
    }
  }
  va_end(args);

  const ReplicationDesign* rep = DesignOfRefit(dc);
  const ModelDescription* md = dc->modelDescription;
  const double* record = rep->recordBuffer;
  const int32_t fields = rep->baseFieldCount;
  // The stratum and cluster fields are present as the record layout puts
  // them: the cluster index only without replicate weights.
  int32_t k = 0;
  if (rep->strataReader != nullptr) ++k;
  if (rep->clusterReader != nullptr && !rep->repWeights) ++k;
  if (rep->domainIndexInRecords) ++k;
  for (uint32_t v = 0; v < md->classVarCount && k < fields; ++v) {
    const VariableRecord* variable = &md->classVars[v];
    if (variable->descriptor == nullptr) continue;
    const double stored = record[k++];
    if (!textsWanted || texts == nullptr || texts[v] == nullptr) continue;
    const auto* tables = static_cast<const LevelTables*>(variable->levels);
    const int32_t level = tables != nullptr ? StoredLevel(stored, tables->levelCount) : -1;
    const size_t width = variable->formattedWidth;
    size_t copied = 0;
    if (level >= 0) {
      copied = width < tables->width ? width : tables->width;
      std::memcpy(texts[v], tables->texts[level], copied);
    }
    std::memset(texts[v] + copied, ' ', width - copied);
  }
  const int32_t numeric = rep->numericVarCount;
  if (numeric >= 1 && k < fields && response != nullptr) *response = record[k];
  // The caller's covariate buffer holds one value per covariate of the model.
  const int32_t others = numeric - 1 < static_cast<int32_t>(md->covariateCount) ? numeric - 1
                                                                               : static_cast<int32_t>(md->covariateCount);
  if (covariates != nullptr) {
    for (int32_t i = 0; i < others && k + 1 + i < fields; ++i) covariates[i] = record[k + 1 + i];
  }
  k += numeric > 0 ? numeric : 0;
  if (weight != nullptr && k < fields) *weight = record[k];
  // A domain level's refit: a record outside the level drops out of the
  // weighted sums with weight 0.
  const DomainLevel* level = rep->currentDomainLevel;
  if (weight != nullptr && level != nullptr && level->termIndex < rep->domainFieldCount) {
    const double stored = record[fields + level->termIndex];
    if (!(stored == static_cast<double>(level->levelIndex))) *weight = 0;
  }
  return 1;
}

// ---- the refit ------------------------------------------------------------------

int32_t RefitReplicate(ProcedureContext* ctx) {
  ReplicationDesign* rep = ctx->replication;
  const int32_t r = rep->currentReplicate;
  const int32_t p = ctx->parameterCount;
  if (CurrentFile(rep) == nullptr || rep->recordsWritten == nullptr ||
      (rep->method == MethodJackknife && rep->jackknifeCoefficients == nullptr) ||
      (p > 0 && (ctx->replicateEstimates == nullptr || ctx->replicateCovariance == nullptr ||
                 ctx->replicateParameterCount < p || ctx->covariance == nullptr))) {
    return JoinCode(ctx, RcOutputFailure);
  }
  const double coefficient = rep->method == MethodJackknife ? rep->jackknifeCoefficients[r] : 1.0;

  DesignContext* model = ctx->modelOptions->design;
  const SavedCallbacks saved{model->rewindCallback, model->nextCallback, model->unpackCallback, model->callerData};
  HostCallback* made[3] = {nullptr, nullptr, nullptr};
  if (HostMakeCallback(reinterpret_cast<void*>(&RewindUtilityFile), &made[0]) < 0 ||
      HostMakeCallback(reinterpret_cast<void*>(&ReadNextUtilityRecord), &made[1]) < 0 ||
      HostMakeCallback(reinterpret_cast<void*>(&UnpackUtilityRecord), &made[2]) < 0) {
    for (HostCallback*& entry : made) {
      if (entry != nullptr) HostFreeCallback(entry);
      entry = nullptr;
    }
    return RcOutputFailure;
  }
  model->rewindCallback = made[0];
  model->nextCallback = made[1];
  model->unpackCallback = made[2];
  model->callerData = rep;

  RequestModelItem(model, FreeModelItems);
  RegisterModelItemProducers(model);
  rep->refitStatus = 0;
  const auto* estimates = static_cast<const double*>(RequestModelItem(model, ItemEstimates, -1));
  int32_t code = RcSuccess;
  if (rep->refitStatus > RcWarning) {
    code = JoinCode(ctx, RcOutputFailure);
  } else if (estimates == nullptr) {
    code = RcNoMemory;
  } else if (p > 0) {
    AddReplicateTerm(ctx, rep, estimates, coefficient);
  }
  Restore(model, saved, made);
  // The cache must not hand the replicate's fit to a later request of the
  // full sample's: it is dropped, and a later request fits anew.
  RequestModelItem(model, FreeModelItems);
  RegisterModelItemProducers(model);
  return code;
}

int32_t AccumulateReplicateCovariance(ProcedureContext* ctx, int32_t replicate) {
  ReplicationDesign* rep = ctx->replication;
  if (rep == nullptr) return JoinCode(ctx, RcOutputFailure);
  rep->currentReplicate = replicate;
  rep->currentDomainLevel = nullptr;
  const int32_t code = RefitReplicate(ctx);
  JoinCode(ctx, code);
  if (ctx->returnCode > RcWarning) return ctx->returnCode;
  // Every domain level that has data is refitted on the same replicate,
  // into its own covariance accumulator.
  const DomainDesign* dd = ctx->domainDesign;
  for (int32_t t = 0; dd != nullptr && ctx->domainLevels != nullptr && t < rep->domainFieldCount; ++t) {
    for (int32_t l = 0; l < dd->levelCounts[t]; ++l) {
      DomainLevel* level = &ctx->domainLevels[t][l];
      if (level->skip) continue;
      rep->currentDomainLevel = level;
      JoinCode(ctx, RefitReplicate(ctx));
      if (ctx->returnCode > RcWarning) {
        rep->currentDomainLevel = nullptr;
        return ctx->returnCode;
      }
    }
  }
  rep->currentDomainLevel = nullptr;
  return ctx->returnCode;
}

int32_t ComputeReplicateStatistics(ProcedureContext* ctx) {
  ReplicationDesign* rep = ctx->replication;
  if (rep == nullptr) return JoinCode(ctx, RcOutputFailure);
  // A domain level's fit has been loaded into the context by the domain
  // analysis; its covariance takes the full sample's multiplier, and the
  // empty replicates were dealt with by the full sample.
  const bool domainLevel = rep->currentDomainLevel != nullptr;
  if (!domainLevel) {
    rep->covarianceMultiplier = 1.0;
    if (rep->repWeights && rep->emptyReplicates > 0 && HandleEmptyReplicates(ctx, rep) != 0) return ctx->returnCode;
  }

  const int64_t packed = PackedSize(ctx->parameterCount);
  if (packed > 0) ScaleVector(ctx->covariance, ctx->covariance, static_cast<int32_t>(packed), rep->covarianceMultiplier);
  if (ctx->modelOptions->dfGiven == 0) ctx->denominatorDf = rep->denominatorDf;

  // Design effects are computed with replicate weights whatever the design.
  ComputeParameterStatistics(ctx, ctx->denominatorDf > 0, rep->repWeights == 0 && UnitDesignEffects(ctx));
  WaldTestWork work{};
  if (TakeWaldTestWork(ctx, &work) != 0) return JoinCode(ctx, RcNoMemory);
  if (ComputeEffectTests(ctx, &work) > RcWarning) return ctx->returnCode;
  // One set of rows per BY group: the first dependent variable's.
  if (!domainLevel && rep->outWeights && !rep->weightsWrittenForGroup) {
    WriteReplicateWeightsData(rep);
    rep->weightsWrittenForGroup = 1;
  }
  return ctx->returnCode;
}
