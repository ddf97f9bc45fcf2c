// Library 472: the host's record sort between two utility files.
//
// The caller fills a HostSortRecord: its routines (plain module functions),
// the input and output utility files, the record length and the key. The
// host calls module routines only through callback entries (HostCallback);
// the module's sort wrapper makes and releases them (SortUtilityRecords).
// Both the module and the stand-in host include this header; neither may
// change a layout without the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_root.h"

struct HostSortRecord;

// Run once through the first-call entry before the host reads a record.
// Negative ends the sort with that status.
using HostSortStartRoutine = int32_t (*)(HostSortRecord* record);
// Orders two records: negative, 0 or positive. Called with the record's key
// length and key offset, so CompareKeyValues serves as it is.
using HostSortCompareRoutine = int32_t (*)(const void* a, const void* b, int32_t keyLength, int32_t keyOffset);
// Sees each record as it is read (input exit) or written (output exit): 0
// keeps it, 1 drops it, negative ends the sort with that status.
using HostSortExitRoutine = int32_t (*)(void* record, int64_t length);

constexpr int32_t HostSortRoutineSlots = 8;

struct HostSortRecord {
  HostSortStartRoutine startRoutine;      // word 0: the caller's, or null
  HostSortCompareRoutine compareRoutine;  // word 1: the caller's; null sorts by the key alone
  HostCallback* firstCallEntry;           // word 2: the wrapper's; the host calls it once, first
  HostCallback* compareEntry;             // word 3: entry of word 1
  void* input;                            // word 4: utility file read from its start
  void* output;                           // word 5: utility file replaced by the sorted records
  int64_t recordLength;                   // word 6: bytes per record, at least 1
  int64_t keyOffset;                      // word 7
  // word 8: above 0 that many bytes compared as unsigned bytes, 0 a 32-bit
  // integer, below 0 a double (missing values first).
  int64_t keyLength;
  int64_t descending;                     // word 9: nonzero sorts from the largest key down
  int64_t recordsInMemory;                // word 10: at most this many records held at once; < 1 the host's choice
  int64_t recordsSorted;                  // word 11: set by the host: records written
  void* reserved12[6];                    // words 12-17
  // words 18-25: exit routines of the caller, or null: 18 the input exit,
  // 19 the output exit (HostSortExitRoutine); 20-25 the host does not call.
  void* routines[HostSortRoutineSlots];
  HostCallback* routineEntries[HostSortRoutineSlots];  // words 26-33: their entries
  HostSortStartRoutine pendingStart;      // word 34: the wrapper's copy of word 0 until it has run
  void* reserved35[3];                    // words 35-37
};
static_assert(offsetof(HostSortRecord, firstCallEntry) == 2 * 8, "word 2");
static_assert(offsetof(HostSortRecord, compareEntry) == 3 * 8, "word 3");
static_assert(offsetof(HostSortRecord, input) == 4 * 8, "word 4");
static_assert(offsetof(HostSortRecord, recordsSorted) == 11 * 8, "word 11");
static_assert(offsetof(HostSortRecord, routines) == 18 * 8, "word 18");
static_assert(offsetof(HostSortRecord, routineEntries) == 26 * 8, "word 26");
static_assert(offsetof(HostSortRecord, pendingStart) == 34 * 8, "word 34");
static_assert(sizeof(HostSortRecord) == 38 * 8, "38 words");

constexpr int32_t HostSortInputExit = 0;   // index in routines
constexpr int32_t HostSortOutputExit = 1;

struct HostSortLibVector {
  // Sorts the records of `input` into `output`, equal keys keeping their
  // input order. 0, or a negative status (host/utility_files.h); the
  // output's contents are unspecified after a failure.
  int32_t (*Sort)(HostSortRecord* record);
};
