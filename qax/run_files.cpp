/*
 * Decides whether two paths name one file and uses that to keep a run's results files, program and
 * data sets from replacing one another. IdentifyFile gathers what the file system knows of a path
 * and SameFile compares two such records; the checks in RunFiles and NamedDataSetConflict rest on
 * them. RunFiles gathers state as the run goes: noteInput adds the data sets read, and
 * outputConflict tests against those noted so far, so a read must be noted before later outputs
 * are checked.
 */
#include "qax/run_files.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <filesystem>

#include "qax/datasets.h"
#include "qax/program.h"

namespace qax {

FileIdentity IdentifyFile(const std::string& path, bool caseBlind) {
  FileIdentity id;
  id.caseBlind = caseBlind;
  struct stat st {};
  // When stat fails, exists stays false and the identity rests on folder and name alone, which is
  // how a file not yet created can still be compared.
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.deviceNumber = st.st_dev;
    id.inode = st.st_ino;
    id.device = S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode);
  }
  const std::filesystem::path p(path);
  std::filesystem::path folder = p.parent_path();
  // A bare "out.json" has no parent path; "." gives it the same folder as "./out.json".
  if (folder.empty()) folder = ".";
  std::error_code ec;
  // The weak form accepts a folder whose last parts don't exist yet.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  id.folder = ec ? folder.lexically_normal().string() : canonical.string();
  id.name = p.filename().string();
  return id;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  // Device and inode settle a match but not a difference: two existing files with different inodes
  // still go on to the name test, so Pred and PRED in one folder are the same file as soon as
  // either side is case-blind.
  if (a.exists && b.exists && a.deviceNumber == b.deviceNumber && a.inode == b.inode) return true;
  if (a.folder != b.folder) return false;
  return a.caseBlind || b.caseBlind ? Lower(a.name) == Lower(b.name) : a.name == b.name;
}

const NamedFile* FindClash(const std::vector<NamedFile>& files, const std::string& what, const FileIdentity& identity,
                           bool* byName) {
  for (const NamedFile& f : files) {
    // Without byName, `what` is not looked at, so callers that want a match by file alone pass "".
    if (byName != nullptr && f.what == what) {
      *byName = true;
      return &f;
    }
    if (SameFile(f.identity, identity)) {
      if (byName != nullptr) *byName = false;
      return &f;
    }
  }
  return nullptr;
}

std::string SameFileText(const std::string& path, const NamedFile& other) {
  return "its file " + path + " is the file of " + other.what + " (" + other.path + ")";
}

namespace {

bool NameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool NamePart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The names written after an "=" of a statement (not "<=", ">=", "^=",
// "~=", "!=", "==") outside quoted texts: "lib.member" or "member".
std::vector<std::string> NamesAfterEquals(const std::string& text) {
  // A scan by character, not a parse: "DATA=lib.pred" gives "lib.pred", and "y = x" gives "x". A
  // doubled quote inside a quoted text closes and reopens it, which leaves the scan in the right
  // state.
  std::vector<std::string> names;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c != '=') continue;
    if (i > 0 && std::strchr("<>^~!=", text[i - 1]) != nullptr) continue;
    // The first "=" of "==" is dropped here, the second by the test of the character before it.
    if (i + 1 < text.size() && text[i + 1] == '=') continue;
    size_t j = i + 1;
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j >= text.size() || !NameStart(text[j])) continue;
    size_t end = j;
    while (end < text.size() && NamePart(text[end])) ++end;
    if (end + 1 < text.size() && text[end] == '.' && NameStart(text[end + 1])) {
      ++end;
      while (end < text.size() && NamePart(text[end])) ++end;
    }
    names.push_back(text.substr(j, end - j));
    // The loop's ++i then lands on the first character after the name.
    i = end - 1;
  }
  return names;
}

}  // namespace

std::string NamedDataSetConflict(const Program& program, const Libraries& libraries, const std::string& path) {
  const FileIdentity target = IdentifyFile(path);
  for (const Step& step : program.steps) {
    for (const Statement& st : step.statements) {
      for (const std::string& name : NamesAfterEquals(st.text)) {
        std::string file, library, member, error;
        // A name that the libraries cannot resolve has no file to compare, so it is passed over
        // and its error dropped.
        if (!libraries.pathFor(name, &file, &library, &member, &error)) continue;
        if (!SameFile(IdentifyFile(file, true), target)) continue;
        return "it is the file " + file + " of the data set " + library + "." + member + ", which line " +
               std::to_string(st.line) +
               " of the program names; a results file and a data set are never one file, so name another file";
      }
    }
  }
  return "";
}

RunFiles& RunFiles::current() {
  static RunFiles files;
  return files;
}

void RunFiles::setProgram(const std::string& path) { program_ = {"the program file", path, IdentifyFile(path)}; }

void RunFiles::addResultsFile(const std::string& option, const std::string& path) {
  results_.push_back({option, path, IdentifyFile(path)});
  refused_.push_back(false);
}

std::string RunFiles::resultsFileConflict(const std::string& option) const {
  for (size_t k = 0; k < results_.size(); ++k) {
    if (results_[k].what != option) continue;
    const NamedFile& r = results_[k];
    // Identities are taken afresh, not from the stored record, since a file may have come into
    // being after its option was added.
    const FileIdentity id = IdentifyFile(r.path);
    if (!program_.path.empty() && SameFile(id, IdentifyFile(program_.path))) {
      return "it is the program file " + program_.path + "; name another file";
    }
    // Comes after the program check, so a device is excused only from clashing with another
    // results file.
    if (id.device) continue;
    // Only earlier entries are compared, so of two options naming one file the later one gets the
    // message.
    const std::vector<NamedFile> earlier(results_.begin(), results_.begin() + static_cast<std::ptrdiff_t>(k));
    if (const NamedFile* other = FindClash(earlier, "", id)) {
      return "it is the file " + other->path + " of " + other->what + " too; name another file";
    }
  }
  return "";
}

std::string RunFiles::noteInput(const std::string& name, const std::string& path) {
  const FileIdentity id = IdentifyFile(path, true);
  for (size_t k = 0; k < results_.size(); ++k) {
    const NamedFile& r = results_[k];
    if (!SameFile(id, IdentifyFile(r.path))) continue;
    // The refusal is remembered by position, and the data set does not join inputs_ because its
    // open fails with this text.
    refused_[k] = true;
    return "its file " + path + " is the results file " + r.path + " of " + r.what +
           ", which the run would replace at its end; name another results file. The results file is not written";
  }
  for (const NamedFile& e : inputs_) {
    // Reading one data set again adds nothing, but the same name with another file becomes a
    // second entry.
    if (e.what == name && SameFile(e.identity, id)) return "";
  }
  inputs_.push_back({name, path, id});
  return "";
}

bool RunFiles::refusedResultsFile(const std::string& option) const {
  for (size_t k = 0; k < results_.size(); ++k) {
    if (results_[k].what == option && refused_[k]) return true;
  }
  return false;
}

std::string RunFiles::outputConflict(const std::string& name, const std::string& path) const {
  const FileIdentity id = IdentifyFile(path, true);
  if (!program_.path.empty() && SameFile(id, IdentifyFile(program_.path))) {
    return "its file " + path + " is the program file " + program_.path;
  }
  for (const NamedFile& r : results_) {
    if (SameFile(id, IdentifyFile(r.path))) {
      return "its file " + path + " is the results file " + r.path + " of " + r.what;
    }
  }
  // A data set of an earlier step counts by its file alone: the same name
  // in another folder is another data set.
  const NamedFile* read = FindClash(inputs_, "", id);
  if (read == nullptr) return "";
  // Name and path both match when a step would write over its own input; otherwise the message
  // also names the data set that was read.
  if (read->what == name && read->path == path) {
    return "the run reads " + name + " (" + path + "), and an output data set never replaces a data set the run reads";
  }
  return SameFileText(path, *read) + ", which the run reads, and an output data set never replaces a data set the run reads";
}

}  // namespace qax
