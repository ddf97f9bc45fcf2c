// The CONTRAST evaluation of one fit; see contrasts.h.
#include "estimation/contrasts.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/design_holders.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "common/missing_value_codes.h"
#include "common/return_codes.h"
#include "common/statement_options.h"
#include "design/design_context.h"
#include "estimation/coefficient_matrix.h"
#include "estimation/factor_tests.h"
#include "estimation/fit_statistics.h"
#include "host/module_access.h"
#include "host/statement_records.h"
#include "model/effects.h"
#include "numerics/matrix.h"
#include "numerics/probability.h"

namespace {

// Relative pivot tolerance of the sweep of L V L'.
constexpr double kContrastTolerance = 1.110223024625157e-12;

const StatementRecord* FirstStatement(const ProcedureContext* ctx) {
  return static_cast<const StatementRecord*>(ctx->statementList);
}

// An absent option gives null just as a record without options does, so callers test one pointer
// before they look at the kind.
const OptionEntry* Entry(const StatementRecord* r, int32_t entry) {
  if (r->options == nullptr) return nullptr;
  const OptionEntry* e = &r->options[entry];
  return e->kind != OptionAbsent ? e : nullptr;
}

// A list entry's count and data; 0 and null when absent or of another kind.
template <typename T>
int32_t ListOf(const StatementRecord* r, int32_t entry, OptionKind kind, const T** data) {
  const OptionEntry* e = Entry(r, entry);
  *data = nullptr;
  // The data pointer is already null here, so a caller that gets count 0 holds no stale list and
  // its loops over the count read nothing.
  if (e == nullptr || e->kind != kind || e->list.count <= 0) return 0;
  *data = static_cast<const T*>(e->data);
  return e->list.count;
}

// DF goes missing too, unlike the 0 that BeginContrasts sets: a refused contrast thus differs in
// the tables from one whose test was simply not computed.
void SetMissing(ContrastResults* r, int32_t i) {
  r->numeratorDf[i] = r->fValues[i] = r->pValues[i] = StandardMissingValue();
}

HostArg LabelArg(const ContrastResults* r, int32_t i) { return ArgText(r->labels[i], r->labelLengths[i]); }

// SINGULAR= of the statement; a missing or negative value is refused for
// the default.
double EstimabilityTolerance(ProcedureContext* ctx, const StatementRecord* statement, int32_t index) {
  const OptionEntry* e = Entry(statement, ContrastEntrySingular);
  if (e == nullptr || e->kind != OptionNumber) return DefaultContrastSingular;
  // Zero is accepted as a tolerance. The warning only raises the running code, and the contrast
  // goes on with the default.
  if (IsMissingValue(e->number) || e->number < 0) {
    HostPutMessage(MsgGroupProcedure, MsgContrastSingular, LabelArg(ctx->contrastResults, index),
                   ArgDouble(e->number));
    JoinCode(ctx, RcWarning);
    return DefaultContrastSingular;
  }
  return e->number;
}

}  // namespace

bool IsContrastStatement(const StatementRecord* r) {
  static const char kName[] = "CONTRAST";
  // Eight bytes are compared, without the terminator, so a longer name with this beginning matches
  // too. The name must have eight readable bytes.
  return std::memcmp(r->name, kName, sizeof kName - 1) == 0;
}

// Uses the same test as the label loop of BeginContrasts, so the count and the contrast indexes
// follow the same statements in the same order.
int32_t CountContrastStatements(const ProcedureContext* ctx) {
  int32_t count = 0;
  for (const StatementRecord* r = FirstStatement(ctx); r != nullptr; r = r->next) count += IsContrastStatement(r) ? 1 : 0;
  return count;
}

int32_t BeginContrasts(ProcedureContext* ctx, const FitRecord* fit, int32_t count) {
  ContrastResults* r = ctx->contrastResults;
  if (r == nullptr) {
    r = static_cast<ContrastResults*>(TakeBlock(MainAllocator(), sizeof(ContrastResults)));
    if (r == nullptr) return JoinCode(ctx, RcNoMemory);
    ctx->contrastResults = r;
  }
  // An evaluation that stopped before EndContrasts leaves its pool here. It has to go before the
  // memset, which would lose the only pointer to it. A record just made is read here as well, so
  // it relies on zeroed memory.
  if (r->scratch != nullptr) HostPoolDestroy(r->scratch);
  std::memset(r, 0, sizeof *r);
  HostAllocator* pool = ctx->workPool;
  const int64_t n = count;
  // The arrays come from the work pool rather than from scratch, because the tables read them
  // after EndContrasts has destroyed scratch. Shortages gather in the return code and are tested
  // once below.
  r->numeratorDf = static_cast<double*>(TakeBlock(pool, 8 * n, &ctx->returnCode));
  r->fValues = static_cast<double*>(TakeBlock(pool, 8 * n, &ctx->returnCode));
  r->pValues = static_cast<double*>(TakeBlock(pool, 8 * n, &ctx->returnCode));
  r->labels = static_cast<const char**>(TakeBlock(pool, 8 * n, &ctx->returnCode));
  r->labelLengths = static_cast<int32_t*>(TakeBlock(pool, 4 * n, &ctx->returnCode));
  r->scratch = CreateBlockPool(1024, AllocZeroed);
  if (r->scratch == nullptr) JoinCode(ctx, RcNoMemory);
  if (ctx->returnCode > RcWarning) return ctx->returnCode;
  // Set only after every block has been made; until then the count stays 0 and no reader is led to
  // a null array.
  r->contrastCount = count;
  r->currentIndex = -1;
  int32_t i = 0;
  for (const StatementRecord* s = FirstStatement(ctx); s != nullptr && i < count; s = s->next) {
    if (!IsContrastStatement(s)) continue;
    const OptionEntry* label = Entry(s, ContrastEntryLabel);
    const bool text = label != nullptr && label->kind == OptionText && label->data != nullptr;
    // The label is not copied: the pointer leads into the statement's option data, which must
    // outlive the results.
    r->labels[i] = text ? static_cast<const char*>(label->data) : "";
    r->labelLengths[i] = text && label->list.count > 0 ? label->list.count : 0;
    if (r->labelLengths[i] > r->maxLabelLength) r->maxLabelLength = r->labelLengths[i];
    r->numeratorDf[i] = 0.0;
    r->fValues[i] = r->pValues[i] = StandardMissingValue();
    ++i;
  }
  // Written as a negation so that a value that is not a number also counts as no DF. The
  // evaluation still goes on: matrices are built and checked, and TestContrast later leaves F and
  // p missing.
  if (!(fit->denominatorDf > 0)) HostPutMessage(MsgGroupProcedure, MsgContrastNoDf);
  return ctx->returnCode;
}

int32_t BuildContrast(ProcedureContext* ctx, const FitRecord* fit, const StatementRecord* statement, int32_t index) {
  ContrastResults* r = ctx->contrastResults;
  CHECK_INVARIANT(index >= 0 && index < r->contrastCount);
  r->currentIndex = index;
  // Cleared before anything can fail, so that after an early return TestContrast finds no matrix
  // and does not test the previous contrast's.
  r->currentMatrix = nullptr;
  r->nonEstimableCount = 0;

  CoefficientRequest request{};
  request.valueTotal = ListOf(statement, ContrastEntryValues, OptionNumberList, &request.values);
  for (int32_t k = 0; k < request.valueTotal; ++k) {
    // A missing coefficient passes: its row is reported non-estimable.
    if (std::fabs(request.values[k]) > ContrastCoefficientLimit) {
      HostPutMessage(MsgGroupProcedure, MsgContrastTooLarge, ArgDouble(request.values[k]), LabelArg(r, index),
                     ArgDouble(ContrastCoefficientLimit));
      return JoinCode(ctx, RcStructureError);
    }
  }
  const OptionEntry* rows = Entry(statement, ContrastEntryRowCount);
  const double rowCount = rows != nullptr && rows->kind == OptionNumber ? rows->number : 0.0;
  request.allocator = r->scratch;
  // An absent count gives 0 rows and a fraction is cut, 2.7 to 2. A negative count, one above
  // INT32_MAX or one that is not a number becomes -1, which no list of row references can match.
  request.rows = rowCount >= 0 && rowCount <= INT32_MAX ? static_cast<int32_t>(rowCount) : -1;
  request.design = ctx->modelOptions != nullptr ? ctx->modelOptions->design : nullptr;
  request.model = request.design != nullptr ? request.design->modelDescription : nullptr;
  Effect* const* effects = nullptr;
  request.effectReferences = ListOf(statement, ContrastEntryEffects, OptionEffectList, &effects);
  request.valueCountEntries = ListOf(statement, ContrastEntryValueCounts, OptionIntegerList, &request.valueCounts);
  const int32_t rowEntries = ListOf(statement, ContrastEntryRowReferences, OptionIntegerList, &request.rowReferences);
  // There must be one reference count per row: 3 rows with 2 entries also become -1, so the
  // builder never walks past the list.
  if (rowEntries != request.rows) request.rows = -1;
  request.fill = StatementFlag(statement, ContrastFlagNoFill) ? 0 : 1;
  request.label = r->labels[index];
  request.labelLength = r->labelLengths[index];
  const double tolerance = EstimabilityTolerance(ctx, statement, index);

  // Must come before the build, which finds each reference's columns through the effect indexes
  // filled here.
  if (request.model != nullptr && ResolveStatementEffects(&request, effects) != RcSuccess) {
    return JoinCode(ctx, RcNoMemory);
  }
  CoefficientMatrix* matrix = request.model != nullptr ? BuildCoefficientMatrix(&request) : nullptr;
  // Tests the joined running code, so an earlier failure of the step ends the contrast too. A null
  // matrix with a code up to RcWarning goes on to the message below.
  if (JoinCode(ctx, request.returnCode) > RcWarning) return ctx->returnCode;
  if (matrix == nullptr) {
    SetMissing(r, index);
    HostPutMessage(MsgGroupProcedure, MsgContrastNotBuilt, LabelArg(r, index));
    return JoinCode(ctx, RcWarning);
  }
  r->currentMatrix = matrix;
  if (matrix->rowCount > 0) {
    // The flags serve this one check and only their count is kept. They stay in scratch until the
    // pool is destroyed.
    auto* flags = static_cast<int32_t*>(TakeBlock(r->scratch, 4 * int64_t{matrix->rowCount}, &ctx->returnCode));
    if (flags == nullptr) return ctx->returnCode;
    r->nonEstimableCount = CheckEstimability(matrix, fit->generator, tolerance, flags, ReferenceDiagonalsOf(fit));
  }
  return ctx->returnCode;
}

int32_t TestContrast(ProcedureContext* ctx, const FitRecord* fit, int32_t index) {
  ContrastResults* r = ctx->contrastResults;
  const CoefficientMatrix* L = r->currentMatrix;
  if (L == nullptr) return ctx->returnCode;
  // One non-estimable row refuses the whole contrast. This precedes the DF test, so the message
  // also appears for a fit without denominator DF.
  if (r->nonEstimableCount > 0) {
    SetMissing(r, index);
    HostPutMessage(MsgGroupProcedure, MsgContrastNotEstimable, LabelArg(r, index));
    return JoinCode(ctx, RcWarning);
  }
  if (!(fit->denominatorDf > 0)) return ctx->returnCode;
  const int32_t k = L->rowCount;
  const int32_t p = ctx->parameterCount;
  r->numeratorDf[index] = 0.0;
  r->fValues[index] = r->pValues[index] = StandardMissingValue();
  if (k < 1 || p < 1 || fit->estimates == nullptr || fit->covariance == nullptr) return ctx->returnCode;

  HostAllocator* pool = r->scratch;
  double q = 0.0;
  int32_t rank = 0;
  int32_t tested = 0;
  const int32_t code =
      ShiftedFitHolds(fit->shifted, ShiftedFactorTests)
          ? FactorWaldTest(ctx, fit, L->rows, k, false, kContrastTolerance, pool, &q, &rank, &tested)
          : ShiftedWaldTest(ctx, fit, CoordinatesOf(fit), L->rows, k, false, kContrastTolerance, pool, &q, &rank,
                            &tested);
  if (code != RcSuccess) return JoinCode(ctx, RcNoMemory);
  // Stored before the rank test, so a contrast of rank 0 shows DF 0 with F and p missing.
  r->numeratorDf[index] = rank;
  ReportPartialRankTest(ctx, fit, PartialContrast, r->labels[index], r->labelLengths[index], rank, tested);
  if (rank == 0 || IsMissingValue(q)) return ctx->returnCode;
  // With q = 12 and rank 3, F is 4, referred to 3 and the fit's denominator DF.
  r->fValues[index] = q / rank;
  r->pValues[index] = UpperFProbability(r->fValues[index], rank, fit->denominatorDf);
  return ctx->returnCode;
}

void EndContrasts(ProcedureContext* ctx) {
  ContrastResults* r = ctx->contrastResults;
  if (r == nullptr) return;
  // The matrix lives in the pool destroyed next, so no pointer to it may remain. Clearing scratch
  // as well keeps the next BeginContrasts from destroying the same pool twice.
  r->currentMatrix = nullptr;
  if (r->scratch != nullptr) HostPoolDestroy(r->scratch);
  r->scratch = nullptr;
}
