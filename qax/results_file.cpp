#include "qax/results_file.h"

#include <sys/stat.h>

namespace qax {

namespace {

// A device or FIFO, or a link to one, is written in place; any other path
// is replaced (or refused by the check, as a link or a directory is).
StagedFile::Placement PlacementFor(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return StagedFile::InPlace;
  return StagedFile::Replace;
}

}  // namespace

ResultsFile::ResultsFile(std::string option, std::string path) : option_(std::move(option)), path_(std::move(path)) {}

std::string ResultsFile::check() const { return StagedFile(path_, PlacementFor(path_)).check("it"); }

bool ResultsFile::begin(std::string* why) {
  abandon();
  file_ = std::make_unique<StagedFile>(path_, PlacementFor(path_));
  *why = file_->check("it");
  if (why->empty() && file_->open(why)) {
    leftovers_ = FindLeftovers(*file_);
    return true;
  }
  file_.reset();
  return false;
}

std::ostream& ResultsFile::stream() { return file_->stream(); }

bool ResultsFile::commit(std::string* why, FolderLocks* held, MovedFile* moved) {
  if (moved != nullptr) *moved = MovedFile();
  if (file_ == nullptr) {
    *why = "it was not opened";
    return false;
  }
  bool done = file_->finish(why);
  if (done) {
    PlaceReport report;
    done = PlaceTogether({file_.get()}, &report, held);
    if (!done) *why = report.why;
    if (moved != nullptr && !report.moved.empty()) *moved = report.moved.front();
  }
  file_.reset();
  return done;
}

void ResultsFile::abandon() { file_.reset(); }

}  // namespace qax
