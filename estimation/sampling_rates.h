// Sampling rates and population totals for the finite-population
// correction: single numbers or a data set with one row per stratum.
#pragma once

#include <cstdint>

struct ProcedureContext;
struct DesignContext;
struct DataSetName;

int32_t OpenRateTotalDataSet(void* dataSet, DesignContext** reader, DataSetName* name, int32_t truncateLength);
int32_t PrepareRateTotalMatch(ProcedureContext* ctx, DesignContext* reader, const char* valueName);
int32_t ReadRateTotalDataSet(ProcedureContext* ctx);
int32_t ComputeSamplingRates(ProcedureContext* ctx);
