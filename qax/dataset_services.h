// Library 203 of the stand-in host: data-set handles, BY-group readers,
// bindings, output data sets and the utility copy.
//
// A handle is a HostReader (the part the module reads) followed by the
// host's own state. Handles of a step live until the step ends. Output data
// sets that a statement names are written as CSV files when the step ends
// with success (qax/step_outputs.h); the others (temporary data sets of
// WORK) stay in memory. An output started with a null handle (an OUTPUT
// statement without OUT=) is one the host names (qax/work_data_names.h); a
// NOTE names it, and it is written as a named output is, except that it
// never replaces a file. What a step may read and write is guarded by
// qax/output_guards.h.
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
// The data set behind a handle, or null.
std::shared_ptr<DataSet> DataSetOfHandle(void* handle);
// At the end of a step: the step's output data sets (closed by the module,
// or left open) are written, all of them or none, as WriteStepOutputs
// says (qax/step_outputs.h). Returns the step's return code.
int32_t CloseStepOutputs(int32_t stepCode);
// Releases every handle, binding and writer of the step.
void ReleaseStepDataSets();

}  // namespace qax
