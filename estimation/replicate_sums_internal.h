// What the replicate sums (replicate_sums.cpp) and the refits of the
// replicates (replicate_refits.cpp) share: the progress notes, the sums
// of a subset in the pass, and a replicate's cross-products from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>

#include "common/procedure_context.h"
#include "design/design_context.h"
#include "estimation/estimation_messages.h"
#include "estimation/replicate_sums.h"
#include "host/module_access.h"
#include "replication/replicate_units.h"
#include "replication/replication_design.h"
#include "replication/replication_setup.h"

// Seconds between two progress notes.
constexpr double kProgressSeconds = 5.0;

// The progress notes: at most one every kProgressSeconds, none before the
// first interval has passed.
struct ProgressClock {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last;
};

inline void StartClock(ProgressClock* clock) {
  clock->start = std::chrono::steady_clock::now();
  clock->last = clock->start;
}

// Whole seconds since the start when a note is due, else -1.
inline int64_t NoteDue(ProgressClock* clock) {
  const auto now = std::chrono::steady_clock::now();
  if (std::chrono::duration<double>(now - clock->last).count() < kProgressSeconds) return -1;
  clock->last = now;
  return static_cast<int64_t>(std::chrono::duration<double>(now - clock->start).count());
}

inline void ReportReplicates(ProgressClock* clock, int32_t done, int32_t all) {
  const int64_t elapsed = NoteDue(clock);
  if (elapsed >= 0) HostPutMessage(MsgGroupSurveyDesign, MsgReplicateProgressNote, ArgInt(done), ArgInt(all), ArgInt(elapsed));
}

inline void ReportRows(ProgressClock* clock, int64_t rows) {
  const int64_t elapsed = NoteDue(clock);
  if (elapsed >= 0) HostPutMessage(MsgGroupSurveyDesign, MsgSumsProgressNote, ArgInt(rows), ArgInt(elapsed));
}

// The rows of one block of the replicate-weight products: their row
// vectors and their replicate weights.
struct ProductBlock {
  double* rowVectors;  // kBlockRows x order
  double* rowWeights;  // kBlockRows x replicates
  int32_t rows;
};

struct ReplicateSums;

// One work item: the packed rows first..end of every replicate's matrix of
// one subset, with room for four rows' weighted values of one column.
struct ProductItem {
  const ReplicateSums* sums;
  const ProductBlock* block;
  int32_t first;
  int32_t end;
  double* weighted;  // 4 x replicates
};

// The sums of one subset in the pass. A unit's matrix is made when the
// pass meets the unit's first observation of the subset: a domain level
// holds the units of its observations only.
struct ReplicateSums {
  const ReplicateObservationFilter* filter;
  int64_t order;
  int64_t packed;
  int32_t replicates;
  int32_t units;
  double** unitSums;      // units pointers to packed matrices, null: none met (BRR, the jackknife)
  double* replicateSums;  // packed x replicates (replicate weights)
  // The jackknife's sums of the unit matrices, in extended precision: a
  // replicate's matrix is their difference, whose cancellation would
  // otherwise cost the digits that the per-replicate sums keep.
  long double* total;       // packed: the whole subset
  long double* strataSums;  // strata x packed
  // Replicate weights: the two blocks of rows and their work items; the
  // pass fills one block while the pool adds the other's products.
  ProductBlock blocks[2];
  ProductItem* items[2];
  int32_t filling;
  // The subset's shifts (order doubles): the values of its first
  // observation with a weight above 0, which its sums and its refits are
  // taken about (see the item cache); shiftFound once they are.
  double* shift;
  bool shiftFound;
  // The sums of a refined fit's rows in the coordinates of its row factor
  // (packed order q + 1), beside the subset's own sums; null for those.
  const double* factor;
};

// Replicate r's cross-products of the subset into `out`.
inline void ReplicateCrossProducts(const ReplicationDesign* rep, const ReplicateSums* sums, int32_t r, double* out) {
  const int64_t m = sums->packed;
  if (rep->repWeights) {
    for (int64_t e = 0; e < m; ++e) out[e] = sums->replicateSums[e * sums->replicates + r];
    return;
  }
  if (rep->method == MethodJackknife) {
    int32_t deleted = -1;
    double factor = 1.0;
    bool stratified = false;
    JackknifeReplicate(rep, r, &deleted, &factor, &stratified);
    // A subset without observations in the deleted unit loses nothing.
    const double* unit = sums->unitSums[deleted];
    const int32_t h = UnitStratum(rep, deleted);
    const long double f = factor;
    if (!stratified || h < 0) {
      for (int64_t e = 0; e < m; ++e) {
        out[e] = static_cast<double>(f * (sums->total[e] - (unit != nullptr ? unit[e] : 0.0)));
      }
      return;
    }
    const long double* stratum = sums->strataSums + h * m;
    for (int64_t e = 0; e < m; ++e) {
      out[e] = static_cast<double>((sums->total[e] - stratum[e]) + f * (stratum[e] - (unit != nullptr ? unit[e] : 0.0)));
    }
    return;
  }
  std::memset(out, 0, static_cast<size_t>(8 * m));
  for (int32_t u = 0; u < sums->units; ++u) {
    const double* unit = sums->unitSums[u];
    if (rep->unitRows[u] == 0 || unit == nullptr) continue;
    const double f = ReplicateFactor(rep, r, u);
    if (f == 0.0) continue;
    for (int64_t e = 0; e < m; ++e) out[e] += f * unit[e];
  }
}

// Every replicate's refit of every subset, chunk after chunk, into the
// subsets' covariances (replicate_refits.cpp). RcSuccess, or the code.
int32_t RefitReplicates(ProcedureContext* ctx, const ReplicateSubset* subsets, const ReplicateSums* sums,
                        const int32_t* shadow, int32_t count, bool* shiftedValid, ProgressClock* clock);

// Whether the subset's fit was refined and its replicates can be.
bool RefinedSubset(const ReplicateSubset& subset, const DesignContext* model, int32_t p);
