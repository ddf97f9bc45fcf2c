// Messages of the jackknife, replicate weights from the data and the replicate outputs.
#include "qax/catalog.h"

namespace qax {

namespace {
const CatalogEntry kEntries[] = {
    {0, 0, Level::Text, "", ""},  // placeholder row, replaced by the real entries
};
}  // namespace

CatalogTable JackknifeMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
