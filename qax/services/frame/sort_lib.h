// The stand-in host's record sort (library 472) between utility files.
#pragma once

#include "host/sort_services.h"

const HostSortLibVector* QaxSortLib();

namespace qax::sortlib {

// The (skip + 1)-th sort from now on fails with HostStatusUtilityIo, once.
void FailNext(int skip = 0);
void ClearFaults();

}  // namespace qax::sortlib
