/*
 * Opens a folder once and keeps its descriptor with the device and inode seen then, which stay its
 * identity. Later checks compare the path against that pair, and FolderLocks sorts folders by it
 * before taking flock locks on the open descriptors. The locks only borrow those descriptors, so
 * the OutputFolder objects must outlive the FolderLocks that holds them.
 */
#include "qax/output_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace qax {

std::shared_ptr<OutputFolder> OutputFolder::Open(const std::string& path, std::string* why) {
  std::shared_ptr<OutputFolder> folder(new OutputFolder);
  folder->path_ = path;
  folder->fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Set before the O_PATH retry, so a folder opened only that way has a valid descriptor but
  // counts as not readable.
  folder->readable_ = folder->fd_ >= 0;
  // A folder that may be written but not listed is still written.
  if (folder->fd_ < 0 && errno == EACCES) folder->fd_ = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (folder->fd_ < 0 || ::fstat(folder->fd_, &st) != 0) {
    *why = "the folder " + path + " cannot be used: " + std::strerror(errno);
    return nullptr;
  }
  folder->device_ = st.st_dev;
  folder->inode_ = st.st_ino;
  folder->sticky_ = (st.st_mode & S_ISVTX) != 0;
  const long longest = folder->readable_ ? ::fpathconf(folder->fd_, _PC_NAME_MAX) : ::pathconf(path.c_str(), _PC_NAME_MAX);
  // A result of -1 means an error or no fixed limit; the default of 255 then stays.
  if (longest > 0) folder->longestName_ = static_cast<size_t>(longest);
  return folder;
}

OutputFolder::~OutputFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OutputFolder::replaced() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) {
    return "the folder " + path_ +
           " was replaced while the step ran (it was moved or removed, or its name now leads to another folder or "
           "through a link), so nothing is written there";
  }
  return "";
}

std::string OutputFolder::whereNow() const {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  std::string where(buffer, static_cast<size_t>(n));
  // A removed folder is shown so; it has no path.
  const std::string removed = " (deleted)";
  // A folder may really bear such a name, say "/out/a (deleted)", so the path is kept when it
  // still leads to the same device and inode.
  if (where.size() > removed.size() && where.compare(where.size() - removed.size(), removed.size(), removed) == 0) {
    struct stat st {};
    if (::stat(where.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) return "";
  }
  return where;
}

FolderLocks::~FolderLocks() {
  for (int fd : held_) ::flock(fd, LOCK_UN);
}

bool FolderLocks::take(std::vector<const OutputFolder*> folders, std::string* why) {
  std::sort(folders.begin(), folders.end(), [](const OutputFolder* a, const OutputFolder* b) { return a->before(*b); });
  const OutputFolder* last = nullptr;
  for (const OutputFolder* folder : folders) {
    // Sorting put equal folders side by side. A flock belongs to one open of the folder, so
    // locking a second open of it would wait on our own lock until the deadline.
    if (last != nullptr && last->same(*folder)) continue;
    last = folder;
    if (!folder->readable()) continue;
    // The wait starts anew for each folder, so several busy folders can take longer than 30
    // seconds in all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
    for (;;) {
      if (::flock(folder->fd(), LOCK_EX | LOCK_NB) == 0) {
        held_.push_back(folder->fd());
        break;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;  // no locks here: written without
      if (std::chrono::steady_clock::now() >= deadline) {
        for (int fd : held_) ::flock(fd, LOCK_UN);
        held_.clear();
        *why = "another process has been writing files in the folder " + folder->path() + " for " +
               std::to_string(kWaitMilliseconds / 1000) + " seconds (it holds the folder's lock)";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return true;
}

}  // namespace qax
