// Per-effect summaries of a vector with one value per design column.
#pragma once

#include <cstdint>

#include "design/design_context.h"

// For each model effect i: out[i] = c x the sum of vector over the effect's
// columns, divided by divisors[i] when divisors are given and divisors[i]
// is neither missing nor 0. Nothing happens without a vector and an output.
void SumEffectColumns(DesignContext* dc, const double* vector, double* out, const double* divisors, double c);
