// The names the host gives the output data sets that a step asks for
// without naming them (an OUTPUT statement without OUT=): WORK.DATA1,
// WORK.DATA2, ... The host never replaces a file with such a data set.
#pragma once

#include <string>

namespace qax {

class Host;

// The name for the next such data set: WORK.DATAn for the smallest n from
// 1 such that the WORK folder holds no file data<n>.csv in any case, the
// session has neither read nor made an output of WORK.DATAn, and its file
// is neither the program nor a results file. False with why when the WORK
// library is not defined or its folder cannot be listed or written.
bool ChooseWorkDataName(Host& host, std::string* key, std::string* path, std::string* why);

// When such a data set is written: why its file cannot be made now (a
// file of its name, in any case, has appeared in the folder), or empty.
std::string WorkDataFileProblem(const std::string& path);

}  // namespace qax
