// The rows of the OUTPUT data set. The writer was defined by statement
// processing (frame/output_definition.cpp): the copied input variables take
// their values from DATA='s current observation, the new variables from
// the request's five value cells and its domain text at each write.
#include "estimation/output_data_set.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "common/host_calls.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/design_row.h"
#include "design/levelization.h"
#include "design/observation_fetch.h"
#include "estimation/analysis_support.h"
#include "estimation/factor_tests.h"
#include "common/design_holders.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "estimation/estimation_messages.h"
#include "estimation/item_cache.h"
#include "estimation/shifted_columns.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/matrix.h"
#include "numerics/missing_values.h"
#include "numerics/probability.h"

namespace {

// Slots of the request's value cells.
enum OutputCell : int32_t { CellPredicted = 0, CellResidual = 1, CellUpper = 2, CellLower = 3, CellStdErr = 4 };

// When the analysis reads the cleaned copy, the pass reads DATA= instead:
// every variable the design binds is looked up there by name, and the
// copy's numbers are put back afterwards. One descriptor may be reached
// through several records, so the numbers are restored in reverse order.
struct ReaderSwitch {
  HostReader* savedInput;
  void* savedCallerData;
  HostVariableDescriptor** descriptors;
  int32_t* savedNumbers;
  int32_t count;
  int32_t capacity;
  bool active;
};

HostArg InputNameArg(const ProcedureContext* ctx) { return ArgText(ctx->inputName.text, ctx->inputName.length); }

// Looks the variable of `v` up in `input`; false when DATA= lacks it.
bool Rematch(ReaderSwitch* s, HostReader* input, VariableRecord* v) {
  if (v == nullptr || v->descriptor == nullptr || v->descriptor->number <= 0) return true;
  HostVariableDescriptor* d = v->descriptor;
  const int32_t number = DataSetLib()->DsFindVar(input, d->name, d->nameLength);
  // The switch has room for every variable the designs bind.
  CHECK_INVARIANT(number <= 0 || s->count < s->capacity);
  if (number <= 0 || s->count == s->capacity) return false;
  s->descriptors[s->count] = d;
  s->savedNumbers[s->count] = d->number;
  ++s->count;
  d->number = number;
  return true;
}

void RestoreReader(DesignContext* dc, ReaderSwitch* s) {
  if (!s->active) return;
  FreeDesignContext(dc, FreeBindings);
  for (int32_t k = s->count - 1; k >= 0; --k) s->descriptors[k]->number = s->savedNumbers[k];
  dc->environment->inputData = s->savedInput;
  dc->callerData = s->savedCallerData;
  s->active = false;
}

// Points the model's design at DATA=. 0, or the return code of a failure
// (reported; nothing is left switched).
int32_t SwitchToInput(ProcedureContext* ctx, DesignContext* dc, ReaderSwitch* s) {
  ModelDescription* md = dc->modelDescription;
  auto* input = static_cast<HostReader*>(ctx->inputDataSet);
  s->capacity = static_cast<int32_t>(md->classVarCount + md->covariateCount + dc->analysisVarCount) +
                (dc->weightVarCount > 0 ? dc->weightVarCount : 0) + 4;
  bool ok = true;
  s->descriptors = static_cast<HostVariableDescriptor**>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(s->capacity), &ok));
  s->savedNumbers = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(s->capacity), &ok));
  if (!ok) return RcNoMemory;
  s->savedInput = dc->environment->inputData;
  s->savedCallerData = dc->callerData;
  s->count = 0;
  s->active = true;
  FreeDesignContext(dc, FreeBindings);
  dc->environment->inputData = input;
  VariableRecord* missing = nullptr;
  for (uint32_t k = 0; k < md->classVarCount && missing == nullptr; ++k) {
    if (!Rematch(s, input, &md->classVars[k])) missing = &md->classVars[k];
  }
  for (uint32_t k = 0; k < md->covariateCount && missing == nullptr; ++k) {
    if (!Rematch(s, input, &md->covariates[k])) missing = &md->covariates[k];
  }
  for (uint32_t k = 0; k < dc->analysisVarCount && missing == nullptr; ++k) {
    if (!Rematch(s, input, &dc->analysisVars[k])) missing = &dc->analysisVars[k];
  }
  for (int32_t k = 0; dc->weightVars != nullptr && k < dc->weightVarCount && missing == nullptr; ++k) {
    if (!Rematch(s, input, &dc->weightVars[k])) missing = &dc->weightVars[k];
  }
  for (VariableRecord* v : {dc->frequencyVar, dc->carriedVarA, dc->carriedVarB, dc->carriedVarC}) {
    if (missing == nullptr && !Rematch(s, input, v)) missing = v;
  }
  if (missing == nullptr) return 0;
  HostPutMessage(MsgGroupProcedure, MsgVariableNotInInput,
                 ArgText(missing->descriptor->name, missing->descriptor->nameLength), InputNameArg(ctx));
  RestoreReader(dc, s);
  return RcDataError;
}

void ReportRowNotWritten(const ProcedureContext* ctx) {
  char name[64];
  // Without OUT= the data set is the host's, known by its writer.
  const OutputRequest* out = ctx->outputRequest;
  LookUpDataSetName(out->dataSet != nullptr ? out->dataSet : out->writer, name);
  HostPutMessage(MsgGroupProcedure, MsgRowNotWritten, ArgText(name, static_cast<int32_t>(strlen(name))));
}

// What every row of a fit's pass takes: the t quantiles of the limits
// (the fit's df and the request's ALPHA) and the coordinates of the
// standard errors.
struct RowFrame {
  TQuantile upper;
  TQuantile lower;
  ShiftedCoordinates at;
};

// The five statistics of the observation just fetched with mask `status`
// and response y; x receives its design row (on the shifted columns).
void ComputeRowStatistics(const ProcedureContext* ctx, const FitRecord* fit, DesignContext* dc, int32_t status,
                          double y, double* x, const RowFrame& frame, double* cells) {
  const int32_t p = ctx->parameterCount;
  const double missing = StandardMissingValue();
  if ((status & (ObsEffectMissing | ObsEffectUnusable)) != 0) {
    for (int32_t k = 0; k < 5; ++k) cells[k] = missing;
    return;
  }
  BuildDesignRow(dc, nullptr, nullptr, x);
  const ShiftedFit& kept = fit->shifted;
  // The standard error in the coordinates of the fit's tests: x~' V~ x~ on
  // the shifted columns, whose covariance has no cancelling terms; x' V x
  // on the columns as they are (the identity shift's), taken before the
  // row is shifted.
  const ShiftedCoordinates& at = frame.at;
  double variance = 0.0;
  if (!at.shifted && p > 0) FormQuadraticForms(at.covariance, p, x, 1, &variance, nullptr, 0);
  // On the shifted columns: x~ b~ is the prediction less the response's
  // shift, and the residual (y - c_y) - x~ b~, neither formed from numbers
  // far larger than themselves.
  ShiftDesignRow(dc, dc->itemCache.shiftPlan, kept.columnShift, x);
  const double fitted = p > 0 ? ComputeDotChecked(x, kept.shiftedEstimates, p) : 0.0;
  const double c = kept.shiftTransform->carried != 0 ? kept.shiftTransform->responseShift : 0.0;
  const double predicted = c + fitted;
  const bool observed = (status & (ObsAnalysisMissing | ObsUnknownLevel)) == 0 && !IsMissingValue(y);
  const double residual = observed ? (y - c) - fitted : missing;
  if (at.shifted && p > 0) FormQuadraticForms(at.covariance, p, x, 1, &variance, nullptr, 0);
  const double stdErr = !IsMissingValue(variance) && variance > 0 ? std::sqrt(variance) : missing;
  cells[CellPredicted] = predicted;
  cells[CellResidual] = residual;
  cells[CellStdErr] = stdErr;
  cells[CellUpper] = ApplyTQuantile(frame.upper, predicted, stdErr);
  cells[CellLower] = ApplyTQuantile(frame.lower, predicted, stdErr);
}

// One pass over the group: a row per observation that the reader delivers.
int32_t WriteRows(ProcedureContext* ctx, const FitRecord* fit, DesignContext* dc) {
  OutputRequest* out = ctx->outputRequest;
  const int32_t p = ctx->parameterCount;
  const bool weighted = dc->weightVars != nullptr;
  double* x = ctx->workArray;
  const double alpha = out->alpha;
  const RowFrame frame{PrepareTQuantile(1 - alpha / 2, fit->denominatorDf),
                       PrepareTQuantile(alpha / 2, fit->denominatorDf), CoordinatesOf(fit)};
  if (CallbackFunction<DesignRewindFn>(dc->rewindCallback)(dc) != 0) return RcOutputFailure;
  while (CallbackFunction<DesignNextFn>(dc->nextCallback)(dc) == 1) {
    if (p > 0) memset(x, 0, sizeof(double) * static_cast<size_t>(p));
    double y = StandardMissingValue();
    double w = 0;
    const int32_t status = FetchDesignObservation(dc, &y, weighted ? &w : nullptr, nullptr);
    if (status < 0) {
      RecordAccessFailure(dc, dc->accessStatus != 0 ? dc->accessStatus : HostStatusReadError);
      break;
    }
    ComputeRowStatistics(ctx, fit, dc, status, y, x, frame, out->cells);
    // Not through PutObservation: the message names the data set, which
    // the writer's request does not.
    const int32_t put = ZeroStatus(DataSetLib()->DsPutObs(out->writer));
    const int32_t written = HostCallCode(put, {RcOutputFailure, ReportQuiet});
    if (written != RcSuccess) {
      ReportRowNotWritten(ctx);
      return written;
    }
  }
  return dc->accessStatus != 0 ? AccessFailureCode(dc) : 0;
}

}  // namespace

int32_t WriteOutputDataSet(ProcedureContext* ctx, const FitRecord* fit) {
  OutputRequest* out = ctx->outputRequest;
  if (out == nullptr || out->writer == nullptr) return ctx->returnCode;
  DesignContext* dc = ctx->modelOptions->design;
  dc->environment->passAllocator = ctx->workPool;
  const int32_t result = LevelizeModelDesign(dc);
  if (result == ZlevNoUsableData) {
    HostPutMessage(MsgGroupProcedure, MsgNoUsableObservations, InputNameArg(ctx));
    JoinCode(ctx, RcDataError);
    return ctx->returnCode;
  }
  if (result != ZlevDone) {
    JoinCode(ctx, result == ZlevConstructedFailed ? RcStructureError
                                                   : ZlevReturnCode(result, ctx->byVariables != nullptr));
    return ctx->returnCode;
  }
  // The estimates, their fit about the shifts and the covariance have the
  // fit's columns; a design sized otherwise would be read past their ends.
  const int32_t p = ctx->parameterCount;
  if (static_cast<int32_t>(dc->modelDescription->designColumnCount) != p ||
      !ShiftedFitHolds(fit->shifted, ShiftedEstimates) ||
      (p > 0 && (fit->estimates == nullptr || fit->covariance == nullptr || ctx->workArray == nullptr))) {
    HostPutMessage(MsgGroupProcedure, MsgDesignChanged);
    JoinCode(ctx, RcStructureError);
    return ctx->returnCode;
  }
  // The fit's shifted columns, as the levelized design takes them.
  if (RequestShiftPlan(dc) == nullptr) {
    JoinCode(ctx, RcNoMemory);
    return ctx->returnCode;
  }
  ReaderSwitch reader;
  memset(&reader, 0, sizeof reader);
  if (!ctx->directInput && !ctx->noMcar) {
    const int32_t rc = SwitchToInput(ctx, dc, &reader);
    if (rc != 0) {
      JoinCode(ctx, rc);
      return ctx->returnCode;
    }
  }
  dc->accessStatus = 0;
  const int32_t rc = WriteRows(ctx, fit, dc);
  RestoreReader(dc, &reader);
  JoinCode(ctx, rc);
  return ctx->returnCode;
}
