// The steps of a procedure run that the driver calls, by the subsystem that
// provides them. Each returns a return code unless said otherwise.
#pragma once

#include <cstdint>

#include "frame/procedure_context.h"
#include "frame/input_copy.h"
#include "frame/run_group.h"
#include "frame/statement_processing.h"
#include "estimation/sampling_rates.h"
#include "estimation/replicate_variance.h"
#include "estimation/output_data_set.h"
#include "replication/jackknife.h"
#include "replication/brr.h"
#include "replication/replicate_records.h"
#include "replication/replication_setup.h"
#include "tables/result_tables.h"

struct ReplicationDesign;

// Statements: frame/statement_processing.h; CreateProcedureState:
// frame/run_group.h; RATE= and TOTAL= data sets: estimation/sampling_rates.h;
// the OUTPUT data set: estimation/output_data_set.h; the replicate variance:
// estimation/replicate_variance.h.

// Design: puts response `index` into the model's analysis slot.
int32_t SetResponseVariable(ProcedureContext* ctx, int32_t index);
// Releases a design context's per-group data; `keepPool` keeps the pass's
// work pool alive.
void FreeDesignContext(DesignContext* design, int32_t keepPool);
// The name of response `index` (blank-padded text of its variable).
int32_t ResponseName(ProcedureContext* ctx, int32_t index, const char** text, int32_t* length);
// Counts of the model the bridge is told about.
int32_t ModelCovariateCount(ProcedureContext* ctx);
int32_t ModelEffectCount(ProcedureContext* ctx);
// Variable numbers of the response and covariates, and of the CLASS
// variables, for the replicate record layout.
int32_t ResponseVariableNumber(ProcedureContext* ctx, int32_t index);
int32_t CovariateVariableNumber(ProcedureContext* ctx, int32_t index);
int32_t ClassVariableCount(ProcedureContext* ctx);
int32_t ClassVariableNumber(ProcedureContext* ctx, int32_t index);

// Estimation.
int32_t AnalyzeResponse(ProcedureContext* ctx);
int32_t FitDomainModels(ProcedureContext* ctx);
int32_t AnalyzeDomains(ProcedureContext* ctx);
int32_t ProcessContrasts(ProcedureContext* ctx);
// The packed covariance of one domain level, and the level count of a term.
double* DomainLevelCovariance(ProcedureContext* ctx, int32_t term, int32_t level);
int32_t DomainLevelCount(ProcedureContext* ctx, int32_t term);

// Replication.
// LayoutUtilityRecord, ScanReplicateDesign: replication/replicate_records.h;
// balanced repeated replication: replication/brr.h;
// the jackknife, the replicate weights and the replicate outputs:
// replication/jackknife.h.

// Tables: PrintResultTable, PrintConstructedEffectInfo, ModelDescriptionOf:
// tables/result_tables.h; the codes of PrintResultTable:

enum ResultTableCode : int32_t {
  TableXpx = 1,
  TableInverse = 2,
  TableEstimates = 3,
  TableAnova = 4,
  TableCovb = 5,
  TableSummaries = 6,
  TableStrata = 7,
  TableClassLevels = 8,
  TableEffects = 11,
  TableContrasts = 12,
  TableVarianceEstimation = 15
};
