// Messages and labels of the fit statistics, tests and design effects.
#include "qax/catalog.h"

namespace qax {

namespace {
const CatalogEntry kEntries[] = {
    {624, 6500, Level::Note, "",
     "The denominator or the error degrees of freedom are not positive, so the variance of the estimates cannot "
     "be computed; the standard errors, tests and design effects are missing."},
    {624, 6502, Level::Note, "", "The covariance matrix of the estimates is not available and is not displayed."},
    {624, 6520, Level::Note, "di",
     "The sum of the weights, %1, is smaller than the number of observations used, %2, so no average sampling "
     "fraction can be formed; the design effects are computed without a finite-population correction."},
};
}  // namespace

CatalogTable FitMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
