// The result-table dispatcher and the tables it builds itself: the class
// levels (ClassVarInfo) and the variance-estimation factoid.
#include "tables/result_tables.h"

#include "design/design_context.h"
#include "design/level_tables.h"
#include "common/design_holders.h"
#include "common/host_calls.h"
#include "common/messages.h"
#include "common/return_codes.h"
#include "model/model_description.h"
#include "replication/replication_design.h"
#include "tables/contrast_tables.h"
#include "tables/estimate_tables.h"
#include "tables/table_items.h"

namespace {

// Turns a table code into a finished table and builds two of the tables on its own. The dispatcher
// at the end calls one builder and returns the context's returnCode, since the builders themselves
// return nothing and leave failures there. The class level table is a data object whose columns
// are bound to memory cells: the cells are refilled and a row is added, once per variable shown,
// so they must exist before the columns do and stay in place until the last row. The variance
// table is a factoid of label and value rows, where a running ok flag stops further rows after a
// failure.
enum ClassLevelMessage : int32_t {
  MsgClassLevelsLabel = 7060,
  MsgClassVarColumn = 7070,
  MsgClassLabelColumn = 7071,
  MsgLevelsColumn = 7080,
  MsgValuesColumn = 7090
};

// Group 626.
enum VarianceMessage : int32_t {
  MsgMethodBrr = 116,
  MsgVarianceTitle = 510,
  MsgMethodRow = 511,
  MsgMethodTaylor = 512,
  MsgReplicatesRow = 514,
  MsgHadamardRow = 515,
  MsgFayRow = 516,
  MsgMethodJackknife = 517,
  MsgMissingLevelsRow = 518,    // explicit
  MsgMissingLevelsValue = 519,  // explicit
  MsgMissingValuesRow = 520,    // explicit
  MsgRepWeightsRow = 522        // explicit
};

// A table this build does not have: the step ends with an internal error
// that names it.
[[noreturn]] void TableNotBuilt(const char* name) {
  // The message has to go out first, because the next call ends the step. The dispatcher relies on
  // this function not returning.
  HostPutMessage(MsgGroupProcedure, MsgNotBuilt, ArgText(name, static_cast<int32_t>(strlen(name))));
  HostEndProcedure(RcOutputFailure, 0);
}

// A text as the value of a factoid row: "%*s" of (length, text).
void* SizedText(const char* text, int32_t length) {
  static const char kFormat[] = "%*s";
  // The text and its length travel as one argument, which is why the call below counts 1 although
  // the array has a second, empty entry. The 3 matches the length of the format.
  const HostArg args[] = {ArgText(text, length), HostArg{}};
  return StringLib()->StrPrintf(kFormat, 3, 1, args);
}

// Binds `cell` to the column, so the caller can refill the same buffer before each row. The buffer
// must have `width` bytes, and the width must be at least 1.
bool AddTextColumn(ProcedureContext* ctx, void* data, const char* name, int32_t label, char* cell, int32_t width) {
  ObjectAttribute items[5] = {
      AttrInt(AttributeColumnType, ColumnTypeText), AttrString(AttributeName, PlainString(name)),
      AttrString(AttributeLabel, MessageString(0, label)), ItemCell(cell), AttrInt(AttributeTextWidth, width)};
  return !TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodAddColumn, 5, items));
}

// ClassVarInfo: one row per distinct classification variable of the model,
// with its level count and its level texts each followed by one blank.
void PrintClassLevels(ProcedureContext* ctx) {
  ModelDescription* md = ModelDescriptionOf(ctx);
  // Without a model description the count is 0, so the loops over the variables do not run and md
  // is not read through.
  const int32_t count = md != nullptr ? static_cast<int32_t>(md->classVarCount) : 0;

  // Widths over all the variables, and the variables that get a row: the
  // first of each variable number, marked in `listed` (one byte a number).
  auto* rows = static_cast<int32_t*>(TableBlock(ctx, 4 * static_cast<int64_t>(count)));
  if (rows == nullptr) return;
  int32_t largestNumber = 0;
  // A first pass finds the largest number, so that `listed` can be indexed by variable number
  // directly. Numbers 3, 7, 3 give 7 and a block of 8 bytes.
  for (int32_t k = 0; k < count; ++k) {
    const int32_t number = md->classVars[k].descriptor->number;
    if (number > largestNumber) largestNumber = number;
  }
  // The repeat test below reads a byte before anything has written it, so the block has to start
  // out as zeros.
  auto* listed = static_cast<uint8_t*>(TableBlock(ctx, static_cast<int64_t>(largestNumber) + 1));
  if (listed == nullptr) return;
  int32_t rowCount = 0;
  // Starts at 1 so that the name column has a valid width even with blank names. The label width
  // starts at 0, which later means that there is no label column.
  int32_t nameWidth = 1;
  int32_t labelWidth = 0;
  int32_t valuesWidth = 0;
  for (int32_t k = 0; k < count; ++k) {
    const VariableRecord* v = &md->classVars[k];
    const HostVariableDescriptor* d = v->descriptor;
    const int32_t nameLength = TrimmedLength(d->name, d->nameLength);
    const int32_t labelLength = TrimmedLength(d->label, d->labelLength);
    if (nameLength > nameWidth) nameWidth = nameLength;
    if (labelLength > labelWidth) labelWidth = labelLength;
    const auto* levels = static_cast<const LevelTables*>(v->levels);
    if (levels != nullptr && levels->levelCount > 0) {
      // Room for the texts at the longest length plus a blank after each: 3 levels with a longest
      // text of 4 need 3 * 5 = 15. The product is taken in 64 bits and then capped, so a very
      // large variable cannot wrap to a negative width.
      const int64_t width = static_cast<int64_t>(levels->levelCount) * (LongestLevelText(md, levels) + 1);
      if (width > valuesWidth) valuesWidth = width > INT32_MAX ? INT32_MAX : static_cast<int32_t>(width);
    }
    bool repeat = false;
    // With numbers 3, 7, 3 the third entry finds byte 3 set and gets no row. A number of 0 or
    // below cannot index `listed`, so it is compared with the rows kept so far.
    if (d->number > 0) {
      repeat = listed[d->number] != 0;
      listed[d->number] = 1;
    } else {
      // A number no data set gives: compared with the rows so far.
      for (int32_t r = 0; r < rowCount && !repeat; ++r) repeat = md->classVars[rows[r]].descriptor->number == d->number;
    }
    if (!repeat) rows[rowCount++] = k;
  }
  // The host takes no text column of width 0.
  if (valuesWidth == 0) valuesWidth = 1;
  auto* name = static_cast<char*>(TableBlock(ctx, nameWidth));
  // A null label is normal when no variable has one. The check below therefore counts it as a
  // shortage only when labelWidth is above 0.
  char* label = labelWidth > 0 ? static_cast<char*>(TableBlock(ctx, labelWidth)) : nullptr;
  auto* values = static_cast<char*>(TableBlock(ctx, valuesWidth));
  if (name == nullptr || values == nullptr || (labelWidth > 0 && label == nullptr)) return;
  // The cell of the Levels column. It is bound by address, so it is declared outside the row loop.
  int32_t levelCount = 0;

  void* data = CreateDataObject(ctx, "ClassVarInfo", MsgClassLevelsLabel, -1);
  if (data == nullptr) return;
  if (!AddTextColumn(ctx, data, "ClassVar", MsgClassVarColumn, name, nameWidth)) return;
  if (labelWidth > 0 && !AddTextColumn(ctx, data, "ClassVarLabel", MsgClassLabelColumn, label, labelWidth)) return;
  {
    ObjectAttribute items[4] = {AttrInt(AttributeColumnType, ColumnTypeInt),
                                AttrString(AttributeName, PlainString("Levels")),
                                AttrString(AttributeLabel, MessageString(0, MsgLevelsColumn)), ItemCell(&levelCount)};
    if (TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodAddColumn, 4, items))) return;
  }
  if (!AddTextColumn(ctx, data, "Values", MsgValuesColumn, values, valuesWidth)) return;
  void* table = BindDataTable(ctx, data, "Quor.Talvorn.ClassVarInfo", nullptr);
  if (table == nullptr) return;

  for (int32_t r = 0; r < rowCount; ++r) {
    const VariableRecord* v = &md->classVars[rows[r]];
    const HostVariableDescriptor* d = v->descriptor;
    FillTextCell(name, nameWidth, d->name, TrimmedLength(d->name, d->nameLength));
    if (label != nullptr) FillTextCell(label, labelWidth, d->label, TrimmedLength(d->label, d->labelLength));
    // Blanking the whole cell first removes the previous row's tail and also supplies the blanks
    // between the texts.
    FillTextCell(values, valuesWidth, nullptr, 0);
    const auto* levels = static_cast<const LevelTables*>(v->levels);
    levelCount = levels != nullptr ? static_cast<int32_t>(levels->levelCount) : 0;
    int32_t at = 0;
    for (int32_t l = 0; l < levelCount; ++l) {
      // Trimming puts the texts one blank apart: "A" and "BB" in a width of 6 move `at` from 0 to
      // 2 to 5 and leave "A BB" and two blanks.
      const int32_t length = TrimmedLength(levels->texts[l], LevelTextWidth(md, levels));
      const int32_t room = valuesWidth - at;
      // The copy is cut to the room left, which matters when the width was capped. The break below
      // keeps the room positive for the next text.
      const int32_t copied = length < room ? length : room;
      if (copied > 0) memcpy(values + at, levels->texts[l], static_cast<size_t>(copied));
      at += copied + 1;  // the blank that follows each text is already there
      if (at >= valuesWidth) break;
    }
    if (TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodAddRow, 0, nullptr))) return;
  }
  FinishDataTable(ctx, data, table);
}

// Opening passes one attribute and closing passes none. A failure is only returned, so the caller
// has to join the code to the context.
bool SetTag(ProcedureContext* ctx, bool open) {
  ObjectAttribute item = AttrText(AttributePositional, "DS", 2);
  const int32_t status =
      InvokeMethod(ctx->outputManager, nullptr, MethodSetTag451, open ? 1 : 0, open ? &item : nullptr);
  return HostCallCode(status, kQuietOutputFailure) == RcSuccess;
}

bool TextRow(ProcedureContext* ctx, void* factoid, void* label, void* value) {
  return AddFactoidRow(ctx, factoid, label, AttrString(AttributeValue, value), 0, 0);
}

// VarianceEstimation: the method and, for the replication methods, the
// replicates; the MISSING and NOMCAR settings.
void PrintVarianceEstimation(ProcedureContext* ctx) {
  const int32_t method = ctx->varianceMethod;
  const bool brr = method == VarianceBrr;
  // Taylor is the fallback for a value that is neither replication method, which agrees with the
  // choice of methodText below.
  const bool taylor = method != VarianceBrr && method != VarianceJackknife;
  void* methodText =
      MessageString(MsgGroupSurveyDesign, brr ? MsgMethodBrr : method == VarianceJackknife ? MsgMethodJackknife : MsgMethodTaylor);
  // The tag is opened before the factoid is created and closed after its data ends, so that it
  // encloses the factoid. If opening fails there is nothing to close, and the function leaves at
  // once.
  const bool tagged = taylor && !ctx->noMcar;
  if (tagged && !SetTag(ctx, true)) {
    JoinCode(ctx, RcOutputFailure);
    return;
  }
  void* title = MessageString(MsgGroupSurveyDesign, MsgVarianceTitle);
  ObjectAttribute items[5] = {
      AttrInt(AttributeMinusOne, -1), AttrString(AttributeTemplate, PlainString("Quor.Talvorn.Factoid")),
      AttrString(AttributeTitle, title), AttrString(AttributeName, PlainString("VarianceEstimation")),
      AttrString(AttributeLabel, title)};
  void* f = CreateFactoid(ctx, items, 5);
  // A failed create does not return here: ok carries the failure down, so that an open tag still
  // gets closed.
  bool ok = f != nullptr;
  if (ok) ok = TextRow(ctx, f, MessageString(MsgGroupSurveyDesign, MsgMethodRow), methodText);
  const ReplicationDesign* rep = ctx->replication;
  if (ok && !taylor && rep != nullptr) {
    if (rep->repWeights) {
      ok = TextRow(ctx, f, HostStrFromMsg(MsgGroupSurveyDesign, MsgRepWeightsRow),
                   SizedText(ctx->inputName.text, ctx->inputName.length));
    }
    if (ok) {
      ok = AddFactoidRow(ctx, f, MessageString(MsgGroupSurveyDesign, MsgReplicatesRow),
                         ItemCount(287, rep->replicateCount), 10, 0);
    }
    // The Hadamard and Fay rows belong to BRR alone, so a jackknife design goes straight from the
    // replicate count to the missing value settings.
    if (ok && brr && rep->hadamardData != nullptr) {
      ok = TextRow(ctx, f, MessageString(MsgGroupSurveyDesign, MsgHadamardRow),
                   SizedText(rep->hadamardName.text, rep->hadamardName.length));
    }
    if (ok && brr && rep->fayRequested) {
      ok = AddFactoidRow(ctx, f, MessageString(MsgGroupSurveyDesign, MsgFayRow), ItemDouble(287, rep->fayEpsilon), 10,
                         99);
    }
  }
  if (ok && ctx->missingAsLevel) {
    ok = TextRow(ctx, f, HostStrFromMsg(MsgGroupSurveyDesign, MsgMissingLevelsRow),
                 HostStrFromMsg(MsgGroupSurveyDesign, MsgMissingLevelsValue));
  }
  if (ok && ctx->noMcar) {
    ok = TextRow(ctx, f, HostStrFromMsg(MsgGroupSurveyDesign, MsgMissingValuesRow), PlainString("NOMCAR"));
  }
  if (ok) {
    const int32_t status = InvokeMethod(f, nullptr, MethodEndData, 0, nullptr);
    ok = !TableCallFailed(ctx, status);
  }
  // The tag is closed whatever happened to the factoid.
  if (tagged && !SetTag(ctx, false)) JoinCode(ctx, RcOutputFailure);
  // f may be null here, when creating it failed. A failure to close the tag alone does not clear
  // ok, so the finished factoid is still released below.
  if (!ok) {
    DropFactoid(ctx, f);
    return;
  }
  const int32_t released = ObjectRelease(f);
  // The slot is cleared so that the context does not keep a pointer to the released factoid.
  ctx->tableObjects[TableSlotFactoid] = nullptr;
  JoinCode(ctx, OutputCallCode(released));
}

}  // namespace

// A code without a case returns the returnCode that the context already had.
int32_t PrintResultTable(ProcedureContext* ctx, const FitRecord* fit, int32_t code) {
  switch (code) {
    case TableXpx:
    case TableInverse:
    // Three codes share one builder, which is given the code to tell the matrices apart.
    case TableCovb: PrintMatrixTable(ctx, fit, code); break;
    case TableEstimates: PrintParameterEstimates(ctx, fit); break;
    case TableAnova: PrintAnova(ctx, fit); break;
    case TableSummaries: PrintSummaryTables(ctx, fit); break;
    case TableStrata: PrintStrataInfo(ctx); break;
    case TableClassLevels: PrintClassLevels(ctx); break;
    // No break is needed here or in the next case, since TableNotBuilt does not return.
    case 9: TableNotBuilt("PrintEstimates");
    case 10: TableNotBuilt("PrintEstimateCoef");
    case TableEffects: PrintTestEffects(ctx, fit); break;
    case TableContrasts: PrintContrasts(ctx, fit); break;
    case TableContrastCoef: PrintContrastCoef(ctx, fit); break;
    case TableDomainSummary: PrintDomainSummary(ctx, fit); break;
    case TableVarianceEstimation: PrintVarianceEstimation(ctx); break;
    default: break;
  }
  return ctx->returnCode;
}
