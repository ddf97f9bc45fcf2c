// Messages of the utility-file and sort services: the host statuses that
// they return, as HostPutStatusMessage reports them (group 1).
#include "qax/catalog.h"

namespace qax {

namespace {
const CatalogEntry kEntries[] = {
    {1, 60, Level::Error, "", "A utility file could not be read or written."},
    {1, 61, Level::Error, "", "A utility file does not hold whole records of the length that was asked for."},
    {1, 62, Level::Error, "", "A routine of the procedure reported a failure during a sort of utility-file records."},
};
}  // namespace

CatalogTable UtilityMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
