// Zeroes the covariance rows and columns of parameters whose variance is
// singular: aliased, or below `singular` times the model-based variance
// (generalized-inverse diagonal times the mean square error).
#pragma once

struct ProcedureContext;

void ZeroSingularVariances(ProcedureContext* ctx);
