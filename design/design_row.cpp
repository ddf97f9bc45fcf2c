// The design row under the observed-combination coding.
#include "design/design_row.h"

#include <cstring>

#include "design/combinations.h"
#include "design/constructed_columns.h"
#include "design/observation_fetch.h"
#include "model/model_description.h"

// Builds one observation's design row, effect by effect. BuildDesignRow first brings the context's
// covariates, levels and effect state in line with the caller's values, then fills the effects'
// blocks: constructed ones through FillOneEffectColumns, the others through FillEffectColumns,
// which relies on the combination row and multiplier already held in effectState.
int32_t FillEffectColumns(DesignContext* dc, int32_t effect, double* block) {
  const ModelDescription* md = dc->modelDescription;
  const ModelEffect* e = &md->modelEffects[effect];
  const auto row = static_cast<int32_t>(md->effectState[effect].combinationRow);
  return FillObservedColumns(block, e->columnCount, row, md->effectState[effect].multiplier);
}

void BuildDesignRow(DesignContext* dc, const double* covariates, const int32_t* levels, double* row) {
  ModelDescription* md = dc->modelDescription;
  bool copied = false;
  // Null or the context's own array means its current values stand; when that holds for the levels
  // too, the effect state is not recomputed.
  if (covariates != nullptr && covariates != dc->covariateValues && md->covariateCount > 0) {
    std::memcpy(dc->covariateValues, covariates, 8 * static_cast<size_t>(md->covariateCount));
    copied = true;
  }
  if (levels != nullptr && levels != dc->levelIndexes && md->classVarCount > 0) {
    std::memcpy(dc->levelIndexes, levels, 4 * static_cast<size_t>(md->classVarCount));
    copied = true;
  }
  // The fetch's products and rows belong to another observation.
  if (copied) ComputeEffectState(dc);
  if (md->designColumnCount > 0) std::memset(row, 0, 8 * static_cast<size_t>(md->designColumnCount));
  // Without this, components still marked as computed would keep the values of an earlier
  // observation.
  if (md->constructedCount > 0) ClearConstructedValues(md);
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    if (md->modelEffects[e].constructedCount > 0) {
      FillOneEffectColumns(dc, static_cast<int32_t>(e), row);
      continue;
    }
    FillEffectColumns(dc, static_cast<int32_t>(e), row + md->modelEffects[e].firstColumn);
  }
}
