// The module's cells and its typed doors into the host.
//
// vlx_main stores the host root, the module handle and the kernel services
// object in the three cells below; every host call of the module goes
// through them. A call of library L marks byte L of the used-library array
// and enters the library's vector. Only module code includes this header.
#pragma once

#include "host/host_root.h"
#include "host/host_services.h"
#include "host/kernel_services.h"

// Gives module code typed calls into the host's function vectors. An accessor such as ProcLib
// picks a vector through HostLibrary, and the wrappers further down pack their arguments and
// forward to one slot of it. Message and print wrappers take HostArg values made by the Arg
// functions and pass them on as a counted array. HostRoot must be set before anything here is
// called, and ModuleHandle before HostMakeCallback.
extern HostRootRecord* HostRoot;
extern void* ModuleHandle;
extern HostKernelServices* HostKernel;

// The cast is unchecked, so Vector must be the type that belongs to the library number; the
// accessors below keep each pair in one place. The mark is written on every call, before the
// vector is loaded.
template <typename Vector>
inline const Vector* HostLibrary(int32_t library) {
  HostRoot->usedLibraries[library] = 1;
  return static_cast<const Vector*>(HostRoot->libraries[library]);
}

inline const HostProcLibVector* ProcLib() { return HostLibrary<HostProcLibVector>(HostProcLib); }
inline const HostKernelLibVector* KernelLib() { return HostLibrary<HostKernelLibVector>(HostKernelLib); }
inline const HostRuntimeLibVector* RuntimeLib() { return HostLibrary<HostRuntimeLibVector>(HostRuntimeLib); }
inline const HostDiagLibVector* DiagLib() { return HostLibrary<HostDiagLibVector>(HostDiagLib); }
inline const HostStringLibVector* StringLib() { return HostLibrary<HostStringLibVector>(HostStringLib); }
inline const HostObjectLibVector* ObjectLib() { return HostLibrary<HostObjectLibVector>(HostObjectLib); }
inline const HostDataSetLibVector* DataSetLib() { return HostLibrary<HostDataSetLibVector>(HostDataSetLib); }
inline const HostUtilFileLibVector* UtilFileLib() { return HostLibrary<HostUtilFileLibVector>(HostUtilFileLib); }

// Message and print arguments.
inline HostArg ArgInt(int64_t value) {
  // The empty braces give the fields that this kind does not use defined values.
  HostArg a{};
  a.kind = HostArgInt;
  a.integer = value;
  return a;
}
inline HostArg ArgDouble(double value) {
  HostArg a{};
  a.kind = HostArgDouble;
  a.number = value;
  return a;
}
// Only the pointer is stored, so the text must stay alive until the call that takes the argument
// has returned.
inline HostArg ArgText(const char* text, int32_t length) {
  HostArg a{};
  a.kind = HostArgText;
  a.length = length;
  a.text = text;
  return a;
}
inline HostArg ArgString(void* stringObject) {
  HostArg a{};
  a.kind = HostArgString;
  a.object = stringObject;
  return a;
}

template <typename... Args>
inline int32_t HostPutMessage(int32_t group, int32_t number, Args... args) {
  // The extra empty element keeps the array from having zero length when no arguments are given.
  // It is not counted: two arguments make three elements and a count of 2.
  const HostArg list[] = {args..., HostArg{}};
  return ProcLib()->PutMessage(group, number, static_cast<int32_t>(sizeof...(Args)), list);
}

inline int32_t HostPutStatusMessage(int32_t group, int32_t status) {
  return ProcLib()->PutStatusMessage(group, status);
}

inline void HostReportNoMemory(int64_t bytes) { ProcLib()->ReportNoMemory(bytes); }

// Returning from a noreturn function is undefined behaviour, so the trap stops execution should
// the host call ever return.
[[noreturn]] inline void HostEndProcedure(int32_t code, int32_t flags) {
  ProcLib()->EndProcedure(code, flags);
  __builtin_trap();  // the host never comes back
}

[[noreturn]] inline void HostRaiseFpError(int32_t kind) {
  ProcLib()->RaiseFpError(kind);
  __builtin_trap();
}

// N is deduced from the array and includes the terminating NUL, so "abc" gives N = 4 and length 3.
// Pass a string literal: a larger buffer would be measured by its size, not its text.
template <size_t N, typename... Args>
inline int32_t HostLogPrintf(const char (&format)[N], Args... args) {
  const HostArg list[] = {args..., HostArg{}};
  return ProcLib()->LogPrintf(format, static_cast<int32_t>(N - 1), static_cast<int32_t>(sizeof...(Args)), list);
}

template <size_t N, typename... Args>
inline int32_t HostDiagPrintf(const char (&format)[N], Args... args) {
  const HostArg list[] = {args..., HostArg{}};
  return DiagLib()->DiagPrintf(format, static_cast<int32_t>(N - 1), static_cast<int32_t>(sizeof...(Args)), list);
}

template <typename... Args>
inline void* HostStrFromMsg(int32_t group, int32_t number, Args... args) {
  const HostArg list[] = {args..., HostArg{}};
  return StringLib()->StrFromMsg(group, number, static_cast<int32_t>(sizeof...(Args)), list);
}

// Allocator calls. A null result must be reported by the caller with
// HostReportNoMemory and turned into 1016.
inline void* AllocatorAlloc(HostAllocator* allocator, int64_t size, uint32_t flags) {
  return allocator->slots->allocate(allocator, size, flags);
}
// The size is handed to the allocator's release slot, so the caller has to keep it along with the
// block.
inline void AllocatorFree(HostAllocator* allocator, void* block, int64_t size) {
  allocator->slots->release(allocator, block, size, 4);
}

inline HostAllocator* MainAllocator() { return HostRoot->mainAllocator; }
inline HostAllocator* SecondAllocator() { return HostRoot->secondAllocator; }
inline HostTask* CurrentTask() { return KernelLib()->CurrentTask(); }
// Reads the main task's instance, which need not belong to the task that CurrentTask returns.
inline HostProcInstance* MainProcInstance() { return HostRoot->mainTask->procInstance; }

// The pool is itself a HostAllocator, so AllocatorAlloc and AllocatorFree work on it;
// HostPoolDestroy ends it.
inline HostAllocator* HostPoolCreate(int64_t blockSize, uint32_t flags) {
  return ProcLib()->PoolCreate(nullptr, blockSize, flags);
}
inline void HostPoolDestroy(HostAllocator* pool) { ProcLib()->PoolDestroy(pool); }

// The new entry comes back through `entry` and the host's status as the result. It is made by the
// kernel library for the current task but released through the runtime library, by
// HostFreeCallback.
inline int32_t HostMakeCallback(void* function, HostCallback** entry) {
  HostTask* task = CurrentTask();
  return KernelLib()->MakeCallback(function, entry, KernelLib()->TaskHandle(task), ModuleHandle);
}
inline void HostFreeCallback(HostCallback* entry) { RuntimeLib()->FreeCallback(entry); }
