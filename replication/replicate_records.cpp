// The replicate records and the helpers that the design scan, the
// replicate source and the outputs share: the record reader and its input
// callbacks, the checks of the design levels of an observation, and the
// record layout. Every block comes from the allocator the caller names and
// lives as long as the design.
#include "replication/replicate_records.h"

#include <cstring>
#include <initializer_list>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "design/column_names.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/levelization.h"
#include "design/observation_fetch.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "replication/replication_setup.h"

namespace {

// The reader callbacks are handed nothing but a DesignContext, so the owning design travels in its
// callerData, which InstallReplicateInputCallbacks sets. The result is null for a null reader or
// an unset link, and the input callbacks test for that before they touch the design.
ReplicationDesign* DesignOf(const DesignContext* reader) {
  return reader != nullptr ? static_cast<ReplicationDesign*>(reader->callerData) : nullptr;
}

// Puts `function` into a callback slot unless the slot already calls it.
bool InstallCallback(HostCallback** slot, void* function) {
  if (*slot != nullptr && (*slot)->function == function) return true;
  if (*slot != nullptr) {
    // The slot is cleared as soon as its entry is freed, so a failing MakeCallbackEntry does not
    // leave it pointing at a freed entry.
    HostFreeCallback(*slot);
    *slot = nullptr;
  }
  return MakeCallbackEntry(function, slot) == 0;
}

// Whether the first effect of `md` gives the fetched observation a valid
// combination: its multiplier is present and its row lies in the table.
bool EffectStateValid(const ModelDescription* md, uint32_t e) {
  // Works for any effect e that the model holds; the caller checks the tables first.
  // CheckDesignLevels asks about effect 0 for the design levels and effect 1 for the domain
  // levels.
  const ModelEffect* effect = &md->modelEffects[e];
  const EffectRowState* state = &md->effectState[e];
  if (IsMissingValue(state->multiplier)) return false;
  // Read as signed, so that a stored -1 counts as "no row" and fails the first test.
  const auto row = static_cast<int32_t>(state->combinationRow);
  return row >= 0 && static_cast<uint32_t>(row) < effect->combinationRows;
}

// The formatted width of a classification variable as the readers use it.
uint32_t FormattedWidth(const HostVariableDescriptor* info) {
  // An explicit format width wins. Without one, a numeric variable takes 16 and a character
  // variable its own length, so an unformatted character variable of length 8 takes 8.
  if (info->formatWidth > 0) return static_cast<uint32_t>(info->formatWidth);
  return info->type == HostNumeric ? 16u : static_cast<uint32_t>(info->length);
}

// A copy of variable `number`'s descriptor, its number word set; null when
// the host cannot describe it (*code 1008) or memory runs out (*code 1016).
HostVariableDescriptor* CopyDescriptor(HostAllocator* allocator, void* dataSet, int32_t number, int32_t* code) {
  const HostVariableDescriptor* info = DataSetLib()->GetVarInfo(dataSet, number);
  if (info == nullptr) {
    *code = RcDataError;
    return nullptr;
  }
  // The model gets its own descriptor block because SetRecordResponse later writes over one in
  // place, which must not change the host's descriptor.
  auto* copy = static_cast<HostVariableDescriptor*>(TakeBlock(allocator, sizeof(HostVariableDescriptor)));
  if (copy == nullptr) {
    *code = RcNoMemory;
    return nullptr;
  }
  *copy = *info;
  copy->number = number;
  return copy;
}

}  // namespace

// Picks the reader whose observations become the records: the cluster reader, or the design reader
// when there are no clusters or replicate weights are in use. FillReplicateRecordAt and
// LayoutUtilityRecord repeat the same condition for the cluster field, so the three must change
// together.
DesignContext* ReplicateRecordReader(const ReplicationDesign* design) {
  if (design->clusterReader != nullptr && !design->repWeights) return design->clusterReader;
  return design->designReader;
}

// Asks for the callbacks only, not for the bindings that SetRecordResponse drops. A reader the
// design lacks is passed on as null, so FreeDesignContext has to accept null.
void ReleaseReplicateReaderCallbacks(ReplicationDesign* design) {
  if (design == nullptr) return;
  for (DesignContext* reader : {design->strataReader, design->clusterReader, design->designReader}) {
    FreeDesignContext(reader, FreeCallbacks);
  }
}

// Makes the reader read the design's input data. Readers set up here share the one request in
// design->inputRequest, so they cannot read in turn: a rewind through one of them resets the
// position for the others as well. Each pass has to rewind and then run to its end before another
// reader starts.
int32_t InstallReplicateInputCallbacks(ReplicationDesign* design, DesignContext* reader) {
  if (reader == nullptr) return RcOutputFailure;
  // The request block is made on the first installation and reused by later ones.
  if (design->inputRequest == nullptr) {
    HostAllocator* allocator = design->designAllocator != nullptr ? design->designAllocator : MainAllocator();
    design->inputRequest = TakeBlock(allocator, sizeof(HostReaderRequest));
    if (design->inputRequest == nullptr) return RcNoMemory;
  }
  // Both callbacks find the design through this link, so it must be set before the first rewind.
  reader->callerData = design;
  if (!InstallCallback(&reader->rewindCallback, reinterpret_cast<void*>(&RewindInputData)) ||
      !InstallCallback(&reader->nextCallback, reinterpret_cast<void*>(&ReadNextInputObservation))) {
    return RcOutputFailure;
  }
  return RcSuccess;
}

// Returns 1 when an observation is ready and 0 at the end of the data or on failure. The scans
// look at accessStatus after their loops to tell these two apart.
int32_t ReadNextInputObservation(DesignContext* reader) {
  ReplicationDesign* design = DesignOf(reader);
  if (design == nullptr || design->inputRequest == nullptr) return 0;
  auto* request = static_cast<HostReaderRequest*>(design->inputRequest);
  // A failed read or a failed rewind leaves the reader null, so later calls keep returning 0 until
  // RewindInputData succeeds.
  if (request->reader == nullptr) return 0;
  if (!ReadSucceeded(reader, ReadNextObservation(request))) {
    request->reader = nullptr;
    return 0;
  }
  // A read may succeed without giving an observation, and that ends the pass too.
  return request->observation != nullptr ? 1 : 0;
}

// Returns 0 for success and 1 for failure, the reverse of the sense used by
// ReadNextInputObservation. RewindReplicateReader turns the result into a return code.
int32_t RewindInputData(DesignContext* reader) {
  ReplicationDesign* design = DesignOf(reader);
  if (design == nullptr || design->inputRequest == nullptr || design->inputData == nullptr) {
    // Sets the general failure only while the status is still 0, so that an earlier and more
    // specific host status is kept.
    if (reader != nullptr && reader->accessStatus == 0) reader->accessStatus = HostStatusFailure;
    return 1;
  }
  auto* request = static_cast<HostReaderRequest*>(design->inputRequest);
  // Cleared before the data set is positioned: if positioning fails, request->reader stays null
  // and the next read returns 0 instead of going on from an old position.
  std::memset(request, 0, sizeof *request);
  if (!ReadSucceeded(reader, PositionReader(design->inputData, 'B'))) return 1;
  request->reader = static_cast<HostReader*>(design->inputData);
  return 0;
}

// Starts a pass over the reader's data through whatever rewind callback is installed. The access
// status is cleared first, so that the test after the loop sees failures of this pass only.
int32_t RewindReplicateReader(DesignContext* reader) {
  if (reader == nullptr || reader->rewindCallback == nullptr) return RcOutputFailure;
  reader->accessStatus = 0;
  return CallbackFunction<DesignRewindFn>(reader->rewindCallback)(reader) == 0 ? RcSuccess
                                                                                : RcOutputFailure;
}

// Reads one observation and evaluates it against the reader's model, which sets the effect rows
// that ObservationDesignLevel looks at. *fetchStatus is written only when the result is 1. The
// weight and frequency from the fetch are dropped here.
int32_t NextReplicateObservation(ReplicationDesign* design, DesignContext* reader, int32_t* fetchStatus) {
  (void)design;
  if (reader->nextCallback == nullptr) return 0;
  if (CallbackFunction<DesignNextFn>(reader->nextCallback)(reader) == 0) return 0;
  double weight = 0;
  double frequency = 0;
  *fetchStatus = FetchDesignObservation(reader, nullptr, &weight, &frequency);
  return 1;
}

// The zero-based row of the first effect for the fetched observation, which serves as its stratum
// or cluster level depending on the reader. It gives -1 when the tables are absent or the row is
// out of range. Unlike EffectStateValid it does not look at the multiplier.
int32_t ObservationDesignLevel(const DesignContext* reader) {
  const ModelDescription* md = reader->modelDescription;
  if (md == nullptr || md->modelEffectCount == 0 || md->effectState == nullptr) return -1;
  const auto row = static_cast<int32_t>(md->effectState[0].combinationRow);
  return row >= 0 && static_cast<uint32_t>(row) < md->modelEffects[0].combinationRows ? row : -1;
}

// Call it after a fetch. Without weight variables or an unpack callback each observation weighs
// 1.0; a failed unpack gives a missing value rather than 1.0, so that failure is not taken for an
// unweighted observation.
double ObservationWeight(const ReplicationDesign* design, const DesignContext* reader) {
  (void)design;
  if (reader->weightVars == nullptr || reader->unpackCallback == nullptr) return 1.0;
  // The class-mode record is the one the fetch has bound already.
  double weight = StandardMissingValue();
  auto* dc = const_cast<DesignContext*>(reader);
  if (CallbackFunction<DesignUnpackFn>(dc->unpackCallback)(dc, "cw", static_cast<char**>(nullptr), &weight) == 0) {
    return StandardMissingValue();
  }
  return weight;
}

int32_t ObservationStratum(const ReplicationDesign* design, const DesignContext* reader) {
  return ReaderStratum(design, reader, reader == design->clusterReader);
}

// Turns the reader's design level into a stratum number, or -1 without strata or a valid level.
// For the cluster reader the level is a cluster and has to be mapped: with stratumOfUnit[5] equal
// to 2, cluster level 5 gives 2. For other readers the level is the stratum itself.
int32_t ReaderStratum(const ReplicationDesign* design, const DesignContext* reader, bool clusterReader) {
  if (design->strataReader == nullptr) return -1;
  const int32_t level = ObservationDesignLevel(reader);
  if (level < 0) return -1;
  if (clusterReader) {
    // The scan has found the stratum of every cluster level it met.
    if (design->stratumOfUnit != nullptr && level < design->clusterLevelCount && design->stratumOfUnit[level] >= 0) {
      return design->stratumOfUnit[level];
    }
    // Reached when the array is not there yet or still holds -1 for this cluster; the search
    // compares keys and is slower than the lookup above.
    return FindDesignLevel(design->strataReader, const_cast<DesignContext*>(reader), nullptr, nullptr, level);
  }
  return level;
}

// Builds the record for the reader's current observation in design->recordBuffer. Each call
// overwrites that buffer, so its content must be used or copied before the next call. The
// frequency starts as missing in case it cannot be unpacked.
int32_t FillReplicateRecord(ReplicationDesign* design, DesignContext* reader, double weight) {
  double frequency = StandardMissingValue();
  if (design->frequencyRecord != nullptr && reader->unpackCallback != nullptr && reader->frequencyVar != nullptr) {
    CallbackFunction<DesignUnpackFn>(reader->unpackCallback)(reader, "cf", static_cast<char**>(nullptr), &frequency);
  }
  FillReplicateRecordAt(design, reader, ObservationStratum(design, reader), weight, frequency, design->recordBuffer);
  return RcSuccess;
}

// Writes the fields in a fixed order: stratum, cluster level, domain index, class levels, numeric
// values, weight, frequency. An absent optional field takes no place, so the later ones move up.
// With strata, clusters, two class variables and one numeric variable, and neither domain nor
// frequency, the weight is field 5 of 0 to 5, and baseFieldCount is 6.
void FillReplicateRecordAt(const ReplicationDesign* design, const DesignContext* reader, int32_t stratum,
                           double weight, double frequency, double* record) {
  const int64_t bytes = ReplicateRecordBytes(design);
  std::memset(record, 0, static_cast<size_t>(bytes));
  int32_t at = 0;
  if (design->strataReader != nullptr) record[at++] = stratum;
  if (design->clusterReader != nullptr && !design->repWeights) record[at++] = ObservationDesignLevel(reader);
  // This zero holds the place of the domain index; the actual index is not known to this method.
  if (design->domainIndexInRecords) record[at++] = 0;
  for (int32_t i = 0; i < design->classVarCount; ++i) {
    // The record's class variables follow those the reader already had for its design. If it had
    // three, the first record variable reads levelIndexes[3].
    const int32_t k = design->firstRecordClassVar + i;
    record[at++] = reader->levelIndexes != nullptr ? reader->levelIndexes[k] : -1;
  }
  const uint32_t covariates = reader->modelDescription->covariateCount;
  for (int32_t i = 0; i < design->numericVarCount; ++i) {
    record[at++] = static_cast<uint32_t>(i) < covariates && reader->covariateValues != nullptr
                       ? reader->covariateValues[i]
                       : StandardMissingValue();
  }
  record[at++] = weight;
  if (design->frequencyRecord != nullptr) record[at++] = frequency;
}

// Sets *skip to 1 when the observation has no valid design or domain combination, for the checks
// that are turned on. Absent tables are an error of the setup and give a message and a failure
// code, not a skip. The domain is effect 1, so its check needs at least two effects.
int32_t CheckDesignLevels(ReplicationDesign* design, ModelDescription* description, int32_t* skip) {
  *skip = 0;
  if (design->checkDesignLevels) {
    if (description == nullptr || description->effectState == nullptr || description->modelEffects == nullptr ||
        description->modelEffectCount < 1) {
      HostPutMessage(MsgReplicationGroup, MsgLevelTablesMissing);
      return RcOutputFailure;
    }
    if (!EffectStateValid(description, 0)) *skip = 1;
  }
  if (design->checkDomainLevels) {
    if (description == nullptr || description->effectState == nullptr || description->modelEffects == nullptr ||
        description->modelEffectCount < 2) {
      HostPutMessage(MsgReplicationGroup, MsgDomainTablesMissing);
      return RcOutputFailure;
    }
    if (!EffectStateValid(description, 1)) *skip = 1;
  }
  return RcSuccess;
}

// Finds the stratum of a cluster level by comparing level indexes, or returns -1. This relies on
// the cluster effect listing the strata variables first and in the same order, and on both readers
// numbering their levels alike. With one strata variable, cluster key (2, 7) matches the strata
// row that holds 2. A null effect stands for the first effect of its reader.
int32_t FindDesignLevel(DesignContext* strataReader, DesignContext* clusterReader, ModelEffect* strataEffect,
                        ModelEffect* clusterEffect, int32_t clusterLevel) {
  if (strataEffect == nullptr) {
    if (strataReader == nullptr || strataReader->modelDescription == nullptr ||
        strataReader->modelDescription->modelEffectCount < 1) {
      return -1;
    }
    strataEffect = &strataReader->modelDescription->modelEffects[0];
  }
  if (clusterEffect == nullptr) {
    if (clusterReader == nullptr || clusterReader->modelDescription == nullptr ||
        clusterReader->modelDescription->modelEffectCount < 1) {
      return -1;
    }
    clusterEffect = &clusterReader->modelDescription->modelEffects[0];
  }
  // Number of leading indexes to compare. A cluster effect with fewer class variables than this
  // cannot contain a strata key and is refused below.
  const uint32_t a = strataEffect->classVarTotal;
  if (clusterLevel < 0 || static_cast<uint32_t>(clusterLevel) >= clusterEffect->combinationRows ||
      clusterEffect->observedCombinations == nullptr || strataEffect->observedCombinations == nullptr ||
      clusterEffect->classVarTotal < a) {
    return -1;
  }
  // Rows lie `stride` integers apart, so level 3 with stride 4 starts at element 12. The product
  // is taken in 64 bits because a large table could overflow 32.
  const int32_t* key = clusterEffect->observedCombinations + static_cast<int64_t>(clusterLevel) * clusterEffect->stride;
  for (uint32_t s = 0; s < strataEffect->combinationRows; ++s) {
    const int32_t* row = strataEffect->observedCombinations + static_cast<int64_t>(s) * strataEffect->stride;
    if (std::memcmp(row, key, 4 * static_cast<size_t>(a)) == 0) return static_cast<int32_t>(s);
  }
  return -1;
}

// The variable's name as a message argument. A negative length or one above 32 becomes 32, and a
// null descriptor gives an empty text.
HostArg VariableNameArg(const void* descriptor) {
  const auto* d = static_cast<const HostVariableDescriptor*>(descriptor);
  if (d == nullptr) return ArgText("", 0);
  int32_t length = d->nameLength;
  if (length < 0 || length > 32) length = 32;
  return ArgText(d->name, length);
}

// With BY variables a bad design costs only the current group, so the caller is told to abandon
// that group; without them the data error ends the work.
int32_t ReplicateDesignError(const ReplicationDesign* design) {
  return design->byVarCount > 0 ? static_cast<int32_t>(RcAbandonGroup) : static_cast<int32_t>(RcDataError);
}

// Like ReplicateDesignError, but for failed reads: without BY variables the code is
// RcOutputFailure instead of RcDataError.
int32_t ReplicateAccessFailure(const ReplicationDesign* design) {
  return design->byVarCount > 0 ? static_cast<int32_t>(RcAbandonGroup) : static_cast<int32_t>(RcOutputFailure);
}

// Adds the record's variables to the model of the record reader, one effect for each, so that a
// fetch delivers their levels and values along with the design levels. The existing effects keep
// their positions, which matters because effects 0 and 1 are read by number. Under Taylor, or
// without variables, only the two counts are stored.
int32_t LayoutUtilityRecord(ReplicationDesign* design, HostAllocator* allocator, const int32_t* numericNumbers,
                            const int32_t* classNumbers, int32_t numericCount, int32_t classCount) {
  design->numericVarCount = numericCount;
  design->classVarCount = classCount;
  if (design->method == MethodTaylor || (numericCount == 0 && classCount == 0)) return RcSuccess;
  DesignContext* reader = ReplicateRecordReader(design);
  if (reader == nullptr || reader->modelDescription == nullptr) {
    HostPutMessage(MsgReplicationGroup, MsgNoRecordReader);
    return RcStructureError;
  }
  ModelDescription* md = reader->modelDescription;
  void* input = design->inputData;
  int32_t code = RcSuccess;

  // The larger arrays are built beside the old ones and put into the model only after the last
  // step that can fail. An early return therefore leaves the model's arrays and counts as they
  // were.
  const uint32_t oldEffects = md->modelEffectCount;
  const uint32_t oldClass = md->classVarCount;
  const uint32_t effects = oldEffects + static_cast<uint32_t>(classCount + numericCount);
  auto* effectArray = static_cast<ModelEffect*>(TakeBlock(allocator, effects * static_cast<int64_t>(sizeof(ModelEffect))));
  auto* state = static_cast<EffectRowState*>(TakeBlock(allocator, effects * static_cast<int64_t>(sizeof(EffectRowState))));
  auto* classArray = static_cast<VariableRecord*>(
      TakeBlock(allocator, (oldClass + static_cast<int64_t>(classCount)) * static_cast<int64_t>(sizeof(VariableRecord))));
  auto* covariates = static_cast<VariableRecord*>(
      TakeBlock(allocator, static_cast<int64_t>(numericCount) * static_cast<int64_t>(sizeof(VariableRecord))));
  // One index per effect: the class position of a class effect (and its
  // multiplier slot), or the covariate position of a numeric effect.
  auto* indexes = static_cast<int32_t*>(TakeBlock(allocator, 4 * (2 * static_cast<int64_t>(classCount) + numericCount)));
  auto* dfs = static_cast<int32_t*>(TakeBlock(allocator, 4 * static_cast<int64_t>(classCount + numericCount)));
  if (effectArray == nullptr || state == nullptr || classArray == nullptr || covariates == nullptr ||
      indexes == nullptr || dfs == nullptr) {
    return RcNoMemory;
  }
  if (oldEffects > 0) std::memcpy(effectArray, md->modelEffects, oldEffects * sizeof(ModelEffect));
  if (oldClass > 0) std::memcpy(classArray, md->classVars, oldClass * sizeof(VariableRecord));

  const uint32_t caseFlag = CaseSensitiveKeys(design->procedureCode) ? 1u : 0u;
  uint32_t keyOffset = md->levelKeyLength;
  for (int32_t i = 0; i < classCount; ++i) {
    HostVariableDescriptor* copy = CopyDescriptor(allocator, input, classNumbers[i], &code);
    if (copy == nullptr) return code;
    VariableRecord* v = &classArray[oldClass + static_cast<uint32_t>(i)];
    v->descriptor = copy;
    v->orderLetter = static_cast<uint32_t>(design->orderCode);
    v->keepLeadingBlanks = caseFlag;
    v->paramCode = md->defaultParamCode;
    v->missingIsLevel = md->missingIsLevel;
    v->referenceIndex = md->defaultReferenceIndex;
    v->reservedA = -1;
    v->reservedB = -1;
    v->formattedWidth = FormattedWidth(copy);
    // Each variable's part of the level key starts where the one before ends. If the key had
    // length 10 and the new widths are 8 and 16, the offsets are 10 and 18 and the new key length
    // is 34.
    v->keyOffset = keyOffset;
    keyOffset += v->formattedWidth;
    if (v->formattedWidth > md->widestFormattedWidth) md->widestFormattedWidth = v->formattedWidth;
    // Effects stand in the order old, class, numeric. With one old effect, two class and one
    // numeric variable, the class effects are 1 and 2 and the numeric effect is 3.
    ModelEffect* effect = &effectArray[oldEffects + static_cast<uint32_t>(i)];
    // Each class effect owns two entries: its class position and its multiplier slot. For two
    // class variables the pairs are 0-1 and 2-3, and the numeric positions begin at entry 4.
    int32_t* list = indexes + 2 * i;
    list[0] = static_cast<int32_t>(oldClass) + i;
    effect->owner = md;
    effect->crossedCount = 1;
    effect->classVarTotal = 1;
    // An effect of a single variable crosses just that variable, so both lists can share one
    // entry.
    effect->classVarList = list;
    effect->crossedVars = list;
    effect->multipliers = list + 1;
  }
  for (int32_t i = 0; i < numericCount; ++i) {
    HostVariableDescriptor* copy = CopyDescriptor(allocator, input, numericNumbers[i], &code);
    if (copy == nullptr) return code;
    covariates[i].descriptor = copy;
    covariates[i].reservedA = -1;
    covariates[i].reservedB = -1;
    ModelEffect* effect = &effectArray[oldEffects + static_cast<uint32_t>(classCount + i)];
    int32_t* position = indexes + 2 * classCount + i;
    *position = i;
    effect->owner = md;
    effect->covariateCount = 1;
    effect->covariateCodes = position;
  }
  // The formats are needed for the class variables only, whose levels come from formatted values.
  // A failure still returns before the model is changed.
  if (classCount > 0) {
    const int32_t loaded =
        HostCallCode(ZeroStatus(DataSetLib()->LoadVarFormats(input, 'F', classNumbers, classCount)), kFormatsNotLoaded);
    if (loaded != RcSuccess) return loaded;
  }
  // From here nothing can fail, so the arrays and their counts change together.
  md->modelEffects = effectArray;
  md->modelEffectCount = effects;
  md->effectState = state;
  md->classVars = classArray;
  md->classVarCount = oldClass + static_cast<uint32_t>(classCount);
  // The covariates are replaced, not appended to as the class variables are. Position i is
  // therefore numeric variable i, and covariate 0 is the one SetRecordResponse exchanges.
  md->covariates = covariates;
  md->covariateCount = static_cast<uint32_t>(numericCount);
  md->levelKeyLength = keyOffset;

  design->firstRecordClassVar = static_cast<int32_t>(oldClass);
  // These point at the counts inside the model, not at copies, and hold only as long as the model
  // does.
  design->recordClassVars = reinterpret_cast<int32_t*>(&md->classVarCount);
  design->recordNumericVars = reinterpret_cast<int32_t*>(&md->covariateCount);
  design->dfPerVariable = dfs;
  const bool strata = design->strataReader != nullptr;
  const bool cluster = design->clusterReader != nullptr && !design->repWeights;
  // Must count the same fields as FillReplicateRecordAt writes, under the same conditions. The
  // plain 1 is the weight, which is present in each record.
  design->baseFieldCount = classCount + numericCount + (strata ? 1 : 0) + (cluster ? 1 : 0) + 1 +
                           (design->frequencyRecord != nullptr ? 1 : 0) + (design->domainIndexInRecords ? 1 : 0);
  return RcSuccess;
}

// Exchanges the first numeric variable of the record for input variable `number` without laying
// out the record again. Does nothing under Taylor or when the record has no numeric variable.
int32_t SetRecordResponse(ReplicationDesign* design, int32_t number) {
  if (design->method == MethodTaylor || design->numericVarCount < 1) return RcSuccess;
  DesignContext* reader = ReplicateRecordReader(design);
  if (reader == nullptr || reader->modelDescription == nullptr || reader->modelDescription->covariates == nullptr) {
    return RcOutputFailure;
  }
  const HostVariableDescriptor* info = DataSetLib()->GetVarInfo(design->inputData, number);
  if (info == nullptr) return RcDataError;
  // This is the block CopyDescriptor made, written over in place so that pointers to it stay good.
  HostVariableDescriptor* descriptor = reader->modelDescription->covariates[0].descriptor;
  *descriptor = *info;
  descriptor->number = number;
  // The reader's row bindings name the variables they read: made anew for
  // the new response at the next fetch. The link to the design survives.
  void* link = reader->callerData;
  FreeDesignContext(reader, static_cast<uint32_t>(FreeBindings));
  reader->callerData = link;
  return RcSuccess;
}

namespace {

// Levelizes a design reader afresh for the current BY group: 0, or the
// code to return.
int32_t LevelizeReader(ReplicationDesign* design, DesignContext* dc) {
  ModelDescription* md = dc->modelDescription;
  // The count may come from the previous BY group, and zlev is to find the levels of this one.
  if (md->classVarCount > 0) md->classVars[0].levelCount = 0;
  const int32_t result = zlev(dc);
  if (result == ZlevDone) return RcSuccess;
  // Running out of memory is returned without a message; the other failures put one first. Data
  // without usable observations counts as a design error, which with BY variables ends just the
  // group.
  if (result == ZlevNoMemory) return RcNoMemory;
  HostPutMessage(MsgReplicationGroup, MsgLevelizeFailed);
  if (result == ZlevNoUsableData) return ReplicateDesignError(design);
  return ZlevReturnCode(result, design->byVarCount > 0);
}

// Entries start at -1 for "not assigned", since 0 is a valid stratum and a valid replicate number.
// Returns null when memory runs out.
int32_t* NewLevelArray(HostAllocator* allocator, int32_t count) {
  auto* array = static_cast<int32_t*>(TakeBlock(allocator, 4 * static_cast<int64_t>(count)));
  if (array != nullptr) {
    for (int32_t i = 0; i < count; ++i) array[i] = -1;
  }
  return array;
}

// Steps of the scan over the strata reader when there is no cluster reader:
// the used observations of the group, each a PSU.
int32_t CountStrataObservations(ReplicationDesign* design, HostAllocator* allocator) {
  DesignContext* dc = design->strataReader;
  if (RewindReplicateReader(dc) != RcSuccess) return ReplicateAccessFailure(design);
  int32_t status = 0;
  while (NextReplicateObservation(design, dc, &status) == 1) {
    if (status < 0) return ReplicateAccessFailure(design);
    // Status 0 is a used observation; a bad weight or a missing effect level drops it. Any other
    // positive status is not expected from this reader and stops the scan.
    if (status == 0) {
      ++design->usedObservations;
    } else if ((status & (ObsBadWeight | ObsEffectMissing)) != 0) {
      ++design->deletedObservations;
    } else {
      HostPutMessage(MsgReplicationGroup, MsgUnexpectedFetch);
      return RcOutputFailure;
    }
  }
  // The loop ends in the same way at the end of the data and on a read failure, so the access
  // status decides.
  if (dc->accessStatus != 0) return ReplicateAccessFailure(design);
  if (design->usedObservations == 0) {
    HostPutMessage(MsgReplicationGroup, MsgNoUsableObservation);
    return RcOutputFailure;
  }
  // One entry for each used observation. ScanObservations fills it and takes the count as its
  // upper limit.
  design->stratumOfUnit = NewLevelArray(allocator, design->usedObservations);
  return design->stratumOfUnit != nullptr ? RcSuccess : RcNoMemory;
}

// The cluster reader's pass: the PSUs, their strata and replicate numbers.
int32_t ScanClusters(ReplicationDesign* design, HostAllocator* allocator) {
  DesignContext* dc = design->clusterReader;
  design->usedObservations = 0;
  design->deletedObservations = 0;
  int32_t code = LevelizeReader(design, dc);
  if (code != RcSuccess) return code;
  const int32_t levels = static_cast<int32_t>(dc->modelDescription->modelEffects[0].combinationRows);
  design->clusterLevelCount = levels;
  // Starts from all cluster levels; those without a used observation are taken off after the pass.
  design->psuCount = levels;
  if (levels < 1) {
    HostPutMessage(MsgReplicationGroup, MsgNoClusterLevel);
    return ReplicateDesignError(design);
  }
  design->stratumOfUnit = NewLevelArray(allocator, levels);
  design->replicateOfCluster = NewLevelArray(allocator, levels);
  if (design->stratumOfUnit == nullptr || design->replicateOfCluster == nullptr) return RcNoMemory;
  // A pass supplied by the caller may do the scan: a positive result is a code to return, 0 means
  // the scan is done, and a negative one, also used when there is no such pass, means the loop
  // below has to do it.
  const int32_t ran = design->clusterScanPass != nullptr ? design->clusterScanPass(design->clusterScanArgument, design) : -1;
  if (ran > 0) return ran;
  if (ran < 0) {
    if (RewindReplicateReader(dc) != RcSuccess) return ReplicateAccessFailure(design);
    for (int32_t used; (used = NextUsedReplicateObservation(design, dc)) != 0;) {
      code = TakeScannedObservation(design, used, used > 0 ? ObservationDesignLevel(dc) : -1);
      if (code != RcSuccess) return code;
    }
  }
  if (dc->accessStatus != 0) return ReplicateAccessFailure(design);
  // Numbers the clusters that were met without gaps. With stratumOfUnit 0, -1, 1, 1 the replicate
  // numbers become 0, -1, 1, 2 and psuCount drops from 4 to 3.
  int32_t next = 0;
  for (int32_t c = 0; c < levels; ++c) {
    if (design->stratumOfUnit[c] < 0) {
      --design->psuCount;
    } else {
      design->replicateOfCluster[c] = next++;
    }
  }
  // The jackknife leaves out one PSU at a time, so with a single PSU nothing would remain.
  if (design->method == MethodJackknife && design->psuCount < 2) {
    HostPutMessage(MsgReplicationGroup, MsgJackknifeTooFewPsus);
    return ReplicateDesignError(design);
  }
  return RcSuccess;
}

// The design reader's pass (no cluster reader): with strata every used
// observation is a PSU of its stratum.
int32_t ScanObservations(ReplicationDesign* design) {
  DesignContext* dc = design->designReader;
  int32_t code = LevelizeReader(design, dc);
  if (code != RcSuccess) return code;
  const bool strata = design->strataReader != nullptr;
  // The strata reader's pass sized stratumOfUnit; this pass sees the same
  // observations through the same design levels.
  const int32_t units = strata ? design->usedObservations : 0;
  design->usedObservations = 0;
  design->deletedObservations = 0;
  if (RewindReplicateReader(dc) != RcSuccess) return ReplicateAccessFailure(design);
  for (int32_t used; (used = NextUsedReplicateObservation(design, dc)) != 0;) {
    // Negative results are return codes with their sign turned.
    if (used < 0) return -used;
    if (strata) {
      const int32_t s = ObservationDesignLevel(dc);
      if (s < 0 || s >= design->strataCount) {
        HostPutMessage(MsgReplicationGroup, MsgStratumOutOfRange);
        return RcOutputFailure;
      }
      // Guards the write into stratumOfUnit: if this pass uses more observations than the strata
      // pass counted, it would run past the array's end.
      if (design->usedObservations >= units) {
        HostPutMessage(MsgReplicationGroup, MsgUnexpectedFetch);
        return RcOutputFailure;
      }
      design->psusPerStratum[s] += 1;
      // The index is the observation's place among the used ones in reading order, so dropped
      // observations take no entry.
      design->stratumOfUnit[design->usedObservations] = s;
    }
    ++design->usedObservations;
  }
  if (dc->accessStatus != 0) return ReplicateAccessFailure(design);
  return RcSuccess;
}

// Message `number` of the replication group about stratum s, named by its
// values ("st=B").
void ReportStratum(const ReplicationDesign* design, int32_t number, int32_t s) {
  const ModelDescription* md = design->strataReader->modelDescription;
  const ModelEffect* key = &md->modelEffects[0];
  // The first call has no buffer and only returns the length; the second writes the text. If the
  // label cannot be allocated the message is left out, but CheckStrata still returns its error.
  const int32_t length = BuildCombinationLabel(md, key, s, nullptr);
  auto* label = static_cast<char*>(TakeBlock(MainAllocator(), length > 0 ? length : 1));
  if (label == nullptr) return;
  BuildCombinationLabel(md, key, s, label);
  HostPutMessage(MsgReplicationGroup, number, ArgText(label, length));
  ReleaseBlock(MainAllocator(), label, length);
}

// Every stratum must hold PSUs, two of them under BRR and more than one
// under the jackknife.
int32_t CheckStrata(ReplicationDesign* design) {
  const bool brr = design->method == MethodBrr;
  int32_t failing = 0;
  int32_t first = -1;
  for (int32_t s = 0; s < design->strataCount; ++s) {
    const double psus = design->psusPerStratum[s];
    // Lowered for an empty stratum under every method, whether or not the check then ends in an
    // error.
    if (psus == 0) --design->usableStrata;
    bool fails = false;
    if (brr) {
      fails = psus != 2;
    } else if (psus == 0) {
      ReportStratum(design, MsgJackknifeEmptyStratum, s);
      fails = true;
    } else if (design->method == MethodJackknife && psus == 1) {
      ReportStratum(design, MsgJackknifeSinglePsu, s);
      fails = true;
    }
    // Remembers the first failing stratum and counts all of them. Under BRR with PSU counts 2, 1,
    // 2, 3, `first` is 1 and `failing` is 2, and a single message covers both; the jackknife
    // messages have already been put one by one.
    if (fails && failing++ == 0) first = s;
  }
  if (failing == 0) return RcSuccess;
  if (brr) ReportBrrStrata(design, first, static_cast<int32_t>(design->psusPerStratum[first]), failing);
  return ReplicateDesignError(design);
}

}  // namespace

// Names one stratum with its PSU count and gives the number of failing strata out of all strata.
// Needs a strata reader whose levels have been found.
void ReportBrrStrata(const ReplicationDesign* design, int32_t stratum, int32_t psus, int32_t failing) {
  const ModelDescription* md = design->strataReader->modelDescription;
  const ModelEffect* key = &md->modelEffects[0];
  const int32_t length = BuildCombinationLabel(md, key, stratum, nullptr);
  auto* label = static_cast<char*>(TakeBlock(MainAllocator(), length > 0 ? length : 1));
  if (label == nullptr) return;
  BuildCombinationLabel(md, key, stratum, label);
  HostPutMessage(MsgReplicationGroup, MsgBrrPsuCount, ArgText(label, length), ArgInt(psus), ArgInt(failing),
                 ArgInt(design->strataCount));
  ReleaseBlock(MainAllocator(), label, length);
}

// Takes one observation into the cluster scan. `use` is a result of ReplicateObservationUse: a
// negated code, 0 for dropped or 1 for used. `level` is the cluster level and matters only for a
// used observation. The level arrays must exist already.
int32_t TakeScannedObservation(ReplicationDesign* design, int32_t use, int32_t level) {
  if (use < 0) return -use;
  if (use == 0) {
    ++design->deletedObservations;
    return RcSuccess;
  }
  ++design->usedObservations;
  if (level < 0) {
    HostPutMessage(MsgReplicationGroup, MsgStratumOutOfRange);
    return RcOutputFailure;
  }
  if (design->strataReader == nullptr) {
    // Without strata all clusters belong to stratum 0. The entry must still be set, because
    // ScanClusters takes -1 as a cluster that no used observation belongs to.
    design->stratumOfUnit[level] = 0;
  } else if (design->stratumOfUnit[level] < 0) {
    const int32_t s = FindDesignLevel(design->strataReader, design->clusterReader, nullptr, nullptr, level);
    if (s < 0 || s >= design->strataCount) {
      HostPutMessage(MsgReplicationGroup, MsgStratumOutOfRange);
      return RcOutputFailure;
    }
    design->stratumOfUnit[level] = s;
    design->psusPerStratum[s] += 1;
  }
  return RcSuccess;
}

// Finds the levels, PSUs and strata of the current group and the number of replicates. The strata
// come first, because the later passes need strataCount and psusPerStratum. The cluster reader or
// the design reader then counts the PSUs, and CheckStrata judges the finished counts. All results
// are reset at the start, so nothing carries over from an earlier group.
int32_t ScanReplicateDesign(ReplicationDesign* design, HostAllocator* allocator) {
  design->replicateCount = design->requestedReplicates;
  design->deletedObservations = 0;
  design->usedObservations = 0;
  design->psuCount = 0;
  design->usableStrata = 0;
  design->domainSumCount = 0;
  design->defaultJackknifeCoefficient = 1.0;
  design->strataCount = 0;
  design->stratumOfUnit = nullptr;
  design->replicateOfCluster = nullptr;
  int32_t code = RcSuccess;

  if (DesignContext* strata = design->strataReader) {
    code = LevelizeReader(design, strata);
    if (code != RcSuccess) return code;
    const int32_t h = static_cast<int32_t>(strata->modelDescription->modelEffects[0].combinationRows);
    design->strataCount = h;
    design->usableStrata = h;
    if (h < 1) {
      HostPutMessage(MsgReplicationGroup, MsgNoStrataLevel);
      return ReplicateDesignError(design);
    }
    design->psusPerStratum = static_cast<double*>(TakeBlock(allocator, 8 * static_cast<int64_t>(h)));
    if (design->psusPerStratum == nullptr) return RcNoMemory;
    // Without clusters each used observation is a PSU, so they have to be counted before the array
    // of their strata can be sized.
    if (design->clusterReader == nullptr) {
      code = CountStrataObservations(design, allocator);
      if (code != RcSuccess) return code;
    }
  }
  if (design->domainReader != nullptr) {
    code = LevelizeReader(design, design->domainReader);
    if (code != RcSuccess) return code;
  }
  if (design->clusterReader != nullptr) {
    code = ScanClusters(design, allocator);
    if (code != RcSuccess) return code;
  }
  // Levels may exist although no observation could be used; such a design cannot be replicated.
  if (design->strataReader != nullptr &&
      (design->usedObservations == 0 || (design->clusterReader != nullptr && design->psuCount == 0))) {
    HostPutMessage(MsgReplicationGroup, MsgUnexpectedFetch);
    return ReplicateDesignError(design);
  }
  if (design->clusterReader == nullptr && design->designReader != nullptr) {
    code = ScanObservations(design);
    if (code != RcSuccess) return code;
  }
  if (design->strataReader != nullptr) {
    code = CheckStrata(design);
    if (code != RcSuccess) return code;
  }
  if (design->method != MethodJackknife) return RcSuccess;

  if (design->usedObservations > 1 || design->clusterReader != nullptr) {
    // One replicate for each PSU, or for each used observation without clusters. With replicate
    // weights the requested number stays, as the weights already define the replicates.
    int32_t r = design->clusterReader != nullptr ? design->psuCount : design->usedObservations;
    if (design->repWeights) r = design->replicateCount;
    design->replicateCount = r;
    design->jackknifeCoefficients = static_cast<double*>(TakeBlock(allocator, 8 * static_cast<int64_t>(r)));
    if (design->jackknifeCoefficients == nullptr) return RcNoMemory;
    // With 10 replicates the default is 9/10 = 0.9; 1.0 keeps the division in floating point. If
    // coefficients are given, the default remains 1.0.
    if (design->givenCoefficients == nullptr) design->defaultJackknifeCoefficient = (r - 1.0) / r;
    for (int32_t i = 0; i < r; ++i) design->jackknifeCoefficients[i] = design->defaultJackknifeCoefficient;
    return RcSuccess;
  }
  HostPutMessage(MsgReplicationGroup, MsgJackknifeTooFewPsus);
  return ReplicateDesignError(design);
}

// Judges a fetch status: 1 to use the observation, 0 to drop it, or a negated return code. A bad
// weight is tested first and drops the observation even if its design levels hold.
int32_t ReplicateObservationUse(ReplicationDesign* design, DesignContext* reader, int32_t status) {
  if (status < 0) return -ReplicateAccessFailure(design);
  if (status == 0) return 1;
  if ((status & ObsBadWeight) != 0) return 0;
  if ((status & ObsEffectMissing) != 0) {
    // Kept while its design levels hold (under MISSING, or with a missing
    // analysis value).
    int32_t skip = 0;
    if (CheckDesignLevels(design, reader->modelDescription, &skip) != RcSuccess) return -RcOutputFailure;
    return skip ? 0 : 1;
  }
  return 1;
}

// Moves to the next observation to use and counts the dropped ones on the way. Returns 1 for a
// used observation, a negated code on failure, and 0 when reading stops; the caller must then
// check accessStatus, since a failed read gives 0 too.
int32_t NextUsedReplicateObservation(ReplicationDesign* design, DesignContext* reader) {
  int32_t status = 0;
  while (NextReplicateObservation(design, reader, &status) == 1) {
    const int32_t used = ReplicateObservationUse(design, reader, status);
    if (used != 0) return used;
    ++design->deletedObservations;
  }
  return 0;
}

// Tells beforehand whether CheckDesignLevels would find the tables it needs, without a message and
// without a fetched observation. With no check turned on nothing is needed. The domain check needs
// two effects, the design check one.
bool ReaderUseLevelsPresent(const ReplicationDesign* design, const DesignContext* reader) {
  if (!design->checkDesignLevels && !design->checkDomainLevels) return true;
  const ModelDescription* md = reader->modelDescription;
  return md != nullptr && md->effectState != nullptr && md->modelEffects != nullptr &&
         md->modelEffectCount >= (design->checkDomainLevels ? 2u : 1u);
}
