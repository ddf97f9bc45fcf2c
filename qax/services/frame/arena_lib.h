// The stand-in host's arenas (library 190). Arenas take memory in chunks of
// their own, not from the step allocators; what a step leaves behind is
// freed by ReleaseAll.
#pragma once

#include <cstddef>

#include "host/arena_services.h"

const HostArenaLibVector* QaxArenaLib();

namespace qax::arena {

enum class Fault { Create, Alloc };

// The (skip + 1)-th call of the operation from now on fails, once.
void FailNext(Fault fault, int skip = 0);
void ClearFaults();

std::size_t LiveArenas();
// Deletes every arena still alive.
void ReleaseAll();

}  // namespace qax::arena
