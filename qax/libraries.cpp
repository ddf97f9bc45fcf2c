// The libraries of a session: the folders that hold the data sets.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "host/host_root.h"
#include "qax/csv_columns.h"
#include "qax/datasets.h"
#include "qax/program.h"
#include "qax/staged_file.h"

namespace qax {

using csv::SameWord;
using csv::Shown;

namespace {

// A path as a shell command takes it.
std::string ShellWord(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-+") ==
                           std::string::npos) {
    return text;
  }
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// For a data set's file that does not exist: the old copies of it that
// runs which no longer run kept aside while they replaced it (a run killed
// in the middle of its renames, on a file system without hard links), and
// the command that puts each back; empty when there is none.
std::string MovedAsideNote(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string folder = p.parent_path().string();
  std::string note;
  for (const Leftover& left : FindLeftoversOf(folder, p.filename().string())) {
    if (left.kind != Leftover::OldCopy) continue;
    const std::string kept = (p.parent_path() / left.name).string();
    const std::string pid = std::to_string(left.pid);
    note += " A run (process " + pid + ") that no longer runs kept its old file aside as " + kept +
            " while it replaced it: mv " + ShellWord(kept) + " " + ShellWord(path) +
            " puts it back, and each other old copy of process " + pid +
            " renamed so to its data set's file puts back the set that run replaced.";
  }
  return note;
}

}  // namespace

void Libraries::define(const std::string& name, const std::string& folder) {
  folders_[Upper(name)] = std::filesystem::path(folder).lexically_normal().string();
}

bool Libraries::has(const std::string& name) const { return folders_.count(Upper(name)) != 0; }

bool Libraries::pathFor(const std::string& name, std::string* path, std::string* library, std::string* member,
                        std::string* error) const {
  const size_t dot = name.find('.');
  *library = dot == std::string::npos ? "WORK" : Upper(name.substr(0, dot));
  *member = Upper(dot == std::string::npos ? name : name.substr(dot + 1));
  if (!IsValidName(*library) || !IsValidName(*member)) {
    *error = std::string("'").append(Shown(name)).append("' is not a valid data-set name.");
    return false;
  }
  auto it = folders_.find(*library);
  if (it == folders_.end()) {
    *error = "The library " + *library + " of data set " + name + " is not defined.";
    return false;
  }
  const std::string file = Lower(*member) + ".csv";
  // A valid member name holds no separator, so the file stays in its folder.
  const std::filesystem::path folder(it->second);
  *path = (folder / file).string();
  // Names are case-blind: any file of the folder whose name is member.csv
  // in some case is the data set.
  std::error_code ec;
  std::vector<std::string> matches;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) {
    *error = "The folder " + it->second + " of library " + *library + " cannot be read: " + ec.message() + ".";
    return false;
  }
  for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(ec)) {
    const std::string entry = entries->path().filename().string();
    if (entry.size() == file.size() && SameWord(entry, file)) matches.push_back(entry);
  }
  if (ec) {
    *error = "The folder " + it->second + " of library " + *library + " cannot be read: " + ec.message() + ".";
    return false;
  }
  if (matches.size() > 1) {
    std::sort(matches.begin(), matches.end());
    *error = "The data set " + *library + "." + *member + " is ambiguous: the files " + matches[0] + " and " +
             matches[1] + " of " + it->second + " differ only in case.";
    return false;
  }
  if (matches.size() == 1) *path = (folder / matches[0]).string();
  return true;
}

std::shared_ptr<DataSet> Libraries::open(const std::string& name, std::string* error, int32_t* code, bool* read) {
  if (code != nullptr) *code = RcStatementError;
  if (read != nullptr) *read = false;
  std::string path, library, member;
  if (!pathFor(name, &path, &library, &member, error)) return nullptr;
  const std::string key = library + "." + member;
  auto found = open_.find(key);
  if (found != open_.end()) return found->second;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    *error = "The data set " + key + " does not exist (no file " + path + ")." + MovedAsideNote(path);
    return nullptr;
  }
  auto ds = ReadCsvDataSet(path, error, code, reading_);
  if (ds == nullptr) return nullptr;
  ds->library = library;
  ds->member = member;
  open_[key] = ds;
  if (read != nullptr) *read = true;
  used_.insert(key);
  return ds;
}

std::string Libraries::nameWithoutExtension(const std::string& name, std::string* file) const {
  file->clear();
  const size_t dot = name.find('.');
  if (dot == std::string::npos || !SameWord(name.substr(dot + 1), "csv")) return "";
  const std::string stem = name.substr(0, dot);
  if (!IsValidName(stem)) return "";
  std::string path, library, member, error;
  std::error_code ec;
  if (pathFor(stem, &path, &library, &member, &error) && std::filesystem::is_regular_file(path, ec)) *file = path;
  if (has(stem)) {
    // LIB is a library: LIB.CSV is a data set of its own, unless its file
    // is missing and WORK has the file the name spells.
    if (file->empty() || (pathFor(name, &path, &library, &member, &error) && std::filesystem::exists(path, ec))) {
      return "";
    }
  }
  return stem;
}

std::string Libraries::folder(const std::string& library) const {
  auto it = folders_.find(Upper(library));
  return it == folders_.end() ? std::string() : it->second;
}

void Libraries::forget(const std::string& name) {
  std::string path, library, member, error;
  if (pathFor(name, &path, &library, &member, &error)) open_.erase(library + "." + member);
}

}  // namespace qax
