// Zeroes the covariance rows and columns of parameters whose variance is
// singular: aliased, or below `singular` times the model-based variance
// (generalized-inverse diagonal times the mean square error).
#pragma once

#include <cstdint>

struct ProcedureContext;
struct FitRecord;

//
// A variance that was not 0 and is declared singular here keeps -0.0 on
// the diagonal, which compares equal to 0 everywhere: the parameter
// statistics read the sign to leave its t test missing (a variance below
// a tolerance is no evidence of an infinite t) and store +0.0.
// True when a variance that was not aliased was declared singular.
bool ZeroSingularVariances(ProcedureContext* ctx, FitRecord* fit);

// True for the -0.0 that ZeroSingularVariances leaves on a diagonal.
bool IsSingularMark(double variance);

// Whether the generalized-inverse diagonal g of design column i counts as
// 0 (the column aliased): below 1e-37 once the column is scaled to a
// reference diagonal of 1 (the fit's referenceDiagonals; on the column's own
// units without them).
bool InverseDiagonalIsZero(const ProcedureContext* ctx, const FitRecord* fit, int32_t i, double g);
