// Messages and labels of the result tables: labels, notes and titles.
#include "qax/catalog.h"

namespace qax {

namespace {
const CatalogEntry kEntries[] = {
    {0, 0, Level::Text, "", ""},  // unused slot: keeps the table non-empty
};
}  // namespace

CatalogTable TableMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
