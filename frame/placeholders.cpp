// Steps of the procedure that this build does not have yet. Each one says
// which step is missing and ends the step with an internal error: none of
// them may pass for a success.
#include "frame/messages.h"
#include "frame/procedure_steps.h"
#include "host/module_access.h"
#include "replication/replicate_records.h"

namespace {

[[noreturn]] void NotBuilt(const char* step, int32_t length) {
  HostPutMessage(MsgGroupProcedure, MsgNotBuilt, ArgText(step, length));
  HostEndProcedure(RcOutputFailure, 0);
}

}  // namespace

#define NOT_BUILT(name) NotBuilt(name, static_cast<int32_t>(sizeof(name) - 1))












int32_t FitDomainModels(ProcedureContext*) { NOT_BUILT("FitDomainModels"); }

int32_t AnalyzeDomains(ProcedureContext*) { NOT_BUILT("AnalyzeDomains"); }

int32_t ProcessContrasts(ProcedureContext*) { NOT_BUILT("ProcessContrasts"); }

int32_t AccumulateReplicateCovariance(ProcedureContext*, int32_t) { NOT_BUILT("AccumulateReplicateCovariance"); }

int32_t ComputeReplicateStatistics(ProcedureContext*) { NOT_BUILT("ComputeReplicateStatistics"); }

int32_t WriteOutputDataSet(ProcedureContext*) { NOT_BUILT("WriteOutputDataSet"); }

double* DomainLevelCovariance(ProcedureContext*, int32_t, int32_t) { NOT_BUILT("DomainLevelCovariance"); }

int32_t DomainLevelCount(ProcedureContext*, int32_t) { NOT_BUILT("DomainLevelCount"); }

int32_t CreateReplicateWeightsDataSet(ReplicationDesign*) { NOT_BUILT("CreateReplicateWeightsDataSet"); }

int32_t LayoutUtilityRecord(ReplicationDesign*, HostAllocator*, const int32_t*, const int32_t*, int32_t, int32_t) { NOT_BUILT("LayoutUtilityRecord"); }

int32_t ScanReplicateDesign(ReplicationDesign*, HostAllocator*) { NOT_BUILT("ScanReplicateDesign"); }

int32_t SetUpBrrReplicates(ReplicationDesign*) { NOT_BUILT("SetUpBrrReplicates"); }

int32_t SetUpRepWeightReplicates(ReplicationDesign*) { NOT_BUILT("SetUpRepWeightReplicates"); }

int32_t SetUpJackknifeReplicates(ReplicationDesign*, HostAllocator*, int32_t) { NOT_BUILT("SetUpJackknifeReplicates"); }

int32_t ReadJackknifeCoefficients(ReplicationDesign*) { NOT_BUILT("ReadJackknifeCoefficients"); }

int32_t WriteBrrReplicateFile(ReplicationDesign*, int32_t) { NOT_BUILT("WriteBrrReplicateFile"); }

int32_t WriteRepWeightReplicateFile(ReplicationDesign*, int32_t) { NOT_BUILT("WriteRepWeightReplicateFile"); }

int32_t WriteJackknifeReplicateFile(ReplicationDesign*, int32_t) { NOT_BUILT("WriteJackknifeReplicateFile"); }

int32_t ScaleBrrCovariance(ReplicationDesign*, int64_t, double*) { NOT_BUILT("ScaleBrrCovariance"); }

int32_t PrintHadamardMatrix(ReplicationDesign*, HostAllocator*, void*) { NOT_BUILT("PrintHadamardMatrix"); }

int32_t WriteJackknifeCoefData(ReplicationDesign*) { NOT_BUILT("WriteJackknifeCoefData"); }

void WriteReplicateWeightsData(ReplicationDesign*) { NOT_BUILT("WriteReplicateWeightsData"); }

void CreateJackknifeCoefDataSet(ReplicationDesign*) { NOT_BUILT("CreateJackknifeCoefDataSet"); }
