// Text kept for later in the order written: in memory up to a bound, then
// in an unnamed file of the temporary folder ($TMPDIR, else /tmp; it has
// no name in any folder, so nothing is left behind however the process
// ends). Without such a file the text stays in memory.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>

namespace qax {

class Spool {
 public:
  Spool() = default;
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  void append(const std::string& text);
  // Writes everything appended since the last drain to `out`, in order,
  // and empties the spool. A temporary file that cannot be read back sets
  // `out`'s badbit.
  void drainTo(std::ostream& out);
  // Forgets everything appended since the last drain.
  void clear();

 private:
  // Bytes kept in memory before they go to the file.
  static constexpr size_t kInMemory = size_t{1} << 20;
  std::string memory_;
  std::FILE* file_ = nullptr;
  // The file could not be made or written: everything stays in memory.
  bool memoryOnly_ = false;
  // A failed write left the file's end unknown.
  bool broken_ = false;
};

}  // namespace qax
