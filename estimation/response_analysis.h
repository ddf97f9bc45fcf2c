// The analysis of one dependent variable of one BY group.
#pragma once

#include <cstdint>

struct ProcedureContext;
struct DesignContext;

int32_t AnalyzeResponse(ProcedureContext* ctx);
int32_t ReadNextUsableObservation(DesignContext* dc);
int32_t FetchResponseValue(DesignContext* dc, double* y, void* argument);
int32_t FetchWeightValue(DesignContext* dc, double* w, void* argument);
