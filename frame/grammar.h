// The statement grammar of the procedure, as data for the host's parser.
#pragma once

#include "host/parser_services.h"

// Allocates the step's grammar descriptor (second allocator) from the
// constant template: the productions, the keyword table and the action
// table. A failed allocation ends the step with 1016.
GrammarDescriptor* BuildGrammarDescriptor();
