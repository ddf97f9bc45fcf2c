// The level-combination stage of the threaded levelization: the workers of
// the levelize pool (design/levelize_pool.h) collect the combinations of
// the model effects' levels, which are merged into zlev's trees.
#pragma once

#include <cstdint>

#include "design/design_context.h"
#include "design/levelize_pool.h"

// Readies the pool that the levelize stage kept for the combinations: 1
// when the threaded collection can run, 0 for the serial one.
int32_t SetUpLevelCombinationThreads(DesignContext* dc);

// Collects the combinations of every effect with classification variables
// into the trees of zlev (one root and one spare node per model effect,
// nodes from `temp`). RcSuccess; LevelizeRunSerially when the threaded
// collection failed (the stage is released, nothing collected); or the
// failure of a read (RcOutputFailure, RcNoMemory).
int32_t RunThreadedCollection(DesignContext* dc, HostAllocator* temp, void* roots, void* spares, double* values,
                              double* weight, double* frequency);
