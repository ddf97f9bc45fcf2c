// The cuts of a row-wise kernel's rows and their run on the work pool; see
// threaded_rows.h.
#include "numerics/threaded_rows.h"

#include <cstddef>

#include "numerics/work_pool.h"

// The pool calls take this record as void* and cast it to WorkPoolHandle, so a field placed ahead
// of these two would be overwritten by zpudi.
static_assert(offsetof(RowThreads, poolExtension) == offsetof(WorkPoolHandle, extension) &&
                  offsetof(RowThreads, pool) == offsetof(WorkPoolHandle, pool),
              "a RowThreads record begins with the work-pool handle");

namespace {

int32_t RunRowRangeItem(void* /*poolArgument*/, void* workItem) {
  const RowRangeItem* item = static_cast<const RowRangeItem*>(workItem);
  item->routine(item->argument, item->first, item->end);
  return 0;
}

// The cost of rows [0, h).
double RowsCost(int32_t h, double fixed, double slope) {
  const double rows = h;
  // Closed form of the sum of fixed + slope k for k from 0 to h - 1, in double so that the product
  // of large row counts cannot overflow. With fixed 1, slope 2 and h 4: 4 + 12 = 16, which is 1 +
  // 3 + 5 + 7.
  return fixed * rows + slope * rows * (rows - 1.0) / 2.0;
}

}  // namespace

void StartRowThreads(RowThreads* threads, int32_t count, double work) {
  threads->poolExtension = nullptr;
  threads->pool = nullptr;
  threads->count = 1;
  // The negated comparison also sends a NaN work estimate to the serial path.
  if (count < 2 || !(work >= kThreadedRowWork)) return;
  if (count > kMostRowThreads) count = kMostRowThreads;
  if (zpudi(threads, count, 0, &RunRowRangeItem) != 0) {
    TerminateWorkPool(threads);  // a loaded extension without a pool
    return;
  }
  threads->count = count;
}

void StopRowThreads(RowThreads* threads) {
  TerminateWorkPool(threads);
  threads->count = 1;
}

void RunRowRanges(RowThreads* threads, int32_t count, double fixed, double slope, RowRangeRoutine routine,
                  void* argument) {
  if (count < 1) return;
  int32_t parts = threads != nullptr && threads->pool != nullptr ? threads->count : 1;
  if (parts > count) parts = count;
  if (parts < 2) {
    routine(argument, 0, count);
    return;
  }
  const double total = RowsCost(count, fixed, slope);
  int32_t start = 0;
  int32_t queued = 0;
  for (int32_t i = 0; i < parts; ++i) {
    int32_t end = count;
    if (i < parts - 1) {
      // With the costs above, 4 rows in 2 parts have a target of 8; the sums 0, 1, 4, 9 stop at
      // end 3, giving [0, 3) and [3, 4).
      const double target = total * (i + 1) / parts;
      end = start;
      while (end < count && RowsCost(end, fixed, slope) < target) ++end;
    }
    // One costly row can pass several targets, which leaves later ranges empty.
    if (end > start) {
      RowRangeItem* item = &threads->items[i];
      *item = RowRangeItem{routine, argument, start, end};
      EnqueuePoolWork(threads, item);
      ++queued;
    }
    start = end;
  }
  if (queued > 0) zpudlwt(threads);
}
