// The module-wide cells: the host root, the module handle and the kernel
// services object, written by vlx_main and read by every host call.
#include "host/module_access.h"

HostRootRecord* HostRoot;
void* ModuleHandle;
HostKernelServices* HostKernel;
