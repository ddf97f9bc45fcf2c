// Messages, labels and titles of the procedure frame.
#include "qax/catalog.h"

namespace qax {

namespace {
// Covers what goes wrong around the analysis: BY groups that do not match, a module that does not
// load, and an output or matrix that cannot be given, together with the dependent variable titles.
// 110 reports one BY group as it is skipped, and 9003 gives the number of such groups and calls
// the results partial. The rows of group 1 belong to the host and are a separate number range from
// the procedure's group 624. Statuses there stay below 200, where the host's notes begin, so a new
// status must not reach that number.
const CatalogEntry kEntries[] = {
    {624, 2, Level::Text, "s", "Dependent Variable %1"},
    {624, 4, Level::Text, "s", "Dependent Variable: %1"},
    {624, 61, Level::Text, "s", "Dependent Variable: %1"},
    {624, 110, Level::Error, "tt",
     "The current BY group of data set %1 does not occur in data set %2; the group is not analysed."},
    {624, 1406, Level::Warning, "",
     "The model has no design columns, so the inverse of the cross-product matrix is not displayed."},
    {624, 1408, Level::Warning, "", "The model has no design columns, so the covariance matrix is not displayed."},
    {624, 6508, Level::Error, "",
     "The input data set could not be positioned on the current BY group to write the OUTPUT data set."},
    {624, 9001, Level::Error, "t",
     "The post-fit module %1 could not be loaded; the post-fit statements of this step cannot be carried out."},
    {624, 9002, Level::Error, "", "Reading the BY groups of the input data set failed."},
    {624, 9003, Level::Warning, "i",
     "%1 BY group(s) were not analysed because a secondary data set lacks them; the results are partial."},
    {624, 9900, Level::Error, "t",
     "Internal: the step %1 of this procedure is not available in this build; the step ends."},
    // Host statuses reported through HostPutStatusMessage, kept in group 1.
    {1, 1, Level::Error, "", "A host service failed."},
    {1, 20, Level::Error, "", "The data set is not sorted by the BY variables."},
    {1, 21, Level::Error, "", "A data set could not be read."},
    {1, 22, Level::Error, "", "A data set or variable was not found."},
    {1, 23, Level::Error, "", "The host refused the request."},
    {1, 30, Level::Error, "t", "Floating-point %1 in the procedure; the step ends."},
    // The host's own notes, numbered above every status.
    {1, 200, Level::Note, "t", "The data set %1 has been made for an output that names no data set."},
    {1, 210, Level::Error, "ttt", "Procedure %1 (line %2) not found. This host runs %3."},
    {1, 211, Level::Error, "tt",
     "The PROC statement at line %1 names no procedure: PROC is followed by the procedure's name, as in %2."},
};
}  // namespace

// Passes on both groups in one table, counted from the array. 4 and 61 hold the same title under
// two numbers, so a change of wording has to be made in both, while 2 differs by having no colon.
// In 1/30 the argument follows the word "Floating-point" directly and must be a noun that reads on
// from it, such as "overflow". 1/210 and 1/211 take the line number as text, so the caller formats
// it first.
CatalogTable FrameMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
