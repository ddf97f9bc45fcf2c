// Messages of the OUTPUT data set.
#include "qax/catalog.h"

namespace qax {

namespace {
// Explains why the OUTPUT data set was not written or lacks a row; 9160 stands for a design that
// no longer agrees with the fitted model, which is an internal fault.
const CatalogEntry kEntries[] = {
    {624, 9160, Level::Error, "",
     "Internal: the design of the OUTPUT rows no longer matches the fitted model; the OUTPUT data set is not written."},
    {624, 9161, Level::Error, "t", "An observation of the OUTPUT data set %1 could not be written."},
    {624, 9162, Level::Error, "tt",
     "The variable %1 of the model is not in data set %2, so the OUTPUT data set cannot be written."},
};
}  // namespace

// Three rows are handed out at present, counted from the array.
CatalogTable OutputDataSetMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
