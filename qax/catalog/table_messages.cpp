// Messages and labels of the result tables: labels, notes and titles of the
// summary, strata, class-level and variance-estimation tables.
#include "qax/catalog.h"

namespace qax {

namespace {
// Provides the wording of the printed result tables: titles, row labels, column headings and the
// notes on collapsed strata. Each row is plain text with no severity, and the groups 624 and 626
// are also used by the error and note tables, so a new number must be free there as well. The rows
// are arranged by the result table they serve and not by number (8072 comes before 8070), so a
// search cannot rely on ascending order. The argument letter here is "s", for the response name:
// 8105 with Income gives "Weighted Mean of Income".
const CatalogEntry kEntries[] = {
    // FitStatistics.
    {624, 1320, Level::Text, "", "Denominator DF"},
    {624, 7170, Level::Text, "", "R-Square"},
    {624, 7171, Level::Text, "", "Adjusted R-Square"},
    {624, 7180, Level::Text, "", "Root MSE"},
    {624, 8072, Level::Text, "", "Fit Statistics"},
    // DataSummary; the response name is the argument of 8104 to 8107.
    {624, 8070, Level::Text, "", "Data Summary"},
    {624, 8099, Level::Text, "", "Number of Observations Not Used (missing values or non-positive weights)"},
    {624, 8100, Level::Text, "", "Number of Observations"},
    {624, 8101, Level::Text, "", "Number of Observations Not Used"},
    {624, 8102, Level::Text, "", "Number of Observations Used"},
    {624, 8103, Level::Text, "", "Sum of Weights"},
    {624, 8104, Level::Text, "s", "Mean of %1"},
    {624, 8105, Level::Text, "s", "Weighted Mean of %1"},
    {624, 8106, Level::Text, "s", "Sum of %1"},
    {624, 8107, Level::Text, "s", "Weighted Sum of %1"},
    {624, 8109, Level::Text, "", "Number of Observations with Non-positive Weights"},
    // DesignSummary.
    {624, 8071, Level::Text, "", "Design Summary"},
    {624, 8080, Level::Text, "", "Number of Strata"},
    {624, 8082, Level::Text, "", "Number of Strata Collapsed"},
    {624, 8090, Level::Text, "", "Number of Clusters"},
    {624, 8108, Level::Text, "", "Overall Sampling Fraction"},
    // DomainSummary; the response name is the argument of 4204 to 4207.
    {624, 8074, Level::Text, "", "Domain Summary"},
    {624, 4200, Level::Text, "", "Number of Observations in Domain"},
    {624, 4201, Level::Text, "", "Number of Observations not in Domain"},
    {624, 4203, Level::Text, "", "Sum of Weights in Domain"},
    {624, 4204, Level::Text, "s", "Mean of %1"},
    {624, 4205, Level::Text, "s", "Weighted Mean of %1"},
    {624, 4206, Level::Text, "s", "Sum of %1"},
    {624, 4207, Level::Text, "s", "Weighted Sum of %1"},
    // StrataInfo.
    {624, 1402, Level::Text, "", "Control"},
    {624, 4310, Level::Text, "", "Yes"},
    {624, 4312, Level::Text, "", "Pooled"},
    {624, 7010, Level::Text, "", "Stratum Information"},
    {624, 7012, Level::Text, "", "Strata with only one observation are collapsed into the stratum with Stratum Index 0."},
    {624, 7013, Level::Text, "", "Strata with only one PSU are collapsed into the stratum with Stratum Index 0."},
    // A lone single-unit stratum is pooled with a neighbour that has more.
    {624, 7014, Level::Text, "",
     "The one stratum with only one observation is collapsed, with a neighbouring stratum, into the stratum with "
     "Stratum Index 0."},
    {624, 7015, Level::Text, "",
     "The one stratum with only one PSU is collapsed, with a neighbouring stratum, into the stratum with Stratum "
     "Index 0."},
    {624, 7020, Level::Text, "", "Stratum Index"},
    {624, 7022, Level::Text, "", "Collapsed"},
    {624, 7030, Level::Text, "", "Number of Obs"},
    {624, 7040, Level::Text, "", "Number of Clusters"},
    {624, 7050, Level::Text, "", "Population Total"},
    {624, 7051, Level::Text, "", "Sampling Rate"},
    // ClassVarInfo.
    {624, 7060, Level::Text, "", "Class Level Information"},
    {624, 7070, Level::Text, "", "Class Variable"},
    {624, 7071, Level::Text, "", "Label"},
    {624, 7080, Level::Text, "", "Levels"},
    {624, 7090, Level::Text, "", "Values"},
    // VarianceEstimation.
    {626, 116, Level::Text, "", "BRR"},
    {626, 510, Level::Text, "", "Variance Estimation"},
    {626, 511, Level::Text, "", "Method"},
    {626, 512, Level::Text, "", "Taylor Series"},
    {626, 514, Level::Text, "", "Number of Replicates"},
    {626, 515, Level::Text, "", "Hadamard Data Set"},
    {626, 516, Level::Text, "", "Fay Coefficient"},
    {626, 517, Level::Text, "", "Jackknife"},
    {626, 518, Level::Text, "", "Missing Levels"},
    {626, 519, Level::Text, "", "Created"},
    {626, 520, Level::Text, "", "Missing Values"},
    {626, 522, Level::Text, "", "Replicate Weights"},
};
}  // namespace

// Several rows depend on one another. 4204 to 4207 repeat the wording of 8104 to 8107 for the
// domain table, so a change to one set leaves the two tables worded differently unless the other
// follows. 7012 to 7015 are four forms of one note: the first two speak of several strata and the
// last two of exactly one, and within each pair the first counts observations and the second PSUs.
// All four name Stratum Index 0 in the text itself, so they hold only while the pooled stratum has
// that index.
CatalogTable TableMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
