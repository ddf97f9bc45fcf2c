// Messages and labels of sampling rates and population totals.
#include "qax/catalog.h"

namespace qax {

namespace {
// Holds the texts reported when sampling rates, population totals or the strata that go with them
// do not fit the data, and hands them out as one table. A row is found by group and number
// together. Its string of letters gives the arguments in order, one letter for each: letter n
// belongs to %n, wherever %n stands in the sentence. Row 7000 has "idt", so 12, 10 and A read "The
// stratum A has 12 sampling units, more than its population total 10."
const CatalogEntry kEntries[] = {
    {624, 40, Level::Error, "t", "Data set %1 has no usable observations."},
    {624, 46, Level::Error, "tt", "The numeric variable %1 is not in data set %2."},
    {624, 48, Level::Error, "tt", "The variable %1 of data set %2 has a missing value for a stratum."},
    {624, 160, Level::Error, "", "The sampling-rate or population-total data set could not be opened or described."},
    {624, 5030, Level::Error, "tdt",
     "Data set %1 has the sampling rate %2 in variable %3; a rate must lie between 0 and 100."},
    {624, 5031, Level::Error, "dtt",
     "The population total %1 in variable %2 of data set %3 is negative."},
    {624, 5070, Level::Error, "ttt", "The stratum %1 of data set %2 is not in data set %3."},
    {624, 5072, Level::Error, "ttii",
     "Data set %1 lists the stratum %2 twice, in observations %3 and %4: it must list each stratum once."},
    {624, 6000, Level::Error, "tt", "The STRATA variable %1 is not in data set %2."},
    {624, 6010, Level::Error, "ttt", "The STRATA variable %1 has a different type in data set %2 than in data set %3."},
    {624, 6020, Level::Error, "tt", "The variable %1 is not in data set %2."},
    {624, 7000, Level::Error, "idt",
     "The stratum %3 has %1 sampling units, more than its population total %2."},
    {624, 7001, Level::Error, "id",
     "The sample has %1 sampling units, more than the population total %2."},
};
}  // namespace

// The count is worked out from the array's size, so a new row needs no change here. kEntries must
// stay an array: sizeof on a pointer would give a wrong count.
CatalogTable RateMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
