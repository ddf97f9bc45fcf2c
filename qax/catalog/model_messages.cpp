// Messages of the effect-term parser (group 174).
#include "qax/catalog.h"

namespace qax {

namespace {
// Words the faults found while effect terms are read: unknown names, misplaced operators, bad
// nesting and limits that are passed. Almost all are errors; 10 and 16 are warnings that say what
// is done instead, and 35 is a note. An unknown name has three forms: 6 states it plainly, 34 adds
// the closest names, and 40 explains the CLASS statement when the name was written like a
// function. For the name factor and the variable region, 40 tells the user to write class region;
// before MODEL, and region in place of factor(region).
const CatalogEntry kEntries[] = {
    {174, 1, Level::Error, "t",
     "The variable %1 is continuous; only classification variables may stand inside the parentheses of a nested "
     "effect."},
    {174, 2, Level::Error, "t", "An effect of the %1 statement is not an effect of the model."},
    {174, 3, Level::Error, "",
     "An effect with continuous variables in this statement needs an EFFECT statement, and the step has none."},
    {174, 4, Level::Error, "",
     "A group of effect terms may hold only one variable-range or name-list operator, not mixed with '|', and the "
     "ends of a range must be variables, not constructed effects."},
    {174, 5, Level::Error, "t", "The %1 statement must come before the first effect of the step."},
    {174, 6, Level::Error, "t",
     "The name %1 in an effect is neither a variable of the input data set nor the name of an EFFECT statement."},
    {174, 34, Level::Error, "tt",
     "The name %1 in an effect is neither a variable of the input data set nor the name of an EFFECT statement; "
     "the names closest to it: %2."},
    {174, 35, Level::Note, "tt",
     "The name prefix %1: matches the variable %1 alone: ':' lists the variables whose names begin with %1. A "
     "product of two variables is written with '*', as %2."},
    {174, 40, Level::Error, "tt",
     "The name %1 in an effect is neither a variable of the input data set nor the name of an EFFECT statement. A "
     "classification variable is named in the CLASS statement and by itself in the model: write class %2; before "
     "MODEL, and %2 in place of %1(%2)."},
    {174, 7, Level::Error, "", "Each end of a variable range in an effect must be a single variable."},
    {174, 8, Level::Error, "t",
     "The variable %1 is a character variable and cannot be used as a continuous variable; list it in the CLASS "
     "statement to use it as a classification variable."},
    {174, 9, Level::Error, "", "A nesting variable of an effect was given two different values."},
    {174, 10, Level::Warning, "",
     "An effect has more than 16 parts, or its name cannot be shortened to the name limit; it is labelled LONGNAME "
     "EFFECT."},
    {174, 11, Level::Error, "t", "The response-effect variable %1 is not a classification variable."},
    {174, 12, Level::Error, "tt", "The name %1 is not one of the response names of the %2 statement."},
    {174, 13, Level::Error, "tt", "The name %1 in a response effect of the %2 statement is not known."},
    {174, 16, Level::Warning, "",
     "The @ limit applies only to a group of terms joined by '|' or by a range operator; it is ignored here."},
    {174, 17, Level::Error, "", "The second name of the range comes before its first name in the list."},
    {174, 18, Level::Error, "t", "The name %1 is not one of the names allowed here."},
    {174, 19, Level::Error, "t", "An effect of the %1 statement is not an effect of the model."},
    {174, 21, Level::Error, "i", "The number of effects has reached the limit of %1; the step ends."},
    {174, 22, Level::Error, "t", "The EFFECT name %1 is already the name of an earlier EFFECT statement."},
    {174, 30, Level::Error, "t", "The EFFECT name %1 is also the name of a variable of the input data set."},
    {174, 31, Level::Error, "t",
     "The name %1 is not a variable of the input data set and cannot stand inside the parentheses of a nested "
     "effect."},
    {174, 32, Level::Error, "i", "Too many constructed effects: at most %1 can be named in a step."},
    {174, 33, Level::Error, "i", "Too many special names: at most %1 can be used in a step."},
    {174, 95, Level::Error, "t", "The @ limit %1 is not valid; it must be a whole number of at least 1."},
    {174, 96, Level::Error, "i",
     "The effects joined by '|' in this group expand to more than %1 effects; split the group or limit the order "
     "of its crossings with '@'."},
    {174, 93, Level::Error, "t",
     "The name prefix %1: must stand alone as a group; it cannot follow '|', a range operator or '*'."},
    {174, 94, Level::Error, "",
     "A variable range, name prefix or variable-type list needs an input data set, and there is none."},
};
}  // namespace

// Returns the rows in the order written, which is not the order of their numbers: 34, 35 and 40
// stand beside 6, and 93 and 94 follow 96, so a search that expects sorted numbers would miss
// rows. Group 174 also has 36, 38 and 80 in the contrast table. In 35 and 93 the colon after %1
// belongs to the text, so the prefix is passed without it: x prints as "x:". 95 takes the @ limit
// as text, so that a value such as 2.5 can be shown as written. The limits in 21, 32, 33 and 96
// are arguments, but the 16 in row 10 is fixed wording.
CatalogTable ModelMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
