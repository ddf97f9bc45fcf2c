// Messages of balanced repeated replication, the design scan and the replicate files.
#include "qax/catalog.h"

namespace qax {

namespace {
// Callers must pass group 836 explicitly, since a group of 0 is looked up as 624. Arguments of the
// same kind can be swapped without render noticing, so their order has to be taken from the text:
// 2310 wants the raised number first, and 8 then 6 gives "raised to 8 from the 6 requested". Entry
// 2380 takes the stratum, its unit count, the number of strata at fault and the number of strata.
// The Text entries 2450 and 2470 are labels, for which LevelName gives an empty string; 2470 with
// 4 reads "Stratum 4".
const CatalogEntry kEntries[] = {
    {836, 100, Level::Error, "", "The jackknife needs at least two primary sampling units."},
    {836, 110, Level::Error, "t",
     "The stratum %1 has only one primary sampling unit; the jackknife needs two or more."},
    {836, 113, Level::Error, "t", "The stratum %1 has no primary sampling unit with usable observations."},
    {836, 114, Level::Error, "", "There are no usable observations for the replicate variance."},
    {836, 390, Level::Error, "", "The replicate records ask for domain levels but there is no domain design."},
    {836, 2210, Level::Error, "", "The levels of the design variables cannot be formed."},
    {836, 2220, Level::Error, "", "The STRATA variables have no usable level."},
    {836, 2230, Level::Error, "", "The CLUSTER variables have no usable level."},
    {836, 2287, Level::Error, "", "The Hadamard matrix cannot be generated."},
    {836, 2310, Level::Note, "ii", "The number of replicates is raised to %1 from the %2 requested."},
    {836, 2320, Level::Note, "i", "Forming replicate %1."},
    {836, 2322, Level::Note, "i", "Forming the last replicate, %1."},
    {836, 2330, Level::Error, "ii",
     "There are %1 replicates, fewer than the %2 strata; the HADAMARD= matrix needs a row per replicate."},
    {836, 2331, Level::Error, "titi",
     "The HADAMARD= data set %1 has %2 numeric columns, but the input data set %3 has %4 strata."},
    {836, 2332, Level::Warning, "tiit",
     "The HADAMARD= data set %1 has %2 columns; only the first %3, one per stratum of %4, are used."},
    {836, 2340, Level::Error, "tt", "The variable %1 of the HADAMARD= data set %2 is not numeric."},
    {836, 2350, Level::Error, "", "The HADAMARD= data set has fewer rows than there are replicates."},
    {836, 2360, Level::Error, "t", "The HADAMARD= data set %1 holds an entry that is missing or not 1 or -1."},
    {836, 2362, Level::Warning, "tttii",
     "The columns %1 and %2 of the HADAMARD= data set %3 are not orthogonal: their products sum to %4 over the %5 "
     "replicates, not to 0, so the half-samples are not balanced and the variance is not the balanced one. Give a "
     "Hadamard matrix, or leave HADAMARD= out for the one generated."},
    {836, 2370, Level::Error, "", "An observation has no stratum or primary sampling unit for the replicates."},
    {836, 2372, Level::Error, "", "The level tables of the design variables are missing."},
    {836, 2374, Level::Error, "", "An observation of the design has an unexpected status."},
    {836, 2375, Level::Error, "", "The level tables of the domain variables are missing."},
    {836, 2380, Level::Error, "tiii",
     "The stratum %1 has %2 primary sampling units; VARMETHOD=BRR needs exactly two in every stratum, and %3 of the "
     "%4 strata do not have two."},
    {836, 2450, Level::Text, "", "Hadamard Matrix"},
    {836, 2451, Level::Error, "", "The replicate records have no design to be read from."},
    {836, 2460, Level::Error, "i", "Row %1 of the Hadamard matrix cannot be generated."},
    {836, 2470, Level::Text, "i", "Stratum %1"},
};
}  // namespace

// The Catalog constructor calls this by name and stores the address of each row, so the rows must
// stay in static storage and not be built in a local array. The division counts the rows only
// while kEntries is a true array; through a pointer it would give a wrong count. JackknifeMessages
// and ReplicateVarianceMessages are registered later, so a number of group 836 reused there would
// hide the row here.
CatalogTable BrrMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
