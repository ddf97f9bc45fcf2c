// Messages and labels of sampling rates and population totals.
#include "qax/catalog.h"

namespace qax {

namespace {
const CatalogEntry kEntries[] = {
    {0, 0, Level::Text, "", ""},  // unused slot: keeps the table non-empty
};
}  // namespace

CatalogTable RateMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
