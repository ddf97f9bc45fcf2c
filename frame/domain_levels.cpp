// The DOMAIN levels' turns of a response, after the whole sample's: every
// level of every DOMAIN term that has data is analysed (estimation/
// domain_analysis.h) and written in an output group "Domain%d" of its own,
// numbered over all terms from 1 (a level without data keeps its number):
// the fit's tables, contrasts, bridge hand-off and OUTPUT rows.
#include <cstring>

#include "common/design_holders.h"
#include "common/fit_set.h"
#include "common/host_calls.h"
#include "common/messages.h"
#include "common/output_objects.h"
#include "common/return_codes.h"
#include "estimation/domain_analysis.h"
#include "frame/bridge_handoff.h"
#include "frame/driver.h"
#include "frame/procedure_steps.h"
#include "host/module_access.h"
#include "tables/result_tables.h"
#include "tables/table_items.h"

namespace {

// An output-object call's status through the door: the running code, with
// 1012 joined after the host's message when the call failed.
int32_t JoinOutputCall(ProcedureContext* ctx, int32_t status) { return JoinCode(ctx, OutputCallCode(status)); }

// Releases the open group (the response's, or the previous level's).
int32_t ReleaseOpenGroup(ProcedureContext* ctx) {
  if (ctx->responseGroup == nullptr) return ctx->returnCode;
  const int32_t status = ObjectRelease(ctx->responseGroup);
  ctx->responseGroup = nullptr;
  return JoinOutputCall(ctx, status);
}

int32_t SetTitleLine(ProcedureContext* ctx, int32_t line, void* text) {
  // The leading item carries nothing: id 0 and type 0, which the host skips.
  ObjectAttribute items[4] = {ObjectAttribute{}, AttrInt(AttributeTitleLine, line), AttrInt(AttributeMinusOne, -1),
                              AttrString(AttributeTitleText, text)};
  const int32_t status = InvokeMethod(ctx->outputManager, nullptr, MethodSetTitle, 4, items);
  return JoinOutputCall(ctx, status);
}

// The group of level number `number` with its two title lines.
int32_t OpenLevelGroup(ProcedureContext* ctx, const SubsetFit* level, int32_t number) {
  if (ReleaseOpenGroup(ctx) > RcWarning) return ctx->returnCode;
  const HostArg arg = ArgInt(number);
  static const char kName[] = "Domain%d";
  void* name = StringLib()->StrPrintf(kName, sizeof kName - 1, 1, &arg);
  ObjectAttribute group[6] = {
      AttrOutSlot(AttributeOutSlot, &ctx->responseGroup),
      AttrString(AttributeName, name),
      AttrFlag(AttributeGroupFlag, 1),
      AttrInt(AttributeTextWidth, level->record.domainLabelLength),
      AttrString(AttributeDomainText, HostStrFromMsg(MsgGroupProcedure, MsgDomainLabel)),
      AttrString(AttributeLabel, level->label),
  };
  const int32_t created = OutputCallCode(InvokeMethod(ctx->outputManager, nullptr, MethodCreateGroup, 6, group));
  if (created != RcSuccess) return JoinCode(ctx, created);
  const int32_t first = ctx->byVariables != nullptr ? 5 : 3;
  if (SetTitleLine(ctx, first, level->label) > RcWarning) return ctx->returnCode;
  return SetTitleLine(ctx, first + 2,
                      HostStrFromMsg(MsgGroupProcedure, MsgDomainModelTitle, ArgString(ctx->responseName)));
}

// Everything a level writes, in its group.
int32_t WriteLevel(ProcedureContext* ctx, SubsetFit* level, int32_t number) {
  FitRecord* fit = &level->record;
  if (OpenLevelGroup(ctx, level, number) > RcWarning) return ctx->returnCode;
  if (PrintFitTables(ctx, fit) > RcWarning) return ctx->returnCode;
  if (ctx->contrastPresent && ctx->modelStatement != nullptr) {
    if (JoinCode(ctx, ProcessContrasts(ctx, fit)) > RcWarning) return ctx->returnCode;
    if (JoinCode(ctx, PrintResultTable(ctx, fit, TableContrasts)) > RcWarning) return ctx->returnCode;
  }
  if (BridgeLoaded(ctx->bridge)) JoinCode(ctx, HandDomainLevelToBridge(ctx, fit));
  if (ctx->outputRequest != nullptr && ctx->outputRequest->writer != nullptr) {
    if (PositionInputForOutput(ctx, fit->domainLabel, fit->domainLabelLength) > RcWarning) return ctx->returnCode;
    if (JoinCode(ctx, WriteOutputDataSet(ctx, fit)) > RcWarning) return ctx->returnCode;
  }
  if (ReleaseOpenGroup(ctx) > RcWarning) return ctx->returnCode;
  const int32_t status = InvokeMethod(ctx->outputManager, nullptr, MethodEndSection, 0, nullptr);
  return JoinOutputCall(ctx, status);
}

}  // namespace

int32_t WriteDomainLevels(ProcedureContext* ctx) {
  FitSet* set = &ctx->fits;
  if (ctx->domainDesign == nullptr || set->levels == nullptr) return ctx->returnCode;
  if (!FormDomainColumnWidths(ctx)) return JoinCode(ctx, RcNoMemory);
  int32_t number = 0;
  for (int32_t t = 0; t < set->terms && ctx->returnCode <= RcWarning; ++t) {
    const DomainDesign* dd = ctx->domainDesign;
    ctx->domainNameLists[0] = StringLib()->StrFromText(dd->termNames[t], static_cast<int32_t>(strlen(dd->termNames[t])));
    ctx->domainNameLists[1] =
        StringLib()->StrFromText(dd->termLabels[t], static_cast<int32_t>(strlen(dd->termLabels[t])));
    const int32_t levels = set->termFirst[t + 1] - set->termFirst[t];
    for (int32_t l = 0; l < levels && ctx->returnCode <= RcWarning; ++l) {
      ++number;
      SubsetFit* level = LevelFitOf(set, t, l);
      if (level == nullptr || level->skip || level->label == nullptr) continue;
      bool analysed = true;
      AnalyzeDomainLevel(ctx, level, &analysed);
      if (ctx->returnCode > RcWarning || !analysed) continue;
      WriteLevel(ctx, level, number);
    }
  }
  return ctx->returnCode;
}
