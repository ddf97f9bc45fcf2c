// The units of the replicate sums: the source pass over the record reader
// that tells the unit of every used observation, and the factors, checks
// and counts read from the units afterwards.
//
// The roles of the BRR PSUs follow the order in which the pass meets them:
// the first PSU of a stratum keeps its observations in a replicate whose
// sign for the stratum is +1, the second in one whose sign is -1. Every
// block comes from the allocator PrepareReplicateUnits is given and lives
// as long as the design.
#include "replication/replicate_units.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/messages.h"
#include "design/design_context.h"
#include "design/observation_fetch.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "replication/brr.h"
#include "replication/jackknife.h"
#include "replication/replicate_records.h"
#include "replication/replication_setup.h"

namespace {

ReplicationDesign* DesignOfSource(const DesignContext* model) {
  return static_cast<ReplicationDesign*>(model->callerData);
}

// A fresh zero-filled array in *slot; the one of an earlier dependent
// variable or BY group is released first, so that a step with many groups
// holds one set.
template <typename T>
void NewArray(HostAllocator* allocator, T** slot, int64_t count, int32_t* code) {
  if (*slot != nullptr) AllocatorFree(allocator, *slot, -1);
  *slot = static_cast<T*>(TakeBlock(allocator, static_cast<int64_t>(sizeof(T)) * count));
  if (*slot == nullptr) *code = RcNoMemory;
}

bool UnitsAreClusters(const ReplicationDesign* design) {
  return ReplicateRecordReader(design) == design->clusterReader && design->clusterReader != nullptr;
}

bool StratifiedJackknife(const ReplicationDesign* design) {
  return design->stratifiedJackknife && design->strataReader != nullptr;
}

// Ends the source pass with `code`; the next calls answer 0 at once.
int32_t FailSource(ReplicationDesign* design, int32_t code) {
  if (design->sourceStatus == 0) design->sourceStatus = code;
  return 0;
}

int32_t StratumOutOfRange(ReplicationDesign* design) {
  HostPutMessage(MsgReplicationGroup, MsgStratumOutOfRange);
  return FailSource(design, RcOutputFailure);
}

// The BRR unit and role of the fetched observation of stratum s, whose
// design level (its cluster's, with clusters) is c.
bool AssignBrrUnit(ReplicationDesign* design, int32_t c, int32_t s, int32_t ordinal, int32_t* unit) {
  int32_t* first = design->brrSelectedPsu;
  int32_t* second = design->brrOtherPsu;
  if (!UnitsAreClusters(design)) {
    // Every observation is a PSU: the count of those met in the stratum.
    const int32_t k = ++first[s];
    if (k > 1) return false;
    *unit = ordinal;
    design->unitRole[ordinal] = static_cast<uint8_t>(k);
    return true;
  }
  *unit = c;
  if (c == first[s] || c == second[s]) return true;
  if (first[s] < 0) {
    first[s] = c;
    design->unitRole[c] = 0;
    return true;
  }
  if (second[s] < 0) {
    second[s] = c;
    design->unitRole[c] = 1;
    return true;
  }
  return false;
}

// What the replicate weights of the fetched observation (ordinal k) show:
// 0, or the code that ends the pass.
int32_t ScanReplicateWeights(ReplicationDesign* design, DesignContext* reader, int32_t status, int32_t k) {
  const int32_t fetched =
      DataSetCallCode(DataSetLib()->DsFetchBound(design->repWeightBinding, design->repWeightValues), RcOutputFailure);
  if (fetched != RcSuccess) return fetched;
  // The emptiness rule passes over an observation whose design levels fail.
  bool tested = true;
  if (status != 0) {
    int32_t skip = 0;
    if (CheckDesignLevels(design, reader->modelDescription, &skip) != RcSuccess) {
      HostPutMessage(MsgReplicationGroup, MsgUnexpectedFetch);
      return RcOutputFailure;
    }
    tested = skip == 0;
  }
  for (int32_t r = 0; r < design->replicateCount; ++r) {
    RepWeightScan& scan = design->repWeightScan[r];
    const double w = design->repWeightValues[r];
    const bool bad = std::isnan(w) || w < 0.0;
    if (bad && scan.firstBad < 0) scan.firstBad = k;
    if (!tested) continue;
    if (bad && scan.firstTestedBad < 0) scan.firstTestedBad = k;
    if (w > 0.0 && scan.firstTestedPositive < 0) scan.firstTestedPositive = k;
  }
  return RcSuccess;
}

// The next observation that the method uses: 1 fetched with *status its
// fetch status, 0 at the end or after a failure (sourceStatus set).
int32_t NextSourceObservation(ReplicationDesign* design, DesignContext* reader, int32_t* status) {
  for (;;) {
    if (NextReplicateObservation(design, reader, status) != 1) {
      if (reader->accessStatus != 0) return FailSource(design, ReplicateAccessFailure(design));
      return 0;
    }
    if (design->repWeights) {
      if (*status < 0) return FailSource(design, ReplicateAccessFailure(design));
      if ((*status & ObsBadWeight) == 0) return 1;
    } else {
      const int32_t use = ReplicateObservationUse(design, reader, *status);
      if (use < 0) return FailSource(design, -use);
      if (use > 0) return 1;
    }
    ++design->deletedObservations;
  }
}

}  // namespace

int32_t PrepareReplicateUnits(ReplicationDesign* design, HostAllocator* allocator) {
  const int32_t replicates = design->replicateCount;
  int32_t code = RcSuccess;
  design->unitCount = 0;
  if (!design->repWeights) {
    design->unitCount = UnitsAreClusters(design) ? design->clusterLevelCount : design->usedObservations;
  }
  const int32_t units = design->unitCount;
  NewArray(allocator, &design->recordBuffer, ReplicateRecordBytes(design) / 8, &code);
  NewArray(allocator, &design->recordsWritten, replicates, &code);
  NewArray(allocator, &design->unitRows, units, &code);
  NewArray(allocator, &design->unitRole, units, &code);
  if (design->method == MethodJackknife && !design->repWeights) {
    NewArray(allocator, &design->unitOfReplicate, replicates, &code);
  }
  if (design->repWeights) {
    NewArray(allocator, &design->repWeightScan, replicates, &code);
    NewArray(allocator, &design->replicateEmpty, replicates, &code);
  }
  if (design->method == MethodBrr && !design->repWeights) {
    NewArray(allocator, &design->replicateSigns, static_cast<int64_t>(replicates) * design->strataCount, &code);
  }
  if (code != RcSuccess) return code;

  if (design->unitOfReplicate != nullptr && design->method == MethodJackknife && !design->repWeights) {
    for (int32_t r = 0; r < replicates; ++r) design->unitOfReplicate[r] = -1;
    if (UnitsAreClusters(design)) {
      for (int32_t c = 0; c < units; ++c) {
        const int32_t r = design->replicateOfCluster[c];
        if (r >= 0 && r < replicates && design->stratumOfUnit[c] >= 0) design->unitOfReplicate[r] = c;
      }
    } else {
      for (int32_t r = 0; r < replicates && r < units; ++r) design->unitOfReplicate[r] = r;
    }
  }
  if (design->replicateSigns != nullptr) {
    code = ReadReplicateSigns(design);
    if (code != RcSuccess) return code;
  }
  return RcSuccess;
}

int32_t RewindReplicateSource(DesignContext* model) {
  ReplicationDesign* design = DesignOfSource(model);
  ResetReplicateSource(design);
  if (RewindReplicateReader(ReplicateRecordReader(design)) != RcSuccess) {
    FailSource(design, ReplicateAccessFailure(design));
    return 1;
  }
  return 0;
}

void ResetReplicateSource(ReplicationDesign* design) {
  design->sourceObservations = 0;
  design->deletedObservations = 0;
  design->sourceStatus = 0;
  design->currentUnit = -1;
  // What one pass finds, found again by every pass.
  if (design->unitRows != nullptr) std::memset(design->unitRows, 0, 4 * static_cast<size_t>(design->unitCount));
  if (design->repWeightScan != nullptr) {
    for (int32_t r = 0; r < design->replicateCount; ++r) design->repWeightScan[r] = RepWeightScan{-1, -1, -1};
  }
  if (design->brrSelectedPsu != nullptr && design->method == MethodBrr) {
    for (int32_t s = 0; s < design->strataCount; ++s) {
      design->brrSelectedPsu[s] = -1;
      design->brrOtherPsu[s] = -1;
    }
  }
}

int32_t NextReplicateSourceRecord(DesignContext* model) {
  ReplicationDesign* design = DesignOfSource(model);
  if (design->sourceStatus != 0) return 0;
  DesignContext* reader = ReplicateRecordReader(design);
  int32_t status = 0;
  if (NextSourceObservation(design, reader, &status) == 0) return 0;
  double weight = 1.0;
  if (design->repWeights) {
    const int32_t k = design->sourceObservations++;
    const int32_t code = ScanReplicateWeights(design, reader, status, k);
    if (code != RcSuccess) return FailSource(design, code);
    design->currentUnit = -1;
  } else {
    if (AssignReplicateUnit(design, ObservationDesignLevel(reader), ObservationStratum(design, reader)) == 0) return 0;
    weight = ObservationWeight(design, reader);
  }
  const int32_t code = FillReplicateRecord(design, reader, weight);
  if (code != RcSuccess) return FailSource(design, code);
  return 1;
}

int32_t AssignReplicateUnit(ReplicationDesign* design, int32_t designLevel, int32_t stratum) {
  const int32_t k = design->sourceObservations++;
  int32_t unit = -1;
  if (design->method == MethodBrr) {
    const int32_t s = stratum;
    if (s < 0 || s >= design->strataCount) return StratumOutOfRange(design);
    if (!AssignBrrUnit(design, designLevel, s, k, &unit)) {
      // A third PSU, or a third observation where they are the PSUs.
      ReportBrrStrata(design, s, 3, 1);
      return FailSource(design, ReplicateDesignError(design));
    }
  } else {
    const bool clusters = UnitsAreClusters(design);
    unit = k;
    if (StratifiedJackknife(design) || clusters) {
      const int32_t level = designLevel;
      if (level < 0 || (clusters && level >= design->clusterLevelCount)) return StratumOutOfRange(design);
      if (clusters) unit = level;
      if (StratifiedJackknife(design) && (stratum < 0 || stratum >= design->strataCount)) {
        return StratumOutOfRange(design);
      }
    }
  }
  if (unit >= design->unitCount) {
    HostPutMessage(MsgReplicationGroup, MsgUnexpectedFetch);
    return FailSource(design, RcOutputFailure);
  }
  if (unit >= 0) ++design->unitRows[unit];
  design->currentUnit = unit;
  return 1;
}

int32_t UnitStratum(const ReplicationDesign* design, int32_t unit) {
  if (design->strataReader == nullptr || design->stratumOfUnit == nullptr || unit < 0) return -1;
  return design->stratumOfUnit[unit];
}

bool JackknifeReplicate(const ReplicationDesign* design, int32_t r, int32_t* deletedUnit, double* factor,
                        bool* stratified) {
  const int32_t replicates = design->replicateCount;
  *deletedUnit = design->unitOfReplicate != nullptr && r >= 0 && r < replicates ? design->unitOfReplicate[r] : -1;
  *stratified = StratifiedJackknife(design);
  *factor = static_cast<double>(replicates) / (replicates - 1);
  if (*deletedUnit < 0) return false;
  if (*stratified) {
    const int32_t h = UnitStratum(design, *deletedUnit);
    if (h < 0 || h >= design->strataCount) return false;
    const double n = design->psusPerStratum[h];
    if (!(n >= 2.0)) return false;
    *factor = n / (n - 1.0);
  }
  return true;
}

double ReplicateFactor(const ReplicationDesign* design, int32_t r, int32_t unit) {
  if (design->method == MethodBrr) {
    const int32_t s = UnitStratum(design, unit);
    const bool positive = design->replicateSigns[static_cast<int64_t>(r) * design->strataCount + s] == 1;
    const bool kept = design->unitRole[unit] == 0 ? positive : !positive;
    if (design->fayRequested) return kept ? 2.0 - design->fayEpsilon : design->fayEpsilon;
    return kept ? 2.0 : 0.0;
  }
  int32_t deleted = -1;
  double factor = 1.0;
  bool stratified = false;
  JackknifeReplicate(design, r, &deleted, &factor, &stratified);
  if (unit == deleted) return 0.0;
  if (!stratified || UnitStratum(design, unit) == UnitStratum(design, deleted)) return factor;
  return 1.0;
}

namespace {

// BRR: both PSUs of every stratum were met, or neither.
int32_t FinishBrrUnits(ReplicationDesign* design) {
  const bool clusters = UnitsAreClusters(design);
  int32_t failing = 0;
  int32_t first = -1;
  for (int32_t s = 0; s < design->strataCount; ++s) {
    const bool partial = clusters ? (design->brrSelectedPsu[s] >= 0) != (design->brrOtherPsu[s] >= 0)
                                  : design->brrSelectedPsu[s] == 0;
    if (partial && failing++ == 0) first = s;
  }
  if (failing > 0) {
    // One PSU met in the stratum.
    ReportBrrStrata(design, first, 1, failing);
    return ReplicateDesignError(design);
  }
  for (int32_t r = 0; r < design->replicateCount; ++r) {
    int32_t kept = 0;
    for (int32_t u = 0; u < design->unitCount; ++u) {
      if (design->unitRows[u] > 0 && ReplicateFactor(design, r, u) != 0.0) kept += design->unitRows[u];
    }
    design->recordsWritten[r] = kept;
  }
  return RcSuccess;
}

// The jackknife: every replicate deletes a unit that holds observations.
int32_t FinishJackknifeUnits(ReplicationDesign* design) {
  for (int32_t r = 0; r < design->replicateCount; ++r) {
    int32_t deleted = -1;
    double factor = 1.0;
    bool stratified = false;
    if (!JackknifeReplicate(design, r, &deleted, &factor, &stratified) || design->unitRows[deleted] == 0) {
      HostPutMessage(MsgReplicationGroup, MsgStratumOutOfRange);
      return RcOutputFailure;
    }
    if (design->jackknifeCoefficients != nullptr) design->jackknifeCoefficients[r] = 1.0 / factor;
    design->recordsWritten[r] = design->sourceObservations - design->unitRows[deleted];
  }
  return RcSuccess;
}

// Replicate weights, in replicate order as each replicate would meet them:
// a bad weight before the first positive one, an empty replicate, the
// coefficients running out, a bad weight after the first positive one.
int32_t FinishRepWeightUnits(ReplicationDesign* design) {
  const int32_t replicates = design->replicateCount;
  const int32_t given = design->givenCoefficientCount;
  design->emptyReplicates = 0;
  for (int32_t r = 0; r < replicates; ++r) {
    const RepWeightScan& scan = design->repWeightScan[r];
    design->replicateEmpty[r] = 1;
    design->recordsWritten[r] = 0;
    if (design->givenCoefficients != nullptr && design->jackknifeCoefficients != nullptr) {
      design->jackknifeCoefficients[r] = given > 0 ? (r < given ? design->givenCoefficients[r] : 1.0)
                                                   : design->givenCoefficients[r];
    }
    if (scan.firstTestedBad >= 0 && (scan.firstTestedPositive < 0 || scan.firstTestedBad < scan.firstTestedPositive)) {
      HostPutMessage(MsgGroupSurveyDesign, MsgRepWeightBadWhileTesting, VariableNameArg(design->repWeightDescriptors[r]));
      return ReplicateDesignError(design);
    }
    if (scan.firstTestedPositive < 0) {
      ++design->emptyReplicates;
      continue;
    }
    if (design->givenCoefficients != nullptr && given > 0 && r >= given) {
      for (int32_t later = r + 1; later < replicates; ++later) {
        const RepWeightScan& next = design->repWeightScan[later];
        if (next.firstTestedBad >= 0 &&
            (next.firstTestedPositive < 0 || next.firstTestedBad < next.firstTestedPositive)) {
          HostPutMessage(MsgGroupSurveyDesign, MsgRepWeightBadWhileTesting, VariableNameArg(design->repWeightDescriptors[later]));
          return ReplicateDesignError(design);
        }
        if (next.firstTestedPositive < 0) ++design->emptyReplicates;
      }
      HostPutMessage(MsgReplicationGroup, MsgMoreReplicatesThanCoefficients,
                     ArgInt(replicates - design->emptyReplicates), ArgInt(given));
      return ReplicateDesignError(design);
    }
    if (scan.firstBad >= 0) {
      HostPutMessage(MsgGroupSurveyCommon, MsgRepWeightBadWhileWriting, VariableNameArg(design->repWeightDescriptors[r]));
      return ReplicateDesignError(design);
    }
    design->replicateEmpty[r] = 0;
    design->recordsWritten[r] = design->sourceObservations;
  }
  return RcSuccess;
}

}  // namespace

int32_t FinishReplicateUnits(ReplicationDesign* design) {
  if (design->sourceStatus != 0) return design->sourceStatus;
  if (design->repWeights) return FinishRepWeightUnits(design);
  if (design->method == MethodBrr) return FinishBrrUnits(design);
  return FinishJackknifeUnits(design);
}

void ReplicateDebugNotes(const ReplicationDesign* design, int32_t r) {
  if (!design->debugReplicates) return;
  if (design->repWeights && design->replicateEmpty[r]) return;
  if (std::fmod(static_cast<double>(r), 50.0) == 0.0) HostPutMessage(MsgReplicationGroup, MsgReplicateProgress, ArgInt(r));
  if (r == design->replicateCount - 1) HostPutMessage(MsgReplicationGroup, MsgReplicateLast, ArgInt(r));
  // The BRR lines end without the %n that the others' carry.
  const bool brr = design->method == MethodBrr && !design->repWeights;
  const HostArg written[] = {ArgInt(design->recordsWritten[r]), ArgInt(r), HostArg{}};
  const HostArg deleted[] = {ArgInt(design->deletedObservations), HostArg{}};
  static constexpr char kNote[] = "debug note:%n";
  static constexpr char kWritten[] = "There are %d observations written to the %d-th utility file.%n";
  static constexpr char kDeleted[] =
      "There are %d observations deleted due to missing values in weight, freq, strata, or cluster variables in "
      "this utility file.%n";
  // Without the %n: two characters fewer.
  const int32_t cut = brr ? 2 : 0;
  ProcLib()->LogPrintf(kNote, static_cast<int32_t>(sizeof kNote - 1) - cut, 0, written + 2);
  ProcLib()->LogPrintf(kWritten, static_cast<int32_t>(sizeof kWritten - 1) - cut, 2, written);
  if (design->deletedObservations > 0) {
    ProcLib()->LogPrintf(kDeleted, static_cast<int32_t>(sizeof kDeleted - 1) - cut, 1, deleted);
  }
}
