#include "qax/staged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <streambuf>

namespace qax {

namespace {

bool IsStreamDevice(const struct stat& st) { return S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode); }

// Why the device or pipe `path` could not be opened to write (open's
// `error`): a FIFO without a reader and a terminal that the run cannot
// have fail alike (ENXIO), and are told apart by what the path is.
std::string InPlaceOpenFailure(const std::string& path, int error) {
  struct stat st {};
  const bool known = ::stat(path.c_str(), &st) == 0;
  if (known && S_ISFIFO(st.st_mode) && error == ENXIO) return "it is a named pipe that no program reads";
  if (known && S_ISCHR(st.st_mode)) {
    const unsigned kind = major(st.st_rdev);
    // 5,0 is /dev/tty; 4 and 136 to 143 are the terminals and pseudo-terminals.
    if (kind == 5 && minor(st.st_rdev) == 0) {
      return error == ENXIO ? "it is the terminal of the run (/dev/tty), and the run has no terminal"
                            : std::string("it is the terminal of the run (/dev/tty), which cannot be opened: ") +
                                  std::strerror(error);
    }
    if (kind == 4 || (kind >= 136 && kind <= 143)) {
      return std::string("it is a terminal that cannot be opened: ") + std::strerror(error);
    }
    return std::string("it is a character device that cannot be opened: ") + std::strerror(error);
  }
  return std::strerror(error);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The digits of N in a side name: at most 10 (a 32-bit number).
constexpr size_t kNumberDigits = 10;
// Names tried before a side name is given up, as mkstemp's attempts.
constexpr int kAttempts = 100;

// N of the next side name: a count of the process's names at first, a
// random number once a name was taken, so that leftovers of earlier runs
// (numbered from 1 by a process of the same PID) are not walked one by one.
uint32_t NextNumber(int attempt) {
  static std::atomic<uint32_t> serial{0};
  if (attempt == 0) return ++serial;
  thread_local std::mt19937 generator(static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ (static_cast<uint64_t>(::getpid()) << 20)));
  return std::uniform_int_distribution<uint32_t>(1, 4000000000u)(generator);
}

// Makes a new entry under a name `prefix` + N through `make` (which returns
// a descriptor or 0, or -1 with errno), registering each name before it is
// tried when `registration` is given. Returns what `make` returned, or -1
// with errno; *name is the name made.
template <typename Make>
int MakeExclusive(const std::string& prefix, int folder, std::string* name, TemporaryFileRegistration* registration,
                  Make make) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    *name = prefix + std::to_string(NextNumber(attempt));
    if (registration != nullptr) *registration = TemporaryFileRegistration(folder, *name);
    const int result = make(name->c_str());
    if (result >= 0) return result;
    const int error = errno;
    if (registration != nullptr) registration->forget();
    name->clear();
    errno = error;
    if (error != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Renames `from` to `to` in `folder` unless an entry named `to` exists,
// atomically; false with errno set (EEXIST when `to` exists). A file
// system without the no-replace rename gets a hard link and the removal of
// `from` instead.
bool RenameWithoutReplacing(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
  ::unlinkat(folder, from.c_str(), 0);
  return true;
}

std::string Joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The names of the entries of the open folder `folder`; false when it
// cannot be listed.
template <typename Visit>
bool ForEachEntry(int folder, const Visit& visit) {
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) visit(std::string(entry->d_name));
  ::closedir(dir);
  return true;
}

// A side name `.NAME.TAGPID-N`: its tag ("tmp", "old" or "spent") and PID;
// false for any other name. NAME may hold dots; the tail after the last
// one holds none.
bool ParseSideName(const std::string& name, std::string* tag, long* pid) {
  if (name.size() < 2 || name[0] != '.') return false;
  const size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) return false;
  const std::string tail = name.substr(dot + 1);
  for (const char* known : {"tmp", "old", "spent"}) {
    const size_t length = std::strlen(known);
    if (tail.compare(0, length, known) != 0) continue;
    const std::string rest = tail.substr(length);
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size() ||
        rest.find_first_not_of("0123456789-") != std::string::npos || rest.find('-', dash + 1) != std::string::npos) {
      return false;
    }
    *tag = known;
    *pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
    return true;
  }
  return false;
}

// A process that runs (or one of another user's, which it may not signal)
// is still writing its files; an earlier process of this PID no longer is.
bool StillRuns(long pid) {
  return pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

}  // namespace

// Writes to a file descriptor in blocks of 64 KB; the first failed write
// is kept (its errno) and every later byte is dropped.
class StagedFile::Buffer : public std::streambuf {
 public:
  explicit Buffer(int fd) : fd_(fd), block_(size_t{1} << 16, '\0') {
    setp(block_.data(), block_.data() + block_.size());
  }
  // 0, or the errno of the first write that failed.
  int error() const { return error_; }
  bool drain() {
    const char* p = pbase();
    size_t left = static_cast<size_t>(pptr() - pbase());
    while (left > 0 && error_ == 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    setp(block_.data(), block_.data() + block_.size());
    return error_ == 0;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  int fd_;
  std::string block_;
  int error_ = 0;
};

StagedFile::StagedFile(std::string path, Placement placement, std::shared_ptr<OutputFolder> folder)
    : path_(std::move(path)), name_(NameOf(path_)), placement_(placement), folder_(std::move(folder)) {
  if (folder_ == nullptr && placement_ != InPlace) {
    std::string ignored;  // check() says why the folder cannot be used
    folder_ = OutputFolder::Open(FolderOf(path_), &ignored);
  }
}

StagedFile::~StagedFile() { abandon(); }

std::string StagedFile::temporaryPath() const { return temp_.empty() ? "" : Joined(FolderOf(path_), temp_); }

std::string StagedFile::sideName(const char* tag) const {
  const std::string tail = std::string(".").append(tag).append(std::to_string(::getpid())).append("-");
  std::string name = name_;
  const size_t longest = folder_ != nullptr ? folder_->longestName() : 255;
  const size_t room = longest > 1 + tail.size() + kNumberDigits ? longest - 1 - tail.size() - kNumberDigits : 0;
  if (name.size() > room) {
    size_t cut = room;
    // Never within a character of several bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return "." + name + tail;
}

std::string StagedFile::sideNamePrefix(const char* tag) const {
  const std::string name = sideName(tag);
  return name.substr(0, name.rfind('.') + 1 + std::strlen(tag));
}

std::string StagedFile::check(const std::string& subject) const {
  struct stat st {};
  if (placement_ == InPlace) {
    // A link to a device (/dev/stdout) is written through.
    if (::stat(path_.c_str(), &st) != 0) return subject + ": " + std::strerror(errno);
    if (!IsStreamDevice(st)) return subject + " is neither a character device nor a named pipe";
    return "";
  }
  if (::lstat(path_.c_str(), &st) == 0) {
    // One that may take another name chooses it at the commit, whatever
    // has its name now.
    if (!chooser_) {
      if (S_ISLNK(st.st_mode)) return subject + " is a symbolic link, which the host never follows: name the file itself";
      if (S_ISDIR(st.st_mode)) return subject + " is a directory";
      if (!S_ISREG(st.st_mode)) return subject + " is not a regular file";
      if (placement_ == NoReplace) return subject + " exists";
    }
  } else if (errno == ENAMETOOLONG) {
    const size_t longest = folder_ != nullptr ? folder_->longestName() : 255;
    if (name_.size() > longest) {
      return subject + " has a name of " + std::to_string(name_.size()) + " bytes, more than the " +
             std::to_string(longest) + " its folder takes";
    }
    return subject + " is a path of " + std::to_string(path_.size()) + " bytes, more than the system takes";
  } else if (errno != ENOENT) {
    return subject + ": " + std::strerror(errno);
  }
  const std::string folder = FolderOf(path_);
  if (::stat(folder.c_str(), &st) != 0) return "the folder " + folder + " cannot be used: " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "the folder " + folder + " cannot be written: " + std::strerror(errno);
  }
  if (folder_ == nullptr) return "the folder " + folder + " cannot be opened";
  const std::string replaced = folder_->replaced();
  if (!replaced.empty()) return replaced;
  if (FolderOf(path_).size() + 1 + sideName("tmp").size() + kNumberDigits >= PATH_MAX) {
    return subject + " is too long a path for a temporary file beside it (" + std::to_string(PATH_MAX - 1) +
           " bytes at most)";
  }
  return "";
}

bool StagedFile::open(std::string* why) {
  abandon();
  if (placement_ == InPlace) {
    // Without blocking: a FIFO that no program reads fails at once.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
      *why = InPlaceOpenFailure(path_, errno);
      return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !IsStreamDevice(st)) {
      ::close(fd_);
      fd_ = -1;
      *why = "it is neither a character device nor a named pipe";
      return false;
    }
    // The writes wait for a slow reader, as writes to a file would.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  } else {
    if (folder_ == nullptr) {
      *why = "the folder " + FolderOf(path_) + " cannot be opened";
      return false;
    }
    const int folder = folder_->fd();
    struct stat old {};
    const bool replacing = placement_ == Replace && ::fstatat(folder, name_.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode);
    fd_ = MakeExclusive(sideName("tmp"), folder, &temp_, &registration_, [folder](const char* name) {
      return ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    });
    if (fd_ < 0) {
      *why = "a temporary file " + Joined(FolderOf(path_), sideName("tmp")) + "N cannot be made: " + std::strerror(errno);
      return false;
    }
    if (replacing) ::fchmod(fd_, old.st_mode & 07777);
  }
  buffer_ = std::make_unique<Buffer>(fd_);
  stream_ = std::make_unique<std::ostream>(buffer_.get());
  return true;
}

std::ostream& StagedFile::stream() { return *stream_; }

bool StagedFile::finish(std::string* why) {
  if (fd_ < 0) {
    *why = "it was not opened";
    return false;
  }
  stream_->flush();
  int error = buffer_->drain() && !stream_->fail() ? 0 : (buffer_->error() != 0 ? buffer_->error() : EIO);
  // A device or a pipe has nothing to sync; some file systems cannot sync.
  if (error == 0 && placement_ != InPlace && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) error = errno;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && error == 0) error = errno;
  stream_.reset();
  buffer_.reset();
  if (error != 0) {
    *why = "writing " + (temp_.empty() ? path_ : temporaryPath()) + " failed: " + std::strerror(error);
    abandon();
    return false;
  }
  finished_ = true;
  return true;
}

bool StagedFile::place(std::string* why) { return PlaceTogether({this}, why); }

bool StagedFile::removeTemporary() {
  if (temp_.empty()) return true;
  if (::unlinkat(folder_->fd(), temp_.c_str(), 0) != 0 && errno != ENOENT) return false;
  temp_.clear();
  registration_.forget();
  return true;
}

void StagedFile::abandon() {
  stream_.reset();
  buffer_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // A temporary file that cannot be removed stays registered no longer:
  // the commit that meant to remove it names it.
  if (!temp_.empty()) removeTemporary();
  temp_.clear();
  registration_.forget();
  finished_ = false;
}

// One commit of PlaceTogether: each file's step from its old file, kept
// aside, to its new file in place, and back.
struct Commit {
  // No old file; one to keep; kept by a second name; renamed aside.
  enum Old { None, ToKeep, Linked, Moved };
  struct Entry {
    StagedFile* file;
    Old old = None;
    std::string kept;  // the kept copy's name in the folder
    bool placed = false;
  };
  std::vector<Entry> entries;
  PlaceReport* report;

  std::string where(const StagedFile& f, const std::string& name) const {
    return Joined(FolderOf(f.path_), name);
  }
  void leave(const StagedFile& f, const std::string& name, bool oldCopy) {
    report->left.push_back({where(f, name), f.path_, oldCopy, std::strerror(errno)});
  }

  // Why the file cannot be placed now, or empty; sets its entry's `old`
  // to what it will keep.
  std::string prepare(Entry& e) {
    StagedFile& f = *e.file;
    if (!f.finished_) return f.path_ + " was not finished";
    if (f.placement_ == StagedFile::InPlace) return "";
    std::string replaced = f.folder_->replaced();
    if (!replaced.empty()) return replaced;
    if (f.chooser_) {
      // Under the lock no run of this host makes a file here meanwhile.
      std::set<std::string> names;
      if (ForEachEntry(f.folder_->fd(), [&](const std::string& name) { names.insert(Lower(name)); })) {
        const std::string chosen = f.chooser_(names);
        if (chosen.empty()) return f.path_ + " exists, and no other name is free for it";
        if (chosen != f.name_) {
          f.path_ = Joined(FolderOf(f.path_), chosen);
          f.name_ = chosen;
        }
      }
    }
    struct stat st {};
    if (::fstatat(f.folder_->fd(), f.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return "";
      return f.path_ + ": " + std::strerror(errno);
    }
    // The path may have become a link or a directory while the step ran.
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
      std::string why = f.check(f.path_);
      return why.empty() ? f.path_ + " is not a regular file" : why;
    }
    if (f.placement_ == StagedFile::NoReplace) return f.path_ + " exists";
    e.old = ToKeep;
    return "";
  }

  // Gives the old file its kept name; false with why.
  bool keep(Entry& e, std::string* why) {
    StagedFile& f = *e.file;
    const int folder = f.folder_->fd();
    const char* name = f.name_.c_str();
    // In a sticky folder the new file could take the old one's name only
    // where the old one could be renamed: the rename finds that out, and a
    // second name there could not always be removed again.
    int linkError = 0;
    if (!f.folder_->sticky()) {
      if (MakeExclusive(f.sideName("old"), folder, &e.kept, nullptr,
                        [&](const char* kept) { return ::linkat(folder, name, folder, kept, 0); }) == 0) {
        e.old = Linked;
        return true;
      }
      linkError = errno;
    }
    if (MakeExclusive(f.sideName("old"), folder, &e.kept, nullptr, [&](const char* kept) {
          return RenameWithoutReplacing(folder, name, kept) ? 0 : -1;
        }) == 0) {
      e.old = Moved;
      return true;
    }
    *why = "its old file cannot be kept while the new one takes its place";
    if (linkError != 0 && linkError != errno) *why += std::string(" (a second name: ") + std::strerror(linkError) + ")";
    *why += std::string(": ") + std::strerror(errno);
    return false;
  }

  // Renames the new file into place; false with why.
  bool place(Entry& e, std::string* why) {
    StagedFile& f = *e.file;
    if (f.placement_ == StagedFile::InPlace) return true;
    const int folder = f.folder_->fd();
    const bool done = e.old == Linked ? ::renameat(folder, f.temp_.c_str(), folder, f.name_.c_str()) == 0
                                      : RenameWithoutReplacing(folder, f.temp_, f.name_);
    if (!done) {
      *why = errno == EEXIST ? f.path_ + " was made by another program while the step's files were placed"
                             : "the temporary file " + f.temporaryPath() + " cannot become " + f.path_ + ": " +
                                   std::strerror(errno);
      return false;
    }
    f.temp_.clear();
    f.registration_.forget();
    e.placed = true;
    return true;
  }

  // Renames the kept copy `.NAME.spentPID-N`: the new set is whole, and the
  // copy is no longer needed. A copy that cannot be renamed keeps its name.
  void markSpent(Entry& e) {
    StagedFile& f = *e.file;
    const int folder = f.folder_->fd();
    std::string spent;
    if (MakeExclusive(f.sideName("spent"), folder, &spent, nullptr, [&](const char* name) {
          return RenameWithoutReplacing(folder, e.kept, name) ? 0 : -1;
        }) == 0) {
      e.kept = spent;
    }
  }

  // Puts the entry's old file back (or removes the new file that had no
  // old one); what cannot be done is reported.
  void putBack(Entry& e) {
    StagedFile& f = *e.file;
    const int folder = f.folder_->fd();
    if (e.old == None) {
      if (e.placed && ::unlinkat(folder, f.name_.c_str(), 0) != 0) leave(f, f.name_, false);
      return;
    }
    bool back;
    if (e.old == Linked && !e.placed) {
      back = ::unlinkat(folder, e.kept.c_str(), 0) == 0;
      if (!back) leave(f, e.kept, true);
      return;
    }
    // The kept copy takes its name again, over the new file when it was placed.
    back = e.placed ? ::renameat(folder, e.kept.c_str(), folder, f.name_.c_str()) == 0
                    : RenameWithoutReplacing(folder, e.kept, f.name_);
    if (!back) report->notRestored.push_back({where(f, e.kept), f.path_, true, std::strerror(errno)});
  }

  void removeTemporaries() {
    for (Entry& e : entries) {
      StagedFile& f = *e.file;
      if (!f.temp_.empty() && !f.removeTemporary()) {
        leave(f, f.temp_, false);
        f.temp_.clear();
        f.registration_.forget();
      }
      f.abandon();
    }
  }
};

std::vector<const OutputFolder*> CommitFolders(const std::vector<StagedFile*>& files) {
  std::vector<const OutputFolder*> folders;
  for (StagedFile* file : files) {
    if (file->placement() != StagedFile::InPlace && file->folder() != nullptr) folders.push_back(file->folder().get());
  }
  return folders;
}

bool PlaceTogether(const std::vector<StagedFile*>& files, PlaceReport* report, FolderLocks* held) {
  *report = PlaceReport();
  Commit commit;
  commit.report = report;
  for (StagedFile* file : files) commit.entries.push_back({file, Commit::None, "", false});
  auto fail = [&](Commit::Entry& e, std::string why) {
    report->failed = e.file;
    report->why = std::move(why);
  };
  // The wait for another run's lock comes before the signals wait.
  FolderLocks own;
  std::string why;
  if (held == nullptr && !commit.entries.empty() && !own.take(CommitFolders(files), &why)) {
    fail(commit.entries.front(), why);
  }
  const CommitWindow window;
  for (Commit::Entry& e : commit.entries) {
    if (report->failed != nullptr) break;
    why = commit.prepare(e);
    if (!why.empty()) fail(e, why);
  }
  // Every old file is kept before the first new file takes a name.
  size_t kept = 0;
  for (; report->failed == nullptr && kept < commit.entries.size(); ++kept) {
    Commit::Entry& e = commit.entries[kept];
    if (e.old != Commit::None && !commit.keep(e, &why)) fail(e, why);
  }
  if (report->failed != nullptr) {
    // Nothing was placed: the old files kept so far take their names again.
    for (size_t k = 0; k < kept && k < commit.entries.size(); ++k) {
      if (commit.entries[k].file != report->failed) commit.putBack(commit.entries[k]);
    }
    commit.removeTemporaries();
    return false;
  }
  for (Commit::Entry& e : commit.entries) {
    if (!commit.place(e, &why)) {
      fail(e, why);
      break;
    }
  }
  if (report->failed != nullptr) {
    for (size_t k = commit.entries.size(); k-- > 0;) commit.putBack(commit.entries[k]);
  } else {
    // Every file stands. A folder that no longer has its name holds them
    // where it is now.
    std::vector<const OutputFolder*> checked;
    for (const Commit::Entry& e : commit.entries) {
      const StagedFile& f = *e.file;
      if (f.placement() == StagedFile::InPlace) continue;
      const OutputFolder* folder = f.folder().get();
      bool seen = false;
      for (const OutputFolder* c : checked) seen = seen || c == folder;
      if (!seen) checked.push_back(folder);
    }
    for (const OutputFolder* folder : checked) {
      if (folder->replaced().empty()) continue;
      const std::string where = folder->whereNow();
      for (const Commit::Entry& e : commit.entries) {
        if (e.file->folder().get() == folder) report->moved.push_back({e.file->path(), where});
      }
    }
    // Every kept copy is marked spent before the first is removed.
    for (Commit::Entry& e : commit.entries) {
      if (e.old != Commit::None) commit.markSpent(e);
    }
    for (Commit::Entry& e : commit.entries) {
      if (e.old != Commit::None && ::unlinkat(e.file->folder()->fd(), e.kept.c_str(), 0) != 0) {
        commit.leave(*e.file, e.kept, true);
      }
    }
  }
  commit.removeTemporaries();
  return report->failed == nullptr;
}

bool PlaceTogether(const std::vector<StagedFile*>& files, std::string* why, StagedFile** failed) {
  PlaceReport report;
  const bool placed = PlaceTogether(files, &report);
  if (!placed) *why = report.why;
  if (failed != nullptr) *failed = report.failed;
  return placed;
}

namespace {

// The leftovers beside `file` in its folder; `caseBlind` compares the names
// so (a data set's file found in any case).
std::vector<Leftover> ScanLeftovers(const StagedFile& file, bool caseBlind) {
  std::vector<Leftover> found;
  if (file.placement() == StagedFile::InPlace || file.folder() == nullptr || !file.folder()->readable()) return found;
  const int folder = file.folder()->fd();
  auto shown = [&](const std::string& text) { return caseBlind ? Lower(text) : text; };
  const std::string prefixes[] = {shown(file.sideNamePrefix("tmp")), shown(file.sideNamePrefix("old")),
                                  shown(file.sideNamePrefix("spent"))};
  const std::string own = NameOf(file.temporaryPath());
  std::vector<std::pair<long, std::string>> spent;  // of every file of the folder
  ForEachEntry(folder, [&](const std::string& name) {
    std::string tag;
    long pid = 0;
    if (name == own || !ParseSideName(name, &tag, &pid) || StillRuns(pid)) return;
    if (tag == "spent") spent.emplace_back(pid, name);
    const int k = tag == "tmp" ? 0 : tag == "old" ? 1 : 2;
    const std::string& prefix = prefixes[k];
    if (shown(name).compare(0, prefix.size(), prefix) != 0) return;
    // The PID follows the tag at once: `.a.csv.old` is not a prefix of
    // `.a.csv.old.csv.old12-1`'s side name of a.csv.old.csv.
    if (name.size() <= prefix.size() || !std::isdigit(static_cast<unsigned char>(name[prefix.size()]))) return;
    Leftover left;
    left.name = name;
    left.pid = pid;
    left.kind = k == 0 ? Leftover::Partial : k == 1 ? Leftover::OldCopy : Leftover::Spent;
    found.push_back(std::move(left));
  });
  const std::string target = NameOf(file.path());
  struct stat fileStat {};
  const bool exists = ::fstatat(folder, target.c_str(), &fileStat, AT_SYMLINK_NOFOLLOW) == 0;
  for (Leftover& left : found) {
    if (left.kind != Leftover::OldCopy) continue;
    struct stat st {};
    left.sameFile = exists && ::fstatat(folder, left.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    st.st_dev == fileStat.st_dev && st.st_ino == fileStat.st_ino;
    for (const auto& [pid, name] : spent) {
      if (pid == left.pid) {
        left.spentBeside = name;
        break;
      }
    }
  }
  return found;
}

}  // namespace

std::vector<Leftover> FindLeftovers(const StagedFile& file) { return ScanLeftovers(file, false); }

std::vector<Leftover> FindLeftoversOf(const std::string& folder, const std::string& name) {
  const StagedFile file(Joined(folder, name), StagedFile::Replace);
  return ScanLeftovers(file, true);
}

}  // namespace qax
