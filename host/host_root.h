// The host root record and the records every host call exchanges.
//
// The host hands the module one HostRootRecord when it calls vlx_main. Word 0
// is the table of library vectors (library L at index L), word 1 a byte array
// in which each call of library L sets byte L to 1. The other words the module
// reads are named below; everything else is the host's own. Both the module
// and the stand-in host include this header; neither may change a layout
// without the other.
#pragma once

#include <cstddef>
#include <cstdint>

// Library numbers of the host's service vectors.
enum HostLibraryNumber : int32_t {
  HostKernelLib = 0,
  HostRuntimeLib = 1,
  HostNlsLib = 4,
  HostAvlLib = 10,
  HostMatrixLib = 11,
  HostProcLib = 30,
  HostParserLib = 31,
  HostUtilFileLib = 39,
  HostSymbolLib = 40,
  HostArenaLib = 190,
  HostDiagLib = 197,
  HostDataSetLib = 203,
  HostStringLib = 320,
  HostObjectLib = 326,
  HostSortLib = 472,
  HostLibraryCount = 473
};

// Return codes of a procedure step.
enum ReturnCode : int32_t {
  RcSuccess = 0,
  RcWarning = 4,
  RcAbandonGroup = 108,
  RcEstimableCount = 112,
  RcConstructedTable = 120,
  RcDataError = 1008,
  RcOutputFailure = 1012,
  RcNoMemory = 1016,
  RcUtilityFile = 1020,
  RcStatementError = 2000,
  RcOptionError = 2001,
  RcStructureError = 3000,
  RcEmptyStratum = 9999
};

// Allocation flags. Every flag value the module uses returns zero-filled
// blocks from the stand-in host; the module relies on it for 0x3006.
enum HostAllocFlags : uint32_t {
  AllocZeroed = 0x3006,
  AllocArray = 0x3004,
  AllocPlain = 0x3002,
  AllocShortArray = 0x2004,
  AllocShort = 0x2002,
  AllocPoolCreate = 0x5004,
  AllocRealloc = 0x1006
};

// An allocator object: slot 0 allocates, slot 1 releases. Pools are
// allocators too; a pool frees all its blocks when it is destroyed.
struct HostAllocator;
struct HostAllocatorSlots {
  void* (*allocate)(HostAllocator* self, int64_t size, uint32_t flags);
  // size is the block's size, or -1 when the caller does not know it.
  void (*release)(HostAllocator* self, void* block, int64_t size, int32_t code);
};
struct HostAllocator {
  const HostAllocatorSlots* slots;
};

// The procedure instance of a task: the module's slots for the state it
// keeps between host callbacks of one step.
struct HostProcInstance {
  void* procedureContext;
  void* procedureState;
  void* messagePool;
  void* reserved[5];
};

struct HostTask {
  void* firstWord;
  HostProcInstance* procInstance;
  void* reserved[6];
};

// A module function wrapped by the host so that the host may call it. The
// host calls `function` with the function's own arguments.
struct HostCallback {
  void* function;
  void* moduleHandle;
  HostTask* task;
  uint32_t magic;
  uint32_t reserved;
};
constexpr uint32_t HostCallbackMagic = 0x43424b31u;  // "CBK1"

// One argument of a host message or of the host's print dialect. Texts are
// (pointer, length) and need no terminator.
enum HostArgKind : int32_t {
  HostArgNone = 0,
  HostArgInt = 1,
  HostArgDouble = 2,
  HostArgText = 3,
  HostArgString = 4  // a string object of HostStringLib
};
struct HostArg {
  int32_t kind;
  int32_t length;  // HostArgText: the text's length
  union {
    int64_t integer;
    double number;
    const char* text;
    void* object;
  };
};
static_assert(sizeof(HostArg) == 16, "HostArg is exchanged by address");

struct HostKernelServices;

struct HostRootRecord {
  void* const* libraries;                 // word 0
  uint8_t* usedLibraries;                 // word 1
  void* reserved2[2];                     // words 2-3
  HostTask* mainTask;                     // word 4
  HostAllocator* secondAllocator;         // word 5
  const uint8_t* upcaseTable;             // word 6: 256 bytes
  void* reserved7[6];                     // words 7-12
  void* nlsState;                         // word 13: null means use the upcase table
  void* reserved14[5];                    // words 14-18
  HostAllocator* mainAllocator;           // word 19
  void* reserved20[36];                   // words 20-55
  void* currentTaskCell;                  // word 56
  void* reserved57[25];                   // words 57-81
  HostKernelServices* kernel;             // word 82
  void* reserved83[13];                   // words 83-95
};
static_assert(offsetof(HostRootRecord, libraries) == 0 * 8, "word 0");
static_assert(offsetof(HostRootRecord, usedLibraries) == 1 * 8, "word 1");
static_assert(offsetof(HostRootRecord, mainTask) == 4 * 8, "word 4");
static_assert(offsetof(HostRootRecord, secondAllocator) == 5 * 8, "word 5");
static_assert(offsetof(HostRootRecord, upcaseTable) == 6 * 8, "word 6");
static_assert(offsetof(HostRootRecord, nlsState) == 13 * 8, "word 13");
static_assert(offsetof(HostRootRecord, mainAllocator) == 19 * 8, "word 19");
static_assert(offsetof(HostRootRecord, currentTaskCell) == 56 * 8, "word 56");
static_assert(offsetof(HostRootRecord, kernel) == 82 * 8, "word 82");
static_assert(sizeof(HostRootRecord) == 96 * 8, "96 words");

// Kinds of floating-point error that the host reports for the module, in
// their order of priority.
enum HostFpErrorKind : int32_t {
  HostFpOverflow = 1,
  HostFpDivideByZero = 2,
  HostFpInvalid = 3
};

// Host status words the module tells apart. Every negative status is a
// failure; these have a meaning of their own.
constexpr int32_t HostStatusFailure = -1;
constexpr int32_t HostStatusByOrder = -20;  // observations out of BY-group order
constexpr int32_t HostStatusReadError = -21;
constexpr int32_t HostStatusNotFound = -22;
constexpr int32_t HostStatusRefused = -23;
