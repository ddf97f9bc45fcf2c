// Library 472: a stable external merge sort of fixed-length records.
//
// Runs of at most recordsInMemory records are sorted in memory and, when
// there is more than one, written to work files of their own and merged;
// equal keys keep their input order throughout. Module routines are reached
// only through the callback entries of the record.
#include "qax/services/frame/sort_lib.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <numeric>
#include <vector>

#include "host/utility_files.h"
#include "qax/services/frame/util_file_lib.h"

namespace {

constexpr int64_t kDefaultRecordsInMemory = 10000;
constexpr int64_t kMemoryCap = int64_t{64} << 20;  // bytes of records held at once
constexpr char kWorkMember[] = "SORTWORK";

const HostUtilFileLibVector& Files() { return *QaxUtilFileLib(); }

// A null entry, a wrong magic and an empty function pointer all yield null, so callers need a
// single test for "no routine". Function must match the routine's real signature, as the cast
// checks nothing.
template <typename Function>
Function EntryFunction(const HostCallback* entry) {
  if (entry == nullptr || entry->magic != HostCallbackMagic || entry->function == nullptr) return nullptr;
  return reinterpret_cast<Function>(entry->function);
}

// Bytes the key occupies: a positive length is its own size, 0 stands for a 4-byte integer and a
// negative length for an 8-byte double. CompareByKey reads exactly these bytes, so the two must
// change together.
int64_t KeyBytes(int64_t keyLength) { return keyLength > 0 ? keyLength : (keyLength == 0 ? 4 : 8); }

// Order of missing values among themselves: '-', '.', 'A' to 'Z', '_' and
// every other code after them.
int MissingOrder(uint64_t bits) {
  // The code sits inverted in bits 40 to 47: a byte of 0xD1 there gives ~0xD1 = 0x2E, the '.'.
  const auto code = static_cast<unsigned char>(~(bits >> 40));
  if (code == '-') return 0;
  if (code == '.') return 1;
  // Adding 256 moves codes below 'A' behind the rest: '0' (48) becomes 304, past the 90 of 'Z'.
  return code >= 'A' ? code : 256 + code;
}

// A value whose exponent bits are all ones counts as missing and sorts before every number. The
// bits are tested first because a NaN compares false with everything, so the last line would call
// it equal to any number.
int CompareDoubles(double a, double b) {
  const uint64_t ba = std::bit_cast<uint64_t>(a);
  const uint64_t bb = std::bit_cast<uint64_t>(b);
  constexpr uint64_t kExponent = 0x7FF0000000000000ull;
  const bool ma = (ba & kExponent) == kExponent;
  const bool mb = (bb & kExponent) == kExponent;
  if (ma || mb) {
    if (ma != mb) return ma ? -1 : 1;
    return std::clamp(MissingOrder(ba) - MissingOrder(bb), -1, 1);
  }
  return (a > b) - (a < b);
}

// The key order the record describes, without a module routine.
int CompareByKey(const unsigned char* a, const unsigned char* b, int64_t keyLength) {
  // memcmp promises just a sign, hence the clamp to -1, 0 or 1.
  if (keyLength > 0) return std::clamp(std::memcmp(a, b, static_cast<size_t>(keyLength)), -1, 1);
  if (keyLength == 0) {
    int32_t x;
    int32_t y;
    // The key may lie at any offset, so it is copied out rather than read through a pointer that
    // might be misaligned.
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return (x > y) - (x < y);
  }
  double x;
  double y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  return CompareDoubles(x, y);
}

// Work files of the merge, closed however the sort ends.
class WorkFiles {
 public:
  ~WorkFiles() {
    for (void* f : files_) Files().UtilClose(f, 1);
  }
  int32_t create(void** handle) {
    const int32_t status =
        Files().UtilOpen(handle, kWorkMember, static_cast<int32_t>(sizeof kWorkMember - 1), HostUtilRecordFile);
    // Recorded only after a successful open, so the destructor closes nothing else. The order of
    // creation is the order of the runs, on which the merge relies for stability.
    if (status >= 0) files_.push_back(*handle);
    return status;
  }
  const std::vector<void*>& all() const { return files_; }

 private:
  std::vector<void*> files_;
};

// Performs one sort of a record that Sort has checked. run() reads and sorts a run, then writes it
// straight to the output if it holds the whole input, or else to a work file for merge(). The
// input exit sees records as they are read, the output exit as they are about to reach the output.
// An object serves a single call, since its counters are not reset.
class Sorter {
 public:
  explicit Sorter(HostSortRecord* r) : r_(r), length_(r->recordLength) {
    compare_ = EntryFunction<HostSortCompareRoutine>(r->compareEntry);
    inputExit_ = EntryFunction<HostSortExitRoutine>(r->routineEntries[HostSortInputExit]);
    outputExit_ = EntryFunction<HostSortExitRoutine>(r->routineEntries[HostSortOutputExit]);
    const int64_t wanted = r->recordsInMemory > 0 ? r->recordsInMemory : kDefaultRecordsInMemory;
    // With the default count and records of 10000 bytes the cap allows 67108864 / 10000 = 6710
    // records. A record larger than the cap still gets a run of one; with 0 the read loop would
    // make no progress. The division relies on Sort having refused lengths below 1.
    perRun_ = std::max<int64_t>(1, std::min(wanted, kMemoryCap / length_));
  }

  int32_t run() {
    inputSize_ = Files().UtilSize(r_->input);
    // An incomplete last record is refused here, before the output is emptied.
    if (inputSize_ % length_ != 0) return HostStatusRecordLength;
    int32_t status = Files().UtilSeek(r_->input, 0);
    if (status < 0) return status;
    if (!qax::utilfile::Truncate(r_->output)) return HostStatusRefused;

    WorkFiles work;
    std::vector<unsigned char> run;
    bool more = true;
    bool first = true;
    while (more) {
      status = readRun(&run, &more);
      if (status < 0) return status;
      sortRun(&run);
      // A single run needs no work file. Empty input also ends here, with an empty run and nothing
      // written.
      if (first && !more) return finish(writeRecords(run, r_->output, true));
      first = false;
      void* file = nullptr;
      status = work.create(&file);
      if (status < 0) return status;
      // With toOutput false neither the output exit nor the count is touched, so each record meets
      // them once, in the merge.
      status = writeRecords(run, file, false);
      if (status < 0) return status;
    }
    return finish(merge(work.all()));
  }

 private:
  // Negating 0 leaves 0, so equal keys keep their input order in a descending sort too. A module
  // routine gets whole records and the offset, while CompareByKey gets pointers already moved to
  // the key.
  int order(const unsigned char* a, const unsigned char* b) const {
    int c;
    if (compare_ != nullptr) {
      c = compare_(a, b, static_cast<int32_t>(r_->keyLength), static_cast<int32_t>(r_->keyOffset));
    } else {
      c = CompareByKey(a + r_->keyOffset, b + r_->keyOffset, r_->keyLength);
    }
    return r_->descending != 0 ? -c : c;
  }

  // Reads up to perRun_ kept records; *more is false at the end of input.
  int32_t readRun(std::vector<unsigned char>* run, bool* more) {
    run->clear();
    std::vector<unsigned char> record(static_cast<size_t>(length_));
    while (static_cast<int64_t>(run->size()) < perRun_ * length_) {
      const int64_t got = Files().UtilRead(r_->input, record.data(), length_);
      if (got < 0) return static_cast<int32_t>(got);
      if (got == 0) {
        *more = false;
        return 0;
      }
      if (got != length_) return HostStatusRecordLength;
      // Counted before the exit can drop the record, so that comparing with inputSize_ tells
      // whether input is left. Six kept records at three per run thus give two runs and no empty
      // third.
      consumed_ += got;
      if (inputExit_ != nullptr) {
        const int32_t keep = inputExit_(record.data(), length_);
        if (keep < 0) return keep;
        // Only 1 drops the record; other non-negative answers keep it. Dropped records take no
        // room in the run.
        if (keep == 1) continue;
      }
      run->insert(run->end(), record.begin(), record.end());
    }
    *more = consumed_ < inputSize_;
    return 0;
  }

  void sortRun(std::vector<unsigned char>* run) const {
    const auto n = static_cast<int64_t>(run->size()) / length_;
    std::vector<int64_t> index(static_cast<size_t>(n));
    std::iota(index.begin(), index.end(), 0);
    const unsigned char* base = run->data();
    // Sorts positions instead of records, so each record is copied just once, into the second
    // buffer. That buffer is as large as the run.
    std::stable_sort(index.begin(), index.end(),
                     [&](int64_t x, int64_t y) { return order(base + x * length_, base + y * length_) < 0; });
    std::vector<unsigned char> sorted(run->size());
    for (int64_t i = 0; i < n; ++i) {
      std::memcpy(sorted.data() + i * length_, base + index[static_cast<size_t>(i)] * length_,
                  static_cast<size_t>(length_));
    }
    run->swap(sorted);
  }

  // The exit gets the very buffer that is written afterwards. A record it drops (answer 1) is a
  // success but does not count in written_.
  int32_t writeRecord(void* file, unsigned char* record, bool toOutput) {
    if (toOutput && outputExit_ != nullptr) {
      const int32_t keep = outputExit_(record, length_);
      if (keep < 0) return keep;
      if (keep == 1) return 0;
    }
    const int32_t status = Files().UtilWrite(file, record, length_);
    if (status >= 0 && toOutput) ++written_;
    return status;
  }

  int32_t writeRecords(std::vector<unsigned char>& run, void* file, bool toOutput) {
    for (size_t at = 0; at < run.size(); at += static_cast<size_t>(length_)) {
      const int32_t status = writeRecord(file, run.data() + at, toOutput);
      if (status < 0) return status;
    }
    return 0;
  }

  // k-way merge; among equal heads the earlier run wins, which keeps the
  // input order of equal keys.
  int32_t merge(const std::vector<void*>& runs) {
    const size_t k = runs.size();
    std::vector<std::vector<unsigned char>> head(k, std::vector<unsigned char>(static_cast<size_t>(length_)));
    std::vector<char> live(k, 0);
    for (size_t i = 0; i < k; ++i) {
      // Writing left the work file positioned at its end.
      int32_t status = Files().UtilSeek(runs[i], 0);
      if (status < 0) return status;
      status = advance(runs[i], &head[i], &live[i]);
      if (status < 0) return status;
    }
    for (;;) {
      size_t best = k;
      for (size_t i = 0; i < k; ++i) {
        // The strict comparison keeps the earlier run on a tie: with equal heads in runs 0 and 2,
        // run 0 goes first. Heads of exhausted runs are stale and must be skipped through live.
        if (live[i] != 0 && (best == k || order(head[i].data(), head[best].data()) < 0)) best = i;
      }
      if (best == k) return 0;
      int32_t status = writeRecord(r_->output, head[best].data(), true);
      if (status < 0) return status;
      status = advance(runs[best], &head[best], &live[best]);
      if (status < 0) return status;
    }
  }

  int32_t advance(void* file, std::vector<unsigned char>* record, char* live) {
    const int64_t got = Files().UtilRead(file, record->data(), length_);
    if (got < 0) return static_cast<int32_t>(got);
    if (got != 0 && got != length_) return HostStatusRecordLength;
    *live = got == length_ ? 1 : 0;
    return 0;
  }

  // Reached by both the direct and the merged path. After a failure the count stays at the 0 Sort
  // stored; after success both files are rewound, and only the output's seek decides the status.
  int32_t finish(int32_t status) {
    if (status < 0) return status;
    r_->recordsSorted = written_;
    Files().UtilSeek(r_->input, 0);
    return Files().UtilSeek(r_->output, 0);
  }

  HostSortRecord* r_;
  int64_t length_;
  int64_t perRun_ = 1;
  int64_t written_ = 0;
  int64_t inputSize_ = 0;
  int64_t consumed_ = 0;  // input bytes read so far
  HostSortCompareRoutine compare_ = nullptr;
  HostSortExitRoutine inputExit_ = nullptr;
  HostSortExitRoutine outputExit_ = nullptr;
};

// Calls to let through before the armed failure, -1 when none is armed.
std::atomic<int> pendingFailure{-1};

int32_t Sort(HostSortRecord* r) {
  // The countdown comes before the argument checks, so refused calls use it up as well. With a
  // skip of 1 the first call takes it from 1 to 0 and passes, the second finds 0, fails and leaves
  // -1, which is unarmed.
  if (pendingFailure.load() >= 0 && pendingFailure.fetch_sub(1) == 0) return HostStatusUtilityIo;
  // Input and output must differ because the output is emptied before the input is read.
  if (r == nullptr || r->recordLength < 1 || r->keyOffset < 0 ||
      r->keyOffset + KeyBytes(r->keyLength) > r->recordLength || r->input == r->output) {
    return HostStatusRefused;
  }
  if (Files().UtilSize(r->input) < 0 || Files().UtilSize(r->output) < 0) return HostStatusRefused;
  const auto start = EntryFunction<HostSortStartRoutine>(r->firstCallEntry);
  if (start == nullptr) return HostStatusRefused;
  // The start routine is mandatory and runs before the Sorter is built, so routine entries it sets
  // in the record are still picked up.
  const int32_t started = start(r);
  if (started < 0) return started;
  r->recordsSorted = 0;
  return Sorter(r).run();
}

const HostSortLibVector kSortLib = {&Sort};

}  // namespace

const HostSortLibVector* QaxSortLib() { return &kSortLib; }

namespace qax::sortlib {

void FailNext(int skip) { pendingFailure.store(skip); }
void ClearFaults() { pendingFailure.store(-1); }

}  // namespace qax::sortlib
