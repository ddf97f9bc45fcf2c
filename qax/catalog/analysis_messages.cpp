// Messages and labels of the per-response analysis and the Taylor variance.
#include "qax/catalog.h"

namespace qax {

namespace {
const CatalogEntry kEntries[] = {
    {0, 0, Level::Text, "", ""},  // unused slot: keeps the table non-empty
};
}  // namespace

CatalogTable AnalysisMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
