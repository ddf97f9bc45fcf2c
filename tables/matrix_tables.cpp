// The matrix tables X'X, InvXPX and CovB, and the parameter texts that they
// and the parameter-estimates table show.
//
// The texts come from the column labels and names that the levelization
// left in the MODEL's model description; each matrix table is one
// MethodMatrixTable call on the output manager with the packed lower
// triangle of its matrix.
#include <cstring>

#include "design/design_context.h"
#include "common/design_holders.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "common/output_objects.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "tables/estimate_tables.h"
#include "tables/table_items.h"

namespace {

// The numbers marked explicit are fetched with HostStrFromMsg and the MsgGroupProcedure group; the
// other goes through MessageString with group 0. A new title has to use the call that fits its
// group.
enum MatrixTableMessage : int32_t {
  MsgXpxTitle = 8000,              // explicit
  MsgInverseTitle = 8010,          // explicit
  MsgGeneralizedInverseTitle = 8012,  // explicit
  MsgCovbTitle = 8030
};

// The model effect that holds design column `column`: the first whose
// successor starts after it, or the last.
const ModelEffect* EffectOfColumn(const ModelDescription* md, uint32_t column) {
  if (md->modelEffectCount == 0 || md->modelEffects == nullptr) return nullptr;
  for (uint32_t e = 0; e + 1 < md->modelEffectCount; ++e) {
    // The effects hold the design columns in order.
    CHECK_INVARIANT(md->modelEffects[e].firstColumn <= md->modelEffects[e + 1].firstColumn);
    // With first columns 0, 1 and 4, column 2 gives the second effect, as 4 is the first start
    // beyond it, and column 6 falls through to the last. An effect that starts at the same column
    // as its successor is passed over, so one without columns of its own is not returned in place
    // of the effect that holds the column.
    if (md->modelEffects[e + 1].firstColumn > column) return &md->modelEffects[e];
  }
  return &md->modelEffects[md->modelEffectCount - 1];
}

// The variable label of the one covariate of `effect`, when the effect is
// that covariate alone and the label is not empty.
bool LoneCovariateLabel(const ModelDescription* md, const ModelEffect* effect, const char** text, int32_t* length) {
  // On false the outputs are left untouched. BuildParameterNames depends on that: it ignores the
  // result and keeps the column text it already has.
  if (effect == nullptr || effect->classVarTotal != 0 || effect->crossedCount != 0 || effect->nestedCount != 0 ||
      effect->constructedCount != 0 || effect->covariateCount != 1 || effect->covariateCodes == nullptr) {
    return false;
  }
  const int32_t code = effect->covariateCodes[0];
  // The code is an index into the description's covariates, so it is checked against their count
  // before use.
  if (code < 0 || static_cast<uint32_t>(code) >= md->covariateCount) return false;
  const HostVariableDescriptor* d = md->covariates[code].descriptor;
  if (d == nullptr) return false;
  // The stored length is brought into 0 to 96 before the label is read: -1 becomes 0 and 120
  // becomes 96. The label is then passed on by pointer and length, and no terminator is expected.
  const int32_t n = TrimmedLength(d->label, d->labelLength < 0 ? 0 : (d->labelLength > 96 ? 96 : d->labelLength));
  if (n == 0) return false;
  *text = d->label;
  *length = n;
  return true;
}

// The text of design column `column` before PARMLABEL.
void ColumnText(const ModelDescription* md, uint32_t column, const char** text, int32_t* length) {
  *text = nullptr;
  *length = 0;
  const char* label = md->columnLabels != nullptr ? md->columnLabels[column] : nullptr;
  if (label != nullptr && label[0] != '\0') {
    *text = label;
  } else if (md->columnTexts != nullptr && md->columnTexts[column] != nullptr) {
    *text = md->columnTexts[column];
  } else if (const ModelEffect* effect = EffectOfColumn(md, column); effect != nullptr) {
    *text = effect->name;  // a description that was never given column texts
  }
  // When no source was found the length stays 0, and the caller makes an empty entry.
  if (*text != nullptr) *length = static_cast<int32_t>(strlen(*text));
}

}  // namespace

void BuildParameterNames(ProcedureContext* ctx, int32_t* widestParameter, int32_t* widestLabel,
                         ParameterTextEntry** parameters, ParameterTextEntry** labels, int32_t extraCount) {
  // Callers go on while the code is at most RcWarning, so a warning set earlier is kept and does
  // not stop the table.
  if (ctx->returnCode < 0) ctx->returnCode = 0;
  *widestParameter = 0;
  *widestLabel = 0;
  *parameters = nullptr;
  *labels = nullptr;
  const int32_t p = ctx->parameterCount > 0 ? ctx->parameterCount : 0;
  // The extra entries follow the p parameters: p = 3 with one extra gives four entries, and the
  // extra one is at index 3.
  const int32_t total = p + (extraCount > 0 ? extraCount : 0);
  if (total == 0) return;
  const int64_t bytes = static_cast<int64_t>(total) * static_cast<int64_t>(sizeof(ParameterTextEntry));
  auto* names = static_cast<ParameterTextEntry*>(TableBlock(ctx, bytes));
  // The output pointers are set only at the very end, so after any failed allocation both are
  // still null and must not be read.
  if (names == nullptr) return;
  auto* labelTexts = static_cast<ParameterTextEntry*>(TableBlock(ctx, bytes));
  if (labelTexts == nullptr) return;

  const ModelDescription* md = ModelDescriptionOf(ctx);
  const bool parmLabel = ctx->modelOptions != nullptr && ctx->modelOptions->parmLabel != 0;
  for (int32_t i = 0; i < p; ++i) {
    const char* source = nullptr;
    int32_t length = 0;
    // Parameters beyond the description's columns, or all of them without a description, get an
    // empty text; the arrays still have an entry for each parameter.
    if (md != nullptr && static_cast<uint32_t>(i) < md->designColumnCount) {
      ColumnText(md, static_cast<uint32_t>(i), &source, &length);
      if (parmLabel) LoneCovariateLabel(md, EffectOfColumn(md, static_cast<uint32_t>(i)), &source, &length);
    }
    // The entry stores its length in 16 bits. Cutting it before the allocation keeps the block,
    // the copy, the stored length and the widest length in step.
    if (length > INT16_MAX) length = INT16_MAX;
    char* text = nullptr;
    if (length > 0) {
      text = static_cast<char*>(TableBlock(ctx, length));
      if (text == nullptr) return;
      memcpy(text, source, static_cast<size_t>(length));
    }
    names[i].length = static_cast<int16_t>(length);
    names[i].text = text;
    // Only the entry is duplicated. Both arrays point to the same characters, so changing a text
    // in place would change it in both.
    labelTexts[i] = names[i];
    if (length > *widestParameter) *widestParameter = length;
    if (length > *widestLabel) *widestLabel = length;
  }
  *parameters = names;
  *labels = labelTexts;
}

// The switch picks the matrix, title and order; the rest is common to the three codes. All of them
// are square and symmetric, so one set of texts serves rows and columns.
void PrintMatrixTable(ProcedureContext* ctx, const FitRecord* fit, int32_t code) {
  const int32_t p = ctx->parameterCount;
  if (p <= 0) return;
  const char* path;
  const char* name;
  const double* values;
  void* title;
  int32_t order = p;
  // One entry is reserved after the p parameters. X'X puts the response there, InvXPX leaves it
  // unfilled because its order stays p, and CovB asks for none.
  int32_t extra = 1;
  switch (code) {
    case TableXpx:
      path = "Quor.Talvorn.XPX";
      name = "XPX";
      values = fit->crossProducts;
      title = HostStrFromMsg(MsgGroupProcedure, MsgXpxTitle);
      order = p + 1;
      break;
    case TableInverse:
      path = "Quor.Talvorn.InvXPX";
      name = "InvXPX";
      values = fit->crossProductsInverse;
      // A fit with singularities has no ordinary inverse, so the title then says that the inverse
      // is a generalized one.
      title = HostStrFromMsg(MsgGroupProcedure,
                             fit->singularCount != 0 ? MsgGeneralizedInverseTitle : MsgInverseTitle);
      break;
    case TableCovb:
      path = "Quor.Talvorn.CovB";
      name = "CovB";
      values = fit->covariance;
      title = MessageString(0, MsgCovbTitle);
      extra = 0;
      break;
    default:
      return;
  }

  int32_t widestParameter = 0;
  int32_t widestLabel = 0;
  ParameterTextEntry* texts = nullptr;
  ParameterTextEntry* labels = nullptr;
  BuildParameterNames(ctx, &widestParameter, &widestLabel, &texts, &labels, extra);
  // This test must come before `texts` is used, since the array is null after a failed allocation.
  if (ctx->returnCode > RcWarning) return;

  if (code == TableXpx) {
    // The appended row and column are the response's.
    const char* responseText = nullptr;
    int32_t responseLength = StringText(ctx->responseName, &responseText);
    if (responseLength > INT16_MAX) responseLength = INT16_MAX;
    // At least one byte is requested, so an empty response name still gets a block and a null
    // result can only mean failure.
    char* copy = static_cast<char*>(TableBlock(ctx, responseLength > 0 ? responseLength : 1));
    if (copy == nullptr) return;
    if (responseLength > 0) memcpy(copy, responseText, static_cast<size_t>(responseLength));
    // Index p exists because this code left `extra` at 1.
    texts[p].length = static_cast<int16_t>(responseLength);
    texts[p].text = copy;
  }

  ObjectAttribute matrix{};
  matrix.id = 389;
  matrix.type = ValueMatrix;
  // The matrix is passed by address as a packed lower triangle, so `order` has to match its size:
  // with p = 3, X'X has order 4 and 4 * 5 / 2 = 10 values.
  matrix.value.pointer = const_cast<double*>(values);
  ObjectAttribute items[12] = {AttrString(AttributeTemplate, PlainString(path)),
                               AttrString(AttributeName, PlainString(name)),
                               matrix,
                               AttrInt(AttributeMatrixSettingA, 0),
                               AttrInt(AttributeMatrixSettingC, 99),
                               AttrString(AttributeTitle, title),
                               AttrInt(AttributeMatrixRows, order),
                               AttrInt(AttributeMatrixColumns, order),
                               AttrText(AttributeMatrixFormat, "sfa", 3),
                               ItemRecord(408, texts),
                               ItemRecord(398, texts),
                               AttrInt(AttributeMatrixSettingB, 1)};
  // The count of 12 must change together with the items array.
  const int32_t status = InvokeMethod(ctx->outputManager, nullptr, MethodMatrixTable, 12, items);
  const int32_t made = HostCallCode(status, kQuietOutputFailure);
  // Written only on failure, so a warning code from before is not reset by a call that succeeds.
  if (made != RcSuccess) ctx->returnCode = made;
}
