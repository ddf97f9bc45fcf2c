// Messages of the jackknife, replicate weights from the data and the replicate outputs.
#include "qax/catalog.h"

namespace qax {

namespace {
// Serves the replicate method with errors on weights and coefficients and with labels for the
// replicate outputs. 625/2140 and 626/503 describe the same bad weight in different groups, so a
// change of wording may concern both.
const CatalogEntry kEntries[] = {
    {625, 2140, Level::Error, "t",
     "The replicate weight variable %1 has a missing or negative value; the replicate cannot be formed."},
    {626, 503, Level::Error, "t", "The replicate weight variable %1 has a missing or negative value."},
    {626, 504, Level::Error, "",
     "The OUTWEIGHTS= data set is incomplete: an observation could not be read or matched to its replicate weights."},
    {626, 507, Level::Text, "", "Replicate Weight"},
    {626, 523, Level::Text, "", "Replicate Number"},
    {626, 524, Level::Text, "", "Donor Stratum"},
    {626, 525, Level::Text, "", "Jackknife Coefficient"},
    {836, 305, Level::Error, "ii",
     "%1 replicates have positive replicate weights, but the JKCOEFS= data set gives only %2 coefficients for this "
     "BY group."},
    {836, 313, Level::Error, "",
     "The jackknife coefficient of the JKCOEFS= data set for this BY group is missing or negative."},
};
}  // namespace

// Hands out rows of three groups in one table. For 836/305 the replicates come first and the
// coefficients second: 40 and 38 mean that two replicates have no coefficient.
CatalogTable JackknifeMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
