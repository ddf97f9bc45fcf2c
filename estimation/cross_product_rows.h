// The level builders' rows of the cross-product pass, as the pass's blocks
// share them: the frame an observation's columns are taken in, the list of
// its contributing columns and the products of a listed row.
#pragma once

#include <cstdint>

#include "design/design_context.h"
#include "common/missing_value_codes.h"
#include "estimation/item_cache_internal.h"
#include "estimation/shifted_columns.h"

// How the level builders take the columns of one observation: the column
// map, and the shifts with their plan (both null: the columns as they
// are) and the covariate values the shifted products are formed of.
struct LevelFrame {
  const int32_t* map;
  const ShiftPlan* plan;
  const double* shift;
  const double* covariates;
};

// The frame of `block`'s columns about `shift` (null: as they are).
inline LevelFrame LevelFrameOf(const DesignContext* dc, const DesignItemCache* block, const double* shift) {
  const bool shifted = shift != nullptr && block->shiftPlan != nullptr;
  return LevelFrame{block->columnMap, shifted ? block->shiftPlan : nullptr, shifted ? shift : nullptr,
                    dc->covariateValues};
}

// The contributing effects' columns and values of the current observation,
// in effect order, listed once for the pairs of AddListedProducts: false
// when a contributing value is missing (the observation adds nothing).
// *increasing tells whether the columns rise strictly.
bool ListLevelColumns(const DesignContext* dc, const ModelDescription* md, const LevelFrame& frame, int64_t* columns,
                      double* values, uint32_t* count, bool* increasing);

// The dense builder's row of the current observation (the design row,
// mapped, then the responses of block->responseValues, each column less its
// shift in `shift`, null: as they are), built in `row` (the builder's
// buffer, CrossProductRowBuilder's rowDoubles): where it lies there.
double* DenseRow(DesignContext* dc, const DesignItemCache* block, ModelDescription* md, double* row,
                 const double* shift);

// The observation's terms of the packed matrix that fall in its packed rows
// lo..hi - 1: its listed columns' pairs, then the response rows (each
// response less its shift ys[k] when ys is given), with weight w, added
// into `part`, which holds the packed elements from RowStart(lo) on. Every
// element's terms come in the same order whatever the rows, so parts added
// apart give the whole matrix's sums to the bit.
inline void AddListedProductsInRows(const int64_t* columns, const double* values, uint32_t count, bool increasing,
                             const double* y, const double* ys, int32_t q, int32_t p, double* part, int64_t lo,
                             int64_t hi, double w) {
  const int64_t first = RowStart(lo);
  for (uint32_t e = 0; e < count; ++e) {
    const int64_t ce = columns[e];
    if (increasing && (ce < lo || ce >= hi)) continue;
    const double wae = w * values[e];
    if (increasing) {
      // Every other column of the pairs is below ce: no term is doubled.
      double* row = part + (RowStart(ce) - first);
      for (uint32_t f = 0; f <= e; ++f) row[columns[f]] += wae * values[f];
      continue;
    }
    for (uint32_t f = 0; f <= e; ++f) {
      const int64_t cf = columns[f];
      const int64_t target = cf <= ce ? ce : cf;
      if (target < lo || target >= hi) continue;
      // Two effects mapped onto one column add their cross term twice.
      const double twice = f < e && cf == ce ? 2.0 : 1.0;
      double* at = part + (cf <= ce ? RowStart(ce) + cf : RowStart(cf) + ce) - first;
      *at += twice * (wae * values[f]);
    }
  }
  for (int32_t k = 0; k < p; ++k) {
    const int64_t r = static_cast<int64_t>(q) + k;
    if (r < lo || r >= hi) continue;
    double* row = part + (RowStart(r) - first);
    const double wy = w * (ys != nullptr ? y[k] - ys[k] : y[k]);
    for (uint32_t e = 0; e < count; ++e) row[columns[e]] += wy * values[e];
    for (int32_t j = 0; j <= k; ++j) row[q + j] += wy * (ys != nullptr ? y[j] - ys[j] : y[j]);
  }
}

// All of the observation's terms of the packed matrix of q + p rows.
inline void AddListedProducts(const int64_t* columns, const double* values, uint32_t count, bool increasing,
                              const double* y, const double* ys, int32_t q, int32_t p, double* matrix, double w) {
  AddListedProductsInRows(columns, values, count, increasing, y, ys, q, p, matrix, 0, static_cast<int64_t>(q) + p,
                          w);
}

// The responses' part of a shift vector of `cache`'s layout (null: none).
inline const double* ResponseShift(const DesignItemCache* cache, const double* shift) {
  return shift != nullptr ? shift + cache->fitColumnCount : nullptr;
}

inline bool ResponsesMissing(const double* y, int32_t p) {
  for (int32_t k = 0; k < p; ++k) {
    if (IsMissingValue(y[k])) return true;
  }
  return false;
}
