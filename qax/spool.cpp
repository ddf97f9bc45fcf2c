#include "qax/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace qax {

namespace {

// A file of the temporary folder ($TMPDIR, else /tmp) that no folder lists:
// it goes with its last descriptor, however the process ends.
std::FILE* UnnamedFile() {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || *folder == '\0') folder = "/tmp";
  const int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::tmpfile();
  std::FILE* file = ::fdopen(fd, "w+b");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

Spool::~Spool() {
  if (file_ != nullptr) std::fclose(file_);
}

void Spool::append(const std::string& text) {
  memory_ += text;
  if (memory_.size() < kInMemory || memoryOnly_) return;
  if (file_ == nullptr) file_ = UnnamedFile();
  if (file_ == nullptr) {
    memoryOnly_ = true;
    return;
  }
  const long before = std::ftell(file_);
  if (std::fwrite(memory_.data(), 1, memory_.size(), file_) == memory_.size() && std::fflush(file_) == 0) {
    memory_.clear();
    return;
  }
  // A full disk: the file keeps what it had whole, memory the rest.
  std::clearerr(file_);
  if (before < 0 || ::ftruncate(fileno(file_), before) != 0 || std::fseek(file_, before, SEEK_SET) != 0) {
    // What the file holds is unknown: the text cannot be given back whole.
    broken_ = true;
  }
  memoryOnly_ = true;
}

void Spool::clear() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  memory_.clear();
  memoryOnly_ = false;
  broken_ = false;
}

void Spool::drainTo(std::ostream& out) {
  if (file_ != nullptr) {
    std::rewind(file_);
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.write(buffer, static_cast<std::streamsize>(n));
    if (std::ferror(file_) || broken_) out.setstate(std::ios::badbit);
  }
  out << memory_;
  clear();
}

}  // namespace qax
