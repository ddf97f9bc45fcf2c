// Messages of the replicate variance.
#include "qax/catalog.h"

namespace qax {

namespace {
const CatalogEntry kEntries[] = {
    {0, 0, Level::Text, "", ""},  // placeholder row, replaced by the real entries
};
}  // namespace

CatalogTable ReplicateVarianceMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
