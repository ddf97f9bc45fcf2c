// CONTRAST coefficient matrices and their estimability; see
// coefficient_matrix.h.
#include "estimation/coefficient_matrix.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/messages.h"
#include "common/missing_value_codes.h"
#include "common/return_codes.h"
#include "common/text_utils.h"
#include "design/column_names.h"
#include "design/constructed_columns.h"
#include "host/module_access.h"
#include "model/constructed_effects.h"
#include "model/effect_relations.h"
#include "model/effects.h"
#include "model/model_description.h"

namespace {

const char* NameOf(const ModelEffect* effect) { return effect->name != nullptr ? effect->name : ""; }

HostArg EffectNameArg(const ModelEffect* effect) {
  const char* name = NameOf(effect);
  return ArgText(name, static_cast<int32_t>(strlen(name)));
}

// A reference as the statement wrote it: an effect expanded into a run
// carries the name of its first record (a monomial, a spline's first part).
HostArg ReferenceNameArg(const ModelDescription* md, int32_t index) {
  const ModelEffect* effect = &md->modelEffects[index];
  const Effect* parsed = effect->parsedEffect;
  if (parsed != nullptr && parsed->name != nullptr && parsed->nameLength > 0 && EffectRunLength(md, index) > 1) {
    return ArgText(parsed->name, parsed->nameLength);
  }
  return EffectNameArg(effect);
}

// The levels of column `column` of an effect, or null for an effect
// without classification variables or a column beyond its table.
const int32_t* ColumnCombination(const ModelEffect* effect, uint32_t column) {
  return column < effect->columnCount ? ColumnLevelRow(effect, column) : nullptr;
}

// Classification variables that two effects share.
int32_t SharedClassVars(const ModelEffect* a, const ModelEffect* b) {
  return ListMatchingNames(a->classVarList, static_cast<int32_t>(a->classVarTotal), nullptr, b->classVarList,
                           static_cast<int32_t>(b->classVarTotal), nullptr, 4);
}

// Spreads the coefficients of effect e in `row` over the columns of m,
// which contains e: each coefficient, at its level combination, divided by
// the number of m's columns whose levels agree with it on e's variables,
// goes to each of them. False when the rule does not apply (constructed
// components, a column without its level table); nothing is added then.
bool FillContainingEffect(const ModelEffect* e, const ModelEffect* m, double* row, int32_t* positions) {
  if (e->constructedCount > 0 || m->constructedCount > 0) return false;
  for (uint32_t i = 0; i < e->classVarTotal; ++i) {
    positions[i] = FindNameIndex(m->classVarList, static_cast<int32_t>(m->classVarTotal), &e->classVarList[i], 4);
    if (positions[i] >= static_cast<int32_t>(m->classVarTotal)) return false;
  }
  for (uint32_t c = 0; c < m->columnCount; ++c) {
    if (m->classVarTotal > 0 && ColumnCombination(m, c) == nullptr) return false;
  }
  for (uint32_t c = 0; c < e->columnCount; ++c) {
    if (e->classVarTotal > 0 && ColumnCombination(e, c) == nullptr) return false;
  }
  const double* own = row + e->firstColumn;
  double* target = row + m->firstColumn;
  for (uint32_t c = 0; c < e->columnCount; ++c) {
    const double coefficient = own[c];
    if (coefficient == 0) continue;
    const int32_t* levels = ColumnCombination(e, c);
    auto agrees = [&](uint32_t column) {
      const int32_t* other = ColumnCombination(m, column);
      for (uint32_t i = 0; i < e->classVarTotal; ++i) {
        if (other[positions[i]] != levels[i]) return false;
      }
      return true;
    };
    int64_t count = 0;
    for (uint32_t column = 0; column < m->columnCount; ++column) count += agrees(column) ? 1 : 0;
    if (count == 0) continue;
    const double share = coefficient / static_cast<double>(count);
    if (share == 0) continue;
    for (uint32_t column = 0; column < m->columnCount; ++column) {
      if (agrees(column)) target[column] += share;
    }
  }
  return true;
}

// The fill of m from e when e has constructed components, each record of
// e's run finding its components among those of records of m's run: the
// rule above with the components' column indexes taken as levels, so that a
// coefficient at one column of spl goes in equal parts to the columns of
// spl*A with that spline column. False when it does not apply (e without
// components, an e record that no m record holds); nothing is added then.
bool FillConstructedEffect(const ModelDescription* md, int32_t ei, int32_t mi, double* row, int32_t* positions) {
  const ModelEffect* e0 = &md->modelEffects[ei];
  const ModelEffect* m0 = &md->modelEffects[mi];
  if (e0->constructedCount == 0 || m0->constructedCount < e0->constructedCount) return false;
  for (uint32_t i = 0; i < e0->classVarTotal; ++i) {
    positions[i] = FindNameIndex(m0->classVarList, static_cast<int32_t>(m0->classVarTotal), &e0->classVarList[i], 4);
    if (positions[i] >= static_cast<int32_t>(m0->classVarTotal)) return false;
  }
  const int32_t eRun = EffectRunLength(md, ei);
  const int32_t mRun = EffectRunLength(md, mi);
  // Where component j of e record k stands among m record l's, or -1.
  auto place = [&](const ModelEffect* e, uint32_t j, const ModelEffect* m) {
    for (uint32_t q = 0; q < m->constructedCount; ++q) {
      if (m->constructedIndexes[q] == e->constructedIndexes[j]) return static_cast<int32_t>(q);
    }
    return -1;
  };
  auto holds = [&](const ModelEffect* e, const ModelEffect* m) {
    if (m->columnLevels == nullptr) return false;
    for (uint32_t j = 0; j < e->constructedCount; ++j) {
      if (place(e, j, m) < 0) return false;
    }
    return true;
  };
  for (int32_t k = 0; k < eRun; ++k) {
    const ModelEffect* e = &md->modelEffects[ei + k];
    bool held = false;
    for (int32_t l = 0; l < mRun && !held; ++l) held = holds(e, &md->modelEffects[mi + l]);
    if (!held || e->columnLevels == nullptr) return false;
  }
  for (int32_t k = 0; k < eRun; ++k) {
    const ModelEffect* e = &md->modelEffects[ei + k];
    const uint32_t ec = e->constructedCount;
    for (uint32_t c = 0; c < e->columnCount; ++c) {
      const double coefficient = row[e->firstColumn + c];
      if (coefficient == 0) continue;
      const int32_t* levels = e->columnLevels + int64_t{c} * (ec + e->classVarTotal);
      auto agrees = [&](const ModelEffect* m, uint32_t column) {
        const uint32_t mc = m->constructedCount;
        const int32_t* other = m->columnLevels + int64_t{column} * (mc + m->classVarTotal);
        for (uint32_t j = 0; j < ec; ++j) {
          if (other[place(e, j, m)] != levels[j]) return false;
        }
        for (uint32_t i = 0; i < e->classVarTotal; ++i) {
          if (other[mc + positions[i]] != levels[ec + i]) return false;
        }
        return true;
      };
      int64_t count = 0;
      for (int32_t l = 0; l < mRun; ++l) {
        const ModelEffect* m = &md->modelEffects[mi + l];
        if (!holds(e, m)) continue;
        for (uint32_t column = 0; column < m->columnCount; ++column) count += agrees(m, column) ? 1 : 0;
      }
      if (count == 0) continue;
      const double share = coefficient / static_cast<double>(count);
      if (share == 0) continue;
      for (int32_t l = 0; l < mRun; ++l) {
        const ModelEffect* m = &md->modelEffects[mi + l];
        if (!holds(e, m)) continue;
        for (uint32_t column = 0; column < m->columnCount; ++column) {
          if (agrees(m, column)) row[m->firstColumn + column] += share;
        }
      }
    }
  }
  return true;
}

// The fill of one row whose references are effects[first .. first + n):
// every model effect that no reference of the row names and that contains
// a referenced effect e receives e's coefficients, unless another
// referenced effect contained in it shares more classification variables
// with it. `mark` holds one entry per model effect. False when some effect
// could not be filled.
bool FillRow(const ModelDescription* md, ConstructedFactsReader facts, const int32_t* effects, int32_t first, int32_t n,
             int32_t stamp, int32_t* mark, int32_t* done, int32_t* positions, double* row) {
  const auto count = static_cast<int32_t>(md->modelEffectCount);
  // The records that continue a referenced effect are that effect.
  for (int32_t j = first; j < first + n; ++j) {
    const int32_t run = EffectRunLength(md, effects[j]);
    for (int32_t k = 0; k < run; ++k) mark[effects[j] + k] = stamp;
  }
  bool filled = true;
  for (int32_t j = first; j < first + n; ++j) {
    const int32_t ei = effects[j];
    if (done[ei] == stamp) continue;  // a repeated reference adds no second fill
    done[ei] = stamp;
    const ModelEffect* e = &md->modelEffects[ei];
    for (int32_t mi = 0; mi < count; ++mi) {
      // A run is filled from its first record.
      if (mark[mi] == stamp || md->modelEffects[mi].continuation) continue;
      const ModelEffect* m = &md->modelEffects[mi];
      if (ComputeEffectRelationWith(e, m, facts) != RelationFirstInSecond) continue;
      const int32_t shared = SharedClassVars(e, m);
      bool closer = false;
      for (int32_t k = first; k < first + n && !closer; ++k) {
        const ModelEffect* other = &md->modelEffects[effects[k]];
        closer = effects[k] != ei && ComputeEffectRelationWith(other, m, facts) == RelationFirstInSecond &&
                 SharedClassVars(other, m) > shared;
      }
      if (closer) continue;
      const bool placed = e->constructedCount > 0 ? FillConstructedEffect(md, ei, mi, row, positions)
                                                  : FillContainingEffect(e, m, row, positions);
      if (!placed) filled = false;
    }
  }
  return filled;
}

HostArg LabelArg(const CoefficientRequest* request) { return ArgText(request->label, request->labelLength); }

HostArg VariableArg(const VariableRecord* v) {
  const HostVariableDescriptor* d = v != nullptr ? v->descriptor : nullptr;
  if (d == nullptr) return ArgText("", 0);
  return ArgText(d->name, static_cast<int32_t>(GetTrimmedLength(d->name, d->nameLength)));
}

const ConstructedEffect* ComponentOf(const ModelDescription* md, const ModelEffect* e, uint32_t j) {
  return &md->constructedEffects[e->constructedIndexes[j]];
}

// 174/80 for an effect with one LAG component (its PERIOD and lagged
// variables), else 174/36 with the value's number.
void ReportUnplaced(const ModelDescription* md, int32_t index, int32_t value) {
  const ModelEffect* e = &md->modelEffects[index];
  const ConstructedEffect* lag = nullptr;
  int32_t lags = 0;
  for (uint32_t j = 0; j < e->constructedCount; ++j) {
    const ConstructedEffect* ce = ComponentOf(md, e, j);
    if (ce->effectType == ConstructedLag && ce->lagDetails != nullptr) {
      lag = ce;
      ++lags;
    }
  }
  if (lags == 1) {
    const LagDetails* ld = lag->lagDetails;
    HostPutMessage(MsgGroupEffects, MsgUnplacedLag, ReferenceNameArg(md, index),
                   VariableArg(&md->classVars[ld->periodVar]), VariableArg(&md->classVars[ld->laggedVar]));
    return;
  }
  HostPutMessage(MsgGroupEffects, MsgUnplacedCoefficients, ReferenceNameArg(md, index), ArgInt(value));
}

// The work record of the single-covariate effects, made on first use: the
// model's design context over covariate values that are all missing but the
// one set, and unknown levels.
ConstructedWork* WorkRecord(CoefficientRequest* request) {
  if (request->constructedWork != nullptr) return request->constructedWork;
  const ModelDescription* md = request->model;
  auto* work = static_cast<ConstructedWork*>(TakeBlock(request->allocator, sizeof(ConstructedWork), &request->returnCode));
  auto* covariates = static_cast<double*>(TakeBlock(request->allocator, 8 * int64_t{md->covariateCount}, &request->returnCode));
  auto* levels = static_cast<int32_t*>(TakeBlock(request->allocator, 4 * int64_t{md->classVarCount}, &request->returnCode));
  auto* row = static_cast<double*>(TakeBlock(request->allocator, 8 * int64_t{md->designColumnCount}, &request->returnCode));
  if (work == nullptr || covariates == nullptr || levels == nullptr || row == nullptr) return nullptr;
  work->design = *request->design;
  work->design.modelDescription = request->model;
  work->design.covariateValues = covariates;
  work->design.levelIndexes = levels;
  work->covariates = covariates;
  work->levels = levels;
  work->row = row;
  for (uint32_t i = 0; i < md->classVarCount; ++i) levels[i] = -1;
  request->constructedWork = work;
  return work;
}

// The run's columns at covariate value x, added to the row; false when one
// of them is not finite (nothing added then).
bool AddColumnsAtValue(CoefficientRequest* request, int32_t effect, int32_t covariate, double x, double* row,
                       bool* shortage) {
  ModelDescription* md = request->model;
  ConstructedWork* work = WorkRecord(request);
  if (work == nullptr) {
    *shortage = true;
    return false;
  }
  for (uint32_t i = 0; i < md->covariateCount; ++i) work->covariates[i] = StandardMissingValue();
  work->covariates[covariate] = x;
  const ModelEffect* e = &md->modelEffects[effect];
  const int32_t columns = FillEffectRunColumns(&work->design, effect, 0, work->row);
  // The model's constructed values now hold this value's; the next design
  // row computes its own.
  ClearConstructedValues(md);
  const double* values = work->row + e->firstColumn;
  for (int32_t j = 0; j < columns; ++j) {
    if (!std::isfinite(values[j])) return false;
  }
  for (int32_t j = 0; j < columns; ++j) row[e->firstColumn + j] += values[j];
  return true;
}

// The statement's counts agree: one value count per reference, cumulated
// and within the values; the rows' references add up to the references.
bool CountsAgree(const CoefficientRequest* r) {
  if (r->rows < 0 || r->effectReferences < 0 || r->valueCountEntries != r->effectReferences) return false;
  if (r->effectReferences > 0 && (r->valueCounts == nullptr || r->effectIndexes == nullptr)) return false;
  if (r->rows > 0 && r->rowReferences == nullptr) return false;
  int64_t references = 0;
  for (int32_t i = 0; i < r->rows; ++i) {
    if (r->rowReferences[i] < 0) return false;
    references += r->rowReferences[i];
  }
  if (references != r->effectReferences) return false;
  int32_t previous = 0;
  for (int32_t k = 0; k < r->effectReferences; ++k) {
    if (r->valueCounts[k] < previous || r->valueCounts[k] > r->valueTotal) return false;
    previous = r->valueCounts[k];
  }
  return r->valueTotal == 0 || r->values != nullptr;
}

}  // namespace

int32_t ResolveStatementEffects(CoefficientRequest* request, Effect* const* effects) {
  const int32_t n = request->effectReferences > 0 ? request->effectReferences : 0;
  request->effectIndexes = static_cast<int32_t*>(TakeBlock(request->allocator, 4 * int64_t{n}, &request->returnCode));
  if (request->effectIndexes == nullptr) return RcNoMemory;
  for (int32_t k = 0; k < n; ++k) {
    int32_t index = -1;
    int32_t count = 0;
    if (effects == nullptr || effects[k] == nullptr ||
        !FindModelEffectByName(effects[k], request->model, nullptr, &index, &count)) {
      index = -1;
    }
    request->effectIndexes[k] = index;
  }
  return RcSuccess;
}

int32_t CountEffectLevels(const ModelDescription* md, int32_t effect, int32_t n) {
  const int32_t run = EffectRunLength(md, effect);
  int64_t columns = 0;
  for (int32_t k = 0; k < run; ++k) columns += md->modelEffects[effect + k].columnCount;
  const int64_t count = n >= 1 ? columns * n : columns;
  return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

int32_t SingleCovariateOf(const ModelDescription* md, int32_t effect) {
  const ModelEffect* first = &md->modelEffects[effect];
  if (first->constructedCount != 1 || first->classVarTotal > 0 || first->covariateCount > 0) return -1;
  if (md->constructedEffects == nullptr) return -1;
  int32_t covariate = -1;
  const int32_t run = EffectRunLength(md, effect);
  for (int32_t k = 0; k < run; ++k) {
    const ConstructedEffect* ce = ComponentOf(md, &md->modelEffects[effect + k], 0);
    const uint32_t type = ce->effectType;
    if (type != ConstructedSpline && type != ConstructedPolynomial && type != ConstructedCollection) return -1;
    if (ce->classVarCount > 0 || ce->covariateCount == 0) return -1;
    if (type == ConstructedCollection && ce->covariateCount != 1) return -1;
    // A monomial lists its covariate once per factor.
    for (uint32_t i = 0; i < ce->covariateCount; ++i) {
      if (covariate >= 0 && ce->covariateIndexes[i] != covariate) return -1;
      covariate = ce->covariateIndexes[i];
    }
  }
  return covariate;
}

int32_t ExpandEffectCoefficients(CoefficientRequest* request, int32_t effect, const double* values, int32_t count,
                                 double* row, int32_t* unplaced) {
  *unplaced = 0;
  if (count <= 0) return 1;
  const ModelDescription* md = request->model;
  const int32_t covariate = md->modelEffects[effect].constructedCount > 0 ? SingleCovariateOf(md, effect) : -1;
  if (covariate >= 0) {
    bool shortage = false;
    if (request->design != nullptr && AddColumnsAtValue(request, effect, covariate, values[0], row, &shortage)) {
      return 1;
    }
    if (shortage) JoinReturnCode(&request->returnCode, RcNoMemory);
    *unplaced = 1;
    return 0;
  }
  const int32_t columns = CountEffectLevels(md, effect, 0);
  const int32_t placed = count < columns ? count : columns;
  double* target = row + md->modelEffects[effect].firstColumn;
  for (int32_t j = 0; j < placed; ++j) target[j] += values[j];
  return 1;
}

CoefficientMatrix* BuildCoefficientMatrix(CoefficientRequest* request) {
  request->returnCode = RcSuccess;
  request->constructedWork = nullptr;
  const ModelDescription* md = request->model;
  if (md == nullptr || !CountsAgree(request)) return nullptr;
  const int32_t references = request->effectReferences;
  for (int32_t k = 0; k < references; ++k) {
    const int32_t index = request->effectIndexes[k];
    if (index < 0 || index >= static_cast<int32_t>(md->modelEffectCount)) return nullptr;
    if (md->modelEffects[index].columnCount == 0) return nullptr;
  }
  const int64_t p = md->designColumnCount;
  auto* matrix = static_cast<CoefficientMatrix*>(TakeBlock(request->allocator, sizeof(CoefficientMatrix), &request->returnCode));
  double* rows = static_cast<double*>(TakeBlock(request->allocator, 8 * p * (request->rows > 0 ? request->rows : 0), &request->returnCode));
  const int64_t effectCount = md->modelEffectCount;
  auto* mark = static_cast<int32_t*>(TakeBlock(request->allocator, 4 * effectCount, &request->returnCode));
  auto* done = static_cast<int32_t*>(TakeBlock(request->allocator, 4 * effectCount, &request->returnCode));
  int64_t widest = 0;
  for (int64_t e = 0; e < effectCount; ++e) {
    if (md->modelEffects[e].classVarTotal > widest) widest = md->modelEffects[e].classVarTotal;
  }
  auto* positions = static_cast<int32_t*>(TakeBlock(request->allocator, 4 * widest, &request->returnCode));
  if (matrix == nullptr || rows == nullptr || mark == nullptr || done == nullptr || positions == nullptr) {
    return nullptr;
  }
  matrix->model = request->model;
  matrix->rowCount = request->rows;
  matrix->rows = rows;

  const ConstructedFactsReader facts =
      request->constructedFacts != nullptr ? request->constructedFacts : ReadConstructedEffectFacts;
  int32_t reference = 0;
  int32_t used = 0;  // values taken by the references so far
  bool unfilled = false;
  for (int32_t i = 0; i < request->rows; ++i) {
    double* row = rows + i * p;
    const int32_t first = reference;
    for (int32_t j = 0; j < request->rowReferences[i]; ++j, ++reference) {
      const int32_t index = request->effectIndexes[reference];
      const ModelEffect* effect = &md->modelEffects[index];
      const int32_t given = request->valueCounts[reference] - used;
      const double* values = request->values + used;
      used = request->valueCounts[reference];
      const int32_t covariate = effect->constructedCount > 0 ? SingleCovariateOf(md, index) : -1;
      if (covariate >= 0 && given > 1) {
        HostPutMessage(MsgGroupEffects, MsgOneCovariateValue, LabelArg(request), ReferenceNameArg(md, index),
                       ArgInt(given), VariableArg(&md->covariates[covariate]));
        JoinReturnCode(&request->returnCode, RcWarning);
      }
      const int32_t columns = CountEffectLevels(md, index, 0);
      if (covariate < 0 && given > columns) {
        HostPutMessage(MsgGroupAnalysis, MsgSurplusCoefficients, LabelArg(request), ReferenceNameArg(md, index),
                       ArgInt(given), ArgInt(columns));
        JoinReturnCode(&request->returnCode, RcWarning);
      }
      int32_t unplaced = 0;
      if (ExpandEffectCoefficients(request, index, values, given, row, &unplaced) == 0) {
        if (request->returnCode == RcNoMemory) return nullptr;
        ReportUnplaced(md, index, unplaced);
        JoinReturnCode(&request->returnCode, RcWarning);
        return nullptr;
      }
    }
    if (request->fill != 0 &&
        !FillRow(md, facts, request->effectIndexes, first, request->rowReferences[i], i + 1, mark, done, positions,
                 row)) {
      unfilled = true;
    }
  }
  if (unfilled) HostPutMessage(MsgGroupContrastFill, MsgEffectsNotFilled, LabelArg(request));
  return matrix;
}

int32_t CheckEstimability(const CoefficientMatrix* L, const double* H, double tolerance, int32_t* flags,
                          const double* scales) {
  const int64_t p = L->model != nullptr ? L->model->designColumnCount : 0;
  // Coefficient j of a linear function of b is l_j / s_j on the column
  // scaled to a reference diagonal of 1 (s_j its square root), and so is
  // its difference from (L H)_j: compared there, the units of the columns
  // decide nothing.
  auto size = [scales](int64_t j) { return scales != nullptr && scales[j] > 0 ? std::sqrt(scales[j]) : 1.0; };
  int32_t count = 0;
  for (int32_t i = 0; i < L->rowCount; ++i) {
    const double* row = L->rows + i * p;
    bool estimable = H != nullptr;
    double largest = 0.0;
    for (int64_t j = 0; estimable && j < p; ++j) {
      if (IsMissingValue(row[j])) estimable = false;
      largest = std::fmax(largest, std::fabs(row[j]) / size(j));
    }
    if (largest == 0) largest = 1.0;
    const double limit = tolerance * largest;
    // Only the nonzero coefficients enter L H; column j takes those up to j.
    for (int64_t j = 0; estimable && j < p; ++j) {
      double product = 0.0;
      for (int64_t k = 0; k <= j; ++k) {
        if (row[k] != 0) product += row[k] * H[k * p + j];
      }
      if (std::fabs(row[j] - product) / size(j) > limit) estimable = false;
    }
    flags[i] = estimable ? 0 : 1;
    count += estimable ? 0 : 1;
  }
  return count;
}
