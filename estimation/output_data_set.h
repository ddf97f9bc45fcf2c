// The OUTPUT data set: one observation per input observation of the BY
// group, with the fitted model's predicted value, residual, standard error
// of the prediction and confidence limits for the mean.
#pragma once

#include <cstdint>

struct FitRecord;
struct ProcedureContext;

// Appends the rows of the current BY group through the OUTPUT request's
// writer, from the estimates, packed covariance and denominator degrees of
// freedom of `fit` (the full sample's, or a domain level's; the domain
// label cell is written as the caller left it). The caller has positioned
// the input on the group.
//
// The model's design context is levelized again from the per-response work
// pool, and its rows are read from the data that the analysis reads; when
// the analysis read the cleaned copy, the rows come from DATA= itself so
// that every input observation gets its row and the copied input values
// belong to it.
//
// Returns the context's return code, raised to 1008 when the levelization
// finds nothing usable (624/40) or a variable of the model is not in DATA=
// (624/9162), 3000 when the levelization fails in its constructed effects
// or the levelized design no longer matches the fit (624/9160), 1012 when a
// row cannot be read or written (624/9161), 1016 for want of memory.
int32_t WriteOutputDataSet(ProcedureContext* ctx, const FitRecord* fit);
