// Messages of the statement parser (group 129): the host's own, and the
// one of the module's parser set-up.
#include "qax/catalog.h"

namespace qax {

namespace {
// Turns what the statement parser rejects into errors that give the place and what was expected,
// with hints on what to write. The hints are Level::Text rows and are not messages by themselves:
// a hint is filled in first, and its text then becomes the last argument of an error. For an
// unknown variable, 30 is filled with the closest names and the result goes in as %6 of 22.
// Without a hint the plain form is used: 1, 2, 3, 8 and 12 correspond to 21, 35, 22, 19 and 20.
// Errors without a line and column concern memory or the parser's own set-up.
const CatalogEntry kEntries[] = {
    {129, 1, Level::Error, "tiitt", "Syntax error in the %1 statement at line %2, column %3: found %4; expected %5."},
    {129, 2, Level::Error, "iitt",
     "Line %1, column %2: %3 does not begin a statement of this procedure; expected %4."},
    {129, 3, Level::Error, "iittt", "Line %1, column %2: the variable %3 of the %4 statement is not in data set %5."},
    {129, 4, Level::Error, "iitttt",
     "Line %1, column %2: the variable %3 of the %4 statement is %5, but the statement needs numeric variables.%6"},
    {129, 5, Level::Error, "iittt", "Line %1, column %2: the variable range %3 of the %4 statement is not valid: %5."},
    {129, 6, Level::Error, "iittt", "Line %1, column %2: %3 in the %4 statement names no variable of data set %5."},
    {129, 7, Level::Error, "iitti", "Line %1, column %2: the %3 statement takes one variable, but %4 names %5."},
    {129, 8, Level::Error, "iittt", "Line %1, column %2: the data set %3 of the %4 statement cannot be read: %5"},
    {129, 9, Level::Error, "ii",
     "Line %1, column %2: the PROC statement names no DATA= data set and no data set was made earlier in the "
     "session, so the variables of the statements cannot be looked up."},
    {129, 10, Level::Error, "iit", "Line %1, column %2: %3"},
    {129, 11, Level::Error, "iittt", "Line %1, column %2: the number list %3 of the %4 statement is not valid: %5."},
    {129, 12, Level::Error, "iittt", "Line %1, column %2: the data set %3 of the %4 statement cannot be written: %5"},
    {129, 13, Level::Error, "", "The statement parser ran out of memory."},
    {129, 14, Level::Error, "iit", "Line %1, column %2: a text of the %3 statement is longer than 255 characters."},
    {129, 15, Level::Error, "t", "Internal: the statement grammar of this procedure cannot be used: %1"},
    {129, 16, Level::Error, "iitt", "Line %1, column %2: no data set is open to look up %3 in the %4 statement."},
    {129, 17, Level::Error, "",
     "Internal: the procedure gave no routine for effect terms, so its effect terms cannot be read."},
    {129, 18, Level::Error, "",
     "Internal: the grammar descriptor was not prepared for this parser: its routine slots are not the parser's "
     "own callback entries."},
    // 8 and 12 with a hint of what to write (a text of its own, so that the
    // log's cut of a long argument leaves it whole).
    {129, 19, Level::Error, "iitttt",
     "Line %1, column %2: the data set %3 of the %4 statement cannot be read: %5 %6"},
    {129, 20, Level::Error, "iitttt",
     "Line %1, column %2: the data set %3 of the %4 statement cannot be written: %5 %6"},
    {129, 21, Level::Error, "tiittt",
     "Syntax error in the %1 statement at line %2, column %3: found %4; expected %5. %6"},
    {129, 22, Level::Error, "iitttt",
     "Line %1, column %2: the variable %3 of the %4 statement is not in data set %5. %6"},
    // Hints put into the messages above: the word that begins a statement,
    // and a data set written in quotes.
    {129, 23, Level::Text, "t", "%1 begins a statement: a semicolon may be missing before it."},
    {129, 24, Level::Text, "t", "A data set is named without quotes: write %1."},
    {129, 25, Level::Text, "t",
     "A data set is named without quotes and without its file's extension .csv: write %1."},
    {129, 26, Level::Text, "tt",
     "A data set is named without quotes and without its file's extension .csv: write %1 for the file %2 of "
     "WORK's folder."},
    {129, 27, Level::Text, "ttt",
     "A data set is named, not given by its file: for the file %1, name its folder in a LIBNAME statement "
     "(libname lib '%2';) and write %3."},
    // A negative number where an option takes none.
    {129, 28, Level::Error, "iittt", "Line %1, column %2: %3 of the %4 statement needs a positive number; found %5."},
    {129, 29, Level::Error, "iittt",
     "Line %1, column %2: %3 of the %4 statement needs a non-negative number; found %5."},
    // The variables closest to a name that is not one, put into 22.
    {129, 30, Level::Text, "t", "The names of the data set closest to it: %1."},
    // What TOTAL= and RATE= take, put into 8 (the option, its variable).
    {129, 31, Level::Text, "tt",
     "%1 takes a number for every stratum, or a data set that holds the STRATA variables and %2, one observation "
     "per stratum; a variable of the input data set is not accepted."},
    {129, 32, Level::Text, "tttt",
     "%1 is a variable of the input data set %2, and a variable is not accepted here: %3 takes a number for every "
     "stratum, or a data set that holds the STRATA variables and %4, one observation per stratum."},
    // A confidence level in MODEL, put into 21.
    {129, 33, Level::Text, "t",
     "The confidence level of every limit of the step is set by ALPHA= in the PROC statement: write %1 there "
     "(OUTPUT takes its own / ALPHA=)."},
    // A condition in DOMAIN, put into 21.
    {129, 34, Level::Text, "t",
     "DOMAIN takes variables, not a condition: domain %1; analyses every level of %1 in turn, each in tables of "
     "its own titled by its level."},
    // 2 with a hint of what to write.
    {129, 35, Level::Error, "iittt",
     "Line %1, column %2: %3 does not begin a statement of this procedure; expected %4. %5"},
    // What to write for a habit of other survey software, put into 35 and 21.
    {129, 36, Level::Text, "t", "The sampling weights are named by the WEIGHT statement: write weight %1;"},
    {129, 37, Level::Text, "t",
     "The primary sampling units are named by the CLUSTER statement (the first stage only): write cluster %1;"},
    {129, 38, Level::Text, "t",
     "A subpopulation is analysed with the DOMAIN statement, which analyses every level of its variables in turn, "
     "each in tables of its own titled by its level: write domain %1;"},
    {129, 39, Level::Text, "",
     "The design is given by statements of the step: STRATA names the strata, CLUSTER the primary sampling units "
     "and WEIGHT the sampling weights, as in strata st; cluster psu; weight w;"},
    {129, 40, Level::Text, "t",
     "The response is separated from the effects by '=', and the effects from each other by blanks: write %1"},
    {129, 41, Level::Text, "t", "The effects are separated by blanks, not '+': write %1"},
    {129, 42, Level::Text, "tt",
     "A classification variable is named in the CLASS statement and by itself in the model: write class %1; "
     "before MODEL, and %1 in place of %2."},
    {129, 43, Level::Text, "tt",
     "A variable not named in CLASS is continuous: write %1 in place of %2."},
    {129, 44, Level::Text, "ttt",
     "The reference level of a CLASS variable (the one aliased) is its last level in the ORDER= order, by default "
     "the formatted values in byte order: to make %2 the reference of %1, recode %2 to a value that sorts after "
     "the other levels, or give ORDER=DATA in the PROC statement with the data sorted so that %2 first appears "
     "after every other level. Write %3"},
    {129, 45, Level::Text, "t",
     "The variance method is chosen by VARMETHOD= of the PROC statement (TAYLOR, JACKKNIFE or BRR): write %1."},
    {129, 46, Level::Text, "",
     "The delete-one-unit jackknife is VARMETHOD=JACKKNIFE: without STRATA each unit is left out in turn, and "
     "with STRATA each unit within its stratum; replicate weights of that kind take REPWEIGHTS ... / JKCOEFS= "
     "for their coefficients. Write varmethod=jackknife."},
    {129, 47, Level::Text, "t",
     "Fay's coefficient is FAY= of VARMETHOD=BRR: write varmethod=brr(fay=%1)."},
    {129, 48, Level::Text, "t",
     "The kind of replicate weights is given by VARMETHOD= of the PROC statement: VARMETHOD=JACKKNIFE for "
     "jackknife weights (with JKCOEFS= in REPWEIGHTS when the coefficients are not (R-1)/R), VARMETHOD=BRR for "
     "half-sample weights. Write %1"},
    {129, 49, Level::Text, "tt",
     "In OUTPUT, P= names the predicted values and STDP= their standard errors: write %1 in place of %2."},
    // The data sets closest to one that does not exist, put into 19.
    {129, 50, Level::Text, "t", "The data sets of its library closest to it: %1."},
    // A column whose header is no name (sch.wide), put into 21.
    {129, 51, Level::Text, "tt",
     "The column %1 of the file is the variable %2 (a name holds letters, digits and underscores): write %2."},
    {129, 54, Level::Error, "", "The routines of the statement parser could not be prepared for this procedure; the "
                                "step ends."},
};
}  // namespace

// Whoever fills these rows must watch the joins. 19 to 22 and 35 have a blank before the hint, but
// 4 has none before %6, so a text put there must bring its own. 8 and 12 end in the reason without
// a full stop, while 5 and 11 add one. Most errors take line and column as %1 and %2; 1 and 21
// take the statement first. 28 is for options that reject 0, 29 for those that accept it. For 48,
// the usual coefficient (R-1)/R with 40 replicates is 39/40 = 0.975; other values need JKCOEFS=.
CatalogTable ParserMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
