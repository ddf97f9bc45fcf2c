// Column values of constructed effects and the placement of an effect's
// columns with its constructed components.
//
// The values of a record that shares columns with others (a split spline,
// the monomials of a polynomial) are computed once per observation by the
// group's owner; valuesCurrent marks them computed and is cleared before
// every design row.
#include "design/constructed_columns.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "design/combinations.h"
#include "design/observation_fetch.h"
#include "common/text_utils.h"
#include "model/constructed_effects.h"
#include "model/model_description.h"
#include "numerics/level_tree.h"
#include "numerics/missing_values.h"

namespace {

// A multimember row sum no larger than this in magnitude counts as zero, so that a rounding
// residue is not used as a divisor.
constexpr double kZeroSum = 1.110223024625157e-12;

// (u)_+^p, an overflow giving the standard missing value.
double PositivePower(double u, int32_t p) {
  // The negated test also sends a NaN to 0. For power 0 the function is a step that is 1 only
  // strictly to the right of the knot.
  if (!(u > 0)) return 0;
  if (p == 0) return 1;
  int32_t status = 0;
  const double v = ComputePowerChecked(u, p, &status);
  return status != 0 ? StandardMissingValue() : v;
}

double Power(double x, int32_t p) {
  int32_t status = 0;
  const double v = ComputePowerChecked(x, p, &status);
  return status != 0 ? StandardMissingValue() : v;
}

// The powers of a run of knots: d for a knot that differs from the one
// before, one less (not below 0) for each repeat.
int32_t NextPower(const double* t, int32_t j, int32_t previous, int32_t d) {
  // With d = 3 and knots 1, 1, 2 the powers are 3, 2, 3. The caller passes back the power of the
  // knot before, so knots must be visited in order from j = 0.
  if (j > 0 && t[j] == t[j - 1]) return previous > 0 ? previous - 1 : 0;
  return d;
}

void SplineColumns(const DesignContext* dc, ConstructedEffect* ce, double* values) {
  SplineDetails* sd = ce->splineDetails;
  const int32_t d = sd->degree;
  // Each covariate has its own knots and fills its own block of columnsPerVariable columns; a
  // missing value spoils only that covariate's block.
  for (uint32_t v = 0; v < ce->covariateCount; ++v) {
    const double x = dc->covariateValues[ce->covariateIndexes[v]];
    double* block = values + static_cast<int64_t>(v) * sd->columnsPerVariable;
    const double* t = sd->knots[v];
    const int32_t n = sd->knotsPerVariable[v];
    if (IsMissingValue(x)) {
      for (int32_t j = 0; j < sd->columnsPerVariable; ++j) block[j] = StandardMissingValue();
      continue;
    }
    if (sd->basis == SplineBasisBSpline) {
      int32_t interval = d;
      // basisWork2 serves as two work arrays: the left differences take its first d entries (one
      // when d is 0) and the right differences follow.
      ComputeBSplineBasis(x, d, n, &interval, t, sd->basisWork, sd->basisWork2, sd->basisWork2 + (d > 0 ? d : 1));
      for (int32_t j = 0; j <= d; ++j) {
        // Only d + 1 basis functions can be nonzero at x, and they end at column `interval`. The
        // other columns keep the zeros set by ComputeConstructedColumns.
        const int32_t column = interval - d + j;
        if (column >= 0 && column < sd->columnsPerVariable) block[column] = sd->basisWork[j];
      }
      continue;
    }
    int32_t c = 0;
    // The truncated power columns come in a fixed order: the constant when powers is 2, then x to
    // x^d when powers is at least 1, then one column per knot.
    if (sd->powers == 2) block[c++] = 1;
    if (!sd->natural) {
      if (sd->powers >= 1) {
        for (int32_t p = 1; p <= d; ++p) block[c++] = Power(x, p);
      }
      int32_t p = d;
      for (int32_t j = 0; j < n && c < sd->columnsPerVariable; ++j) {
        p = NextPower(t, j, p, d);
        block[c++] = PositivePower(x - t[j], p);
      }
      continue;
    }
    // The natural basis has x as its only polynomial term besides the constant, followed by n - 2
    // knot columns, hence none for fewer than three knots.
    if (sd->powers >= 1) block[c++] = x;
    if (n < 3) continue;
    const double last = t[n - 1];
    const double tail = PositivePower(x - last, 3);
    // Scaled difference of the truncated powers at knot j and at the last knot. Subtracting the
    // same term for knot n - 2 cancels the cubic and quadratic parts beyond the last knot. For
    // knots 0, 1, 2 the column is 13 - 7 = 6 at x = 3 and 28 - 19 = 9 at x = 4, and it goes on
    // rising by 3.
    auto dj = [&](int32_t j, int32_t p) { return (PositivePower(x - t[j], p) - tail) / (last - t[j]); };
    int32_t p = 3;
    int32_t pk2 = 3;
    // The power of knot n - 2 depends on the repeats before it, so the run is walked once just to
    // find it. It is needed before the first column can be written.
    for (int32_t j = 0; j <= n - 2; ++j) {
      p = NextPower(t, j, p, 3);
      if (j == n - 2) pk2 = p;
    }
    const double dk2 = dj(n - 2, pk2);
    p = 3;
    for (int32_t j = 0; j <= n - 3 && c < sd->columnsPerVariable; ++j) {
      p = NextPower(t, j, p, 3);
      block[c++] = dj(j, p) - dk2;
    }
  }
}

void PolynomialColumns(const DesignContext* dc, ConstructedEffect* ce, double* values) {
  PolynomialDetails* pd = ce->polyDetails;
  const int32_t k = pd->variableCount;
  double* z = pd->standardWork;
  // Centres and scales are optional and applied in that order. A missing value is passed on as it
  // is, so that it marks each monomial that uses it.
  for (int32_t i = 0; i < k; ++i) {
    double x = dc->covariateValues[pd->variablePositions[i]];
    if (!IsMissingValue(x)) {
      if (pd->centers != nullptr) x -= pd->centers[i];
      if (pd->scales != nullptr) x /= pd->scales[i];
    }
    z[i] = x;
  }
  for (int32_t m = 0; m < pd->monomialCount; ++m) {
    double product = 1;
    // The factors of monomial m lie between two successive starts, a power being a repeated
    // factor. With variable positions 4 and 7, the factors 4, 4, 7 give z[0] * z[0] * z[1]; a
    // monomial without factors gives 1.
    for (int32_t f = pd->factorStarts[m]; f < pd->factorStarts[m + 1]; ++f) {
      int32_t i = 0;
      while (i < k - 1 && pd->variablePositions[i] != pd->factors[f]) ++i;
      product = IsMissingValue(product) || IsMissingValue(z[i]) ? StandardMissingValue() : product * z[i];
    }
    // An overflowing product becomes missing, so no infinity gets into the design row.
    values[m] = std::isfinite(product) ? product : StandardMissingValue();
  }
}

void MultimemberColumns(const DesignContext* dc, ConstructedEffect* ce, double* values) {
  double sum = 0;
  for (uint32_t m = 0; m < ce->classVarCount; ++m) {
    const int32_t level = dc->levelIndexes[ce->classVarIndexes[m]];
    if (level < 0 || ce->memberColumns == nullptr || ce->memberColumns[m] == nullptr) continue;
    const double w = ce->covariateCount > 0 ? dc->covariateValues[ce->covariateIndexes[m]] : 1.0;
    // Adds instead of assigning, because several members may point at the same column: two members
    // with the same column and weight 1 give 2 there.
    values[ce->memberColumns[m][level]] += w;
    sum += w;
  }
  // Keeps the sum from before the scaling below, which changes only the column values.
  ce->rowSum = sum;
  if (!ce->rowStandardize || sum == 0) return;
  // Standardizing makes the weights add up to 1: two members of weight 1 get 0.5 each. A sum that
  // is nearly zero clears the row instead.
  const bool zero = !(std::fabs(sum) > kZeroSum);
  for (uint32_t j = 0; j < ce->valueCount; ++j) values[j] = zero ? 0 : values[j] * (1 / sum);
}

void CollectionColumns(const DesignContext* dc, const ModelDescription* md, ConstructedEffect* ce, double* values) {
  uint32_t c = 0;
  for (uint32_t i = 0; i < ce->covariateCount; ++i) values[c++] = dc->covariateValues[ce->covariateIndexes[i]];
  for (uint32_t i = 0; i < ce->classVarCount; ++i) {
    const int32_t k = ce->classVarIndexes[i];
    const int32_t level = dc->levelIndexes[k];
    if (level >= 0 && static_cast<uint32_t>(level) < md->classVars[k].levelCount) values[c + level] = 1;
    // The offset moves on by the full level count even when the level is missing, so later
    // variables keep their columns. After 2 covariates, level 1 of a 3-level variable sets column
    // 3 and the next variable starts at column 5.
    c += md->classVars[k].levelCount;
  }
}

void LagColumns(const DesignContext* dc, ConstructedEffect* ce, double* values) {
  LagDetails* ld = ce->lagDetails;
  const int32_t r = ComputeLagRow(dc, ce);
  ld->currentRow = -1;
  // The period is too early to have a lagged one: the row stays all zero, which is a valid row and
  // not a missing one.
  if (r == -2) return;
  if (r < 0 || static_cast<uint32_t>(r) >= ce->valueCount) {
    for (uint32_t j = 0; j < ce->valueCount; ++j) values[j] = StandardMissingValue();
    return;
  }
  values[r] = 1;
}

// The subject table of a lag for the observation, or null (role missing).
const LagSubjectTable* LagSource(const DesignContext* dc, const LagDetails* ld) {
  // A shared table takes precedence over the effect's own ones. Otherwise a role variable picks
  // the table, with role 0 reading roleSubjects and any other value reading subjects.
  if (ld->sharedSubjects != nullptr) return ld->sharedSubjects;
  if (ld->designRoleVar < 0) return &ld->subjects;
  const double role = dc->covariateValues[ld->designRoleVar];
  if (IsMissingValue(role)) return nullptr;
  return role == 0 ? &ld->roleSubjects : &ld->subjects;
}

}  // namespace

int32_t ComputeBSplineBasis(double x, int32_t d, int32_t knotCount, int32_t* interval, const double* t,
                            double* basis, double* left, double* right) {
  // The interval stays between d and this limit, which keeps t[i - 1 - j] and t[i + j] inside the
  // knot array for every j below d. The caller must therefore start *interval at d or above.
  const int32_t limit = knotCount - (d > 1 ? d : 1);
  int32_t i = *interval;
  while (i < limit && x >= t[i]) ++i;
  *interval = i;
  // Beyond the last usable knot the whole weight goes to the last function, and to the left of t[d
  // - 1] to the first. The result tells the sides apart: 1 right, -1 left, 0 inside.
  if (x > t[i]) {
    for (int32_t j = 0; j < d; ++j) basis[j] = 0;
    basis[d] = 1;
    return 1;
  }
  if (d > 0 && x < t[d - 1]) {
    basis[0] = 1;
    for (int32_t j = 1; j <= d; ++j) basis[j] = 0;
    return -1;
  }
  basis[0] = 1;
  // Raises the degree by one per pass, updating basis in place; `saved` carries the share of each
  // old function that belongs to the next one. For d = 1, knots 0, 1, 2 and x = 0.5 the result is
  // 0.5 and 0.5. A zero width from repeated knots contributes 0 instead of dividing by zero.
  for (int32_t j = 0; j < d; ++j) {
    right[j] = t[i + j] - x;
    left[j] = x - t[i - 1 - j];
    double saved = 0;
    for (int32_t r = 0; r <= j; ++r) {
      const double den = right[r] + left[j - r];
      const double term = den != 0 ? basis[r] / den : 0;
      basis[r] = saved + right[r] * term;
      saved = left[j - r] * term;
    }
    basis[j + 1] = saved;
  }
  return 0;
}

// Gives the zero-based row of the lagged observation, -2 when the period is earlier than the lag,
// and -1 when no row can be named. Callers treat the two negative results differently, so they
// must stay distinct.
int32_t ComputeLagRow(const DesignContext* dc, const ConstructedEffect* ce) {
  const LagDetails* ld = ce->lagDetails;
  const LagSubjectTable* source = LagSource(dc, ld);
  if (source == nullptr || source->table == nullptr) return -1;
  int32_t subject = -1;
  // Without a list or a shared table the level of the single within variable is itself the subject
  // number; otherwise the levels form a key that is looked up in the subject tree.
  if (!ld->listed && ld->sharedSubjects == nullptr) {
    subject = dc->levelIndexes[ld->withinVars[0]];
  } else {
    // The key is built in the scratch node of the lag details, so a look-up changes shared state
    // even though the effect is const here.
    LagSubjectNode* key = reinterpret_cast<LagSubjectNode*>(ld->subjectKey);
    for (int32_t i = 0; i < ld->withinCount; ++i) {
      key->keys[i] = dc->levelIndexes[ld->withinVars[i]];
      if (key->keys[i] < 0) return -1;
    }
    const LevelNode* node = FindTreeNode(&source->tree, key, 4 * ld->withinCount, LagSubjectKeyOffset, CompareIntKeys);
    if (node != nullptr) subject = reinterpret_cast<const LagSubjectNode*>(node)->number;
  }
  const int32_t period = dc->levelIndexes[ld->periodVar];
  if (subject < 0 || subject >= source->subjectCount || period < 0) return -1;
  if (period < ld->lagCount) return -2;
  // One run of periodLevels cells per subject: subject 2, period 3, lag 1 and 5 periods give cell
  // 2 * 5 + 2 = 12. Cells hold row numbers from 1, so an empty cell of 0 comes out as -1.
  const int64_t cell = static_cast<int64_t>(subject) * ld->periodLevels + (period - ld->lagCount);
  return source->table[cell] - 1;
}

void ComputeConstructedColumns(DesignContext* dc, ConstructedEffect* ce) {
  ModelDescription* md = dc->modelDescription;
  // Members of a group have no computation of their own: whichever is asked first fills the
  // owner's values, and the flag spares the others the work.
  ConstructedEffect* owner = ce->grouped ? &md->constructedEffects[ce->ownerIndex] : ce;
  if (owner->valuesCurrent) return;
  double* values = owner->columnValues;
  if (values == nullptr) return;
  // The fillers rely on cleared values: multimember adds to them, while collection and lag write
  // only their ones.
  std::memset(values, 0, sizeof(double) * owner->valueCount);
  switch (owner->effectType) {
    case ConstructedMultimember: MultimemberColumns(dc, owner, values); break;
    case ConstructedCollection: CollectionColumns(dc, md, owner, values); break;
    case ConstructedSpline: SplineColumns(dc, owner, values); break;
    case ConstructedPolynomial: PolynomialColumns(dc, owner, values); break;
    case ConstructedLag: LagColumns(dc, owner, values); break;
    default: break;
  }
  owner->valuesCurrent = 1;
}

int32_t CheckEffectObservation(int32_t* mask, const DesignContext* dc, ModelDescription* md, int32_t effect) {
  // An observation already found unusable by an earlier effect is not examined again, and
  // missingMemberLevel then keeps its former value.
  if ((*mask & ObsEffectUnusable) != 0) return 0;
  ModelEffect* e = &md->modelEffects[effect];
  e->missingMemberLevel = 0;
  for (uint32_t j = 0; j < e->constructedCount; ++j) {
    const ConstructedEffect* ce = &md->constructedEffects[e->constructedIndexes[j]];
    bool fails = false;
    switch (ce->effectType) {
      case ConstructedMultimember: {
        int64_t levelSum = 0;
        double weightSum = 0;
        for (uint32_t m = 0; m < ce->classVarCount; ++m) {
          const int32_t level = dc->levelIndexes[ce->classVarIndexes[m]];
          levelSum += level;
          if (level < 0 || ce->covariateCount == 0) continue;
          const double w = dc->covariateValues[ce->covariateIndexes[m]];
          if (IsMissingValue(w)) fails = true;
          weightSum += w;
        }
        // A missing level is -1, so the sum equals minus the member count only when every member
        // is missing.
        if (!fails && levelSum == -static_cast<int64_t>(ce->classVarCount)) {
          if (ce->noEffect) {
            *mask |= ObsNoMemberLevel;
            e->missingMemberLevel = 1;
            // Goes on with the next constructed effect: the observation stays usable, and
            // PlaceEffectColumns uses zeros for the multimember part.
            continue;
          }
          fails = true;
        }
        // Weights that add up to zero cannot be standardized, so the observation is dropped here,
        // before its columns are computed.
        if (!fails && ce->rowStandardize && ce->covariateCount > 0 && (IsMissingValue(weightSum) || weightSum == 0)) {
          fails = true;
        }
        break;
      }
      case ConstructedCollection:
        for (uint32_t i = 0; i < ce->covariateCount; ++i) {
          fails = fails || IsMissingValue(dc->covariateValues[ce->covariateIndexes[i]]);
        }
        for (uint32_t i = 0; i < ce->classVarCount; ++i) fails = fails || dc->levelIndexes[ce->classVarIndexes[i]] < 0;
        break;
      case ConstructedSpline:
      case ConstructedPolynomial:
        for (uint32_t i = 0; i < ce->covariateCount; ++i) {
          fails = fails || IsMissingValue(dc->covariateValues[ce->covariateIndexes[i]]);
        }
        break;
      // Only -1 fails; -2 is accepted, since LagColumns then gives a row of zeros.
      case ConstructedLag:
        // Before the data pass has made the subject tables no row is known.
        fails = md->lagPassDone && ComputeLagRow(dc, ce) == -1;
        break;
      default:
        break;
    }
    if (fails) {
      *mask |= ObsEffectMissing | ObsEffectUnusable;
      return 0;
    }
  }
  return 1;
}

void ClearConstructedValues(ModelDescription* md) {
  for (uint32_t i = 0; i < md->constructedCount; ++i) md->constructedEffects[i].valuesCurrent = 0;
}

namespace {

// Places model effect `effect`'s columns into the row from its components'
// values, which the caller has computed.
void PlaceEffectColumns(DesignContext* dc, int32_t effect, double* row) {
  ModelDescription* md = dc->modelDescription;
  const ModelEffect* e = &md->modelEffects[effect];
  double* block = row + e->firstColumn;
  std::memset(block, 0, sizeof(double) * e->columnCount);
  uint32_t components = e->constructedCount;
  uint64_t width = 0;
  // The starting block, which the loop below multiplies out, is the combination's indicator
  // columns or, for an effect without its own variables, the values of the last component.
  if (e->covariateCount > 0 || e->classVarTotal > 0) {
    const auto r = static_cast<int32_t>(md->effectState[effect].combinationRow);
    FillObservedColumns(block, e->columnsPerCombination, r, md->effectState[effect].multiplier);
    width = e->columnsPerCombination;
  } else if (components > 0) {
    const ConstructedEffect* last = &md->constructedEffects[e->constructedIndexes[components - 1]];
    width = last->columnCount;
    if (e->missingMemberLevel == 0 || last->effectType != ConstructedMultimember) {
      std::memcpy(block, last->columnValues, sizeof(double) * width);
    }
    --components;
  }
  // Components are taken from last to first, so the first one varies slowest in the finished
  // columns.
  for (uint32_t j = components; j-- > 0;) {
    const ConstructedEffect* ce = &md->constructedEffects[e->constructedIndexes[j]];
    const uint32_t n = ce->columnCount;
    if (n == 0 || width == 0) continue;
    const bool zero = ce->effectType == ConstructedMultimember && e->missingMemberLevel != 0;
    // The product is expanded in place. Copies are written from the top down because copy 0
    // overwrites the source block and must come last. A block (a, b) with component values (p, q)
    // becomes (ap, bp, aq, bq).
    for (uint32_t copy = n; copy-- > 0;) {
      const double v = zero ? 0 : ce->columnValues[copy];
      for (uint64_t i = width; i-- > 0;) {
        const double x = block[i];
        block[copy * width + i] = IsMissingValue(x) || IsMissingValue(v) ? StandardMissingValue() : x * v;
      }
    }
    width *= n;
  }
}

void ComputeEffectComponents(DesignContext* dc, const ModelEffect* e) {
  ModelDescription* md = dc->modelDescription;
  for (uint32_t j = 0; j < e->constructedCount; ++j) {
    ComputeConstructedColumns(dc, &md->constructedEffects[e->constructedIndexes[j]]);
  }
}

}  // namespace

// Does not clear the valuesCurrent marks, so ClearConstructedValues must have run for this
// observation, or the columns repeat the previous one.
void FillOneEffectColumns(DesignContext* dc, int32_t effect, double* row) {
  ComputeEffectComponents(dc, &dc->modelDescription->modelEffects[effect]);
  PlaceEffectColumns(dc, effect, row);
}

int32_t EffectRunLength(const ModelDescription* md, int32_t effect) {
  const ModelEffect* first = &md->modelEffects[effect];
  int32_t n = 1;
  while (static_cast<uint32_t>(effect + n) < md->modelEffectCount) {
    const ModelEffect* next = &md->modelEffects[effect + n];
    // A run is the effect and the continuations directly after it; one with a different number of
    // constructed effects ends it.
    if (!next->continuation || next->constructedCount != first->constructedCount) break;
    ++n;
  }
  return n;
}

int32_t FillEffectRunColumns(DesignContext* dc, int32_t effect, int32_t runLength, double* row) {
  ModelDescription* md = dc->modelDescription;
  const int32_t n = runLength > 0 ? runLength : EffectRunLength(md, effect);
  // Marks are cleared once for the whole run, so components shared by its effects are computed a
  // single time.
  ClearConstructedValues(md);
  for (int32_t k = 0; k < n; ++k) ComputeEffectComponents(dc, &md->modelEffects[effect + k]);
  int64_t columns = 0;
  for (int32_t k = 0; k < n; ++k) {
    // Continuations take over the first effect's combination row and multiplier, which must be set
    // before this call.
    if (k > 0 && md->effectState != nullptr) md->effectState[effect + k] = md->effectState[effect];
    PlaceEffectColumns(dc, effect + k, row);
    columns += md->modelEffects[effect + k].columnCount;
  }
  // The sum is kept in 64 bits and capped, so a very wide run cannot return a negative count.
  return columns > INT32_MAX ? INT32_MAX : static_cast<int32_t>(columns);
}

void SummarizeConstructedColumns(DesignContext* dc, uint32_t e, const double* vector, double total, double c) {
  ModelDescription* md = dc->modelDescription;
  ModelEffect* effect = &md->modelEffects[e];
  bool spline = false, polynomial = false, collection = false, allGrouped = true, allSplit = true;
  const ConstructedEffect* single = effect->constructedCount == 1 ? &md->constructedEffects[effect->constructedIndexes[0]]
                                                                  : nullptr;
  for (uint32_t j = 0; j < effect->constructedCount; ++j) {
    const ConstructedEffect* ce = &md->constructedEffects[effect->constructedIndexes[j]];
    if (ce->effectType == ConstructedSpline) {
      spline = true;
      allSplit = allSplit && ce->splineDetails->split;
    } else if (ce->effectType == ConstructedPolynomial) {
      polynomial = true;
      allGrouped = allGrouped && ce->grouped;
    } else if (ce->effectType == ConstructedCollection && ce->covariateCount > 0) {
      collection = true;
    }
  }
  if (!spline && !polynomial && !collection) return;
  const uint32_t n = effect->columnCount;
  auto* summary = static_cast<double*>(TakeQuietBlock(dc->environment->passAllocator, 8 * int64_t{n}));
  // A shortage is not reported to the caller; columnSummary is just not set.
  if (summary == nullptr) return;
  effect->columnSummary = summary;
  const double* v = vector + effect->firstColumn;
  const uint32_t block = effect->columnsPerCombination > 0 ? effect->columnsPerCombination : 1;
  // Gives each column of a block the scaled sum of that block: v = 1, 2, 3, 4 with blocks of 2 and
  // factor 0.5 gives 1.5, 1.5, 3.5, 3.5.
  auto blockSums = [&](double factor) {
    for (uint32_t start = 0; start < n; start += block) {
      double sum = 0;
      for (uint32_t i = start; i < start + block && i < n; ++i) sum += v[i];
      for (uint32_t i = start; i < start + block && i < n; ++i) summary[i] = factor * sum;
    }
  };
  // Polynomial components decide first, then collections without splines; the rest of the function
  // handles effects with a spline.
  if (polynomial) {
    if (effect->classVarTotal == 0) {
      for (uint32_t i = 0; i < n; ++i) summary[i] = c * v[i];
    } else if (allGrouped) {
      for (uint32_t i = 0; i < n; ++i) summary[i] = total;
    } else {
      blockSums(c);
      if (effect->classVarTotal > 1) {
        for (uint32_t i = 0; i < n; ++i) summary[i] /= effect->classVarTotal;
      }
    }
    return;
  }
  if (collection && !spline) {
    if (single == nullptr) return;
    const double q = single->covariateCount + single->classVarCount;
    if (effect->classVarTotal == 0) {
      // Covariate columns come first in a collection, as CollectionColumns lays them out; the
      // level columns behind them all get q.
      for (uint32_t i = 0; i < n; ++i) summary[i] = i < single->covariateCount ? c * q * v[i] : q;
    } else {
      blockSums(q * c);
    }
    return;
  }
  if (single != nullptr && effect->classVarTotal == 0) {
    for (uint32_t i = 0; i < n; ++i) summary[i] = c * v[i];
    return;
  }
  if (allSplit) {
    for (uint32_t i = 0; i < n; ++i) summary[i] = total;
    return;
  }
  // The mean over the columns with the same spline-component columns.
  const uint32_t components = effect->constructedCount;
  // Each column has one row in columnLevels: an entry per component, then one per classification
  // variable. Only the spline entries are compared.
  const uint32_t stride = components + effect->classVarTotal;
  for (uint32_t i = 0; i < n && effect->columnLevels != nullptr; ++i) {
    double sum = 0;
    uint32_t count = 0;
    for (uint32_t k = 0; k < n; ++k) {
      bool same = true;
      for (uint32_t j = 0; j < components && same; ++j) {
        if (md->constructedEffects[effect->constructedIndexes[j]].effectType != ConstructedSpline) continue;
        same = effect->columnLevels[int64_t{i} * stride + j] == effect->columnLevels[int64_t{k} * stride + j];
      }
      if (!same) continue;
      sum += v[k];
      ++count;
    }
    // Columns with values 2 and 4 that agree in their spline entries both get 3c. A column matches
    // itself, so the count is at least 1.
    summary[i] = count > 0 ? c * sum / count : 0;
  }
}
