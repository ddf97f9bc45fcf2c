// Library 203 of the stand-in host: data-set handles, BY-group readers,
// bindings, output data sets and the utility copy.
//
// A handle is a HostReader (the part the module reads) followed by the
// host's own state. Handles of a step live until the step ends. Output data
// sets made with flags 32 are written as CSV files when they are closed;
// the others (temporary data sets of WORK) stay in memory.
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
// message in *error.
void* OpenDataSetHandle(Host& host, const std::string& name, std::string* error);
// A handle for a data set that a step will write (OUT=, OUTWEIGHTS=, ...).
void* MakeOutputHandle(Host& host, const std::string& name, std::string* error);
// The data set behind a handle, or null.
std::shared_ptr<DataSet> DataSetOfHandle(void* handle);
// At the end of a step: the outputs the step left open are written when
// the step succeeded (code 4 or less), else dropped with a NOTE, leaving
// the data sets they would have replaced as they were.
void CloseStepOutputs(int32_t stepCode);
// Releases every handle, binding and writer of the step.
void ReleaseStepDataSets();

}  // namespace qax
