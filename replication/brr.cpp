// Balanced repeated replication: the choice of the replicate count and of
// the Hadamard rows, the signs of the replicates, the scaling of the
// replicate covariance and the table of the Hadamard matrix.
//
// Stratum h (0-based) takes entry h + 1 of a generated row (entry 0 is
// always +1 and is passed over), so a generated matrix has more rows than
// there are strata; a HADAMARD= data set gives stratum h its h-th numeric
// variable and may have as many rows as strata.
#include "replication/brr.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/invariant.h"
#include "design/design_context.h"
#include "common/output_objects.h"
#include "host/module_access.h"
#include "numerics/missing_values.h"
#include "replication/hadamard.h"
#include "replication/replicate_records.h"
#include "replication/replication_setup.h"

namespace {

HostArg NameArg(const ReplicationName& name) { return ArgText(name.text, name.length); }

// The replicate count of a generated matrix: the smallest order, not below
// max(H + 1, R) and a multiple of 4, that the generator builds.
int32_t ChooseGeneratedOrder(ReplicationDesign* design, HostAllocator* allocator) {
  const int32_t h = design->strataCount;
  const int32_t requested = design->replicateCount;
  int32_t m = h > requested ? h : requested;
  if (m == h) m = h + 1;
  while (std::fmod(static_cast<double>(m), 4.0) != 0) ++m;
  if (design->hadamardCache == nullptr) {
    design->hadamardCache = static_cast<HadamardCache*>(TakeBlock(allocator, sizeof(HadamardCache)));
    if (design->hadamardCache == nullptr) return RcNoMemory;
  } else {
    std::memset(design->hadamardCache, 0, sizeof(HadamardCache));
  }
  for (;;) {
    // Powers of two are always built, so the search ends long before this.
    if (m > MaxReplicates) {
      HostPutMessage(MsgReplicationGroup, MsgHadamardFailed);
      return RcStructureError;
    }
    const int32_t* row = GenerateHadamardLeading(allocator, m, 1, h + 1, design->hadamardCache, 'c');
    if (design->hadamardCache->errorCode != 0) {
      HostPutMessage(MsgReplicationGroup, MsgHadamardFailed);
      return RcNoMemory;
    }
    if (row != nullptr) break;
    ++m;
  }
  // A matrix of more than two rows has a multiple of 4 of them.
  CHECK_INVARIANT(m > h && m % 4 == 0);
  if (requested >= 0 && requested < m) {
    HostPutMessage(MsgReplicationGroup, MsgReplicatesRaised, ArgInt(m), ArgInt(requested));
  }
  design->replicateCount = m;
  return RcSuccess;
}

// Binds the first H numeric variables of HADAMARD=, in variable order.
int32_t BindHadamardData(ReplicationDesign* design, HostAllocator* allocator) {
  const HostDataSetLibVector* ds = DataSetLib();
  const int32_t h = design->strataCount;
  const int32_t columns = design->hadamardColumnCount;
  if (columns < h) {
    HostPutMessage(MsgReplicationGroup, MsgHadamardTooFewColumns, NameArg(design->hadamardName), ArgInt(columns),
                   NameArg(design->inputName), ArgInt(h));
    return RcStructureError;
  }
  if (columns > h) {
    HostPutMessage(MsgReplicationGroup, MsgHadamardExtraColumns, NameArg(design->hadamardName), ArgInt(columns),
                   ArgInt(h), NameArg(design->inputName));
  }
  if (design->replicateCount < h) {
    HostPutMessage(MsgReplicationGroup, MsgHadamardTooFewRows, ArgInt(design->replicateCount), ArgInt(h));
    return RcStructureError;
  }
  if (design->hadamardRequest == nullptr) {
    design->hadamardRequest = TakeBlock(allocator, sizeof(HostReaderRequest));
    if (design->hadamardRequest == nullptr) return RcNoMemory;
  }
  std::memset(design->hadamardRequest, 0, sizeof(HostReaderRequest));
  static_cast<HostReaderRequest*>(design->hadamardRequest)->reader = static_cast<HostReader*>(design->hadamardData);
  const int32_t rewound = HostCallCode(PositionReader(design->hadamardData, 'F'), kReaderFailure);
  if (rewound != RcSuccess) return rewound;
  design->hadamardValues = static_cast<double*>(TakeBlock(allocator, 8 * static_cast<int64_t>(h)));
  design->hadamardRow = static_cast<int32_t*>(TakeBlock(allocator, 4 * static_cast<int64_t>(h)));
  if (design->hadamardValues == nullptr || design->hadamardRow == nullptr) return RcNoMemory;
  const int32_t begun =
      DataSetCallCode(ds->DsBindInit(design->hadamardData, h, &design->hadamardBinding), RcOptionError);
  if (begun != RcSuccess) return begun;
  int32_t bound = 0;
  for (int32_t v = 1; v <= design->hadamardVarCount && bound < h; ++v) {
    const HostVariableDescriptor* info = ds->GetVarInfo(design->hadamardData, v);
    if (info == nullptr) continue;
    if (info->type != HostNumeric) {
      HostPutMessage(MsgReplicationGroup, MsgHadamardCharacter, VariableNameArg(info), NameArg(design->hadamardName));
      return RcStructureError;
    }
    const int32_t code =
        DataSetCallCode(ds->DsBindVar(design->hadamardBinding, v, 8 * bound, 8, BindInternal), RcOptionError);
    if (code != RcSuccess) return code;
    ++bound;
  }
  if (bound < h) {
    HostPutMessage(MsgReplicationGroup, MsgHadamardTooFewColumns, NameArg(design->hadamardName), ArgInt(bound),
                   NameArg(design->inputName), ArgInt(h));
    return RcStructureError;
  }
  return DataSetCallCode(ds->DsBindDone(design->hadamardBinding), RcOptionError);
}

// Reads the next observation of HADAMARD= into hadamardValues: 1, or 0
// when there is none (or it cannot be read: the host's message given).
int32_t NextHadamardObservation(ReplicationDesign* design) {
  auto* request = static_cast<HostReaderRequest*>(design->hadamardRequest);
  request->reader = static_cast<HostReader*>(design->hadamardData);
  if (ReadNextObservation(request) < 0 || request->observation == nullptr) return 0;
  const int32_t fetched = DataSetLib()->DsFetchBound(design->hadamardBinding, design->hadamardValues);
  return DataSetCallCode(fetched, RcOutputFailure) == RcSuccess ? 1 : 0;
}

// The signs of replicate r for every stratum into hadamardRow: 0, or the
// code to return.
int32_t ReplicateSigns(ReplicationDesign* design, int32_t r) {
  const int32_t h = design->strataCount;
  if (design->hadamardData == nullptr) {
    // Entry 0 is passed over; strata 0 .. h-1 take entries 1 .. h.
    const int32_t* row = GenerateHadamardLeading(design->designAllocator, design->replicateCount, r, h + 1,
                                                 design->hadamardCache, 'c');
    if (design->hadamardCache->errorCode != 0) {
      HostPutMessage(MsgReplicationGroup, MsgHadamardFailed);
      return RcNoMemory;
    }
    if (row == nullptr) {
      HostPutMessage(MsgReplicationGroup, MsgHadamardNoRow, ArgInt(r + 1));
      return RcOutputFailure;
    }
    for (int32_t s = 0; s < h; ++s) design->hadamardRow[s] = row[s + 1];
    return RcSuccess;
  }
  if (NextHadamardObservation(design) == 0) {
    HostPutMessage(MsgReplicationGroup, MsgHadamardRowMissing);
    return RcDataError;
  }
  for (int32_t s = 0; s < h; ++s) {
    const double value = design->hadamardValues[s];
    const double entry = IsMissingValue(value) ? 0 : std::trunc(value);
    if (entry != 1 && entry != -1) {
      HostPutMessage(MsgReplicationGroup, MsgHadamardBadEntry, NameArg(design->hadamardName));
      return RcDataError;
    }
    design->hadamardRow[s] = entry > 0 ? 1 : -1;
  }
  return RcSuccess;
}

}  // namespace

int32_t SetUpBrrReplicates(ReplicationDesign* design) {
  HostAllocator* allocator = design->designAllocator != nullptr ? design->designAllocator : MainAllocator();
  const int32_t h = design->strataCount;
  if (h == 0) {
    HostPutMessage(MsgReplicationGroup, MsgBrrNeedsStrata);
    return RcStructureError;
  }
  int32_t code = design->hadamardData == nullptr ? ChooseGeneratedOrder(design, allocator)
                                                 : BindHadamardData(design, allocator);
  if (code != RcSuccess) return code;
  code = InstallReplicateInputCallbacks(design, ReplicateRecordReader(design));
  if (code != RcSuccess) return code;
  if (design->strataReader != nullptr) {
    design->brrSelectedPsu = static_cast<int32_t*>(TakeBlock(allocator, 4 * static_cast<int64_t>(h)));
    design->brrOtherPsu = static_cast<int32_t*>(TakeBlock(allocator, 4 * static_cast<int64_t>(h)));
    if (design->brrSelectedPsu == nullptr || design->brrOtherPsu == nullptr) return RcNoMemory;
  }
  if (design->hadamardRow == nullptr || design->hadamardData == nullptr) {
    design->hadamardRow = static_cast<int32_t*>(TakeBlock(allocator, 4 * static_cast<int64_t>(h)));
    if (design->hadamardRow == nullptr) return RcNoMemory;
  }
  if (design->dfPerVariable != nullptr) {
    for (int32_t i = 0; i < design->classVarCount + design->numericVarCount; ++i) design->dfPerVariable[i] = h;
  }
  design->denominatorDf = h;
  return RcSuccess;
}

namespace {

// The name of the j-th (from 0) bound column of HADAMARD=: the j-th
// variable that the data set describes (binding refused any other kind).
HostArg HadamardColumnName(const ReplicationDesign* design, int32_t j) {
  int32_t seen = 0;
  for (int32_t v = 1; v <= design->hadamardVarCount; ++v) {
    const HostVariableDescriptor* info = DataSetLib()->GetVarInfo(design->hadamardData, v);
    if (info == nullptr) continue;
    if (seen++ == j) return VariableNameArg(info);
  }
  return ArgText("?", 1);
}

// Once per step, a WARNING when two of the HADAMARD= columns that the
// strata use are not orthogonal over the replicates (their products do not
// sum to 0): the half-samples are then not balanced. The signs of a column
// are packed 64 to a word, so that a pair costs R / 64 popcounts. A
// shortage of memory leaves the test out.
void CheckHadamardColumns(ReplicationDesign* design, HostAllocator* allocator) {
  if (design->hadamardData == nullptr || design->hadamardChecked) return;
  design->hadamardChecked = 1;
  const int32_t h = design->strataCount;
  const int32_t replicates = design->replicateCount;
  const int64_t words = (static_cast<int64_t>(replicates) + 63) / 64;
  auto* bits = static_cast<uint64_t*>(TakeBlock(allocator, 8 * words * h));
  if (bits == nullptr) return;
  std::memset(bits, 0, static_cast<size_t>(8 * words * h));
  for (int32_t r = 0; r < replicates; ++r) {
    const int8_t* signs = design->replicateSigns + static_cast<int64_t>(r) * h;
    for (int32_t s = 0; s < h; ++s) {
      if (signs[s] < 0) bits[s * words + r / 64] |= uint64_t{1} << (r % 64);
    }
  }
  for (int32_t a = 0; a < h; ++a) {
    for (int32_t b = a + 1; b < h; ++b) {
      int64_t opposite = 0;
      for (int64_t w = 0; w < words; ++w) {
        opposite += __builtin_popcountll(bits[a * words + w] ^ bits[b * words + w]);
      }
      const int64_t sum = replicates - 2 * opposite;
      if (sum != 0) {
        HostPutMessage(MsgReplicationGroup, MsgHadamardNotOrthogonal, HadamardColumnName(design, a),
                       HadamardColumnName(design, b), NameArg(design->hadamardName), ArgInt(sum), ArgInt(replicates));
        ReleaseBlock(allocator, bits, 8 * words * h);
        return;
      }
    }
  }
  ReleaseBlock(allocator, bits, 8 * words * h);
}

}  // namespace

int32_t ReadReplicateSigns(ReplicationDesign* design) {
  const int32_t h = design->strataCount;
  if (design->replicateSigns == nullptr || design->hadamardRow == nullptr) return RcOutputFailure;
  for (int32_t r = 0; r < design->replicateCount; ++r) {
    const int32_t code = ReplicateSigns(design, r);
    if (code != RcSuccess) return code == RcDataError ? ReplicateDesignError(design) : code;
    int8_t* signs = design->replicateSigns + static_cast<int64_t>(r) * h;
    for (int32_t s = 0; s < h; ++s) signs[s] = static_cast<int8_t>(design->hadamardRow[s] == 1 ? 1 : -1);
  }
  CheckHadamardColumns(design, design->designAllocator != nullptr ? design->designAllocator : MainAllocator());
  return RcSuccess;
}

int32_t ScaleBrrCovariance(ReplicationDesign* design, int64_t count, double* covariance) {
  if (design->method != MethodBrr) return RcSuccess;
  const double r = design->replicateCount;
  const double keep = 1.0 - design->fayEpsilon;
  design->brrMultiplier = design->fayRequested ? 1.0 / (r * (keep * keep)) : 1.0 / r;
  if ((design->procedureCode == ProcedureTalvorn || design->procedureCode == ProcedureOlvaris) && covariance != nullptr) {
    for (int64_t i = 0; i < count; ++i) {
      if (!IsMissingValue(covariance[i])) covariance[i] *= design->brrMultiplier;
    }
  }
  return RcSuccess;
}

namespace {

// Template paths of the HadamardMatrix table by procedure code.
const char* HadamardTemplate(int32_t procedureCode) {
  switch (procedureCode) {
    case ProcedureTalvorn: return "Quor.Talvorn.Hadamard";
    case ProcedureOlvaris: return "Quor.Olvaris.Hadamard";
    case ProcedureTamvelo: return "Quor.Tamvelo.Hadamard";
    case ProcedureKormedan: return "Quor.KORMEDAN.Hadamard";
    default: return "Quor.Pendrow.Hadamard";
  }
}

void* PlainText(const char* text) {
  return StringLib()->StrFromText(text, static_cast<int32_t>(std::strlen(text)));
}

ObjectAttribute CellItem(void* cell) {
  ObjectAttribute a{};
  a.id = AttributeCell;
  a.type = ValueCell;
  a.value.pointer = cell;
  return a;
}

ObjectAttribute PositionalItem(void* objectOrSlot) {
  ObjectAttribute a{};
  a.type = ValueObject;
  a.value.pointer = objectOrSlot;
  return a;
}

// Row r (from 1) of the matrix into `cells`, one entry per stratum: 0, or
// the code to return.
int32_t HadamardTableRow(ReplicationDesign* design, HostAllocator* allocator, int32_t r, int32_t* cells) {
  const int32_t h = design->strataCount;
  if (design->hadamardData != nullptr) {
    if (NextHadamardObservation(design) == 0) {
      HostPutMessage(MsgReplicationGroup, MsgHadamardRowMissing);
      return RcDataError;
    }
    for (int32_t j = 0; j < h; ++j) {
      const double value = design->hadamardValues[j];
      // A missing or huge entry shows as 0; the replicates refused it.
      cells[j] = IsMissingValue(value) || std::fabs(value) >= 2147483648.0 ? 0 : static_cast<int32_t>(value);
    }
    return RcSuccess;
  }
  const int32_t* row =
      GenerateHadamardLeading(allocator, design->replicateCount, r - 1, h + 1, design->hadamardCache, 'c');
  if (design->hadamardCache->errorCode != 0) {
    HostPutMessage(MsgReplicationGroup, MsgHadamardFailed);
    return RcNoMemory;
  }
  if (row == nullptr) {
    HostPutMessage(MsgReplicationGroup, MsgHadamardNoRow, ArgInt(r));
    return RcOutputFailure;
  }
  for (int32_t j = 0; j < h; ++j) cells[j] = row[j + 1];
  return RcSuccess;
}

}  // namespace

int32_t PrintHadamardMatrix(ReplicationDesign* design, HostAllocator* allocator, void* outputManager) {
  const int32_t h = design->strataCount;
  const int32_t replicates = design->replicateCount;
  if (h < 1 || replicates < 1) return RcSuccess;
  if (design->hadamardData == nullptr && design->hadamardCache == nullptr) {
    design->hadamardCache = static_cast<HadamardCache*>(TakeBlock(allocator, sizeof(HadamardCache)));
    if (design->hadamardCache == nullptr) return RcNoMemory;
  }
  if (design->hadamardData != nullptr && (design->hadamardBinding == nullptr || design->hadamardRequest == nullptr)) {
    return RcOutputFailure;
  }
  auto* cells = static_cast<int32_t*>(TakeBlock(allocator, 4 * static_cast<int64_t>(h)));
  if (cells == nullptr) return RcNoMemory;

  void* data = nullptr;
  ObjectAttribute create[7] = {AttrText(AttributeNamespace, "vantry", 6),
                               AttrText(AttributeKind, "data", 4),
                               AttrOutSlot(AttributeOutSlot, &data),
                               AttrInt(AttributeMinusOne, -1),
                               AttrInt(AttributeRowCount, replicates),
                               AttrString(AttributeName, PlainText("HadamardMatrix")),
                               AttrString(AttributeLabel, StringLib()->StrFromMsgRef(MsgReplicationGroup, MsgHadamardTableLabel))};
  int32_t code = CallOutputMethod(outputManager, MethodCreateObject, 7, create);
  // One column a stratum, Col1 to ColH, all of them bound to the template
  // column "Col"; each is labelled with its stratum's number (the catalog's
  // label with j), so that a listing tells them apart. A row is a replicate.
  for (int32_t j = 1; j <= h && code == RcSuccess; ++j) {
    const HostArg number[] = {ArgInt(j), HostArg{}};
    void* name = StringLib()->StrPrintf("Col%d", 5, 1, number);
    void* label = HostStrFromMsg(MsgReplicationGroup, MsgHadamardColumnLabel, ArgInt(j));
    ObjectAttribute column[6] = {AttrInt(AttributeColumnType, 3),
                                 AttrString(AttributeName, name),
                                 AttrString(AttributeLabel, label),
                                 AttrString(AttributeTemplate, PlainText("Col")),
                                 AttrInt(AttributeDisplayWidth, 2),
                                 CellItem(&cells[j - 1])};
    code = CallOutputMethod(data, MethodAddColumn, 6, column);
  }
  if (code == RcSuccess) code = CallOutputMethod(data, MethodEndColumns, 0, nullptr);
  void* table = nullptr;
  ObjectAttribute bind[3] = {PositionalItem(&table), PositionalItem(data),
                             AttrString(AttributeTemplate, PlainText(HadamardTemplate(design->procedureCode)))};
  if (code == RcSuccess) code = CallOutputMethod(outputManager, MethodBindTemplate, 3, bind);
  if (code == RcSuccess && design->hadamardData != nullptr) {
    code = HostCallCode(PositionReader(design->hadamardData, 'F'), kReaderFailure);
  }
  for (int32_t r = 1; r <= replicates && code == RcSuccess; ++r) {
    code = HadamardTableRow(design, allocator, r, cells);
    if (code == RcSuccess) code = CallOutputMethod(data, MethodAddRow, 0, nullptr);
  }
  if (code != RcSuccess) return code;
  // A failed end of the data is reported and its own status returned, so
  // that the step's running code does not rise for it.
  const int32_t status = InvokeMethod(data, nullptr, MethodEndData, 0, nullptr);
  if (OutputCallCode(status) != RcSuccess) return status;
  ObjectAttribute publish = PositionalItem(table);
  code = CallOutputMethod(outputManager, MethodPublish, 1, &publish);
  return code != RcSuccess ? code : status;
}
