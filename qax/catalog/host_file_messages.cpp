// The host's own messages about the files it writes, in group 1 beside
// the other host notes (qax/catalog/frame_messages.cpp).
#include "qax/catalog.h"

namespace qax {

namespace {
// Tells the user what became of files when a step replaced data sets or results files, and what to
// do with those left behind. The advice depends on how far the earlier run got. An old copy may be
// the only whole one, so 220 says how to rename it back; once a spent copy shows that the new set
// was whole, 227 and 228 say that the old copies can be deleted. 229 is for a second name of a
// file that was not replaced. Choosing the wrong number could make a user delete data that is
// still needed.
const CatalogEntry kEntries[] = {
    // What a run that no longer runs left beside an output data set.
    {1, 220, Level::Note, "ttttt",
     "The file %1 in %2 is the old copy of the data set %3 that a run (process %4) kept while it replaced the "
     "data set's file; that run no longer runs. To put back the data sets that run replaced, rename this file to "
     "%5, and each other old copy of process %4 to its data set's file name; but when process %4 left a spent "
     "copy (a name that ends in .spent%4-N) beside any data set of its step, its new set was whole, and every old "
     "copy of it can be deleted instead."},
    {1, 221, Level::Note, "tttt",
     "The file %1 in %2 is a partial file of the data set %3 that a run (process %4) left; that run no longer "
     "runs, and the file can be deleted."},
    {1, 227, Level::Note, "ttttt",
     "The file %1 in %2 is the old copy of the data set %3 that a run (process %4) kept while it replaced the "
     "data set's file; that run no longer runs, and it had put every new file of its step in place (it marked "
     "%5 as no longer needed): this file, and every other old copy of process %4, can be deleted."},
    {1, 228, Level::Note, "tttt",
     "The file %1 in %2 is the old copy of the data set %3 that a run (process %4) no longer needed: that run had "
     "put every new file of its step in place, and no longer runs. This file, and every other old copy of process "
     "%4, can be deleted."},
    {1, 229, Level::Note, "tttt",
     "The file %1 in %2 is a second name of the file of the data set %3, which a run (process %4) made while it "
     "replaced the data set's file; that run no longer runs, and had not replaced that file, which still holds "
     "the old data set: the second name can be deleted."},
    // What a run that no longer runs left beside a results file.
    {1, 230, Level::Note, "ttttt",
     "The file %1 in %2 is the old copy of the results file %3 of %4 that a run (process %5) kept while it "
     "replaced it; that run no longer runs. Rename it to %3 to put the old results back, or delete it."},
    {1, 231, Level::Note, "ttttt",
     "The file %1 in %2 is a partial results file of %3 of %4 that a run (process %5) left; that run no longer "
     "runs, and the file can be deleted."},
    {1, 232, Level::Note, "ttttt",
     "The file %1 in %2 is an old copy of the results file %3 of %4 that a run (process %5) no longer needed; that "
     "run no longer runs, and the file can be deleted."},
    // A file that the commit put elsewhere than the step named.
    {1, 233, Level::Note, "tttt",
     "The data set %1 is written as %2 (%3): another program made the file %4 in that folder while the step ran."},
    {1, 234, Level::Error, "tttt",
     "The data set %1 was not written to %2: its folder %3 was moved or replaced while the step's files were "
     "renamed into place, and the file is now %4."},
    {1, 235, Level::Error, "ttt",
     "The data set %1 was not written to %2: its folder %3 was removed while the step's files were renamed into "
     "place, and the file went with it."},
    {1, 236, Level::Error, "ttt",
     "The results file %1 of %2 was not written there: its folder was moved or replaced while the file was renamed "
     "into place, and the file is now %3."},
    {1, 237, Level::Error, "tt",
     "The results file %1 of %2 was not written there: its folder was removed while the file was renamed into "
     "place, and the file went with it."},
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

// Every argument here is text, so process numbers are formatted by the caller. In the rows on
// leftover data set files the process is %4; in those on results files, 230 to 232, it is %5,
// because the folder or owner of the results file comes before it. In 220 the process also becomes
// part of a file name: process 812 gives .spent812-N, which must agree with the names the commit
// really uses. 225 refers to "the messages above", so it has to be written after the commit's own
// messages. The numbers share group 1 with the host rows of the frame table and are not in
// ascending order.
CatalogTable HostFileMessages() { return {kEntries, sizeof kEntries / sizeof kEntries[0]}; }

}  // namespace qax
