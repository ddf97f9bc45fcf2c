// The module's door into the host's statement parser (library 31). Only
// module code includes this header.
#pragma once

#include "host/module_access.h"
#include "host/parser_services.h"

inline const HostParserLibVector* ParserLib() { return HostLibrary<HostParserLibVector>(HostParserLib); }
