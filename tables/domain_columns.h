// The domain columns of the data tables are table items: AddDomainVarColumns
// and FillDomainCells are declared with the others in tables/table_items.h.
#pragma once

#include "tables/table_items.h"
