// The rows of a CSV file read in ranges on several threads; see
// csv_ranges.h.
#include "qax/csv_ranges.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qax/csv_columns.h"
#include "qax/csv_reader.h"

namespace qax::csv {

namespace {

// The records that begin in [start, start + limit) of the file.
struct Range {
  int64_t start = 0;
  int64_t limit = 0;
  // The count: End when every record has the header's width; Record with
  // the line (from 1 at the range's start) and width of one that has not;
  // Unclosed or Failed as the reader says.
  CsvReader::Status status = CsvReader::Status::End;
  int64_t records = 0;
  int64_t lines = 0;  // line ends in the records and blank lines
  int64_t end = 0;    // where the first record or blank line at or past the limit begins
  int64_t errorLine = 0;
  size_t errorValues = 0;  // Record: the record's values; TooLong: the field
  size_t longLength = 0;
  bool longQuoted = false;
  std::string failure;
  // The conversion; lines from 1 at the range's start.
  int64_t firstRow = 0;
  int64_t firstLine = 0;  // of the file
  bool changed = false;
  // Per column: Clean, or what the range met first. The range's first
  // text and first bad number of each column are `notes` (kind Text for a
  // text), few even in a wide file.
  enum Seen : uint8_t { Clean, Bad, Text };
  std::vector<Seen> seen;
  std::vector<std::pair<size_t, BadNumber>> notes;
  std::vector<RawTexts> raw;  // per character column
};

// Runs work(i) for i in [0, count) on up to `threads` threads, the calling
// one among them, each taking the next i from a shared counter. When a
// thread cannot be started the others take its share. Work that runs out
// of memory is rethrown here as std::bad_alloc once every thread is done.
template <typename Work>
void RunOnThreads(size_t count, int32_t threads, const Work& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> noMemory{false};
  auto run = [&]() {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        work(i);
      } catch (const std::bad_alloc&) {
        noMemory = true;
      } catch (const std::length_error&) {
        noMemory = true;
      }
    }
  };
  std::vector<std::thread> pool;
  const size_t helpers = std::min(count, static_cast<size_t>(std::max(threads, 1))) - (count > 0 ? 1 : 0);
  pool.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      pool.emplace_back(run);
    } catch (...) {
      break;  // no thread (std::system_error) or no memory for one
    }
  }
  run();
  for (std::thread& t : pool) t.join();
  if (noMemory) throw std::bad_alloc();
}

// The bytes after a nominal cut that are searched for a line end.
constexpr int64_t kCutSearch = int64_t{1} << 20;

// The first byte after the first line end (LF, CR LF or CR) in [from, stop)
// of a file of `size` bytes, else `stop`. A cut is searched for over
// kCutSearch bytes at most, so that a file without a line end for a long
// way (a field of gigabytes) is never scanned whole; a range that then
// begins inside a record is counted again from where the range before it
// truly ends.
int64_t AfterLineEnd(int fd, int64_t from, int64_t stop, int64_t size) {
  constexpr size_t kWindow = 1 << 16;
  std::vector<char> block(kWindow + 1);
  stop = std::min({stop, size, from + kCutSearch});
  for (int64_t at = from; at < stop; at += static_cast<int64_t>(kWindow)) {
    ssize_t got;
    do {
      got = ::pread(fd, block.data(), block.size(), static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return stop;
    const size_t n = std::min({static_cast<size_t>(got), kWindow, static_cast<size_t>(stop - at)});
    for (size_t i = 0; i < n; ++i) {
      if (block[i] == '\n') return at + static_cast<int64_t>(i) + 1;
      if (block[i] == '\r') {
        return at + static_cast<int64_t>(i) + (i + 1 < static_cast<size_t>(got) && block[i + 1] == '\n' ? 2 : 1);
      }
    }
  }
  return stop;
}

void CountRange(const std::string& path, size_t width, Range* r) {
  r->status = CsvReader::Status::End;
  r->records = r->lines = 0;
  r->end = r->start;
  CsvReader reader;
  if (!reader.open(path, &r->failure, r->start)) {
    r->status = CsvReader::Status::Failed;
    return;
  }
  reader.setLimit(r->limit);
  size_t values = 0;
  CsvReader::Status status;
  while ((status = reader.skip(&values)) == CsvReader::Status::Record) {
    if (values != width) {
      r->status = CsvReader::Status::Record;
      r->errorLine = reader.line();
      r->errorValues = values;
      return;
    }
    ++r->records;
  }
  if (status != CsvReader::Status::End) {
    r->status = status;
    r->errorLine = reader.line();
    r->failure = reader.failure();
    r->errorValues = reader.longField();
    r->longLength = reader.longLength();
    r->longQuoted = reader.longQuoted();
    return;
  }
  r->lines = reader.nextLine() - 1;
  r->end = r->start + reader.consumed();
}

// Reads again the records the count found in a range, calling
// visit(fields, row, line, reader) for each (row from 0, line of the file
// from 1 at the range's start); marks the range changed when the file no longer
// holds those records.
template <typename Visit>
void ForEachCounted(const std::string& path, size_t width, Range* r, const Visit& visit) {
  CsvReader reader;
  std::string why;
  if (!reader.open(path, &why, r->start)) {
    r->changed = true;
    return;
  }
  reader.setLimit(r->end - r->start);
  std::vector<std::string_view> fields;
  int64_t row = 0;
  while (reader.next(&fields) == CsvReader::Status::Record) {
    if (fields.size() != width || row == r->records) {
      r->changed = true;
      return;
    }
    visit(fields, row++, reader.line(), reader);
  }
  r->changed = row != r->records || reader.nextLine() - 1 != r->lines;
}

void ConvertRange(const std::string& path, DataSet& ds, Range* r) {
  const size_t width = ds.variables.size();
  r->seen.assign(width, Range::Clean);
  r->notes.clear();
  std::vector<double*> columns(width);
  for (size_t k = 0; k < width; ++k) columns[k] = ds.numbers[k].data() + r->firstRow;
  ForEachCounted(path, width, r, [&](const std::vector<std::string_view>& fields, int64_t row, int64_t line,
                                     const CsvReader&) {
    for (size_t k = 0; k < width; ++k) {
      if (r->seen[k] == Range::Text) continue;
      double value = 0;
      const NumberText kind = ParseNumber(fields[k], &value);
      if (kind == NumberText::Number) {
        columns[k][row] = value;
        continue;
      }
      if (kind == NumberText::Text || r->seen[k] == Range::Clean) {
        r->notes.emplace_back(k, BadNumber{line, kind, Shown(fields[k])});
      }
      r->seen[k] = kind == NumberText::Text ? Range::Text : Range::Bad;
      columns[k][row] = MissingValue('.');
    }
  });
}

void CollectTexts(const std::string& path, size_t width, const std::vector<size_t>& textColumns, Range* r) {
  r->raw.assign(textColumns.size(), RawTexts());
  ForEachCounted(path, width, r, [&](const std::vector<std::string_view>& fields, int64_t, int64_t,
                                     const CsvReader& reader) {
    for (size_t j = 0; j < textColumns.size(); ++j) r->raw[j].add(TextValue(reader, fields, textColumns[j]));
  });
}

// The ranges' first bytes: just after the first line end past each nominal
// cut, the file's rows cut evenly. False with the message when the file
// cannot be opened.
bool CutRanges(const std::string& path, int64_t fileSize, int64_t dataStart, std::vector<Range>* ranges,
               std::string* error) {
  const size_t rangeCount = ranges->size();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = ReadError(path, std::strerror(errno));
    return false;
  }
  const int64_t bytes = fileSize - dataStart;
  auto nominal = [&](size_t k) {
    return k >= rangeCount ? fileSize
                           : dataStart + static_cast<int64_t>(static_cast<double>(bytes) * static_cast<double>(k) /
                                                              static_cast<double>(rangeCount));
  };
  int64_t cut = dataStart;
  for (size_t i = 0; i < rangeCount; ++i) {
    (*ranges)[i].start = cut;
    if (i + 1 < rangeCount) {
      const int64_t from = std::max(nominal(i + 1), cut);
      cut = std::max(cut, AfterLineEnd(fd, from, std::max(nominal(i + 2), from + 1), fileSize));
    }
  }
  ::close(fd);
  for (size_t i = 0; i < rangeCount; ++i) {
    (*ranges)[i].limit = i + 1 < rangeCount ? (*ranges)[i + 1].start - (*ranges)[i].start : INT64_MAX;
  }
  return true;
}

// The message of a range whose count met a bad record, or empty; the
// range's lines from `line` on.
std::string CountError(const std::string& path, const DataSet& ds, const Range& r, int64_t line) {
  const size_t width = ds.variables.size();
  const int64_t at = line + r.errorLine - 1;
  switch (r.status) {
    case CsvReader::Status::Record:
      return WidthError(path, at, r.errorValues, width);
    case CsvReader::Status::Unclosed:
      return UnclosedError(path, at);
    case CsvReader::Status::TooLong:
      return LongValueError(path, at, r.errorValues, r.errorValues < width ? ds.variables[r.errorValues].name : "",
                            r.longLength, r.longQuoted);
    case CsvReader::Status::Failed:
      return ReadError(path, r.failure);
    case CsvReader::Status::End:
      break;
  }
  return "";
}

// Counts every range on the threads, then in file order counts again each
// range that does not begin where the one before it ended, and gives each
// its first row and line. The rows, or -1 with the message of the first
// bad record.
int64_t CountRanges(const std::string& path, const DataSet& ds, int64_t dataStart, int64_t firstLine,
                    int32_t threads, std::vector<Range>* ranges, std::string* error) {
  const size_t width = ds.variables.size();
  const size_t rangeCount = ranges->size();
  RunOnThreads(rangeCount, threads, [&](size_t i) { CountRange(path, width, &(*ranges)[i]); });
  int64_t expected = dataStart, row = 0, line = firstLine;
  for (size_t i = 0; i < rangeCount; ++i) {
    Range& r = (*ranges)[i];
    if (r.start != expected) {
      const int64_t stop = i + 1 < rangeCount ? (*ranges)[i + 1].start : INT64_MAX;
      r.limit = stop == INT64_MAX ? INT64_MAX : std::max<int64_t>(stop - expected, 0);
      r.start = expected;
      CountRange(path, width, &r);
    }
    *error = CountError(path, ds, r, line);
    if (!error->empty()) return -1;
    r.firstRow = row;
    r.firstLine = line;
    row += r.records;
    line += r.lines;
    expected = r.end;
  }
  return row;
}

// The first text and the first bad number of each column, in file order,
// from the ranges' notes.
void GatherNotes(DataSet* ds, std::vector<Range>* ranges, ColumnsRead* read) {
  for (Range& r : *ranges) {
    for (auto& [k, note] : r.notes) {
      note.line += r.firstLine - 1;
      if (note.kind == NumberText::Text) {
        if (!read->numeric[k]) continue;
        read->numeric[k] = false;
        ds->variables[k].firstTextLine = note.line;
        ds->variables[k].firstText = std::move(note.value);
      } else if (read->bad[k].line == 0) {
        read->bad[k] = std::move(note);
      }
    }
    r.notes.clear();
    r.seen.clear();
  }
}

bool AnyChanged(const std::vector<Range>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [](const Range& r) { return r.changed; });
}

}  // namespace

std::shared_ptr<DataSet> ReadRanges(std::shared_ptr<DataSet> ds, const std::string& path, int64_t fileSize,
                                    int64_t dataStart, int64_t firstLine, size_t rangeCount, int32_t threads,
                                    std::string* error) {
  const size_t width = ds->variables.size();
  std::vector<Range> ranges(rangeCount);
  if (!CutRanges(path, fileSize, dataStart, &ranges, error)) return nullptr;
  const int64_t rows = CountRanges(path, *ds, dataStart, firstLine, threads, &ranges, error);
  if (rows < 0) return nullptr;
  ds->rows = rows;
  RunOnThreads(width, threads, [&](size_t k) { ds->numbers[k].resize(static_cast<size_t>(rows)); });
  RunOnThreads(rangeCount, threads, [&](size_t i) { ConvertRange(path, *ds, &ranges[i]); });
  if (AnyChanged(ranges)) {
    *error = ChangedError(path);
    return nullptr;
  }
  ColumnsRead read;
  read.numeric.assign(width, true);
  read.bad.assign(width, BadNumber());
  read.raw.resize(width);
  GatherNotes(ds.get(), &ranges, &read);
  std::vector<size_t> textColumns;
  for (size_t k = 0; k < width; ++k) {
    if (!read.numeric[k]) textColumns.push_back(k);
  }
  if (!textColumns.empty()) {
    RunOnThreads(rangeCount, threads, [&](size_t i) { CollectTexts(path, width, textColumns, &ranges[i]); });
    if (AnyChanged(ranges)) {
      *error = ChangedError(path);
      return nullptr;
    }
    for (Range& r : ranges) {
      for (size_t j = 0; j < textColumns.size(); ++j) read.raw[textColumns[j]].push_back(std::move(r.raw[j]));
      r.raw.clear();
    }
  }
  return FinishColumns(std::move(ds), path, read, error);
}

}  // namespace qax::csv
