// The stand-in host's matrix library (library 11).
#pragma once

#include <cstdint>

#include "host/matrix_services.h"

// The vector that the host root puts at library 11.
const HostMatrixLibVector* QaxMatrixLibVector();

// Number of sweep steps the module has reported through StepNotify since the
// process started.
uint64_t QaxMatrixLibStepCount();
