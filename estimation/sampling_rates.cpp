// Sampling rates and population totals for the finite-population
// correction.
//
// A RATE= or TOTAL= data set has one row per stratum: the STRATA variables
// and the numeric `_RATE_` or `_TOTAL_`. Statement processing opens it with
// a reader design context of its own (OpenRateTotalDataSet) and, once the
// STRATA design exists, gives the reader a model of one effect that crosses
// the same variables (PrepareRateTotalMatch). For each BY group, on which
// the driver has positioned the data set, the residual pass reads every
// stratum's value (ReadRateTotalDataSet) and turns totals into rates
// (ComputeSamplingRates).
//
// The reader's model description, its variables and the name record come
// from the main allocator and live for the step; everything a BY group
// needs comes from the context's work pool.
#include "estimation/sampling_rates.h"

#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/return_codes.h"
#include "common/tolerances.h"
#include "design/column_names.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/level_tables.h"
#include "design/levelization.h"
#include "design/observation_fetch.h"
#include "common/design_holders.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "estimation/item_cache.h"
#include "common/text_utils.h"
#include "estimation/estimation_messages.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"

namespace {

// The formatted width of a numeric variable without format.
constexpr uint32_t DefaultNumericWidth = 12;
constexpr int32_t ValueNameLength = 8;

// The end of the BY group when there are groups, else of the step.
int32_t FailGroup(ProcedureContext* ctx) {
  if (ctx->byVariables != nullptr) {
    ctx->stopGroup = 1;
    return JoinCode(ctx, RcAbandonGroup);
  }
  return JoinCode(ctx, RcDataError);
}

// A failed read of the reader: memory, or the access code of the pass.
int32_t FailAccess(ProcedureContext* ctx, const DesignContext* reader) {
  if (AccessFailureCode(reader) == RcNoMemory) return JoinCode(ctx, RcNoMemory);
  if (ctx->byVariables != nullptr) {
    ctx->stopGroup = 1;
    return JoinCode(ctx, RcAbandonGroup);
  }
  return JoinCode(ctx, RcOutputFailure);
}

HostArg NameArg(const DataSetName& name) { return ArgText(name.text, name.length); }
HostArg VarArg(const char* text) { return ArgText(text, static_cast<int32_t>(GetTrimmedLength(text, ValueNameLength))); }
HostArg VarArg(const HostVariableDescriptor* d) { return ArgText(d->name, d->nameLength); }

// "var=value ..." of combination `row` of the model's one effect, from
// `pool`; null when memory ran out. *length is its length.
const char* StratumLabel(const ModelDescription* md, int32_t row, HostAllocator* pool, int32_t* length) {
  const ModelEffect* effect = &md->modelEffects[0];
  *length = BuildCombinationLabel(md, effect, row, nullptr);
  auto* text = static_cast<char*>(TakeBlock(pool, *length + 1));
  if (text != nullptr) BuildCombinationLabel(md, effect, row, text);
  return text;
}

// The 1-based number in its data set of the observation the reader read
// last, or 0 when the host does not say.
int64_t LastObservationNumber(const DesignContext* reader) {
  return DataSetCount(reader->environment->inputData, 22);
}

// Checks a value read for a stratum and scales a percentage: 0 and *value
// ready to store, or the failure code after its message.
int32_t CheckValue(ProcedureContext* ctx, bool rate, double* value, const char* variable, const DataSetName& name) {
  const double v = *value;
  if (IsMissingValue(v)) {
    HostPutMessage(MsgGroupProcedure, MsgValueMissing, VarArg(variable), NameArg(name));
    return FailGroup(ctx);
  }
  if (!rate && v < 0) {
    HostPutMessage(MsgGroupProcedure, MsgTotalNegative, ArgDouble(v), VarArg(variable), NameArg(name));
    return FailGroup(ctx);
  }
  if (rate && (v < 0 || v > 100)) {
    HostPutMessage(MsgGroupProcedure, MsgRateOutOfRange, NameArg(name), ArgDouble(v), VarArg(variable));
    return FailGroup(ctx);
  }
  // A rate of exactly 1 is a fraction; above it a percentage.
  if (rate && v > 1.0) *value = v / 100.0;
  return 0;
}

// Formatted width of a reader variable: the format's width, a character
// variable's length or twelve; TRUNCATE alone twelve, TRUNCATE= its length.
uint32_t ReaderWidth(const HostVariableDescriptor* d, int32_t truncateLength) {
  if (truncateLength == 0) return DefaultNumericWidth;
  if (truncateLength > 0) return static_cast<uint32_t>(truncateLength);
  if (d->formatWidth > 0) return static_cast<uint32_t>(d->formatWidth);
  return d->type == HostCharacter ? static_cast<uint32_t>(d->length) : DefaultNumericWidth;
}

// The level text of class variable v at `level`, blank-padded to `width`.
void CopyLevelText(const VariableRecord* v, int32_t level, char* out, uint32_t width) {
  memset(out, ' ', width);
  const auto* tables = static_cast<const LevelTables*>(v->levels);
  if (tables == nullptr || level < 0 || static_cast<uint32_t>(level) >= tables->levelCount) return;
  memcpy(out, tables->texts[level], tables->width < width ? tables->width : width);
}

// True when the reader's level text at `level` equals `text` (blank-padded
// to `width`) over the reader variable's width, and the rest of `text` is
// blank: a longer DATA= value never matches a shorter one that it begins with.
bool LevelTextMatches(const VariableRecord* v, int32_t level, const char* text, uint32_t width) {
  const auto* tables = static_cast<const LevelTables*>(v->levels);
  if (tables == nullptr || level < 0 || static_cast<uint32_t>(level) >= tables->levelCount) return false;
  const uint32_t n = tables->width < width ? tables->width : width;
  if (memcmp(tables->texts[level], text, n) != 0) return false;
  for (uint32_t i = n; i < tables->width; ++i) {
    if (tables->texts[level][i] != ' ') return false;
  }
  for (uint32_t i = n; i < width; ++i) {
    if (text[i] != ' ') return false;
  }
  return true;
}

// Stores the checked value of stratum h.
void StoreValue(ProcedureContext* ctx, bool rate, int32_t h, double value) {
  if (rate) {
    ctx->stratumRates[h] = value;
  } else {
    ctx->stratumPopulation[h] = value;
  }
}

// Levelizes the reader for the current group. 0, or the failure code
// after its message.
int32_t LevelizeReader(ProcedureContext* ctx, DesignContext* reader, const DataSetName& name) {
  reader->environment->passAllocator = ctx->workPool;
  FreeDesignContext(reader, FreeEffectTables | FreePassArrays);
  const int32_t result = LevelizeModelDesign(reader);
  if (result == ZlevDone) return 0;
  if (result == ZlevNoUsableData) {
    HostPutMessage(MsgGroupProcedure, MsgNoUsableObservations, NameArg(name));
    return FailGroup(ctx);
  }
  const int32_t code = ZlevReturnCode(result, ctx->byVariables != nullptr);
  if (code == RcAbandonGroup) ctx->stopGroup = 1;
  return JoinCode(ctx, code);
}

// Without strata: the group's first observation gives the one value.
int32_t ReadSingleValue(ProcedureContext* ctx, DesignContext* reader, bool rate, const char* variable,
                        const DataSetName& name) {
  double value = 0;
  if (CallbackFunction<DesignRewindFn>(reader->rewindCallback)(reader) != 0) return FailAccess(ctx, reader);
  if (CallbackFunction<DesignNextFn>(reader->nextCallback)(reader) == 1) {
    if (FetchDesignObservation(reader, &value, nullptr, nullptr) < 0) return FailAccess(ctx, reader);
  } else if (reader->accessStatus != 0) {
    return FailAccess(ctx, reader);
  }
  if (CheckValue(ctx, rate, &value, variable, name) != 0) return ctx->returnCode;
  StoreValue(ctx, rate, 0, value);
  if (rate) {
    ctx->rateValue = value;
  } else {
    ctx->totalValue = value;
  }
  if (value < kRateZero) ctx->fpcApplied = 0;
  return ctx->returnCode;
}

// With strata: each stratum's combination of the reader, then one pass
// that keeps the first usable observation of every combination.
int32_t ReadStratumValues(ProcedureContext* ctx, DesignContext* reader, bool rate, const char* variable,
                          const DataSetName& name) {
  const StrataDesign* strata = ctx->strataDesign;
  const ModelDescription* smd = strata->design->modelDescription;
  const ModelEffect* se = &smd->modelEffects[0];
  ModelDescription* rmd = reader->modelDescription;
  const ModelEffect* re = &rmd->modelEffects[0];
  const int32_t H = strata->levelCount;
  const uint32_t n = se->classVarTotal;
  const int32_t rows = static_cast<int32_t>(re->combinationRows);
  if (se->observedCombinations == nullptr || se->combinationRows < static_cast<uint32_t>(H) ||
      re->classVarTotal != n) {
    return JoinCode(ctx, RcOutputFailure);
  }
  const uint32_t width = rmd->widestFormattedWidth > smd->widestFormattedWidth ? rmd->widestFormattedWidth
                                                                               : smd->widestFormattedWidth;
  HostAllocator* pool = ctx->workPool;
  auto* texts = static_cast<char*>(TakeBlock(pool, static_cast<int64_t>(width) * n + 1));
  auto* map = static_cast<int32_t*>(TakeBlock(pool, 4 * static_cast<int64_t>(H) + 4));
  auto* values = static_cast<double*>(TakeBlock(pool, 8 * static_cast<int64_t>(rows)));
  auto* seen = static_cast<int64_t*>(TakeBlock(pool, 8 * static_cast<int64_t>(rows)));
  if (texts == nullptr || map == nullptr || values == nullptr || seen == nullptr) return JoinCode(ctx, RcNoMemory);
  memset(seen, 0, 8 * static_cast<size_t>(rows));

  for (int32_t h = 0; h < H; ++h) {
    const int32_t* levels = se->observedCombinations + static_cast<int64_t>(h) * se->stride;
    for (uint32_t j = 0; j < n; ++j) {
      CopyLevelText(&smd->classVars[se->classVarList[j]], levels[j], texts + static_cast<int64_t>(j) * width, width);
    }
    int32_t found = -1;
    for (int32_t c = 0; c < rows && found < 0; ++c) {
      const int32_t* readerLevels = re->observedCombinations + static_cast<int64_t>(c) * re->stride;
      bool match = true;
      for (uint32_t j = 0; j < n && match; ++j) {
        const VariableRecord* sv = &smd->classVars[se->classVarList[j]];
        const VariableRecord* rv = &rmd->classVars[re->classVarList[j]];
        match = CompareNamesNoCase(rv->descriptor->name, rv->descriptor->nameLength, sv->descriptor->name,
                                   sv->descriptor->nameLength, 0) == 0 &&
                LevelTextMatches(rv, readerLevels[j], texts + static_cast<int64_t>(j) * width, width);
      }
      if (match) found = c;
    }
    if (found < 0) {
      int32_t length = 0;
      const char* label = StratumLabel(smd, h, pool, &length);
      if (label == nullptr) return JoinCode(ctx, RcNoMemory);
      HostPutMessage(MsgGroupProcedure, MsgStratumNotFound, ArgText(label, length), NameArg(ctx->inputName),
                     NameArg(name));
      return FailGroup(ctx);
    }
    map[h] = found;
  }

  // A missing value does not disqualify its row: it is reported below. A
  // stratum listed twice is an error, whichever row would be taken. seen[]
  // holds the observation number of a stratum's row (-1 when the host
  // gives none).
  if (CallbackFunction<DesignRewindFn>(reader->rewindCallback)(reader) != 0) return FailAccess(ctx, reader);
  auto next = CallbackFunction<DesignNextFn>(reader->nextCallback);
  while (next(reader) == 1) {
    double value = 0;
    const int32_t mask = FetchDesignObservation(reader, &value, nullptr, nullptr);
    if (mask < 0) return FailAccess(ctx, reader);
    if ((mask & ~ObsAnalysisMissing) != 0) continue;
    const int32_t row = static_cast<int32_t>(rmd->effectState[0].combinationRow);
    if (row < 0 || row >= rows) continue;
    int64_t number = LastObservationNumber(reader);
    if (number <= 0) number = -1;
    if (seen[row] != 0) {
      int32_t length = 0;
      const char* label = StratumLabel(rmd, row, pool, &length);
      if (label == nullptr) return JoinCode(ctx, RcNoMemory);
      HostPutMessage(MsgGroupProcedure, MsgStratumTwice, NameArg(name), ArgText(label, length), ArgInt(seen[row]),
                     ArgInt(number));
      return FailGroup(ctx);
    }
    seen[row] = number;
    values[row] = value;
  }
  if (reader->accessStatus != 0) return FailAccess(ctx, reader);

  bool anyPositive = false;
  for (int32_t h = 0; h < H; ++h) {
    double value = seen[map[h]] ? values[map[h]] : 0;
    if (CheckValue(ctx, rate, &value, variable, name) != 0) return ctx->returnCode;
    StoreValue(ctx, rate, h, value);
    anyPositive = anyPositive || value > 0;
  }
  if (!anyPositive) ctx->fpcApplied = 0;
  return ctx->returnCode;
}

}  // namespace

// Makes the reader design context of `dataSet`, opens the data set and
// fills `name` with a copy of its name. 0, 1008 after message 624/160, or
// 1016 (reported).
int32_t OpenRateTotalDataSet(void* dataSet, DesignContext** reader, DataSetName* name, int32_t truncateLength) {
  auto* dc = static_cast<DesignContext*>(TakeBlock(MainAllocator(), sizeof(DesignContext)));
  auto* environment = static_cast<DesignEnvironment*>(TakeBlock(MainAllocator(), sizeof(DesignEnvironment)));
  auto* md = static_cast<ModelDescription*>(TakeBlock(MainAllocator(), sizeof(ModelDescription)));
  if (dc == nullptr || environment == nullptr || md == nullptr) return RcNoMemory;
  environment->inputData = static_cast<HostReader*>(dataSet);
  dc->environment = environment;
  dc->modelDescription = md;
  *reader = dc;

  int32_t count = 0;
  char text[64];
  memset(text, 0, sizeof text);
  // A failed open is this data set's own message.
  int32_t status = DataSetLib()->DsVarCount(dataSet, &count);
  if (status >= 0) status = DataSetLib()->DsOpenRead(dataSet);
  if (status >= 0) status = LookUpDataSetName(dataSet, text);
  const int32_t opened = HostCallCode(status, {RcDataError, ReportQuiet, MsgCannotOpen});
  if (opened != RcSuccess) return opened;
  const auto length = static_cast<int16_t>(strnlen(text, sizeof text - 1));
  name->text = static_cast<char*>(TakeBlock(MainAllocator(), length + 1));
  if (name->text == nullptr) return RcNoMemory;
  memcpy(name->text, text, static_cast<size_t>(length));
  name->length = length;
  name->capacity = static_cast<int16_t>(length + 1);
  dc->callerData = name;
  md->truncateLength = truncateLength;
  return 0;
}

// Gives the reader the value variable `valueName` (eight characters) as
// its analysis variable and a model of one effect crossing the STRATA
// variables in the STRATA effect's order. The context's code, raised to
// 3000 (value variable missing), 1008 (a STRATA variable missing or of the
// other type) or 1016.
int32_t PrepareRateTotalMatch(ProcedureContext* ctx, DesignContext* reader, const char* valueName) {
  void* dataSet = reader->environment->inputData;
  const DataSetName& name = *static_cast<const DataSetName*>(reader->callerData);
  ModelDescription* md = reader->modelDescription;
  md->orderCode = 'M';

  auto* value = static_cast<VariableRecord*>(TakeBlock(MainAllocator(), sizeof(VariableRecord)));
  auto* valueDescriptor = static_cast<HostVariableDescriptor*>(TakeBlock(MainAllocator(), sizeof(HostVariableDescriptor)));
  if (value == nullptr || valueDescriptor == nullptr) return JoinCode(ctx, RcNoMemory);
  const int32_t number = DataSetLib()->DsFindVar(dataSet, valueName, ValueNameLength);
  const HostVariableDescriptor* found = number > 0 ? DataSetLib()->GetVarInfo(dataSet, number) : nullptr;
  if (found == nullptr) {
    HostPutMessage(MsgGroupProcedure, MsgValueVariableMissing, VarArg(valueName), NameArg(name));
    return JoinCode(ctx, RcStructureError);
  }
  memcpy(valueDescriptor, found, sizeof *valueDescriptor);
  valueDescriptor->number = number;
  value->descriptor = valueDescriptor;
  reader->analysisVars = value;
  reader->analysisVarCount = 1;

  const ModelDescription* smd = ctx->strataDesign->design->modelDescription;
  const ModelEffect* se = &smd->modelEffects[0];
  const uint32_t n = se->classVarTotal;
  const int64_t slots = n > 0 ? n : 1;
  auto* vars = static_cast<VariableRecord*>(TakeBlock(MainAllocator(), static_cast<int64_t>(sizeof(VariableRecord)) * slots));
  auto* effect = static_cast<ModelEffect*>(TakeBlock(MainAllocator(), sizeof(ModelEffect)));
  auto* indexes = static_cast<int32_t*>(TakeBlock(MainAllocator(), static_cast<int64_t>(sizeof(int32_t)) * 2 * slots));
  auto* state = static_cast<EffectRowState*>(TakeBlock(MainAllocator(), sizeof(EffectRowState)));
  if (vars == nullptr || effect == nullptr || indexes == nullptr || state == nullptr) return JoinCode(ctx, RcNoMemory);
  effect->name = se->name;
  effect->parsedName = se->parsedName;
  effect->crossedCount = n;
  effect->crossedVars = indexes;
  effect->classVarTotal = n;
  effect->classVarList = indexes;
  effect->multipliers = indexes + n;
  effect->owner = md;
  md->classVars = vars;
  md->classVarCount = n;
  md->modelEffects = effect;
  md->modelEffectCount = 1;
  md->effectState = state;
  md->levelKeyLength = 0;
  md->widestFormattedWidth = 0;
  // Without buffers the combination pass keeps rows whose value is
  // missing, so that such a value is reported rather than taken for an
  // absent stratum.
  md->modelFlags =
      static_cast<uint8_t>(md->modelFlags | ModelNoStandardize | ModelNoNames | ModelNoBuffers | ModelKeyDesign);

  uint32_t offset = 0;
  for (uint32_t j = 0; j < n; ++j) {
    indexes[j] = static_cast<int32_t>(j);
    const HostVariableDescriptor* sd = smd->classVars[se->classVarList[j]].descriptor;
    const int32_t k = DataSetLib()->DsFindVar(dataSet, sd->name, sd->nameLength);
    const HostVariableDescriptor* d = k > 0 ? DataSetLib()->GetVarInfo(dataSet, k) : nullptr;
    if (d == nullptr) {
      HostPutMessage(MsgGroupProcedure, MsgStrataVariableMissing, VarArg(sd), NameArg(name));
      return JoinCode(ctx, RcDataError);
    }
    const int32_t loaded =
        HostCallCode(ZeroStatus(DataSetLib()->LoadVarFormats(dataSet, 'F', &k, 1)), kFormatsNotLoaded);
    if (loaded != RcSuccess) return JoinCode(ctx, loaded);
    if (d->type != sd->type) {
      HostPutMessage(MsgGroupProcedure, MsgStrataTypeDiffers, VarArg(sd), NameArg(name), NameArg(ctx->inputName));
      return JoinCode(ctx, RcDataError);
    }
    auto* copy = static_cast<HostVariableDescriptor*>(TakeBlock(MainAllocator(), sizeof(HostVariableDescriptor)));
    if (copy == nullptr) return JoinCode(ctx, RcNoMemory);
    memcpy(copy, d, sizeof *copy);
    copy->number = k;
    VariableRecord* v = &vars[j];
    v->descriptor = copy;
    v->formattedWidth = ReaderWidth(copy, md->truncateLength);
    v->keyOffset = offset;
    v->orderLetter = 'M';
    v->missingIsLevel = ctx->missingAsLevel;
    // The STRATA variables' own notes cover a cut value.
    v->widthWarned = 1;
    offset += v->formattedWidth;
    if (v->formattedWidth > md->widestFormattedWidth) md->widestFormattedWidth = v->formattedWidth;
  }
  md->levelKeyLength = offset;
  md->missingIsLevel = ctx->missingAsLevel;
  return ctx->returnCode;
}

// Reads the current BY group's value of every stratum from the RATE= data
// set when there is one, else from the TOTAL= data set, into the rates or
// the population totals. The finite-population correction goes off when
// no value is above 0. The context's code, raised to 108 (skip flag set,
// with BY), 1008, 1012 (a failed read) or 1016.
int32_t ReadRateTotalDataSet(ProcedureContext* ctx) {
  const bool rate = ctx->rateDataSet != nullptr;
  if (!rate && ctx->totalDataSet == nullptr) return ctx->returnCode;
  void* dataSet = rate ? ctx->rateDataSet : ctx->totalDataSet;
  DesignContext* reader = rate ? ctx->rateReader : ctx->totalReader;
  const DataSetName& name = rate ? ctx->rateName : ctx->totalName;
  const char* variable = rate ? "_RATE_  " : "_TOTAL_ ";

  const int32_t number = DataSetLib()->DsFindVar(dataSet, variable, ValueNameLength);
  const HostVariableDescriptor* d = number > 0 ? DataSetLib()->GetVarInfo(dataSet, number) : nullptr;
  if (d == nullptr || d->type != HostNumeric || reader->analysisVarCount != 1) {
    HostPutMessage(MsgGroupProcedure, MsgValueNotNumeric, VarArg(variable), NameArg(name));
    return JoinCode(ctx, RcDataError);
  }
  reader->analysisVars[0].descriptor->number = number;
  if (DataSetCount(dataSet, 2) == 0) {
    HostPutMessage(MsgGroupProcedure, MsgNoUsableObservations, NameArg(name));
    return JoinCode(ctx, RcDataError);
  }
  if (LevelizeReader(ctx, reader, name) != 0) return ctx->returnCode;
  if (!ctx->strataDesign->strataGiven) return ReadSingleValue(ctx, reader, rate, variable, name);
  return ReadStratumValues(ctx, reader, rate, variable, name);
}

// Rates from the unit counts n_h: with TOTAL= f_h = n_h / N_h; with RATE=,
// the rate adjustment and NOMCAR f_h = f_h n_h / (n_h + m_h). A stratum
// without units gets the rate 0, which corrects nothing. The context's
// code, raised to 108 with the skip flag set when a stratum has more units
// than its total.
int32_t ComputeSamplingRates(ProcedureContext* ctx) {
  if (!ctx->fpcApplied) return ctx->returnCode;
  const int32_t H = ctx->strataDesign->levelCount;
  if (ctx->totalGiven) {
    for (int32_t h = 0; h < H; ++h) {
      const int32_t units = ctx->stratumUnits[h];
      const double total = ctx->stratumPopulation[h];
      if (units > total) {
        if (ctx->strataDesign->strataGiven) {
          int32_t length = 0;
          const char* label =
              StratumLabel(ctx->strataDesign->design->modelDescription, h, ctx->workPool, &length);
          if (label == nullptr) return JoinCode(ctx, RcNoMemory);
          HostPutMessage(MsgGroupProcedure, MsgUnitsAboveTotal, ArgInt(units), ArgDouble(total),
                         ArgText(label, length));
        } else {
          HostPutMessage(MsgGroupProcedure, MsgUnitsAboveSingleTotal, ArgInt(units), ArgDouble(total));
        }
        ctx->stopGroup = 1;
        return JoinCode(ctx, RcAbandonGroup);
      }
      ctx->stratumRates[h] = units > 0 ? units / total : 0.0;
    }
    return ctx->returnCode;
  }
  if (ctx->rateGiven && ctx->rateAdjust && ctx->noMcar) {
    for (int32_t h = 0; h < H; ++h) {
      const int32_t units = ctx->stratumUnits[h];
      const int32_t lost = ctx->stratumWeightProblems != nullptr ? ctx->stratumWeightProblems[h] : 0;
      const int64_t all = static_cast<int64_t>(units) + lost;
      ctx->stratumRates[h] = all > 0 ? ctx->stratumRates[h] * units / static_cast<double>(all) : 0.0;
    }
  }
  return ctx->returnCode;
}
