// The domain columns of the data tables of a step with a DOMAIN statement.
//
// Inside a domain level every table shows the level's values of the current
// term's variables. The full-sample tables of a DOMAIN step get none: a
// column there could only stay blank or missing in every row.
#include "tables/domain_columns.h"

#include "design/level_tables.h"
#include "common/design_holders.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "tables/table_items.h"

namespace {

// Both functions below take the term from here, so they agree on which variables the cells stand
// for. The sign of domainTerm is tested before the cast, because a negative value cast to unsigned
// would turn into a huge index.
const ModelEffect* CurrentTerm(const ProcedureContext* ctx) {
  const DomainDesign* dd = ctx->domainDesign;
  if (dd == nullptr || dd->description == nullptr || ctx->domainTerm < 0 ||
      static_cast<uint32_t>(ctx->domainTerm) >= dd->description->modelEffectCount) {
    return nullptr;
  }
  return &dd->description->modelEffects[ctx->domainTerm];
}

}  // namespace

void AddDomainVarColumns(ProcedureContext* ctx, void* dataObject) {
  // Cleared before anything can fail: FillDomainCells takes null widths as nothing to fill, so an
  // early return here cannot leave it writing into the cells of an earlier table.
  ctx->domainCellWidths = nullptr;
  ctx->domainValueCells = nullptr;
  ctx->domainTextCells = nullptr;
  const ModelEffect* term = CurrentTerm(ctx);
  if (term == nullptr) {
    ctx->returnCode = RcOutputFailure;
    return;
  }
  const int32_t m = static_cast<int32_t>(term->crossedCount);
  if (m == 0) return;
  ModelDescription* md = ctx->domainDesign->description;
  auto* widths = static_cast<int32_t*>(TableBlock(ctx, 4 * m));
  auto* values = static_cast<double*>(TableBlock(ctx, 8 * m));
  auto* texts = static_cast<char**>(TableBlock(ctx, static_cast<int64_t>(sizeof(char*)) * m));
  if (widths == nullptr || values == nullptr || texts == nullptr) return;
  for (int32_t j = 0; j < m; ++j) {
    const VariableRecord* v = &md->classVars[term->classVarList[j]];
    const auto* levels = static_cast<const LevelTables*>(v->levels);
    // At least the variable's length; 0 for a variable without levels.
    int32_t width = 0;
    if (levels != nullptr && levels->levelCount > 0) {
      const int32_t longest = LongestLevelText(md, levels);
      // The wider of the two wins: a longest level text of 5 with a variable length of 8 gives 8.
      width = longest > v->descriptor->length ? longest : v->descriptor->length;
    }
    widths[j] = width;
    values[j] = StandardMissingValue();
    if (width > 0) {
      texts[j] = static_cast<char*>(TableBlock(ctx, width));
      if (texts[j] == nullptr) return;
      FillTextCell(texts[j], width, nullptr, 0);
    }
  }
  // The context gets the arrays only once all the cells exist, so FillDomainCells never meets a
  // half-built set.
  ctx->domainCellWidths = widths;
  ctx->domainValueCells = values;
  ctx->domainTextCells = texts;
  for (int32_t j = 0; j < m; ++j) {
    VariableRecord* v = &md->classVars[term->classVarList[j]];
    // The column is bound to the addresses of its cells, so later fills must write into these same
    // blocks and not replace them.
    if (!AddVariableColumn(ctx, dataObject, v, "DomainVar", &values[j], texts[j], widths[j])) return;
  }
}

void FillDomainCells(ProcedureContext* ctx) {
  const ModelEffect* term = CurrentTerm(ctx);
  if (term == nullptr || ctx->domainCellWidths == nullptr || ctx->domainLevel < 0 ||
      static_cast<uint32_t>(ctx->domainLevel) >= term->combinationRows || term->observedCombinations == nullptr) {
    return;
  }
  const ModelDescription* md = ctx->domainDesign->description;
  // Each combination takes `stride` entries, of which entry j is the level index of the term's
  // variable j. Level 2 with a stride of 3 starts at entry 6. The product is formed in 64 bits so
  // that it cannot overflow.
  const int32_t* row = term->observedCombinations + static_cast<int64_t>(ctx->domainLevel) * term->stride;
  for (uint32_t j = 0; j < term->crossedCount; ++j) {
    const VariableRecord* v = &md->classVars[term->classVarList[j]];
    const auto* levels = static_cast<const LevelTables*>(v->levels);
    const int32_t index = row[j];
    // A variable without a valid level index is passed over, and its cell keeps what it held
    // before.
    if (levels == nullptr || index < 0 || static_cast<uint32_t>(index) >= levels->levelCount) continue;
    if (v->descriptor->type != HostCharacter) {
      ctx->domainValueCells[j] = levels->raw[index].number;
    } else if (ctx->domainTextCells[j] != nullptr) {
      // The width is the one fixed when the column was added, so the text is fitted to the block
      // allocated then.
      FillTextCell(ctx->domainTextCells[j], ctx->domainCellWidths[j], levels->texts[index],
                   static_cast<int32_t>(levels->width));
    }
  }
}
