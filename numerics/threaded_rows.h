// Row-wise kernels on the host work pool: the rows [0, count) of one call
// cut into one range a thread, each range's rows computed exactly as the
// serial kernel computes them. A kernel that runs this way writes each
// result element from its own row's inputs in the serial order of its sums,
// so its results are the same to the bit with threads or without, and for
// every cut of the rows.
#pragma once

#include <cstdint>

constexpr int32_t kMostRowThreads = 32;

// Below this many multiply-adds a call's work stays on the calling thread:
// the pool's start and waits would cost more than they save.
constexpr double kThreadedRowWork = 16777216.0;

// Computes rows [first, end) of a kernel's result.
typedef void (*RowRangeRoutine)(void* argument, int32_t first, int32_t end);

struct RowRangeItem {
  RowRangeRoutine routine;
  void* argument;
  int32_t first;
  int32_t end;
};

// The threads of a run of kernel calls. The first two words are the
// work-pool handle; `count` 1 runs every range on the calling thread.
struct RowThreads {
  void* poolExtension;
  void* pool;
  int32_t count;
  RowRangeItem items[kMostRowThreads];
};

// Starts `threads` workers (at most kMostRowThreads) for calls of about
// `work` multiply-adds in all; count 1 when threads < 2, the work is below
// kThreadedRowWork or the pool does not start (the rows then run on the
// calling thread: a pool is a speed-up, never a condition). Pair with
// StopRowThreads.
void StartRowThreads(RowThreads* threads, int32_t count, double work);

// Stops the workers, if any; the record then runs serially.
void StopRowThreads(RowThreads* threads);

// Calls routine(argument, first, end) over ranges that cover [0, count),
// one a thread (a null `threads` or a count of 1: the whole on the calling
// thread), and returns when all have run. Row h is taken to cost
// fixed + slope h, and the cuts give each range about the same cost; they
// depend on count, the costs and the thread count alone.
void RunRowRanges(RowThreads* threads, int32_t count, double fixed, double slope, RowRangeRoutine routine,
                  void* argument);
