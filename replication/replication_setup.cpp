// The replication design set-up and the design-variable readers.
//
// SetUpReplicationDesign reads the variance-method options through the
// option-slot table of the calling procedure, checks them, and builds the
// readers over the STRATA and CLUSTER variables that the design scan
// levelizes. Every block comes from the caller's allocator and lives as long
// as the design; nothing is freed here.
#include "replication/replication_setup.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "common/return_codes.h"
#include "design/design_context.h"
#include "host/module_access.h"
#include "host/statement_records.h"
#include "model/model_description.h"
#include "numerics/effect_index.h"
#include "replication/replicate_records.h"

namespace {

// The option slots per procedure code 1 to 5; flag slots given as -1 are
// not offered and keep 0.
const int32_t kSlotTable[5][OptionSlotCount] = {
    {8, 9, 10, 11, 13, 14, 1, 2, -1, 14, -999, -999, -999, 19, 20, 21, 22, 25, -999, -999, 8, 6, 7, 0, 26, 27,
     31, 28, 34, -999, -999, -999, -999, 39},
    {15, -1, 10, -1, 13, 14, 1, 2, -1, 25, -999, -999, -999, 19, 20, 21, 22, 28, -999, -999, 12, 10, 11, 0, 29,
     30, 33, 31, -999, -999, -999, -999, -999, -999},
    {25, -1, 27, -1, 28, 29, 17, 18, -1, 50, -999, -999, -999, 53, 54, 55, 56, 65, -999, -999, 35, 42, 43, 27,
     66, 67, 70, 68, -999, -999, -999, -999, -999, -999},
    {8, -1, 9, -1, 10, 11, 6, 5, -1, 11, -999, -999, -999, 12, 13, 14, 16, -999, -999, -999, 5, 3, 4, -999, 19,
     21, 18, 20, -999, -999, -999, -999, -999, -999},
    {19, -1, 10, -1, 16, 14, 11, 12, -1, 41, -999, -999, -999, 35, 36, 37, 38, 44, -999, -999, 4, 32, 31, 5, 45,
     46, 48, 47, -999, -999, -999, -999, -999, -999},
};

// The smallest DF= that replicate weights accept.
constexpr double kMinRepWeightsDf = 1.053671212772351e-08;

// Names the coefficient variable of a JKCOEFS= data set may have, in the
// order they are tried.
const char* const kCoefficientNames[] = {"JKCoefficient", "Coefficient", "JKCoef", "JKCoefs"};

// The entry of option slot `slot`, or null when the procedure does not
// offer it or the statement did not give it.
OptionEntry* GivenEntry(const ReplicationDesign* design, StatementRecord* record, int32_t slot) {
  int32_t index = design->optionIndex[slot];
  // A slot the procedure does not offer holds a negative index such as the table's -999, so the
  // range test answers for it before the options array is touched.
  if (index < 0 || index >= OptionBlockEntries || record->options == nullptr) return nullptr;
  OptionEntry* entry = &record->options[index];
  return entry->kind != OptionAbsent ? entry : nullptr;
}

// Index 0 means that the procedure has no such flag, which is why the test is above 0 and not from
// 0. SetUpReplicationDesign later overwrites the slots from SlotDebugReplicates to SlotRate with 0
// or 1, and from then on they are read directly: passing one of them here again would take that
// answer for a flag number.
bool FlagSlot(const ReplicationDesign* design, const StatementRecord* record, int32_t slot) {
  int32_t flag = design->optionIndex[slot];
  return flag > 0 && flag < StatementFlagCount && StatementFlag(record, flag);
}

// A null entry, an entry without data and a count of zero or less all answer 0, so callers can
// pass the result of GivenEntry unchecked and treat an empty list like an absent one.
int32_t ListCount(const OptionEntry* entry) {
  return entry != nullptr && entry->data != nullptr && entry->list.count > 0 ? entry->list.count : 0;
}

// The descriptor's name as a message argument.
HostArg NameArg(const HostVariableDescriptor* descriptor) {
  int32_t length = descriptor->nameLength;
  // A length outside 0 to 32 falls back to the full 32 characters of the name field, so the
  // message never reads past it.
  if (length < 0 || length > 32) length = 32;
  return ArgText(descriptor->name, length);
}

HostArg DesignNameArg(const ReplicationName& name) { return ArgText(name.text, name.length); }

// The JKCOEFS= data set's failed calls: 1008 after its message.
constexpr CallFailure kCoefficientsNotOpened = {RcDataError, ReportQuiet, MsgJkCoefDataOpen, MsgReplicationGroup};
// Positioning and reading share this failure, so a data set that ends before the expected
// observation is reported in the same way as one that cannot be positioned.
constexpr CallFailure kCoefficientsNotRead = {RcDataError, ReportQuiet, MsgJkCoefNoObservations, MsgReplicationGroup};

// Reads a data set's name into a name record: 0, or the host's negative
// status with the name empty.
int32_t ReadDataSetName(void* dataSet, ReplicationName* name) {
  char text[64];
  const int32_t status = LookUpDataSetName(dataSet, text);
  // The text is measured whatever the status, so LookUpDataSetName has to leave a terminated
  // string behind even when it fails.
  size_t length = std::strlen(text);
  // Longer names are cut to 32 characters. No terminator is copied, so readers of the record must
  // go by its length and not look for an end in the text.
  if (length > sizeof name->text) length = sizeof name->text;
  std::memcpy(name->text, text, length);
  name->length = static_cast<int16_t>(length);
  return status;
}

// A contiguous variable list (count, then numbers) of `count` numbers.
int32_t* MakeList(HostAllocator* allocator, const int32_t* first, int32_t count, const int32_t* second,
                  int32_t secondCount) {
  // The size is worked out in 64 bits: one count and then the numbers, 4 bytes each. Two numbers
  // in the first list and one in the second take 16 bytes, with list[0] = 3.
  int32_t* list = static_cast<int32_t*>(TakeBlock(allocator, 4 * (1 + static_cast<int64_t>(count) + secondCount)));
  if (list == nullptr) return nullptr;
  list[0] = count + secondCount;
  // With a count of 0 the matching pointer may be null, so the copy is skipped and not called with
  // a null source.
  if (count > 0) std::memcpy(list + 1, first, 4 * static_cast<size_t>(count));
  if (secondCount > 0) std::memcpy(list + 1 + count, second, 4 * static_cast<size_t>(secondCount));
  return list;
}

// Removes repeats from a variable-list entry in place: the count kept, -1
// when the work nodes could not be had (reported).
int32_t DedupEntry(OptionEntry* entry) {
  int32_t count = ListCount(entry);
  if (count == 0) return 0;
  int32_t kept = DedupVariableNumbers(static_cast<int32_t*>(entry->data), count);
  // The entry itself is shortened, so later readers of the same statement entry see the list
  // without repeats. After a shortage the count stays as it was.
  if (kept >= 0) entry->list.count = kept;
  return kept;
}

// A zero-filled design context owned by the design, with its weight and
// frequency records.
DesignContext* NewReader(ReplicationDesign* design, HostAllocator* allocator, VariableRecord* weight) {
  auto* dc = static_cast<DesignContext*>(TakeBlock(allocator, sizeof(DesignContext)));
  if (dc == nullptr) return nullptr;
  // The back pointer lets code that is handed the context reach the design again.
  dc->callerData = design;
  // The weight and frequency records are taken as they stand at this moment, so the design's
  // weight record has to be made before its readers are. A null weight gives a reader with no
  // weight variable.
  dc->weightVars = weight;
  dc->weightVarCount = weight != nullptr ? 1 : 0;
  dc->frequencyVar = design->frequencyRecord;
  return dc;
}

// The set-up's code for a reader that could not be built: 1016 after a
// shortage (reported), else 1012.
int32_t ReaderFailure(int32_t built) { return built == RcNoMemory ? RcNoMemory : RcOutputFailure; }

// The jackknife coefficients given as numbers (kind 3).
int32_t TakeCoefficientValues(ReplicationDesign* design, HostAllocator* allocator, const OptionEntry* entry,
                              int32_t replicates) {
  int32_t m = ListCount(entry);
  const double* values = static_cast<const double*>(entry->data);
  // Without BY groups the list must hold one value or exactly R. With BY groups other lengths
  // pass, and the number of values taken is kept in givenCoefficientCount.
  if (design->byVarCount == 0 && m != replicates && m != 1) {
    HostPutMessage(MsgReplicationGroup, MsgJkCoefCount);
    return RcStructureError;
  }
  // The array has room for R values even when fewer were given, so a replicate number below R is a
  // valid index whatever the length of the list.
  design->givenCoefficients = static_cast<double*>(TakeBlock(allocator, 8 * static_cast<int64_t>(replicates)));
  if (design->givenCoefficients == nullptr) return RcNoMemory;
  int32_t taken = m < replicates ? m : replicates;
  for (int32_t i = 0; i < taken; ++i) {
    // A missing value is a NaN, which compares false with everything, so the tests for negative
    // values below would let it through. It has to be caught first.
    if (std::isnan(values[i])) {
      HostPutMessage(MsgReplicationGroup, MsgJkCoefMissing);
      return RcDataError;
    }
    design->givenCoefficients[i] = values[i];
  }
  // Zero stands for one value shared by all replicates. With R = 4 and the single value 0.75 the
  // count is 0 and all four entries become 0.75; with four values the count is 4.
  design->givenCoefficientCount = m == 1 ? 0 : taken;
  if (m == 1) {
    if (values[0] < 0.0) {
      HostPutMessage(MsgReplicationGroup, MsgJkCoefNegativeOne, ArgDouble(values[0]));
      return RcStructureError;
    }
    for (int32_t i = 1; i < replicates; ++i) design->givenCoefficients[i] = values[0];
    return RcSuccess;
  }
  int32_t code = RcSuccess;
  // The loop runs on after a negative value, so each one gets its own message with its position
  // counted from 1. The error code is returned once the list has been gone through.
  for (int32_t i = 0; i < taken; ++i) {
    if (values[i] < 0.0) {
      HostPutMessage(MsgReplicationGroup, MsgJkCoefNegative, ArgDouble(values[i]), ArgInt(i + 1));
      code = RcStructureError;
    }
  }
  return code;
}

// The JKCOEFS= data set (kind 4): opened, its coefficient variable found and
// bound into jkCoefCell. With BY groups it is matched to the input and
// read per group later; without, its first R observations (or its only one,
// for every replicate) are read now.
int32_t TakeCoefficientData(ReplicationDesign* design, HostAllocator* allocator, const OptionEntry* entry) {
  const HostDataSetLibVector* ds = DataSetLib();
  void* data = entry->dataSet;
  design->jkCoefData = data;
  int32_t variables = 0;
  int32_t columns = 0;
  // Each call is made only while the status is still good, so the first failure is the one that
  // reaches HostCallCode and the calls after it are skipped.
  int32_t status = ZeroStatus(ds->DsVarCount(data, &variables));
  if (status >= 0) status = ZeroStatus(ds->DsOpenRead(data));
  if (status >= 0) status = ZeroStatus(ds->DsInfo(data, 97, &columns));
  // A data set without a column is turned into a failed status, so it ends with the same message
  // and code as one that cannot be opened.
  if (status >= 0 && columns < 1) status = HostStatusFailure;
  const int32_t opened = HostCallCode(status, kCoefficientsNotOpened);
  if (opened != RcSuccess) return opened;
  int32_t number = 0;
  for (const char* name : kCoefficientNames) {
    number = ds->DsFindVar(data, name, static_cast<int32_t>(std::strlen(name)));
    // The first name found wins: a data set with both JKCoefficient and Coefficient is read
    // through JKCoefficient.
    if (number > 0) break;
  }
  // A name that was not found and a variable without a descriptor both end as null here and share
  // one message.
  const HostVariableDescriptor* descriptor = number > 0 ? ds->GetVarInfo(data, number) : nullptr;
  if (descriptor == nullptr) {
    HostPutMessage(MsgReplicationGroup, MsgJkCoefNoVariable);
    return RcDataError;
  }
  if (descriptor->type != HostNumeric) {
    HostPutMessage(MsgReplicationGroup, MsgJkCoefVarNotNumeric, NameArg(descriptor));
    return RcStructureError;
  }
  design->jkCoefDescriptor = const_cast<HostVariableDescriptor*>(descriptor);
  status = ZeroStatus(ds->DsBindInit(data, 1, &design->jkCoefBinding));
  // One variable is bound as 8 bytes at offset 0, so that a fetch through this binding fills
  // exactly the double in jkCoefCell.
  if (status >= 0) status = ZeroStatus(ds->DsBindVar(design->jkCoefBinding, number, 0, 8, 0));
  if (status >= 0) status = ZeroStatus(ds->DsBindDone(design->jkCoefBinding));
  const int32_t bound = HostCallCode(status, kCoefficientsNotOpened);
  if (bound != RcSuccess) return bound;
  // With BY groups no coefficient is read here and givenCoefficients stays null. The non-null
  // jkCoefData is then what tells SetUpReplicateWeights that coefficients were given.
  if (design->byVarCount > 0) {
    design->jkCoefPerGroup = 1;
    // The message of a failed match names the coefficients' data set.
    ReplicationName coefName{};
    ReadDataSetName(data, &coefName);
    const HostArg names[] = {DesignNameArg(design->inputName), DesignNameArg(coefName), HostArg{}};
    return HostCallCode(ds->DsMatchSetup(design->inputData, data),
                        {RcOutputFailure, ReportQuiet, MsgMatchBy, MsgGroupSurveyCommon, names, 2});
  }
  int64_t observations = 0;
  const int32_t counted = HostCallCode(ZeroStatus(ds->DsInfo(data, 2, &observations)), kCoefficientsNotOpened);
  if (counted != RcSuccess) return counted;
  if (observations < 1) {
    HostPutMessage(MsgReplicationGroup, MsgJkCoefNoObservations);
    return RcDataError;
  }
  const int32_t replicates = design->replicateCount;
  // Either a single observation or at least R of them will do, and those after the first R are not
  // read. With R = 10, data sets of 1, 10 or 12 observations pass and one of 3 is refused.
  if (observations < replicates && observations != 1) {
    HostPutMessage(MsgReplicationGroup, MsgJkCoefTooFewObs, ArgInt(replicates));
    return RcStructureError;
  }
  // REPWEIGHTS with fewer than two variables was refused before this point, so R is at least 2 and
  // a single observation leads to taken = 1.
  const int32_t taken = observations < replicates ? 1 : replicates;
  design->givenCoefficients = static_cast<double*>(TakeBlock(allocator, 8 * static_cast<int64_t>(replicates)));
  if (design->givenCoefficients == nullptr) return RcNoMemory;
  // The data set is positioned, its group started and the data set positioned again before the
  // first read. Each step is skipped once an earlier one has failed.
  status = ds->DsPosition(data, 'F');
  // The host's count of the groups started: the data's one group, or none.
  if (status >= 0) status = ds->DsNextGroup(data) == 1 ? 0 : HostStatusFailure;
  if (status >= 0) status = ds->DsPosition(data, 'B');
  const int32_t positioned = HostCallCode(status, kCoefficientsNotRead);
  if (positioned != RcSuccess) return positioned;
  int32_t code = RcSuccess;
  for (int32_t i = 0; i < taken; ++i) {
    // The request is cleared for each read, so the observation pointer of the previous read cannot
    // pass for a new one. A null pointer afterwards means that no observation came and counts as a
    // failure.
    HostReaderRequest request{};
    request.reader = static_cast<HostReader*>(data);
    request.code = RequestNext;
    status = ds->DsReadObs(&request);
    if (status >= 0 && request.observation == nullptr) status = HostStatusFailure;
    if (status >= 0) status = ds->DsFetchBound(design->jkCoefBinding, &design->jkCoefCell);
    const int32_t read = HostCallCode(status, kCoefficientsNotRead);
    if (read != RcSuccess) return read;
    const double value = design->jkCoefCell;
    // A missing value ends the reading at once, while a negative one is noted and the loop goes
    // on, so that all negative values are reported in one run.
    if (std::isnan(value)) {
      HostPutMessage(MsgReplicationGroup, MsgJkCoefDataMissing, NameArg(descriptor));
      return RcDataError;
    }
    if (value < 0.0) {
      // A single coefficient that serves all replicates is reported without an observation number.
      if (taken == 1) {
        HostPutMessage(MsgReplicationGroup, MsgJkCoefNegativeOne, ArgDouble(value));
      } else {
        HostPutMessage(MsgReplicationGroup, MsgJkCoefDataNegative, ArgInt(i + 1), NameArg(descriptor), ArgDouble(value));
      }
      code = RcStructureError;
    }
    design->givenCoefficients[i] = value;
  }
  // The one value is spread over all R entries, so readers can index by replicate without asking
  // which form was given.
  if (taken == 1) {
    for (int32_t i = 1; i < replicates; ++i) design->givenCoefficients[i] = design->givenCoefficients[0];
  }
  // This is the convention of TakeCoefficientValues: 0 for one shared value, otherwise the number
  // of values.
  design->givenCoefficientCount = taken == 1 ? 0 : taken;
  return code;
}

// REPWEIGHTS and its DF= and JKCOEFS= options. Returns the largest code met.
int32_t TakeReplicateWeights(ReplicationDesign* design, StatementRecord* record, HostAllocator* allocator,
                             OptionEntry* repEntry) {
  // TakeWeightRecord reads this mark later and then makes no weight record.
  design->noWeightStatement = GivenEntry(design, record, SlotWeight) == nullptr ? 1 : 0;
  design->repWeights = 1;
  // The count has to be taken before DedupEntry, which shortens the entry; the comparison below
  // would otherwise never see a repeat.
  int32_t given = ListCount(repEntry);
  int32_t kept = DedupEntry(repEntry);
  if (kept < 0) return RcNoMemory;
  if (kept == 0) {
    if (design->procedureCode != ProcedureTamvelo) HostPutMessage(MsgGroupSurveyDesign, MsgNoRepWeights);
    return RcStructureError;
  }
  // Repeats are refused, not dropped. The list 4, 7, 4 gives 3 before and 2 after, and the set-up
  // ends there.
  if (kept < given) {
    HostPutMessage(MsgReplicationGroup, MsgRepWeightRepeats);
    return RcStructureError;
  }
  if (kept < 2 || kept > MaxReplicates) {
    HostPutMessage(MsgReplicationGroup, MsgRepWeightsTooFew);
    return RcStructureError;
  }
  int32_t replicates = kept;
  design->replicateCount = replicates;

  // The degrees of freedom start as the number of replicate weights, so 20 variables give 20
  // unless DF= replaces it.
  design->repWeightsDf = replicates;
  if (const OptionEntry* df = GivenEntry(design, record, SlotRepWeightsDf)) {
    design->repWeightsDfGiven = 1;
    design->repWeightsDf = df->number;
  }
  // A missing or infinite DF= is refused with the small ones.
  if (!(design->repWeightsDf >= kMinRepWeightsDf) || std::isinf(design->repWeightsDf)) {
    HostPutMessage(MsgReplicationGroup, MsgDfTooSmall);
    return RcStructureError;
  }

  const HostDataSetLibVector* ds = DataSetLib();
  // This is the row buffer for the binding below: element i receives the weight of replicate i, in
  // the order of the REPWEIGHTS list.
  design->repWeightValues = static_cast<double*>(TakeBlock(allocator, 8 * static_cast<int64_t>(replicates)));
  if (design->repWeightValues == nullptr) return RcNoMemory;
  // Eight bytes an entry is the size of a pointer on a 64-bit host.
  design->repWeightDescriptors = static_cast<void**>(TakeBlock(allocator, 8 * static_cast<int64_t>(replicates)));
  if (design->repWeightDescriptors == nullptr) return RcNoMemory;
  const int32_t* numbers = static_cast<const int32_t*>(repEntry->data);
  const int32_t begun =
      HostCallCode(ZeroStatus(ds->DsBindInit(design->inputData, replicates, &design->repWeightBinding)),
                   kQuietOutputFailure);
  if (begun != RcSuccess) return begun;
  for (int32_t i = 0; i < replicates; ++i) {
    const HostVariableDescriptor* descriptor = ds->GetVarInfo(design->inputData, numbers[i]);
    // A variable without a descriptor ends the set-up with the data error code and no message from
    // here.
    if (descriptor == nullptr) return RcDataError;
    design->repWeightDescriptors[i] = const_cast<HostVariableDescriptor*>(descriptor);
    if (descriptor->type != HostNumeric) {
      HostPutMessage(MsgReplicationGroup, MsgRepWeightNotNumeric, NameArg(descriptor));
      return RcStructureError;
    }
    // Variable i lands at byte offset 8 * i, so a fetch lays the weights side by side as an array
    // of doubles. The third variable, i = 2, starts at byte 16.
    const int32_t bound = HostCallCode(ZeroStatus(ds->DsBindVar(design->repWeightBinding, numbers[i], 8 * i, 8, 0)),
                                       kQuietOutputFailure);
    if (bound != RcSuccess) return bound;
  }
  const int32_t done = HostCallCode(ZeroStatus(ds->DsBindDone(design->repWeightBinding)), kQuietOutputFailure);
  if (done != RcSuccess) return done;

  // The coefficient fields are cleared before the options are looked at, because the caller takes
  // a null jkCoefData together with null givenCoefficients to mean that no coefficients were
  // given.
  design->jkCoefBinding = nullptr;
  design->jkCoefPerGroup = 0;
  design->jkCoefData = nullptr;
  const OptionEntry* values = GivenEntry(design, record, SlotJkCoefValues);
  const OptionEntry* data = GivenEntry(design, record, SlotJkCoefData);
  if (values != nullptr && data != nullptr) {
    HostPutMessage(MsgReplicationGroup, MsgJkCoefBothForms);
    return RcStructureError;
  }
  // Having no coefficients is not an error. The caller issues the message about the default, since
  // its wording depends on whether VARMETHOD= was given.
  if (values == nullptr && data == nullptr) return RcSuccess;
  // The method is still the one chosen by VARMETHOD= at this point. Under BRR the coefficients are
  // left unread with a warning; without VARMETHOD= the method is still Taylor, so the coefficients
  // are read before the caller turns it into the jackknife.
  if (design->method == MethodBrr) {
    HostPutMessage(MsgReplicationGroup, MsgJkCoefWithBrr);
    return RcWarning;
  }
  if (values != nullptr) return TakeCoefficientValues(design, allocator, values, replicates);
  return TakeCoefficientData(design, allocator, data);
}

// HADAMARD= of a BRR design without replicate weights.
int32_t TakeHadamardData(ReplicationDesign* design, const OptionEntry* entry, bool repsGiven) {
  const HostDataSetLibVector* ds = DataSetLib();
  design->hadamardData = entry->dataSet;
  // The name is read first because the messages of the later steps carry it.
  int32_t code = HostCallCode(ReadDataSetName(design->hadamardData, &design->hadamardName),
                              {RcDataError, ReportQuiet, MsgHadamardName, MsgReplicationGroup});
  if (code != RcSuccess) return code;
  // The HADAMARD= data set's calls: its message names it, or none for a
  // failed open.
  const HostArg name[] = {DesignNameArg(design->hadamardName), HostArg{}};
  const CallFailure noVariables = {RcDataError, ReportQuiet, MsgHadamardVars, MsgReplicationGroup, name, 1};
  code = HostCallCode(ZeroStatus(ds->DsVarCount(design->hadamardData, &design->hadamardVarCount)), noVariables);
  // Each step runs only after the ones before it succeeded, so hadamardVarCount,
  // hadamardColumnCount and the row count are all filled once the test below has been passed.
  if (code == RcSuccess) {
    code = HostCallCode(ZeroStatus(ds->DsOpenRead(design->hadamardData)), {RcDataError, ReportQuiet});
  }
  if (code == RcSuccess) {
    code = HostCallCode(ZeroStatus(ds->DsInfo(design->hadamardData, 97, &design->hadamardColumnCount)), noVariables);
  }
  int64_t rows = 0;
  if (code == RcSuccess) {
    code = HostCallCode(ZeroStatus(ds->DsInfo(design->hadamardData, 2, &rows)),
                        {RcDataError, ReportQuiet, MsgHadamardCount, MsgReplicationGroup, name, 1});
  }
  if (code != RcSuccess) return code;
  // Without REPS= the number of rows becomes the number of replicates. With REPS=8, a table of 12
  // rows brings a warning and keeps 8, one of 4 rows is refused, and one of 8 passes silently.
  if (!repsGiven) {
    HostPutMessage(MsgReplicationGroup, MsgHadamardRows, ArgInt(rows), DesignNameArg(design->hadamardName));
    // More rows than any design can use count as out of range below.
    design->replicateCount = rows > MaxReplicates ? MaxReplicates + 1 : static_cast<int32_t>(rows);
  } else if (rows > design->replicateCount) {
    HostPutMessage(MsgReplicationGroup, MsgHadamardMoreRows, DesignNameArg(design->hadamardName), ArgInt(rows),
                   ArgInt(design->replicateCount), ArgInt(design->replicateCount));
    code = RcWarning;
  } else if (rows < design->replicateCount) {
    HostPutMessage(MsgReplicationGroup, MsgHadamardFewerRows, DesignNameArg(design->hadamardName), ArgInt(rows),
                   ArgInt(design->replicateCount));
    return RcOutputFailure;
  }
  // A count from REPS= was tested by the caller already, so this matters for a count taken from
  // the rows: a table with a single row ends here.
  if (design->replicateCount < 2 || design->replicateCount > MaxReplicates) {
    HostPutMessage(MsgReplicationGroup, MsgHadamardRange, ArgInt(design->replicateCount));
    return RcStructureError;
  }
  return code;
}

// The steps of the set-up after the option slots and the method are known.
// Each returns the largest code it met; above 4 the set-up stops there.

// REPWEIGHTS: the variables and their coefficients; without VARMETHOD= the
// method becomes the jackknife, with VARMETHOD=TAYLOR they are refused.
int32_t SetUpReplicateWeights(ReplicationDesign* design, StatementRecord* record, HostAllocator* allocator) {
  OptionEntry* repEntry = GivenEntry(design, record, SlotRepWeights);
  // Without REPWEIGHTS the step changes nothing, and repWeights keeps the 0 it was given at the
  // start of the set-up.
  if (repEntry == nullptr) return RcSuccess;
  // This has to run before the method is changed below, because it tests for BRR as the user chose
  // it.
  int32_t code = TakeReplicateWeights(design, record, allocator, repEntry);
  if (code > RcWarning) return code;
  if (!design->varMethodGiven) {
    // Either form of coefficients is enough to avoid the warning: the values in givenCoefficients,
    // or a data set that is to be read per BY group, for which givenCoefficients is still null.
    if (design->givenCoefficients == nullptr && design->jkCoefData == nullptr) {
      HostPutMessage(MsgReplicationGroup, MsgNoJkCoefsWarning);
      JoinReturnCode(&code, RcWarning);
    }
    design->method = MethodJackknife;
  } else if (design->method == MethodTaylor) {
    HostPutMessage(MsgReplicationGroup, MsgRepWeightsWithTaylor);
    return RcOutputFailure;
  } else if (design->method == MethodJackknife && design->givenCoefficients == nullptr &&
             design->jkCoefData == nullptr) {
    const int32_t r = design->replicateCount;
    // The message states the default coefficient (R - 1)/R, which is 0.9 for R = 10.
    HostPutMessage(MsgReplicationGroup, MsgDefaultJkCoefs, ArgInt(r), ArgDouble(r > 0 ? (r - 1.0) / r : 0.0));
  }
  if (GivenEntry(design, record, SlotWeight) == nullptr) {
    // The flag is set for all procedures, while the warning is left out for one of them.
    design->repWeightsWithoutWeight = 1;
    if (design->procedureCode != ProcedureTamvelo) {
      HostPutMessage(MsgReplicationGroup, MsgRepWeightsNoWeight);
      JoinReturnCode(&code, RcWarning);
    }
  }
  return code;
}

// OUTWEIGHTS= (a replication method, not with replicate weights) and
// OUTJKCOEFS= (the jackknife).
int32_t SetUpOutputRequests(ReplicationDesign* design, StatementRecord* record) {
  // The method must be final here, since REPWEIGHTS without VARMETHOD= turns Taylor into the
  // jackknife. That is why this step follows SetUpReplicateWeights.
  const bool replicated = design->method == MethodJackknife || design->method == MethodBrr;
  // Under a method that is neither the jackknife nor BRR, a given OUTWEIGHTS= is passed over
  // without a message.
  if (const OptionEntry* out = GivenEntry(design, record, SlotOutWeights); out != nullptr && replicated) {
    design->outWeightsData = out->dataSet;
    design->outWeights = 1;
    if (design->repWeights) {
      HostPutMessage(MsgGroupSurveyDesign, MsgOutWeightsRepWeights);
      return RcStructureError;
    }
  }
  if (const OptionEntry* out = GivenEntry(design, record, SlotOutJkCoefs);
      out != nullptr && design->method == MethodJackknife) {
    design->outJkCoefsData = out->dataSet;
    design->outJkCoefs = 1;
  } else {
    // Clearing both fields matters beyond this step, because InitReplicationDesign tests
    // outJkCoefs to decide whether the data set is made.
    design->outJkCoefsData = nullptr;
    design->outJkCoefs = 0;
  }
  return RcSuccess;
}

// Taylor: a STRATA or CLUSTER statement without variables is noted and
// dropped.
int32_t DropEmptyTaylorLists(OptionEntry* strata, OptionEntry* cluster) {
  int32_t code = RcSuccess;
  if (strata != nullptr && ListCount(strata) == 0) {
    HostPutMessage(MsgReplicationGroup, MsgEmptyStrata);
    // The statement's own entry is marked absent, so later calls of GivenEntry on the record
    // answer null and the statement counts as not given.
    strata->kind = OptionAbsent;
    code = RcWarning;
  }
  if (cluster != nullptr && ListCount(cluster) == 0) {
    HostPutMessage(MsgReplicationGroup, MsgEmptyCluster);
    cluster->kind = OptionAbsent;
    code = RcWarning;
  }
  return code;
}

// The note that a replication method ignores the option of `slot` (TOTAL=
// or RATE=), naming the method by its text in the group; 4, or 0 when the
// option was not given.
int32_t NoteIgnoredOption(const ReplicationDesign* design, int32_t slot, int32_t message) {
  // The slot no longer holds a flag number here: SetUpReplicationDesign has replaced it by 1 for a
  // given option and 0 for one not given. This step therefore has to come after that loop.
  if (design->optionIndex[slot] == 0) return RcSuccess;
  const char* text = nullptr;
  int32_t length = 0;
  // The method code doubles as the number of the message text that names the method. If no text
  // comes back, the message is issued with an empty name.
  KernelLib()->GetMessageText(MsgReplicationGroup, design->method, &text, &length);
  HostPutMessage(MsgReplicationGroup, message, ArgText(text != nullptr ? text : "", text != nullptr ? length : 0));
  return RcWarning;
}

// Fay's coefficient: 0.5 unless given; it must lie in [0, 1).
int32_t SetUpFay(ReplicationDesign* design, StatementRecord* record) {
  if (!design->fayRequested) {
    // Callers can rely on fayEpsilon being set on both paths: it is 0 whenever Fay's method was
    // not requested.
    design->fayEpsilon = 0.0;
    return RcSuccess;
  }
  design->fayEpsilon = 0.5;
  // The value is taken as given and judged only afterwards. The range test below is written as a
  // negation, so a missing value, which fails both comparisons, is refused together with negative
  // values and those from 1 upwards.
  if (const OptionEntry* fay = GivenEntry(design, record, SlotFayValue)) design->fayEpsilon = fay->number;
  // A negative or missing eps would make negative or undefined weights.
  if (!(design->fayEpsilon >= 0.0 && design->fayEpsilon < 1.0)) {
    HostPutMessage(MsgReplicationGroup, MsgFayRange, ArgDouble(design->fayEpsilon));
    return RcStructureError;
  }
  return RcSuccess;
}

// The WEIGHT variable's record, with a copy of its host descriptor.
int32_t TakeWeightRecord(ReplicationDesign* design, StatementRecord* record, HostAllocator* allocator) {
  const OptionEntry* weight = GivenEntry(design, record, SlotWeight);
  // Without a usable WEIGHT variable weightRecord stays null, and the readers made later then
  // carry no weight variable.
  if (weight == nullptr || design->noWeightStatement || ListCount(weight) == 0) return RcSuccess;
  const HostVariableDescriptor* info =
      DataSetLib()->GetVarInfo(design->inputData, static_cast<const int32_t*>(weight->data)[0]);
  if (info == nullptr) return RcDataError;
  design->weightRecord = static_cast<VariableRecord*>(TakeBlock(allocator, sizeof(VariableRecord)));
  if (design->weightRecord == nullptr) return RcNoMemory;
  // The record gets a descriptor of its own from the design's allocator, so it does not depend on
  // how long the host keeps the one it handed out.
  auto* copy = static_cast<HostVariableDescriptor*>(TakeBlock(allocator, sizeof(HostVariableDescriptor)));
  if (copy == nullptr) return RcNoMemory;
  *copy = *info;
  design->weightRecord->descriptor = copy;
  return RcSuccess;
}

// The case flag of the design readers' keys.
int32_t ReaderCaseFlag(const ReplicationDesign* design) { return CaseSensitiveKeys(design->procedureCode) ? 1 : 0; }

// The STRATA reader; *strataList receives the de-duplicated list (null
// without one). BRR needs strata unless the weights come from the data.
int32_t SetUpStrataReader(ReplicationDesign* design, OptionEntry* strata, HostAllocator* allocator,
                          int32_t missingAsLevel, bool brr, const int32_t** strataList) {
  *strataList = nullptr;
  int32_t code = RcSuccess;
  if (strata == nullptr) {
    design->strataReader = nullptr;
    // VARMETHOD= with the jackknife sets this flag before it is known whether strata exist. It is
    // withdrawn on each path that ends without a strata reader.
    design->stratifiedJackknife = 0;
  } else if (design->repWeights) {
    HostPutMessage(MsgReplicationGroup, MsgStrataWithRepWeights);
    code = RcWarning;
    design->stratifiedJackknife = 0;
  } else if (ListCount(strata) == 0) {
    design->stratifiedJackknife = 0;
    // An empty STRATA statement is an error for BRR, which pairs PSUs within strata, while the
    // other methods go on without strata after a warning.
    if (brr) {
      HostPutMessage(MsgReplicationGroup, MsgBrrNeedsStrata);
      return RcStructureError;
    }
    HostPutMessage(MsgReplicationGroup, MsgEmptyStrata);
    code = RcWarning;
  } else {
    int32_t kept = DedupEntry(strata);
    if (kept < 0) return RcNoMemory;
    if (kept == 0) return RcStructureError;
    // The list is copied into the form that the reader builder expects, with the count first. The
    // same copy later starts the key of the cluster reader and serves the design reader.
    const int32_t* list = MakeList(allocator, static_cast<const int32_t*>(strata->data), kept, nullptr, 0);
    if (list == nullptr) return RcNoMemory;
    *strataList = list;
    design->strataReader = NewReader(design, allocator, design->weightRecord);
    if (design->strataReader == nullptr) return RcNoMemory;
    const int32_t built = BuildDesignVariableReader(design->strataReader, allocator, design->inputData, list,
                                                    missingAsLevel, 'M', 0, ReaderCaseFlag(design), nullptr,
                                                    design->orderCode);
    // The builder's own code is not passed on as it stands: a shortage stays a shortage and
    // anything else becomes the output failure code.
    if (built != 0) return ReaderFailure(built);
    // This holds for a design without clusters. SetUpClusterReader overwrites it with the count of
    // its own longer key.
    design->firstRecordClassVar = static_cast<int32_t>(design->strataReader->modelDescription->classVarCount);
    design->strataVarCount = kept;
  }
  // An empty STRATA statement has already returned above, so this catches BRR without the
  // statement at all. Replicate weights from the data need no strata.
  if (brr && design->strataReader == nullptr && !design->repWeights) {
    HostPutMessage(MsgReplicationGroup, MsgBrrNeedsStrata);
    return RcStructureError;
  }
  return code;
}

// The CLUSTER reader, keyed by the strata variables and then the cluster
// variables (a variable named under both keys it once).
int32_t SetUpClusterReader(ReplicationDesign* design, OptionEntry* cluster, const int32_t* strataList,
                           HostAllocator* allocator, int32_t missingAsLevel) {
  if (cluster == nullptr) return RcSuccess;
  // The statement is passed over with a warning, which leaves clusterReader null. The observations
  // themselves are then the units.
  if (design->repWeights) {
    HostPutMessage(MsgReplicationGroup, MsgClusterWithRepWeights);
    return RcWarning;
  }
  if (ListCount(cluster) == 0) {
    HostPutMessage(MsgReplicationGroup, MsgEmptyCluster);
    return RcWarning;
  }
  int32_t kept = DedupEntry(cluster);
  if (kept < 0) return RcNoMemory;
  if (kept == 0) return RcStructureError;
  int32_t strataCount = strataList != nullptr ? strataList[0] : 0;
  // The strata variables go first, so clusters with the same label in different strata become
  // different levels. Cluster 1 of stratum A and cluster 1 of stratum B are two PSUs.
  int32_t* key = MakeList(allocator, strataList != nullptr ? strataList + 1 : nullptr, strataCount,
                          static_cast<const int32_t*>(cluster->data), kept);
  if (key == nullptr) return RcNoMemory;
  // Both lists are already free of repeats, but a variable may stand in each. Strata 3, 5 and
  // cluster 5, 8 make four numbers, of which three remain.
  int32_t keyLength = DedupVariableNumbers(key + 1, key[0]);
  if (keyLength < 0) return RcNoMemory;
  if (keyLength == 0) return RcDataError;
  // The count in front has to be brought in line with the shortened list, or the reader would take
  // the leftover numbers at its end as further key variables.
  key[0] = keyLength;
  design->clusterReader = NewReader(design, allocator, design->weightRecord);
  if (design->clusterReader == nullptr) return RcNoMemory;
  const int32_t built = BuildDesignVariableReader(design->clusterReader, allocator, design->inputData, key,
                                                  missingAsLevel, 'M', 0, ReaderCaseFlag(design), nullptr,
                                                  design->orderCode);
  if (built != 0) return ReaderFailure(built);
  design->clusterKeyVarCount = keyLength;
  // The cluster key contains the strata variables, so its count replaces the one stored for the
  // strata reader.
  design->firstRecordClassVar = static_cast<int32_t>(design->clusterReader->modelDescription->classVarCount);
  return RcSuccess;
}

// The reader of the design's units where there is no cluster reader, and
// always with replicate weights (without the weight record then).
int32_t SetUpDesignReader(ReplicationDesign* design, const int32_t* strataList, HostAllocator* allocator,
                          int32_t missingAsLevel) {
  // With a cluster reader in place its levels already identify the units and no second reader is
  // made.
  if (design->clusterReader != nullptr && !design->repWeights) return RcSuccess;
  design->designReader = NewReader(design, allocator, design->repWeights ? nullptr : design->weightRecord);
  if (design->designReader == nullptr) return RcNoMemory;
  // The list is null without strata, and also with replicate weights, since STRATA is ignored
  // then. The builder turns a null list into a reader without classification variables.
  const int32_t built = BuildDesignVariableReader(design->designReader, allocator, design->inputData, strataList,
                                                  missingAsLevel, design->orderCode, 0, ReaderCaseFlag(design),
                                                  nullptr, design->orderCode);
  return built == 0 ? RcSuccess : ReaderFailure(built);
}

// REPS= and HADAMARD= of BRR; with replicate weights they, and PRINTH, are
// noted and ignored.
int32_t SetUpBrrReplicates(ReplicationDesign* design, StatementRecord* record, bool brr) {
  // With replicate weights the count was set from the REPWEIGHTS list and must survive. For the
  // other designs it starts again from 0.
  design->replicateCount = design->repWeights ? design->replicateCount : 0;
  design->hadamardData = design->repWeights ? design->hadamardData : nullptr;
  const OptionEntry* reps = GivenEntry(design, record, SlotReps);
  const OptionEntry* hadamard = GivenEntry(design, record, SlotHadamard);
  int32_t code = RcSuccess;
  if (!design->repWeights && brr) {
    if (reps != nullptr) {
      // A fraction is cut off before the range test: 8.9 asks for 8 replicates, while 1.9 becomes
      // 1 and is refused. A missing value fails both comparisons and is refused too.
      double value = std::trunc(reps->number);
      if (!(value >= 2.0 && value <= MaxReplicates)) {
        HostPutMessage(MsgReplicationGroup, MsgRepsRange, ArgDouble(value));
        return RcStructureError;
      }
      design->replicateCount = static_cast<int32_t>(value);
    }
    if (hadamard == nullptr) {
      // A count of -1 records that neither REPS= nor HADAMARD= fixed the number of replicates, as
      // distinct from the 0 of designs that are not BRR.
      if (reps == nullptr) design->replicateCount = -1;
    } else {
      // The count from REPS= has to be stored before this call, which compares it with the number
      // of rows.
      code = TakeHadamardData(design, hadamard, reps != nullptr);
    }
  } else if (design->repWeights && brr) {
    if (reps != nullptr) {
      HostPutMessage(MsgReplicationGroup, MsgRepsWithRepWeights);
      code = RcWarning;
    }
    if (design->optionIndex[SlotPrintHadamard] != 0) {
      // Clearing the slot is enough to suppress the printing, because printHadamard is copied from
      // it after this step has run.
      design->optionIndex[SlotPrintHadamard] = 0;
      HostPutMessage(MsgReplicationGroup, MsgPrinthWithRepWeights);
      code = RcWarning;
    }
    if (hadamard != nullptr) {
      HostPutMessage(MsgReplicationGroup, MsgHadamardWithRepWeights);
      code = RcWarning;
    }
  }
  return code;
}

// The steps in order; returns the largest code met, stopping at the first
// step above 4. The caller runs the common end.
int32_t SetUpOptions(ReplicationDesign* design, StatementRecord* record, HostAllocator* allocator,
                     int32_t missingAsLevel) {
  // Reading the method once is sound although SetUpReplicateWeights may change it: that happens
  // only without VARMETHOD=, and it leads from Taylor to the jackknife, never to or from BRR.
  const bool brr = design->method == MethodBrr;
  int32_t code = RcSuccess;
  // Joins a step's code; false when the set-up stops there.
  auto joined = [&code](int32_t stepCode) {
    // The larger code is kept, so a warning from an early step is still returned when the later
    // ones succeed, and it does not stop them.
    JoinReturnCode(&code, stepCode);
    return code <= RcWarning;
  };
  // The output requests are looked at only if the replicate weights were accepted, since the
  // second call is not made once the first has ended above 4.
  if (!joined(SetUpReplicateWeights(design, record, allocator)) || !joined(SetUpOutputRequests(design, record))) {
    return code;
  }
  OptionEntry* strata = GivenEntry(design, record, SlotStrata);
  OptionEntry* cluster = GivenEntry(design, record, SlotCluster);
  // Taylor ends here, so none of the readers over the strata and clusters is built for it.
  if (design->method == MethodTaylor) return JoinReturnCode(&code, DropEmptyTaylorLists(strata, cluster));

  // The two notes return at most a warning, so their answers need no test.
  joined(NoteIgnoredOption(design, SlotTotal, MsgTotalIgnored));
  joined(NoteIgnoredOption(design, SlotRate, MsgRateIgnored));
  const int32_t* strataList = nullptr;
  // OUTJKCOEFS= of a jackknife is written by the replicate work, which is
  // where the coefficients come from: nothing of it is set up here.
  if (joined(SetUpFay(design, record)) && joined(TakeWeightRecord(design, record, allocator)) &&
      joined(SetUpStrataReader(design, strata, allocator, missingAsLevel, brr, &strataList)) &&
      joined(SetUpClusterReader(design, cluster, strataList, allocator, missingAsLevel)) &&
      joined(SetUpDesignReader(design, strataList, allocator, missingAsLevel))) {
    // This step comes last and its answer needs no test, because its code is already joined into
    // the one returned. For the jackknife without replicate weights it merely sets the count to 0.
    joined(SetUpBrrReplicates(design, record, brr));
  }
  return code;
}

// Two codings meet here. Three of the procedures pass numbers, which become letters, with 'I' for
// those not listed; the others pass the letter itself, with 'M' for anything unknown. The number
// -4 becomes 'Y' for ProcedureTamvelo and 'F' for the other two.
int32_t MapOrderCode(int32_t procedureCode, int32_t orderCode) {
  if (procedureCode == ProcedurePendrow || procedureCode == ProcedureOlvaris || procedureCode == ProcedureTamvelo) {
    if (orderCode == 1) return 'D';
    if (orderCode == -4) return procedureCode == ProcedureTamvelo ? 'Y' : 'F';
    if (orderCode == 2) return 'M';
    return 'I';
  }
  if (orderCode == 'D' || orderCode == 'F' || orderCode == 'I' || orderCode == 'M') return orderCode;
  return 'M';
}

}  // namespace

// The option slots are filled first, then the method is settled, and SetUpOptions does the rest
// with both known. The closing assignments run on failure as well, so checkDesignLevels and
// requestedReplicates are set whatever code is returned. The statement record is changed along the
// way: variable lists lose their repeats and empty lists may be marked absent.
int32_t SetUpReplicationDesign(ReplicationDesign* design, StatementRecord* record, void* groupReader,
                               HostAllocator* allocator, int32_t procedureCode, int32_t orderCode,
                               int32_t missingAsLevel) {
  design->checkDesignLevels = 0;
  design->checkDomainLevels = 0;
  design->repWeights = 0;
  design->repWeightsWithoutWeight = 0;
  // Entry slots start as not offered, so a procedure code outside the table finds no option at
  // all.
  for (int32_t slot = FirstEntrySlot; slot < OptionSlotCount; ++slot) design->optionIndex[slot] = NoOptionEntry;
  design->procedureCode = procedureCode;
  design->inputData = groupReader;
  if (record->options != nullptr && record->options[0].kind != OptionAbsent) {
    design->byVarCount = ListCount(&record->options[0]);
    // The design keeps a pointer into the statement's own list, so that list has to live as long
    // as the design uses it.
    design->byVarNumbers = static_cast<int32_t*>(record->options[0].data);
  }
  if (procedureCode >= ProcedurePendrow && procedureCode <= ProcedureKormedan) {
    for (int32_t slot = 0; slot < OptionSlotCount; ++slot) {
      int32_t value = kSlotTable[procedureCode - 1][slot];
      // A flag slot given as -1 keeps its 0, the value FlagSlot reads as no flag. Entry slots take
      // negative values as they are, and GivenEntry rejects them.
      if (slot < FirstEntrySlot && value < 0) continue;
      design->optionIndex[slot] = value;
    }
  }

  int32_t code = HostCallCode(ReadDataSetName(groupReader, &design->inputName),
                              {RcDataError, ReportQuiet, MsgInputName, MsgReplicationGroup});
  if (code == RcSuccess) {
    // The three flags are read before the loop below turns a range of slots from flag numbers into
    // answers.
    design->varMethodGiven = FlagSlot(design, record, SlotVarMethodGiven);
    design->methodOptionFlag = FlagSlot(design, record, SlotMethodOption);
    design->fayRequested = FlagSlot(design, record, SlotFay);
    design->stratifiedJackknife = 0;
    design->method = MethodTaylor;
    design->firstRecordClassVar = 0;
    design->designAllocator = allocator;
    if (const OptionEntry* value = GivenEntry(design, record, SlotVarMethodValue);
        value != nullptr && design->varMethodGiven) {
      // The option's number is cut to a whole one, so 2.7 selects the jackknife just as 2 does. A
      // number that matches none of the cases leaves the method at Taylor.
      double chosen = std::trunc(value->number);
      if (chosen == 2.0) {
        design->method = MethodJackknife;
        // This is provisional: SetUpStrataReader takes it back when the design turns out to have
        // no usable STRATA statement.
        design->stratifiedJackknife = 1;
      } else if (chosen == 6.0) {
        design->method = MethodBrr;
      } else if (chosen == 4.0) {
        design->method = MethodRandomGroup;
      } else if (chosen == 5.0) {
        design->method = MethodBootstrap;
      }
    }
    design->orderCode = MapOrderCode(procedureCode, orderCode);
    for (int32_t slot = SlotDebugReplicates; slot <= SlotRate; ++slot) {
      // From here on these slots hold 1 for a given flag and 0 otherwise, and the steps of the
      // set-up test them against 0.
      design->optionIndex[slot] = FlagSlot(design, record, slot) ? 1 : 0;
    }
    // Both options belong to BRR. Dropping them before SetUpOptions means that SetUpFay then
    // stores 0 for any other method and checks no value.
    if (design->method != MethodBrr) {
      design->optionIndex[SlotPrintHadamard] = 0;
      design->fayRequested = 0;
    }
    design->debugReplicates = static_cast<uint8_t>(design->optionIndex[SlotDebugReplicates]);
    code = SetUpOptions(design, record, allocator, missingAsLevel);
    // The copy is made after the options were set up because SetUpBrrReplicates may have cleared
    // the slot in the meantime.
    design->printHadamard = static_cast<uint8_t>(design->optionIndex[SlotPrintHadamard]);
  }

  // One of the two readers is enough. Taylor and replicate weights build neither and so leave the
  // check off.
  design->checkDesignLevels = design->strataReader != nullptr || design->clusterReader != nullptr ? 1 : 0;
  // The count is kept as it stands at the end of the set-up, including the -1 of a BRR design
  // without REPS= and HADAMARD=, so a later change of replicateCount does not lose it.
  design->requestedReplicates = design->replicateCount;
  return code;
}

// The set-up proper is followed by the creation of the OUTJKCOEFS= data set. That waits until the
// set-up has ended with at most a warning, so a statement in error creates no data set.
int32_t InitReplicationDesign(ReplicationDesign* design, StatementRecord* procRecord, void* groupReader,
                              HostAllocator* allocator, int32_t procedureCode, int32_t orderCode,
                              int32_t missingAsLevel) {
  const int32_t code =
      SetUpReplicationDesign(design, procRecord, groupReader, allocator, procedureCode, orderCode, missingAsLevel);
  if (code > RcWarning) return code;
  if (design->method == MethodJackknife && design->outJkCoefs) CreateJackknifeCoefDataSet(design);
  return code;
}

namespace {

// The positions of list B's variables among the reader's records, in
// `mapB`: a variable of both lists keeps its record of list A, one named
// twice in B its first. Returns the count of records.
int32_t MapSecondList(const int32_t* listA, int32_t countA, const int32_t* listB, int32_t countB, int32_t* mapB) {
  // New positions are handed out in rising order from countA. For A = 3, 5 and B = 5, 8, 8 the map
  // becomes 1, 2, 2 and the answer is 3. MakeReaderVariables depends on this order to tell a new
  // variable from a repeated one.
  int32_t records = countA;
  for (int32_t i = 0; i < countB; ++i) {
    mapB[i] = -1;
    for (int32_t j = 0; j < countA; ++j) {
      if (listA[1 + j] == listB[1 + i]) {
        mapB[i] = j;
        break;
      }
    }
    // The condition on mapB[i] ends the search as soon as a position is known, and skips it
    // altogether for a variable found in list A.
    for (int32_t j = 0; j < i && mapB[i] < 0; ++j) {
      if (listB[1 + j] == listB[1 + i]) mapB[i] = mapB[j];
    }
    if (mapB[i] < 0) mapB[i] = records++;
  }
  return records;
}

// The reader's classification records: list A's variables, then those of
// list B that have none yet, each keyed after the one before.
int32_t MakeReaderVariables(ModelDescription* md, HostAllocator* allocator, void* dataSet, const int32_t* lists[2],
                            const int32_t counts[2], const int32_t orders[2], const int32_t* mapB, int32_t caseFlag) {
  const HostDataSetLibVector* ds = DataSetLib();
  uint32_t keyOffset = 0;
  int32_t made = 0;
  for (int32_t pass = 0; pass < 2; ++pass) {
    const int32_t* list = lists[pass];
    for (int32_t i = 0; i < counts[pass]; ++i) {
      // A record is made only when the mapped position is the next free one. With the map 1, 2, 2
      // and two records made from list A, the first variable is skipped, the second makes record
      // 2, and the third is skipped because made is then 3.
      if (pass == 1 && mapB[i] != made) continue;
      // The array was sized by the count from MapSecondList, so a map that disagrees with this
      // loop would write past its end.
      CHECK_INVARIANT(static_cast<uint32_t>(made) < md->classVarCount);
      VariableRecord* v = &md->classVars[made++];
      const HostVariableDescriptor* info = ds->GetVarInfo(dataSet, list[1 + i]);
      if (info == nullptr) return RcDataError;
      // A private copy is needed because its number is overwritten below, which must not reach the
      // host's descriptor.
      auto* copy = static_cast<HostVariableDescriptor*>(TakeBlock(allocator, sizeof(HostVariableDescriptor)));
      if (copy == nullptr) return RcNoMemory;
      *copy = *info;
      copy->number = list[1 + i];
      v->descriptor = copy;
      v->orderLetter = static_cast<uint32_t>(orders[pass]);
      v->keepLeadingBlanks = caseFlag != 0 ? 1 : 0;
      v->paramCode = md->defaultParamCode;
      v->missingIsLevel = md->missingIsLevel;
      v->referenceIndex = md->defaultReferenceIndex;
      v->reservedA = -1;
      v->reservedB = -1;
      // The width of the formatted value is the format's own, or without one 16 for a numeric
      // variable and the stored length for a character variable.
      v->formattedWidth = static_cast<uint32_t>(
          info->formatWidth > 0 ? info->formatWidth : (info->type == HostNumeric ? 16 : info->length));
      // The level key is the formatted values laid end to end. An unformatted numeric variable
      // followed by a character variable of length 8 gets the offsets 0 and 16, and the whole key
      // is 24 long.
      v->keyOffset = keyOffset;
      keyOffset += v->formattedWidth;
      if (v->formattedWidth > md->widestFormattedWidth) md->widestFormattedWidth = v->formattedWidth;
    }
  }
  md->levelKeyLength = keyOffset;
  return RcSuccess;
}

// One effect per given list, crossing its variables.
int32_t MakeReaderEffects(ModelDescription* md, HostAllocator* allocator, const int32_t* lists[2],
                          const int32_t counts[2], const int32_t* mapB) {
  // A list that is present but empty still counts as an effect; it then has no variables. Without
  // any list there are no effects and both arrays stay null.
  const int32_t effects = (lists[0] != nullptr ? 1 : 0) + (lists[1] != nullptr ? 1 : 0);
  md->modelEffectCount = static_cast<uint32_t>(effects);
  if (effects > 0) {
    md->modelEffects = static_cast<ModelEffect*>(TakeBlock(allocator, effects * static_cast<int64_t>(sizeof(ModelEffect))));
    if (md->modelEffects == nullptr) return RcNoMemory;
    md->effectState = static_cast<EffectRowState*>(TakeBlock(allocator, effects * static_cast<int64_t>(sizeof(EffectRowState))));
    if (md->effectState == nullptr) return RcNoMemory;
  }
  int32_t e = 0;
  for (int32_t pass = 0; pass < 2; ++pass) {
    if (lists[pass] == nullptr) continue;
    const int32_t count = counts[pass];
    ModelEffect* effect = &md->modelEffects[e++];
    effect->owner = md;
    effect->crossedCount = static_cast<uint32_t>(count);
    effect->classVarTotal = static_cast<uint32_t>(count);
    if (count > 0) {
      // Eight bytes a variable make room for two int32 arrays in one block: the variable positions
      // first, then the multipliers. For three variables the block has 24 bytes and the
      // multipliers begin at element 3.
      effect->classVarList = static_cast<int32_t*>(TakeBlock(allocator, 8 * static_cast<int64_t>(count)));
      if (effect->classVarList == nullptr) return RcNoMemory;
      // The effect refers to positions among the reader's records, not to variable numbers of the
      // data set. Those of list A are simply i, while those of list B go through the map because a
      // shared variable keeps its record from list A.
      for (int32_t i = 0; i < count; ++i) effect->classVarList[i] = pass == 0 ? i : mapB[i];
      // Both pointers name the same array, so a change made through one shows through the other.
      effect->crossedVars = effect->classVarList;
      effect->multipliers = effect->classVarList + count;
    }
  }
  return RcSuccess;
}

}  // namespace

// The builder loads the formats, hangs an environment and a model description on the context,
// makes one record for each distinct variable and then one effect for each list over those
// records. Lists carry their count in front and may be null. The blocks come from the allocator
// and are not freed on failure, so after an error the context may be partly filled.
int32_t BuildDesignVariableReader(DesignContext* dc, HostAllocator* allocator, void* dataSet, const int32_t* listA,
                                  int32_t missingAsLevel, int32_t orderA, int32_t reserved, int32_t caseFlag,
                                  const int32_t* listB, int32_t orderB) {
  (void)reserved;
  const HostDataSetLibVector* ds = DataSetLib();
  const int32_t countA = listA != nullptr ? listA[0] : 0;
  const int32_t countB = listB != nullptr ? listB[0] : 0;
  // Formats are loaded before the records are made, because the key widths are worked out from the
  // format width in the descriptors.
  int32_t status = countA > 0 ? ZeroStatus(ds->LoadVarFormats(dataSet, 'F', listA + 1, countA)) : 0;
  if (status >= 0 && countB > 0) status = ZeroStatus(ds->LoadVarFormats(dataSet, 'F', listB + 1, countB));
  const int32_t loaded = HostCallCode(status, kFormatsNotLoaded);
  if (loaded != RcSuccess) return loaded;

  auto* environment = static_cast<DesignEnvironment*>(TakeBlock(allocator, sizeof(DesignEnvironment)));
  if (environment == nullptr) return RcNoMemory;
  auto* md = static_cast<ModelDescription*>(TakeBlock(allocator, sizeof(ModelDescription)));
  if (md == nullptr) return RcNoMemory;
  environment->inputData = static_cast<HostReader*>(dataSet);
  environment->passAllocator = allocator;
  dc->environment = environment;
  dc->modelDescription = md;
  md->defaultParamCode = 0;
  md->truncateLength = -1;
  // The description has room for one order code, taken from the first list if there is one. Each
  // record still gets the code of its own list.
  md->orderCode = static_cast<uint32_t>(listA != nullptr ? orderA : orderB);
  md->missingIsLevel = static_cast<uint32_t>(missingAsLevel);
  md->defaultReferenceIndex = -2;
  // The four flags are added to those already set, and ModelFullRank is taken out last, so it ends
  // cleared whatever was there before.
  md->modelFlags = static_cast<uint8_t>((md->modelFlags | ModelNoNames | ModelNoStandardize | ModelNoIntercept |
                                         ModelKeyDesign) & ~ModelFullRank);
  md->dataFlags = static_cast<uint8_t>(md->dataFlags | DataKeepUnusable);

  // With no second list the map stays null, which is harmless because the loops over it then run
  // zero times.
  int32_t* mapB = countB > 0 ? static_cast<int32_t*>(TakeBlock(allocator, 4 * static_cast<int64_t>(countB))) : nullptr;
  if (countB > 0 && mapB == nullptr) return RcNoMemory;
  const int32_t records = MapSecondList(listA, countA, listB, countB, mapB);
  if (records > 0) {
    md->classVars = static_cast<VariableRecord*>(TakeBlock(allocator, static_cast<int64_t>(records) * sizeof(VariableRecord)));
    if (md->classVars == nullptr) return RcNoMemory;
  }
  // The count must be stored before the records are made, since MakeReaderVariables checks each
  // position against it.
  md->classVarCount = static_cast<uint32_t>(records);
  const int32_t* lists[2] = {listA, listB};
  const int32_t counts[2] = {countA, countB};
  const int32_t orders[2] = {orderA, orderB};
  // The records copy the description's defaults for the parameter code, missing levels and
  // reference, so those have to be set before this call.
  const int32_t made = MakeReaderVariables(md, allocator, dataSet, lists, counts, orders, mapB, caseFlag);
  if (made != RcSuccess) return made;
  return MakeReaderEffects(md, allocator, lists, counts, mapB);
}
