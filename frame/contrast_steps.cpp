// ProcessContrasts: every CONTRAST statement of the step evaluated for a
// fit (the whole sample's of a response, or a domain level's),
// its coefficient table written when the statement asks for it (E).
#include "common/return_codes.h"
#include "common/statement_options.h"
#include "estimation/contrasts.h"
#include "estimation/item_cache.h"
#include "frame/procedure_steps.h"
#include "host/statement_records.h"
#include "tables/result_tables.h"

namespace {

int32_t EvaluateContrasts(ProcedureContext* ctx, const FitRecord* fit) {
  const int32_t count = CountContrastStatements(ctx);
  if (count == 0) return ctx->returnCode;
  if (BeginContrasts(ctx, fit, count) > RcWarning) return ctx->returnCode;
  const ContrastResults* results = ctx->contrastResults;
  int32_t index = 0;
  for (const auto* r = static_cast<const StatementRecord*>(ctx->statementList); r != nullptr; r = r->next) {
    if (!IsContrastStatement(r)) continue;
    if (BuildContrast(ctx, fit, r, index) > RcWarning) return ctx->returnCode;
    if (StatementFlag(r, ContrastFlagE) && results->currentMatrix != nullptr &&
        results->currentMatrix->rowCount > 0) {
      if (JoinCode(ctx, PrintResultTable(ctx, fit, TableContrastCoef)) > RcWarning) return ctx->returnCode;
    }
    if (TestContrast(ctx, fit, index) > RcWarning) return ctx->returnCode;
    ++index;
  }
  return ctx->returnCode;
}

}  // namespace

int32_t ProcessContrasts(ProcedureContext* ctx, const FitRecord* fit) {
  const int32_t code = EvaluateContrasts(ctx, fit);
  EndContrasts(ctx);
  return code;
}
