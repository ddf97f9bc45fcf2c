// The host's reading of a CSV file into its in-memory copy, timed alone:
// the part of a step that the one-pass parse (csv_parse_bench) is the
// least for.
//
// Usage: csv_read_bench FILE [THREADS]
// Prints: seconds, rows and variables, on one line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qax/datasets.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s FILE [THREADS]\n", argv[0]);
    return 2;
  }
  qax::CsvReading reading;
  reading.threads = argc == 3 ? std::atoi(argv[2]) : 1;
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  auto ds = qax::ReadCsvDataSet(argv[1], &error, nullptr, reading);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (ds == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%.3f s, %lld rows, %zu variables\n", seconds, static_cast<long long>(ds->rows), ds->variables.size());
  return 0;
}
