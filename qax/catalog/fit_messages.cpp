// Messages and labels of the fit statistics, tests and design effects.
#include "qax/catalog.h"

namespace qax {

namespace {
// Explains why standard errors, tests or design effects are missing, or why an F test has fewer
// numerator degrees of freedom than the parameters it tests. All but 9206 are notes, since the fit
// itself stands; an overflowing variance is an error. The rank notes come in two sets of three,
// for the model, an effect and a contrast: 9220 to 9222 for the whole data and 9223 to 9225 for a
// domain. The domain is passed first and moves each later argument up by one, so rank 3 with 5
// parameters is passed as 3, 5 to 9220 but as domain, 3, 5 to 9223.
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
    // A Wald test whose variance matrix has a lower rank than the
    // parameters (independent rows) it tests; the domain's forms name the
    // level.
    {624, 9220, Level::Note, "ii",
     "The F test of the model tests %2 parameters, but their variance matrix has rank %1: its Num DF is %1, and "
     "its F value depends on the order of the effects in the MODEL statement."},
    {624, 9221, Level::Note, "tii",
     "The F test of %1 tests %3 parameters, but their variance matrix has rank %2: its Num DF is %2, and its F "
     "value depends on the order of the effects in the MODEL statement."},
    {624, 9222, Level::Note, "tii",
     "The contrast '%1' tests %3 independent rows, but their variance matrix has rank %2: its Num DF is %2, and "
     "its F value depends on the order of its rows and of the effects in the MODEL statement."},
    {624, 9223, Level::Note, "tii",
     "In the domain %1, the F test of the model tests %3 parameters, but their variance matrix has rank %2: its "
     "Num DF is %2, and its F value depends on the order of the effects in the MODEL statement."},
    {624, 9224, Level::Note, "ttii",
     "In the domain %1, the F test of %2 tests %4 parameters, but their variance matrix has rank %3: its Num DF "
     "is %3, and its F value depends on the order of the effects in the MODEL statement."},
    {624, 9225, Level::Note, "ttii",
     "In the domain %1, the contrast '%2' tests %4 independent rows, but their variance matrix has rank %3: its "
     "Num DF is %3, and its F value depends on the order of its rows and of the effects in the MODEL statement."},
};
}  // namespace

// Gives out the rows above with a count taken from the array. In the rank notes the rank is passed
// before the number of parameters or rows, though the sentence prints it after. Both have the
// letter "i", so a swap would fit the letters and still print a wrong Num DF. 9221 and 9223 also
// share the letters "tii": with the wrong number, a domain would be printed as the name of an
// effect. For 6520, a weight sum of 80 with 100 observations would give an average sampling
// fraction of 100/80 = 1.25, above 1, which is why no correction can be formed from it.
CatalogTable FitMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
