// The host's own messages about the files it writes, in group 1 beside
// the other host notes (qax/catalog/frame_messages.cpp).
#include "qax/catalog.h"

namespace qax {

namespace {
const CatalogEntry kEntries[] = {
    // What a run that no longer runs left beside an output data set.
    {1, 220, Level::Note, "ttttt",
     "The file %1 in %2 is the old copy of the data set %3 that a run (process %4) kept while it replaced the "
     "data set's file; that run no longer runs. Rename it to %5 to put the old data set back, or delete it."},
    {1, 221, Level::Note, "tttt",
     "The file %1 in %2 is a partial file of the data set %3 that a run (process %4) left; that run no longer "
     "runs, and the file can be deleted."},
    // What a step's commit could not remove or put back.
    {1, 222, Level::Note, "ttt",
     "The file %1 could not be removed (%2): it holds the old file of the data set %3, which is no longer needed, "
     "and can be deleted."},
    {1, 223, Level::Note, "ttt",
     "The file %1 could not be removed (%2): it holds a new file of the data set %3 that was not kept, and can be "
     "deleted."},
    {1, 224, Level::Note, "tttt",
     "The old file of the data set %1 could not be put back (%2): it is kept as %3. Rename it to %4 to put the "
     "old data set back."},
    // A signal that waited for a commit.
    {1, 225, Level::Note, "t",
     "%1 arrived while the output data sets of the step were being renamed into place, and waited until they "
     "were: the messages above say what was written. The run now ends by the signal."},
    {1, 226, Level::Note, "t",
     "%1 arrived while the results files were being renamed into place, and waited until they were: they are "
     "written. The run now ends by the signal."},
};
}  // namespace

CatalogTable HostFileMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
