// The host's print dialect for log, trace and diagnostic lines:
// %d and %i an integer, %s a text, %*s a text given as (length, text) in
// one argument, %n a new line, %1z a prefix that is dropped, %% a percent.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_root.h"

namespace qax {

std::string FormatDialect(const char* format, int32_t formatLength, int32_t argCount, const HostArg* args,
                          std::string (*stringText)(void*));

}  // namespace qax
