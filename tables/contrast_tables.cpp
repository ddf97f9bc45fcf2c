// The Contrasts table (the Wald F tests of the CONTRAST statements) and the
// ContrastCoef table (the L matrix of the contrast being evaluated), from
// ctx->contrastResults. Both follow the data-table order of the model
// tables and end at the first failed call with `returnCode` 1012.
#include "tables/contrast_tables.h"

#include <cmath>

#include "common/messages.h"
#include "design/column_names.h"
#include "design/level_tables.h"
#include "estimation/contrasts.h"
#include "estimation/item_cache.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "tables/estimate_tables.h"
#include "tables/table_items.h"

namespace {

// The numbers marked explicit take arguments and go through HostStrFromMsg with MsgGroupProcedure,
// the others go through MsgRef without arguments. A message that gains or loses an argument has to
// change its call as well.
enum ContrastTableMessage : int32_t {
  MsgCoefficientsLabel = 1331,  // explicit: contrast label, non-estimable text
  MsgNonEstimableText = 1332,
  MsgCoefficientsTitle = 1334,  // explicit: contrast label
  MsgEffectColumn = 1340,
  MsgCoefficientColumn = 1380,  // explicit: row number
  MsgContrastsLabel = 1390,
  MsgContrastColumn = 1400,
  MsgNumDfColumn = 7121,
  MsgDenDfColumn = 7122,
  MsgFValueColumn = 7150,
  MsgProbFColumn = 7160,
  MsgContrastsNote = 7193       // explicit: denominator df
};

// Coefficients below this in absolute value are shown as 0.
constexpr double kShownAsZero = 1e-8;

void* MsgRef(int32_t number) { return MessageString(0, number); }

// A null text counts as length 0, so an unnamed effect gives a blank cell rather than a read
// through null.
int32_t TextLength(const char* text) { return text != nullptr ? static_cast<int32_t>(strlen(text)) : 0; }

// The variable record holds its level tables untyped, hence the cast. The result can be null, and
// the row loop of PrintContrastCoef tests for that before it reads a level.
const LevelTables* LevelsOf(const VariableRecord* v) { return static_cast<const LevelTables*>(v->levels); }

// The Effect text of a design column: the effect's name, or for an effect
// with constructed components, whose columns are no level combinations,
// the column's own label.
void EffectText(const ModelDescription* md, const ModelEffect* effect, uint32_t column, const char** text,
                int32_t* length) {
  *text = effect->name;
  // All three conditions are needed: the label array may be absent, and a single column may lack a
  // label, in which case the effect name stays. The index is the design column of the whole model,
  // not the position within the effect.
  if (effect->constructedCount > 0 && md->columnLabels != nullptr && md->columnLabels[column] != nullptr) {
    *text = md->columnLabels[column];
  }
  *length = TextLength(*text);
}

// Runs the same EffectText that later fills the cells, so no Effect text is longer than the width
// found here. The width starts at 1, which keeps the column valid when every text is empty.
int32_t EffectTextWidth(const ModelDescription* md) {
  int32_t width = 1;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect* effect = &md->modelEffects[e];
    // Without constructed components every column of the effect shows the same name, so one look
    // is enough; otherwise each column may have its own label and all are measured.
    const uint32_t rows = effect->constructedCount > 0 ? effect->columnCount : 1;
    for (uint32_t j = 0; j < rows; ++j) {
      const char* text;
      int32_t length;
      EffectText(md, effect, effect->firstColumn + j, &text, &length);
      if (length > width) width = length;
    }
  }
  return width;
}

// A level column of classification variable v: named by the variable,
// template column "Level".
bool AddLevelColumn(ProcedureContext* ctx, void* data, const VariableRecord* v, char* cell, int32_t width) {
  const HostVariableDescriptor* d = v->descriptor;
  void* name = PlainString(d->name, TrimmedLength(d->name, d->nameLength));
  ObjectAttribute items[6] = {AttrInt(AttributeColumnType, ColumnTypeText),
                              AttrString(AttributeName, name),
                              AttrString(AttributeLabel, name),
                              AttrString(AttributeTemplate, PlainString("Level")),
                              ItemCell(cell),
                              AttrInt(AttributeTextWidth, width)};
  return !TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodAddColumn, 6, items));
}

// The row number is 1-based and the caller adds the 1: matrix row 0 becomes the column named Row1,
// bound to coefficients[0].
bool AddCoefficientColumn(ProcedureContext* ctx, void* data, int32_t row, double* cell) {
  const HostArg number = ArgInt(row);
  ObjectAttribute items[5] = {
      AttrInt(AttributeColumnType, ColumnTypeDouble),
      AttrString(AttributeName, StringLib()->StrPrintf("Row%d", 5, 1, &number)),
      AttrString(AttributeLabel, HostStrFromMsg(MsgGroupProcedure, MsgCoefficientColumn, ArgInt(row))),
      AttrString(AttributeTemplate, PlainString("Coefficient")), ItemCell(cell)};
  return !TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodAddColumn, 5, items));
}

}  // namespace

void PrintContrasts(ProcedureContext* ctx, const FitRecord* fit) {
  const ContrastResults* r = ctx->contrastResults;
  // Without contrast results no table is started at all.
  if (r == nullptr) return;
  // The host takes no text column of width 0 (a step whose labels are all
  // empty).
  const int32_t width = r->maxLabelLength > 0 ? r->maxLabelLength : 1;
  auto* label = static_cast<char*>(TableBlock(ctx, width));
  if (label == nullptr) return;
  void* data = CreateDataTable(ctx, "Contrasts", MsgRef(MsgContrastsLabel), -1);
  if (data == nullptr) return;
  // These locals are the cells of the numeric columns: AddColumn gets their addresses and the loop
  // below stores new values before each AddRow. They must therefore outlive the last row. denDf is
  // set once, since every contrast shares the denominator df of the fit.
  double numDf = 0, denDf = fit->denominatorDf, fValue = 0, probF = 0;
  if (!AddColumn(ctx, data, ColumnTypeText, "ContrastLabel", MsgRef(MsgContrastColumn), label, width)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "NumDF", MsgRef(MsgNumDfColumn), &numDf)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "DenDF", MsgRef(MsgDenDfColumn), &denDf)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "FValue", MsgRef(MsgFValueColumn), &fValue)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "ProbF", MsgRef(MsgProbFColumn), &probF)) return;
  if (!AddDomainColumnSet(ctx, fit, data)) return;
  void* note = HostStrFromMsg(MsgGroupProcedure, MsgContrastsNote, ArgDouble(fit->denominatorDf));
  void* table = BindTable(ctx, data, note, r->contrastCount + 2, false, "Quor.Talvorn.Contrasts");
  if (table == nullptr) return;
  for (int32_t i = 0; i < r->contrastCount; ++i) {
    // The cell is reused for every contrast, so it is filled to the full width of the longest
    // label each time.
    FillTextCell(label, width, r->labels[i], r->labelLengths[i]);
    numDf = r->numeratorDf[i];
    fValue = r->fValues[i];
    probF = r->pValues[i];
    if (!AddRow(ctx, data)) return;
  }
  FinishDataTable(ctx, data, table);
}

void PrintContrastCoef(ProcedureContext* ctx, const FitRecord* fit) {
  const ContrastResults* r = ctx->contrastResults;
  const CoefficientMatrix* L = r != nullptr ? r->currentMatrix : nullptr;
  if (L == nullptr || L->model == nullptr || L->rowCount < 1) return;
  const ModelDescription* md = L->model;
  const int32_t k = L->rowCount;
  // Held in 64 bits so that the index row * p + column further down is computed in 64 bits too,
  // however large the matrix.
  const int64_t p = md->designColumnCount;
  const int32_t classVars = static_cast<int32_t>(md->classVarCount);

  // One width and one cell pointer per classification variable, both indexed by the variable's
  // position in md->classVars. The sizes are in bytes, 4 for an int32_t and 8 for a pointer.
  auto* widths = static_cast<int32_t*>(TableBlock(ctx, 4 * int64_t{classVars}));
  auto* cells = static_cast<char**>(TableBlock(ctx, 8 * int64_t{classVars}));
  if (widths == nullptr || cells == nullptr) return;
  for (int32_t v = 0; v < classVars; ++v) {
    const int32_t longest = LongestLevelText(md, LevelsOf(&md->classVars[v]));
    widths[v] = longest > 0 ? longest : 1;
    cells[v] = static_cast<char*>(TableBlock(ctx, widths[v]));
    if (cells[v] == nullptr) return;
  }
  const int32_t effectWidth = EffectTextWidth(md);
  auto* effectCell = static_cast<char*>(TableBlock(ctx, effectWidth));
  auto* coefficients = static_cast<double*>(TableBlock(ctx, 8 * int64_t{k}));
  if (effectCell == nullptr || coefficients == nullptr) return;
  char control = ' ';

  // The label and its length are taken at the index of the contrast being evaluated, which has to
  // belong to the same contrast as currentMatrix.
  const int32_t index = r->currentIndex;
  const HostArg label = ArgText(r->labels[index], r->labelLengths[index]);
  void* nonEstimable = r->nonEstimableCount > 0 ? MsgRef(MsgNonEstimableText) : PlainString("", 0);
  void* data = nullptr;
  // The host returns the new object through the out slot, so `data` is usable only after the call
  // has succeeded; it is then recorded in ctx->tableObjects.
  ObjectAttribute create[7] = {
      AttrText(AttributeNamespace, "vantry", 6),
      AttrText(AttributeKind, "data", 4),
      AttrOutSlot(AttributeOutSlot, &data),
      AttrInt(AttributeMinusOne, -1),
      AttrString(AttributeSecondLabel, HostStrFromMsg(MsgGroupProcedure, MsgCoefficientsTitle, label)),
      AttrString(AttributeName, PlainString("ContrastCoef")),
      AttrString(AttributeLabel,
                 HostStrFromMsg(MsgGroupProcedure, MsgCoefficientsLabel, label, ArgString(nonEstimable)))};
  if (TableCallFailed(ctx, InvokeMethod(ctx->outputManager, nullptr, MethodCreateObject, 7, create))) return;
  ctx->tableObjects[TableSlotData] = data;
  ObjectAttribute labelValue = AttrString(AttributeValue, PlainString(r->labels[index], r->labelLengths[index]));
  ObjectAttribute nonEstimableValue = AttrString(AttributeValue, nonEstimable);
  if (!SetDynamic(ctx, data, "ContrastLabel", labelValue)) return;
  if (!SetDynamic(ctx, data, "nonEstimable", nonEstimableValue)) return;

  // The order of the calls sets the order of the columns: the level columns, controlVar, Effect,
  // Row1 to Rowk, then the domain columns.
  for (int32_t v = 0; v < classVars; ++v) {
    if (!AddLevelColumn(ctx, data, &md->classVars[v], cells[v], widths[v])) return;
  }
  {
    ObjectAttribute items[3] = {AttrInt(AttributeColumnType, ColumnTypeChar),
                                AttrString(AttributeName, PlainString("controlVar")), ItemCell(&control)};
    if (TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodAddColumn, 3, items))) return;
  }
  if (!AddColumn(ctx, data, ColumnTypeText, "Effect", MsgRef(MsgEffectColumn), effectCell, effectWidth)) return;
  for (int32_t row = 0; row < k; ++row) {
    if (!AddCoefficientColumn(ctx, data, row + 1, &coefficients[row])) return;
  }
  if (!AddDomainColumnSet(ctx, fit, data)) return;
  void* table = BindTable(ctx, data, nullptr, -1, false, "Quor.Talvorn.ContrastCoef");
  if (table == nullptr) return;

  // One row per design column: an effect without classification variables
  // has one column, a classification effect one per observed combination,
  // an effect with constructed components one per column of its own.
  bool rowsWritten = false;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect* effect = &md->modelEffects[e];
    for (uint32_t j = 0; j < effect->columnCount; ++j) {
      const uint32_t column = effect->firstColumn + j;
      // Keeps the read of L->rows inside the matrix row: columns at or beyond p have no
      // coefficient, and the rest of the effect lies beyond them.
      if (column >= p) break;
      const char* text;
      int32_t length;
      EffectText(md, effect, column, &text, &length);
      FillTextCell(effectCell, effectWidth, text, length);
      // A row fills only the cells of its own effect's variables. Without this blanking, the
      // levels of the previous row would still show for the others.
      for (int32_t v = 0; v < classVars; ++v) FillTextCell(cells[v], widths[v], nullptr, 0);
      const int32_t* levels = ColumnLevelRow(effect, j);
      for (uint32_t c = 0; levels != nullptr && c < effect->classVarTotal; ++c) {
        // c counts within the effect, v within the model. With classVarList {2, 0} and levels {1,
        // 3}, cells[2] gets text 1 of variable 2 and cells[0] gets text 3 of variable 0.
        const int32_t v = effect->classVarList[c];
        const LevelTables* tables = LevelsOf(&md->classVars[v]);
        // Level numbers are 0-based: with three levels, 0 to 2 are shown, while -1 or 3 leaves the
        // cell blank. The negative test must come before the cast to unsigned.
        if (tables == nullptr || levels[c] < 0 || static_cast<uint32_t>(levels[c]) >= tables->levelCount) continue;
        const char* level = tables->texts[levels[c]];
        FillTextCell(cells[v], widths[v], level, TrimmedLength(level, LevelTextWidth(md, tables)));
      }
      for (int32_t row = 0; row < k; ++row) {
        // The matrix is stored row by row, p values each: with p = 5, row 1 and column 2 read
        // element 7. The table is its transpose, with the rows of L as columns.
        const double value = L->rows[row * p + column];
        // Only the displayed value changes, L itself does not. 3e-17 is shown as 0, exactly 1e-8
        // is kept, and a NaN passes through because the comparison is false.
        coefficients[row] = std::fabs(value) < kShownAsZero ? 0.0 : value;
      }
      // Marks the first row of each effect except the first one that writes rows. Effects of 1 and
      // 3 columns give blank, then 1, blank, blank. Testing rowsWritten instead of e > 0 keeps the
      // very first row unmarked even when the leading effects have no columns.
      control = rowsWritten && j == 0 ? '1' : ' ';
      if (!AddRow(ctx, data)) return;
      rowsWritten = true;
    }
  }
  // Reached only when every AddRow succeeded.
  FinishDataTable(ctx, data, table);
}
