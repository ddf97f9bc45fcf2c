// A file that the host writes (an output data set, a results file): made
// whole under a temporary name beside it, then renamed to its own name.
//
//   StagedFile file(path, StagedFile::Replace);
//   file.open(&why);      // the temporary file exists from here on
//   file.stream() << ...; // written in blocks; the first failed write is kept
//   file.finish(&why);    // every byte written, synced and closed
//   file.place(&why);     // renamed to `path`
//
// The temporary file is `.NAME.tmpPID-N` in the file's folder, NAME cut
// (at the start of a character) so that the whole fits in the longest name
// the folder takes. It is made by an exclusive create; when a file of that
// name exists (a run killed by SIGKILL leaves one) another N is drawn at
// random and tried, as mkstemp does. It is registered (qax/temp_files.h)
// before it is made, so that a signal that ends the run removes it. Any
// failure, `abandon` and the destructor remove it, leaving the old file as
// it was.
//
// A Replace file takes the place of an old regular file, with its
// permissions; a NoReplace file takes its name only while no file has it
// (the rename itself checks). An InPlace file, a character device or a
// FIFO, holds no file to replace and is written where it is: it is opened
// without blocking, so that a FIFO that no program reads is refused at
// once rather than waited on.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qax/temp_files.h"

namespace qax {

class StagedFile {
 public:
  enum Placement { Replace, NoReplace, InPlace };

  StagedFile(std::string path, Placement placement);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::string& path() const { return path_; }
  Placement placement() const { return placement_; }
  // The temporary file's path while there is one, else empty.
  const std::string& temporaryPath() const { return temp_; }

  // Why the file cannot be written, without touching anything, or empty:
  // the path is a symbolic link (never followed), a directory or (unless
  // InPlace) not a regular file; NoReplace: a file has the name; its
  // folder is missing or cannot be written; the temporary file's path
  // would be too long. `subject` names the path in the text ("it", or the
  // path itself).
  std::string check(const std::string& subject) const;

  // Makes the temporary file (InPlace: opens the path); false with why.
  bool open(std::string* why);
  // Where the bytes go between open and finish.
  std::ostream& stream();
  // Writes what is buffered, syncs and closes; false with why (the
  // temporary file is then removed).
  bool finish(std::string* why);
  // Renames the finished file to its path; false with why (the temporary
  // file is then removed and the old file kept).
  bool place(std::string* why);
  // Drops what was written; the old file is kept.
  void abandon();

 private:
  friend bool PlaceTogether(const std::vector<StagedFile*>& files, std::string* why, StagedFile** failed);
  class Buffer;
  // How a placed file is put back: the old file keeps a second name (in
  // `temp_`), or there was none, or it cannot be put back (a file system
  // without hard links).
  enum Undo { Nothing, Backed, Created, Irreversible };
  bool placeOne(Undo* undo, std::string* why);
  void putBack(Undo undo);
  // The temporary name no longer names a file of this one.
  void forgetTemporary();
  // The temporary name's prefix `.NAME.tmpPID-` in the file's folder.
  std::string temporaryPrefix() const;

  std::string path_;
  Placement placement_;
  std::string temp_;
  int fd_ = -1;
  bool finished_ = false;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
  TemporaryFileRegistration registration_;
};

// Places the finished files, all of them or none: when one cannot be
// placed, those placed before it are put back (each old file keeps a
// second name, a hard link, until every file is placed, so that it can
// take its name again; on a file system without hard links an old file
// cannot be put back) and every temporary file is removed. The signals that remove temporary files wait
// until the files are placed, so that a run stopped meanwhile leaves either
// every new file or every old one. False with why; *failed (when given) is
// then the file that could not be placed.
bool PlaceTogether(const std::vector<StagedFile*>& files, std::string* why, StagedFile** failed = nullptr);

}  // namespace qax
