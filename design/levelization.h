// The levelization driver: completes a design context before a pass.
//
// zlev binds the default data-access callbacks, finds the formatted levels
// of every classification variable and the range of every covariate in one
// pass (threaded when the thread symbols ask for it, see levelize_pool.h),
// orders them into level tables (VariableRecord::levels points
// at the variable's LevelTables), collects the level combinations that
// occur for every model effect (in a second pass, or from the serial pass
// itself for a design that keeps every row in it and whose effects allow
// it: see CombinationsFromThePass), sizes the effects in design columns and
// names the design columns and binds the response and weight callbacks; the
// caller that asks for model items binds their producers afterwards. Every block comes from the environment's passAllocator.
//
// This build serves observed-combination coding without constructed
// effects; a model description that asks for anything else gets
// ZlevPathNotBuilt after a diagnostic.
#pragma once

#include <cstdint>

#include "design/design_context.h"

enum ZlevResult : int32_t {
  ZlevDone = 0,
  ZlevNoUsableData = 1,      // a class variable without levels or a covariate without values
  ZlevReferenceNotFound = 2,
  ZlevConstructedFailed = 6,
  ZlevAccessFailed = 7,      // a rewind, read, bind or fetch failed: 1012 (108 with BY groups)
  ZlevNoMemory = 8,          // reported: 1016
  ZlevTooLarge = 9,          // reported: 3000
  ZlevPathNotBuilt = 10      // a mode that this build does not serve: 3000
};

// The procedure's return code for a zlev result other than 0 and 1.
int32_t ZlevReturnCode(int32_t result, bool byGroups);

int32_t zlev(DesignContext* dc);

// Releases the parts selected by the FreeDesignFlags bits; nothing when dc
// is null. Returns 0.
int32_t FreeDesignContext(DesignContext* dc, uint32_t flags);

// For each analysis variable: the address of its levelIndexes entry when it
// is also a classification variable (same host variable number), else null.
void LinkVarsToClassLevels(DesignContext* dc);
