// Messages and labels of the CONTRAST statements: their coefficient
// matrices, tests and tables.
#include "qax/catalog.h"

namespace qax {

namespace {
// Supplies the wording for contrasts that cannot be built, placed or tested, and the labels of
// their tables. A row holds a group, a number, a level, the argument letters and the text; the
// group and number together tell rows apart. Letter k describes argument %k, wherever it stands in
// the sentence: 174/36 has "ti", so the effect is passed first and the value second, though the
// text prints the value first. An argument may be printed twice but has one letter: 172/236 with
// A, trt, 5 and 3 says that A gives 5 coefficients for trt, which has 3, and that those after the
// first 3 are not used.
const CatalogEntry kEntries[] = {
    {174, 36, Level::Warning, "ti",
     "Value %2 given for the effect %1 cannot be placed: the effect's columns cannot be computed at it."},
    {174, 38, Level::Warning, "ttit",
     "The contrast '%1' gives %3 values for the effect %2, which takes one value of %4; the values after the first "
     "are not used."},
    {174, 80, Level::Warning, "ttt",
     "The coefficients given for the lag effect %1 cannot be placed: its columns depend on %2 and on %3 of other "
     "observations."},
    {172, 236, Level::Warning, "ttii",
     "The contrast '%1' gives %3 coefficients for the effect %2, which has %4; the coefficients after the first %4 "
     "are not used."},
    {183, 300, Level::Note, "t",
     "The contrast '%1': an effect that contains an effect of the contrast could not be given its coefficients; "
     "they are 0 there."},
    {624, 1221, Level::Note, "",
     "The denominator degrees of freedom are not positive, so the contrasts are not tested."},
    {624, 1250, Level::Warning, "t",
     "The contrast '%1' cannot be built: it names an effect that is not an effect of the model with design columns, "
     "or a value that cannot be placed; it is not tested."},
    {624, 1260, Level::Warning, "t", "The contrast '%1' is not estimable; it is not tested."},
    {624, 1270, Level::Error, "dtd",
     "The coefficient %1 of the contrast '%2' is larger in absolute value than %3; the contrasts are not processed."},
    {624, 1331, Level::Text, "ts", "Coefficients for %1 %2"},
    {624, 1332, Level::Text, "", "(Non-estimable)"},
    {624, 1334, Level::Text, "t", "%1"},
    {624, 1380, Level::Text, "i", "Row %1"},
    {624, 1390, Level::Text, "", "Analysis of Contrasts"},
    {624, 1400, Level::Text, "", "Contrast"},
    {624, 9121, Level::Warning, "td",
     "The SINGULAR= value %2 of the contrast '%1' is missing or negative; the default 0.0001 is used."},
};
}  // namespace

// The row count comes from the array's own size, so a row added above is handed out without
// another edit; this works only while kEntries is an array and not a pointer. The rows belong to
// groups 172, 174, 183 and 624, and 174 and 624 also have rows in other tables, so a number that
// is free here may be taken there. Row 9121 spells out the default 0.0001 in its text instead of
// taking it as an argument, so a change of that default must be made here too.
CatalogTable ContrastMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
