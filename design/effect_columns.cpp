// Per-effect sums of design-column vectors.
#include "design/effect_columns.h"

#include "design/constructed_columns.h"

#include "model/model_description.h"
#include "numerics/missing_values.h"

// Effects with spline, polynomial or collection components also get a
// per-column summary (SummarizeConstructedColumns).
void SumEffectColumns(DesignContext* dc, const double* vector, double* out, const double* divisors, double c) {
  if (vector == nullptr || out == nullptr) return;
  const ModelDescription* md = dc->modelDescription;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect& effect = md->modelEffects[e];
    double s = 0;
    for (uint32_t j = 0; j < effect.columnCount; ++j) s += vector[effect.firstColumn + j];
    s *= c;
    if (divisors != nullptr && !IsMissingValue(divisors[e]) && divisors[e] != 0) s /= divisors[e];
    out[e] = s;
    if (effect.constructedCount > 0) SummarizeConstructedColumns(dc, e, vector, out[e], c);
  }
}
