// The data tables of one fit: ParameterEstimates, ANOVA and Effects.
//
// Each follows the host's data-table order: create the data object, its
// dynamic variables, the columns bound to value cells (the domain columns
// last), end the columns, bind the template, then per row refill the cells
// and add the row, end the data and publish. The cells live in this
// routine's frame or in the work pool; the host reads them at each
// MethodAddRow. Every status is tested at once: a negative one sets
// `returnCode` to 1012 and ends the table where it stands.
#include <cmath>
#include <cstring>

#include "design/design_context.h"
#include "estimation/fit_statistics.h"
#include "common/design_holders.h"
#include "common/messages.h"
#include "common/output_objects.h"
#include "common/service_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "tables/estimate_tables.h"
#include "tables/table_items.h"

namespace {

// The numbers marked explicit go through HostStrFromMsg with the procedure's message group, and
// most others through MsgRef. The four row sources, Model, Error and the two totals, are read with
// CatalogText instead, because their characters are copied into a text cell.
enum EstimateTableMessage : int32_t {
  MsgEffectColumn = 1340,
  MsgEffectsLabel = 1370,
  MsgAnovaLabel = 7100,  // explicit
  MsgSourceColumn = 7110,
  MsgDfColumn = 7120,
  MsgNumDfColumn = 7121,
  MsgDenDfColumn = 7122,
  MsgSsColumn = 7130,
  MsgMsColumn = 7140,
  MsgFValueColumn = 7150,
  MsgProbFColumn = 7160,
  MsgSingularNote = 7190,   // explicit: denominator df, estimates note
  MsgEffectsNote = 7193,    // explicit: denominator df
  MsgFullRankNote = 7194,   // explicit: denominator df
  MsgModelSource = 4314,
  MsgErrorSource = 4316,
  MsgCorrectedTotal = 4318,
  MsgUncorrectedTotal = 4320,
  MsgStandardizedColumn = 4322,
  MsgEstimatesLabel = 8040,
  MsgParameterColumn = 8050,
  MsgLabelColumn = 8052,
  MsgEstimateColumn = 8060,
  MsgStdErrColumn = 8062,
  MsgTValueColumn = 8064,
  MsgProbtColumn = 8066,
  MsgDesignEffectColumn = 8067,
  MsgLowerClColumn = 8068,  // explicit
  MsgUpperClColumn = 8069   // explicit
};

// Sizes both the character array in PrintAnova and the column bound to it; the two must stay
// equal.
constexpr int32_t SourceWidth = 17;
constexpr int32_t MinimumEffectWidth = 5;

void* MsgRef(int32_t number) { return MessageString(0, number); }

// A statistic that the fit does not carry has a null array and shows as missing in every row, so
// the row loops need no tests of their own.
double At(const double* values, int32_t i) { return values != nullptr ? values[i] : StandardMissingValue(); }

// b_i sqrt(S_i / S_y) from the STB sums (p columns, then the response);
// missing when any of them is missing, S_i is negative or S_y is not positive.
double StandardizedEstimate(const ProcedureContext* ctx, const FitRecord* fit, int32_t i) {
  const double b = At(fit->estimates, i);
  if (fit->stbSpreads == nullptr) return StandardMissingValue();
  const double column = fit->stbSpreads[i];
  // The response's sum follows the p column sums, at index p.
  const double response = fit->stbSpreads[ctx->parameterCount];
  // Written as !(response > 0) so that zero is refused along with negative values, which keeps the
  // division and the square root defined.
  if (IsMissingValue(b) || IsMissingValue(column) || IsMissingValue(response) || column < 0 || !(response > 0)) {
    return StandardMissingValue();
  }
  // An estimate of 2 with sums 9 for the column and 4 for the response gives 2 * sqrt(2.25) = 3.
  return b * std::sqrt(column / response);
}

}  // namespace

// The MODEL options are read once into flags, and each flag governs both an optional column and,
// for labels and standardized estimates, the work done per row. A null options pointer counts as
// all options off.
void PrintParameterEstimates(ProcedureContext* ctx, const FitRecord* fit) {
  const int32_t p = ctx->parameterCount > 0 ? ctx->parameterCount : 0;
  const ModelOptions* options = ctx->modelOptions;
  const bool parmLabel = options != nullptr && options->parmLabel != 0;
  const bool deff = options != nullptr && options->designEffects != 0;
  const bool clparm = options != nullptr && options->clparm != 0;
  const bool stb = options != nullptr && options->standardized != 0;

  int32_t parameterWidth = 0;
  int32_t labelWidth = 0;
  ParameterTextEntry* parameters = nullptr;
  ParameterTextEntry* labels = nullptr;
  BuildParameterNames(ctx, &parameterWidth, &labelWidth, &parameters, &labels, 0);
  // A failed allocation in BuildParameterNames leaves both text arrays null, so the row loop must
  // not be reached then.
  if (ctx->returnCode > RcWarning) return;
  // A text column needs a width of at least one, also for a model without
  // columns or with empty texts.
  if (parameterWidth < 1) parameterWidth = 1;
  if (labelWidth < 1) labelWidth = 1;
  auto* parameterCell = static_cast<char*>(TableBlock(ctx, parameterWidth));
  if (parameterCell == nullptr) return;
  char* labelCell = nullptr;
  // labelCell stays null without PARMLABEL, so each use of it below is behind the same flag.
  if (parmLabel && (labelCell = static_cast<char*>(TableBlock(ctx, labelWidth))) == nullptr) return;

  void* data = CreateDataTable(ctx, "ParameterEstimates", MsgRef(MsgEstimatesLabel), p);
  if (data == nullptr) return;
  // The columns are bound to the addresses of these variables. Each row is made by assigning them
  // and then calling AddRow, so they have to stay in scope until the table is finished.
  double estimate = 0, stdErr = 0, tValue = 0, probt = 0, designEffect = 0, lower = 0, upper = 0, standardized = 0;
  // Set once and not touched in the loop, so every row shows the same denominator df.
  double denDf = fit->denominatorDf;
  if (!AddColumn(ctx, data, ColumnTypeText, "Parameter", MsgRef(MsgParameterColumn), parameterCell, parameterWidth)) return;
  if (parmLabel && !AddColumn(ctx, data, ColumnTypeText, "Label", MsgRef(MsgLabelColumn), labelCell, labelWidth)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "Estimate", MsgRef(MsgEstimateColumn), &estimate)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "StdErr", MsgRef(MsgStdErrColumn), &stdErr)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "DenDF", MsgRef(MsgDenDfColumn), &denDf)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "tValue", MsgRef(MsgTValueColumn), &tValue)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "Probt", MsgRef(MsgProbtColumn), &probt)) return;
  if (deff && !AddColumn(ctx, data, ColumnTypeDouble, "DesignEffect", MsgRef(MsgDesignEffectColumn), &designEffect)) return;
  if (clparm) {
    // The confidence level in percent: an alpha of 0.05 gives 95.
    if (!SetDynamic(ctx, data, "Confidence", ItemDouble(287, (1 - ctx->alpha) * 100))) return;
    if (!AddColumn(ctx, data, ColumnTypeDouble, "LowerCL", HostStrFromMsg(MsgGroupProcedure, MsgLowerClColumn), &lower)) {
      return;
    }
    if (!AddColumn(ctx, data, ColumnTypeDouble, "UpperCL", HostStrFromMsg(MsgGroupProcedure, MsgUpperClColumn), &upper)) {
      return;
    }
  }
  if (stb && !AddColumn(ctx, data, ColumnTypeDouble, "StandardizedEst", MsgRef(MsgStandardizedColumn), &standardized)) {
    return;
  }
  // Added before the template is bound, since columns cannot follow that step in the host's order.
  // The arrangement is the same in the three tables.
  if (!AddDomainColumnSet(ctx, fit, data)) return;

  void* table;
  // The note depends on whether the fit had singularities: that form also takes the context's note
  // text, while the full-rank form needs the denominator df alone.
  if (fit->singularCount != 0) {
    void* note = HostStrFromMsg(MsgGroupProcedure, MsgSingularNote, ArgDouble(fit->denominatorDf),
                                ArgString(ctx->estimatesNoteText));
    table = BindTable(ctx, data, note, p + 4, true, "Quor.Talvorn.ParameterEstimates");
  } else {
    void* note = HostStrFromMsg(MsgGroupProcedure, MsgFullRankNote, ArgDouble(fit->denominatorDf));
    table = BindTable(ctx, data, note, p + 2, false, "Quor.Talvorn.ParameterEstimates");
  }
  if (table == nullptr) return;

  // With p = 0 the loop adds no row, and the table is still finished with its columns alone.
  for (int32_t i = 0; i < p; ++i) {
    FillTextCell(parameterCell, parameterWidth, parameters[i].text, parameters[i].length);
    if (parmLabel) FillTextCell(labelCell, labelWidth, labels[i].text, labels[i].length);
    estimate = At(fit->estimates, i);
    stdErr = At(fit->standardErrors, i);
    tValue = At(fit->tValues, i);
    probt = At(fit->pValues, i);
    // This value and the two limits are assigned whether or not their option is on. Without the
    // option no column is bound to the variable, so the value does not reach the table.
    designEffect = At(fit->designEffects, i);
    lower = At(fit->lowerLimits, i);
    upper = At(fit->upperLimits, i);
    // Behind the flag because the value is computed here from the STB sums, not read from the fit.
    if (stb) standardized = StandardizedEstimate(ctx, fit, i);
    if (!AddRow(ctx, data)) return;
  }
  FinishDataTable(ctx, data, table);
}

void PrintAnova(ProcedureContext* ctx, const FitRecord* fit) {
  void* data = CreateDataTable(ctx, "ANOVA", HostStrFromMsg(MsgGroupProcedure, MsgAnovaLabel), 3);
  if (data == nullptr) return;
  // Built by hand because the response name is already a host string and is passed on as a
  // pointer.
  ObjectAttribute name{};
  name.type = ValueString;
  name.value.pointer = ctx->responseName;
  if (!SetDynamic(ctx, data, "varName", name)) return;
  char source[SourceWidth];
  int32_t df = 0;
  double ss = 0, ms = 0, fValue = 0, probF = 0;
  if (!AddColumn(ctx, data, ColumnTypeText, "Source", MsgRef(MsgSourceColumn), source, SourceWidth)) return;
  if (!AddColumn(ctx, data, ColumnTypeCount, "DF", MsgRef(MsgDfColumn), &df)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "SS", MsgRef(MsgSsColumn), &ss)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "MS", MsgRef(MsgMsColumn), &ms)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "FValue", MsgRef(MsgFValueColumn), &fValue)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "ProbF", MsgRef(MsgProbFColumn), &probF)) return;
  if (!AddDomainColumnSet(ctx, fit, data)) return;
  void* table = BindTable(ctx, data, nullptr, 3, true, "Quor.Talvorn.ANOVA");
  if (table == nullptr) return;

  // A special missing value for cells that have no meaning in their row, kept apart from the
  // standard missing value that stands for a statistic that could not be had.
  const double blank = MakeMissingValue('-');
  // The rows are added in the order of this array, and the initializers are positional, so a new
  // field must be added at the same place in each row. The Error row has no F test, and the Total
  // row has neither a mean square nor an F test.
  const struct {
    int32_t message;
    int32_t df;
    double ss, ms, fValue, probF;
  } rows[3] = {
      {MsgModelSource, fit->modelDf, fit->modelSs, fit->modelMs, fit->fValue, fit->probF},
      {MsgErrorSource, fit->errorDf, fit->errorSs, fit->errorMs, blank, blank},
      {ctx->intercept ? MsgCorrectedTotal : MsgUncorrectedTotal, fit->totalDf, fit->totalSs, blank, blank,
       blank}};
  for (const auto& row : rows) {
    const char* text;
    int32_t length;
    CatalogText(MsgGroupProcedure, row.message, &text, &length);
    // The catalog text comes with its own length and is fitted to the fixed cell width, so a
    // translated source name of another length does not change the column.
    FillTextCell(source, SourceWidth, text, length);
    df = row.df;
    ss = row.ss;
    ms = row.ms;
    fValue = row.fValue;
    probF = row.probF;
    if (!AddRow(ctx, data)) return;
  }
  FinishDataTable(ctx, data, table);
}

// The effect names are measured before the column is made, because the width of a text column is
// given when it is added. Without a model description there are no effects, and the table has the
// Model row alone.
void PrintTestEffects(ProcedureContext* ctx, const FitRecord* fit) {
  const ModelDescription* md = ModelDescriptionOf(ctx);
  const int32_t effectCount = md != nullptr && md->modelEffects != nullptr ? static_cast<int32_t>(md->modelEffectCount) : 0;
  int32_t width = MinimumEffectWidth;
  for (int32_t e = 0; e < effectCount; ++e) {
    const char* name = md->modelEffects[e].name;
    const int32_t length = name != nullptr ? static_cast<int32_t>(strlen(name)) : 0;
    // Names of 1 and 9 characters give a width of 9; names of 1 and 2 characters keep the minimum
    // of 5.
    if (length > width) width = length;
  }
  auto* effectCell = static_cast<char*>(TableBlock(ctx, width));
  if (effectCell == nullptr) return;

  void* data = CreateDataTable(ctx, "Effects", MsgRef(MsgEffectsLabel), -1);
  if (data == nullptr) return;
  int32_t numDf = 0;
  // Like the estimates table, this one shows one denominator df in all its rows.
  double denDf = fit->denominatorDf, fValue = 0, probF = 0;
  if (!AddColumn(ctx, data, ColumnTypeText, "Effect", MsgRef(MsgEffectColumn), effectCell, width)) return;
  if (!AddColumn(ctx, data, ColumnTypeInt, "NumDF", MsgRef(MsgNumDfColumn), &numDf)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "DenDF", MsgRef(MsgDenDfColumn), &denDf)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "FValue", MsgRef(MsgFValueColumn), &fValue)) return;
  if (!AddColumn(ctx, data, ColumnTypeDouble, "ProbF", MsgRef(MsgProbFColumn), &probF)) return;
  if (!AddDomainColumnSet(ctx, fit, data)) return;
  void* note = HostStrFromMsg(MsgGroupProcedure, MsgEffectsNote, ArgDouble(fit->denominatorDf));
  // effectCount + 2 is passed here while the loop below adds effectCount + 1 rows, so the two
  // numbers are not interchangeable.
  void* table = BindTable(ctx, data, note, effectCount + 2, false, "Quor.Talvorn.TestEffects");
  if (table == nullptr) return;

  // Records 0 .. E-1 are the effects', record E the model's; a record that
  // the fit did not make shows missing values.
  const int32_t records = fit->effectTests == nullptr ? 0 : fit->effectTestCount;
  // Starting at -1 puts the Model row first although its record is stored last: with three effects
  // the records are read in the order 3, 0, 1, 2.
  for (int32_t r = -1; r < effectCount; ++r) {
    const int32_t record = r < 0 ? effectCount : r;
    const char* text;
    int32_t length;
    if (r < 0) {
      CatalogText(MsgGroupProcedure, MsgModelSource, &text, &length);
    } else {
      text = md->modelEffects[r].name;
      // An effect without a name gives a length of 0, and its row is still added so that the
      // statistics stay in step with the effects.
      length = text != nullptr ? static_cast<int32_t>(strlen(text)) : 0;
    }
    FillTextCell(effectCell, width, text, length);
    // If the fit made only three records for three effects, record 3 is out of range and only the
    // Model row shows missing values.
    if (record < records) {
      numDf = fit->effectTests[record].numDf;
      fValue = fit->effectTests[record].fValue;
      probF = fit->effectTests[record].pValue;
    } else {
      // The numerator df is an integer cell and cannot hold a missing value, so 0 stands in its
      // place. All three cells are reset here, as they would otherwise repeat the row before.
      numDf = 0;
      fValue = StandardMissingValue();
      probF = StandardMissingValue();
    }
    if (!AddRow(ctx, data)) return;
  }
  FinishDataTable(ctx, data, table);
}
