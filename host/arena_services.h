// Library 190: arenas, the host's pools of small blocks that are forgotten
// together (the message pool of a step is one).
//
// Both the module and the stand-in host include this header; neither may
// change a layout without the other.
#pragma once

#include "host/host_root.h"

struct HostArena;  // the host's

struct HostArenaLibVector {
  // An arena that takes memory in chunks of about `chunkSize` bytes; -1 (or
  // any value below 1) lets the host choose. `parent` is null: the arena
  // belongs to the session. Null when memory is short.
  HostArena* (*ArenaCreate)(HostArena* parent, int64_t chunkSize);
  // Forgets every block of the arena; the arena stays usable. `mode` and
  // `reserved` are 0. 0, or a negative status for a stranger's arena.
  int32_t (*ArenaReset)(HostArena* arena, int32_t mode, int32_t reserved);
  // Releases the arena with every block. 0, or a negative status.
  int32_t (*ArenaDelete)(HostArena* arena);
  // A zero-filled block of `size` bytes (size >= 1), 8-byte aligned, that
  // lives until the arena is reset or deleted. Null when memory is short.
  void* (*ArenaAlloc)(HostArena* arena, int64_t size);
  // The size in bytes of the last memory request that the arena library
  // made to the system, for HostReportNoMemory after a failure.
  int64_t (*ArenaLastRequest)();
};
