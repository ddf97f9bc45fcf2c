// The stand-in host's record sort (library 472) between utility files.
#pragma once

#include "host/sort_services.h"

const HostSortLibVector* QaxSortLib();
