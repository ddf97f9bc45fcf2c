// The module's doors into the host libraries of symbols, arenas, national
// language and the sort. Only module code includes this header.
#pragma once

#include "host/arena_services.h"
#include "host/module_access.h"
#include "host/nls_services.h"
#include "host/sort_services.h"
#include "host/symbol_services.h"

// Each library has an accessor that asks HostLibrary for its vector of entry points at every call,
// and the Host wrappers call through that vector. They pass arguments on unchanged and return the
// host's own result, so a null arena or a failing status is for the caller to handle. Message
// texts and option numbers go through KernelLib and ProcLib instead. No wrapper tests the vector
// first, so each needs its library to be available.
inline const HostSymbolLibVector* SymbolLib() { return HostLibrary<HostSymbolLibVector>(HostSymbolLib); }
inline const HostArenaLibVector* ArenaLib() { return HostLibrary<HostArenaLibVector>(HostArenaLib); }
inline const HostNlsLibVector* NlsLib() { return HostLibrary<HostNlsLibVector>(HostNlsLib); }
inline const HostSortLibVector* SortLib() { return HostLibrary<HostSortLibVector>(HostSortLib); }

inline HostArena* HostArenaCreate(HostArena* parent, int64_t chunkSize) {
  return ArenaLib()->ArenaCreate(parent, chunkSize);
}
inline int32_t HostArenaReset(HostArena* arena, int32_t mode, int32_t reserved) {
  return ArenaLib()->ArenaReset(arena, mode, reserved);
}
inline int32_t HostArenaDelete(HostArena* arena) { return ArenaLib()->ArenaDelete(arena); }
inline void* HostArenaAlloc(HostArena* arena, int64_t size) { return ArenaLib()->ArenaAlloc(arena, size); }

inline int32_t HostGetMessageText(int32_t group, int32_t number, const char** text, int32_t* length) {
  return KernelLib()->GetMessageText(group, number, text, length);
}
inline int32_t HostGetOptionNumber(const char* name, int32_t nameLength, double* value) {
  return ProcLib()->GetOptionNumber(name, nameLength, value);
}
inline int32_t HostSort(HostSortRecord* record) { return SortLib()->Sort(record); }
