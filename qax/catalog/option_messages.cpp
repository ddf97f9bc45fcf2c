// Messages of the statement and option processing, of the DOMAIN design and
// of the OUTPUT definition.
#include "qax/catalog.h"

namespace qax {

namespace {
// Answers for the statements and options of the step before and while its design is built: missing
// or repeated statements, values out of range, options that do not go together, and the labels of
// the OUTPUT variables. Repeats are not treated alike: the first MODEL and WEIGHT statements
// count, but the last OUTPUT statement does. Nor are bad values: an ALPHA= that is too small or
// too large is replaced with a warning, while RATE=, TOTAL= and TRUNCATE= out of range are errors.
// 142 is for TOTAL= given together with RATE=; 626/121 and 626/122 are for one of them given both
// as a number and as a data set.
const CatalogEntry kEntries[] = {
    {624, 1, Level::Text, "", "The TALVORN Procedure"},
    {624, 6, Level::Error, "", "No input data set is available."},
    {624, 10, Level::Warning, "", "Only the first MODEL statement is used; further MODEL statements are ignored."},
    {624, 11, Level::Warning, "", "Only the first WEIGHT statement is used; further WEIGHT statements are ignored."},
    {624, 30, Level::Error, "", "The WEIGHT variable cannot be described."},
    {624, 32, Level::Error, "", "The CLUSTER variables cannot be described."},
    {624, 34, Level::Error, "", "The input data set cannot be described."},
    {624, 35, Level::Error, "", "A dependent variable cannot be described."},
    {624, 36, Level::Error, "", "The variables of the input data set cannot be read."},
    {624, 38, Level::Error, "", "The BY variables cannot be described."},
    {624, 42, Level::Error, "", "The STRATA variables cannot be described."},
    {624, 43, Level::Error, "", "The DOMAIN statement names no usable variable."},
    {624, 44, Level::Error, "", "Out of memory while the design of the step was built."},
    {624, 75, Level::Warning, "d", "ALPHA= is too small; %1 is used instead."},
    {624, 76, Level::Warning, "d", "ALPHA= is too large; %1 is used instead."},
    {624, 98, Level::Error, "", "The MODEL statement names no dependent variable."},
    {624, 142, Level::Error, "", "TOTAL= and RATE= cannot both be given."},
    {624, 150, Level::Error, "", "A MODEL statement is required."},
    {624, 162, Level::Error, "iitd",
     "Line %1, column %2 (%3 statement): DF=%4 is not positive; the denominator degrees of freedom must be above 0, "
     "and without DF= they are the design's."},
    {624, 164, Level::Warning, "d", "DF= is ignored: the replicate weights carry %1 degrees of freedom."},
    {624, 180, Level::Text, "", "Predicted value"},
    {624, 182, Level::Text, "d", "Upper limit of the mean, alpha = %1%%"},
    {624, 184, Level::Text, "d", "Lower limit of the mean, alpha = %1%%"},
    {624, 186, Level::Text, "", "Residual"},
    {624, 187, Level::Warning, "", "VADJUST= applies to Taylor-series variance only; it is ignored with the jackknife."},
    {624, 188, Level::Text, "", "Standard error of the predicted value"},
    {624, 189, Level::Warning, "", "VADJUST= applies to Taylor-series variance only; it is ignored with BRR."},
    {624, 204, Level::Error, "", "The CLASS statement must come before the MODEL statement."},
    {624, 1161, Level::Warning, "ti", "The values of STRATA variable %1 are cut to %2 characters (TRUNCATE=)."},
    {624, 1162, Level::Warning, "ti", "The values of CLASS variable %1 are cut to %2 characters (TRUNCATE=)."},
    {624, 1163, Level::Warning, "ti", "The values of CLUSTER variable %1 are cut to %2 characters (TRUNCATE=)."},
    {624, 4300, Level::Text, "", "Domain"},
    {624, 7903, Level::Text, "",
     "Matrix X'X is singular and a generalized inverse was used to solve the normal equations. Estimates are not unique."},
    {624, 7905, Level::Text, "",
     "Matrix X'WX is singular and a generalized inverse was used to solve the normal equations. Estimates are not unique."},
    {624, 9140, Level::Error, "d", "RATE=%1 lies outside 0 to 100."},
    {624, 9141, Level::Error, "d", "TOTAL=%1 is not a number of 0 or more."},
    {624, 9142, Level::Error, "d", "TRUNCATE=%1 lies outside 1 to 32767."},
    {624, 9143, Level::Error, "t", "The OUTPUT variable name %1 is used twice or is a variable of the input data set."},
    {624, 9144, Level::Warning, "", "Only the last OUTPUT statement is used."},
    {624, 9145, Level::Error, "", "The OUTPUT data set cannot be defined."},
    {624, 9200, Level::Error, "",
     "The MODEL statement has no effects and NOINT removes the intercept, so the model has no parameters."},
    {624, 9210, Level::Error, "ii", "The STRATA statement names %1 variables; at most %2 can identify the strata."},
    {624, 9211, Level::Error, "ii",
     "The CLUSTER statement names %1 variables, counting those of the STRATA statement; at most %2 can identify the "
     "clusters."},
    {624, 9212, Level::Error, "iti",
     "An effect of the MODEL statement crosses %1 classification variables (the first is %2); an effect can cross "
     "at most %3."},
    {624, 9213, Level::Error, "iti",
     "A term of the DOMAIN statement crosses %1 variables (the first is %2); at most %3 can identify a domain."},
    {624, 9214, Level::Note, "",
     "With a CLASS statement the table of parameter estimates is shown only on request: MODEL ... / SOLUTION shows "
     "it."},
    {625, 60, Level::Error, "", "Out of memory while removing repeated variables from a list."},
    {625, 62, Level::Note, "", "The data are processed in BY groups."},
    {625, 242, Level::Note, "t", "NOMCAR is ignored with VARMETHOD=%1."},
    {625, 2054, Level::Note, "", "The input data set has notes of its own."},
    {626, 121, Level::Error, "d", "RATE= cannot give both a number (%1) and a data set."},
    {626, 122, Level::Error, "d", "TOTAL= cannot give both a number (%1) and a data set."},
};
}  // namespace

CatalogTable OptionMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
