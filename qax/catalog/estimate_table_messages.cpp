// Labels, notes and titles of the estimates, ANOVA, effect-test and matrix
// tables.
#include "qax/catalog.h"

namespace qax {

namespace {
// Holds the fixed wording of the printed estimate, variance and matrix tables: titles, column
// headings, row names and the sentences on degrees of freedom. Each row has Level::Text, so these
// are pieces of output and not notes, warnings or errors. The headings take no arguments; only the
// three sentences on the denominator degrees of freedom do. Those pass the number as "d", not as
// the "i" that other tables use for counts. The singular and the ordinary inverse have titles of
// their own, 8012 and 8010, so the caller has to choose the number that fits the matrix it prints.
const CatalogEntry kEntries[] = {
    {624, 1340, Level::Text, "", "Effect"},
    {624, 1370, Level::Text, "", "Tests of Model Effects"},
    {624, 4314, Level::Text, "", "Model"},
    {624, 4316, Level::Text, "", "Error"},
    {624, 4318, Level::Text, "", "Corrected Total"},
    {624, 4320, Level::Text, "", "Uncorrected Total"},
    {624, 4322, Level::Text, "", "Standardized Estimate"},
    {624, 7100, Level::Text, "", "Analysis of Variance"},
    {624, 7110, Level::Text, "", "Source"},
    {624, 7120, Level::Text, "", "DF"},
    {624, 7121, Level::Text, "", "Num DF"},
    {624, 7122, Level::Text, "", "Den DF"},
    {624, 7130, Level::Text, "", "Sum of Squares"},
    {624, 7140, Level::Text, "", "Mean Square"},
    {624, 7150, Level::Text, "", "F Value"},
    {624, 7160, Level::Text, "", "Pr > F"},
    {624, 7190, Level::Text, "ds", "The denominator degrees of freedom for the t tests is %1. %2"},
    {624, 7193, Level::Text, "d", "The denominator degrees of freedom for the F tests is %1."},
    {624, 7194, Level::Text, "d", "The denominator degrees of freedom for the t tests is %1."},
    {624, 8000, Level::Text, "", "X'WX Matrix"},
    {624, 8010, Level::Text, "", "Inverse of X'WX"},
    {624, 8012, Level::Text, "", "Generalized Inverse of X'WX"},
    {624, 8030, Level::Text, "", "Covariance of Estimated Regression Coefficients"},
    {624, 8040, Level::Text, "", "Estimated Regression Coefficients"},
    {624, 8050, Level::Text, "", "Parameter"},
    {624, 8052, Level::Text, "", "Label"},
    {624, 8060, Level::Text, "", "Estimate"},
    {624, 8062, Level::Text, "", "Standard Error"},
    {624, 8064, Level::Text, "", "t Value"},
    {624, 8066, Level::Text, "", "Pr > abs(t)"},
    {624, 8067, Level::Text, "", "Design Effect"},
    {624, 8068, Level::Text, "", "Lower CL"},
    {624, 8069, Level::Text, "", "Upper CL"},
};
}  // namespace

// Returns the rows with their count, which follows the array when a label is added. 7190 and 7194
// start with the same sentence, but 7190 goes on with a second text: with 28 as %1 both say that
// the denominator degrees of freedom for the t tests is 28, and 7190 then adds a blank and %2. A
// caller with nothing to add uses 7194, which leaves no blank at the end. The numbers 1340 and
// 1370 lie among the contrast labels 1331 to 1400 of the same group, so look at both tables before
// taking a new number there.
CatalogTable EstimateTableMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
