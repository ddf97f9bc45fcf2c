// FetchDesignObservation and its two thin entries.
#include "design/observation_fetch.h"

#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "design/combinations.h"
#include "design/constructed_columns.h"
#include "design/level_tables.h"
#include "design/observation_record.h"
#include "design/data_access.h"
#include "host/module_access.h"
#include "model/constructed_effects.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"

namespace {

// Compares addresses, not values: a response is linked to variable k when its link points at this
// context's own levelIndexes[k]. A copied context therefore needs its links moved to its own
// array, as MakeWorkerDesign does, or no variable would look linked.
bool LinkedToResponse(const DesignContext* dc, uint32_t k) {
  if (dc->analysisLevelLinks == nullptr) return false;
  for (uint32_t a = 0; a < dc->analysisVarCount; ++a) {
    if (dc->analysisLevelLinks[a] == &dc->levelIndexes[k]) return true;
  }
  return false;
}

// Bit 1 for a weight or frequency that is missing, or not positive
// (negative when zero weights are allowed).
int32_t CheckWeight(double value, bool zeroAllowed) {
  // The missing test has to come first, because a NaN compares false with 0 and would pass the
  // range test below. With zeroAllowed, 0 passes and -1 sets the bit; without it, 0 sets the bit
  // as well.
  if (IsMissingValue(value)) return ObsBadWeight;
  return (zeroAllowed ? value < 0 : value <= 0) ? ObsBadWeight : 0;
}

}  // namespace

// Gives -1, the same answer as for a text without a level, when the variable has no level tables
// yet.
int32_t FindFormattedLevel(const DesignContext*, const VariableRecord* v, char* value) {
  const auto* tables = static_cast<const LevelTables*>(v->levels);
  return tables != nullptr ? FindLevelText(tables, value, static_cast<uint8_t>(v->keepLeadingBlanks != 0)) : -1;
}

// Lag rows, then the rescue of an observation whose only problem is a
// value that no effect needs: bit 2 is cleared when every effect's
// constructed components compute and every classification variable of
// every effect has a level.
int32_t CheckConstructedComponents(DesignContext* dc, ModelDescription* md, int32_t mask) {
  // Runs before the early return below, so that currentRow is renewed for the lag effects even
  // when the mask has nothing to rescue. Before the lag pass is done the row is -2, which sets no
  // bit; just -1, from ComputeLagRow, counts as missing.
  for (uint32_t i = 0; i < md->constructedCount; ++i) {
    ConstructedEffect* ce = &md->constructedEffects[i];
    if (ce->effectType != ConstructedLag || ce->lagDetails == nullptr) continue;
    ce->lagDetails->currentRow = md->lagPassDone ? ComputeLagRow(dc, ce) : -2;
    if (ce->lagDetails->currentRow == -1) mask |= ObsEffectMissing;
  }
  if ((mask & ObsEffectMissing) == 0) return mask;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect* effect = &md->modelEffects[e];
    int32_t probe = 0;
    // The check writes its bits into a throwaway probe, so asking whether the components compute
    // adds nothing to the observation's mask. A result of 0 means they do not, and the mask goes
    // back with its missing bit still set.
    if (effect->constructedCount > 0 && CheckEffectObservation(&probe, dc, md, static_cast<int32_t>(e)) == 0) {
      return mask;
    }
    for (uint32_t k = 0; k < effect->classVarTotal; ++k) {
      if (dc->levelIndexes[effect->classVarList[k]] == -1) return mask;
    }
  }
  // Takes away ObsEffectMissing alone: ObsUnknownLevel stays set, so a caller can still tell that
  // some variable had a value without a level.
  return mask & ~ObsEffectMissing;
}

namespace {

// Upper limit for the slots of one effect's row cache. Beyond it more combinations share a slot,
// which costs repeated searches but gives no wrong rows, since a hit is compared with the wanted
// levels.
constexpr uint32_t kMostCachedRows = 1u << 16;


// The combination row of the wanted levels, as FindCombinationRow gives it.
inline int32_t CombinationRowOf(const DesignContext* dc, uint32_t e, const ModelEffect* effect, const int32_t* wanted) {
  // The cache is direct-mapped: the hash picks one slot, and the row found there counts only if it
  // lies within the table and its stored levels equal the wanted ones. Otherwise the full search
  // runs and its row replaces the slot's content. The slot is written although dc is const, so two
  // threads must not share one context's caches.
  const uint32_t width = effect->classVarTotal;
  CombinationRowCache* cache = dc->rowCaches != nullptr ? &dc->rowCaches[e] : nullptr;
  uint32_t slot = 0;
  if (cache != nullptr && cache->rows != nullptr && effect->observedCombinations != nullptr) {
    slot = CombinationHash(wanted, width) & cache->mask;
    const int32_t row = cache->rows[slot];
    if (row >= 0 && static_cast<uint32_t>(row) < effect->combinationRows &&
        SameLevels(effect->observedCombinations + static_cast<int64_t>(row) * width, wanted, width)) {
      return row;
    }
  } else {
    // Dropping the pointer also turns off the store after the search, for which no slot was
    // computed.
    cache = nullptr;
  }
  const int32_t row = FindCombinationRow(effect->observedCombinations, effect->combinationRows, effect->crossedCount,
                                         effect->nestedCount, wanted);
  // A result outside the table is not kept, so a combination that is not in the table is searched
  // for again at its next appearance.
  if (cache != nullptr && row >= 0 && static_cast<uint32_t>(row) < effect->combinationRows) cache->rows[slot] = row;
  return row;
}

// The covariate product of an effect: missing as soon as one factor is.
inline double CovariateProduct(const ModelDescription* md, const ModelEffect* effect, const double* values) {
  // Starts at 1 and skips covariates without a descriptor, so an effect whose covariates are all
  // skipped gets the multiplier 1. Factors 2 and 3 give 6; once a factor is missing the product
  // stays missing, whatever follows.
  double product = 1.0;
  for (uint32_t c = 0; c < effect->covariateCount; ++c) {
    const int32_t code = effect->covariateCodes[c];
    if (md->covariates[code].descriptor == nullptr) continue;
    const double x = values[code];
    product = IsMissingValue(product) || IsMissingValue(x) ? StandardMissingValue() : product * x;
  }
  return product;
}

// The combination row of an effect from the current level indexes.
inline int32_t EffectRow(const DesignContext* dc, uint32_t e, const ModelEffect* effect) {
  // The width test must precede the loop that fills wanted, whose size is fixed at
  // kMaxCrossedVariables. The value returned is one past the last row, which ComputeEffectState
  // reads as a combination that does not exist.
  if (effect->classVarTotal > kMaxCrossedVariables) {
    // The statements refuse longer lists; one made otherwise never matches.
    return static_cast<int32_t>(effect->combinationRows);
  }
  if (effect->classVarTotal == 0) return 0;
  int32_t wanted[kMaxCrossedVariables];
  for (uint32_t k = 0; k < effect->classVarTotal; ++k) wanted[k] = dc->levelIndexes[effect->classVarList[k]];
  return CombinationRowOf(dc, e, effect, wanted);
}

}  // namespace

// True with dc->rowCaches null is a valid outcome (no pass allocator or no effects):
// CombinationRowOf then searches directly. False means that a block could not be had, and the
// caches stay null then too, because they are attached only after the last allocation succeeded.
bool MakeCombinationRowCaches(DesignContext* dc) {
  ModelDescription* md = dc->modelDescription;
  HostAllocator* pass = dc->environment != nullptr ? dc->environment->passAllocator : nullptr;
  dc->rowCaches = nullptr;
  if (pass == nullptr || md->modelEffectCount == 0) return true;
  bool ok = true;
  auto* caches = static_cast<CombinationRowCache*>(
      TakeBlock(pass, static_cast<int64_t>(sizeof(CombinationRowCache)) * md->modelEffectCount, &ok));
  for (uint32_t e = 0; ok && e < md->modelEffectCount; ++e) {
    const ModelEffect* effect = &md->modelEffects[e];
    if (effect->classVarTotal == 0 || effect->classVarTotal > kMaxCrossedVariables || effect->combinationRows == 0) continue;
    // The slot count is a power of two, so that slots - 1 serves as the hash mask, and at least
    // twice the rows until the cap is reached. For 100 rows it goes 16, 32, 64, 128, 256 and
    // stops, since 256 is not below 200; the mask is 255.
    uint32_t slots = 16;
    while (slots < 2 * effect->combinationRows && slots < kMostCachedRows) slots *= 2;
    caches[e].rows = static_cast<int32_t*>(TakeBlock(pass, 4 * static_cast<int64_t>(slots), &ok));
    if (caches[e].rows == nullptr) continue;
    // Bytes of 0xff make each entry -1, which the lookup's row >= 0 test takes for an empty slot.
    std::memset(caches[e].rows, 0xff, 4 * size_t{slots});
    caches[e].mask = slots - 1;
  }
  if (!ok) return false;
  dc->rowCaches = caches;
  return true;
}

// Fills effectState with the multiplier and combination row of each model effect and returns the
// bits this adds. It reads covariateValues and levelIndexes as they stand, so both must be final,
// standardization included, before the call.
int32_t ComputeEffectState(DesignContext* dc) {
  ModelDescription* md = dc->modelDescription;
  int32_t mask = 0;
  // A constructed effect's check is skipped once an earlier effect has set
  // bit 32, so the checks and the products go in effect order.
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect* effect = &md->modelEffects[e];
    if (effect->constructedCount > 0) CheckEffectObservation(&mask, dc, md, static_cast<int32_t>(e));
    const double product = effect->covariateCount > 0 ? CovariateProduct(md, effect, dc->covariateValues) : 1.0;
    if (IsMissingValue(product)) mask |= ObsEffectUnusable;
    md->effectState[e].multiplier = product;
  }
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect* effect = &md->modelEffects[e];
    const int32_t row = effect->classVarTotal == 0 ? 0 : EffectRow(dc, e, effect);
    md->effectState[e].combinationRow = static_cast<uint32_t>(row);
    // Row numbers run from 0 to combinationRows - 1: with 5 rows, a row of 5 sets both bits. An
    // effect without classification variables has row 0 and passes as long as its table has at
    // least one row.
    if (row >= 0 && static_cast<uint32_t>(row) >= effect->combinationRows) {
      mask |= ObsEffectMissing | ObsEffectUnusable;
    }
  }
  return mask;
}

namespace {

// What a numeric variable's raw value found, for the next observation.
inline void Remember(LevelMemo* memo, const VariableRecord* v, const uint8_t* raw, int32_t level) {
  // The memo's key has 8 bytes, enough for a numeric value but not for character values in
  // general, so those are left out. A level still marked kLevelNotCached is no result yet and must
  // not be remembered.
  if (memo == nullptr || !IsNumericVar(v) || level == kLevelNotCached) return;
  std::memcpy(&memo->key, raw, 8);
  memo->levels = v->levels;
  memo->level = level;
}

// The level indexes of the current observation: the level of a numeric
// value that the variable's last one had, else from the value caches of
// the level tables; the raw values not seen before have the record's
// formatted values fetched (once for the observation) and looked up by
// text, and what they found is kept. False when that fetch fails.
bool FindCachedLevels(DesignContext* dc, const uint8_t* const* raw) {
  // Works in two passes. The first answers from the memo and the caches and leaves kLevelNotCached
  // where neither knows the value; the second resolves just those entries by text, so the costly
  // formatting is skipped when nothing was missed.
  const ModelDescription* md = dc->modelDescription;
  int32_t* levels = dc->levelIndexes;
  LevelMemo* memo = dc->levelMemo;
  bool missed = false;
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    const VariableRecord* v = &md->classVars[k];
    // The memo holds for the level tables it was made with; if the variable now points at other
    // tables, the entry is ignored.
    if (memo != nullptr && memo[k].levels != nullptr && memo[k].levels == v->levels) {
      uint64_t key;
      std::memcpy(&key, raw[k], 8);
      // Compares bits, not numbers: a NaN matches itself, and 0 and -0 count as different values,
      // in which case the tables decide.
      if (key == memo[k].key) {
        levels[k] = memo[k].level;
        continue;
      }
    }
    // A variable without a descriptor or without tables keeps -1 and does not count as missed, so
    // it causes no fetch of formatted values.
    const auto* tables = static_cast<const LevelTables*>(v->levels);
    int32_t level = -1;
    if (v->descriptor != nullptr && tables != nullptr) {
      level = FindCachedLevel(tables, raw[k], static_cast<uint32_t>(RawValueLength(v)), v->formattedWidth,
                              static_cast<uint8_t>(v->keepLeadingBlanks != 0));
      missed = missed || level == kLevelNotCached;
      Remember(memo != nullptr ? &memo[k] : nullptr, v, raw[k], level);
    }
    levels[k] = level;
  }
  if (!missed) return true;
  // Takes the formatted values from the context's current observation, so raw must belong to that
  // same observation; otherwise the caches would tie a raw value to another value's level.
  if (CallbackFunction<DesignUnpackFn>(dc->unpackCallback)(dc, "c", dc->formattedValues) == 0) return false;
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    if (levels[k] != kLevelNotCached) continue;
    const VariableRecord* v = &md->classVars[k];
    levels[k] = FindFormattedLevel(dc, v, dc->formattedValues[k]);
    // A result of -1 is stored too, so an unknown value is formatted once and then answered from
    // the cache.
    StoreCachedLevel(static_cast<const LevelTables*>(v->levels), raw[k], static_cast<uint32_t>(RawValueLength(v)),
                     v->formattedWidth, static_cast<uint8_t>(v->keepLeadingBlanks != 0), levels[k]);
    Remember(memo != nullptr ? &memo[k] : nullptr, v, raw[k], levels[k]);
  }
  return true;
}

// The bits of the classification variables without a level.
int32_t MissingLevelsMask(const DesignContext* dc) {
  const ModelDescription* md = dc->modelDescription;
  int32_t mask = 0;
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    // Variables without a descriptor are passed over: they have level -1 by construction, which
    // says nothing about the observation.
    if (md->classVars[k].descriptor == nullptr || dc->levelIndexes[k] >= 0) continue;
    mask |= MissingLevelMask(dc, k);
  }
  return mask;
}

}  // namespace

// Returns the observation's mask, or -1 when the callback cannot be made or the values cannot be
// unpacked. The path is unpack, find levels, then complete the mask; a null responses, weight or
// frequency leaves that part out of the checks.
int32_t FetchDesignObservation(DesignContext* dc, double* responses, double* weight, double* frequency) {
  ModelDescription* md = dc->modelDescription;
  if (dc->unpackCallback == nullptr &&
      MakeCallbackEntry(reinterpret_cast<void*>(&UnpackObservationRecord), &dc->unpackCallback) != 0) {
    return -1;
  }
  const auto unpack = CallbackFunction<DesignUnpackFn>(dc->unpackCallback);
  // The value caches need the raw values, which only the host's record
  // has (a replicate source's decoder hands out level texts alone).
  const uint8_t* few[kMostCachedClassVars];
  // Up to kMostCachedClassVars variables the pointers fit on the stack; a wider model needs
  // dc->rawValues, and if that is null the branch with formatted values is taken.
  const uint8_t** raw = md->classVarCount <= kMostCachedClassVars ? few : dc->rawValues;
  if (unpack == &UnpackObservationRecord && raw != nullptr) {
    const ObservationFields fields{dc->covariateValues, nullptr, responses, weight, frequency, nullptr, nullptr, raw,
                                   false};
    if (UnpackObservationFields(dc, fields) == 0) return -1;
    if (!FindCachedLevels(dc, raw)) return -1;
  } else {
    if (unpack(dc, "zcywf", dc->covariateValues, dc->formattedValues, responses, weight, frequency) == 0) return -1;
    // Without raw values the caches cannot be used, so each level is looked up by its text.
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      const VariableRecord* v = &md->classVars[k];
      dc->levelIndexes[k] = v->descriptor != nullptr ? FindFormattedLevel(dc, v, dc->formattedValues[k]) : -1;
    }
  }
  return CompleteObservationMask(dc, MissingLevelsMask(dc), responses, weight, frequency);
}

// A variable linked to a response makes only the analysis part of the observation missing; for the
// others the effects are missing and the level unknown.
int32_t MissingLevelMask(const DesignContext* dc, uint32_t k) {
  return LinkedToResponse(dc, k) ? ObsAnalysisMissing : (ObsEffectMissing | ObsUnknownLevel);
}

// Expects freshly decoded covariates and final level indexes. Covariates are standardized in
// place, so a second call on the same values would standardize them twice.
int32_t CompleteObservationMask(DesignContext* dc, int32_t mask, const double* responses, const double* weight,
                                const double* frequency) {
  ModelDescription* md = dc->modelDescription;
  // Comes before the covariate loop, since it may clear ObsEffectMissing: a missing covariate sets
  // that bit afterwards and so is not rescued.
  if (md->constructedCount > 0) mask = CheckConstructedComponents(dc, md, mask);
  const bool standardize = (md->modelFlags & ModelNoStandardize) == 0;
  for (uint32_t k = 0; k < md->covariateCount; ++k) {
    const VariableRecord* v = &md->covariates[k];
    if (v->descriptor == nullptr) continue;
    double& x = dc->covariateValues[k];
    if (IsMissingValue(x)) {
      mask |= ObsEffectMissing | ObsCovariateMissing;
    } else if (standardize) {
      // With center 10 and scale 4, a value of 12 becomes 0.5. A scale of 0 gives 0 instead of a
      // division by zero.
      x = v->scale > 0 ? (x - v->center) / v->scale : 0;
    }
  }
  // The carried values: B is needed by the effects, A and C go with the responses.
  if (dc->carriedVarB != nullptr && IsMissingValue(dc->carriedValues[1])) mask |= ObsEffectMissing;
  if (dc->carriedVarC != nullptr && IsMissingValue(dc->carriedValues[2])) mask |= ObsAnalysisMissing;
  if (dc->carriedVarA != nullptr && IsMissingValue(dc->carriedValues[0])) mask |= ObsAnalysisMissing;
  if (responses != nullptr) {
    for (uint32_t a = 0; a < dc->analysisVarCount; ++a) {
      // True just for a NaN, the one value that differs from itself.
      if (responses[a] != responses[a]) mask |= ObsAnalysisMissing;
    }
  }
  const bool zeroAllowed = (md->dataFlags & DataZeroWeightsAllowed) != 0;
  if (weight != nullptr && dc->weightVars != nullptr) mask |= CheckWeight(*weight, zeroAllowed);
  if (frequency != nullptr && dc->frequencyVar != nullptr) mask |= CheckWeight(*frequency, zeroAllowed);
  // Has to be last, because the effects' products are made from the covariates standardized above.
  return mask | ComputeEffectState(dc);
}

// Returns 1 for a usable observation and 0 otherwise, so a failed read looks the same as an
// unusable observation. ObsUnknownLevel is not tested, which lets an observation rescued by
// CheckConstructedComponents pass.
int32_t FetchObservationValues(DesignContext* dc, double* responses, void*) {
  const int32_t mask = FetchDesignObservation(dc, responses, nullptr, nullptr);
  return mask >= 0 && (mask & (ObsBadWeight | ObsEffectMissing | ObsAnalysisMissing | ObsEffectUnusable)) == 0;
}

// No responses are fetched, so their values are not checked; ObsAnalysisMissing can still come
// from a linked classification variable or a carried value.
int32_t FetchObservationWeight(DesignContext* dc, double* weight, void*) {
  const int32_t mask = FetchDesignObservation(dc, nullptr, weight, nullptr);
  return mask >= 0 && (mask & (ObsBadWeight | ObsEffectMissing | ObsAnalysisMissing | ObsEffectUnusable)) == 0;
}

// Tells whether the record functions below can be used, and prepares the plain record's layout for
// them; call it before FetchRecordBytes, which needs the binding. The limit on variables matches
// the fixed pointer array in FindRecordLevels, and an unpack routine other than the default rules
// the record path out.
bool RecordFetchApplies(DesignContext* dc) {
  const ModelDescription* md = dc->modelDescription;
  if (dc->environment == nullptr || md->classVarCount > kMostCachedClassVars) return false;
  if (dc->unpackCallback == nullptr &&
      MakeCallbackEntry(reinterpret_cast<void*>(&UnpackObservationRecord), &dc->unpackCallback) != 0) {
    return false;
  }
  if (CallbackFunction<DesignUnpackFn>(dc->unpackCallback) != &UnpackObservationRecord) return false;
  NormalizeWeightCount(dc);
  return dc->environment->plainBinding != nullptr || LayoutObservationRecord(dc, 0) == 0;
}

int32_t FetchRecordBytes(DesignContext* dc, uint8_t* row) {
  return AccessSucceeded(dc, DataSetLib()->DsFetchBound(dc->environment->plainBinding, row)) ? 1 : 0;
}

// Returns false when at least one value is not in the caches, whose entry is then kLevelNotCached;
// a known value without a level (-1) counts as found. The loop goes on after a miss because
// FindCachedLevels needs the raw pointers of the remaining variables too.
bool LookUpRecordLevels(const DesignContext* dc, const uint8_t* row, int32_t* levels, const uint8_t** raw) {
  const ModelDescription* md = dc->modelDescription;
  int64_t at = dc->environment->plainPlan.raw;
  bool found = true;
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    const VariableRecord* v = &md->classVars[k];
    levels[k] = -1;
    // The null is not read later: FindCachedLevels uses raw[k] for variables with a descriptor,
    // and a memo entry is made only for those.
    raw[k] = nullptr;
    if (v->descriptor == nullptr) continue;
    raw[k] = row + at;
    const auto length = static_cast<uint32_t>(RawValueLength(v));
    // Raw values lie packed in variable order, and a variable without a descriptor takes no bytes.
    // If they start at 16, a numeric value of 8 bytes followed by one of 5 characters is read at
    // 16 and 24, and the next starts at 29.
    at += length;
    const auto* tables = static_cast<const LevelTables*>(v->levels);
    if (tables == nullptr) continue;
    const auto keep = static_cast<uint8_t>(v->keepLeadingBlanks != 0);
    levels[k] = FindCachedLevel(tables, raw[k], length, v->formattedWidth, keep);
    found = found && levels[k] != kLevelNotCached;
  }
  return found;
}

// The row must be the context's current observation, since a miss fetches formatted values from
// there and not from the row. When all values are cached, dc->levelIndexes is left untouched;
// after a miss it holds the same levels as the result.
bool FindRecordLevels(DesignContext* dc, const uint8_t* row, int32_t* levels) {
  const uint8_t* raw[kMostCachedClassVars];
  // Every value found in the caches, in line; a miss has FindCachedLevels
  // fetch the formatted values and keep what they find.
  if (LookUpRecordLevels(dc, row, levels, raw)) return true;
  if (!FindCachedLevels(dc, raw)) return false;
  std::memcpy(levels, dc->levelIndexes, 4 * size_t{dc->modelDescription->classVarCount});
  return true;
}

// Completes an observation from a stored row and levels found earlier, without going back to the
// input or the level tables. The levels must come from a successful lookup: an entry left at
// kLevelNotCached has not been resolved.
int32_t FetchRecordObservation(DesignContext* dc, const uint8_t* row, const int32_t* levels, double* responses,
                               double* weight, double* frequency) {
  const ModelDescription* md = dc->modelDescription;
  const ObservationFields fields{dc->covariateValues, nullptr, responses, weight, frequency, nullptr, nullptr, nullptr,
                                 false};
  DecodeObservationRecord(dc, fields, row);
  // Copies into the existing array instead of redirecting the pointer, because the response links
  // point at its elements.
  if (md->classVarCount > 0) std::memcpy(dc->levelIndexes, levels, 4 * size_t{md->classVarCount});
  return CompleteObservationMask(dc, MissingLevelsMask(dc), responses, weight, frequency);
}

namespace {

// The copy's own constructed-effect records, with the parts that building
// a row writes (the column values, the spline and polynomial work, the lag
// key, the effects' missing-member marks); the rest stays the original's,
// read only. A record that shares columns points into its owner's copy.
bool CopyConstructedState(const ModelDescription* md, ModelDescription* model, HostAllocator* allocator) {
  bool ok = true;
  const auto take = [&](int64_t bytes) { return TakeBlock(allocator, bytes, &ok); };
  auto* effects = static_cast<ModelEffect*>(take(static_cast<int64_t>(sizeof(ModelEffect)) * md->modelEffectCount));
  auto* records =
      static_cast<ConstructedEffect*>(take(static_cast<int64_t>(sizeof(ConstructedEffect)) * md->constructedCount));
  if (!ok) return false;
  // After these bitwise copies the records still point at the original's blocks. The loop below
  // replaces the pointers that a row build writes through, and the copy must not be used before it
  // has finished.
  std::memcpy(effects, md->modelEffects, sizeof(ModelEffect) * md->modelEffectCount);
  std::memcpy(records, md->constructedEffects, sizeof(ConstructedEffect) * md->constructedCount);
  model->modelEffects = effects;
  model->constructedEffects = records;
  for (uint32_t i = 0; i < md->constructedCount && ok; ++i) {
    ConstructedEffect* ce = &records[i];
    // A record that shares columns gets no block here; its pointer is set in the second loop.
    if (!ce->sharesColumns && ce->columnValues != nullptr) {
      ce->columnValues = static_cast<double*>(take(8 * int64_t{ce->valueCount}));
    }
    if (ce->splineDetails != nullptr) {
      auto* sd = static_cast<SplineDetails*>(take(sizeof(SplineDetails)));
      if (!ok) break;
      *sd = *ce->splineDetails;
      // Work sizes follow the degree, taken as at least 1. Degree 3 with 7 columns per variable
      // gives 7 doubles (56 bytes) for basisWork and 2 x 3 doubles (48 bytes) for basisWork2; with
      // 2 columns, the degree + 1 = 4 doubles would decide.
      const int64_t d = sd->degree > 0 ? sd->degree : 1;
      const int64_t widest = sd->columnsPerVariable > d + 1 ? sd->columnsPerVariable : d + 1;
      if (sd->basisWork != nullptr) sd->basisWork = static_cast<double*>(take(8 * widest));
      if (sd->basisWork2 != nullptr) sd->basisWork2 = static_cast<double*>(take(16 * d));
      ce->splineDetails = sd;
    }
    if (ce->polyDetails != nullptr) {
      auto* pd = static_cast<PolynomialDetails*>(take(sizeof(PolynomialDetails)));
      if (!ok) break;
      *pd = *ce->polyDetails;
      if (pd->standardWork != nullptr) pd->standardWork = static_cast<double*>(take(8 * int64_t{pd->variableCount}));
      ce->polyDetails = pd;
    }
    if (ce->lagDetails != nullptr) {
      auto* ld = static_cast<LagDetails*>(take(sizeof(LagDetails)));
      if (!ok) break;
      *ld = *ce->lagDetails;
      if (ld->subjectKey != nullptr) {
        // Room for the node's part before the key and one 4-byte entry per within variable.
        ld->subjectKey = static_cast<LevelNode*>(take(LagSubjectKeyOffset + int64_t{4} * ld->withinCount));
      }
      ce->lagDetails = ld;
    }
  }
  // Needs a loop of its own: an owner may stand after the record that shares its columns, and its
  // new block must exist first. With ownerIndex 2 and slotIndex 3 the pointer becomes
  // records[2].columnValues + 3.
  for (uint32_t i = 0; i < md->constructedCount && ok; ++i) {
    ConstructedEffect* ce = &records[i];
    if (ce->sharesColumns && ce->columnValues != nullptr) {
      ce->columnValues = records[ce->ownerIndex].columnValues + ce->slotIndex;
    }
  }
  return ok;
}

// What CopyConstructedState made (a copy of MakeWorkerDesign always has
// it when the model has constructed effects).
void FreeConstructedState(ModelDescription* model, HostAllocator* allocator) {
  const auto release = [&](void* block) {
    if (block != nullptr) AllocatorFree(allocator, block, -1);
  };
  for (uint32_t i = 0; i < model->constructedCount; ++i) {
    ConstructedEffect* ce = &model->constructedEffects[i];
    // A sharing record points into its owner's block, so freeing it here would release an address
    // that was not allocated, or the owner's block twice.
    if (!ce->sharesColumns) release(ce->columnValues);
    if (ce->splineDetails != nullptr) {
      release(ce->splineDetails->basisWork);
      release(ce->splineDetails->basisWork2);
      release(ce->splineDetails);
    }
    if (ce->polyDetails != nullptr) {
      release(ce->polyDetails->standardWork);
      release(ce->polyDetails);
    }
    if (ce->lagDetails != nullptr) {
      release(ce->lagDetails->subjectKey);
      release(ce->lagDetails);
    }
  }
  release(model->constructedEffects);
  release(model->modelEffects);
}

}  // namespace

// Makes a context that can complete observations apart from the original: what that work writes is
// allocated anew, the rest stays shared and must outlive the copy. Null when a block cannot be
// had.
DesignContext* MakeWorkerDesign(const DesignContext* dc, HostAllocator* allocator) {
  const ModelDescription* md = dc->modelDescription;
  bool ok = true;
  auto* copy = static_cast<DesignContext*>(TakeBlock(allocator, sizeof(DesignContext), &ok));
  auto* model = static_cast<ModelDescription*>(TakeBlock(allocator, sizeof(ModelDescription), &ok));
  if (!ok) return nullptr;
  *copy = *dc;
  *model = *md;
  copy->modelDescription = model;
  copy->levelizePool = nullptr;
  // Asks for at least 8 bytes, so a count of 0 (no covariates, say) still yields a block and not a
  // request for nothing.
  const auto take = [&](int64_t bytes) { return TakeBlock(allocator, bytes > 0 ? bytes : 8, &ok); };
  model->effectState =
      static_cast<EffectRowState*>(take(static_cast<int64_t>(sizeof(EffectRowState)) * md->modelEffectCount));
  copy->covariateValues = static_cast<double*>(take(8 * static_cast<int64_t>(md->covariateCount)));
  copy->levelIndexes = static_cast<int32_t*>(take(4 * static_cast<int64_t>(md->classVarCount)));
  copy->levelScratch = static_cast<double*>(take(8 * static_cast<int64_t>(dc->maxLevelCount)));
  copy->itemCache.responseValues = static_cast<double*>(take(8 * static_cast<int64_t>(dc->analysisVarCount)));
  // The copy has no buffers for unpacking or for finding levels; it is meant to be given a row and
  // its levels, as FetchRecordObservation takes them.
  copy->formattedValues = nullptr;
  copy->rawValues = nullptr;
  copy->levelMemo = nullptr;
  if (dc->analysisLevelLinks != nullptr) {
    copy->analysisLevelLinks = static_cast<int32_t**>(take(8 * static_cast<int64_t>(dc->analysisVarCount)));
    for (uint32_t a = 0; ok && a < dc->analysisVarCount; ++a) {
      const int32_t* link = dc->analysisLevelLinks[a];
      // Moves the link to the same position in the copy's array: a link to the original's
      // levelIndexes[2] becomes one to the copy's levelIndexes[2]. LinkedToResponse compares these
      // addresses.
      copy->analysisLevelLinks[a] = link != nullptr ? copy->levelIndexes + (link - dc->levelIndexes) : nullptr;
    }
  }
  if (dc->rowCaches != nullptr && ok) {
    copy->rowCaches = static_cast<CombinationRowCache*>(
        take(static_cast<int64_t>(sizeof(CombinationRowCache)) * md->modelEffectCount));
    for (uint32_t e = 0; ok && e < md->modelEffectCount; ++e) {
      const CombinationRowCache& shared = dc->rowCaches[e];
      // Brings over the mask, and for the moment the original's rows. The rows are then
      // duplicated, because lookups write to them; the copied content lets the copy start with the
      // combinations already found.
      copy->rowCaches[e] = shared;
      if (shared.rows == nullptr) continue;
      copy->rowCaches[e].rows = static_cast<int32_t*>(take(4 * (int64_t{shared.mask} + 1)));
      if (ok) std::memcpy(copy->rowCaches[e].rows, shared.rows, 4 * (size_t{shared.mask} + 1));
    }
  }
  if (ok && md->constructedCount > 0) ok = CopyConstructedState(md, model, allocator);
  return ok ? copy : nullptr;
}

// Takes a finished copy from MakeWorkerDesign and the allocator it was made with. Blocks shared
// with the original are left alone, and the inner blocks go before the model and context that hold
// their pointers.
void FreeWorkerDesign(DesignContext* copy, HostAllocator* allocator) {
  if (copy == nullptr) return;
  const auto release = [&](void* block) {
    if (block != nullptr) AllocatorFree(allocator, block, -1);
  };
  ModelDescription* model = copy->modelDescription;
  if (copy->rowCaches != nullptr) {
    for (uint32_t e = 0; e < model->modelEffectCount; ++e) release(copy->rowCaches[e].rows);
    release(copy->rowCaches);
  }
  release(copy->analysisLevelLinks);
  release(copy->itemCache.responseValues);
  release(copy->levelScratch);
  release(copy->levelIndexes);
  release(copy->covariateValues);
  release(model->effectState);
  if (model->constructedCount > 0) FreeConstructedState(model, allocator);
  release(model);
  release(copy);
}
