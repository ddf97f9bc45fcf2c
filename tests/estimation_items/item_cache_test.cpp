// The fitted-model item cache over a small weighted data set: the
// cross-product pass, the in-order sweep with its aliased column, the
// response blocks, the Cholesky pair, the linear functions, the list
// management and the failures.
//
// Expected values come from a direct computation over the same rows in this
// file: weighted sums of products, and a Gauss-Jordan solve of the normal
// equations of the full-rank design (intercept, a=p, a=q, x).
#include <cmath>
#include <cstring>
#include <vector>

#include "design/levelization.h"
#include "tests/support/design_fixture.h"
#include "estimation/item_cache.h"
#include "estimation/item_producers.h"
#include "estimation/shifted_columns.h"
#include "model/model_description.h"
#include "qax/host.h"
#include "tests/support/model_fixture.h"
#include "tests/support/dense_inverse.h"

namespace {

// One observation of the data set. The level numbers stand for the letters in column a of kData,
// so 0, 1 and 2 have to agree with p, q and r there.
struct Row {
  double y1, y2, w;
  int level;  // 0 p, 1 q, 2 r
  double x;
};

// These rows and the text in kData are the same eight observations typed twice. A change to one
// needs the same change in the other, and the sums worked by hand in the tests (2.75, 52.0,
// 193.1875) depend on them too.
const Row kRows[] = {
    {1, 2, 1, 0, 0.5},   {2, 1, 2, 1, 1.5}, {3, 5, 1, 0, 2},    {4, 3, 1.5, 1, 1},
    {5, 4, 0.5, 2, 3},   {6, 8, 1, 2, 2.5}, {7, 6, 2, 1, 0.25}, {2.5, 1, 0.75, 0, 4},
};

constexpr const char* kData =
    "y1,y2,w,a,x\n"
    "1,2,1,p,0.5\n"
    "2,1,2,q,1.5\n"
    "3,5,1,p,2\n"
    "4,3,1.5,q,1\n"
    "5,4,0.5,r,3\n"
    "6,8,1,r,2.5\n"
    "7,6,2,q,0.25\n"
    "2.5,1,0.75,p,4\n";

using Matrix = std::vector<std::vector<double>>;

// The design row of the model 1 + a + x: intercept, one indicator per level
// of a (p, q, r), x; the reduced row leaves out the indicator of r.
std::vector<double> FullRow(const Row& r) {
  // The second observation, level q with x 1.5, gives (1, 0, 1, 0, 1.5). The three indicators add
  // up to the intercept, so these five columns have rank 4 and X'WX has no ordinary inverse.
  return {1.0, r.level == 0 ? 1.0 : 0.0, r.level == 1 ? 1.0 : 0.0, r.level == 2 ? 1.0 : 0.0, r.x};
}
// Without the indicator of r the four columns are independent, which is what lets SolveFit invert
// their cross-products. An observation of level r with x 3 gives (1, 0, 0, 3).
std::vector<double> ReducedRow(const Row& r) { return {1.0, r.level == 0 ? 1.0 : 0.0, r.level == 1 ? 1.0 : 0.0, r.x}; }

// The weighted sums of products of [design row, y1, y2], weights at or
// below the threshold taken as 0.
// Design rows that column maps make of the full row.
std::vector<double> MergedRow(const Row& r) { return {1.0, r.level == 0 ? 1.0 : 0.0, r.level != 0 ? 1.0 : 0.0, r.x}; }
// Two source columns that map to one target add up: an observation of level p holds 1 + 1 = 2 in
// the first column, one of q or r holds 1.
std::vector<double> SummedRow(const Row& r) {
  return {1.0 + (r.level == 0 ? 1.0 : 0.0), r.level == 1 ? 1.0 : 0.0, r.x};
}
// The intercept moves to second place and the indicator of p to first, so the sums are those of
// ReducedRow with two rows and two columns exchanged.
std::vector<double> SwappedRow(const Row& r) { return {r.level == 0 ? 1.0 : 0.0, 1.0, r.level == 1 ? 1.0 : 0.0, r.x}; }

using RowFn = std::vector<double> (*)(const Row&);

// Both responses are appended to the design row, so one pass yields X'WX, X'WY and Y'WY together.
// The design columns come first and y1 and y2 take the last two places, which SolveFit and the
// tests index by.
Matrix Sscp(RowFn design, double threshold = 0.0) {
  Matrix s;
  for (const Row& r : kRows) {
    std::vector<double> v = design(r);
    v.push_back(r.y1);
    v.push_back(r.y2);
    // The size comes from the first row because the designs differ in width: the full row gives
    // order 7, the reduced one 6, the summed one 5.
    if (s.empty()) s.assign(v.size(), std::vector<double>(v.size(), 0.0));
    // The comparison includes equality: with a threshold of 0.5 the observation of weight 0.5
    // drops out as well.
    const double w = r.w <= threshold ? 0.0 : r.w;
    for (size_t i = 0; i < v.size(); ++i) {
      // Both triangles are filled, so callers may index the result as [i][j] in either order.
      for (size_t j = 0; j < v.size(); ++j) s[i][j] += w * v[i] * v[j];
    }
  }
  return s;
}
// The choice by a bool is an exact match for this overload, while a RowFn such as Case::design
// selects the one above.
Matrix Sscp(bool reduced, double threshold = 0.0) { return Sscp(reduced ? &ReducedRow : &FullRow, threshold); }

Matrix Inverse(const Matrix& a) { return test_support::InvertDense(a); }

// The weighted least-squares fit of both responses on the reduced design,
// with the generalized inverse and coefficients laid out on the five
// columns of the full design (column 3, the level r, aliased: zero).
struct Fit {
  Matrix g;               // 5 x 5
  Matrix b;               // 2 x 5
  double rss[2][2]{};     // residual weighted sums of squares and products
  double raw[2][2]{};     // uncorrected weighted sums
};

// Solves the normal equations on the four independent columns, then spreads the result over the
// five full columns. The weights are taken as they stand, with no threshold, so the result fits
// only tests that leave the threshold at its default.
Fit SolveFit() {
  const Matrix s = Sscp(true);
  Matrix xtx(4, std::vector<double>(4));
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) xtx[i][j] = s[i][j];
  }
  const Matrix inv = Inverse(xtx);
  // Places of the reduced columns in the full design: reduced column 3, x, goes to full column 4.
  // Full column 3 is not listed and keeps the zeros from assign.
  const int full[4] = {0, 1, 2, 4};
  Fit fit;
  fit.g.assign(5, std::vector<double>(5, 0.0));
  fit.b.assign(2, std::vector<double>(5, 0.0));
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) fit.g[full[i]][full[j]] = inv[i][j];
  }
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 4; ++i) {
      double sum = 0;
      // Columns 4 and 5 of s hold X'WY for y1 and y2, since the reduced design takes columns 0 to
      // 3.
      for (int j = 0; j < 4; ++j) sum += inv[i][j] * s[j][4 + k];
      fit.b[k][full[i]] = sum;
    }
  }
  for (const Row& r : kRows) {
    const std::vector<double> x = FullRow(r);
    double e[2] = {r.y1, r.y2};
    const double y[2] = {r.y1, r.y2};
    for (int k = 0; k < 2; ++k) {
      // The full row can be used here because the coefficient of level r is zero, so the fitted
      // value equals the one on the reduced design.
      for (int i = 0; i < 5; ++i) e[k] -= x[i] * fit.b[k][i];
    }
    for (int k = 0; k < 2; ++k) {
      for (int l = 0; l < 2; ++l) {
        fit.rss[k][l] += r.w * e[k] * e[l];
        fit.raw[k][l] += r.w * y[k] * y[l];
      }
    }
  }
  return fit;
}

// Reads a symmetric matrix stored as its lower triangle, row by row. Row i begins after i (i + 1)
// / 2 elements, so (5, 4) is element 15 + 4 = 19; the swap makes (4, 5) read the same element.
double Packed(const double* a, int i, int j) {
  if (i < j) std::swap(i, j);
  return a[i * (i + 1) / 2 + j];
}

// The tolerance is absolute near zero and relative for large values: an expected 0 allows 1e-10,
// an expected 193.1875 about 1.9e-8.
double Near(double expected) { return 1e-10 * (1.0 + std::fabs(expected)); }

// The model y1 y2 = a x (with intercept) over kData, CLASS a, WEIGHT w,
// built as the statement processing would build it, then levelized.
class ItemCacheTest : public DesignHostTest {
 protected:
  void SetUp() override {
    DesignHostTest::SetUp();
    reader_ = Open("items", kData);
    model_.Build(reader_,
                 {.responses = {"y1", "y2"},
                  .weights = {"w"},
                  .classes = {"a"},
                  .covariates = {"x"},
                  .effects = {{"", {}, {"a"}}, {"", {"x"}}}},
                 Pool());
    // The levelization has to succeed before the column count means anything: intercept, three
    // levels of a and x make the 5 columns that the tests index by number.
    ASSERT_EQ(zlev(&dc_), ZlevDone);
    ASSERT_EQ(md_.designColumnCount, 5u);
    RegisterModelItemProducers(&dc_);
  }
  void TearDown() override {
    // The items go first, while the pass pool is still there; blocks that the tests file come from
    // that pool, and the next call is told to destroy it.
    RequestModelItem(&dc_, FreeModelItems);
    FreeDesignContext(&dc_, FreeEffectTables | FreePassArrays | FreeCallbacks | ClearItemCache | FreeBindings |
                                DestroyPassPool);
    // Read after the context has been released and before the base class takes the host down, so
    // an entry left bound by a test or by a repeated registration shows up here.
    EXPECT_EQ(host_.liveCallbacks(), 0) << "every callback entry is released";
    DesignHostTest::TearDown();
  }

  const double* Item(uint32_t code) { return static_cast<const double*>(RequestModelItem(&dc_, code)); }
  // The index picks a response: 0 or 1 gives a pointer to that response's part of the block, and a
  // negative one gives the start of the whole block.
  const double* Item(uint32_t code, int32_t index) {
    return static_cast<const double*>(RequestModelItem(&dc_, code, index));
  }
  // Counts the entries of the linked list, so tests can tell a request that filed something from
  // one that did not.
  int ItemCount() const {
    int n = 0;
    for (const ModelItem* i = dc_.itemCache.modelItems; i != nullptr; i = i->next) ++n;
    return n;
  }
  // Compares the lower triangle only, as that is all the packed block holds. A null block ends
  // this helper and not the calling test, so a test that reads the block itself needs its own
  // check.
  void ExpectPackedEquals(const double* actual, const Matrix& expected, const char* what) {
    ASSERT_NE(actual, nullptr) << what;
    for (int i = 0; i < static_cast<int>(expected.size()); ++i) {
      for (int j = 0; j <= i; ++j) {
        EXPECT_NEAR(Packed(actual, i, j), expected[i][j], Near(expected[i][j]))
            << what << " (" << i << ", " << j << ")";
      }
    }
  }

  HostReader* reader_ = nullptr;
  test_support::ModelFixture model_;
  // These references are shorthand for parts of model_, so a test that sets a flag or a threshold
  // through them changes the model that the requests see.
  ModelDescription& md_ = model_.md;
  DesignEnvironment& environment_ = model_.environment;
  DesignContext& dc_ = model_.dc;
};

TEST_F(ItemCacheTest, CrossProductsOfTheClassAndCovariateModel) {
  const double* cross = Item(ItemCrossProducts);
  EXPECT_EQ(dc_.itemCache.fitColumnCount, 5);
  ExpectPackedEquals(cross, Sscp(false), "X'WX, X'WY, Y'WY");
  // By hand: the weight of level p is 1 + 1 + 0.75, sum w x y1 = 0.5 + 6 + 6
  // + 6 + 7.5 + 15 + 3.5 + 7.5.
  EXPECT_DOUBLE_EQ(Packed(cross, 1, 1), 2.75);
  // Element (5, 4) pairs y1 with x: the responses follow the five design columns, so y1 is column
  // 5 and x column 4.
  EXPECT_DOUBLE_EQ(Packed(cross, 5, 4), 52.0);
  EXPECT_EQ(dc_.observationCount, 8u);
  EXPECT_EQ(Item(ItemCrossProducts), cross) << "a later request returns the filed item";
}

TEST_F(ItemCacheTest, DenseRowsGiveTheSameCrossProducts) {
  // The flag has to be set before the first request, because a filed item is returned without a
  // new pass. It changes how the pass sees its rows, and the sums must stay those of the full
  // five-column design.
  md_.modelFlags |= ModelFullRank;
  ExpectPackedEquals(Item(ItemCrossProducts), Sscp(false), "dense rows");
  EXPECT_EQ(dc_.observationCount, 8u);
}

TEST_F(ItemCacheTest, ProducersRunDirectlyWithoutBoundSlots) {
  // The slot is taken by reference so that setting it to null reaches the context. The entry is
  // freed first, or the live count read below would still include it.
  for (HostCallback*& slot : dc_.itemCache.itemProducers) {
    ASSERT_NE(slot, nullptr);
    HostFreeCallback(slot);
    slot = nullptr;
  }
  ExpectPackedEquals(Item(ItemCrossProducts), Sscp(false), "unbound producers");
  const int before = host_.liveCallbacks();
  RegisterModelItemProducers(&dc_);
  RegisterModelItemProducers(&dc_);
  // Six producers are bound, and two registrations in a row must add 6 entries and not 12: the
  // second one releases what the first one made.
  EXPECT_EQ(host_.liveCallbacks(), before + 6) << "binding again replaces the entries";
}

TEST_F(ItemCacheTest, WeightAtTheThresholdCountsAsZero) {
  dc_.itemCache.weightThreshold = 0.5;  // the weight of the fifth observation (level r)
  const double* cross = Item(ItemCrossProducts);
  ExpectPackedEquals(cross, Sscp(false, 0.5), "threshold 0.5");
  // Level r has the weights 0.5 and 1. The first equals the threshold and counts as zero, so the
  // diagonal element drops from 1.5 to 1.
  EXPECT_DOUBLE_EQ(Packed(cross, 3, 3), 1.0) << "level r keeps only the observation of weight 1";
}

TEST_F(ItemCacheTest, EstimatesWithTheAliasedLastLevel) {
  const Fit fit = SolveFit();
  const double* b = Item(ItemEstimates, -1);
  ASSERT_NE(b, nullptr);
  for (int k = 0; k < 2; ++k) {
    // The block holds one row of five coefficients per response, so y2's coefficient for x is
    // element 1 * 5 + 4 = 9.
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(b[k * 5 + i], fit.b[k][i], Near(fit.b[k][i])) << k << " " << i;
    EXPECT_EQ(b[k * 5 + 3], 0.0) << "the aliased level r";
  }
  EXPECT_EQ(Item(ItemEstimates, 1), b + 5) << "index 1: the second response's row";
  // Any negative index means the whole block, not just -1.
  EXPECT_EQ(Item(ItemEstimates, -7), b);

  const double* swept = Item(ItemSweptCrossProducts);
  for (int i = 0; i < 5; ++i) {
    // Only the leading 5 by 5 part is compared here; after the sweep it holds the generalized
    // inverse, with zeros in the row and column of level r.
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(Packed(swept, i, j), fit.g[i][j], Near(fit.g[i][j])) << i << " " << j;
  }

  const auto* record = static_cast<const EstimabilityRecord*>(RequestModelItem(&dc_, ItemSweepRecord));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->model, &md_);
  EXPECT_EQ(record->tolerance, 1e-08);
  // Seven flags for five columns and two responses. Column 3 is dependent on the three before it
  // when the sweep reaches it, so it is passed over, and the responses are not pivots.
  const int32_t pivots[7] = {1, 1, 1, 0, 1, 0, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(record->pivotSwept[i], pivots[i]) << i;
  // Level r = intercept - p - q: column 3 of the generator holds (1, -1, -1).
  const double generator[5][5] = {
      {1, 0, 0, 1, 0}, {0, 1, 0, -1, 0}, {0, 0, 1, -1, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 1}};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(record->generator[i * 5 + j], generator[i][j], 1e-12) << i << " " << j;
  }
}

TEST_F(ItemCacheTest, ResponseBlocks) {
  const Fit fit = SolveFit();
  const double* residual = Item(ItemResidualSscp, -1);
  const double* raw = Item(ItemRawResponseSscp, -1);
  const double* model = Item(ItemModelSscp, -1);
  ASSERT_NE(residual, nullptr);
  ASSERT_NE(raw, nullptr);
  ASSERT_NE(model, nullptr);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j <= i; ++j) {
      // The residual is what remains after most of the raw sum has been taken away, so its
      // rounding error follows the size of the raw sum and the tolerance is taken from that.
      EXPECT_NEAR(Packed(residual, i, j), fit.rss[i][j], Near(fit.raw[i][j])) << i << " " << j;
      EXPECT_NEAR(Packed(raw, i, j), fit.raw[i][j], Near(fit.raw[i][j])) << i << " " << j;
      EXPECT_NEAR(Packed(model, i, j), fit.raw[i][j] - fit.rss[i][j], Near(fit.raw[i][j])) << i << " " << j;
    }
  }
  // By hand: sum w y1^2 = 1 + 8 + 9 + 24 + 12.5 + 36 + 98 + 4.6875.
  EXPECT_DOUBLE_EQ(raw[0], 193.1875);
  // The packed 2 by 2 block holds (0, 0), (1, 0), (1, 1), so the second diagonal element lies at
  // offset 2.
  EXPECT_EQ(Item(ItemRawResponseSscp, 1), raw + 2) << "the diagonal element (1, 1)";
  EXPECT_EQ(Item(ItemModelSscp, 1), model + 2);
}

TEST_F(ItemCacheTest, SweepRecordBesideAFiledSweptMatrix) {
  // Request 1 files item 12 with it; an item 1 without item 12 is one that
  // a caller filed.
  ASSERT_NE(Item(ItemCrossProducts), nullptr);
  // Order 7 packed takes 7 * 8 / 2 = 28 elements. The block comes from the pass allocator because
  // the cache releases a filed block itself.
  auto* filed = static_cast<double*>(AllocatorAlloc(environment_.passAllocator, 28 * sizeof(double), AllocZeroed));
  // These values are no sweep of anything, so a record derived from them, or a write into them,
  // would be noticed below.
  for (int e = 0; e < 28; ++e) filed[e] = 100.0 + e;
  RequestModelItem(&dc_, StoreModelItem, static_cast<uint32_t>(ItemSweptCrossProducts), filed);
  // Counted after the store, so the filed block and its entry are already in the base figure.
  const int64_t blocks = host_.memory().liveBlocks();
  const auto* record = static_cast<const EstimabilityRecord*>(RequestModelItem(&dc_, ItemSweepRecord));
  ASSERT_NE(record, nullptr);
  const int32_t swept[5] = {1, 1, 1, 0, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(record->pivotSwept[i], swept[i]) << i;
  EXPECT_NEAR(record->generator[2 * 5 + 3], -1.0, 1e-12);
  for (int e = 0; e < 28; ++e) EXPECT_EQ(filed[e], 100.0 + e) << "item 1 stays as it was";
  EXPECT_EQ(Item(ItemSweptCrossProducts), filed);
  // The 15 are 4 for the sweep record (entry, record, two blocks), 2 for the shifted sweep and 9
  // for the map back (entry, record, seven arrays). A leaked working copy would make it 16.
  EXPECT_EQ(host_.memory().liveBlocks(), blocks + 15)
      << "entry, record and its two blocks, the shifted sweep's entry and block, the map back's entry, record and "
         "seven arrays; the copy is released";
}

TEST_F(ItemCacheTest, ColumnMapDropsAndRenumbersColumns) {
  // Columns counted from 1; an entry below 1 drops the column (level r).
  int32_t map[5] = {1, 2, 3, 0, 4};
  // The map must be in place before the first request, since the pass applies it while forming the
  // sums and files the result.
  dc_.itemCache.columnMap = map;
  ExpectPackedEquals(Item(ItemCrossProducts), Sscp(true), "mapped");
  EXPECT_EQ(dc_.itemCache.fitColumnCount, 4);
  const Fit fit = SolveFit();
  const double* b = Item(ItemEstimates, 1);
  const int full[4] = {0, 1, 2, 4};
  // With four columns left, y2's row starts after four coefficients, and b[3] is the coefficient
  // of x, which the fit keeps in full column 4.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(b[i], fit.b[1][full[i]], Near(fit.b[1][full[i]])) << i;
  const auto* record = static_cast<const EstimabilityRecord*>(RequestModelItem(&dc_, ItemSweepRecord));
  // With level r gone nothing is aliased, so the four remaining columns are all swept.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(record->pivotSwept[i], 1) << i;

}

TEST_F(ItemCacheTest, ColumnMapsOnLevelAndDenseRows) {
  struct Case {
    // Target column for each of the five design columns, counted from 1. Equal targets are added
    // together, and 0 or a negative number drops the column.
    int32_t map[5];
    // Builds by hand the row that the map should produce, so that Sscp gives the expected sums.
    RowFn design;
    int32_t columns;
    const char* what;
  };
  const Case cases[] = {
      {{1, 2, 3, -1, 4}, &ReducedRow, 4, "level r dropped"},
      {{1, 2, 3, 3, 4}, &MergedRow, 4, "levels q and r merged"},
      {{1, 1, 2, 0, 3}, &SummedRow, 3, "intercept and level p, two effects, summed"},
      {{2, 1, 3, 0, 4}, &SwappedRow, 4, "intercept and level p swapped"},
  };
  for (const Case& c : cases) {
    int32_t map[5];
    std::memcpy(map, c.map, sizeof map);
    dc_.itemCache.columnMap = map;
    for (bool dense : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (dense ? ", dense rows" : ", level rows"));
      // Each run has to start from an empty list, or the request would return the sums of the
      // previous map or row form.
      RequestModelItem(&dc_, FreeModelItems);
      md_.modelFlags = dense ? (ModelNoStandardize | ModelFullRank) : ModelNoStandardize;
      ExpectPackedEquals(Item(ItemCrossProducts), Sscp(c.design), c.what);
      EXPECT_EQ(dc_.itemCache.fitColumnCount, c.columns);
    }
  }
}

TEST_F(ItemCacheTest, AllNegativeColumnMapLeavesTheResponsesAlone) {
  int32_t map[5] = {-1, -1, -1, -1, -1};
  dc_.itemCache.columnMap = map;
  const double* cross = Item(ItemCrossProducts);
  EXPECT_EQ(dc_.itemCache.fitColumnCount, 0);
  const Matrix s = Sscp(false);
  ASSERT_NE(cross, nullptr);
  // With no design column left the responses start the packed block, so cross[0] to cross[2] are
  // (y1, y1), (y2, y1) and (y2, y2). In the full sums those are rows 5 and 6.
  EXPECT_NEAR(cross[0], s[5][5], Near(s[5][5]));
  EXPECT_NEAR(cross[1], s[6][5], Near(s[6][5]));
  EXPECT_NEAR(cross[2], s[6][6], Near(s[6][6]));
}

TEST_F(ItemCacheTest, CholeskyFactorAndItsInverse) {
  int32_t map[5] = {1, 2, 3, -1, 4};
  dc_.itemCache.columnMap = map;
  const double* cross = Item(ItemCrossProducts);
  const double* factor = Item(ItemCholeskyFactor);
  const double* inverse = Item(ItemFactorInverse);
  ASSERT_NE(factor, nullptr);
  ASSERT_NE(inverse, nullptr);
  // Four mapped columns plus two responses. Dropping level r leaves the matrix of full rank, so
  // the factor has an inverse to test.
  const int n = 6, q = 4;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      double sum = 0;
      // The sum stops at j because the factor is lower triangular: row j has nothing beyond its
      // diagonal.
      for (int k = 0; k <= j; ++k) sum += factor[i * (i + 1) / 2 + k] * factor[j * (j + 1) / 2 + k];
      EXPECT_NEAR(sum, Packed(cross, i, j), Near(Packed(cross, i, j))) << "F F' at " << i << " " << j;
    }
  }
  for (int i = 0; i < q; ++i) {
    for (int j = 0; j <= i; ++j) {
      double sum = 0;
      // Both matrices are lower triangular, so only the terms from k = j to k = i can differ from
      // zero.
      for (int k = j; k <= i; ++k) sum += inverse[i * (i + 1) / 2 + k] * factor[k * (k + 1) / 2 + j];
      EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-10) << "inverse times factor at " << i << " " << j;
    }
  }
  // Only the leading 4 by 4 block is inverted. Elements 10 to 20, the two response rows, are
  // carried over from the factor unchanged.
  for (int e = q * (q + 1) / 2; e < n * (n + 1) / 2; ++e) EXPECT_EQ(inverse[e], factor[e]) << "response rows";
}

TEST_F(ItemCacheTest, CholeskyFactorOfTheAliasedModel) {
  const double* cross = Item(ItemCrossProducts);
  const double* factor = Item(ItemCholeskyFactor);
  ASSERT_NE(factor, nullptr);
  // Element 6 + 3 = 9 is the diagonal of column 3. Nothing of level r is left once the intercept,
  // p and q are accounted for, and the factor must hold an exact zero there, not a rounding
  // remainder.
  EXPECT_EQ(factor[3 * 4 / 2 + 3], 0.0) << "the dependent level r";
  for (int i = 0; i < 7; ++i) {
    double sum = 0;
    // The squares of row i add up to diagonal element i of the cross-products, which must hold for
    // the dependent column too.
    for (int k = 0; k <= i; ++k) sum += factor[i * (i + 1) / 2 + k] * factor[i * (i + 1) / 2 + k];
    EXPECT_NEAR(sum, Packed(cross, i, i), 1e-9 * Packed(cross, i, i)) << i;
  }
}

// L G L' and L b by hand from the fit's G and b.
struct LinearCase {
  std::vector<std::vector<double>> rows;
  // Number of independent rows. The cases put those first, since the expected hypothesis sums are
  // formed from the leading rows.
  int32_t rank;
};

TEST_F(ItemCacheTest, LinearFunctions) {
  const Fit fit = SolveFit();
  // Requested ahead of the count so that the estimates and what they are built from are already
  // filed, and the comparison at the end sees only what the linear functions add.
  ASSERT_NE(Item(ItemEstimates, -1), nullptr);
  const int filed = ItemCount();
  const LinearCase cases[] = {
      {{{0, 1, -1, 0, 0}}, 1},                       // level p - level q
      {{{0, 1, -1, 0, 0}, {0, 0, 0, 0, 1}}, 2},      // and x
      {{{0, 1, -1, 0, 0}, {0, 2, -2, 0, 0}}, 1},     // a dependent second row
      // A third row that is a third of the first plus the second: what is
      // left of it after them is rounding, however large a share of what
      // is left that rounding is.
      {{{0, 1, -1, 0, 0}, {0, 0, 0, 0, 1}, {0, 1.0 / 3, -1.0 / 3, 0, 1}}, 2},
  };
  for (const LinearCase& c : cases) {
    const auto k = static_cast<int32_t>(c.rows.size());
    std::vector<double> flat;
    for (const auto& r : c.rows) flat.insert(flat.end(), r.begin(), r.end());
    // The coefficient rows lie one after the other in flat, five numbers to a row. L only points
    // at them, so flat has to outlive the requests below.
    const CoefficientMatrix L{k, flat.data(), nullptr};
    Matrix lgl(k, std::vector<double>(k, 0.0));
    for (int i = 0; i < k; ++i) {
      for (int j = 0; j < k; ++j) {
        for (int s = 0; s < 5; ++s) {
          for (int t = 0; t < 5; ++t) lgl[i][j] += c.rows[i][s] * fit.g[s][t] * c.rows[j][t];
        }
      }
    }
    double lb[2][3] = {};
    for (int r = 0; r < 2; ++r) {
      for (int i = 0; i < k; ++i) {
        for (int s = 0; s < 5; ++s) lb[r][i] += c.rows[i][s] * fit.b[r][s];
      }
    }
    // (L b)' (L G L')- (L b) over the independent rows: the first `rank`.
    double hypothesis[2][2] = {};
    // With a dependent row the whole L G L' is singular: rows l and 2 l give g, 2 g, 2 g, 4 g,
    // whose determinant is zero. The leading block of order rank can be inverted and yields the
    // same hypothesis sums.
    Matrix lead(c.rank, std::vector<double>(c.rank));
    for (int i = 0; i < c.rank; ++i) {
      for (int j = 0; j < c.rank; ++j) lead[i][j] = lgl[i][j];
    }
    const Matrix ginv = c.rank == 1 ? Matrix{{1.0 / lgl[0][0]}} : Inverse(lead);
    for (int r = 0; r < 2; ++r) {
      for (int s = 0; s < 2; ++s) {
        for (int i = 0; i < c.rank; ++i) {
          for (int j = 0; j < c.rank; ++j) hypothesis[r][s] += lb[r][i] * ginv[i][j] * lb[s][j];
        }
      }
    }

    for (int32_t index : {0, 1, -1}) {
      SCOPED_TRACE(testing::Message() << "k " << k << " index " << index);
      const auto* result =
          static_cast<const LinearFunctionResult*>(RequestModelItem(&dc_, ItemLinearFunctions, &L, index, "dsev"));
      ASSERT_NE(result, nullptr);
      // A negative index asks for both responses, otherwise one. For index 1 the results still
      // start at element 0, while the expected values start at first = 1.
      const int m = index < 0 ? 2 : 1;
      const int first = index < 0 ? 0 : index;
      EXPECT_EQ(result->rank, c.rank);
      EXPECT_EQ(result->count, k);
      for (int r = 0; r < m; ++r) {
        for (int i = 0; i < k; ++i) {
          EXPECT_NEAR(result->estimates[r * k + i], lb[first + r][i], Near(lb[first + r][i])) << r << " " << i;
        }
      }
      for (int i = 0; i < k; ++i) {
        for (int j = 0; j <= i; ++j) EXPECT_NEAR(Packed(result->covariance, i, j), lgl[i][j], Near(lgl[i][j]));
      }
      for (int r = 0; r < m; ++r) {
        for (int s = 0; s <= r; ++s) {
          const double expected = hypothesis[first + r][first + s];
          EXPECT_NEAR(Packed(result->hypothesisSscp, r, s), expected, 1e-9 * (1 + std::fabs(expected)));
        }
      }
    }
  }
  EXPECT_EQ(ItemCount(), filed) << "request 9 files nothing";

  // 'v' alone: count m x k, and nothing else is set.
  const double rows[] = {0, 1, -1, 0, 0, 0, 0, 0, 0, 1};
  const CoefficientMatrix L{2, const_cast<double*>(rows), nullptr};
  const auto* result =
      static_cast<const LinearFunctionResult*>(RequestModelItem(&dc_, ItemLinearFunctions, &L, -1, "vx"));
  ASSERT_NE(result, nullptr);
  // Two responses times two rows give 4; the requests above, which ask for more than the
  // covariance, report just k.
  EXPECT_EQ(result->count, 4);
  EXPECT_NE(result->covariance, nullptr);
  EXPECT_EQ(result->estimates, nullptr);
  EXPECT_EQ(result->hypothesisSscp, nullptr);
  EXPECT_EQ(RequestModelItem(&dc_, ItemLinearFunctions, &L, 2, "d"), nullptr) << "there is no third response";
}

TEST_F(ItemCacheTest, FreeReleasesEverythingAndTheNextRequestsRecompute) {
  EXPECT_EQ(RequestModelItem(&dc_, FreeModelItems), nullptr) << "an empty list";
  EXPECT_EQ(dc_.itemCache.modelItems, nullptr);
  EXPECT_EQ(dc_.itemCache.columnShift, nullptr) << "the levelization makes no shift vector";
  const int64_t blocks = host_.memory().liveBlocks();
  for (uint32_t code : {0u, 1u, 4u, 5u, 12u}) ASSERT_NE(RequestModelItem(&dc_, code), nullptr) << code;
  // These four codes take an index, and -1 asks for the whole block; the five above are requested
  // without one.
  for (uint32_t code : {2u, 6u, 7u, 8u}) ASSERT_NE(RequestModelItem(&dc_, code, -1), nullptr) << code;
  EXPECT_EQ(ItemCount(), 12) << "the nine, the sums as the pass formed them, their sweep and its map back";
  const double* cross = Item(ItemCrossProducts);
  dc_.itemCache.weightThreshold = 0.5;
  // Changing the threshold does not make a filed item stale. Whoever changes the settings has to
  // free the items first, as is done below.
  EXPECT_EQ(Item(ItemCrossProducts), cross) << "without request 3 the earlier data's item stays";
  ExpectPackedEquals(cross, Sscp(false), "kept");

  EXPECT_EQ(RequestModelItem(&dc_, FreeModelItems), nullptr);
  EXPECT_EQ(dc_.itemCache.modelItems, nullptr);
  // Every item is released; the design's shift vector, made by the first
  // pass, stays for the next one.
  ASSERT_NE(dc_.itemCache.columnShift, nullptr);
  // The single block more than at the start is the shift vector, which outlives the items.
  EXPECT_EQ(host_.memory().liveBlocks(), blocks + 1);
  const double* shift = dc_.itemCache.columnShift;
  ExpectPackedEquals(Item(ItemCrossProducts), Sscp(false, 0.5), "recomputed");
  EXPECT_EQ(dc_.itemCache.columnShift, shift) << "the next pass takes its shifts into the same vector";
}

// Sums formed elsewhere (a replicate's, a domain level's) are filed with
// the shift vector they were taken about: the sweep and the map back take
// that vector, and the design's own, which its next pass fills, is left as
// it is.
TEST_F(ItemCacheTest, FiledSumsCarryTheirOwnShift) {
  const double* b = Item(ItemEstimates, 0);
  ASSERT_NE(b, nullptr);
  // Copied because the free below releases the block that b points into; the sums and shifts are
  // copied for the same reason or because they are about to be overwritten.
  const std::vector<double> estimates(b, b + 5);
  const int64_t order = 5 + 2;
  const double* sums = RequestShiftedCrossProducts(&dc_);
  ASSERT_NE(sums, nullptr);
  const std::vector<double> copy(sums, sums + order * (order + 1) / 2);
  const int64_t n = dc_.itemCache.columnShiftSize;
  // Eight shifts: 0 to 4 for the design columns, 5 and 6 for y1 and y2, and 7 for x itself.
  ASSERT_EQ(n, order + 1) << "the columns, the responses, x";
  std::vector<double> shift(dc_.itemCache.columnShift, dc_.itemCache.columnShift + n);
  ASSERT_NE(shift[5], 0.0) << "y1 is taken about its first value";
  ASSERT_NE(shift[7], 0.0) << "and x about its own";

  RequestModelItem(&dc_, FreeModelItems);
  EXPECT_EQ(dc_.itemCache.sumsShift, nullptr);
  // The design's vector holds another fit's shifts now.
  for (int64_t i = 0; i < n; ++i) dc_.itemCache.columnShift[i] = shift[i] + 1000;
  auto* block = static_cast<double*>(AllocatorAlloc(environment_.passAllocator, 8 * copy.size(), AllocZeroed));
  std::memcpy(block, copy.data(), 8 * copy.size());
  ASSERT_EQ(StoreShiftedCrossProducts(&dc_, block, shift.data()), block);
  ShiftedSweep fit{};
  ASSERT_TRUE(RequestShiftedSweep(&dc_, &fit));
  // The cache keeps the caller's pointer and no copy, so the vector has to live as long as the
  // filed sums are in use.
  EXPECT_EQ(fit.shift, shift.data());
  const double* refit = Item(ItemEstimates, 0);
  ASSERT_NE(refit, nullptr);
  // Exact equality is meant: the same sums and the same shifts go through the same steps, so there
  // is no rounding difference to allow for.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(refit[i], estimates[i]) << "estimate " << i;
  ExpectPackedEquals(Item(ItemCrossProducts), Sscp(false), "restored about the filed shift");
  for (int64_t i = 0; i < n; ++i) EXPECT_EQ(dc_.itemCache.columnShift[i], shift[i] + 1000) << i;

  // Emptied again, the cache's own pass takes its shifts anew.
  RequestModelItem(&dc_, FreeModelItems);
  const double* again = Item(ItemEstimates, 0);
  ASSERT_NE(again, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(again[i], estimates[i]) << "estimate " << i;
  for (int64_t i = 0; i < n; ++i) EXPECT_EQ(dc_.itemCache.columnShift[i], shift[i]) << i;
  // After a pass of the cache's own the sums refer to the design's vector again; while nothing is
  // filed the pointer is null.
  EXPECT_EQ(dc_.itemCache.sumsShift, dc_.itemCache.columnShift);
}

// A replicate's refit sweeps its sums away from the cache, on blocks of its
// own: the same sweep, generator, pivots, map back and estimates as the
// cache's items from the same sums and shifts, to the bit; a space too
// small for the map says so.
TEST_F(ItemCacheTest, ASweepAwayFromTheCacheIsTheCachesToTheBit) {
  const double* sums = RequestShiftedCrossProducts(&dc_);
  ASSERT_NE(sums, nullptr);
  const int32_t q = 5;
  const int32_t n = q + 2;
  // The sweep below gets copies, so agreement cannot come from both sides sharing one block.
  const std::vector<double> copy(sums, sums + n * (n + 1) / 2);
  const std::vector<double> shift(dc_.itemCache.columnShift, dc_.itemCache.columnShift + dc_.itemCache.columnShiftSize);
  const auto* record = static_cast<const EstimabilityRecord*>(RequestModelItem(&dc_, ItemSweepRecord));
  ASSERT_NE(record, nullptr);
  ShiftedSweep cached{};
  ASSERT_TRUE(RequestShiftedSweep(&dc_, &cached));
  const double* b = Item(ItemEstimates, 0);
  ASSERT_NE(b, nullptr);
  const ShiftTransform& m = *cached.transform;
  ASSERT_GE(m.entryCount, 1) << "the map moves the shift of x";

  SweepShape shape{};
  ASSERT_TRUE(SweepShapeOf(&dc_, &shape));
  EXPECT_EQ(shape.columns, q);
  EXPECT_EQ(shape.responses, 2);
  HostAllocator* pool = environment_.passAllocator;
  SweepBlocks blocks{};
  ASSERT_TRUE(TakeSweepBlocks(pool, &shape, &blocks));
  ShiftTransformSpace space{};
  // Room for 64 map entries is ample for this model; the end of the test takes one entry too few
  // on purpose.
  ASSERT_TRUE(TakeShiftTransformSpace(pool, q, 64, &space));
  ShiftTransform t{};
  // Starts as true so that the check below shows the call itself has set it to false.
  bool full = true;
  ASSERT_TRUE(SweepSumsOn(&shape, copy.data(), shift.data(), &blocks, &space, &t, &full));
  EXPECT_FALSE(full);
  // Comparing the bytes is stricter than ==, which takes 0.0 and -0.0 as equal.
  const auto bits = [](double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    return u;
  };
  // The packed triangle of 28 elements is followed by 7 reference diagonals, so 35 values are
  // compared.
  for (int64_t k = 0; k < n * (n + 1) / 2 + n; ++k) {
    EXPECT_EQ(bits(blocks.swept[k]), bits(cached.swept[k])) << "the swept sums and reference diagonals, " << k;
  }
  const int64_t side = shape.generatorSide;
  for (int64_t k = 0; k < side * side; ++k) EXPECT_EQ(bits(blocks.generator[k]), bits(record->generator[k])) << k;
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(blocks.pivotSwept[i], record->pivotSwept[i]) << i;
  // The loops below run over m's entry count, so unequal counts must stop the test before it reads
  // entries that t does not have.
  ASSERT_EQ(t.entryCount, m.entryCount);
  EXPECT_EQ(t.targetCount, m.targetCount);
  EXPECT_EQ(t.carried, m.carried);
  EXPECT_EQ(t.identity, m.identity);
  EXPECT_EQ(bits(t.responseShift), bits(m.responseShift));
  // Start arrays have one element more than there are columns, the last one marking the end, hence
  // i <= q.
  for (int32_t i = 0; i <= q; ++i) {
    EXPECT_EQ(t.columnStart[i], m.columnStart[i]);
    EXPECT_EQ(t.rowStart[i], m.rowStart[i]);
  }
  for (int32_t e = 0; e < m.entryCount; ++e) {
    EXPECT_EQ(t.entryRow[e], m.entryRow[e]);
    EXPECT_EQ(bits(t.entryValue[e]), bits(m.entryValue[e]));
    EXPECT_EQ(t.rowColumn[e], m.rowColumn[e]);
    EXPECT_EQ(bits(t.rowValue[e]), bits(m.rowValue[e]));
  }
  std::vector<double> estimates(q);
  // The offset 5 * 6 / 2 = 15 is the start of row 5, y1's row, whose first five elements are its
  // coefficients about the shifts. The map turns them into coefficients of the unshifted columns.
  ShiftBackVector(&t, blocks.swept + q * (q + 1) / 2, estimates.data(), t.responseShift);
  for (int32_t i = 0; i < q; ++i) EXPECT_EQ(bits(estimates[i]), bits(b[i])) << "estimate " << i;

  // A space of fewer entries than the map has.
  ReleaseShiftTransformSpace(pool, &space);
  // The map has at least one entry, as asserted above, so this count is not negative.
  ASSERT_TRUE(TakeShiftTransformSpace(pool, q, m.entryCount - 1, &space));
  EXPECT_FALSE(SweepSumsOn(&shape, copy.data(), shift.data(), &blocks, &space, &t, &full));
  // Failure and the reason for it are reported separately: the false return together with full set
  // means that the space was too small.
  EXPECT_TRUE(full);
  ReleaseShiftTransformSpace(pool, &space);
  ReleaseSweepBlocks(pool, &blocks);
}

TEST_F(ItemCacheTest, StoreFilesAndReplacesACallersBlock) {
  HostAllocator* pool = environment_.passAllocator;
  void* first = AllocatorAlloc(pool, 16, AllocZeroed);
  void* second = AllocatorAlloc(pool, 16, AllocZeroed);
  const int64_t blocks = host_.memory().liveBlocks();
  EXPECT_EQ(RequestModelItem(&dc_, StoreModelItem, 40u, first), first);
  // Storing the pointer that is already filed must not release it as a replaced block.
  EXPECT_EQ(RequestModelItem(&dc_, StoreModelItem, 40u, first), first);
  EXPECT_EQ(ItemCount(), 1);
  EXPECT_EQ(RequestModelItem(&dc_, StoreModelItem, 40u, second), second);
  EXPECT_EQ(ItemCount(), 1);
  // The count was taken with both blocks allocated, so one new entry and one released block cancel
  // out.
  EXPECT_EQ(host_.memory().liveBlocks(), blocks) << "the entry came, the replaced block went";
  EXPECT_EQ(dc_.itemCache.modelItems->itemData, second);

  double raw[3] = {7, 8, 9};
  auto* filed = static_cast<double*>(AllocatorAlloc(pool, sizeof raw, AllocZeroed));
  std::memcpy(filed, raw, sizeof raw);
  RequestModelItem(&dc_, StoreModelItem, static_cast<uint32_t>(ItemRawResponseSscp), filed);
  EXPECT_EQ(Item(ItemRawResponseSscp, -1), filed) << "a filed block answers its code";
  EXPECT_EQ(Item(ItemRawResponseSscp, 1), filed + 2);
}

TEST_F(ItemCacheTest, CodesWithoutItemsAnswerNull) {
  ASSERT_NE(Item(ItemCrossProducts), nullptr);
  const int filed = ItemCount();
  // 0x100 and 0x101 have the low bytes 0 and 1, which are codes in use, so a code cut to its low
  // byte would wrongly be answered.
  for (uint32_t code : {11u, 13u, 100u, 0x100u, 0x101u}) {
    EXPECT_EQ(RequestModelItem(&dc_, code), nullptr) << code;
    EXPECT_EQ(ItemCount(), filed) << code;
  }
}

TEST_F(ItemCacheTest, SizeGuardEndsTheProcedure) {
  struct Case {
    uint32_t code;
    bool crossFirst;
  };
  for (const Case c : {Case{ItemCrossProducts, false}, Case{ItemCholeskyFactor, true}}) {
    RequestModelItem(&dc_, FreeModelItems);
    // Set back to the true count for each case, because the previous round leaves the oversized
    // one behind.
    dc_.itemCache.fitResponseCount = 2;
    if (c.crossFirst) {
      // The sums are filed at their real size first, so the request for the factor gets past them
      // and meets the size check itself.
      ASSERT_NE(Item(ItemCrossProducts), nullptr);
    }
    // Order 22943: 4 n (n + 1) bytes exceed the limit; nothing is read.
    dc_.itemCache.fitResponseCount = 22938;
    host_.clearStepLog();
    int32_t code = 0;
    try {
      Item(c.code);
    } catch (const qax::EndProcedureSignal& end) {
      code = end.code;
    }
    EXPECT_EQ(code, RcOutputFailure) << c.code;
    ASSERT_FALSE(host_.stepLog().empty());
    EXPECT_EQ(host_.stepLog().front().group, 172);
    EXPECT_EQ(host_.stepLog().front().number, 405);
  }
  // The oversized count would otherwise still be in the context when TearDown uses it.
  dc_.itemCache.fitResponseCount = 2;
}

TEST_F(ItemCacheTest, ShortageOfMemoryAnswersNullAndFilesNothingBroken) {
  const Fit fit = SolveFit();
  const double rows[] = {0, 1, -1, 0, 0};
  const CoefficientMatrix L{1, const_cast<double*>(rows), nullptr};
  const LinearFunctionResult* result = nullptr;
  // Lets one more allocation succeed in each round until the request gets through, so the shortage
  // strikes at one point after another. The bound of 200 keeps a request that fails regardless
  // from looping on.
  for (int32_t n = 0; n < 200 && result == nullptr; ++n) {
    // Items filed by the previous round would spare this one some allocations and move the point
    // of failure, so each round starts empty.
    RequestModelItem(&dc_, FreeModelItems);
    host_.clearStepLog();
    host_.memory().failAfter(n);
    result = static_cast<const LinearFunctionResult*>(RequestModelItem(&dc_, ItemLinearFunctions, &L, 0, "e"));
    host_.memory().failAfter(-1);
    if (result == nullptr) {
      EXPECT_GE(CountLog("ERROR"), 1) << n;
    }
    // Items finished before the shortage may stay in the list, but an entry without data must not,
    // since a later request would take it as the answer.
    for (const ModelItem* i = dc_.itemCache.modelItems; i != nullptr; i = i->next) {
      EXPECT_NE(i->itemData, nullptr) << "after " << n << " allocations, code " << i->itemCode;
    }
  }
  ASSERT_NE(result, nullptr);
  // The coefficients 1 and -1 stand in the columns of p and q, so the estimate for y1 is the
  // difference of those two coefficients.
  const double expected = fit.b[0][1] - fit.b[0][2];
  EXPECT_NEAR(result->estimates[0], expected, Near(expected));
}

}  // namespace
