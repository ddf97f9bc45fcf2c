// The stand-in host's utility files (library 39): temporary byte files
// kept in host memory. What a step leaves open is freed by ReleaseAll.
#pragma once

#include <cstddef>

#include "host/host_services.h"

const HostUtilFileLibVector* QaxUtilFileLib();

namespace qax::utilfile {

enum class Fault { Open, Write, Read };

// The (skip + 1)-th call of the operation from now on fails, once.
void FailNext(Fault fault, int skip = 0);
void ClearFaults();

std::size_t LiveFiles();
void ReleaseAll();

// Host side only: empties a file and positions it at 0. False for a
// stranger's handle.
bool Truncate(void* handle);

}  // namespace qax::utilfile
