// FetchDesignObservation and its two thin entries.
#include "design/observation_fetch.h"

#include "design/combinations.h"
#include "design/constructed_columns.h"
#include "design/level_tables.h"
#include "design/observation_record.h"
#include "host/module_access.h"
#include "model/constructed_effects.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"

namespace {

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
  if (IsMissingValue(value)) return ObsBadWeight;
  return (zeroAllowed ? value < 0 : value <= 0) ? ObsBadWeight : 0;
}

}  // namespace

int32_t FindFormattedLevel(const DesignContext*, const VariableRecord* v, char* value) {
  const auto* tables = static_cast<const LevelTables*>(v->levels);
  return tables != nullptr ? FindLevelText(tables, value, static_cast<uint8_t>(v->keepLeadingBlanks != 0)) : -1;
}

// Lag rows, then the rescue of an observation whose only problem is a
// value that no effect needs: bit 2 is cleared when every effect's
// constructed components compute and every classification variable of
// every effect has a level.
int32_t CheckConstructedComponents(DesignContext* dc, ModelDescription* md, int32_t mask) {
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
    if (effect->constructedCount > 0 && CheckEffectObservation(&probe, dc, md, static_cast<int32_t>(e)) == 0) {
      return mask;
    }
    for (uint32_t k = 0; k < effect->classVarTotal; ++k) {
      if (dc->levelIndexes[effect->classVarList[k]] == -1) return mask;
    }
  }
  return mask & ~ObsEffectMissing;
}

int32_t ComputeEffectState(DesignContext* dc) {
  ModelDescription* md = dc->modelDescription;
  int32_t mask = 0;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect* effect = &md->modelEffects[e];
    if (effect->constructedCount > 0) CheckEffectObservation(&mask, dc, md, static_cast<int32_t>(e));
    double product = 1.0;
    for (uint32_t c = 0; c < effect->covariateCount; ++c) {
      const VariableRecord* v = &md->covariates[effect->covariateCodes[c]];
      if (v->descriptor == nullptr) continue;
      const double x = dc->covariateValues[effect->covariateCodes[c]];
      product = IsMissingValue(product) || IsMissingValue(x) ? StandardMissingValue() : product * x;
    }
    if (IsMissingValue(product)) mask |= ObsEffectUnusable;
    md->effectState[e].multiplier = product;
  }
  int32_t wanted[kMaxCrossedVariables];
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect* effect = &md->modelEffects[e];
    int32_t row = 0;
    if (effect->classVarTotal > kMaxCrossedVariables) {
      // The statements refuse longer lists; one made otherwise never matches.
      row = static_cast<int32_t>(effect->combinationRows);
    } else if (effect->classVarTotal > 0) {
      for (uint32_t k = 0; k < effect->classVarTotal; ++k) wanted[k] = dc->levelIndexes[effect->classVarList[k]];
      row = FindCombinationRow(effect->observedCombinations, effect->combinationRows, effect->crossedCount,
                               effect->nestedCount, wanted);
    }
    md->effectState[e].combinationRow = static_cast<uint32_t>(row);
    if (row >= 0 && static_cast<uint32_t>(row) >= effect->combinationRows) {
      mask |= ObsEffectMissing | ObsEffectUnusable;
    }
  }
  return mask;
}

int32_t FetchDesignObservation(DesignContext* dc, double* responses, double* weight, double* frequency) {
  ModelDescription* md = dc->modelDescription;
  if (dc->unpackCallback == nullptr &&
      HostMakeCallback(reinterpret_cast<void*>(&UnpackObservationRecord), &dc->unpackCallback) < 0) {
    return -1;
  }
  if (CallbackFunction<DesignUnpackFn>(dc->unpackCallback)(dc, "zcywf", dc->covariateValues, dc->formattedValues,
                                                           responses, weight, frequency) == 0) {
    return -1;
  }
  int32_t mask = 0;
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    const VariableRecord* v = &md->classVars[k];
    if (v->descriptor == nullptr) {
      dc->levelIndexes[k] = -1;
      continue;
    }
    const int32_t level = FindFormattedLevel(dc, v, dc->formattedValues[k]);
    dc->levelIndexes[k] = level;
    if (level < 0) mask |= MissingLevelMask(dc, k);
  }
  return CompleteObservationMask(dc, mask, responses, weight, frequency);
}

int32_t MissingLevelMask(const DesignContext* dc, uint32_t k) {
  return LinkedToResponse(dc, k) ? ObsAnalysisMissing : (ObsEffectMissing | ObsUnknownLevel);
}

int32_t CompleteObservationMask(DesignContext* dc, int32_t mask, const double* responses, const double* weight,
                                const double* frequency) {
  ModelDescription* md = dc->modelDescription;
  if (md->constructedCount > 0) mask = CheckConstructedComponents(dc, md, mask);
  const bool standardize = (md->modelFlags & ModelNoStandardize) == 0;
  for (uint32_t k = 0; k < md->covariateCount; ++k) {
    const VariableRecord* v = &md->covariates[k];
    if (v->descriptor == nullptr) continue;
    double& x = dc->covariateValues[k];
    if (IsMissingValue(x)) {
      mask |= ObsEffectMissing | ObsCovariateMissing;
    } else if (standardize) {
      x = v->scale > 0 ? (x - v->center) / v->scale : 0;
    }
  }
  // The carried values: B is needed by the effects, A and C go with the responses.
  if (dc->carriedVarB != nullptr && IsMissingValue(dc->carriedValues[1])) mask |= ObsEffectMissing;
  if (dc->carriedVarC != nullptr && IsMissingValue(dc->carriedValues[2])) mask |= ObsAnalysisMissing;
  if (dc->carriedVarA != nullptr && IsMissingValue(dc->carriedValues[0])) mask |= ObsAnalysisMissing;
  if (responses != nullptr) {
    for (uint32_t a = 0; a < dc->analysisVarCount; ++a) {
      if (responses[a] != responses[a]) mask |= ObsAnalysisMissing;
    }
  }
  const bool zeroAllowed = (md->dataFlags & DataZeroWeightsAllowed) != 0;
  if (weight != nullptr && dc->weightVars != nullptr) mask |= CheckWeight(*weight, zeroAllowed);
  if (frequency != nullptr && dc->frequencyVar != nullptr) mask |= CheckWeight(*frequency, zeroAllowed);
  return mask | ComputeEffectState(dc);
}

int32_t FetchObservationValues(DesignContext* dc, double* responses, void*) {
  const int32_t mask = FetchDesignObservation(dc, responses, nullptr, nullptr);
  return mask >= 0 && (mask & (ObsBadWeight | ObsEffectMissing | ObsAnalysisMissing | ObsEffectUnusable)) == 0;
}

int32_t FetchObservationWeight(DesignContext* dc, double* weight, void*) {
  const int32_t mask = FetchDesignObservation(dc, nullptr, weight, nullptr);
  return mask >= 0 && (mask & (ObsBadWeight | ObsEffectMissing | ObsAnalysisMissing | ObsEffectUnusable)) == 0;
}
