// The DOMAIN holder: one classification variable per distinct DOMAIN
// variable, one effect per distinct term. Blocks come zero-filled from the
// main allocator and live until the step ends.
#include "frame/domain_design.h"

#include <cstring>

#include "common/allocation.h"
#include "common/design_holders.h"
#include "common/host_calls.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "common/return_codes.h"
#include "design/design_context.h"
#include "frame/statement_processing.h"
#include "host/module_access.h"
#include "model/model_description.h"

namespace {

constexpr int32_t MsgNoDomainVariable = 43;
constexpr int32_t MsgDomainTooWide = 9213;  // variable count, first variable, limit

// At least one element is requested even for a count of zero, so an empty list does not depend on
// what a zero-sized request returns, and the callers can read null as out of memory.
int32_t* Ints(int32_t n) { return static_cast<int32_t*>(AllocateZeroed(static_cast<int64_t>(sizeof(int32_t)) * (n > 0 ? n : 1))); }

// Joins the term's variables' names (or labels, a name standing in for a
// missing label) with "*" into a blank-filled, NUL-terminated buffer.
char* JoinTerm(const ModelDescription* md, const int32_t* positions, int32_t count, bool labels, int32_t extra) {
  // The sum leaves out the "*" signs; the extra bytes make room for them. The callers pass the
  // number of distinct variables, which is at least the term's own count. Names of 6 and 3 bytes
  // with 2 extra give size 12: ten bytes of text, the NUL at index 10 and one blank behind it.
  int32_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    const HostVariableDescriptor* d = md->classVars[positions[i]].descriptor;
    total += labels && d->labelLength > 0 ? d->labelLength : d->nameLength;
  }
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

// The DOMAIN terms of the statement's list (each term's variables after a
// -1 marker) into dd: a term's repeated variables once, a repeated term
// once. 0, or the code after the message.
int32_t CollectDomainTerms(ProcedureContext* ctx, DomainDesign* dd, const int32_t* list, int32_t length) {
  int32_t used = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (list[i] != -1) continue;
    // The term is gathered right where it will stay. Because used moves on only when a term is
    // accepted, an empty or repeated term is simply overwritten by the next one.
    int32_t* term = dd->variableNumbers + used;
    int32_t n = 0;
    // A term ends at the next marker, at any other number that is not positive, or at the end of
    // the list. The list -1, 3, 5, -1, 3 gives {3, 5} with start 0 and {3} with start 2, and used
    // ends at 3.
    for (int32_t j = i + 1; j < length && list[j] > 0; ++j) term[n++] = list[j];
    if (n > 1) n = RemoveDuplicateIndices(term, n);
    // The terms are runs of the list apart from their markers.
    CHECK_INVARIANT(used + n <= length && dd->termCount < length);
    if (n < 1) continue;
    // The limit is checked after duplicates are dropped, so A*A*B counts as two variables.
    if (static_cast<uint32_t>(n) > kMaxCrossedVariables) {
      const HostVariableDescriptor* first = DataSetLib()->GetVarInfo(AnalysisData(ctx), term[0]);
      HostPutMessage(MsgGroupProcedure, MsgDomainTooWide, ArgInt(n),
                     first != nullptr ? ArgText(first->name, first->nameLength) : ArgText("", 0),
                     ArgInt(kMaxCrossedVariables));
      return RcStatementError;
    }
    bool repeated = false;
    for (int32_t t = 0; t < dd->termCount && !repeated; ++t) {
      repeated = dd->variableCounts[t] == n &&
                 memcmp(dd->variableNumbers + dd->termStarts[t], term, sizeof(int32_t) * static_cast<size_t>(n)) == 0;
    }
    if (repeated) continue;
    dd->termStarts[dd->termCount] = used;
    dd->variableCounts[dd->termCount] = n;
    ++dd->termCount;
    used += n;
  }
  dd->variableTotal = used;
  // Both an empty list and one whose markers have no variables behind them end here.
  if (dd->termCount < 1) {
    HostPutMessage(MsgGroupProcedure, MsgNoDomainVariable);
    return RcStructureError;
  }
  return 0;
}

// The CLASS-like records of the terms' distinct variables, their level
// keys laid out one after the other. 0, or the code after the message.
int32_t DescribeDomainVariables(ProcedureContext* ctx, DomainDesign* dd, const int32_t* distinct,
                                VariableRecord* vars) {
  ModelDescription* md = dd->description;
  const int32_t status = ZeroStatus(DataSetLib()->LoadVarFormats(AnalysisData(ctx), 'F', distinct, dd->distinctCount));
  const int32_t loaded = HostCallCode(status, {RcOptionError, ReportQuiet});
  if (loaded != RcSuccess) return loaded;
  for (int32_t i = 0; i < dd->distinctCount; ++i) {
    const HostVariableDescriptor* host = DataSetLib()->GetVarInfo(AnalysisData(ctx), distinct[i]);
    auto* d = static_cast<HostVariableDescriptor*>(AllocateZeroed(sizeof(HostVariableDescriptor)));
    // A missing description is tested before the failed allocation of d, so it decides the code
    // when both happen.
    if (host == nullptr) {
      HostPutMessage(MsgGroupProcedure, MsgNoDomainVariable);
      return RcOptionError;
    }
    if (d == nullptr) return RcNoMemory;
    // The record gets a descriptor of its own, so setting the number below leaves the host's one
    // untouched.
    memcpy(d, host, sizeof *d);
    d->number = distinct[i];
    VariableRecord* v = &vars[i];
    v->descriptor = d;
    v->orderLetter = static_cast<uint32_t>(ctx->orderCode);
    v->missingIsLevel = ctx->missingAsLevel;
    // The width is the format's if it has one, else the byte length of a character variable, else
    // 12.
    const uint32_t width = d->formatWidth > 0 ? static_cast<uint32_t>(d->formatWidth)
                           : d->type == HostCharacter ? static_cast<uint32_t>(d->length) : 12u;
    v->formattedWidth = width;
    // The offset has to be taken before the key length grows. Starting from the zero-filled
    // description, widths 8 and 12 give offsets 0 and 8 and a key length of 20.
    v->keyOffset = md->levelKeyLength;
    md->levelKeyLength += width;
    if (width > md->widestFormattedWidth) md->widestFormattedWidth = width;
    const int32_t text = d->labelLength > d->nameLength ? d->labelLength : d->nameLength;
    // Each variable adds the longer of its label and name, its formatted width and 2 more bytes. A
    // 6-byte name without a label and a width of 8 add 16.
    dd->textWidth += text + static_cast<int32_t>(width) + 2;
  }
  md->classVars = vars;
  md->classVarCount = static_cast<uint32_t>(dd->distinctCount);
  // Effects refer to variables by their index in classVars, not by their data set number. With
  // distinct {3, 5}, the numbers 3, 5, 3 become positions 0, 1, 0. A number matches once, since
  // distinct holds no duplicates.
  for (int32_t k = 0; k < dd->variableTotal; ++k) {
    for (int32_t i = 0; i < dd->distinctCount; ++i) {
      if (distinct[i] == dd->variableNumbers[k]) dd->distinctPositions[k] = i;
    }
  }
  return 0;
}

// One crossed effect a term, over the positions of its variables among
// the distinct ones, with its name and label. 0, or 1016 after the report.
int32_t MakeDomainEffects(DomainDesign* dd, ModelEffect* effects) {
  ModelDescription* md = dd->description;
  for (int32_t t = 0; t < dd->termCount; ++t) {
    const int32_t n = dd->variableCounts[t];
    // One block serves two arrays: the first n entries are the positions, the last n the
    // multipliers, which stay zero here. crossedVars and classVarList share the first half, so a
    // write through one shows in the other.
    int32_t* crossed = Ints(2 * n);
    if (crossed == nullptr) return RcNoMemory;
    memcpy(crossed, dd->distinctPositions + dd->termStarts[t], sizeof(int32_t) * static_cast<size_t>(n));
    ModelEffect* e = &effects[t];
    e->crossedCount = static_cast<uint32_t>(n);
    e->crossedVars = crossed;
    e->classVarTotal = static_cast<uint32_t>(n);
    e->classVarList = crossed;
    e->multipliers = crossed + n;
    e->owner = md;
    // JoinTerm looks the variables up in md->classVars, so DescribeDomainVariables must have run
    // before this.
    dd->termNames[t] = JoinTerm(md, crossed, n, false, dd->distinctCount);
    dd->termLabels[t] = JoinTerm(md, crossed, n, true, dd->distinctCount);
    if (dd->termNames[t] == nullptr || dd->termLabels[t] == nullptr) return RcNoMemory;
    // The effect shares this text with dd->termNames and holds no copy of it.
    e->name = dd->termNames[t];
    e->parsedName = dd->termNames[t];
  }
  return 0;
}

// The key design of the terms: no names, no intercept, no standardizing.
void SetUpKeyDesign(ProcedureContext* ctx, DomainDesign* dd) {
  dd->environment->inputData = static_cast<HostReader*>(AnalysisData(ctx));
  dd->design->environment = dd->environment;
  dd->design->modelDescription = dd->description;
  ModelDescription* md = dd->description;
  md->truncateLength = -1;
  md->orderCode = static_cast<uint32_t>(ctx->orderCode);
  md->modelFlags =
      static_cast<uint8_t>(md->modelFlags | ModelNoNames | ModelNoIntercept | ModelNoStandardize | ModelKeyDesign);
  md->missingIsLevel = ctx->missingAsLevel;
}

}  // namespace

// Each stage feeds the next: the term runs, the distinct variables, the variable records and then
// the effects. Failures are joined into the step's running code, while success returns a plain 0
// whatever that code was before.
int32_t BuildDomainDesign(ProcedureContext* ctx, const OptionEntry* domainList) {
  const int32_t length = domainList->list.count;
  const int32_t* list = static_cast<const int32_t*>(domainList->data);
  auto* dd = static_cast<DomainDesign*>(AllocateZeroed(sizeof(DomainDesign)));
  if (dd == nullptr) return JoinCode(ctx, RcNoMemory);
  // The holder is attached before it is filled. After a failure it stays there partly built, so
  // the return code and not the pointer tells whether it is complete.
  ctx->domainDesign = dd;
  int32_t markers = 0;
  // The number of markers is an upper bound for the number of terms, because empty and repeated
  // terms are dropped later.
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
  const int32_t collected = CollectDomainTerms(ctx, dd, list, length);
  if (collected != 0) return JoinCode(ctx, collected);
  dd->levelCounts = Ints(dd->termCount);
  if (dd->levelCounts == nullptr) return JoinCode(ctx, RcNoMemory);
  // RemoveDuplicateIndices changes its array in place, so it gets a copy. variableNumbers must
  // keep every term's run, since termStarts and variableCounts point into it.
  memcpy(distinct, dd->variableNumbers, sizeof(int32_t) * static_cast<size_t>(dd->variableTotal));
  dd->distinctCount = RemoveDuplicateIndices(distinct, dd->variableTotal);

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
  SetUpKeyDesign(ctx, dd);
  const int32_t described = DescribeDomainVariables(ctx, dd, distinct, vars);
  if (described != 0) return JoinCode(ctx, described);
  const int32_t made = MakeDomainEffects(dd, effects);
  if (made != 0) return JoinCode(ctx, made);
  ModelDescription* md = dd->description;
  // The effects are hung into the description only after all of them are complete, so a failure
  // above leaves it with none.
  md->modelEffects = effects;
  md->modelEffectCount = static_cast<uint32_t>(dd->termCount);
  md->effectState = states;
  return 0;
}
