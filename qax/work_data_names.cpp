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

StagedFile::NameChooser WorkDataNameChooser(Host& host, const std::string& key) {
  return [&host, key](const std::set<std::string>& entries) -> std::string {
    const std::string folder = host.libraries().folder("WORK");
    const std::string own = Lower(key.substr(key.find('.') + 1)) + ".csv";
    if (entries.count(own) == 0) return own;
    for (int64_t n = 1; n < (int64_t{1} << 40); ++n) {
      const std::string file = "data" + std::to_string(n) + ".csv";
      const std::string candidate = "WORK.DATA" + std::to_string(n);
      if (entries.count(file) != 0 || host.libraries().used(candidate)) continue;
      const std::string path = (std::filesystem::path(folder) / file).string();
      if (!RunFiles::current().outputConflict(candidate, path).empty()) continue;
      // Taken at once: another data set of the same commit chooses after it.
      host.libraries().markUsed(candidate);
      return file;
    }
    return "";
  };
}

}  // namespace qax
