// Settings, message saver, sort wrapper and kernel waits; see settings.h.
#include "common/settings.h"

#include <bit>
#include <cstring>
#include <thread>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/missing_value_codes.h"
#include "common/procedure_context.h"
#include "common/service_access.h"
#include "common/text_utils.h"

namespace {

// Serves a procedure step with message texts, option and symbol switches, sorting, name list
// lookup and waits. Saved messages live in a pool hung on the main procedure instance, so they
// last until that pool is reset or deleted. In a sort, SortUtilityRecords sets the start routine
// aside in the record, WrapSortCallbacks runs it when the host makes its first call, and
// ReleaseSortEntries then frees the entries. The wait functions share one lookup of the kernel's
// wait extension.
constexpr char kTestThread[] = "_testthread";
constexpr int32_t kTestThreadLength = sizeof kTestThread - 1;
// Routine names of the thread switch; longer ones have no symbol.
constexpr int32_t kMaxRoutineName = 64;
constexpr int32_t kCpuCountLimit = 1024;
constexpr int32_t kDebugBufferSize = 200;

constexpr char kUnknownText[] = "????";
constexpr int32_t kUnknownLength = sizeof kUnknownText - 1;

// The field handed out when the message pool fails; refilled for each use.
char gFallbackField[ZmsgsavMaxWidth + 1];

// The "????" field of the shape that `width` asks for (0: NUL-terminated).
char* FallbackField(int32_t width) {
  // Characters without the NUL: width 0 gives 4, width -11 gives 10. Widening before the negation
  // keeps the smallest 32-bit width from overflowing.
  const int64_t size = width > 0 ? width : (width == 0 ? kUnknownLength : -int64_t{width} - 1);
  if (size > ZmsgsavMaxWidth) return nullptr;
  CopyPadded(kUnknownText, kUnknownLength, gFallbackField, width == 0 ? ~kUnknownLength : width);
  // The buffer is shared, so the next fallback overwrites what an earlier caller still holds.
  return gFallbackField;
}

void ReportPoolFailure(int32_t group, int32_t number, int32_t textLength, int64_t blockBytes) {
  HostLogPrintf("%1zOut of memory in zmsgsav for group=%i message=%i msglen=%i len=%i.", ArgInt(group),
                ArgInt(number), ArgInt(textLength), ArgInt(blockBytes));
  ReportNoMemory(ArenaLib()->ArenaLastRequest());
}


void ReleaseSortEntries(HostSortRecord* record) {
  for (HostCallback*& entry : record->routineEntries) {
    if (entry != nullptr) HostFreeCallback(entry);
    // Clearing the word keeps a second release from freeing the same entry again.
    entry = nullptr;
  }
  for (HostCallback** entry : {&record->compareEntry, &record->firstCallEntry}) {
    if (*entry != nullptr) HostFreeCallback(*entry);
    *entry = nullptr;
  }
  // If the host never made its first call, the start routine is still pending here and must not
  // carry over to a later sort.
  record->pendingStart = nullptr;
}

const HostWaitServices* WaitServices() {
  if (HostKernel == nullptr || HostKernel->LoadExtension == nullptr) return nullptr;
  return static_cast<const HostWaitServices*>(
      HostKernel->LoadExtension(HostWaitServicesName, HostWaitServicesNameLength));
}

}  // namespace

char* zmsgsav(int32_t group, int32_t number, char* field, int32_t width) {
  HostProcInstance* instance = MainProcInstance();
  auto* pool = static_cast<HostArena*>(instance->messagePool);
  if (group == 0) {
    // The pool itself stays on the instance for later messages, but pointers returned earlier are
    // no longer valid.
    if (pool != nullptr) HostArenaReset(pool, 0, 0);
    return nullptr;
  }
  if (group == -1) {
    if (pool == nullptr) {
      // The chunk size counts only when the pool is made here; an existing pool is returned as it
      // is.
      pool = HostArenaCreate(nullptr, number);
      if (pool == nullptr) {
        ReportNoMemory(ArenaLib()->ArenaLastRequest());
        return nullptr;
      }
      instance->messagePool = pool;
    }
    return reinterpret_cast<char*>(pool);
  }
  if (group == -2) {
    if (pool != nullptr) HostArenaDelete(pool);
    // With the pointer cleared, the next message that needs a block makes a new pool.
    instance->messagePool = nullptr;
    return nullptr;
  }

  const char* text = nullptr;
  int32_t length = 0;
  if (!CatalogText(group, number, &text, &length)) {
    text = kUnknownText;
    length = kUnknownLength;
  }
  if (length < 0) length = 0;

  int32_t copyWidth;
  int64_t blockBytes;
  if (width == 0) {
    if (field != nullptr) {
      // A field of unknown size cannot take a text of any length.
      HostDiagPrintf("zmsgsav: width 0 with a field; group=%i message=%i.", ArgInt(group), ArgInt(number));
      return FallbackField(0);
    }
    // Stopping one short of the maximum keeps the block size within 32 bits. A text of 5 gets
    // width ~5 = -6: five characters and a NUL, in 6 bytes.
    if (length > INT32_MAX - 1) length = INT32_MAX - 1;
    copyWidth = ~length;
    blockBytes = int64_t{length} + 1;
  } else {
    // The characters that fit: width 10 holds 10, and width -11 also holds 10 because one byte
    // goes to the NUL.
    const int32_t size = width > 0 ? width : ~width;
    if (length > size) {
      HostDiagPrintf("error in message file: group=%i message=%i length=%i; %s", ArgInt(group), ArgInt(number),
                     ArgInt(length), ArgText("error detected by zmsgsav.", 26));
      HostLogPrintf("message length exceeds maximum allowed length of %i.", ArgInt(size));
      length = size;
    }
    copyWidth = width;
    blockBytes = width > 0 ? int64_t{width} : -int64_t{width};
  }

  // A caller's field needs no pool, so this path works even when memory for one is short.
  if (field != nullptr) {
    CopyPadded(text, length, field, copyWidth);
    return field;
  }
  if (pool == nullptr) {
    pool = HostArenaCreate(nullptr, -1);
    if (pool == nullptr) {
      ReportPoolFailure(group, number, length, blockBytes);
      // The adjusted width is passed, not the caller's. A width of 0 with a text of 5000 has
      // become -5001 here, which is beyond the static field, so the result is null.
      return FallbackField(copyWidth);
    }
    instance->messagePool = pool;
  }
  auto* block = static_cast<char*>(HostArenaAlloc(pool, blockBytes));
  if (block == nullptr) {
    ReportPoolFailure(group, number, length, blockBytes);
    return FallbackField(copyWidth);
  }
  CopyPadded(text, length, block, copyWidth);
  return block;
}

namespace {

// The machine's hardware threads (0 when unknown), once a step: the step's
// procedure context keeps them; outside a step they are read each time.
unsigned HardwareThreads() {
  const HostTask* task = HostRoot->mainTask;
  auto* ctx = task != nullptr && task->procInstance != nullptr
                  ? static_cast<ProcedureContext*>(task->procInstance->procedureContext)
                  : nullptr;
  if (ctx == nullptr) return std::thread::hardware_concurrency();
  // Zero also marks a count not yet read, so a machine that reports 0 is asked again each time.
  if (ctx->hardwareThreads == 0) ctx->hardwareThreads = static_cast<int32_t>(std::thread::hardware_concurrency());
  return static_cast<unsigned>(ctx->hardwareThreads);
}

}  // namespace

void GetThreadOptions(int32_t* threads, int32_t* cpuCount) {
  double value = RequireOptionNumber("THREADS", 7, "problem with global threads option");
  *threads = !IsMissingValue(value) && value != 0.0 ? 1 : 0;

  value = RequireOptionNumber("CPUCOUNT", 8, "problem with global cpucount option");
  // The count starts 2 x CPUCOUNT workers elsewhere: keep it to what the
  // machine can run.
  const unsigned hardware = HardwareThreads();
  // With 8 hardware threads the limit is 32; with 512 the product 2048 is cut to 1024. An unknown
  // count is taken as one thread, giving 4.
  const int64_t fourPerThread = 4 * static_cast<int64_t>(hardware == 0 ? 1 : hardware);
  const int32_t limit = static_cast<int32_t>(fourPerThread < kCpuCountLimit ? fourPerThread : kCpuCountLimit);
  // Written as a negation so that a NaN, which fails every comparison, also lands here and never
  // reaches the integer cast.
  if (!(value >= 1.0)) {
    *cpuCount = 1;  // zero, negative, a fraction below 1 or missing
  } else if (value >= limit) {
    *cpuCount = limit;
  } else {
    *cpuCount = static_cast<int32_t>(value);
  }
}

int32_t TestThreadSwitch(const char* routineName, int32_t nameLength) {
  HostSymbolScope* scope = SymbolLib()->SymbolScope(KernelLib()->TaskHandle(CurrentTask()));
  int32_t result = -1;
  double value = 0.0;
  if (SymbolNumber(scope, kTestThread, kTestThreadLength, &value)) result = value != 0.0 ? 1 : 0;
  if (nameLength > 0 && routineName != nullptr && nameLength <= kMaxRoutineName) {
    // Room for the 11 characters of the prefix, 64 of the routine name and the NUL.
    char name[kTestThreadLength + kMaxRoutineName + 1];
    std::memcpy(name, kTestThread, kTestThreadLength);
    std::memcpy(name + kTestThreadLength, routineName, static_cast<size_t>(nameLength));
    name[kTestThreadLength + nameLength] = '\0';
    if (SymbolNumber(scope, name, kTestThreadLength + nameLength, &value)) {
      // The larger value wins: a routine symbol of 0 lifts -1 to 0 but cannot switch off a general
      // 1.
      result = GetMaxInt(result, value != 0.0 ? 1 : 0);
    }
  }
  return result;
}

void ReadDebugFlags(uint8_t* syntaxDebug, uint8_t* semanticsDebug) {
  *syntaxDebug = 0;
  *semanticsDebug = 0;
  char local[kDebugBufferSize];
  char* text = local;
  const int32_t length = SettingText("DEBUG", 5, local, kDebugBufferSize);
  if (length <= 0) return;
  if (length > kDebugBufferSize) {
    // The flags are read where the run group starts, which has no code to
    // hand a shortage to: it ends the step.
    text = static_cast<char*>(TakeBlock(MainAllocator(), length, AllocShortArray));
    if (text == nullptr) HostEndProcedure(RcNoMemory, 0);
    // The second read must give the same length as the first; otherwise the block is given back
    // and both flags stay 0.
    if (SettingText("DEBUG", 5, text, length) != length) {
      ReleaseBlock(MainAllocator(), text, length);
      return;
    }
  }
  if (IsFilledWithChar(' ', text, length) == 0) {
    if (HostRoot->nlsState != nullptr) {
      KernelLib()->NlsUpcase(text, length);
    } else {
      // The cast to unsigned keeps bytes above 127 from becoming negative indexes into the table.
      const uint8_t* upcase = HostRoot->upcaseTable;
      for (int32_t i = 0; i < length; ++i) text[i] = static_cast<char>(upcase[static_cast<uint8_t>(text[i])]);
    }
    *syntaxDebug = FindText(text, length, "SYN", 3) >= 0 ? 1 : 0;
    *semanticsDebug = FindText(text, length, "SEM", 3) >= 0 ? 1 : 0;
  }
  if (text != local) ReleaseBlock(MainAllocator(), text, length);
}

int32_t WrapSortCallbacks(HostSortRecord* record) {
  const HostSortStartRoutine pending = record->pendingStart;
  // Cleared before the call, so a repeated first call does not run the start routine again.
  record->pendingStart = nullptr;
  int32_t result = pending != nullptr ? pending(record) : 0;
  for (int32_t i = 0; i < HostSortRoutineSlots; ++i) {
    // Slots that already have an entry are skipped; making another would lose the one to be
    // released.
    if (record->routines[i] == nullptr || record->routineEntries[i] != nullptr) continue;
    const int32_t status = MakeCallbackEntry(record->routines[i], &record->routineEntries[i]);
    // The first failure is kept, and a negative result of the start routine is never replaced. The
    // loop still goes on to the remaining slots.
    if (status < 0 && result >= 0) result = status;
  }
  return result;
}

int32_t SortUtilityRecords(HostSortRecord* record) {
  if (record == nullptr) return HostStatusRefused;
  // The entry words are the wrapper's: whatever the caller left there is
  // not an entry that this sort made.
  record->firstCallEntry = nullptr;
  record->compareEntry = nullptr;
  for (HostCallback*& entry : record->routineEntries) entry = nullptr;
  record->pendingStart = record->startRoutine;

  int32_t status = MakeCallbackEntry(reinterpret_cast<void*>(&WrapSortCallbacks), &record->firstCallEntry);
  if (status >= 0 && record->compareRoutine != nullptr) {
    status = MakeCallbackEntry(reinterpret_cast<void*>(record->compareRoutine), &record->compareEntry);
  }
  if (status >= 0) status = HostSort(record);
  // Runs on failure too, so entries made before a failing step are still released.
  ReleaseSortEntries(record);
  return status;
}

int32_t GetNthListString(const HostNameListBlock* list, int32_t n, const char** text, int32_t* length) {
  if (list == nullptr || n < 0) return 1;
  int32_t firstIndex = 0;
  const HostNameListBlock* block = list;
  // Skips whole blocks by their last index. With blocks ending at 4 and 9, text 7 is in the
  // second, whose first text is number 5.
  while (block != nullptr && block->lastIndex < n) {
    firstIndex = block->lastIndex + 1;
    block = block->next;
  }
  if (block == nullptr) return 1;
  const uint8_t* texts = NameListTexts(block);
  int64_t offset = 0;
  for (int32_t i = firstIndex; i <= n; ++i) {
    if (offset >= block->textBytes) return 1;
    // Each text is a length byte followed by its characters, so AB and C are stored as 2, A, B, 1,
    // C, and the second starts at offset 3. Both the length byte and the characters must lie
    // within textBytes.
    const int64_t textLength = texts[offset];
    if (offset + 1 + textLength > block->textBytes) return 1;
    if (i == n) {
      *text = reinterpret_cast<const char*>(texts + offset + 1);
      *length = static_cast<int32_t>(textLength);
      return 0;
    }
    offset += 1 + textLength;
  }
  return 1;
}

int32_t WaitForEvents(HostKernelThread* thread, int32_t count, void* const* handles, int32_t* index,
                      int32_t waitAll, int32_t timeout) {
  if (thread == nullptr || static_cast<void*>(thread) == static_cast<void*>(HostKernel)) {
    const HostWaitServices* waits = WaitServices();
    // Dropped first, so that the kernel object's address is never used as a thread when no wait
    // services are found.
    thread = nullptr;
    if (waits != nullptr) {
      thread = waits->CurrentThread();
      if (thread == nullptr) thread = waits->DefaultThread();
    }
  }
  if (thread == nullptr) return HostStatusThreadStopped;
  return thread->slots->WaitForAny(thread, count, handles, index, waitAll, timeout);
}

int32_t QueryKernelValue33() {
  const HostWaitServices* waits = WaitServices();
  // Starts at 0, which is the answer when there are no wait services to ask.
  int32_t cell = 0;
  if (waits != nullptr) waits->ThreadRecover(33, &cell, 0x11000000u);
  return cell;
}
