// The stand-in host's national-language services (library 4) for a Latin-1
// session.
#pragma once

#include "host/nls_services.h"

const HostNlsLibVector* QaxNlsLib();
