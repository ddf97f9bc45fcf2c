// The format pool of the threaded levelization: one slot per worker, each
// with a host format instance per classification variable and its own
// buffers, so that workers format raw class values on their own threads.
//
// A slot's formatted value is the text that the serial pass reads through
// the formatted binding of the observation record, over the variable's
// formatted width: both come from the host's one rendering of a value.
#pragma once

#include <cstdint>

#include "host/dataset_abi.h"
#include "host/kernel_services.h"

struct FormatPool;

struct FormatVariable {
  int32_t type;         // HostVariableType
  int32_t outputWidth;  // the variable's formatted width
  int32_t formatWidth;
  int32_t decimals;
  int32_t number;       // host variable number
};

struct FormatSlot {
  char* text;           // the result, widest output width bytes
  int64_t textLength;   // without trailing blanks
  double rawValue;      // a numeric variable's value to format
  const uint8_t* rawText;  // a character variable's bytes to format
  uint32_t rawTextLength;
  HostVarFormat** formats;  // one per variable
  FormatPool* pool;
};

struct FormatPool {
  char sessionEncoding[8];
  int32_t encodingLength;
  int32_t slotCount;
  int32_t variableCount;
  int32_t widestOutput;
  int32_t widestRaw;
  FormatVariable* variables;
  HostReader* input;
  HostKernelPool* kernelPool;
  const HostFormatExtension* extension;
  HostFormatter* formatter;
  FormatSlot* slots;
};

enum FormatPoolStatus : int32_t {
  FormatPoolReady = 0,
  FormatPoolNoService = 1,    // no memory, no extension or no format instance
  FormatPoolBadArguments = 2,
  FormatPoolNoEncoding = 3
};

// A pool of `slots` slots for the n variables of `input` with the given
// host numbers, each formatted over its output width (the formatted width
// of its level texts). Null with *status set when it cannot be made;
// nothing is left behind then.
FormatPool* CreateFormatPool(HostReader* input, const int32_t* numbers, const uint32_t* outputWidths, int32_t n,
                             int32_t slots, int32_t* status);

// Releases the pool and its instances; the pointer becomes null.
void DestroyFormatPool(FormatPool** pool);

// Formats the slot's raw value (rawValue, or rawText for a character
// variable) of variable j into the slot's text: 0 ok, 1 no pool, 2 index out
// of range, 3 the format failed.
int32_t ReadTranscodedValue(FormatSlot* slot, int32_t j);
