// The stand-in host's session symbols (library 40), read from the Host's
// symbol table (Host::setSymbol).
#pragma once

#include "host/symbol_services.h"

const HostSymbolLibVector* QaxSymbolLib();
