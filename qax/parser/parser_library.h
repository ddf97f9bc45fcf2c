// Library 31 of the stand-in host: the statement parser.
#pragma once

#include "host/parser_services.h"

namespace qax::parser {

const HostParserLibVector& HostParserLibrary();

}  // namespace qax::parser
