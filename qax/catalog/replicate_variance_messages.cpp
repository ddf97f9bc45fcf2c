// Messages of the replicate variance.
#include "qax/catalog.h"

namespace qax {

namespace {
// Supplies the texts for replicates whose weights are all zero and for the progress of a long run.
// The number of usable replicates picks the row: none is error 529, one is error 532. With enough
// left, a single zero replicate has note 535, which needs no argument, and several have 534 of
// group 836, which takes their number.
const CatalogEntry kEntries[] = {
    {626, 529, Level::Error, "",
     "Every replicate has a zero replicate weight for all observations, so no replicate variance can be estimated."},
    {626, 532, Level::Error, "",
     "Only one replicate has observations with a nonzero replicate weight; at least two are needed to estimate "
     "the replicate variance."},
    {626, 535, Level::Note, "",
     "One replicate has a zero replicate weight for all observations; the variance is estimated from the other "
     "replicates."},
    {626, 540, Level::Note, "iii", "%1 of %2 replicates done, %3 seconds elapsed."},
    {626, 541, Level::Note, "ii", "The replicate sums have read %1 observations, %2 seconds elapsed."},
    {836, 534, Level::Note, "i",
     "%1 replicates have a zero replicate weight for all observations; the variance is estimated from the other "
     "replicates."},
};
}  // namespace

// Rows of both groups go out in one table, so a reader must compare the group as well as the
// number.
CatalogTable ReplicateVarianceMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
