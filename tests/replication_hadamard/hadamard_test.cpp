// Tests of the Hadamard generator: the orders it covers, the Hadamard
// property of every matrix, the forms, doubling, known rows, the cache
// record and the allocation failures, on the shared test host.
//
// The allocator the generator is handed is the test's own on purpose: it
// sees the flags of every request, which the stand-in host's allocators
// ignore, and fails a chosen request by its number.
#include "replication/hadamard.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "host/module_access.h"
#include "replication/hadamard_internal.h"
#include "tests/support/hosted_test.h"

namespace {

// Zero-filling allocator that counts its live blocks and can be told to fail
// the k-th request.
struct TestAllocator {
  // The callbacks receive a HostAllocator* and cast it back to TestAllocator*, so base has to stay
  // the first member.
  HostAllocator base;
  int64_t live = 0;
  int64_t requests = 0;
  int64_t bytesRequested = 0;
  int64_t failAt = -1;  // request number that fails, -1 never
  // Requests with unexpected flags are only counted here; TearDown turns a count above 0 into a
  // test failure.
  int64_t badFlags = 0;
  // Blocks handed out and not yet released. TestRelease checks against the set, and TearDown frees
  // whatever is left in it.
  std::set<void*> blocks;
};

void* TestAllocate(HostAllocator* self, int64_t size, uint32_t flags) {
  auto* a = reinterpret_cast<TestAllocator*>(self);
  // The number is taken before any refusal, so a failed request counts too. Numbers start at 0:
  // after requests is reset, failAt = 0 hits the very next request.
  const int64_t number = a->requests++;
  if (flags != AllocShortArray) ++a->badFlags;
  if (number == a->failAt || size <= 0) return nullptr;
  void* block = std::calloc(1, static_cast<size_t>(size));
  if (block == nullptr) return nullptr;
  // Refused requests returned above, so only granted blocks add to the byte total.
  a->bytesRequested += size;
  ++a->live;
  a->blocks.insert(block);
  return block;
}

void TestRelease(HostAllocator* self, void* block, int64_t, int32_t) {
  auto* a = reinterpret_cast<TestAllocator*>(self);
  // ASSERT_EQ returns from this void function when it fails, so an unknown pointer or a second
  // release reaches neither free nor the live count.
  ASSERT_EQ(a->blocks.erase(block), 1u) << "released a block it never gave";
  std::free(block);
  --a->live;
}

constexpr HostAllocatorSlots kTestAllocatorSlots = {&TestAllocate, &TestRelease};

using Matrix = std::vector<std::vector<int32_t>>;

// Owns the allocator the tests pass to the generator. GoogleTest builds a new fixture object for
// each test, so the counters and the set of blocks start empty every time.
class HadamardTest : public HostedTest {
 protected:
  void SetUp() override {
    HostedTest::SetUp();
    allocator_.base.slots = &kTestAllocatorSlots;
  }

  void TearDown() override {
    EXPECT_EQ(allocator_.badFlags, 0) << "every block is asked for with 0x2004";
    // The tests drop their HadamardCache records without a release call, so blocks those records
    // still hold are freed here. The pointers in the set are stale afterwards, which is harmless
    // as the fixture ends with them.
    for (void* block : allocator_.blocks) std::free(block);
    HostedTest::TearDown();
  }

  HostAllocator* alloc() { return &allocator_.base; }

  // Every row of order n, one request each, through `cache`.
  Matrix Rows(int32_t n, HadamardCache* cache, char form) {
    Matrix rows;
    // Each row is copied before the next request, because a record reuses its storage between
    // rows: the bound in LargeOrdersGiveOrthogonalRowsInLinearSpace leaves no room for a separate
    // buffer per row.
    for (int32_t r = 0; r < n; ++r) {
      const int32_t* row = GenerateHadamard(alloc(), n, r, cache, form);
      if (row == nullptr) {
        // An ASSERT macro cannot be used in a function that returns a value, so the failure is
        // recorded and an empty matrix comes back. Callers that index the result check its size
        // first.
        ADD_FAILURE() << "order " << n << " row " << r << " form " << form;
        return {};
      }
      rows.emplace_back(row, row + n);
    }
    return rows;
  }

  Matrix Rows(int32_t n, char form) {
    // The record ends with this call but its blocks stay live until TearDown, so allocator_.live
    // grows with each use. A test that compares live with a fixed number must not call this first.
    HadamardCache cache{};
    return Rows(n, &cache, form);
  }

  TestAllocator allocator_;
};

// "+-+-" as +1/-1 values; blanks are skipped.
std::vector<int32_t> Signs(const std::string& text) {
  std::vector<int32_t> values;
  for (char c : text) {
    if (c == '+') values.push_back(1);
    if (c == '-') values.push_back(-1);
  }
  return values;
}

// Checks that the rows are n rows of n entries +1/-1 and pairwise
// orthogonal: with a row as a bitset of its -1 entries the inner product of
// two rows is n minus twice the popcount of their XOR.
::testing::AssertionResult IsHadamard(const Matrix& rows, int32_t n) {
  if (static_cast<int32_t>(rows.size()) != n) return ::testing::AssertionFailure() << rows.size() << " rows";
  // Rounds up to whole 64-bit words: n = 12 gives 1, n = 64 gives 1 and n = 68 gives 2.
  const size_t words = (static_cast<size_t>(n) + 63) / 64;
  std::vector<std::vector<uint64_t>> bits(n, std::vector<uint64_t>(words, 0));
  for (int32_t r = 0; r < n; ++r) {
    if (static_cast<int32_t>(rows[r].size()) != n) return ::testing::AssertionFailure() << "row " << r << " length";
    for (int32_t j = 0; j < n; ++j) {
      const int32_t v = rows[r][j];
      // This check has to come before the bit is set: the bitset keeps only the sign, so a 0 or a
      // 3 would otherwise pass for +1.
      if (v != 1 && v != -1) return ::testing::AssertionFailure() << "entry (" << r << ", " << j << ") = " << v;
      if (v < 0) bits[r][j / 64] |= uint64_t{1} << (j % 64);
    }
  }
  for (int32_t a = 0; a < n; ++a) {
    for (int32_t b = a + 1; b < n; ++b) {
      int64_t differ = 0;
      // Example for n = 4: "+-+-" has bits 1 and 3 set (1010) and "++--" has bits 2 and 3 (1100).
      // The XOR is 0110 with popcount 2, and 4 - 2 * 2 = 0, so the rows are orthogonal.
      for (size_t w = 0; w < words; ++w) differ += std::popcount(bits[a][w] ^ bits[b][w]);
      if (n - 2 * differ != 0) {
        return ::testing::AssertionFailure() << "rows " << a << " and " << b << " have inner product " << n - 2 * differ;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Rows must not be empty, since entry 0 is read unchecked. A matrix without rows gives true, so
// the result means something only beside a check of the row count such as IsHadamard.
bool ColumnZeroIsOne(const Matrix& rows) {
  for (const auto& row : rows) {
    if (row[0] != 1) return false;
  }
  return true;
}

// The multiples of 4 up to 1060 that no construction, and no doubling of a
// covered order, reaches.
const std::set<int32_t> kUncovered = {452, 476, 508, 532, 652, 668, 716, 764, 772, 836, 852, 876, 892, 904,
                                      932, 940, 952, 956, 964, 980, 988, 996, 1004, 1012, 1016, 1028, 1036};

TEST_F(HadamardTest, BuildsEveryCoveredOrderUpTo1060AndNothingElse) {
  // One record for the whole search, rebuilt for each order, as the
  // replication set-up uses it.
  HadamardCache cache{};
  int32_t built = 0;
  for (int32_t n = 1; n <= 1060; ++n) {
    const bool covered = n == 1 || n == 2 || (n % 4 == 0 && kUncovered.count(n) == 0);
    // Uncovered orders go through the same record as covered ones, so the test also shows that a
    // refused order does not spoil the record for the next one.
    const int32_t* first = GenerateHadamard(alloc(), n, 0, &cache, 'c');
    if (!covered) {
      EXPECT_EQ(first, nullptr) << "order " << n;
      continue;
    }
    ASSERT_NE(first, nullptr) << "order " << n;
    const Matrix rows = Rows(n, &cache, 'c');
    EXPECT_TRUE(IsHadamard(rows, n)) << "order " << n;
    EXPECT_TRUE(ColumnZeroIsOne(rows)) << "order " << n;
    ++built;
  }
  // Orders 1 and 2, plus the 1060 / 4 = 265 multiples of 4, less the 27 in kUncovered: 240 in all.
  EXPECT_EQ(built, 2 + 265 - 27);
  EXPECT_EQ(cache.errorCode, 0);
  // A refused order is a plain null result and must not be reported as a lack of memory.
  EXPECT_EQ(NoMemoryReports(), 0);
}

TEST_F(HadamardTest, ChoosesTheConstructionByTheFirstRuleThatApplies) {
  struct Case {
    int32_t n;
    int32_t construction;
  };
  // Orders 40 and 96 expect HadamardNone although the generator builds them: the choice looks at
  // direct constructions only, and doubling reaches them from 20 and 12.
  const Case cases[] = {
      {1, HadamardSylvester},     {2, HadamardSylvester},          {3, HadamardNone},
      {0, HadamardNone},          {-4, HadamardNone},              {6, HadamardNone},
      {4, HadamardSylvester},     {1024, HadamardSylvester},       {12, HadamardPaleyOne},
      {48, HadamardPaleyOne},     {28, HadamardPaleyTwo},          {36, HadamardPaleyTwo},
      {40, HadamardNone},         {96, HadamardNone},              {52, HadamardWilliamson},
      {108, HadamardPaleyOne},    {124, HadamardPaleyTwo},         {188, HadamardBackCirculant},
      {268, HadamardBackCirculant}, {356, HadamardBackCirculant},  {340, HadamardPaleyTwoSquare},
      {1060, HadamardPaleyTwoSquare}, {372, HadamardTwelveBlock},  {756, HadamardTwelveBlock},
      {412, HadamardBorderedSymmetric}, {604, HadamardBorderedSymmetric}, {324, HadamardOrder324},
      {428, HadamardGoethalsSeidel}, {452, HadamardNone},
      {10008, HadamardPaleyOne},  // 10007 is prime: odd divisors from 101 are tried
      {10404, HadamardNone},      // 10403 = 101 x 103, 5201 = 7 x 743
  };
  for (const Case& c : cases) {
    // Starts as a non-null pointer, so the null expected below for constructions without a table
    // shows that the call clears it.
    const void* table = &c;
    EXPECT_EQ(ChooseHadamardMethod(c.n, &table), c.construction) << "order " << c.n;
    // Relies on the order of the construction codes: those from HadamardWilliamson upwards come
    // with a stored table, those before it do not. A new code has to be placed to match.
    EXPECT_EQ(table != nullptr, c.construction >= HadamardWilliamson) << "order " << c.n;
  }
  EXPECT_EQ(ChooseHadamardMethod(52, nullptr), HadamardWilliamson);
}

TEST_F(HadamardTest, ProducesTheKnownRows) {
  struct Case {
    int32_t n;
    int32_t row;
    std::string signs;
  };
  // The order 40 case can be worked out by hand: row 20 is row 0 of order 20, "+" and 19 "-",
  // followed by its negation, "-" and 19 "+". Together that is one "+", 20 "-" and 19 "+".
  const Case cases[] = {
      {4, 0, "++++"},
      {4, 1, "+-+-"},
      {4, 2, "++--"},
      {4, 3, "+--+"},
      {12, 0, "+-----------"},
      {12, 1, "++-+---+++-+"},
      {12, 2, "+++-+---+++-"},
      {20, 1, "++-++----+-+-++++--+"},
      {28, 2, "+-+-++--++++--------++++--++"},
      {28, 3, "++--+--++-+--+-+-+-++-+--++-"},
      {40, 20, "+" + std::string(20, '-') + std::string(19, '+')},
      {52, 0, "+----+--+---- ++-+--++--+-+ +---++++++--- +-+--++++--+-"},
  };
  for (const Case& c : cases) {
    const int32_t* row = GenerateHadamard(alloc(), c.n, c.row, nullptr, 'c');
    ASSERT_NE(row, nullptr) << "order " << c.n;
    EXPECT_EQ(std::vector<int32_t>(row, row + c.n), Signs(c.signs)) << "order " << c.n << " row " << c.row;
    // Without a record the caller owns the returned row and has to free it, after the comparison
    // above has copied it.
    AllocatorFree(alloc(), const_cast<int32_t*>(row), -1);
  }
}

// Order 12 in full from its first rows: row r >= 1 is row r-1 with its
// entries 1 .. 11 shifted cyclically one place to the right.
Matrix KnownOrder12() {
  Matrix h(12);
  h[0] = Signs("+-----------");
  h[1] = Signs("++-+---+++-+");
  for (int32_t r = 2; r < 12; ++r) {
    h[r] = h[r - 1];
    // Column 0 stays as copied from the row above, and entry 11 wraps round to entry 1. Reading
    // from h[r - 1] rather than h[r] keeps already shifted entries out of the shift.
    for (int32_t c = 1; c < 12; ++c) h[r][c] = h[r - 1][c == 1 ? 11 : c - 1];
  }
  return h;
}

TEST_F(HadamardTest, Order12FollowsTheCyclicShiftOfItsCore) {
  EXPECT_EQ(Rows(12, 'c'), KnownOrder12());
}

TEST_F(HadamardTest, DoublingIsTheKroneckerProductWithSylvester) {
  // 96 = 8 x 12: entry (r, 12a + j) = (-1)^popcount((r / 12) & a) H12[r mod 12][j].
  const Matrix h12 = KnownOrder12();
  Matrix expected(96, std::vector<int32_t>(96));
  for (int32_t r = 0; r < 96; ++r) {
    for (int32_t a = 0; a < 8; ++a) {
      // For r = 25 and a = 2, 25 / 12 = 2 and 2 & 2 has one bit set, so the sign is -1: columns 24
      // to 35 hold row 25 % 12 = 1 of order 12, negated.
      const int32_t sign = std::popcount(static_cast<uint32_t>((r / 12) & a)) % 2 == 0 ? 1 : -1;
      for (int32_t j = 0; j < 12; ++j) expected[r][12 * a + j] = sign * h12[r % 12][j];
    }
  }
  EXPECT_EQ(Rows(96, 'c'), expected);
}

// Orders that reach every construction, direct and doubled.
const int32_t kEveryConstruction[] = {1, 2, 8, 12, 28, 40, 52, 96, 188, 292, 324, 340, 356,
                                      372, 412, 428, 604, 680, 712, 856, 1060};

TEST_F(HadamardTest, FormsAreRowAndColumnNormalizationsOfTheSameMatrix) {
  for (int32_t n : kEveryConstruction) {
    SCOPED_TRACE("order " + std::to_string(n));
    // Form 'x' is the matrix without normalization, from which the other three forms are predicted
    // below.
    const Matrix raw = Rows(n, 'x');
    ASSERT_TRUE(IsHadamard(raw, n));
    const Matrix byColumn = Rows(n, 'c');
    const Matrix byRow = Rows(n, 'r');
    const Matrix both = Rows(n, 'b');
    ASSERT_EQ(byColumn.size(), size_t(n));
    ASSERT_EQ(byRow.size(), size_t(n));
    ASSERT_EQ(both.size(), size_t(n));
    for (int32_t r = 0; r < n; ++r) {
      for (int32_t j = 0; j < n; ++j) {
        // 'r' multiplies every row by row 0; 'c' negates a row that starts
        // with -1; 'b' does the first, then the second.
        const int32_t rowNormal = raw[r][j] * raw[0][j];
        ASSERT_EQ(byRow[r][j], rowNormal) << r << ", " << j;
        ASSERT_EQ(byColumn[r][j], raw[r][j] * raw[r][0]) << r << ", " << j;
        // After the row normalization row r starts with raw[r][0] * raw[0][0], and multiplying by
        // that sign makes its first entry +1.
        ASSERT_EQ(both[r][j], rowNormal * raw[r][0] * raw[0][0]) << r << ", " << j;
      }
    }
    // Row 0 becomes raw[0][j] squared times raw[0][0] squared, which is 1 in every column.
    EXPECT_EQ(both[0], std::vector<int32_t>(n, 1));
    EXPECT_TRUE(ColumnZeroIsOne(both));
  }
}

TEST_F(HadamardTest, Order340ChangesOnlyRow1UnderTheColumnForm) {
  const Matrix raw = Rows(340, 'x');
  const Matrix byColumn = Rows(340, 'c');
  ASSERT_EQ(raw.size(), 340u);
  ASSERT_EQ(byColumn.size(), 340u);
  EXPECT_EQ(raw[1][0], -1);
  EXPECT_EQ(byColumn[1][0], 1);
  for (int32_t r = 0; r < 340; ++r) {
    if (r != 1) {
      // The column form negates exactly the rows that start with -1, so equality here means that
      // row 1 is the only such row of this order.
      EXPECT_EQ(raw[r], byColumn[r]) << "row " << r;
    }
  }
}

TEST_F(HadamardTest, Order356HasConstantBorderRows) {
  const int32_t corner[4][4] = {{1, 1, 1, 1}, {1, -1, -1, 1}, {-1, -1, 1, 1}, {-1, 1, -1, 1}};
  const int32_t blocks[4][4] = {{1, 1, 1, 1}, {-1, 1, -1, 1}, {-1, 1, 1, -1}, {-1, -1, 1, 1}};
  for (int32_t r = 0; r < 4; ++r) {
    std::vector<int32_t> expected(corner[r], corner[r] + 4);
    // Four corner entries and four constant runs of 88 make up the row: 4 + 4 * 88 = 356.
    for (int32_t c = 0; c < 4; ++c) expected.insert(expected.end(), 88, blocks[r][c]);
    const int32_t* row = GenerateHadamard(alloc(), 356, r, nullptr, 'x');
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::vector<int32_t>(row, row + 356), expected) << "row " << r;
  }
}

TEST_F(HadamardTest, EveryStoredTableGivesAHadamardMatrix) {
  // Includes the tables of orders that a Paley construction reaches first.
  const int32_t stored[] = {52,  92,  100, 108, 116, 124, 132, 148, 156, 164, 172, 180, 204,
                            220, 228, 244, 252, 188, 236, 260, 268, 292, 356, 404, 436, 596,
                            340, 580, 724, 1060, 372, 612, 732, 756, 412, 604, 324, 428};
  for (int32_t n : stored) {
    HadamardCache cache{};
    // The record is filled by hand to get past the generator's choice, which would take a Paley
    // construction for orders such as 108 and 124. The steps depend on each other: the lookup
    // fills sequences, the preparation works from the record, and only then can rows be built.
    cache.baseOrder = n;
    cache.construction = FindStoredHadamard(n, &cache.sequences);
    ASSERT_NE(cache.construction, HadamardNone) << "order " << n;
    ASSERT_EQ(PrepareStoredHadamard(alloc(), &cache), 0);
    Matrix rows(n, std::vector<int32_t>(n, 0));
    for (int32_t r = 0; r < n; ++r) BuildStoredHadamardRow(&cache, r, rows[r].data());
    EXPECT_TRUE(IsHadamard(rows, n)) << "order " << n << ", construction " << cache.construction;
  }
}

TEST_F(HadamardTest, WholeMatrixIsTheRowsInOrder) {
  for (int32_t n : kEveryConstruction) {
    for (char form : {'c', 'r'}) {
      // Taken afresh each round, because the Rows call further down leaves the blocks of its own
      // record live.
      const int64_t liveBefore = allocator_.live;
      // Row number -1 asks for the whole matrix in one block, with row r at entries r * n to (r +
      // 1) * n - 1.
      const int32_t* matrix = GenerateHadamard(alloc(), n, -1, nullptr, form);
      ASSERT_NE(matrix, nullptr) << "order " << n;
      EXPECT_EQ(allocator_.live, liveBefore + 1) << "order " << n << ": only the result stays";
      const Matrix rows = Rows(n, form);
      ASSERT_EQ(rows.size(), size_t(n));
      for (int32_t r = 0; r < n; ++r) {
        ASSERT_EQ(std::vector<int32_t>(matrix + int64_t{r} * n, matrix + int64_t{r + 1} * n), rows[r])
            << "order " << n << " form " << form << " row " << r;
      }
      AllocatorFree(alloc(), const_cast<int32_t*>(matrix), -1);
    }
  }
}

TEST_F(HadamardTest, WholeMatrixThroughARecordThatServedRows) {
  for (int32_t n : {52, 96}) {
    HadamardCache cache{};
    const Matrix rows = Rows(n, &cache, 'c');
    const int32_t* matrix = GenerateHadamard(alloc(), n, -1, &cache, 'c');
    ASSERT_NE(matrix, nullptr);
    for (int32_t r = 0; r < n; ++r) {
      ASSERT_EQ(std::vector<int32_t>(matrix + int64_t{r} * n, matrix + int64_t{r + 1} * n), rows[r]) << r;
    }
    // The request for the whole matrix must leave the record able to serve single rows again. 52
    // covers a direct construction and 96 a doubled one.
    EXPECT_EQ(Rows(n, &cache, 'c'), rows);
  }
}

TEST_F(HadamardTest, SingleRowsWithoutARecordLeaveOnlyTheResult) {
  for (int32_t n : kEveryConstruction) {
    const int32_t* row = GenerateHadamard(alloc(), n, n - 1, nullptr, 'b');
    ASSERT_NE(row, nullptr) << "order " << n;
    // The count can be exact because nothing here goes through a record and each result is freed
    // before the next order.
    EXPECT_EQ(allocator_.live, 1) << "order " << n;
    AllocatorFree(alloc(), const_cast<int32_t*>(row), -1);
  }
}

TEST_F(HadamardTest, RefusesRowsOutsideTheOrderAndOversizedMatrices) {
  HadamardCache cache{};
  struct Case {
    int32_t n;
    int32_t row;
  };
  // 46341 is the first order whose square, 2147488281, exceeds INT32_MAX (2147483647). It is no
  // multiple of 4 and would be refused anyway, so 46344, which is one, is tried as well.
  const Case cases[] = {{12, 12}, {12, 13}, {1, 1}, {46341, -1}, {46344, -1}, {0, -1}, {-8, -1}, {0, 0}, {452, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(GenerateHadamard(alloc(), c.n, c.row, &cache, 'c'), nullptr) << c.n << ", " << c.row;
    EXPECT_EQ(GenerateHadamard(alloc(), c.n, c.row, nullptr, 'c'), nullptr) << c.n << ", " << c.row;
  }
  // The refusals have to come before any allocation, and they leave the record's error code alone.
  EXPECT_EQ(allocator_.requests, 0);
  EXPECT_EQ(cache.errorCode, 0);
  // Row requests have no such limit.
  EXPECT_NE(GenerateHadamard(alloc(), 46352, 46351, &cache, 'c'), nullptr);  // 46351 is prime
}

TEST_F(HadamardTest, LargeOrdersGiveOrthogonalRowsInLinearSpace) {
  // Paley I (1000003 prime), Paley II (500009 prime), and 2000008 doubled
  // from 1000004.
  for (int32_t n : {1000004, 1000020, 2000008}) {
    SCOPED_TRACE("order " + std::to_string(n));
    HadamardCache cache{};
    // The picks lie at both ends and on either side of n / 2, where a doubled matrix passes from
    // its first block of rows to its second. Rows 3 and n / 2 + 3 of order 2000008 come from the
    // same row of order 1000004.
    const int32_t picks[] = {0, 1, 2, 3, n / 2 - 1, n / 2, n / 2 + 3, n - 2, n - 1};
    Matrix rows;
    for (int32_t r : picks) {
      const int32_t* row = GenerateHadamard(alloc(), n, r, &cache, 'c');
      ASSERT_NE(row, nullptr);
      rows.emplace_back(row, row + n);
    }
    // Nine separate rows of 4-byte entries would take 36 * n bytes, so staying below 16 * n
    // requires the storage to be reused from row to row.
    EXPECT_LT(allocator_.bytesRequested, 16 * int64_t{n});
    for (size_t a = 0; a < rows.size(); ++a) {
      EXPECT_EQ(rows[a][0], 1);
      for (size_t b = a + 1; b < rows.size(); ++b) {
        int64_t dot = 0;
        for (int32_t j = 0; j < n; ++j) dot += rows[a][j] * rows[b][j];
        EXPECT_EQ(dot, 0) << "rows " << picks[a] << " and " << picks[b];
      }
    }
    // The bound is per order, so the total starts again from 0.
    allocator_.bytesRequested = 0;
  }
}

TEST_F(HadamardTest, AllocationFailureLeaves116AndARecordThatStillWorks) {
  for (int32_t n : {12, 28, 40, 52, 96, 340, 372, 412, 680}) {
    for (char form : {'c', 'b'}) {
      const Matrix expected = Rows(n, form);
      // Fails each request of the call in turn and ends at the first failAt the call never
      // reaches. A call that makes 3 requests fails for 0, 1 and 2 and succeeds at 3.
      for (int64_t failAt = 0;; ++failAt) {
        SCOPED_TRACE("order " + std::to_string(n) + " form " + form + " failing request " + std::to_string(failAt));
        HadamardCache cache{};
        // Rows above made requests of its own; the reset makes failAt count from the start of the
        // call under test.
        allocator_.requests = 0;
        allocator_.failAt = failAt;
        // Leaves only this round's reports in the log, so exactly one can be expected below.
        host_.clearStepLog();
        const int32_t* row = GenerateHadamard(alloc(), n, 1, &cache, form);
        // Switched off at once, so that the later Rows call cannot run into the chosen request
        // number.
        allocator_.failAt = -1;
        if (row != nullptr) {
          EXPECT_EQ(cache.errorCode, 0);
          break;
        }
        EXPECT_EQ(cache.errorCode, HadamardNoMemory);
        // Has to be an ASSERT, since the next line reads the first reported size.
        ASSERT_EQ(NoMemoryReports(), 1);
        EXPECT_GT(NoMemoryBytes()[0], 0);
        // The same record serves the order once memory is back, and keeps
        // the error code.
        EXPECT_EQ(Rows(n, &cache, form), expected);
        EXPECT_EQ(cache.errorCode, HadamardNoMemory);
      }
    }
  }
}

TEST_F(HadamardTest, AllocationFailureWithoutARecordReleasesEverything) {
  for (int32_t n : {12, 52, 96, 412}) {
    for (int32_t row : {1, -1}) {
      for (int64_t failAt = 0;; ++failAt) {
        allocator_.requests = 0;
        allocator_.failAt = failAt;
        const int32_t* result = GenerateHadamard(alloc(), n, row, nullptr, 'r');
        allocator_.failAt = -1;
        if (result != nullptr) {
          AllocatorFree(alloc(), const_cast<int32_t*>(result), -1);
          break;
        }
        // Each successful result is freed before its loop ends, so any live block here was left
        // behind by the failed call.
        EXPECT_EQ(allocator_.live, 0) << "order " << n << " row " << row << " failing request " << failAt;
      }
    }
  }
}

// A replicate reads the entries of its strata only: the leading entries of
// a row, in every construction, direct and doubled, and every form, are
// those of the whole row, through one record that serves rows of both kinds.
TEST_F(HadamardTest, LeadingEntriesAreThoseOfTheWholeRow) {
  for (const int32_t n : kEveryConstruction) {
    for (const char form : {'c', 'r', 'b', 'x'}) {
      HadamardCache cache{};
      // n / 2 + 1 reaches one entry into the second half of a doubled row. For small orders some
      // widths repeat or fall outside 1 to n, as n - 1 = 0 does for n = 1, and the check in the
      // loop skips the latter.
      const int32_t widths[] = {1, 2, 3, 5, 13, n / 2 + 1, n - 1, n};
      // Every row up to order 100, every seventh row above it.
      for (int32_t r = 0; r < n; r += n <= 100 ? 1 : 7) {
        // The reference row is made without a record, so the record under test cannot influence
        // what it is compared with.
        const int32_t* whole = GenerateHadamard(alloc(), n, r, nullptr, form);
        ASSERT_NE(whole, nullptr) << n;
        const std::vector<int32_t> expected(whole, whole + n);
        AllocatorFree(alloc(), const_cast<int32_t*>(whole), -1);
        for (const int32_t columns : widths) {
          if (columns < 1 || columns > n) continue;
          const int32_t* row = GenerateHadamardLeading(alloc(), n, r, columns, &cache, form);
          ASSERT_NE(row, nullptr) << n << ", " << r << ", " << columns;
          EXPECT_EQ(std::vector<int32_t>(row, row + columns),
                    std::vector<int32_t>(expected.begin(), expected.begin() + columns))
              << "order " << n << " row " << r << " columns " << columns << " form " << form;
        }
      }
    }
  }
}

TEST_F(HadamardTest, LeadingEntriesOfTheLargestOrderAreSylvestersEntries) {
  // Order 2^20: entry (r, j) is -1 to the parity of the bits r and j share.
  HadamardCache cache{};
  for (const int32_t r : {0, 1, 777777, (1 << 20) - 1}) {
    const int32_t* row = GenerateHadamardLeading(alloc(), 1 << 20, r, 9, &cache, 'c');
    ASSERT_NE(row, nullptr);
    for (int32_t j = 0; j < 9; ++j) {
      // With j below 9 only the low four bits of r matter. 777777 ends in 0001, so its row starts
      // "+-+-+-+-+"; the last row ends in 1111, so j = 7 shares three bits and gives -1, while j =
      // 3 shares two and gives +1.
      EXPECT_EQ(row[j], std::popcount(static_cast<uint32_t>(r & j)) % 2 == 0 ? 1 : -1) << r << ", " << j;
    }
  }
}

TEST_F(HadamardTest, RecordFollowsTheOrderAsked) {
  const Matrix h12 = Rows(12, 'c');
  const Matrix h40 = Rows(40, 'c');
  HadamardCache cache{};
  EXPECT_EQ(Rows(12, &cache, 'c'), h12);
  EXPECT_EQ(Rows(40, &cache, 'c'), h40);
  // Order 40 is held as its base order 20, doubled once when a row is built.
  EXPECT_EQ(cache.baseOrder, 20);
  // Going back to 12 shows that the record is rebuilt on every change of order, not only on the
  // first.
  EXPECT_EQ(Rows(12, &cache, 'c'), h12);
  EXPECT_EQ(cache.orderAsked, 12);
}

TEST(ComputeModulo, GivesTheResidueInZeroToB) {
  struct Case {
    int32_t a;
    int32_t b;
    int32_t expected;
  };
  // The negative cases differ from the % operator, which truncates towards zero: -7 % 3 is -1,
  // while the residue wanted is 2. INT32_MIN is 3 * -715827883 + 1, hence 1, and it must be
  // handled without negating it, which would overflow.
  const Case cases[] = {
      {7, 3, 1},  {-7, 3, 2}, {-6, 3, 0}, {0, 5, 0},  {-1, 7, 6},
      {5, 2, 1},  {-3, 2, 1}, {-4, 2, 0}, {INT32_MIN, 3, 1}, {INT32_MIN, 2, 0},
      {INT32_MAX, 10, 7},
  };
  for (const Case& c : cases) EXPECT_EQ(ComputeModulo(c.a, c.b), c.expected) << c.a << " mod " << c.b;
}

}  // namespace
