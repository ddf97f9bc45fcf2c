// Small services of the procedure frame: the message saver, the thread
// settings, the "_testthread" switch, the DEBUG flags, the end-status check
// of the constructed-effect tables, the host sort with callable routines, the
// n-th text of a name list and the kernel waits of worker threads.
#pragma once

#include <cstdint>

#include "host/name_list.h"
#include "host/sort_services.h"
#include "host/wait_services.h"

// Widest field that zmsgsav can fill when the message pool fails.
constexpr int32_t ZmsgsavMaxWidth = 4096;

// The host status that a constructed-effect table ends with.
constexpr int32_t EndTableStatus = 0x1F800 | 53;

// The message saver.
//   group 0: forgets every block of the step's message pool; returns null.
//   group -1: creates the message pool (chunks of `number` bytes, -1 the
//     host's choice) unless it exists; returns it, null when memory is short.
//   group -2: deletes the pool; returns null.
//   any other group: the text of message (group, number), "????" when the
//     catalog lacks it, as a field of width w: w > 0 w bytes blank-padded,
//     w < 0 at most ~w bytes and a NUL, w = 0 the whole text and a NUL. A
//     longer text is cut, with a diagnostic. With `field` (at least w, or -w,
//     bytes) the text goes there and the field is returned; without, into a
//     block of the message pool. When the pool fails, a static field of the
//     same shape reading "????" is returned (null when |w| exceeds
//     ZmsgsavMaxWidth). w = 0 with a field is refused with a diagnostic and
//     gives a static "????".
char* zmsgsav(int32_t group, int32_t number, char* field, int32_t width);

// THREADS (threads = 1 when on, 0 when off or missing) and CPUCOUNT, made a
// count from 1 to min(1024, 4 x the machine's hardware threads). When the
// host cannot give an option, a diagnostic ends the step with 1012.
void GetThreadOptions(int32_t* threads, int32_t* cpuCount);

// The numeric session symbols "_testthread" and "_testthread" followed by
// the routine name: -1 when the first is absent or missing, else 1 when it is
// nonzero and 0 when zero; a present routine symbol that is not missing
// raises the result to 1 when nonzero, or to at least 0.
int32_t TestThreadSwitch(const char* routineName, int32_t nameLength);

// The DEBUG setting's switches, case-blind: "SYN" the parser's syntax
// trace, "SEM" the effect parser's trace lines; both 0 for a setting that
// is absent, empty or blank. The text is upper-cased by the session's
// national-language routine when the host has one, else by the host's
// upper-case table. A value longer than 200 bytes is read into a block of
// the main allocator; when that block cannot be had the shortage is
// reported and the step ends with 1016, as for every other allocation of
// the step's start.
void ReadDebugFlags(uint8_t* syntaxDebug, uint8_t* semanticsDebug);

// Sorts through HostSort with the record's routines made callable: the
// first-call entry (WrapSortCallbacks) and the compare routine's entry before
// the sort, the exit routines' entries at the host's first call. Every entry
// made is released afterwards and its word cleared. The host sort's result,
// or the negative status of a callback that could not be made.
int32_t SortUtilityRecords(HostSortRecord* record);

// The first-call entry of a sort: runs the pending start routine once, then
// makes the exit routines callable. The start routine's result, or a negative
// status when an entry could not be made.
int32_t WrapSortCallbacks(HostSortRecord* record);

// Text n (0-based) of a name list: 0 with *text and *length set, or 1 when
// the list is null, n is negative or the list has fewer than n + 1 texts.
int32_t GetNthListString(const HostNameListBlock* list, int32_t n, const char** text, int32_t* length);

// Waits on `count` event handles through a kernel thread object; a null
// thread or the kernel services object stands for the calling thread (else
// the default thread). HostStatusThreadStopped when there is none.
int32_t WaitForEvents(HostKernelThread* thread, int32_t count, void* const* handles, int32_t* index,
                      int32_t waitAll, int32_t timeout);

// Library surface: no caller in the step (its tests use it).
// The kernel's recovery value 33 of the calling thread; 0 when the kernel
// gives none.
int32_t QueryKernelValue33();
