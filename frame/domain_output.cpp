// The DOMAIN holder (one classification variable per distinct DOMAIN
// variable, one effect per distinct term) and the definition of the OUTPUT
// data set. Blocks come zero-filled from the main allocator and live until
// the step ends.
#include "frame/domain_output.h"

#include <cstring>

#include "common/allocation.h"
#include "common/return_codes.h"
#include "design/design_context.h"
#include "common/design_holders.h"
#include "common/messages.h"
#include "common/settings.h"
#include "frame/statement_processing.h"
#include "host/module_access.h"
#include "host/name_list.h"
#include "model/model_description.h"

namespace {

constexpr int32_t MsgNoDomainVariable = 43;
constexpr int32_t MsgNoMemory = 44;
constexpr int32_t MsgInputVariables = 36;
constexpr int32_t MsgPredictedLabel = 180;
constexpr int32_t MsgUpperLabel = 182;
constexpr int32_t MsgLowerLabel = 184;
constexpr int32_t MsgResidualLabel = 186;
constexpr int32_t MsgStdErrLabel = 188;
constexpr int32_t MsgDomainLabel = 4300;
constexpr int32_t MsgDuplicateName = 9143;
constexpr int32_t MsgDomainTooWide = 9213;  // variable count, first variable, limit
constexpr int32_t MsgOutputDefinition = 9145;
// Size in bytes of the caller's buffer for a limit label; LimitLabel fills all of it and cuts
// longer text to it.
constexpr int32_t LimitLabelWidth = 40;

// A count of zero or less still yields a block of one zero, which lets null stand for a failed
// allocation alone.
int32_t* Ints(int32_t n) { return static_cast<int32_t*>(AllocateZeroed(static_cast<int64_t>(sizeof(int32_t)) * (n > 0 ? n : 1))); }

// Gives the length without trailing blanks and leaves the text as it is: "AB  " with length 4
// gives 2, and an all-blank text gives 0.
int32_t Trimmed(const char* text, int32_t length) {
  while (length > 0 && text[length - 1] == ' ') --length;
  return length;
}

// Joins the term's variables' names (or labels, a name standing in for a
// missing label) with "*" into a blank-filled, NUL-terminated buffer.
char* JoinTerm(const ModelDescription* md, const int32_t* positions, int32_t count, bool labels, int32_t extra) {
  int32_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    const HostVariableDescriptor* d = md->classVars[positions[i]].descriptor;
    total += labels && d->labelLength > 0 ? d->labelLength : d->nameLength;
  }
  // One byte is for the NUL and the extra bytes are for the "*" signs, one fewer than the
  // variables. BuildDomainDesign passes the distinct count, which no term exceeds, so the text and
  // its end always fit.
  const int32_t size = total + 1 + extra;
  auto* text = static_cast<char*>(AllocateZeroed(size));
  if (text == nullptr) return nullptr;
  memset(text, ' ', static_cast<size_t>(size));
  int32_t at = 0;
  for (int32_t i = 0; i < count; ++i) {
    const HostVariableDescriptor* d = md->classVars[positions[i]].descriptor;
    const bool useLabel = labels && d->labelLength > 0;
    const int32_t length = useLabel ? d->labelLength : d->nameLength;
    if (i > 0) text[at++] = '*';
    memcpy(text + at, useLabel ? d->label : d->name, static_cast<size_t>(length));
    at += length;
  }
  text[at] = '\0';
  return text;
}

// Copies the name, so the record does not depend on how long the option list's text lives. The
// capacity counts the closing NUL and the length does not: "_STD_" gives 6 and 5. Null means that
// one of the two allocations failed.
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

// Case is ignored, and the lengths must agree first, so "domain" matches "DOMAIN" but not
// "domains". A null record matches nothing, which lets callers run over slots that are not filled.
bool SameName(const DataSetName* a, const char* text, int32_t length) {
  return a != nullptr && a->length == length && strncasecmp(a->text, text, static_cast<size_t>(length)) == 0;
}

// Label of a limit variable: the message formatted with 100 alpha, cut to
// 40 bytes, trailing blanks dropped.
int32_t LimitLabel(int32_t message, double alpha, char* label) {
  // The label is not NUL-terminated, so the returned length has to travel with it. A failed
  // message leaves the buffer blank and returns 0. An alpha of 0.05 is passed to the message as 5.
  memset(label, ' ', LimitLabelWidth);
  const char* text = nullptr;
  int32_t length = 0;
  void* string = HostStrFromMsg(MsgGroupProcedure, message, ArgDouble(100 * alpha));
  if (string == nullptr || StringLib()->StrText(string, &text, &length) != 0 || text == nullptr) return 0;
  // The cut keeps the copy inside the 40-byte buffer. Trimming comes after it because the cut
  // itself can leave a blank at the end.
  if (length > LimitLabelWidth) length = LimitLabelWidth;
  memcpy(label, text, static_cast<size_t>(length));
  return Trimmed(label, length);
}

// Label text of a message without arguments.
int32_t PlainLabel(int32_t message, const char** text) {
  // The caller gets a pointer to the host string's own text, not a copy. The pointer starts as an
  // empty text, and a failure returns length 0.
  int32_t length = 0;
  *text = "";
  void* string = HostStrFromMsg(MsgGroupProcedure, message);
  if (string == nullptr || StringLib()->StrText(string, text, &length) != 0) return 0;
  return length;
}

// Ties a requested statistic to its name. The entry number is used twice in DefineOutputDataSet:
// as the flag that asks for the statistic and as the option that may hold the user's name for it.
struct NewVariable {
  uint8_t wanted;
  int32_t entry;        // the OUTPUT entry of its name
  const char* fallback;
  int32_t slot;         // index into names and cells
};

}  // namespace

// Turns the marked list into terms, finds the distinct variables, describes them and then builds
// one effect per term. The order matters: positions need the distinct list, and the joined names
// need the variable records. A failure returns early and leaves the unfinished holder in
// ctx->domainDesign.
int32_t BuildDomainDesign(ProcedureContext* ctx, const OptionEntry* domainList) {
  const int32_t length = domainList->list.count;
  const int32_t* list = static_cast<const int32_t*>(domainList->data);
  auto* dd = static_cast<DomainDesign*>(AllocateZeroed(sizeof(DomainDesign)));
  if (dd == nullptr) return JoinCode(ctx, RcNoMemory);
  ctx->domainDesign = dd;
  int32_t markers = 0;
  // Counting markers bounds the number of terms before any is read, which is enough to size the
  // two per-term arrays.
  for (int32_t i = 0; i < length; ++i) markers += list[i] == -1;
  dd->variableCounts = Ints(markers);
  dd->termStarts = Ints(markers);
  dd->variableNumbers = Ints(length);
  dd->distinctPositions = Ints(length);
  int32_t* distinct = Ints(length);
  if (dd->variableCounts == nullptr || dd->termStarts == nullptr || dd->variableNumbers == nullptr ||
      dd->distinctPositions == nullptr || distinct == nullptr) {
    return JoinCode(ctx, RcNoMemory);
  }
  int32_t used = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (list[i] != -1) continue;
    int32_t* term = dd->variableNumbers + used;
    int32_t n = 0;
    // The numbers go straight to their final place behind the accepted terms. The markers are not
    // copied, so the array of the list's length is large enough. Reading stops at the next marker
    // or at any number below 1.
    for (int32_t j = i + 1; j < length && list[j] > 0; ++j) term[n++] = list[j];
    if (n > 1) n = RemoveDuplicateIndices(term, n);
    if (n < 1) continue;
    if (static_cast<uint32_t>(n) > kMaxCrossedVariables) {
      const HostVariableDescriptor* first = DataSetLib()->GetVarInfo(AnalysisData(ctx), term[0]);
      HostPutMessage(MsgGroupProcedure, MsgDomainTooWide, ArgInt(n),
                     first != nullptr ? ArgText(first->name, first->nameLength) : ArgText("", 0),
                     ArgInt(kMaxCrossedVariables));
      return JoinCode(ctx, RcStatementError);
    }
    bool repeated = false;
    for (int32_t t = 0; t < dd->termCount && !repeated; ++t) {
      repeated = dd->variableCounts[t] == n &&
                 memcmp(dd->variableNumbers + dd->termStarts[t], term, sizeof(int32_t) * static_cast<size_t>(n)) == 0;
    }
    // Leaving used alone lets the next term overwrite this one. For the list -1, 4, -1, 4, -1, 7
    // the second term is dropped, and the third is stored with start 1.
    if (repeated) continue;
    dd->termStarts[dd->termCount] = used;
    dd->variableCounts[dd->termCount] = n;
    ++dd->termCount;
    used += n;
  }
  dd->variableTotal = used;
  if (dd->termCount < 1) {
    HostPutMessage(MsgGroupProcedure, MsgNoDomainVariable);
    return JoinCode(ctx, RcStructureError);
  }
  dd->levelCounts = Ints(dd->termCount);
  if (dd->levelCounts == nullptr) return JoinCode(ctx, RcNoMemory);
  // Duplicates are removed from a copy, because the term starts refer to the complete runs in
  // variableNumbers.
  memcpy(distinct, dd->variableNumbers, sizeof(int32_t) * static_cast<size_t>(used));
  dd->distinctCount = RemoveDuplicateIndices(distinct, used);

  dd->design = static_cast<DesignContext*>(AllocateZeroed(sizeof(DesignContext)));
  dd->description = static_cast<ModelDescription*>(AllocateZeroed(sizeof(ModelDescription)));
  dd->environment = static_cast<DesignEnvironment*>(AllocateZeroed(sizeof(DesignEnvironment)));
  auto* vars = static_cast<VariableRecord*>(AllocateZeroed(static_cast<int64_t>(sizeof(VariableRecord)) * dd->distinctCount));
  auto* effects = static_cast<ModelEffect*>(AllocateZeroed(static_cast<int64_t>(sizeof(ModelEffect)) * dd->termCount));
  auto* states = static_cast<EffectRowState*>(AllocateZeroed(static_cast<int64_t>(sizeof(EffectRowState)) * dd->termCount));
  dd->termNames = static_cast<char**>(AllocateZeroed(static_cast<int64_t>(sizeof(char*)) * dd->termCount));
  dd->termLabels = static_cast<char**>(AllocateZeroed(static_cast<int64_t>(sizeof(char*)) * dd->termCount));
  if (dd->design == nullptr || dd->description == nullptr || dd->environment == nullptr || vars == nullptr ||
      effects == nullptr || states == nullptr || dd->termNames == nullptr || dd->termLabels == nullptr) {
    return JoinCode(ctx, RcNoMemory);
  }
  dd->environment->inputData = static_cast<HostReader*>(AnalysisData(ctx));
  dd->design->environment = dd->environment;
  dd->design->modelDescription = dd->description;
  ModelDescription* md = dd->description;
  md->truncateLength = -1;
  md->orderCode = static_cast<uint32_t>(ctx->orderCode);
  md->modelFlags =
      static_cast<uint8_t>(md->modelFlags | ModelNoNames | ModelNoIntercept | ModelNoStandardize | ModelKeyDesign);
  md->missingIsLevel = ctx->missingAsLevel;

  if (DataSetLib()->LoadVarFormats(AnalysisData(ctx), 'F', distinct, dd->distinctCount) != 0) {
    return JoinCode(ctx, RcOptionError);
  }
  for (int32_t i = 0; i < dd->distinctCount; ++i) {
    const HostVariableDescriptor* host = DataSetLib()->GetVarInfo(AnalysisData(ctx), distinct[i]);
    auto* d = static_cast<HostVariableDescriptor*>(AllocateZeroed(sizeof(HostVariableDescriptor)));
    if (host == nullptr) {
      HostPutMessage(MsgGroupProcedure, MsgNoDomainVariable);
      return JoinCode(ctx, RcOptionError);
    }
    if (d == nullptr) return JoinCode(ctx, RcNoMemory);
    // The descriptor is copied so that the number can be set without touching the host's own.
    memcpy(d, host, sizeof *d);
    d->number = distinct[i];
    VariableRecord* v = &vars[i];
    v->descriptor = d;
    v->orderLetter = static_cast<uint32_t>(ctx->orderCode);
    v->missingIsLevel = ctx->missingAsLevel;
    // Without a format width, a character variable takes its byte length and any other takes 12.
    const uint32_t width = d->formatWidth > 0 ? static_cast<uint32_t>(d->formatWidth)
                           : d->type == HostCharacter ? static_cast<uint32_t>(d->length) : 12u;
    v->formattedWidth = width;
    // The variables' keys lie one after the other, so this offset is the sum of the widths before
    // it: widths 4, 12 and 8 give 0, 4 and 16, with a total of 24.
    v->keyOffset = md->levelKeyLength;
    md->levelKeyLength += width;
    if (width > md->widestFormattedWidth) md->widestFormattedWidth = width;
    const int32_t text = d->labelLength > d->nameLength ? d->labelLength : d->nameLength;
    // The sum over the distinct variables later becomes the length of the domain variable in the
    // OUTPUT data set.
    dd->textWidth += text + static_cast<int32_t>(width) + 2;
  }
  md->classVars = vars;
  md->classVarCount = static_cast<uint32_t>(dd->distinctCount);
  // Translates data set numbers into indexes of classVars for the effects; for distinct {4, 7} the
  // number 7 becomes 1.
  for (int32_t k = 0; k < used; ++k) {
    for (int32_t i = 0; i < dd->distinctCount; ++i) {
      if (distinct[i] == dd->variableNumbers[k]) dd->distinctPositions[k] = i;
    }
  }
  for (int32_t t = 0; t < dd->termCount; ++t) {
    const int32_t n = dd->variableCounts[t];
    // The block holds n positions followed by n multipliers. The multipliers are left at zero, and
    // both position lists of the effect point at the same first half.
    int32_t* crossed = Ints(2 * n);
    if (crossed == nullptr) return JoinCode(ctx, RcNoMemory);
    memcpy(crossed, dd->distinctPositions + dd->termStarts[t], sizeof(int32_t) * static_cast<size_t>(n));
    ModelEffect* e = &effects[t];
    e->crossedCount = static_cast<uint32_t>(n);
    e->crossedVars = crossed;
    e->classVarTotal = static_cast<uint32_t>(n);
    e->classVarList = crossed;
    e->multipliers = crossed + n;
    e->owner = md;
    dd->termNames[t] = JoinTerm(md, crossed, n, false, dd->distinctCount);
    dd->termLabels[t] = JoinTerm(md, crossed, n, true, dd->distinctCount);
    if (dd->termNames[t] == nullptr || dd->termLabels[t] == nullptr) {
      HostPutMessage(MsgGroupProcedure, MsgNoMemory);
      return JoinCode(ctx, RcNoMemory);
    }
    e->name = dd->termNames[t];
    e->parsedName = dd->termNames[t];
  }
  md->modelEffects = effects;
  md->modelEffectCount = static_cast<uint32_t>(dd->termCount);
  md->effectState = states;
  return 0;
}

namespace {

// A definition that failed half-way: the writer is handed back to the host,
// so no observation is ever written through it and the data set the user
// named is left as it was.
int32_t OutputDefinitionFailed(ProcedureContext* ctx) {
  // The writer is discarded before the pointer is cleared, since the call needs it. With the
  // pointer null, WriteLevel skips the OUTPUT rows of the domain levels.
  OutputRequest* out = ctx->outputRequest;
  DataSetLib()->DsDiscardOut(out->writer);
  out->writer = nullptr;
  HostPutMessage(MsgGroupProcedure, MsgOutputDefinition);
  return JoinCode(ctx, RcDataError);
}

}  // namespace

// Settles alpha and all new names first and creates the data set only then, so a bad name is
// reported before the host has made anything. After that the host calls run in a fixed order:
// create, copy the input's variables, add the new ones, end the definition, open the input. If
// there is a DOMAIN statement, BuildDomainDesign must have run before, because its text width
// sizes a variable here.
int32_t DefineOutputDataSet(ProcedureContext* ctx) {
  OutputRequest* out = ctx->outputRequest;
  const auto* record = static_cast<const StatementRecord*>(out->statement);
  const OptionEntry& data = record->options[1];
  out->dataSet = data.kind == OptionDataSet ? data.dataSet : nullptr;
  const OptionEntry& alpha = record->options[2];
  out->alpha = alpha.kind == OptionNumber ? alpha.number : ctx->alpha;
  // Written as a negated range so that a NaN, which fails both comparisons, also falls back to the
  // step's alpha, as do 0, 1 and 5.
  if (!(out->alpha > 0 && out->alpha < 1)) out->alpha = ctx->alpha;
  int32_t inputCount = 0;
  if (DataSetLib()->DsVarCount(ctx->inputDataSet, &inputCount) != 0) {
    HostPutMessage(MsgGroupProcedure, MsgInputVariables);
    return JoinCode(ctx, RcDataError);
  }
  out->predicted = StatementFlag(record, 3);
  out->lower = StatementFlag(record, 4);
  out->upper = StatementFlag(record, 5);
  out->residual = StatementFlag(record, 6);
  out->stdErr = StatementFlag(record, 7);
  // Slots of names and cells: predicted, residual, upper, lower, standard
  // error, then the domain variable's name.
  const NewVariable kinds[] = {{out->predicted, 3, "_PREDICTED_", 0}, {out->lower, 4, "_LCLM_", 3},
                               {out->upper, 5, "_UCLM_", 2},          {out->residual, 6, "_RESIDUAL_", 1},
                               {out->stdErr, 7, "_STD_", 4}};
  int32_t added = 0;
  // Names are claimed in the order of the table, so of two equal names the later one is reported.
  // If the lower and upper limits are both called L, the upper one finds L in slot 3.
  for (const NewVariable& k : kinds) {
    if (!k.wanted) continue;
    const char* text = nullptr;
    int32_t length = 0;
    const OptionEntry& names = record->options[k.entry];
    // The fallback name is used when the option holds no name list, when its first name cannot be
    // read and when that name is empty.
    if (names.kind != OptionNameList ||
        GetNthListString(static_cast<const HostNameListBlock*>(names.data), 0, &text, &length) != 0 || length == 0) {
      text = k.fallback;
      length = static_cast<int32_t>(strlen(k.fallback));
    }
    // A name already among the new variables or the input's would make a
    // data set with two variables of one name.
    bool taken = DataSetLib()->DsFindVar(ctx->inputDataSet, text, length) > 0;
    // Slots that are not filled yet must be null when the function is entered, or stale names
    // would count as taken.
    for (int32_t s = 0; s < 5 && !taken; ++s) taken = SameName(out->names[s], text, length);
    if (taken) {
      HostPutMessage(MsgGroupProcedure, MsgDuplicateName, ArgText(text, length));
      return JoinCode(ctx, RcStructureError);
    }
    out->names[k.slot] = NameRecord(text, length);
    if (out->names[k.slot] == nullptr) return JoinCode(ctx, RcNoMemory);
    ++added;
  }
  // The name of this variable is fixed, so a clash can be resolved only by renaming the other
  // variable. It is checked against the input and, in the loop below, against the five new names,
  // where case does not matter.
  if (ctx->domainDesign != nullptr) {
    static const char kDomain[] = "domain";
    if (DataSetLib()->DsFindVar(ctx->inputDataSet, kDomain, 6) > 0) {
      HostPutMessage(MsgGroupProcedure, MsgDuplicateName, ArgText(kDomain, 6));
      return JoinCode(ctx, RcStructureError);
    }
    for (int32_t s = 0; s < 5; ++s) {
      if (SameName(out->names[s], kDomain, 6)) {
        HostPutMessage(MsgGroupProcedure, MsgDuplicateName, ArgText(kDomain, 6));
        return JoinCode(ctx, RcStructureError);
      }
    }
    out->names[5] = NameRecord(kDomain, 6);
    // One byte more than the variable's length is allocated, so a text that fills the whole width
    // still has a zero behind it.
    out->domainText = static_cast<char*>(AllocateZeroed(ctx->domainDesign->textWidth + 1));
    if (out->names[5] == nullptr || out->domainText == nullptr) return JoinCode(ctx, RcNoMemory);
    ++added;
  }
  // This must equal the number of variables defined below. Ten input variables with predicted
  // values, both limits and a domain variable give 14.
  out->variableCount = inputCount + added;

  // Without OUT= the handle is null: the host then makes a data set of its
  // own naming.
  const HostDataSetLibVector* ds = DataSetLib();
  // A null writer counts as a failure even if the call reports success. There is nothing to
  // discard yet, so OutputDefinitionFailed is not used here.
  if (ds->DsCreateOut(out->dataSet, out->variableCount, 32, &out->writer) != 0 || out->writer == nullptr) {
    out->writer = nullptr;
    HostPutMessage(MsgGroupProcedure, MsgOutputDefinition);
    return JoinCode(ctx, RcDataError);
  }
  if (ds->DsCopyVars(out->writer, ctx->inputDataSet, nullptr, inputCount, 0) != 0) return OutputDefinitionFailed(ctx);
  // One added column: the slot of its name and cell, its label message, and whether that message
  // takes the confidence percentage argument.
  struct Added {
    int32_t slot;
    int32_t label;
    bool limit;
  };
  const Added order[] = {{0, MsgPredictedLabel, false}, {4, MsgStdErrLabel, false}, {3, MsgLowerLabel, true},
                         {2, MsgUpperLabel, true},      {1, MsgResidualLabel, false}};
  // Columns are added in this table's order, which differs from the slot order: the standard error
  // comes second but keeps slot 4. A null name marks a statistic that was not requested.
  for (const Added& a : order) {
    const DataSetName* name = out->names[a.slot];
    if (name == nullptr) continue;
    char limit[LimitLabelWidth];
    const char* label = limit;
    // A limit label is built in the local buffer, while PlainLabel points label at the host's text
    // instead. Both return the length that VarDescInit needs.
    const int32_t labelLength = a.limit ? LimitLabel(a.label, out->alpha, limit) : PlainLabel(a.label, &label);
    HostVariableDescriptor d;
    // Clearing the descriptor first makes sure that whatever VarDescInit does not set is zero and
    // not stack content.
    memset(&d, 0, sizeof d);
    ds->VarDescInit(&d, HostNumeric, 8, name->text, name->length, label, labelLength);
    // The cell goes by slot and not by column position, so code that fills cells must use the slot
    // numbers too.
    if (ds->DsAddVar(out->writer, &d, 0, &out->cells[a.slot]) != 0) return OutputDefinitionFailed(ctx);
  }
  if (out->names[5] != nullptr) {
    const char* label = nullptr;
    const int32_t labelLength = PlainLabel(MsgDomainLabel, &label);
    HostVariableDescriptor d;
    memset(&d, 0, sizeof d);
    // The length is the text width without the spare byte of domainText.
    ds->VarDescInit(&d, HostCharacter, ctx->domainDesign->textWidth, out->names[5]->text, out->names[5]->length, label,
                    labelLength);
    if (ds->DsAddVar(out->writer, &d, 0, out->domainText) != 0) return OutputDefinitionFailed(ctx);
  }
  if (ds->DsEndDefine(out->writer) != 0) return OutputDefinitionFailed(ctx);
  // The input is opened for reading only after the output's definition is complete. A failure is
  // reported with the message for the input, not the one for the definition.
  if (ds->DsOpenRead(ctx->inputDataSet) != 0) {
    HostPutMessage(MsgGroupProcedure, MsgInputVariables);
    return JoinCode(ctx, RcDataError);
  }
  return 0;
}
