// The delete-one-PSU jackknife and the replicates whose weights are
// variables of the data: their set-up, their replicate files, and the
// jackknife coefficients read per BY group from a JKCOEFS= data set.
//
// Both writers read the input through the record reader of the design
// (replicate_records.h), one pass per replicate, and write one record per
// kept observation. An observation is used unless its weight is unusable
// or a design value is missing and the levelization gave it no stratum or
// cluster; the design scan counts the used observations by the same rule,
// so that "the k-th used observation" means the same thing to both.
#include "replication/jackknife.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/observation_fetch.h"
#include "host/module_access.h"
#include "host/utility_files.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "replication/replication_setup.h"

namespace {

HostArg DescriptorName(const void* descriptor) {
  const auto* d = static_cast<const HostVariableDescriptor*>(descriptor);
  if (d == nullptr) return ArgText("", 0);
  int32_t length = d->nameLength;
  if (length < 0 || length > 32) length = 32;
  return ArgText(d->name, length);
}

void SetDegreesOfFreedom(ReplicationDesign* design, int32_t df) {
  if (design->dfPerVariable != nullptr) {
    for (int32_t i = 0; i < design->classVarCount + design->numericVarCount; ++i) design->dfPerVariable[i] = df;
  }
  design->denominatorDf = df;
}

// Closes a utility file left open in `slot`, then makes a fresh one there.
// 0, or 1012 after the host's status was reported.
int32_t FreshUtilityFile(void** slot) {
  if (*slot != nullptr) {
    UtilFileLib()->UtilClose(*slot, 1);
    *slot = nullptr;
  }
  const int32_t status = CreateReplicateUtilityFile(slot);
  if (status < 0) {
    HostPutStatusMessage(0, status);
    return RcOutputFailure;
  }
  return RcSuccess;
}

// Replicate file r, and weight file r with OUTWEIGHTS=.
int32_t OpenReplicateFiles(ReplicationDesign* design, int32_t r) {
  if (design->outWeights) {
    const int32_t rc = FreshUtilityFile(&design->weightFiles[r]);
    if (rc != RcSuccess) return rc;
    design->weightsWritten[r] = 0;
  }
  return FreshUtilityFile(&design->replicateFiles[r]);
}

// DEBUGBRR: a progress message every 50 replicates and at the last one.
void ProgressMessages(const ReplicationDesign* design, int32_t r) {
  if (!design->debugReplicates) return;
  if (std::fmod(static_cast<double>(r), 50.0) == 0.0) HostPutMessage(MsgReplicationGroup, MsgReplicateProgress, ArgInt(r));
  if (r == design->replicateCount - 1) HostPutMessage(MsgReplicationGroup, MsgReplicateLast, ArgInt(r));
}

// DEBUGBRR: what went into replicate file r.
void DebugCounts(const ReplicationDesign* design, int32_t r) {
  if (!design->debugReplicates) return;
  HostLogPrintf("debug note:%n");
  HostLogPrintf("There are %d observations written to the %d-th utility file.%n", ArgInt(design->recordsWritten[r]),
                ArgInt(r));
  if (design->deletedObservations > 0) {
    HostLogPrintf(
        "There are %d observations deleted due to missing values in weight, freq, strata, or cluster variables in "
        "this utility file.%n",
        ArgInt(design->deletedObservations));
  }
}

// Writes the fetched observation's record with `weight` to replicate file
// r unless the replicate drops it, and with OUTWEIGHTS= its weight (0 when
// dropped) to weight file r. 0, or 1012 (reported).
int32_t PutObservation(ReplicationDesign* design, DesignContext* reader, int32_t r, double weight, bool dropped) {
  if (!dropped && WriteReplicateRecord(design, reader, design->replicateFiles[r], weight) != RcSuccess) {
    return RcOutputFailure;
  }
  if (design->outWeights) {
    if (AppendReplicateWeight(design->weightFiles[r], dropped ? 0.0 : weight) != RcSuccess) {
      return RcOutputFailure;
    }
    ++design->weightsWritten[r];
  }
  return RcSuccess;
}

// The end of a reader pass: 0 at the true end of the group, else the code
// of a failed read.
int32_t PassEnd(const ReplicationDesign* design, const DesignContext* reader) {
  return reader->accessStatus != 0 ? ReplicateAccessFailure(design) : RcSuccess;
}

int32_t ReportNoPsu() {
  HostPutMessage(MsgReplicationGroup, MsgStratumOutOfRange);
  return RcOutputFailure;
}

// The stratum of replicate r's deleted PSU in a stratified jackknife, or
// -1 when the scan gave replicate r no PSU.
int32_t DeletedStratum(const ReplicationDesign* design, int32_t r) {
  if (design->clusterReader != nullptr) {
    for (int32_t c = 0; c < design->clusterLevelCount; ++c) {
      if (design->replicateOfCluster[c] == r) return design->stratumOfUnit[c];
    }
    return -1;
  }
  return r < design->usedObservations ? design->stratumOfUnit[r] : -1;
}

// Fetches the bound replicate weights of the current observation and
// returns the one of replicate r in *weight. 0, or 1012 (reported).
int32_t FetchReplicateWeight(ReplicationDesign* design, int32_t r, double* weight) {
  const int32_t status = DataSetLib()->DsFetchBound(design->repWeightBinding, design->repWeightValues);
  if (status < 0) {
    HostPutStatusMessage(0, status);
    return RcOutputFailure;
  }
  *weight = design->repWeightValues[r];
  return RcSuccess;
}

// The emptiness pass of replicate r: *empty = 1 when no used observation
// has a positive r-th replicate weight. A missing or negative weight before
// the first positive one is a design error (626/503).
int32_t TestReplicateEmpty(ReplicationDesign* design, DesignContext* reader, int32_t r, int32_t* empty) {
  *empty = 1;
  if (RewindReplicateReader(reader) != RcSuccess) return ReplicateAccessFailure(design);
  int32_t status = 0;
  while (NextReplicateObservation(design, reader, &status) == 1) {
    if (status < 0) return ReplicateAccessFailure(design);
    if ((status & ObsBadWeight) != 0) continue;
    if (status != 0) {
      int32_t skip = 0;
      if (CheckDesignLevels(design, reader->modelDescription, &skip) != RcSuccess) {
        HostPutMessage(MsgReplicationGroup, MsgUnexpectedFetch);
        return RcOutputFailure;
      }
      if (skip) continue;
    }
    double w = 0;
    if (FetchReplicateWeight(design, r, &w) != RcSuccess) return RcOutputFailure;
    if (std::isnan(w) || w < 0.0) {
      HostPutMessage(626, MsgRepWeightBadWhileTesting, DescriptorName(design->repWeightDescriptors[r]));
      return ReplicateDesignError(design);
    }
    if (w > 0.0) {
      *empty = 0;
      return RcSuccess;
    }
  }
  return PassEnd(design, reader);
}

// Reads the coefficient bound from the JKCOEFS= data set's next observation
// of the current group into jkCoefCell. 1 read, 0 none left or failed.
int32_t NextCoefficient(ReplicationDesign* design) {
  if (ReadNextObservationOf(design->jkCoefData) != 1) return 0;
  return DataSetLib()->DsFetchBound(design->jkCoefBinding, &design->jkCoefCell) < 0 ? 0 : 1;
}

}  // namespace

int32_t SetUpJackknifeReplicates(ReplicationDesign* design, HostAllocator* allocator, int32_t observationsUsed) {
  (void)observationsUsed;
  if (design->replicateCount < 2) return ReportNoPsu();
  const int32_t installed = InstallReplicateInputCallbacks(design, ReplicateRecordReader(design));
  if (installed != RcSuccess) return installed;
  const int32_t rc = AllocateReplicateFileArrays(design, allocator);
  if (rc != RcSuccess) return rc;
  const int32_t r = design->replicateCount;
  SetDegreesOfFreedom(design, design->stratifiedJackknife ? r - design->strataCount : r - 1);
  return RcSuccess;
}

int32_t WriteJackknifeReplicateFile(ReplicationDesign* design, int32_t r) {
  const int32_t replicates = design->replicateCount;
  DesignContext* reader = ReplicateRecordReader(design);
  if (r < 0 || r >= replicates || reader == nullptr || design->replicateFiles == nullptr) return ReportNoPsu();
  design->currentReplicate = r;
  const bool stratified = design->stratifiedJackknife && design->strataReader != nullptr;
  const bool clusters = design->clusterReader != nullptr;
  const int32_t strata = design->strataCount;

  // The deleted PSU's stratum and the factor of the weights that stand in
  // for it.
  double factor = static_cast<double>(replicates) / (replicates - 1);
  int32_t deletedStratum = -1;
  if (stratified) {
    deletedStratum = DeletedStratum(design, r);
    if (deletedStratum < 0 || deletedStratum >= strata) return ReportNoPsu();
    const double n = design->psusPerStratum[deletedStratum];
    if (!(n >= 2.0)) return ReportNoPsu();
    factor = n / (n - 1.0);
  }
  if (design->jackknifeCoefficients != nullptr) design->jackknifeCoefficients[r] = 1.0 / factor;

  int32_t rc = OpenReplicateFiles(design, r);
  if (rc != RcSuccess) return rc;
  ProgressMessages(design, r);

  design->deletedObservations = 0;
  if (RewindReplicateReader(reader) != RcSuccess) return ReplicateAccessFailure(design);
  int32_t written = 0;
  int32_t dropped = 0;
  int32_t status = 0;
  for (int32_t k = 0; NextReplicateObservation(design, reader, &status) == 1;) {
    const int32_t use = ReplicateObservationUse(design, reader, status);
    if (use < 0) return -use;
    if (use == 0) {
      ++design->deletedObservations;
      continue;
    }
    bool deleted = k == r;
    int32_t stratum = -1;
    if (stratified || clusters) {
      const int32_t level = ObservationDesignLevel(reader);
      if (level < 0 || (clusters && level >= design->clusterLevelCount)) return ReportNoPsu();
      if (clusters) deleted = design->replicateOfCluster[level] == r;
      if (stratified) {
        stratum = ObservationStratum(design, reader);
        if (stratum < 0 || stratum >= strata) return ReportNoPsu();
      }
    }
    ++k;
    double weight = 0.0;
    if (deleted) {
      ++dropped;
    } else {
      weight = ObservationWeight(design, reader);
      if (!stratified || stratum == deletedStratum) weight *= factor;
      ++written;
    }
    if (PutObservation(design, reader, r, weight, deleted) != RcSuccess) return RcOutputFailure;
  }
  rc = PassEnd(design, reader);
  if (rc != RcSuccess) return rc;
  // A replicate that deletes nothing would pass the full sample off as a
  // replicate.
  if (dropped == 0) return ReportNoPsu();
  design->recordsWritten[r] = written;
  DebugCounts(design, r);
  return RcSuccess;
}

int32_t SetUpRepWeightReplicates(ReplicationDesign* design) {
  HostAllocator* allocator = design->designAllocator != nullptr ? design->designAllocator : MainAllocator();
  if (design->replicateCount < 1 || design->repWeightValues == nullptr) return ReportNoPsu();
  const int32_t installed = InstallReplicateInputCallbacks(design, design->designReader);
  if (installed != RcSuccess) return installed;
  const int32_t rc = AllocateReplicateFileArrays(design, allocator);
  if (rc != RcSuccess) return rc;
  // DF= may be any number from 1E-8 up; the degrees of freedom are whole.
  const double df = std::trunc(design->repWeightsDf);
  SetDegreesOfFreedom(design, df >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(df));
  design->emptyReplicates = 0;
  return RcSuccess;
}

int32_t WriteRepWeightReplicateFile(ReplicationDesign* design, int32_t r) {
  const int32_t replicates = design->replicateCount;
  DesignContext* reader = design->designReader;
  if (r < 0 || r >= replicates || reader == nullptr || design->replicateFiles == nullptr) return ReportNoPsu();
  design->currentReplicate = r;

  const int32_t given = design->givenCoefficientCount;
  if (design->givenCoefficients != nullptr && design->jackknifeCoefficients != nullptr) {
    design->jackknifeCoefficients[r] = given > 0 ? (r < given ? design->givenCoefficients[r] : 1.0)
                                                 : design->givenCoefficients[r];
  }

  design->currentReplicateEmpty = 1;
  int32_t empty = 1;
  int32_t rc = TestReplicateEmpty(design, reader, r, &empty);
  if (rc != RcSuccess) return rc;
  if (empty) {
    ++design->emptyReplicates;
    return RcSuccess;
  }
  design->currentReplicateEmpty = 0;
  if (design->givenCoefficients != nullptr && given > 0 && r >= given) {
    // The group's coefficients run out: the later replicates are tested
    // too, so that the message tells how many would have needed one.
    for (int32_t later = r + 1; later < replicates; ++later) {
      rc = TestReplicateEmpty(design, reader, later, &empty);
      if (rc != RcSuccess) return rc;
      if (empty) ++design->emptyReplicates;
    }
    HostPutMessage(MsgReplicationGroup, MsgMoreReplicatesThanCoefficients,
                   ArgInt(replicates - design->emptyReplicates), ArgInt(given));
    return ReplicateDesignError(design);
  }

  rc = OpenReplicateFiles(design, r);
  if (rc != RcSuccess) return rc;
  ProgressMessages(design, r);
  design->deletedObservations = 0;
  if (RewindReplicateReader(reader) != RcSuccess) return ReplicateAccessFailure(design);
  int32_t written = 0;
  int32_t status = 0;
  while (NextReplicateObservation(design, reader, &status) == 1) {
    if (status < 0) return ReplicateAccessFailure(design);
    if ((status & ObsBadWeight) != 0) {
      ++design->deletedObservations;
      continue;
    }
    double w = 0;
    if (FetchReplicateWeight(design, r, &w) != RcSuccess) return RcOutputFailure;
    if (std::isnan(w) || w < 0.0) {
      HostPutMessage(625, MsgRepWeightBadWhileWriting, DescriptorName(design->repWeightDescriptors[r]));
      return ReplicateDesignError(design);
    }
    // A weight of 0 is written too: the refit's weighted sums pass it by.
    if (PutObservation(design, reader, r, w, false) != RcSuccess) return RcOutputFailure;
    ++written;
  }
  rc = PassEnd(design, reader);
  if (rc != RcSuccess) return rc;
  design->recordsWritten[r] = written;
  DebugCounts(design, r);
  return RcSuccess;
}

int32_t ReadJackknifeCoefficients(ReplicationDesign* design) {
  if (!design->jkCoefPerGroup) return RcSuccess;
  const int32_t replicates = design->replicateCount;
  design->givenCoefficientCount = 0;
  if (design->givenCoefficients == nullptr) {
    HostAllocator* allocator = design->designAllocator != nullptr ? design->designAllocator : MainAllocator();
    design->givenCoefficients = static_cast<double*>(AllocateNonEmpty(allocator, 8 * static_cast<int64_t>(replicates)));
    if (design->givenCoefficients == nullptr) return RcNoMemory;
  }
  // A coefficient data set without the input's BY group counts no
  // observation.
  int32_t n = 0;
  if (DataSetLib()->DsMatchGroup(design->inputData, design->jkCoefData) >= 0) {
    n = CountObservations(design->jkCoefData, 1);
  }
  if (n < 1) {
    HostPutMessage(MsgReplicationGroup, MsgNoGroupCoefficients);
    return RcDataError;
  }
  if (n == 1) {
    const double value = NextCoefficient(design) ? design->jkCoefCell : StandardMissingValue();
    if (std::isnan(value) || value < 0.0) {
      HostPutMessage(MsgReplicationGroup, MsgGroupCoefficientBad);
      return RcDataError;
    }
    for (int32_t i = 0; i < replicates; ++i) design->givenCoefficients[i] = value;
    return RcSuccess;
  }
  int32_t read = 0;
  while (read < replicates && read < n) {
    if (!NextCoefficient(design)) {
      HostPutMessage(MsgReplicationGroup, MsgNoGroupCoefficients);
      return RcDataError;
    }
    const double value = design->jkCoefCell;
    if (std::isnan(value)) {
      HostPutMessage(MsgReplicationGroup, MsgGroupCoefficientMissing, DescriptorName(design->jkCoefDescriptor));
      return RcDataError;
    }
    if (value < 0.0) {
      HostPutMessage(MsgReplicationGroup, MsgGroupCoefficientNegative, ArgInt(read + 1), DescriptorName(design->jkCoefDescriptor),
                     ArgDouble(value));
      return RcDataError;
    }
    design->givenCoefficients[read++] = value;
  }
  design->givenCoefficientCount = read;
  if (!design->repWeightsDfGiven) design->repWeightsDf = replicates;
  return RcSuccess;
}

int32_t ReadNextObservationOf(void* reader) {
  // The default read callback serves a design context that only names the
  // reader.
  DesignEnvironment environment;
  std::memset(&environment, 0, sizeof environment);
  environment.inputData = static_cast<HostReader*>(reader);
  DesignContext scratch;
  std::memset(&scratch, 0, sizeof scratch);
  scratch.environment = &environment;
  return ReadNextDesignRecord(&scratch);
}

int32_t CountObservations(void* reader, int32_t reposition) {
  if (reader == nullptr) return 0;
  int32_t count = 0;
  while (ReadNextObservationOf(reader) == 1) ++count;
  if (reposition) DataSetLib()->DsPosition(reader, 'b');
  return count;
}
