// Messages and labels of the per-response analysis and the Taylor variance.
#include "qax/catalog.h"

namespace qax {

namespace {
// The kinds string has one letter per argument, in the order of %1, %2 and so on, and must be ""
// rather than null when there are none, because render builds a std::string from it. Entry 2050
// with 10, 3 and 7 reads "Of the 10 observations read, 3 were not used because of missing values;
// 7 were used." The 'd' of 9203 goes through FormatNumber, so a largest weight of 1e-40 is shown
// as 1e-40 and 0 as 0. Where a text spans several literals, the blank at the end of a piece is
// what separates the words.
const CatalogEntry kEntries[] = {
    {172, 14, Level::Warning, "ti", "The values of variable %1 are cut to %2 characters."},
    {172, 405, Level::Error, "", "The cross-product matrix of the design is too large to be held in memory."},
    {172, 600, Level::Note, "", "The threads for the hypothesis rows could not be started; the rows are processed serially."},
    {624, 190, Level::Error, "", "The STRATA variables have no usable level."},
    {624, 192, Level::Error, "i",
     "The stratum with index %1 (counted from 0) has no usable sampling unit; its variance cannot be estimated."},
    {624, 485, Level::Note, "",
     "The sampling rates differ between strata and there is no WEIGHT statement; the estimates are not weighted by "
     "the inverse sampling rates."},
    {624, 451, Level::Error, "ti",
     "The label of the domain level %1 is longer than the %2 characters that the DOMAIN variables allow."},
    {624, 1020, Level::Error, "iit", "Combination row %1 is beyond the %2 rows of the effect %3."},
    {624, 1404, Level::Warning, "", "The model has no design columns, so the X'WX matrix is not displayed."},
    {624, 2020, Level::Error, "", "The sum of the weights of the usable observations is not positive."},
    {624, 2030, Level::Error, "", "No observations were read."},
    {624, 2031, Level::Warning, "t",
     "The domain %1 has no usable observations with a positive weight; it is not analyzed."},
    {624, 2050, Level::Note, "iii",
     "Of the %1 observations read, %2 were not used because of missing values; %3 were used."},
    {624, 2051, Level::Note, "iii",
     "Of the %1 observations read, %2 were not used because of missing values or nonpositive weights; %3 were used."},
    {624, 3010, Level::Error, "", "A level of the STRATA or CLUSTER variables has no usable observation."},
    {624, 3040, Level::Warning, "",
     "An observation with an unusable weight is scored with weight 0 in the variance estimation."},
    {624, 9201, Level::Error, "",
     "The sum of the weights of the usable observations is too large to be represented (it overflows)."},
    {624, 9202, Level::Error, "t",
     "The weighted sums of squares of the response %1 or of the covariates are too large to be represented (they "
     "overflow); rescale the variables."},
    {624, 9203, Level::Error, "d",
     "The largest weight of the usable observations is %1; weights at or below 1E-37 count as 0, so there is "
     "nothing to fit."},
    {624, 6504, Level::Note, "",
     "Some strata have a single observation; they are collapsed for the variance estimation."},
    {624, 6505, Level::Note, "",
     "Some strata have a single cluster; they are collapsed for the variance estimation."},
    {624, 6506, Level::Note, "",
     "Some strata have a single observation; they contribute nothing to the variance estimate (NOCOLLAPSE)."},
    {624, 6507, Level::Note, "",
     "Some strata have a single cluster; they contribute nothing to the variance estimate (NOCOLLAPSE)."},
    {624, 6510, Level::Note, "",
     "The only stratum has a single observation; with no other stratum to be collapsed with, it contributes "
     "nothing to the variance estimate."},
    {624, 6511, Level::Note, "",
     "The only stratum has a single cluster; with no other stratum to be collapsed with, it contributes nothing "
     "to the variance estimate."},
};
}  // namespace

// The count comes from the array itself, so a new row needs no other edit here, and rows may stand
// in any order because the catalog looks them up by key. A key must be unique across all the
// tables, though: FitMessages and the others registered after this one would replace an entry of
// the same group and number. The array has static storage, which keeps the catalog's pointers to
// its rows valid.
CatalogTable AnalysisMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
