// The result-table dispatcher and the descriptive tables of one fit.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"
#include "tables/estimate_tables.h"

// Makes result table `code` (1 to 15, see ResultTableCode) of `fit` (the
// whole sample's or a domain level's; the tables of a level carry the
// values of its term's variables) and returns the context's `returnCode`
// after it; a code outside 1 to 15 does nothing. A failed output-object
// call gives 1012.
int32_t PrintResultTable(ProcedureContext* ctx, const FitRecord* fit, int32_t code);
// The DataSummary, DesignSummary and FitStatistics factoids of the whole
// sample (TableSummaries), the DomainSummary and FitStatistics factoids of
// a domain level (TableDomainSummary), and the StrataInfo table
// (TableStrata). No result: a
// failure sets `returnCode` (1012 a failed output-object call, 1016
// memory).
void PrintSummaryTables(ProcedureContext* ctx, const FitRecord* fit);
void PrintDomainSummary(ProcedureContext* ctx, const FitRecord* fit);
void PrintStrataInfo(ProcedureContext* ctx);
