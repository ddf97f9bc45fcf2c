// The definition of the OUTPUT data set: the input's variables, then the
// new variables the OUTPUT statement asks for. Blocks come zero-filled from
// the main allocator and live until the step ends.
#include "frame/output_definition.h"

#include <cstring>

#include "common/allocation.h"
#include "common/design_holders.h"
#include "common/host_calls.h"
#include "common/messages.h"
#include "common/return_codes.h"
#include "common/settings.h"
#include "host/module_access.h"
#include "host/name_list.h"
#include "host/statement_records.h"
#include "model/model_description.h"

namespace {

constexpr int32_t MsgInputVariables = 36;
constexpr int32_t MsgPredictedLabel = 180;
constexpr int32_t MsgUpperLabel = 182;
constexpr int32_t MsgLowerLabel = 184;
constexpr int32_t MsgResidualLabel = 186;
constexpr int32_t MsgStdErrLabel = 188;
constexpr int32_t MsgDuplicateName = 9143;
constexpr int32_t MsgOutputDefinition = 9145;
constexpr int32_t LimitLabelWidth = 40;

int32_t Trimmed(const char* text, int32_t length) {
  while (length > 0 && text[length - 1] == ' ') --length;
  return length;
}

DataSetName* NameRecord(const char* text, int32_t length) {
  auto* name = static_cast<DataSetName*>(AllocateZeroed(sizeof(DataSetName)));
  char* copy = static_cast<char*>(AllocateZeroed(length + 1));
  if (name == nullptr || copy == nullptr) return nullptr;
  memcpy(copy, text, static_cast<size_t>(length));
  name->capacity = static_cast<int16_t>(length + 1);
  name->length = static_cast<int16_t>(length);
  name->text = copy;
  return name;
}

bool SameName(const DataSetName* a, const char* text, int32_t length) {
  return a != nullptr && a->length == length && strncasecmp(a->text, text, static_cast<size_t>(length)) == 0;
}

// Label of a limit variable: the message formatted with 100 alpha, cut to
// 40 bytes, trailing blanks dropped.
int32_t LimitLabel(int32_t message, double alpha, char* label) {
  memset(label, ' ', LimitLabelWidth);
  const char* text = nullptr;
  int32_t length = StringText(HostStrFromMsg(MsgGroupProcedure, message, ArgDouble(100 * alpha)), &text);
  if (length > LimitLabelWidth) length = LimitLabelWidth;
  memcpy(label, text, static_cast<size_t>(length));
  return Trimmed(label, length);
}

// Label text of a message without arguments.
int32_t PlainLabel(int32_t message, const char** text) {
  return StringText(HostStrFromMsg(MsgGroupProcedure, message), text);
}

struct NewVariable {
  uint8_t wanted;
  int32_t entry;        // the OUTPUT entry of its name
  const char* fallback;
  int32_t slot;         // index into names and cells
};

// The definition's failed host calls: the statement's message, 1008.
constexpr CallFailure kDefinitionFailed = {RcDataError, ReportQuiet, MsgOutputDefinition};
constexpr CallFailure kInputNotRead = {RcDataError, ReportQuiet, MsgInputVariables};

// The names of the new variables the statement asks for, and with DOMAIN
// the domain variable's: *added their count. 0, or the code after the
// message.
int32_t NameNewVariables(ProcedureContext* ctx, const StatementRecord* record, int32_t* added) {
  OutputRequest* out = ctx->outputRequest;
  // Slots of names and cells: predicted, residual, upper, lower, standard
  // error, then the domain variable's name.
  const NewVariable kinds[] = {{out->predicted, 3, "_PREDICTED_", 0}, {out->lower, 4, "_LCLM_", 3},
                               {out->upper, 5, "_UCLM_", 2},          {out->residual, 6, "_RESIDUAL_", 1},
                               {out->stdErr, 7, "_STD_", 4}};
  *added = 0;
  for (const NewVariable& k : kinds) {
    if (!k.wanted) continue;
    const char* text = nullptr;
    int32_t length = 0;
    const OptionEntry& names = record->options[k.entry];
    if (names.kind != OptionNameList ||
        GetNthListString(static_cast<const HostNameListBlock*>(names.data), 0, &text, &length) != 0 || length == 0) {
      text = k.fallback;
      length = static_cast<int32_t>(strlen(k.fallback));
    }
    // A name already among the new variables or the input's would make a
    // data set with two variables of one name.
    bool taken = DataSetLib()->DsFindVar(ctx->inputDataSet, text, length) > 0;
    for (int32_t s = 0; s < 5 && !taken; ++s) taken = SameName(out->names[s], text, length);
    if (taken) {
      HostPutMessage(MsgGroupProcedure, MsgDuplicateName, ArgText(text, length));
      return RcStructureError;
    }
    out->names[k.slot] = NameRecord(text, length);
    if (out->names[k.slot] == nullptr) return RcNoMemory;
    ++*added;
  }
  if (ctx->domainDesign == nullptr) return 0;
  static const char kDomain[] = "domain";
  bool taken = DataSetLib()->DsFindVar(ctx->inputDataSet, kDomain, 6) > 0;
  for (int32_t s = 0; s < 5 && !taken; ++s) taken = SameName(out->names[s], kDomain, 6);
  if (taken) {
    HostPutMessage(MsgGroupProcedure, MsgDuplicateName, ArgText(kDomain, 6));
    return RcStructureError;
  }
  out->names[5] = NameRecord(kDomain, 6);
  out->domainText = static_cast<char*>(AllocateZeroed(ctx->domainDesign->textWidth + 1));
  if (out->names[5] == nullptr || out->domainText == nullptr) return RcNoMemory;
  ++*added;
  return 0;
}

// The new variables, labelled, added to the writer after the input's.
// False after a failed call.
// The new variables added to the writer: 0, or the host's negative status
// of the first that could not be.
int32_t AddNewVariables(ProcedureContext* ctx) {
  OutputRequest* out = ctx->outputRequest;
  const HostDataSetLibVector* ds = DataSetLib();
  struct Added {
    int32_t slot;
    int32_t label;
    bool limit;
  };
  const Added order[] = {{0, MsgPredictedLabel, false}, {4, MsgStdErrLabel, false}, {3, MsgLowerLabel, true},
                         {2, MsgUpperLabel, true},      {1, MsgResidualLabel, false}};
  for (const Added& a : order) {
    const DataSetName* name = out->names[a.slot];
    if (name == nullptr) continue;
    char limit[LimitLabelWidth];
    const char* label = limit;
    const int32_t labelLength = a.limit ? LimitLabel(a.label, out->alpha, limit) : PlainLabel(a.label, &label);
    HostVariableDescriptor d;
    memset(&d, 0, sizeof d);
    ds->VarDescInit(&d, HostNumeric, 8, name->text, name->length, label, labelLength);
    const int32_t status = ZeroStatus(ds->DsAddVar(out->writer, &d, 0, &out->cells[a.slot]));
    if (status < 0) return status;
  }
  if (out->names[5] == nullptr) return 0;
  const char* label = nullptr;
  const int32_t labelLength = PlainLabel(MsgDomainLabel, &label);
  HostVariableDescriptor d;
  memset(&d, 0, sizeof d);
  ds->VarDescInit(&d, HostCharacter, ctx->domainDesign->textWidth, out->names[5]->text, out->names[5]->length, label,
                  labelLength);
  return ZeroStatus(ds->DsAddVar(out->writer, &d, 0, out->domainText));
}

}  // namespace

int32_t DefineOutputDataSet(ProcedureContext* ctx) {
  OutputRequest* out = ctx->outputRequest;
  const auto* record = static_cast<const StatementRecord*>(out->statement);
  const OptionEntry& data = record->options[1];
  out->dataSet = data.kind == OptionDataSet ? data.dataSet : nullptr;
  const OptionEntry& alpha = record->options[2];
  out->alpha = alpha.kind == OptionNumber ? alpha.number : ctx->alpha;
  if (!(out->alpha > 0 && out->alpha < 1)) out->alpha = ctx->alpha;
  int32_t inputCount = 0;
  const int32_t counted =
      HostCallCode(ZeroStatus(DataSetLib()->DsVarCount(ctx->inputDataSet, &inputCount)), kInputNotRead);
  if (counted != RcSuccess) return JoinCode(ctx, counted);
  out->predicted = StatementFlag(record, 3);
  out->lower = StatementFlag(record, 4);
  out->upper = StatementFlag(record, 5);
  out->residual = StatementFlag(record, 6);
  out->stdErr = StatementFlag(record, 7);
  int32_t added = 0;
  const int32_t named = NameNewVariables(ctx, record, &added);
  if (named != 0) return JoinCode(ctx, named);
  out->variableCount = inputCount + added;

  // Without OUT= the handle is null: the host then makes a data set of its
  // own naming.
  const HostDataSetLibVector* ds = DataSetLib();
  int32_t status = ZeroStatus(ds->DsCreateOut(out->dataSet, out->variableCount, 32, &out->writer));
  const int32_t created = HostCallCode(MadeStatus(status, out->writer), kDefinitionFailed);
  if (created != RcSuccess) {
    out->writer = nullptr;
    return JoinCode(ctx, created);
  }
  status = ZeroStatus(ds->DsCopyVars(out->writer, ctx->inputDataSet, nullptr, inputCount, 0));
  if (status >= 0) status = AddNewVariables(ctx);
  if (status >= 0) status = ZeroStatus(ds->DsEndDefine(out->writer));
  const int32_t defined = HostCallCode(status, kDefinitionFailed);
  if (defined != RcSuccess) {
    // The writer goes back to the host, so no observation is ever written
    // through it and the data set the user named is left as it was.
    ds->DsDiscardOut(out->writer);
    out->writer = nullptr;
    return JoinCode(ctx, defined);
  }
  const int32_t opened = HostCallCode(ZeroStatus(ds->DsOpenRead(ctx->inputDataSet)), kInputNotRead);
  return opened != RcSuccess ? JoinCode(ctx, opened) : 0;
}
