#include "qax/work_data_names.h"

#include <filesystem>
#include <set>

#include "qax/host.h"
#include "qax/output_guards.h"
#include "qax/program.h"
#include "qax/run_files.h"

namespace qax {

namespace {

// The names of a folder's entries, lower-cased; false with the reason when
// the folder cannot be listed.
bool LowerCaseEntries(const std::string& folder, std::set<std::string>* names, std::string* problem) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  for (auto end = std::filesystem::directory_iterator(); !ec && entries != end; entries.increment(ec)) {
    names->insert(Lower(entries->path().filename().string()));
  }
  if (ec) *problem = "the folder " + folder + " cannot be read: " + ec.message();
  return !ec;
}

}  // namespace

bool ChooseWorkDataName(Host& host, std::string* key, std::string* path, std::string* why) {
  const std::string folder = host.libraries().folder("WORK");
  if (folder.empty()) {
    *why = "the library WORK is not defined";
    return false;
  }
  std::set<std::string> files;
  if (!LowerCaseEntries(folder, &files, why)) return false;
  for (int64_t n = 1;; ++n) {
    const std::string file = "data" + std::to_string(n) + ".csv";
    *key = "WORK.DATA" + std::to_string(n);
    if (files.count(file) != 0 || host.libraries().used(*key)) continue;
    *path = (std::filesystem::path(folder) / file).string();
    // A name whose file is the program or a results file is passed over.
    if (!RunFiles::current().outputConflict(*key, *path).empty()) continue;
    *why = OutputPathProblem(*path);
    return why->empty();
  }
}

std::string WorkDataFileProblem(const std::string& path) {
  const std::filesystem::path p(path);
  std::set<std::string> names;
  std::string problem;
  if (!LowerCaseEntries(p.parent_path().string(), &names, &problem)) return problem;
  if (names.count(Lower(p.filename().string())) != 0) {
    return "a file of the name " + p.filename().string() + ", in some case, exists in " + p.parent_path().string();
  }
  return "";
}

}  // namespace qax
