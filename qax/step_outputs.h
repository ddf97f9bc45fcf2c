// The files of a step's output data sets (OUT= of OUTPUT, OUTWEIGHTS=,
// OUTJKCOEFS=, WORK.DATAn), written when the step ends: all of them or
// none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qax/datasets.h"
#include "qax/output_folder.h"
#include "qax/staged_file.h"

namespace qax {

// An output data set that a step made.
struct FinishedOutput {
  std::string name;    // LIB.MEMBER
  std::string path;
  bool hostNamed = false;  // of the host's naming: it never replaces a file
  std::shared_ptr<const DataSet> data;
  // The folder as it was opened when the output was admitted; null: it is
  // opened when the file is written.
  std::shared_ptr<OutputFolder> folder;
  // Streamed: its first rowsWritten rows went to `staged` as they were
  // made, or `problem` says why they could not; `data` holds the rows
  // after them.
  bool streamed = false;
  std::shared_ptr<StagedFile> staged;
  std::string problem;
  int64_t rowsWritten = 0;
};

// A step that ended with return code 0 or 4 did all it was asked: each
// output is written as a CSV file (qax/csv_writer.h) under a temporary
// name, and once every one is whole they are renamed together
// (qax/staged_file.h). A step that ended above 4 (108 included: its data
// sets would lack the BY groups it abandoned) writes none. When one file
// cannot be written, none is: the ERROR names it, a NOTE each other, and
// every old file is left as it was (a NOTE names any that could not be put
// back, and any file that could not be removed). Before they are written,
// a NOTE names each file that a run which no longer runs left beside them.
// A signal that arrives while they are renamed waits until the NOTEs say
// what was written. Returns the step's return code: 1012 when a file could
// not be written, 1016 when memory ran out writing one, else `stepCode`.
int32_t WriteStepOutputs(const std::vector<FinishedOutput>& outputs, int32_t stepCode);

}  // namespace qax
