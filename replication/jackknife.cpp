// The delete-one-PSU jackknife and the replicates whose weights are
// variables of the data: their set-up and the jackknife coefficients read
// per BY group from a JKCOEFS= data set.
//
// The replicates themselves are gathered by the replicate sums in one pass
// (replicate_units.h). An observation is used unless its weight is unusable
// or a design value is missing and the levelization gave it no stratum or
// cluster; the design scan counts the used observations by the same rule,
// so that "the k-th used observation" means the same thing to both.
#include "replication/jackknife.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/observation_fetch.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "replication/replication_setup.h"

namespace {

void SetDegreesOfFreedom(ReplicationDesign* design, int32_t df) {
  if (design->dfPerVariable != nullptr) {
    for (int32_t i = 0; i < design->classVarCount + design->numericVarCount; ++i) design->dfPerVariable[i] = df;
  }
  design->denominatorDf = df;
}

int32_t ReportNoPsu() {
  HostPutMessage(MsgReplicationGroup, MsgStratumOutOfRange);
  return RcOutputFailure;
}

// Reads the coefficient bound from the JKCOEFS= data set's next observation
// of the current group into jkCoefCell. 1 read, 0 none left or failed (a
// failed fetch after the host's message).
int32_t NextCoefficient(ReplicationDesign* design) {
  if (ReadNextObservationOf(design->jkCoefData) != 1) return 0;
  const int32_t fetched = DataSetLib()->DsFetchBound(design->jkCoefBinding, &design->jkCoefCell);
  return DataSetCallCode(fetched, RcOutputFailure) == RcSuccess ? 1 : 0;
}

}  // namespace

int32_t SetUpJackknifeReplicates(ReplicationDesign* design, HostAllocator* allocator, int32_t observationsUsed) {
  (void)observationsUsed;
  if (design->replicateCount < 2) return ReportNoPsu();
  (void)allocator;
  const int32_t installed = InstallReplicateInputCallbacks(design, ReplicateRecordReader(design));
  if (installed != RcSuccess) return installed;
  const int32_t r = design->replicateCount;
  SetDegreesOfFreedom(design, design->stratifiedJackknife ? r - design->strataCount : r - 1);
  return RcSuccess;
}

int32_t SetUpRepWeightReplicates(ReplicationDesign* design) {
  if (design->replicateCount < 1 || design->repWeightValues == nullptr) return ReportNoPsu();
  const int32_t installed = InstallReplicateInputCallbacks(design, design->designReader);
  if (installed != RcSuccess) return installed;
  // DF= may be any number from 1E-8 up; the degrees of freedom are whole.
  const double df = std::trunc(design->repWeightsDf);
  SetDegreesOfFreedom(design, df >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(df));
  design->emptyReplicates = 0;
  return RcSuccess;
}

int32_t ReadJackknifeCoefficients(ReplicationDesign* design) {
  if (!design->jkCoefPerGroup) return RcSuccess;
  const int32_t replicates = design->replicateCount;
  design->givenCoefficientCount = 0;
  if (design->givenCoefficients == nullptr) {
    HostAllocator* allocator = design->designAllocator != nullptr ? design->designAllocator : MainAllocator();
    design->givenCoefficients = static_cast<double*>(TakeBlock(allocator, 8 * static_cast<int64_t>(replicates)));
    if (design->givenCoefficients == nullptr) return RcNoMemory;
  }
  // A coefficient data set without the input's BY group counts no
  // observation.
  int32_t n = 0;
  if (DataSetHasGroup(design->inputData, design->jkCoefData)) n = CountObservations(design->jkCoefData, 1);
  if (n < 1) {
    HostPutMessage(MsgReplicationGroup, MsgJkCoefNoObservations);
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
      HostPutMessage(MsgReplicationGroup, MsgJkCoefNoObservations);
      return RcDataError;
    }
    const double value = design->jkCoefCell;
    if (std::isnan(value)) {
      HostPutMessage(MsgReplicationGroup, MsgJkCoefDataMissing, VariableNameArg(design->jkCoefDescriptor));
      return RcDataError;
    }
    if (value < 0.0) {
      HostPutMessage(MsgReplicationGroup, MsgJkCoefDataNegative, ArgInt(read + 1), VariableNameArg(design->jkCoefDescriptor),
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
