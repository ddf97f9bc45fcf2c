// The design columns of constructed effects: their values for the current
// observation, the B-spline basis, the check that an effect's constructed
// components can be computed, the lag row, and the placement of an
// effect's columns with its constructed components.
#pragma once

#include <cstdint>

#include "design/design_context.h"

struct ConstructedEffect;
struct LagDetails;
struct ModelDescription;

// Fills the column values of `ce` (of its owner, for a grouped record) for
// the current observation of dc: level indexes and covariate values as the
// fetch left them. Does nothing when the owner's values are current.
void ComputeConstructedColumns(DesignContext* dc, ConstructedEffect* ce);

// de Boor's recurrence for the d + 1 B-splines of degree d that are
// nonzero at x, over the knots t[0..T-1] (d boundary knots on the left,
// max(d, 1) on the right). *interval starts at the caller's guess (d) and
// comes back as the interval found; the values belong to the columns from
// *interval - d. 0 inside the knots, -1 below t[d-1] (basis 1, 0, ..., 0),
// 1 above the last usable knot (basis 0, ..., 0, 1). The two work arrays
// hold d values each.
int32_t ComputeBSplineBasis(double x, int32_t d, int32_t knotCount, int32_t* interval, const double* t,
                            double* basis, double* left, double* right);

// The lagged row of a LAG effect for the current observation: the lagged
// variable's level index, -1 when the subject has no observation in the
// period NLAG before (or the subject, period or role is unknown), -2 when
// the period is below NLAG.
int32_t ComputeLagRow(const DesignContext* dc, const ConstructedEffect* ce);

// 1 when every constructed component of model effect `effect` can be
// computed for the current observation; else 0 with bits 2 and 32 set in
// *mask. 0 at once when *mask already has bit 32. A multimember component
// without a member level and with NOEFFECT sets bit 64 and the effect's
// missing-member flag and passes.
int32_t CheckEffectObservation(int32_t* mask, const DesignContext* dc, ModelDescription* md, int32_t effect);

// Places model effect e's columns, its constructed components applied,
// into its block of the design row (the block starts at the effect's first
// column). Computes the components' values first.
void FillOneEffectColumns(DesignContext* dc, int32_t effect, double* row);

// The run of model effect `effect`: the effect and the records after it
// that continue it (marked `continuation`, with as many constructed
// components), all expanded from one effect of the statement. At least 1.
int32_t EffectRunLength(const ModelDescription* md, int32_t effect);

// Places the columns of the run that starts at model effect `effect`
// (runLength records; 0: the whole run, EffectRunLength) into the design
// row, as FillOneEffectColumns does for each record, after clearing the
// computed mark of every constructed effect so that every component is
// computed anew from dc's current values. The records after the first take
// its effectState entry. The run's number of columns.
int32_t FillEffectRunColumns(DesignContext* dc, int32_t effect, int32_t runLength, double* row);

// Clears the computed mark of every constructed effect.
void ClearConstructedValues(ModelDescription* md);

// Gives the columns of a spline, collection or lag effect their labels
// (from the pass allocator); multimember and polynomial records keep the
// labels their builders made. RcSuccess or RcNoMemory.
int32_t NameConstructedEffectColumns(ModelDescription* md, ConstructedEffect* ce, HostAllocator* allocator);

// The per-column summary of model effect e with spline, polynomial or
// collection components (columnSummary, from the pass allocator): from a
// vector with one value per design column, its effect sum `total` and the
// factor c. Other effects are left alone.
void SummarizeConstructedColumns(DesignContext* dc, uint32_t e, const double* vector, double total, double c);
