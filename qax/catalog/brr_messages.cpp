// Messages of balanced repeated replication, the design scan and the replicate files.
#include "qax/catalog.h"

namespace qax {

namespace {
const CatalogEntry kEntries[] = {
    {0, 0, Level::Text, "", ""},  // placeholder row, replaced by the real entries
};
}  // namespace

CatalogTable BrrMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
