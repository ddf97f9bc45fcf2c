// The names the host gives the output data sets that a step asks for
// without naming them (an OUTPUT statement without OUT=): WORK.DATA1,
// WORK.DATA2, ... The host never replaces a file with such a data set.
#pragma once

#include <string>

#include "qax/staged_file.h"

namespace qax {

class Host;

// The name for the next such data set: WORK.DATAn for the smallest n from
// 1 such that the WORK folder holds no file data<n>.csv in any case, the
// session has neither read nor made an output of WORK.DATAn, and its file
// is neither the program nor a results file. False with why when the WORK
// library is not defined or its folder cannot be listed or written.
bool ChooseWorkDataName(Host& host, std::string* key, std::string* path, std::string* why);

// When such a data set is written: the name of its file, chosen under the
// WORK folder's lock at the commit (qax/staged_file.h) from the folder's
// entries then (lower-cased). Its own (the file of `key`) while no file of
// that name in any case is there; else data<n>.csv for the smallest n such
// that the folder holds no file of that name, the session has neither read
// nor made an output of WORK.DATAn, and its file is neither the program nor
// a results file: a run that wrote WORK.DATAn meanwhile keeps its file, and
// each of several runs at once takes a name of its own.
StagedFile::NameChooser WorkDataNameChooser(Host& host, const std::string& key);

}  // namespace qax
