// The refits of the replicates from their sums (replicate_sums.h): each
// replicate's matrix filed in the model's item cache, its estimates
// requested, and its term of each subset's covariance.
#include "estimation/replicate_sums.h"

#include <chrono>
#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/design_holders.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "common/settings.h"
#include "design/design_context.h"
#include "design/observation_fetch.h"
#include "estimation/estimation_messages.h"
#include "estimation/factor_tests.h"
#include "estimation/item_cache.h"
#include "estimation/item_producers.h"
#include "estimation/refined_fit.h"
#include "estimation/replicate_variance.h"
#include "estimation/shifted_columns.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/matrix.h"
#include "numerics/packed_index.h"
#include "numerics/threaded_rows.h"
#include "numerics/work_pool.h"
#include "estimation/row_blocks.h"
#include "estimation/cross_product_rows.h"
#include "numerics/missing_values.h"
#include "replication/replicate_records.h"
#include "replication/replicate_units.h"
#include "replication/replication_design.h"
#include "replication/replication_setup.h"
#include "estimation/replicate_sums_internal.h"

namespace {

// ---- the refits ------------------------------------------------------------------

// DEBUGBRR trace of one replicate's term: b_r, d, the coefficient, V before
// the term and the term.
void TraceReplicate(const ProcedureContext* ctx, const double* estimates, const double* difference, double coefficient,
                    const double* term, const double* covariance, int64_t packed) {
  const int32_t p = ctx->parameterCount;
  for (int32_t i = 0; i < p; ++i) HostLogPrintf("beta(%d)=%f", ArgInt(i), ArgDouble(estimates[i]));
  for (int32_t i = 0; i < p; ++i) HostLogPrintf("beta(%d)-mean beta=%f", ArgInt(i), ArgDouble(difference[i]));
  HostLogPrintf("the multiplier= %f", ArgDouble(coefficient));
  for (int64_t k = 0; k < packed; ++k) {
    HostLogPrintf("before: covBeta(%d)=%f", ArgInt(k), ArgDouble(covariance[k]));
    HostLogPrintf("work(%d)=%f", ArgInt(k), ArgDouble(term[k]));
  }
}

// Whether every column the subset's fit aliased is aliased in the
// replicate too (a replicate holds fewer observations: it aliases at least
// as much), and whether it aliases exactly those.
bool AliasedWithin(const int32_t* fit, const int32_t* replicate, int32_t p) {
  for (int32_t i = 0; i < p; ++i) {
    if (fit[i] == 0 && replicate[i] != 0) return false;
  }
  return true;
}

bool SamePivots(const int32_t* fit, const int32_t* replicate, int32_t p) {
  for (int32_t i = 0; i < p; ++i) {
    if ((fit[i] != 0) != (replicate[i] != 0)) return false;
  }
  return true;
}

// The blocks of one thread's refits, taken once per pass: the replicate's
// sums, its sweep and map back, and d.
struct RefitWork {
  double* cross;  // packed order q + p
  SweepBlocks sweep;
  ShiftTransformSpace space;
  ShiftTransform transform;
  double* work;  // p
  // A refined subset's replicate: b~_r, then the solve's work (packed
  // order q + p).
  double* refined;
};

enum TermState : uint8_t { TermNone = 0, TermMade = 1, TermDeferred = 2 };

// One replicate's refit of one subset, kept until the procedure's thread
// adds it: its term of V (c_r d d'), its term of the shifted columns'
// accumulator (d~ d~', which the coefficient scales as it is added), b_r
// and d. Deferred: the map back did not fit the thread's space.
struct ReplicateTerm {
  uint8_t state;
  uint8_t shifted;      // the shifted accumulator takes shiftedTerm
  uint8_t shiftedLost;  // the replicate keeps a column the fit aliased: d = b_r - b
  double* term;         // packed p
  double* shiftedTerm;  // packed p
  double* estimates;    // q
  double* difference;   // p
};

// What the refits of one pass share (read only while they run).
struct RefitPass {
  ProcedureContext* ctx;
  const ReplicationDesign* rep;
  const ReplicateSubset* subsets;
  const ReplicateSums* sums;
  // Per subset: the index in `sums` of its sums in the coordinates of its
  // refined factor, or -1.
  const int32_t* shadow;
  int32_t count;
  int32_t p;
  SweepShape shape;
  RefitWork* works;
  RowThreads* threads;
  // The replicates of the chunk being refitted: first .. last - 1 (at most
  // length of them), element e = subset x length + (r - first).
  int32_t first;
  int32_t last;
  int32_t length;
  ReplicateTerm* terms;
};

double Coefficient(const ReplicationDesign* rep, int32_t r) {
  return rep->method == MethodJackknife ? rep->jackknifeCoefficients[r] : 1.0;
}

// d = b_r - b. With the subset's fit about its shifts, d is formed on the
// shifted columns, so that no estimate far from 0 cancels its digits:
// b_r - b = M_r b~_r - M b~ = M d~ with d~ = (b~_r - b~) + M^-1 (M_r - M)
// b~_r. A replicate that aliases the columns the fit aliases has the fit's
// dependencies, so M_r is M and the second term 0 (its rounding noise,
// times shifts far from 0, would otherwise reach the result); one that
// aliases more takes it. The shifted accumulator then takes d~ d~'. A
// replicate that keeps a column the fit aliased has no d~ (d = b_r - b, the
// accumulator left invalid).
void FormReplicateTerm(const RefitPass* pass, RefitWork* work, const ReplicateSubset* subset, const double* shiftedB,
                       double coefficient, ReplicateTerm* out) {
  const int32_t p = pass->p;
  const int64_t packed = PackedSize(p);
  const ShiftTransform* m = subset->transform;
  const ShiftTransform* mr = &work->transform;
  const int32_t* pivots = work->sweep.pivotSwept;
  double* d = out->difference;
  double* w = work->work;
  const bool shifted = subset->shiftedEstimates != nullptr && m != nullptr && subset->pivotSwept != nullptr &&
                       mr->carried == m->carried && mr->columns == p && m->columns == p &&
                       AliasedWithin(subset->pivotSwept, pivots, p);
  out->shifted = 0;
  out->shiftedLost = 0;
  if (shifted) {
    bool moved = false;
    if (!SamePivots(subset->pivotSwept, pivots, p)) {
      ShiftBackDifference(mr, m, shiftedB, w);
      for (int32_t i = 0; i < p && !moved; ++i) moved = w[i] != 0.0;
    }
    for (int32_t i = 0; i < p; ++i) d[i] = shiftedB[i] - subset->shiftedEstimates[i];
    if (moved) {
      ShiftForwardVector(m, w, w);
      for (int32_t i = 0; i < p; ++i) d[i] += w[i];
    }
    if (subset->shiftedCovariance != nullptr && p > 0) {
      FormCrossProductPacked(out->shiftedTerm, d, d, p, 1);
      out->shifted = 1;
    }
    ShiftBackVector(m, d, d, 0.0);
  } else {
    for (int32_t i = 0; i < p; ++i) d[i] = out->estimates[i] - subset->estimates[i];
    out->shiftedLost = 1;
  }
  FormCrossProductPacked(out->term, d, d, p, 1);
  ScaleVector(out->term, out->term, static_cast<int32_t>(packed), coefficient);
}

// Replicate r's refit of subset s on `work` into `out`: its sums, their
// sweep about the subset's shifts, b_r and the term. Any thread.
void RefitReplicate(const RefitPass* pass, RefitWork* work, int32_t s, int32_t r, ReplicateTerm* out) {
  const ReplicationDesign* rep = pass->rep;
  out->state = TermNone;
  if (rep->repWeights && rep->replicateEmpty[r]) return;
  const ReplicateSums* sums = &pass->sums[s];
  ReplicateCrossProducts(rep, sums, r, work->cross);
  bool full = false;
  if (!SweepSumsOn(&pass->shape, work->cross, sums->shift, &work->sweep, &work->space, &work->transform, &full)) {
    out->state = TermDeferred;
    return;
  }
  const int32_t q = pass->shape.columns;
  const double* shiftedB = work->sweep.swept + RowStart(q);
  const ReplicateSubset* subset = &pass->subsets[s];
  if (pass->shadow[s] >= 0 && SamePivots(subset->pivotSwept, work->sweep.pivotSwept, pass->p)) {
    // The replicate's C in the coordinates of the fit's refined factor,
    // where its estimates keep the fit's digits.
    ReplicateCrossProducts(rep, &pass->sums[pass->shadow[s]], r, work->cross);
    if (SolveInFactorCoordinates(work->cross, subset->refinedFactor, work->sweep.pivotSwept, q, work->refined,
                                 work->refined + pass->p)) {
      for (int32_t i = 0; i < pass->p; ++i) work->refined[i] += subset->shiftedEstimates[i];
      shiftedB = work->refined;
    }
  }
  if (work->transform.identity != 0 || q < 1) {
    if (q > 0) std::memcpy(out->estimates, shiftedB, 8 * static_cast<size_t>(q));
  } else {
    ShiftBackVector(&work->transform, shiftedB, out->estimates, work->transform.responseShift);
  }
  FormReplicateTerm(pass, work, subset, shiftedB, Coefficient(rep, r), out);
  out->state = TermMade;
}

// The work of the thread whose range of elements begins at `first`.
RefitWork* WorkOfRange(const RefitPass* pass, int32_t first, int32_t end) {
  const RowThreads* threads = pass->threads;
  if (threads->pool == nullptr || threads->count < 2) return &pass->works[0];
  for (int32_t k = 0; k < threads->count; ++k) {
    if (threads->items[k].first == first && threads->items[k].end == end) return &pass->works[k];
  }
  return &pass->works[0];
}

void RefitRange(void* argument, int32_t first, int32_t end) {
  const auto* pass = static_cast<const RefitPass*>(argument);
  RefitWork* work = WorkOfRange(pass, first, end);
  for (int32_t e = first; e < end; ++e) {
    const int32_t r = pass->first + e % pass->length;
    if (r < pass->last) RefitReplicate(pass, work, e / pass->length, r, &pass->terms[e]);
  }
}

bool TakeRefitWork(ProcedureContext* ctx, const SweepShape* shape, int64_t capacity, int32_t p, bool refined,
                   RefitWork* work) {
  std::memset(work, 0, sizeof *work);
  const int64_t order = static_cast<int64_t>(shape->columns) + shape->responses;
  bool ok = true;
  work->cross = TakeArray<double>(ctx->workPool, PackedSize(order), &ok);
  work->work = TakeArray<double>(ctx->workPool, p > 0 ? p : 1, &ok);
  if (refined) work->refined = TakeArray<double>(ctx->workPool, static_cast<int64_t>(p) + PackedSize(order), &ok);
  ok = ok && TakeSweepBlocks(ctx->workPool, shape, &work->sweep);
  ok = ok && TakeShiftTransformSpace(ctx->workPool, shape->columns, capacity, &work->space);
  return ok;
}

void ReleaseRefitWork(ProcedureContext* ctx, RefitWork* work) {
  if (work->cross != nullptr) AllocatorFree(ctx->workPool, work->cross, -1);
  if (work->work != nullptr) AllocatorFree(ctx->workPool, work->work, -1);
  if (work->refined != nullptr) AllocatorFree(ctx->workPool, work->refined, -1);
  if (work->sweep.swept != nullptr) ReleaseSweepBlocks(ctx->workPool, &work->sweep);
  if (work->space.columnStart != nullptr) ReleaseShiftTransformSpace(ctx->workPool, &work->space);
  std::memset(work, 0, sizeof *work);
}

// A deferred refit again on the procedure's thread, its space grown until
// the map fits. False after a reported shortage.
bool RefitDeferred(ProcedureContext* ctx, RefitPass* pass, int32_t s, int32_t r, ReplicateTerm* out) {
  RefitWork* work = &pass->works[0];
  for (;;) {
    RefitReplicate(pass, work, s, r, out);
    if (out->state != TermDeferred) return true;
    const int64_t capacity = 2 * work->space.capacity + 64;
    ReleaseShiftTransformSpace(ctx->workPool, &work->space);
    if (!TakeShiftTransformSpace(ctx->workPool, pass->shape.columns, capacity, &work->space)) return false;
  }
}

// Adds a made term to subset s's accumulators (the procedure's thread, in
// replicate order), with its DEBUGBRR trace.
void AddReplicateTerm(const RefitPass* pass, int32_t s, int32_t r, const ReplicateTerm* term, bool* shiftedValid) {
  ProcedureContext* ctx = pass->ctx;
  const ReplicationDesign* rep = pass->rep;
  const ReplicateSubset* subset = &pass->subsets[s];
  const int32_t p = pass->p;
  const int64_t packed = PackedSize(p);
  const double coefficient = Coefficient(rep, r);
  if (term->shifted != 0) {
    AddScaledVectorChecked(subset->shiftedCovariance, subset->shiftedCovariance, term->shiftedTerm,
                           static_cast<int32_t>(packed), coefficient);
  }
  if (term->shiftedLost != 0) *shiftedValid = false;
  if (rep->debugReplicates) {
    if (subset->debugLabel != nullptr) {
      HostLogPrintf("For domain %*s", ArgText(subset->debugLabel, subset->debugLabelLength));
    }
    TraceReplicate(ctx, term->estimates, term->difference, coefficient, term->term, subset->covariance, packed);
  }
  AddScaledVectorChecked(subset->covariance, subset->covariance, term->term, static_cast<int32_t>(packed), 1.0);
  if (subset->replicateEstimates != nullptr) {
    std::memcpy(subset->replicateEstimates + static_cast<int64_t>(r) * p, term->estimates, 8 * static_cast<size_t>(p));
  }
}

// The refits' terms of a chunk of replicates, with their blocks: at most
// this many bytes, one replicate of every subset at least.
constexpr int64_t kTermChunkBytes = 8 * 1024 * 1024;

}  // namespace

// Every replicate's refit of every subset, chunk after chunk: the chunk's
// refits on the work pool (each a pure function of its sums, on its
// thread's blocks), then their terms added on the procedure's thread in
// replicate order, so that threads on or off give the same bits.
int32_t RefitReplicates(ProcedureContext* ctx, const ReplicateSubset* subsets, const ReplicateSums* sums,
                        const int32_t* shadow, int32_t count, bool* shiftedValid, ProgressClock* clock) {
  ReplicationDesign* rep = ctx->replication;
  DesignContext* model = ctx->modelOptions->design;
  const int32_t p = ctx->parameterCount;
  const int32_t replicates = rep->replicateCount;
  RefitPass pass{};
  pass.ctx = ctx;
  pass.rep = rep;
  pass.subsets = subsets;
  pass.sums = sums;
  pass.shadow = shadow;
  pass.count = count;
  pass.p = p;
  if (!SweepShapeOf(model, &pass.shape)) return RcNoMemory;
  const int32_t q = pass.shape.columns;
  const int64_t order = static_cast<int64_t>(q) + pass.shape.responses;
  const int64_t packedP = PackedSize(p);
  // The map's entries: about those of the subsets' own maps.
  int64_t capacity = 2 * static_cast<int64_t>(q) + 64;
  for (int32_t s = 0; s < count; ++s) {
    if (subsets[s].transform != nullptr && 2 * static_cast<int64_t>(subsets[s].transform->entryCount) + 2 * q + 64 > capacity) {
      capacity = 2 * static_cast<int64_t>(subsets[s].transform->entryCount) + 2 * q + 64;
    }
  }
  const int64_t termDoubles = 2 * (packedP > 0 ? packedP : 1) + (q > 0 ? q : 1) + (p > 0 ? p : 1);
  const int64_t perReplicate = static_cast<int64_t>(count) * (termDoubles * 8 + static_cast<int64_t>(sizeof(ReplicateTerm)));
  int64_t length = kTermChunkBytes / (perReplicate > 0 ? perReplicate : 1);
  if (rep->debugReplicates || length < 1) length = 1;
  if (length > replicates) length = replicates > 0 ? replicates : 1;
  pass.length = static_cast<int32_t>(length);

  // Per replicate and subset: the sums (BRR: every unit's), the sweep, and
  // the term.
  const double crossCost = rep->method == MethodBrr && !rep->repWeights ? static_cast<double>(rep->unitCount) : 1.0;
  const double cost = crossCost * static_cast<double>(PackedSize(order)) +
                      static_cast<double>(order) * order * q + 2.0 * static_cast<double>(packedP);
  RowThreads threads;
  StartRowThreads(&threads, rep->debugReplicates ? 1 : RowBlockThreads(),
                  cost * static_cast<double>(replicates) * count);
  pass.threads = &threads;
  const int32_t workers = threads.pool != nullptr ? threads.count : 1;
  bool ok = true;
  pass.works = static_cast<RefitWork*>(TakeBlock(ctx->workPool, static_cast<int64_t>(sizeof(RefitWork)) * workers, &ok));
  const int64_t elements = static_cast<int64_t>(count) * length;
  pass.terms = static_cast<ReplicateTerm*>(
      TakeBlock(ctx->workPool, static_cast<int64_t>(sizeof(ReplicateTerm)) * elements, &ok));
  double* termBlock = TakeArray<double>(ctx->workPool, termDoubles * elements, &ok);
  bool refined = false;
  for (int32_t s = 0; s < count; ++s) refined = refined || shadow[s] >= 0;
  for (int32_t k = 0; k < workers && ok; ++k) {
    ok = TakeRefitWork(ctx, &pass.shape, capacity, p, refined, &pass.works[k]);
  }
  int32_t code = ok ? RcSuccess : RcNoMemory;
  if (ok) {
    for (int64_t e = 0; e < elements; ++e) {
      double* block = termBlock + e * termDoubles;
      ReplicateTerm& t = pass.terms[e];
      t.term = block;
      t.shiftedTerm = block + (packedP > 0 ? packedP : 1);
      t.estimates = t.shiftedTerm + (packedP > 0 ? packedP : 1);
      t.difference = t.estimates + (q > 0 ? q : 1);
    }
  }
  for (int32_t first = 0; first < replicates && code == RcSuccess; first += pass.length) {
    pass.first = first;
    const int32_t last = first + pass.length < replicates ? first + pass.length : replicates;
    pass.last = last;
    if (p > 0) {
      for (int64_t e = 0; e < elements; ++e) pass.terms[e].state = TermNone;
      RunRowRanges(&threads, static_cast<int32_t>(elements), 1.0, 0.0, &RefitRange, &pass);
    }
    for (int32_t r = first; r < last && code == RcSuccess; ++r) {
      rep->currentReplicate = r;
      if (rep->debugReplicates) HostLogPrintf("This is the %d  replication. %n", ArgInt(r));
      if (rep->repWeights && rep->replicateEmpty[r]) continue;
      ReplicateDebugNotes(rep, r);
      for (int32_t s = 0; s < count && p > 0; ++s) {
        ReplicateTerm* term = &pass.terms[static_cast<int64_t>(s) * pass.length + (r - first)];
        if (term->state == TermDeferred && !RefitDeferred(ctx, &pass, s, r, term)) {
          code = RcNoMemory;
          break;
        }
        if (term->state == TermMade) AddReplicateTerm(&pass, s, r, term, &shiftedValid[s]);
      }
      ReportReplicates(clock, r + 1, replicates);
    }
  }
  StopRowThreads(&threads);
  for (int32_t k = 0; k < workers && pass.works != nullptr; ++k) ReleaseRefitWork(ctx, &pass.works[k]);
  if (termBlock != nullptr) AllocatorFree(ctx->workPool, termBlock, -1);
  if (pass.terms != nullptr) AllocatorFree(ctx->workPool, pass.terms, -1);
  if (pass.works != nullptr) AllocatorFree(ctx->workPool, pass.works, -1);
  return code;
}

// Whether the subset's fit was refined and its replicates can be: one
// response, the fit's columns those of the estimates, about the fit's own
// shifts.
bool RefinedSubset(const ReplicateSubset& subset, const DesignContext* model, int32_t p) {
  return subset.refinedFactor != nullptr && subset.shift != nullptr && subset.shiftedEstimates != nullptr &&
         subset.transform != nullptr && subset.pivotSwept != nullptr && p > 0 &&
         model->itemCache.fitColumnCount == p && model->itemCache.fitResponseCount == 1 &&
         model->itemCache.columnMap == nullptr;
}
