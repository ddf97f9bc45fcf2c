// Messages of the replication designs (group 836) and those of the survey
// procedures (625, 626) that the replication set-up issues.
#include "qax/catalog.h"

namespace qax {

namespace {
// Gathers the names of the variance methods and the errors, warnings and notes about replicate
// weights, jackknife coefficients, REPS=, FAY= and the HADAMARD= data set. Rows 1, 2, 4, 5 and 6
// of group 836 are numbered by method code, so renumbering one changes which method gets the name.
// The letters must agree with the placeholders: 2282 has "tiii" for the data set, its rows, REPS=
// and the rows used, as in 16 rows with REPS=12, of which the first 12 are used. Row 225 takes the
// replicates and (R-1)/R, so 20 replicates go with 0.95.
const CatalogEntry kEntries[] = {
    // Method names, by method code.
    {836, 1, Level::Text, "", "Taylor series"},
    {836, 2, Level::Text, "", "Jackknife"},
    {836, 4, Level::Text, "", "Random group"},
    {836, 5, Level::Text, "", "Bootstrap"},
    {836, 6, Level::Text, "", "Balanced repeated replication"},

    {836, 200, Level::Error, "", "The DF= value of the replicate weights must be a number of at least 1E-8."},
    {836, 210, Level::Warning, "", "REPS= is ignored because replicate weights are given."},
    {836, 212, Level::Warning, "", "PRINTH is ignored because replicate weights are given."},
    {836, 214, Level::Warning, "", "HADAMARD= is ignored because replicate weights are given."},
    {836, 222, Level::Error, "", "Replicate weights cannot be used with VARMETHOD=TAYLOR."},
    {836, 224, Level::Warning, "",
     "Replicate weights are given without VARMETHOD= or JKCOEFS=; the jackknife with the default coefficients is used. "
     "For half-sample weights write VARMETHOD=BRR in the PROC statement; for jackknife weights VARMETHOD=JACKKNIFE, "
     "with JKCOEFS= in REPWEIGHTS when the coefficients are not (R-1)/R."},
    {836, 225, Level::Note, "id",
     "The %1 replicate weights are combined with the jackknife coefficient (R-1)/R = %2 for every replicate, that of "
     "a design without strata. Replicates of a stratified design (JKn) have the coefficient (n-1)/n of their "
     "stratum's n units: give the coefficients with REPWEIGHTS ... / JKCOEFS=values or JKCOEFS=data set."},
    {836, 226, Level::Warning, "", "The STRATA statement is ignored because replicate weights are given."},
    {836, 227, Level::Warning, "", "The CLUSTER statement is ignored because replicate weights are given."},
    {836, 230, Level::Warning, "t", "TOTAL= is ignored with the %1 variance method."},
    {836, 232, Level::Warning, "t", "RATE= is ignored with the %1 variance method."},
    {836, 300, Level::Error, "", "JKCOEFS= must give one value or one value per replicate weight."},
    {836, 301, Level::Error, "i", "The JKCOEFS= data set must hold one observation or at least %1 observations."},
    {836, 302, Level::Error, "di", "The jackknife coefficient %1 at position %2 is negative."},
    {836, 303, Level::Error, "d", "The jackknife coefficient %1 is negative."},
    {836, 304, Level::Warning, "", "JKCOEFS= is ignored with VARMETHOD=BRR."},
    {836, 310, Level::Error, "", "The JKCOEFS= data set cannot be opened or holds no variables."},
    {836, 312, Level::Error, "itd", "Observation %1 of the JKCOEFS= data set has a negative %2 value (%3)."},
    {836, 320, Level::Error, "", "The JKCOEFS= data set holds no observations that can be read."},
    {836, 321, Level::Error, "t", "The JKCOEFS= data set has a missing value of %1."},
    {836, 322, Level::Error, "", "JKCOEFS= holds a missing value."},
    {836, 330, Level::Error, "",
     "The JKCOEFS= data set has none of the variables JKCoefficient, Coefficient, JKCoef and JKCoefs."},
    {836, 350, Level::Error, "", "JKCOEFS= cannot give both values and a data set."},
    {836, 360, Level::Warning, "",
     "Replicate weights are given without a WEIGHT statement: the full-sample weight of each observation is the "
     "mean of its replicate weights; give the full-sample weight with WEIGHT."},
    {836, 362, Level::Error, "", "The REPWEIGHTS statement names a variable more than once."},
    {836, 2060, Level::Error, "t", "The replicate weight variable %1 is not numeric."},
    {836, 2070, Level::Error, "", "The REPWEIGHTS statement must name at least 2 and at most 1048576 variables."},
    {836, 2250, Level::Error, "", "VARMETHOD=BRR needs a STRATA statement with variables."},
    {836, 2252, Level::Warning, "", "The STRATA statement names no variables and is ignored."},
    {836, 2253, Level::Warning, "", "The CLUSTER statement names no variables and is ignored."},
    {836, 2254, Level::Warning, "", "The domain list names no variables and is ignored."},
    {836, 2260, Level::Error, "d", "REPS=%1 is out of range: it must be a whole number from 2 to 1048576."},
    {836, 2261, Level::Error, "i",
     "The HADAMARD= data set gives %1 replicates: there must be at least 2 and at most 1048576."},
    {836, 2262, Level::Error, "d", "FAY=%1 is out of range: it must be at least 0 and less than 1."},
    {836, 2268, Level::Error, "", "The name of the HADAMARD= data set cannot be read."},
    {836, 2269, Level::Error, "", "The name of the input data set cannot be read."},
    {836, 2270, Level::Error, "t", "The variables of the HADAMARD= data set %1 cannot be read."},
    {836, 2280, Level::Error, "t", "The observations of the HADAMARD= data set %1 cannot be counted."},
    {836, 2282, Level::Warning, "tiii",
     "The HADAMARD= data set %1 has %2 rows but REPS=%3; the first %4 rows are used."},
    {836, 2284, Level::Error, "tii", "The HADAMARD= data set %1 has %2 rows, fewer than REPS=%3."},
    {836, 2285, Level::Note, "it", "%1 replicates are formed from the rows of the HADAMARD= data set %2."},
    {836, 3340, Level::Error, "t", "The JKCOEFS= variable %1 is not numeric."},

    {625, 14, Level::Error, "tt", "The BY groups of %2 cannot be matched to those of %1."},
    {626, 117, Level::Error, "", "OUTWEIGHTS= cannot be used with replicate weights."},
    {626, 120, Level::Error, "", "The REPWEIGHTS statement names no variables."},
};
}  // namespace

// Some limits are written out in the texts instead of being passed as arguments: 1048576 stands in
// 2070, 2260 and 2261, and 1E-8 in 200. A change of such a limit in the checks must be made in
// these rows too. The long texts are adjacent literals that the language joins with nothing
// between them, so the blank before a closing quote has to stay or two words run together. Rows
// 302 and 303 report the same fault with and without a position, so their letters differ ("di" and
// "d") and one cannot stand in for the other.
CatalogTable ReplicationMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
