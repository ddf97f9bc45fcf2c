#include "qax/staged_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <streambuf>

namespace qax {

namespace {

bool IsStreamDevice(const struct stat& st) { return S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode); }

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The longest name the folder takes (255 where it does not say).
size_t LongestName(const std::string& folder) {
  const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

// The digits of N in a temporary name: at most 10 (a 32-bit number).
constexpr size_t kNumberDigits = 10;
// Names tried before a temporary file is given up, as mkstemp's attempts.
constexpr int kAttempts = 100;

// N of the next temporary name: a count of the process's names at first,
// a random number once a name was taken, so that leftovers of earlier runs
// (numbered from 1 by a process of the same PID) are not walked one by one.
uint32_t NextNumber(int attempt) {
  static std::atomic<uint32_t> serial{0};
  if (attempt == 0) return ++serial;
  thread_local std::mt19937 generator(static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ (static_cast<uint64_t>(::getpid()) << 20)));
  return std::uniform_int_distribution<uint32_t>(1, 4000000000u)(generator);
}

// Makes a new file under a name `prefix` + N through `make` (which returns
// a descriptor or 0, or -1 with errno), registering each name before it is
// tried. Returns what `make` returned, or -1 with errno; *name is the name
// made.
template <typename Make>
int MakeExclusive(const std::string& prefix, std::string* name, TemporaryFileRegistration* registration, Make make) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    *name = prefix + std::to_string(NextNumber(attempt));
    *registration = TemporaryFileRegistration(*name);
    const int result = make(name->c_str());
    if (result >= 0) return result;
    const int error = errno;
    registration->forget();
    name->clear();
    errno = error;
    if (error != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Renames `from` to `to` unless a file named `to` exists, atomically; false
// with errno set (EEXIST when `to` exists). A file system without the
// no-replace rename gets a hard link and the removal of `from` instead.
bool RenameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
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

StagedFile::StagedFile(std::string path, Placement placement) : path_(std::move(path)), placement_(placement) {}

StagedFile::~StagedFile() { abandon(); }

std::string StagedFile::temporaryPrefix() const {
  const std::string folder = FolderOf(path_);
  const std::string tail = ".tmp" + std::to_string(::getpid()) + "-";
  std::string name = NameOf(path_);
  const size_t longest = LongestName(folder);
  const size_t room = longest > 1 + tail.size() + kNumberDigits ? longest - 1 - tail.size() - kNumberDigits : 0;
  if (name.size() > room) {
    size_t cut = room;
    // Never within a character of several bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  const bool bare = path_.find('/') == std::string::npos;
  return (bare ? std::string() : (folder == "/" ? folder : folder + "/")) + "." + name + tail;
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
    if (S_ISLNK(st.st_mode)) return subject + " is a symbolic link, which the host never follows: name the file itself";
    if (S_ISDIR(st.st_mode)) return subject + " is a directory";
    if (!S_ISREG(st.st_mode)) return subject + " is not a regular file";
    if (placement_ == NoReplace) return subject + " exists";
  } else if (errno != ENOENT) {
    return subject + ": " + std::strerror(errno);
  }
  const std::string folder = FolderOf(path_);
  if (::stat(folder.c_str(), &st) != 0) return "the folder " + folder + " cannot be used: " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "the folder " + folder + " cannot be written: " + std::strerror(errno);
  }
  if (temporaryPrefix().size() + kNumberDigits >= PATH_MAX) {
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
      *why = errno == ENXIO ? "it is a named pipe that no program reads" : std::strerror(errno);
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
    struct stat old {};
    const bool replacing = placement_ == Replace && ::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    fd_ = MakeExclusive(temporaryPrefix(), &temp_, &registration_, [](const char* name) {
      return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    });
    if (fd_ < 0) {
      *why = "a temporary file " + temporaryPrefix() + "N cannot be made: " + std::strerror(errno);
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
    *why = "writing " + (temp_.empty() ? path_ : temp_) + " failed: " + std::strerror(error);
    abandon();
    return false;
  }
  finished_ = true;
  return true;
}

bool StagedFile::place(std::string* why) { return PlaceTogether({this}, why); }

bool StagedFile::placeOne(Undo* undo, std::string* why) {
  *undo = Nothing;
  if (!finished_) {
    *why = path_ + " was not finished";
    return false;
  }
  if (placement_ == InPlace) return true;
  if (placement_ == NoReplace) {
    if (!RenameWithoutReplacing(temp_, path_)) {
      *why = errno == EEXIST ? path_ + " exists"
                             : "the temporary file " + temp_ + " cannot become " + path_ + ": " + std::strerror(errno);
      return false;
    }
    forgetTemporary();
    *undo = Created;
    return true;
  }
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT && RenameWithoutReplacing(temp_, path_)) {
      forgetTemporary();
      *undo = Created;
      return true;
    }
    if (errno != EEXIST) {
      *why = "the temporary file " + temp_ + " cannot become " + path_ + ": " + std::strerror(errno);
      return false;
    }
    // A file took the name meanwhile: it is replaced as an old file is.
    if (::lstat(path_.c_str(), &st) != 0) {
      *why = path_ + ": " + std::strerror(errno);
      return false;
    }
  }
  // The path may have become a link or a directory while the step ran.
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
    *why = check(path_);
    if (why->empty()) *why = path_ + " is not a regular file";
    return false;
  }
  // The old file keeps a second name until every file is placed, so that
  // it can be put back.
  std::string backup;
  TemporaryFileRegistration backupRegistration;
  const int linked = MakeExclusive(temporaryPrefix(), &backup, &backupRegistration,
                                   [this](const char* name) { return ::link(path_.c_str(), name); });
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    *why = "the temporary file " + temp_ + " cannot replace " + path_ + ": " + std::strerror(errno);
    if (linked == 0) ::unlink(backup.c_str());
    return false;
  }
  forgetTemporary();
  if (linked == 0) {
    // The old file's second name now stands where the temporary file was.
    temp_ = std::move(backup);
    registration_ = std::move(backupRegistration);
    *undo = Backed;
  } else {
    // A file system without hard links: the old file is gone.
    *undo = Irreversible;
  }
  return true;
}

void StagedFile::putBack(Undo undo) {
  if (undo == Backed) {
    ::rename(temp_.c_str(), path_.c_str());
    forgetTemporary();
  } else if (undo == Created) {
    ::unlink(path_.c_str());
  }
}

void StagedFile::forgetTemporary() {
  temp_.clear();
  registration_.forget();
}

void StagedFile::abandon() {
  stream_.reset();
  buffer_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  registration_.forget();
  finished_ = false;
}

bool PlaceTogether(const std::vector<StagedFile*>& files, std::string* why, StagedFile** failed) {
  const CleanupSignalsHeld held;
  std::vector<StagedFile::Undo> undo;
  StagedFile* unplaced = nullptr;
  for (StagedFile* file : files) {
    StagedFile::Undo u = StagedFile::Nothing;
    if (!file->placeOne(&u, why)) {
      unplaced = file;
      break;
    }
    undo.push_back(u);
  }
  if (unplaced != nullptr) {
    for (size_t k = undo.size(); k-- > 0;) files[k]->putBack(undo[k]);
    for (StagedFile* file : files) file->abandon();
  } else {
    // Every file stands: the old files' second names go.
    for (StagedFile* file : files) file->abandon();
  }
  if (failed != nullptr) *failed = unplaced;
  return unplaced == nullptr;
}

}  // namespace qax
