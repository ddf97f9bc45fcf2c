#include "qax/results_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <streambuf>

namespace qax {

namespace {

// A device or FIFO: written in place, since it holds no file to replace.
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

}  // namespace

// Writes to a file descriptor in blocks of 64 KB; the first failed write
// is kept (its errno) and every later byte is dropped.
class ResultsFile::Buffer : public std::streambuf {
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

ResultsFile::ResultsFile(std::string option, std::string path) : option_(std::move(option)), path_(std::move(path)) {}

ResultsFile::~ResultsFile() { abandon(); }

std::string ResultsFile::check() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::stat(path_.c_str(), &target) == 0 && IsStreamDevice(target)) return "";
      return "it is a symbolic link, which a results file does not follow; name the file itself";
    }
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (IsStreamDevice(st)) return "";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  } else if (errno != ENOENT) {
    return std::strerror(errno);
  }
  const std::string folder = FolderOf(path_);
  if (::stat(folder.c_str(), &st) != 0) return "the folder " + folder + " cannot be used: " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "the folder " + folder + " cannot be written: " + std::strerror(errno);
  }
  return "";
}

bool ResultsFile::begin(std::string* why) {
  abandon();
  *why = check();
  if (!why->empty()) return false;
  struct stat st {};
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  if (exists && IsStreamDevice(st)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *why = std::strerror(errno);
      return false;
    }
  } else {
    static int serial = 0;
    const std::string folder = FolderOf(path_);
    temp_ = (folder == "." && path_.find('/') == std::string::npos ? std::string() : folder + "/") + "." +
            NameOf(path_) + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    // Registered before it exists, so that a signal from now on removes it.
    registration_ = TemporaryFileRegistration(temp_);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) {
      *why = "the temporary file " + temp_ + " cannot be made: " + std::strerror(errno);
      registration_.forget();
      temp_.clear();
      return false;
    }
    if (exists) ::fchmod(fd_, st.st_mode & 07777);
  }
  buffer_ = std::make_unique<Buffer>(fd_);
  stream_ = std::make_unique<std::ostream>(buffer_.get());
  return true;
}

std::ostream& ResultsFile::stream() { return *stream_; }

bool ResultsFile::commit(std::string* why) {
  if (fd_ < 0) {
    *why = "it was not opened";
    return false;
  }
  stream_->flush();
  const bool written = buffer_->drain() && !stream_->fail();
  const int writeError = buffer_->error();
  const int fd = fd_;
  fd_ = -1;
  const bool closed = ::close(fd) == 0;
  const int closeError = errno;
  stream_.reset();
  buffer_.reset();
  if (!written || !closed) {
    const int error = !written ? (writeError != 0 ? writeError : EIO) : closeError;
    *why = std::string("writing it failed: ") + std::strerror(error);
    abandon();
    return false;
  }
  if (temp_.empty()) return true;
  // The path may have become a link or a directory while the steps ran.
  *why = check();
  if (why->empty() && ::rename(temp_.c_str(), path_.c_str()) != 0) {
    *why = "the temporary file " + temp_ + " cannot replace it: " + std::strerror(errno);
  }
  if (!why->empty()) {
    abandon();
    return false;
  }
  temp_.clear();
  registration_.forget();
  return true;
}

void ResultsFile::abandon() {
  stream_.reset();
  buffer_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  registration_.forget();
}

}  // namespace qax
