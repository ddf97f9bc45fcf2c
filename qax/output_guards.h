// The guards of a step's data sets: the step reads no data set it writes,
// and no output data set replaces a data set the step reads, another output
// of the step, a file of the run (the program, a results file, a data set
// an earlier step read: qax/run_files.h), or a path that cannot be written
// safely. Data sets are compared by LIB.MEMBER and as files, so another
// library on the same folder, a relative path or a link is the same file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qax/output_folder.h"
#include "qax/run_files.h"

namespace qax {

// Why an output data set cannot be written at `path`, or empty: a symbolic
// link is never followed and only a regular file is replaced; its folder
// must exist and be writable.
std::string OutputPathProblem(const std::string& path);

class StepDataSetGuard {
 public:
  // The step reads KEY (LIB.MEMBER) from `path`: empty, with the data set
  // noted, or the ERROR's text when the step writes it.
  std::string admitRead(const std::string& key, const std::string& path);
  // The step writes KEY to `path`: empty, with the data set noted, or the
  // ERROR's text when it may not.
  std::string admitWrite(const std::string& key, const std::string& path);
  // Notes an output whose name the host chose (it clashes with nothing).
  void noteWrite(const std::string& key, const std::string& path);
  // The folder of the output KEY, opened when it was admitted (so that the
  // step writes there or nowhere), or null.
  std::shared_ptr<OutputFolder> folderOf(const std::string& key) const;

 private:
  std::vector<NamedFile> inputs_;
  std::vector<NamedFile> outputs_;
  // Parallel to outputs_.
  std::vector<std::shared_ptr<OutputFolder>> folders_;
};

}  // namespace qax
