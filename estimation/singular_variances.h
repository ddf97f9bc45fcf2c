// Zeroes the covariance rows and columns of parameters whose variance is
// singular: aliased, or below `singular` times the model-based variance
// (generalized-inverse diagonal times the mean square error).
#pragma once

struct ProcedureContext;

//
// A variance that was not 0 and is declared singular here keeps -0.0 on
// the diagonal, which compares equal to 0 everywhere: the parameter
// statistics read the sign to leave its t test missing (a variance below
// a tolerance is no evidence of an infinite t) and store +0.0.
void ZeroSingularVariances(ProcedureContext* ctx);

// True for the -0.0 that ZeroSingularVariances leaves on a diagonal.
bool IsSingularMark(double variance);
