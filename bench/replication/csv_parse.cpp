// The one-pass parse of a CSV file that the replication benchmarks measure
// against: the file read in large blocks, every field of every line after
// the header converted with std::from_chars (empty fields and text count
// as missing), the values summed so that nothing is optimised away.
//
// Usage: csv_parse_bench FILE
// Prints: seconds, rows, fields and the sum, on one line.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  constexpr size_t kBlock = 1 << 22;
  std::vector<char> buffer(kBlock + 4096);
  std::string carry;
  long rows = -1;  // the header is not a row
  long fields = 0;
  long missing = 0;
  double sum = 0;
  auto parseLine = [&](const char* begin, const char* end) {
    if (end > begin && end[-1] == '\r') --end;
    ++rows;
    if (rows == 0) return;
    const char* p = begin;
    while (p <= end) {
      const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
      const char* stop = comma != nullptr ? comma : end;
      double value = 0;
      const auto result = std::from_chars(p, stop, value);
      if (result.ec == std::errc() && result.ptr == stop) {
        sum += value;
      } else {
        ++missing;
      }
      ++fields;
      if (comma == nullptr) break;
      p = comma + 1;
    }
  };
  for (;;) {
    const size_t got = std::fread(buffer.data(), 1, kBlock, in);
    if (got == 0) break;
    const char* p = buffer.data();
    const char* end = p + got;
    if (!carry.empty()) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', got));
      if (newline == nullptr) {
        carry.append(p, got);
        continue;
      }
      carry.append(p, newline);
      parseLine(carry.data(), carry.data() + carry.size());
      carry.clear();
      p = newline + 1;
    }
    for (;;) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (newline == nullptr) break;
      parseLine(p, newline);
      p = newline + 1;
    }
    carry.assign(p, end);
  }
  if (!carry.empty()) parseLine(carry.data(), carry.data() + carry.size());
  std::fclose(in);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f s, %ld rows, %ld fields (%ld not numbers), sum %.6g\n", seconds, rows, fields, missing, sum);
  return 0;
}
