// The module's host cells, until the module entry code is linked into the
// tests.
#include "host/module_access.h"

HostRootRecord* HostRoot;
void* ModuleHandle;
HostKernelServices* HostKernel;
