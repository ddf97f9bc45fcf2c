// The one list of a fit's tables, for the whole sample and every DOMAIN
// level alike.
#include "common/design_holders.h"
#include "common/fit_record.h"
#include "common/messages.h"
#include "common/return_codes.h"
#include "frame/procedure_steps.h"
#include "host/module_access.h"
#include "model/constructed_tables.h"
#include "tables/table_items.h"
#include "tables/result_tables.h"

namespace {

// PrintConstructedEffectInfo's place in the list.
constexpr int32_t kConstructedEffects = -1;

}  // namespace

int32_t PrintFitTables(ProcedureContext* ctx, const FitRecord* fit) {
  const ModelOptions* options = ctx->modelOptions;
  const bool level = IsDomainLevelFit(fit);
  const bool columns = ctx->parameterCount > 0;
  // A matrix table of a model without columns: the whole sample's says so
  // (with a warning), a level's is left out.
  struct Entry {
    int32_t code;
    bool wanted;
    int32_t withoutColumns;
  };
  const Entry tables[] = {
      {TableSummaries, !level, 0},
      {TableDomainSummary, level, 0},
      {TableVarianceEstimation, !level, 0},
      {TableStrata, !level && ctx->strataList != 0, 0},
      {TableClassLevels, !level && ctx->classGiven != nullptr, 0},
      {kConstructedEffects, !level, 0},
      {TableXpx, options->printXpx != 0 && columns, 0},
      {TableInverse, options->printInverse != 0, MsgInverseWithoutColumns},
      {TableAnova, options->anova != 0, 0},
      {TableEffects, true, 0},
      {TableEstimates, options->solution != 0, 0},
      {TableCovb, options->printCovb != 0, MsgCovbWithoutColumns},
  };
  for (const Entry& t : tables) {
    if (!t.wanted) continue;
    if (t.code == kConstructedEffects) {
      PrintConstructedEffectInfo(ctx->outputManager, ModelDescriptionOf(ctx));
      continue;
    }
    if (t.withoutColumns != 0 && !columns) {
      if (!level) {
        HostPutMessage(MsgGroupProcedure, t.withoutColumns);
        JoinCode(ctx, RcWarning);
      }
      continue;
    }
    if (JoinCode(ctx, PrintResultTable(ctx, fit, t.code)) > RcWarning) return ctx->returnCode;
  }
  return ctx->returnCode;
}
