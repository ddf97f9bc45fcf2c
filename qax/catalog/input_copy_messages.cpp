// Messages of the input utility data set: the variable lists, the usability
// of the observations and the copy's own failures.
#include "qax/catalog.h"

namespace qax {

namespace {
// Reports on reading the input into its utility copy: variables that cannot be used, observations
// left out, and a copy that failed. The summary depends on what is left: 1150 or 1151 is a note
// when some observations remain, 2040 or 2041 an error when none do, and 1140 is for a data set
// that had none to begin with. Within each pair the first also speaks of nonpositive weights and
// the second only of missing values. 39, 41 and 311 give a variable's number, because describing
// the variable is the very thing that failed.
const CatalogEntry kEntries[] = {
    {624, 31, Level::Error, "t", "The WEIGHT variable %1 is a character variable; it must be numeric."},
    {624, 39, Level::Error, "i", "The model variable number %1 cannot be described."},
    {624, 41, Level::Error, "i", "The CLASS variable number %1 cannot be described."},
    {624, 45, Level::Error, "t", "The variable %1 is not in the utility copy of the input data set."},
    {624, 170, Level::Error, "", "The input data set cannot be matched to its utility copy by BY group."},
    {624, 311, Level::Error, "i", "The REPWEIGHTS variable number %1 cannot be described."},
    {624, 1130, Level::Error, "t", "The variable %1 is a character variable; the analysis needs a numeric one."},
    {624, 1140, Level::Error, "t", "The data set %1 has no observations."},
    {624, 1150, Level::Note, "tii",
     "Of the %2 observations read from %1, %3 were not used because of missing values or nonpositive weights."},
    {624, 1151, Level::Note, "tii", "Of the %2 observations read from %1, %3 were not used because of missing values."},
    // After 1150, 1151 or 2040, 2041: the reasons, each variable apart (an
    // observation can have several).
    {624, 1153, Level::Note, "tti", "Not used for a missing value of the %1 variable %2: %3."},
    {624, 1154, Level::Note, "ti", "Not used for a negative weight (the WEIGHT variable %1): %2."},
    {624, 1155, Level::Note, "ti", "Not used for a weight of 0 (the WEIGHT variable %1): %2."},
    {624, 2040, Level::Error, "",
     "No observation of the input data set can be used: each has a missing value or a nonpositive weight."},
    {624, 2041, Level::Error, "", "No observation of the input data set can be used: each has a missing value."},
    {624, 9150, Level::Error, "", "The utility copy of the input data set could not be made; the copy is discarded."},
};
}  // namespace

// The count is worked out from the array when the code is compiled. For 1150 the arguments are the
// data set, the observations read and those not used: WORK.A, 100 and 8 give "Of the 100
// observations read from WORK.A, 8 were not used". The counts in the reason rows need not add up
// to that 8; 5 for one variable and 4 for another are possible when one observation lacks both.
// 1154 and 1155 split the nonpositive weights into negative and zero.
CatalogTable InputCopyMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
