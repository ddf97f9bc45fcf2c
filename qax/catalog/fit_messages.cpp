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
    {624, 9204, Level::Note, "",
     "The model fits the response exactly: the error sum of squares is 0, so the variances of the estimates are 0 "
     "and their t tests, F tests and design effects are not defined; they are missing."},
    {624, 9205, Level::Note, "i",
     "The variances of %1 estimate(s) are below the SINGULAR= tolerance and are set to 0; their t tests are not "
     "defined and are missing."},
    {624, 9206, Level::Error, "",
     "The variance of an estimate is too large to be represented (it overflows); its standard error and tests "
     "are missing. Rescale the response or the covariates."},
};
}  // namespace

CatalogTable FitMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
