// A folder the host writes files in, opened once, when its first file is
// checked: every later create, rename and removal of the files goes
// through the open folder (openat, renameat, unlinkat, never following a
// link in the name), so that a folder moved, or swapped for a link, while
// a step runs can never lead a file of the step into another folder. The
// commit asks `replaced` whether the path still names the same folder (its
// device and inode) and writes nothing where it does not.
//
// The commit of a step's files also takes the folder's lock (flock on the
// open folder), so that two runs writing files of one folder take turns
// and never mix their sets.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qax {

class OutputFolder {
 public:
  // Opens the folder `path`; null, with why, when it cannot be.
  static std::shared_ptr<OutputFolder> Open(const std::string& path, std::string* why);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  const std::string& path() const { return path_; }
  // The open folder, for the *at calls.
  int fd() const { return fd_; }
  // A sticky folder (mode 1777, as /tmp): only a file's owner renames it.
  bool sticky() const { return sticky_; }
  // The longest name the folder takes.
  size_t longestName() const { return longestName_; }
  // Why `path` no longer names this folder (it was moved, removed, or
  // replaced by a link or another folder), or empty.
  std::string replaced() const;
  // Where the open folder is now (its path as the system knows it), or
  // empty when it was removed or cannot be told.
  std::string whereNow() const;
  // The same folder as `other` (one device, one inode).
  bool same(const OutputFolder& other) const { return device_ == other.device_ && inode_ == other.inode_; }
  bool before(const OutputFolder& other) const {
    return device_ != other.device_ ? device_ < other.device_ : inode_ < other.inode_;
  }
  // Whether the folder could be opened for reading: only then can it be
  // locked and listed.
  bool readable() const { return readable_; }

 private:
  OutputFolder() = default;
  std::string path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool sticky_ = false;
  bool readable_ = false;
  size_t longestName_ = 255;
};

// The locks of a commit's folders, held for the object's life: each folder
// once, in the order of device and inode, so that two runs that lock the
// same folders never wait on each other in a circle. A folder that cannot
// be locked (not readable, or a file system without locks) is written
// without its lock.
class FolderLocks {
 public:
  // How long a commit waits for another run's lock, in milliseconds.
  static constexpr int kWaitMilliseconds = 30000;
  FolderLocks() = default;
  ~FolderLocks();
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;
  // Takes the locks; false with why when another process holds one
  // beyond the wait (the locks taken are then given back).
  bool take(std::vector<const OutputFolder*> folders, std::string* why);

 private:
  std::vector<int> held_;
};

}  // namespace qax
