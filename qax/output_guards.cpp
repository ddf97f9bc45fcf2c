/*
 * Decides whether a step may read or write a data set, keeping the step's inputs and outputs by
 * key, path and file identity. A read is checked against the outputs and a write against both
 * lists, then against the files of the run and the path itself. Each check returns an empty string
 * to admit or the message to refuse, and an admitted output also keeps its folder open for
 * folderOf.
 */
#include "qax/output_guards.h"

#include <filesystem>

#include "qax/staged_file.h"

namespace qax {

namespace {

std::shared_ptr<OutputFolder> OpenFolderOf(const std::string& path, std::string* why) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare name such as "a.dat" has no parent part, so its folder is the current one.
  if (folder.empty()) folder.assign(1, '.');
  return OutputFolder::Open(folder, why);
}

}  // namespace

std::string OutputPathProblem(const std::string& path) { return StagedFile(path, StagedFile::Replace).check(path); }

std::string StepDataSetGuard::admitRead(const std::string& key, const std::string& path) {
  const FileIdentity identity = IdentifyFile(path, true);
  bool byName = false;
  // Only outputs are searched, so a step may read the same data set more than once.
  if (const NamedFile* out = FindClash(outputs_, key, identity, &byName)) {
    if (byName) return "the step writes " + key + " as an output data set, so it cannot also read it.";
    return SameFileText(path, *out) + ", an output data set of the step, so the step cannot also read it.";
  }
  const std::string conflict = RunFiles::current().noteInput(key, path);
  if (!conflict.empty()) return conflict + ".";
  inputs_.push_back({key, path, identity});
  return "";
}

std::string StepDataSetGuard::admitWrite(const std::string& key, const std::string& path) {
  const FileIdentity identity = IdentifyFile(path, true);
  bool byName = false;
  if (const NamedFile* in = FindClash(inputs_, key, identity, &byName)) {
    if (byName) return "the step reads " + key + ", and an output data set may not replace a data set the step reads.";
    return SameFileText(path, *in) +
           ", which the step reads, and an output data set may not replace a data set the step reads.";
  }
  if (const NamedFile* out = FindClash(outputs_, key, identity, &byName)) {
    if (byName) return key + " is already an output data set of this step.";
    return SameFileText(path, *out) + ", already an output data set of this step.";
  }
  std::string problem = RunFiles::current().outputConflict(key, path);
  if (!problem.empty()) return problem + "; name another data set.";
  problem = OutputPathProblem(path);
  if (!problem.empty()) return problem + ".";
  std::shared_ptr<OutputFolder> folder = OpenFolderOf(path, &problem);
  if (folder == nullptr) return problem + ".";
  // Both lists grow together and only once every check has passed, so a refused output leaves no
  // entry and index k means the same output in both.
  outputs_.push_back({key, path, identity});
  folders_.push_back(std::move(folder));
  return "";
}

void StepDataSetGuard::noteWrite(const std::string& key, const std::string& path) {
  std::string ignored;  // the write says why it cannot open the folder
  outputs_.push_back({key, path, IdentifyFile(path, true)});
  // A folder that fails to open is still added, as null, to keep the lists parallel; folderOf then
  // returns null for that key, as it does for an unknown one.
  folders_.push_back(OpenFolderOf(path, &ignored));
}

std::shared_ptr<OutputFolder> StepDataSetGuard::folderOf(const std::string& key) const {
  for (size_t k = 0; k < outputs_.size(); ++k) {
    if (outputs_[k].what == key) return folders_[k];
  }
  return nullptr;
}

}  // namespace qax
