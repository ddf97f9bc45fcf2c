// Messages of the model description (group 624).
#include "qax/catalog.h"

namespace qax {

namespace {
// Reports a MODEL statement that cannot be turned into a model description; texts that begin with
// "Internal:" mean that the program's own lists disagree, not that the user wrote something wrong.
const CatalogEntry kEntries[] = {
    {624, 9110, Level::Error, "t",
     "The MODEL effect %1 uses an effect defined by an EFFECT statement; such effects cannot be used in the "
     "MODEL statement of this procedure yet."},
    {624, 9111, Level::Error, "i", "Variable number %1 of the model is not in the input data set."},
    {624, 9112, Level::Error, "", "The formats of the CLASS variables could not be prepared."},
    {624, 9113, Level::Error, "t",
     "Internal: the MODEL effect %1 refers to a variable that is not among the model's variables."},
    {624, 9114, Level::Error, "", "Internal: the effect list of the MODEL statement holds an empty entry."},
};
}  // namespace

// The count follows the array, so an added row needs no other change.
CatalogTable ModelDescriptionMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
