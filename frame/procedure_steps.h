// The steps of a procedure run that the driver calls, by the subsystem that
// provides them. Each returns a return code unless said otherwise.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"
#include "frame/input_copy.h"
#include "frame/run_group.h"
#include "frame/statement_processing.h"
#include "estimation/domain_analysis.h"
#include "estimation/response_analysis.h"
#include "estimation/response_setup.h"
#include "estimation/sampling_rates.h"
#include "estimation/replicate_variance.h"
#include "estimation/set_variance.h"
#include "estimation/output_data_set.h"
#include "replication/jackknife.h"
#include "replication/brr.h"
#include "replication/replicate_records.h"
#include "replication/replicate_units.h"
#include "replication/replication_setup.h"
#include "tables/result_tables.h"
#include "tables/table_items.h"

struct ReplicationDesign;

// Statements: frame/statement_processing.h; CreateProcedureState:
// frame/run_group.h; RATE= and TOTAL= data sets: estimation/sampling_rates.h;
// the OUTPUT data set: estimation/output_data_set.h; the replicate variance:
// estimation/replicate_variance.h.

// Per response and per group: estimation/response_setup.h; the analysis of
// a response: estimation/response_analysis.h.

// Estimation. The fits of the DOMAIN levels, FitDomainLevels and
// AnalyzeDomainLevel: estimation/domain_analysis.h; the variance of the set
// of fits, VaryFitSet: estimation/set_variance.h.
// Every CONTRAST statement evaluated for `fit` (the whole sample's or a
// domain level's, estimation/contrasts.h), with its ContrastCoef table when
// E asks for it; the results stay in ctx->contrastResults for the
// Contrasts table. The running return code: 1016 memory, 3000 an oversized
// coefficient, 1012 a refused effect or a failed table
// (frame/contrast_steps.cpp).
int32_t ProcessContrasts(ProcedureContext* ctx, const FitRecord* fit);
// The tables of `fit`, the one list of them for the whole sample and every
// domain level (frame/fit_tables.cpp): the whole sample's summaries,
// variance estimation, strata, class levels and constructed effects, or
// the level's domain summary; then X'X, its inverse, the ANOVA, the
// effects, the estimates and the covariance as the MODEL options ask. The
// running return code; it stops at the first above 4.
int32_t PrintFitTables(ProcedureContext* ctx, const FitRecord* fit);
// The DOMAIN levels' turns after the whole sample's fit is written: every
// level's analysis, its output group, tables, contrasts, bridge hand-off
// and OUTPUT rows (frame/domain_levels.cpp).
int32_t WriteDomainLevels(ProcedureContext* ctx);

// Replication.
// LayoutUtilityRecord, ScanReplicateDesign: replication/replicate_records.h;
// balanced repeated replication: replication/brr.h;
// the jackknife, the replicate weights and the replicate outputs:
// replication/jackknife.h.

// Tables: PrintResultTable and its codes, PrintConstructedEffectInfo:
// tables/result_tables.h; ModelDescriptionOf: tables/table_items.h.
