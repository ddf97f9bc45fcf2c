// The kernel services object, word 82 of the host root: extensions loaded
// by name, memory pools, events, threads and keyed configuration values.
#pragma once

#include "host/host_root.h"

struct HostKernelServices {
  // A kernel extension ("zqepdl", "zqefmt", "zqeavl", "zqeaa") or null.
  void* (*LoadExtension)(const char* name, int32_t nameLength);
  // A keyed configuration value such as "ZQNLS.WOB_SESSION_CEI".
  int32_t (*GetConfigValue)(const char* key, int32_t keyLength, char* buffer, int32_t capacity, int32_t* length);
};
