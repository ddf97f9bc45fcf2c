#include "qax/step_outputs.h"

#include <new>
#include <stdexcept>

#include "qax/csv_writer.h"
#include "qax/host.h"
#include "qax/no_memory.h"
#include "qax/staged_file.h"
#include "qax/work_data_names.h"

namespace qax {

int32_t WriteStepOutputs(const std::vector<FinishedOutput>& outputs, int32_t stepCode) {
  Host& host = Host::current();
  if (outputs.empty()) return stepCode;
  if (stepCode > RcWarning) {
    for (const FinishedOutput& o : outputs) {
      host.log("NOTE", 0, 0,
               "The data set " + o.name + " was not written because the step ended with return code " +
                   std::to_string(stepCode) + ".");
    }
    return stepCode;
  }
  std::vector<std::shared_ptr<StagedFile>> files;
  size_t failed = outputs.size();
  std::string problem;
  bool noMemory = false;
  size_t k = 0;
  try {
    for (; k < outputs.size(); ++k) {
      const FinishedOutput& o = outputs[k];
      if (o.streamed) {
        problem = o.problem;
        if (problem.empty()) {
          files.push_back(o.staged);
          WriteCsvRows(*o.data, o.staged->stream());
          o.staged->finish(&problem);
        }
        if (!problem.empty()) break;
        continue;
      }
      files.push_back(std::make_shared<StagedFile>(o.path, o.hostNamed ? StagedFile::NoReplace : StagedFile::Replace));
      StagedFile& file = *files.back();
      if (o.hostNamed) problem = WorkDataFileProblem(o.path);
      if (problem.empty()) problem = file.check(o.path);
      if (problem.empty() && file.open(&problem)) {
        WriteCsv(*o.data, file.stream());
        file.finish(&problem);
      }
      if (!problem.empty()) break;
    }
  } catch (const std::bad_alloc&) {
    noMemory = true;
  } catch (const std::length_error&) {
    noMemory = true;
  }
  if (noMemory || !problem.empty()) {
    failed = k;
  } else {
    std::vector<StagedFile*> placing;
    for (const auto& file : files) placing.push_back(file.get());
    StagedFile* unplaced = nullptr;
    if (!PlaceTogether(placing, &problem, &unplaced)) {
      for (size_t j = 0; j < placing.size(); ++j) failed = placing[j] == unplaced ? j : failed;
    }
  }
  // Every temporary file left goes, and with it the memory of its buffer.
  files.clear();
  if (failed == outputs.size()) {
    for (const FinishedOutput& o : outputs) {
      host.log("NOTE", 0, 0,
               "The data set " + o.name + " has " + std::to_string(o.rowsWritten + o.data->rows) + " observations and " +
                   std::to_string(o.data->variables.size()) + " variables (" + o.path + ").");
      host.libraries().forget(o.name);
    }
    return stepCode;
  }
  const FinishedOutput& bad = outputs[failed];
  if (noMemory) {
    try {
      host.log("ERROR", 0, 0, OutOfMemoryText("writing the data set " + bad.name + " to " + bad.path));
    } catch (const std::exception&) {
      // Not even the message fits: the return code still says why.
    }
  } else {
    host.log("ERROR", 0, 0, "The data set " + bad.name + " could not be written to " + bad.path + ": " + problem +
                                ". The old data set, if any, is left as it was.");
  }
  for (const FinishedOutput& o : outputs) {
    if (&o == &bad) continue;
    host.log("NOTE", 0, 0,
             "The data set " + o.name + " was not written because " + bad.name +
                 ", another output data set of the step, could not be: a step writes all of its output data sets "
                 "or none. The old data set, if any, is left as it was.");
  }
  return noMemory ? RcNoMemory : RcOutputFailure;
}

}  // namespace qax
