// Library 203 of the stand-in host: data-set handles, BY-group readers,
// bindings, output data sets and the utility copy.
//
// A handle is a HostReader (the part the module reads) followed by the
// host's own state. Handles of a step live until the step ends. Output data
// sets that a statement names are written as CSV files when the step ends
// with success; the others (temporary data sets of WORK) stay in memory.
// An output started with a null handle (an OUTPUT statement without OUT=)
// is one the host names: WORK.DATA1, WORK.DATA2, ..., the first whose file
// the WORK folder lacks, in any case, and that the session has neither read
// nor made an output of; a NOTE names it, and it is written as a named
// output is, except that it never replaces a file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "qax/datasets.h"

namespace qax {

class Host;

const HostDataSetLibVector* QaxDataSetLibVector();

// A handle on an existing data set (DATA=, TOTAL=, ...), or null with a
// message in *error and the step code it calls for in *code. A data set
// that the step writes cannot also be read.
void* OpenDataSetHandle(Host& host, const std::string& name, std::string* error, int32_t* code = nullptr);
// A handle for a data set that a step will write (OUT=, OUTWEIGHTS=, ...),
// or null with a message: when the step reads it or already writes it, or
// its path cannot be written (a link, a directory, a missing folder).
// `option` ("OUTWEIGHTS=") names it in the messages about it.
void* MakeOutputHandle(Host& host, const std::string& name, std::string* error, const std::string& option = "");
// Writes a data set as a CSV file: the names, then one line a row; numbers
// in their shortest round-trip text, the standard missing value as an
// empty field, special missing values as ".A" to ".Z" and "._". The file is
// written under a temporary name in its folder and renamed over `path`
// when whole; without `replace` it takes the name only while no file has
// it. Returns empty, or why it failed (nothing is left then).
std::string WriteCsvFile(const std::string& path, const DataSet& ds, bool replace = true);
// A CSV field of a value: numbers as WriteCsvFile writes them, texts
// without trailing blanks, quoted when they hold a comma, quote or line end.
std::string CsvValue(const Variable& v, const DataSet& ds, size_t column, int64_t row);
// The data set behind a handle, or null.
std::shared_ptr<DataSet> DataSetOfHandle(void* handle);
// At the end of a step: the step's output data sets (closed by the module,
// or left open) are written when the step succeeded (code 4 or less), else
// dropped with a NOTE, leaving the data sets they would have replaced as
// they were. False when an output of the step could not be written.
bool CloseStepOutputs(int32_t stepCode);
// Releases every handle, binding and writer of the step.
void ReleaseStepDataSets();

}  // namespace qax
