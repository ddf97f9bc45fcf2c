// The Hadamard matrix generator: the choice of a construction for an order,
// the Sylvester and Paley constructions, the forms, and the Kronecker
// doubling of a covered order. The stored constructions are in
// hadamard_stored.cpp.
#include "replication/hadamard.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "common/allocation.h"
#include "common/invariant.h"
#include "host/module_access.h"
#include "replication/hadamard_internal.h"

namespace {

constexpr int32_t kSmallPrimes[25] = {2,  3,  5,  7,  11, 13, 17, 19, 23, 29, 31, 37, 41,
                                      43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97};
constexpr int32_t kFirstOddDivisor = 101;

int32_t FloorSquareRoot(int32_t v) {
  int64_t root = static_cast<int64_t>(std::sqrt(static_cast<double>(v)));
  while (root * root > v) --root;
  while ((root + 1) * (root + 1) <= v) ++root;
  return static_cast<int32_t>(root);
}

// Trial division by the primes up to 97, then by the odd numbers from 101,
// never beyond floor(sqrt(v)).
bool IsPrime(int32_t v) {
  if (v < 2) return false;
  const int32_t root = FloorSquareRoot(v);
  for (int32_t prime : kSmallPrimes) {
    if (prime > root) return true;
    if (v % prime == 0) return false;
  }
  for (int32_t d = kFirstOddDivisor; d <= root; d += 2) {
    if (v % d == 0) return false;
  }
  return true;
}

constexpr int32_t kNoConstruction = 1;

inline bool IsPowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Entry (i, j) of the Sylvester matrix of any power-of-two order above both.
inline int32_t SylvesterEntry(int32_t i, int32_t j) {
  return (std::popcount(static_cast<uint32_t>(i & j)) & 1) != 0 ? -1 : 1;
}

// Paley's first construction, q = N - 1 prime, q = 3 mod 4: the character
// table has chi(0) = +1.
int32_t PreparePaleyOne(HostAllocator* allocator, HadamardCache* cache) {
  const int32_t q = cache->baseOrder - 1;
  auto* chi = static_cast<int8_t*>(HadamardAllocate(allocator, cache, q, 1));
  if (chi == nullptr) return HadamardNoMemory;
  for (int32_t x = 0; x < q; ++x) chi[x] = -1;
  chi[0] = 1;
  for (int64_t y = 1; y <= (q - 1) / 2; ++y) chi[y * y % q] = 1;
  cache->firstAux = chi;
  return 0;
}

void PaleyOneRow(const HadamardCache* cache, int32_t r, int32_t columns, int32_t* out) {
  const int32_t q = cache->baseOrder - 1;
  out[0] = 1;
  if (r == 0) {
    for (int32_t c = 1; c < columns; ++c) out[c] = -1;
    return;
  }
  for (int32_t c = 1; c < columns; ++c) out[c] = cache->firstAux[ComputeModulo(r - c, q)];
}

// Paley's second construction, q = N/2 - 1 prime, q = 1 mod 4, through two
// pair patterns of length 2q: A = (1, -1), then (chi(j), chi(j)) for
// j = 1 .. q-1; B = (-1, -1), then (chi(j), -chi(j)); here chi(0) = 0.
int32_t PreparePaleyTwo(HostAllocator* allocator, HadamardCache* cache) {
  const int32_t q = cache->baseOrder / 2 - 1;
  const int64_t length = 2 * int64_t{q};
  auto* a = static_cast<int8_t*>(HadamardAllocate(allocator, cache, length, 1));
  if (a == nullptr) return HadamardNoMemory;
  cache->firstAux = a;
  auto* b = static_cast<int8_t*>(HadamardAllocate(allocator, cache, length, 1));
  if (b == nullptr) return HadamardNoMemory;
  cache->secondAux = b;
  // A's even entries first mark the nonzero squares.
  for (int64_t k = 0; k < length; ++k) a[k] = 0;
  for (int64_t y = 1; y <= (q - 1) / 2; ++y) a[2 * (y * y % q)] = 1;
  for (int64_t j = 1; j < q; ++j) {
    const int8_t chi = a[2 * j] != 0 ? 1 : -1;
    a[2 * j] = a[2 * j + 1] = chi;
    b[2 * j] = chi;
    b[2 * j + 1] = static_cast<int8_t>(-chi);
  }
  a[0] = 1;
  a[1] = -1;
  b[0] = b[1] = -1;
  return 0;
}

void PaleyTwoRow(const HadamardCache* cache, int32_t r, int32_t columns, int32_t* out) {
  const int32_t n = cache->baseOrder;
  const int32_t length = n - 2;
  if (r == 0) {
    for (int32_t c = 0; c < columns; ++c) out[c] = 1;
    return;
  }
  out[0] = 1;
  if (columns < 2) return;
  if (r == 1) {
    out[1] = -1;
    for (int32_t c = 2; c < columns; ++c) out[c] = c % 2 == 0 ? -1 : 1;
    return;
  }
  const int32_t i = r - 2;
  const bool odd = i % 2 != 0;
  const int8_t* pattern = odd ? cache->secondAux : cache->firstAux;
  const int32_t t = 2 * (i / 2);
  out[1] = odd ? 1 : -1;
  for (int32_t c = 0; c < columns - 2; ++c) out[2 + c] = pattern[ComputeModulo(c - t, length)];
}

// Entries 0 .. columns-1 (columns <= baseOrder) of row r of the base order,
// as constructed. A stored construction writes its whole row: its orders
// are small, so out must hold baseOrder entries.
void BuildRawRow(const HadamardCache* cache, int32_t r, int32_t columns, int32_t* out) {
  CHECK_INVARIANT(columns <= cache->baseOrder && r >= 0 && r < cache->baseOrder);
  switch (cache->construction) {
    case HadamardSylvester:
      CHECK_INVARIANT((cache->baseOrder & (cache->baseOrder - 1)) == 0);
      for (int32_t j = 0; j < columns; ++j) out[j] = SylvesterEntry(r, j);
      break;
    case HadamardPaleyOne:
      PaleyOneRow(cache, r, columns, out);
      break;
    case HadamardPaleyTwo:
      PaleyTwoRow(cache, r, columns, out);
      break;
    default:
      BuildStoredHadamardRow(cache, r, out);
      break;
  }
}

inline bool FormTouchesRows(char form) { return form == 'r' || form == 'b'; }
inline bool FormTouchesColumns(char form) { return form == 'c' || form == 'b'; }

// Entries 0 .. columns-1 of row r of the base order in the form asked. The
// 'r' step multiplies the row entrywise by the unformed row 0, which must be
// in cache->rowZero; the 'c' step follows it.
void BuildBaseRow(const HadamardCache* cache, int32_t r, char form, int32_t columns, int32_t* out) {
  BuildRawRow(cache, r, columns, out);
  if (FormTouchesRows(form)) {
    for (int32_t j = 0; j < columns; ++j) out[j] *= cache->rowZero[j];
  }
  if (FormTouchesColumns(form) && out[0] < 0) {
    for (int32_t j = 0; j < columns; ++j) out[j] = -out[j];
  }
}

// Empties the record for a new order; the error code stays.
void ResetCache(HadamardCache* cache) {
  const int32_t errorCode = cache->errorCode;
  *cache = HadamardCache{};
  cache->errorCode = errorCode;
}

// Chooses the construction for n, halving the order while it is a multiple
// of 8 when n itself has none, and prepares its tables and the doubling
// buffers. The record claims the order only once all of it is ready.
// Returns 0, kNoConstruction, or HadamardNoMemory.
int32_t PrepareOrder(HostAllocator* allocator, HadamardCache* cache, int32_t n) {
  ResetCache(cache);
  int32_t base = n;
  const void* table = nullptr;
  int32_t construction = ChooseHadamardMethod(base, &table);
  if (construction == HadamardNone) {
    while (base % 8 == 0) base /= 2;
    construction = ChooseHadamardMethod(base, &table);
    if (construction == HadamardNone) return kNoConstruction;
  }
  cache->baseOrder = base;
  cache->construction = construction;
  cache->sequences = table;

  int32_t status = 0;
  if (construction == HadamardPaleyOne) {
    status = PreparePaleyOne(allocator, cache);
  } else if (construction == HadamardPaleyTwo) {
    status = PreparePaleyTwo(allocator, cache);
  } else if (construction != HadamardSylvester) {
    status = PrepareStoredHadamard(allocator, cache);
  }
  if (status != 0) return status;

  if (base != n) {
    cache->sylvesterRow = static_cast<int32_t*>(HadamardAllocate(allocator, cache, n / base, 4));
    if (cache->sylvesterRow == nullptr) return HadamardNoMemory;
    cache->outputRow = static_cast<int32_t*>(HadamardAllocate(allocator, cache, n, 4));
    if (cache->outputRow == nullptr) return HadamardNoMemory;
  }
  cache->orderAsked = n;
  return 0;
}

// The unformed row 0 that the forms 'r' and 'b' multiply by, made once.
int32_t EnsureRowZero(HostAllocator* allocator, HadamardCache* cache) {
  if (cache->rowZero != nullptr) return 0;
  auto* row = static_cast<int32_t*>(HadamardAllocate(allocator, cache, cache->baseOrder, 4));
  if (row == nullptr) return HadamardNoMemory;
  BuildRawRow(cache, 0, cache->baseOrder, row);
  cache->rowZero = row;
  return 0;
}

// Entries 0 .. columns-1 of row r (1 <= columns <= the order asked); the
// rest of the row buffer is left as it was.
const int32_t* GenerateRow(HostAllocator* allocator, HadamardCache* cache, int32_t r, int32_t columns, char form) {
  const int32_t base = cache->baseOrder;
  if (cache->baseBuffer == nullptr) {
    cache->baseBuffer = static_cast<int32_t*>(HadamardAllocate(allocator, cache, base, 4));
    if (cache->baseBuffer == nullptr) return nullptr;
  }
  BuildBaseRow(cache, r % base, form, columns < base ? columns : base, cache->baseBuffer);
  if (base == cache->orderAsked) return cache->baseBuffer;

  // Kronecker product of Sylvester row r / base of order k with the base
  // row, over the blocks that hold the columns asked.
  const int32_t blocks = static_cast<int32_t>((int64_t{columns} + base - 1) / base);
  for (int32_t a = 0; a < blocks; ++a) cache->sylvesterRow[a] = SylvesterEntry(r / base, a);
  for (int32_t a = 0; a < blocks; ++a) {
    int32_t* block = cache->outputRow + int64_t{a} * base;
    const int64_t left = int64_t{columns} - int64_t{a} * base;
    const int32_t width = left < base ? static_cast<int32_t>(left) : base;
    for (int32_t j = 0; j < width; ++j) block[j] = cache->sylvesterRow[a] * cache->baseBuffer[j];
  }
  return cache->outputRow;
}

// A whole matrix always gets fresh blocks: a base buffer left by row
// requests holds one row only.
const int32_t* GenerateMatrix(HostAllocator* allocator, HadamardCache* cache, char form) {
  const int32_t base = cache->baseOrder;
  const int32_t n = cache->orderAsked;
  auto* matrix = static_cast<int32_t*>(HadamardAllocate(allocator, cache, int64_t{base} * base, 4));
  if (matrix == nullptr) return nullptr;
  cache->baseBuffer = matrix;
  for (int32_t b = 0; b < base; ++b) BuildBaseRow(cache, b, form, base, matrix + int64_t{b} * base);
  if (base == n) return matrix;

  auto* result = static_cast<int32_t*>(HadamardAllocate(allocator, cache, int64_t{n} * n, 4));
  if (result == nullptr) return nullptr;
  for (int32_t r = 0; r < n; ++r) {
    const int32_t* baseRow = matrix + int64_t{r % base} * base;
    int32_t* row = result + int64_t{r} * n;
    for (int32_t a = 0; a < n / base; ++a) {
      const int32_t sign = SylvesterEntry(r / base, a);
      for (int32_t j = 0; j < base; ++j) row[int64_t{a} * base + j] = sign * baseRow[j];
    }
  }
  return result;
}

// Without a caller's record: every block but the result goes back.
void ReleaseWorkBlocks(HostAllocator* allocator, const HadamardCache* cache, const void* keep) {
  void* const blocks[] = {cache->firstAux,  cache->secondAux, cache->thirdAux, cache->baseBuffer,
                          cache->sylvesterRow, cache->outputRow, cache->rowZero};
  for (void* block : blocks) {
    if (block != nullptr && block != keep) AllocatorFree(allocator, block, -1);
  }
}

}  // namespace

void* HadamardAllocate(HostAllocator* allocator, HadamardCache* cache, int64_t count, int64_t width) {
  void* block = nullptr;
  if (count >= 0 && width > 0 && count <= INT64_MAX / width) {
    block = AskAllocator(allocator, count * width, AllocShortArray);
  } else {
    ReportNoMemory(INT64_MAX);
  }
  if (block == nullptr && cache->errorCode < HadamardNoMemory) cache->errorCode = HadamardNoMemory;
  return block;
}

int32_t ComputeModulo(int32_t a, int32_t b) {
  if (b == 2) return a & 1;
  if (a >= 0) return a % b;
  const int32_t remainder = static_cast<int32_t>(-int64_t{a} % b);
  return remainder == 0 ? 0 : b - remainder;
}

int32_t ChooseHadamardMethod(int32_t n, const void** storedTable) {
  const void* table = nullptr;
  int32_t construction = HadamardNone;
  if (n == 1 || n == 2) {
    construction = HadamardSylvester;
  } else if (n < 1 || n % 4 != 0) {
    construction = HadamardNone;
  } else if (IsPowerOfTwo(n)) {
    construction = HadamardSylvester;
  } else if (IsPrime(n - 1)) {
    construction = HadamardPaleyOne;
  } else if (IsPrime(n / 2 - 1) && (n / 2) % 4 == 2) {
    construction = HadamardPaleyTwo;
  } else {
    construction = FindStoredHadamard(n, &table);
  }
  if (storedTable != nullptr) *storedTable = table;
  return construction;
}

const int32_t* GenerateHadamard(HostAllocator* allocator, int32_t n, int32_t row, HadamardCache* cache,
                                char form) {
  return GenerateHadamardLeading(allocator, n, row, n, cache, form);
}

const int32_t* GenerateHadamardLeading(HostAllocator* allocator, int32_t n, int32_t row, int32_t columns,
                                       HadamardCache* cache, char form) {
  // An order below 1 would halve forever (0 is a multiple of 8).
  if (n < 1 || row >= n) return nullptr;
  if (columns < 1 || columns > n) columns = n;
  const bool whole = row < 0;
  if (whole && n > HadamardWholeMatrixLimit) return nullptr;

  HadamardCache local{};
  HadamardCache* record = cache != nullptr ? cache : &local;
  const int32_t* result = nullptr;
  if (record->orderAsked == n || PrepareOrder(allocator, record, n) == 0) {
    if (!FormTouchesRows(form) || EnsureRowZero(allocator, record) == 0) {
      result = whole ? GenerateMatrix(allocator, record, form) : GenerateRow(allocator, record, row, columns, form);
    }
  }
  if (record == &local) ReleaseWorkBlocks(allocator, &local, result);
  return result;
}
