// The replicate output data sets: OUTWEIGHTS= (every used input
// observation with its input variables and one replicate weight RepWt_k
// per replicate) and OUTJKCOEFS= (one observation per jackknife replicate:
// its number, its donor stratum and its coefficient).
//
// WriteReplicateWeightsData reads the input again with the replicate
// source's rule of the used observations and writes each one's weights
// from the factors of its unit (replicate_units.h): the same factors as the
// replicate sums. The write
// requests and descriptors come from the second allocator, the cells and
// names from the design's allocator.
#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/messages.h"
#include "design/design_context.h"
#include "design/levelization.h"
#include "design/observation_fetch.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "replication/hadamard.h"
#include "replication/jackknife.h"
#include "replication/replicate_units.h"
#include "replication/replication_setup.h"

namespace {

// Width of a RepWt_ name field.
constexpr int32_t kRepWtNameWidth = 16;
constexpr char kRepWtPrefix[] = "RepWt_";

HostAllocator* DesignAllocator(const ReplicationDesign* design) {
  return design->designAllocator != nullptr ? design->designAllocator : MainAllocator();
}

void* RecordInput(const ReplicationDesign* design) {
  const DesignContext* reader = ReplicateRecordReader(design);
  if (reader != nullptr && reader->environment != nullptr && reader->environment->inputData != nullptr) {
    return reader->environment->inputData;
  }
  return design->inputData;
}

// A write request on `dataSet` from the second allocator, for the reports
// of failed writes; null when memory ran out (reported).
HostReaderRequest* WriteRequest(void* dataSet) {
  auto* request = static_cast<HostReaderRequest*>(TakeBlock(SecondAllocator(), sizeof(HostReaderRequest)));
  if (request != nullptr) request->reader = static_cast<HostReader*>(dataSet);
  return request;
}

// Drops the output whose definition failed.
void AbandonWriter(void** writer) {
  if (*writer != nullptr) DataSetLib()->DsDiscardOut(*writer);
  *writer = nullptr;
}

// Adds the numeric variable `name` labelled with message (626, label),
// read from `cell` at each write.
int32_t AddNumericVariable(void* writer, HostVariableDescriptor* descriptor, const char* name, int32_t nameLength,
                           int32_t label, double* cell) {
  const char* text = nullptr;
  int32_t length = 0;
  CatalogText(MsgGroupSurveyDesign, label, &text, &length);
  DataSetLib()->VarDescInit(descriptor, HostNumeric, 8, name, nameLength, text, length);
  return DataSetLib()->DsAddVar(writer, descriptor, 0, cell);
}

// Writes "RepWt_" and the number k into a blank-padded field; its length.
int32_t RepWtName(int32_t k, char* field) {
  std::memset(field, ' ', kRepWtNameWidth);
  int32_t length = static_cast<int32_t>(sizeof kRepWtPrefix - 1);
  std::memcpy(field, kRepWtPrefix, static_cast<size_t>(length));
  char digits[12];
  int32_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + k % 10);
    k /= 10;
  } while (k > 0);
  while (n > 0 && length < kRepWtNameWidth) field[length++] = digits[--n];
  return length;
}

// The level count of the reader's first classification variable is reset
// so that the levelization reads the current BY group afresh. 0 when done.
int32_t LevelizeForGroup(DesignContext* reader) {
  ModelDescription* md = reader->modelDescription;
  if (md != nullptr && md->classVarCount > 0) md->classVars[0].levelCount = 0;
  return zlev(reader);
}

// The replicate count that BRR would choose for H strata: the smallest
// order, not below max(H + 1, requested) rounded up to a multiple of 4,
// for which the generator builds a Hadamard matrix; -1 when the generator
// failed (reported).
int32_t BrrReplicateCount(ReplicationDesign* design, HadamardCache* cache, int32_t strata) {
  int32_t m = strata > design->requestedReplicates ? strata : design->requestedReplicates;
  if (m == strata) m = strata + 1;
  while (std::fmod(static_cast<double>(m), 4.0) != 0.0) ++m;
  for (;;) {
    const int32_t* row = GenerateHadamardLeading(DesignAllocator(design), m, 1, strata + 1, cache, 'c');
    if (cache->errorCode != 0) {
      HostPutMessage(MsgReplicationGroup, MsgHadamardFailed);
      return -1;
    }
    if (row != nullptr) return m;
    ++m;
  }
}

// The replicates one BY group needs, after levelizing `reader` for it; -1
// when the group is passed over, -2 when the walk must end.
int32_t GroupReplicateCount(ReplicationDesign* design, DesignContext* reader, HadamardCache* cache) {
  if (LevelizeForGroup(reader) != ZlevDone) return -1;
  const ModelDescription* md = reader->modelDescription;
  const uint32_t combinations = md->modelEffectCount > 0 ? md->modelEffects[0].combinationRows : 0;
  if (design->method == MethodBrr) {
    const int32_t r = BrrReplicateCount(design, cache, static_cast<int32_t>(combinations));
    return r < 0 ? -2 : r;
  }
  if (design->clusterReader != nullptr) return static_cast<int32_t>(combinations);
  if (InstallReplicateInputCallbacks(design, reader) != RcSuccess) return -2;
  if (RewindReplicateReader(reader) != RcSuccess) return -1;
  int32_t count = 0;
  int32_t status = 0;
  while (NextReplicateObservation(design, reader, &status) == 1) {
    if (status >= 0 && (status & ObsBadWeight) == 0) ++count;
  }
  return count;
}

// The largest replicate count of the input's BY groups into *largest; the
// input is left before its first group. 0; 1016 when memory ran out
// (reported); 1012 when the input could not be positioned on a group or
// back before the first one (the host's status reported): a count from
// the groups walked so far would leave RepWt variables out.
int32_t LargestReplicateCount(ReplicationDesign* design, void* input, int32_t* largest) {
  const HostDataSetLibVector* ds = DataSetLib();
  const bool brr = design->method == MethodBrr;
  DesignContext* reader = brr ? design->strataReader : ReplicateRecordReader(design);
  *largest = 0;
  if (reader == nullptr) {
    *largest = design->replicateCount;
    return RcSuccess;
  }
  HadamardCache* cache = nullptr;
  if (brr) {
    cache = static_cast<HadamardCache*>(TakeBlock(DesignAllocator(design), sizeof(HadamardCache)));
    if (cache == nullptr) return RcNoMemory;
  }
  // A failed positioning ends the scan and is reported once the scan's
  // reader is released.
  int32_t positioned = ds->DsPosition(input, 'F');
  while (positioned >= 0 && ds->DsNextGroup(input) == 1) {
    positioned = ds->DsPosition(input, 'B');
    if (positioned < 0) break;
    const int32_t count = GroupReplicateCount(design, reader, cache);
    if (count == -2) break;
    if (count > *largest) *largest = count;
  }
  const int32_t rewound = ds->DsPosition(input, 'F');
  if (positioned >= 0) positioned = rewound;
  if (design->inputRequest != nullptr) {
    auto* request = static_cast<HostReaderRequest*>(design->inputRequest);
    std::memset(request, 0, sizeof *request);
    request->reader = static_cast<HostReader*>(design->inputData);
  }
  FreeDesignContext(reader, FreeEffectTables | FreeBindings | FreeCallbacks);
  reader->callerData = design;  // the release clears it; the design's readers keep it
  ReleaseBlock(DesignAllocator(design), cache, sizeof(HadamardCache));
  return DataSetCallCode(positioned, RcOutputFailure);
}

// The stratum (0-based) of replicate r's deleted PSU, or -1.
int32_t DonorStratum(const ReplicationDesign* design, int32_t r) {
  if (design->clusterReader == nullptr) {
    return design->stratumOfUnit != nullptr && r < design->usedObservations ? design->stratumOfUnit[r] : -1;
  }
  if (design->replicateOfCluster == nullptr || design->stratumOfUnit == nullptr) return -1;
  for (int32_t c = 0; c < design->clusterLevelCount; ++c) {
    if (design->replicateOfCluster[c] == r && design->stratumOfUnit[c] >= 0) return design->stratumOfUnit[c];
  }
  return -1;
}

// Ends the OUTWEIGHTS= rows of this call.
void StopWeightRows() { HostPutMessage(MsgGroupSurveyDesign, MsgReplicateOutputFetch); }

// Fills the RepWt cells of the fetched observation, the k-th used one, in
// unit `unit`: the full-sample weight times each replicate's factor.
void FillObservationWeights(ReplicationDesign* design, DesignContext* reader, int32_t unit, int32_t replicates) {
  const double w = ObservationWeight(design, reader);
  for (int32_t r = 0; r < replicates; ++r) {
    const double factor = ReplicateFactor(design, r, unit);
    design->repWtCells[r] = factor == 0.0 ? 0.0 : (IsMissingValue(w) ? StandardMissingValue() : factor * w);
  }
}

// The unit of the fetched observation, the k-th used one: its PSU's level,
// or k where the observations are the PSUs; -1 when it has none.
int32_t ObservationUnit(const ReplicationDesign* design, const DesignContext* reader, uint32_t k) {
  if (reader == design->clusterReader) return ObservationDesignLevel(reader);
  return static_cast<int32_t>(k);
}

}  // namespace

int32_t CreateReplicateWeightsDataSet(ReplicationDesign* design) {
  // With several dependent variables the driver asks again; one definition
  // serves the step.
  if (!design->outWeights || design->outWeightsData == nullptr || design->outWeightsWriter != nullptr) return 0;
  const HostDataSetLibVector* ds = DataSetLib();
  void* input = RecordInput(design);
  int32_t variables = 0;
  const int32_t described = DataSetCallCode(ZeroStatus(ds->DsInfo(input, 95, &variables)), RcOutputFailure);
  if (described != RcSuccess) return described;
  int32_t count = design->replicateCount;
  if (design->byVarCount > 0 && !(design->method == MethodBrr && design->hadamardData != nullptr)) {
    const int32_t counted = LargestReplicateCount(design, input, &count);
    if (counted != RcSuccess) return counted;
  }
  if (count < 0) count = 0;
  design->outWeightsReplicates = count;

  auto* request = WriteRequest(design->outWeightsData);
  if (request == nullptr) return RcNoMemory;
  design->outWeightsRequest = request;
  int32_t status = ds->DsCreateOut(design->outWeightsData, variables + count, 0, &design->outWeightsWriter);
  if (status >= 0) status = ds->DsCopyVars(design->outWeightsWriter, input, nullptr, variables, 0);
  const int32_t created = WriterCallCode(status);
  if (created != RcSuccess) {
    AbandonWriter(&design->outWeightsWriter);
    return created;
  }
  design->repWtCells = static_cast<double*>(TakeBlock(DesignAllocator(design), 8 * static_cast<int64_t>(count)));
  design->repWtNames = static_cast<char*>(TakeBlock(DesignAllocator(design), kRepWtNameWidth * static_cast<int64_t>(count)));
  auto* descriptor = static_cast<HostVariableDescriptor*>(TakeBlock(SecondAllocator(), sizeof(HostVariableDescriptor)));
  if (design->repWtCells == nullptr || design->repWtNames == nullptr || descriptor == nullptr) {
    ds->DsDiscardOut(design->outWeightsWriter);
    design->outWeightsWriter = nullptr;
    return RcNoMemory;
  }
  for (int32_t k = 0; k < count && status >= 0; ++k) {
    char* name = design->repWtNames + static_cast<int64_t>(k) * kRepWtNameWidth;
    const int32_t length = RepWtName(k + 1, name);
    status = AddNumericVariable(design->outWeightsWriter, descriptor, name, length, MsgRepWtLabel, &design->repWtCells[k]);
  }
  if (status >= 0) status = ds->DsEndDefine(design->outWeightsWriter);
  ReleaseBlock(SecondAllocator(), descriptor, sizeof(HostVariableDescriptor));
  const int32_t defined = WriterCallCode(status);
  if (defined != RcSuccess) AbandonWriter(&design->outWeightsWriter);
  return defined;
}

void WriteReplicateWeightsData(ReplicationDesign* design) {
  if (!design->outWeights || design->outWeightsWriter == nullptr || design->repWeights ||
      design->unitRows == nullptr) {
    return;
  }
  DesignContext* reader = ReplicateRecordReader(design);
  if (InstallReplicateInputCallbacks(design, reader) != RcSuccess) return;
  const int32_t cells = design->outWeightsReplicates;
  for (int32_t r = 0; r < cells; ++r) design->repWtCells[r] = 0.0;
  if (design->byVarCount > 0 && LevelizeForGroup(reader) != ZlevDone) return;
  const int32_t replicates = design->replicateCount < cells ? design->replicateCount : cells;

  if (RewindReplicateReader(reader) != RcSuccess) {
    StopWeightRows();
    return;
  }
  uint32_t k = 0;
  int32_t status = 0;
  while (NextReplicateObservation(design, reader, &status) == 1) {
    // The replicate writers' rule: only observations with an unusable
    // weight, or without a stratum or cluster level, have no weights.
    const int32_t use = ReplicateObservationUse(design, reader, status);
    if (use < 0) {
      StopWeightRows();
      return;
    }
    if (use == 0) continue;
    const int32_t unit = ObservationUnit(design, reader, k);
    // A pass that meets other observations than the replicate sums did
    // would pair weights with the wrong rows.
    if (unit < 0 || unit >= design->unitCount || design->unitRows[unit] == 0) {
      StopWeightRows();
      return;
    }
    FillObservationWeights(design, reader, unit, replicates);
    if (PutObservation(design->outWeightsWriter, static_cast<HostReaderRequest*>(design->outWeightsRequest)) !=
        RcSuccess) {
      return;
    }
    ++k;
  }
  if (reader->accessStatus != 0) StopWeightRows();
}

void CreateJackknifeCoefDataSet(ReplicationDesign* design) {
  if (!design->outJkCoefs || design->outJkCoefsData == nullptr || design->outJkCoefsWriter != nullptr) return;
  const HostDataSetLibVector* ds = DataSetLib();
  const bool strata = design->strataReader != nullptr;
  const int32_t variables = design->byVarCount + (strata ? 3 : 2);
  auto* request = WriteRequest(design->outJkCoefsData);
  if (request == nullptr) return;
  design->outJkCoefsRequest = request;
  int32_t status = ds->DsCreateOut(design->outJkCoefsData, variables, 0, &design->outJkCoefsWriter);
  if (status >= 0 && design->byVarCount > 0) {
    status = ds->DsCopyVars(design->outJkCoefsWriter, RecordInput(design), design->byVarNumbers, design->byVarCount, 0);
  }
  if (WriterCallCode(status) != RcSuccess) {
    AbandonWriter(&design->outJkCoefsWriter);
    return;
  }
  auto* descriptor = static_cast<HostVariableDescriptor*>(TakeBlock(SecondAllocator(), sizeof(HostVariableDescriptor)));
  if (descriptor == nullptr) {
    ds->DsDiscardOut(design->outJkCoefsWriter);
    design->outJkCoefsWriter = nullptr;
    return;
  }
  design->replicateCell = StandardMissingValue();
  design->donorStratumCell = StandardMissingValue();
  design->jkCoefficientCell = StandardMissingValue();
  void* writer = design->outJkCoefsWriter;
  status = AddNumericVariable(writer, descriptor, "Replicate", 9, MsgReplicateLabel, &design->replicateCell);
  if (status >= 0 && strata) {
    status = AddNumericVariable(writer, descriptor, "DonorStratum", 12, MsgDonorStratumLabel, &design->donorStratumCell);
  }
  if (status >= 0) {
    status = AddNumericVariable(writer, descriptor, "JKCoefficient", 13, MsgJkCoefficientLabel, &design->jkCoefficientCell);
  }
  if (status >= 0) status = ds->DsEndDefine(writer);
  ReleaseBlock(SecondAllocator(), descriptor, sizeof(HostVariableDescriptor));
  if (WriterCallCode(status) != RcSuccess) AbandonWriter(&design->outJkCoefsWriter);
}

int32_t WriteJackknifeCoefData(ReplicationDesign* design) {
  if (!design->outJkCoefs || design->outJkCoefsWriter == nullptr) return RcSuccess;
  const HostDataSetLibVector* ds = DataSetLib();
  if (design->byVarCount > 0) {
    // The BY variables are copied from the input's current observation:
    // the first one of the group.
    void* input = RecordInput(design);
    // A failed rewind is no failure of the rows: they are written with the
    // BY cells as they stand.
    if (ds->DsPosition(input, 'B') >= 0) ReadNextObservationOf(input);
  }
  const bool donor = design->strataReader != nullptr && design->strataCount > 0;
  for (int32_t r = 0; r < design->replicateCount; ++r) {
    const double* coefficients =
        design->givenCoefficients != nullptr ? design->givenCoefficients : design->jackknifeCoefficients;
    design->jkCoefficientCell = coefficients != nullptr ? coefficients[r] : StandardMissingValue();
    design->replicateCell = r + 1;
    if (donor) design->donorStratumCell = DonorStratum(design, r) + 1;
    const int32_t code =
        PutObservation(design->outJkCoefsWriter, static_cast<HostReaderRequest*>(design->outJkCoefsRequest));
    if (code != RcSuccess) return code;
  }
  return RcSuccess;
}

int32_t CloseReplicateOutputs(ReplicationDesign* design) {
  int32_t code = RcSuccess;
  void** writers[] = {&design->outWeightsWriter, &design->outJkCoefsWriter};
  for (void** writer : writers) {
    if (*writer == nullptr) continue;
    const int32_t closed = WriterCallCode(DataSetLib()->DsCloseOut(*writer, 0));
    *writer = nullptr;
    if (closed != RcSuccess) code = closed;
  }
  return code;
}
