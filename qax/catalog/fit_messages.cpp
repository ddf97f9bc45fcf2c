// Messages and labels of the fit statistics, tests and design effects.
#include "qax/catalog.h"

namespace qax {

namespace {
const CatalogEntry kEntries[] = {
    {0, 0, Level::Text, "", ""},  // unused slot: keeps the table non-empty
};
}  // namespace

CatalogTable FitMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
