// Containment of model effects as a table, the comparisons of code arrays,
// the test by the cross-product matrix and the relation cache.
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/effect_relations.h"
#include "tests/model_description/model_host_test.h"

namespace {

// A model effect over arrays of its own.
struct EffectFixture {
  // The effect below holds raw pointers into these vectors. They must not grow after construction,
  // and a copied fixture would still point into the original's storage.
  std::vector<int32_t> cov;
  std::vector<int32_t> cls;
  std::vector<int32_t> con;
  ModelEffect effect{};

  EffectFixture(std::vector<int32_t> c, std::vector<int32_t> k, std::vector<int32_t> n, const ModelDescription* table)
      : cov(std::move(c)), cls(std::move(k)), con(std::move(n)) {
    // The counts and pointers are taken from the members, since the parameters have been moved
    // from by now. An empty list becomes a null pointer with count 0.
    effect.covariateCount = static_cast<uint32_t>(cov.size());
    effect.covariateCodes = cov.empty() ? nullptr : cov.data();
    effect.classVarTotal = static_cast<uint32_t>(cls.size());
    effect.classVarList = cls.empty() ? nullptr : cls.data();
    // All classification variables are entered as crossed and nestedCount stays 0, so a nested
    // effect differs from a crossed one here in its name alone.
    effect.crossedCount = effect.classVarTotal;
    effect.crossedVars = effect.classVarList;
    effect.constructedCount = static_cast<uint32_t>(con.size());
    effect.constructedIndexes = con.empty() ? nullptr : con.data();
    effect.constructedTable = con.empty() ? nullptr : table;
  }
};

// The constructed effects that the relations read, by index.
const int32_t kCovX[] = {0};
const int32_t kClassAB[] = {0, 1};
const int32_t kClassA[] = {0};
// The position in this array is the index that the effects in SetUp carry as their constructed
// component. A new entry belongs at the end, or the existing indexes would point to other facts.
const ConstructedEffectFacts kFacts[] = {
    {"spl", 3, ConstructedSpline, 1, kCovX, 0, nullptr, SplineBasisBSpline},  // 0
    {"tpf", 3, ConstructedSpline, 1, kCovX, 0, nullptr, 2},                   // 1
    {"coll", 4, ConstructedCollection, 0, nullptr, 2, kClassAB, 0},           // 2: COLLECTION(A B)
    {"poly", 4, ConstructedPolynomial, 1, kCovX, 0, nullptr, 0},              // 3
    {"lag", 3, ConstructedLag, 0, nullptr, 1, kClassA, 0},                    // 4
    {"mm1", 3, ConstructedMultimember, 0, nullptr, 1, kClassA, 0},            // 5
    {"mm2", 3, ConstructedMultimember, 0, nullptr, 2, kClassAB, 0},           // 6
    {"collx", 5, ConstructedCollection, 1, kCovX, 0, nullptr, 0},             // 7: COLLECTION(x)
    {"colla", 5, ConstructedCollection, 0, nullptr, 1, kClassA, 0},           // 8: COLLECTION(A)
};

// The reader handed to ComputeEffectRelationWith. The table is tested for null but not read, so an
// empty ModelDescription is enough. A non-zero return means that there are no facts, and the
// output is then left untouched.
int32_t ReadTestFacts(const ModelDescription* table, int32_t index, ConstructedEffectFacts* facts) {
  if (table == nullptr || index < 0 || index >= static_cast<int32_t>(std::size(kFacts))) return 1;
  *facts = kFacts[index];
  return 0;
}

class EffectRelationTest : public ModelHostTest {
 protected:
  ModelDescription table_{};
  // E hands out pointers into the fixtures, so each one is held on the heap and keeps its address
  // while further effects are added.
  std::map<std::string, std::unique_ptr<EffectFixture>> effects_;

  void SetUp() override {
    ModelHostTest::SetUp();
    // Classification positions A 0, B 1, C 2; covariate positions x 0, z 1.
    Add("Int", {}, {}, {});
    // A second object with the same empty lists, so that the result 0 comes from comparing
    // contents and not from an effect meeting itself. "spl'" does the same for "spl".
    Add("Int2", {}, {}, {});
    Add("A", {}, {0}, {});
    Add("B", {}, {1}, {});
    Add("A*B", {}, {0, 1}, {});
    Add("B*A", {}, {1, 0}, {});
    Add("A*C", {}, {0, 2}, {});
    Add("A(B)", {}, {0, 1}, {});
    Add("B(A)", {}, {1, 0}, {});
    Add("x", {0}, {}, {});
    Add("z", {1}, {}, {});
    Add("x*x", {0, 0}, {}, {});
    Add("x*A", {0}, {0}, {});
    Add("x*B", {0}, {1}, {});
    Add("spl", {}, {}, {0});
    Add("spl'", {}, {}, {0});
    Add("tpf", {}, {}, {1});
    Add("coll", {}, {}, {2});
    Add("poly", {}, {}, {3});
    Add("lag", {}, {}, {4});
    Add("mm1", {}, {}, {5});
    Add("mm2", {}, {}, {6});
    Add("collx", {}, {}, {7});
    Add("spl*coll", {}, {}, {0, 2});
    Add("spl*poly", {}, {}, {0, 3});
    Add("coll*colla*A", {}, {0}, {2, 8});
    Add("x*collx", {0}, {}, {7});
    Add("x*colla", {0}, {}, {8});
    Add("spl, no table", {}, {}, {0});
    // Without a table ReadTestFacts returns 1, so the spline that would contain the intercept can
    // no longer be recognised and the pair counts as unrelated.
    effects_["spl, no table"]->effect.constructedTable = nullptr;
  }

  void Add(const char* name, std::vector<int32_t> cov, std::vector<int32_t> cls, std::vector<int32_t> con) {
    effects_[name] = std::make_unique<EffectFixture>(std::move(cov), std::move(cls), std::move(con), &table_);
  }
  // A name that was not added makes at() throw, so a misspelt row fails instead of comparing a
  // new, empty entry.
  const ModelEffect* E(const std::string& name) { return &effects_.at(name)->effect; }
};

TEST_F(EffectRelationTest, ContainmentTable) {
  // The relation is read from a's side: -1 when b contains a, 1 when a contains b, 0 when they
  // match and 999 when they are unrelated. Swapping the sides turns -1 into 1 and leaves 999 as it
  // is, which is why several pairs are listed both ways.
  const struct {
    const char* a;
    const char* b;
    int32_t relation;
  } rows[] = {
      // The intercept is contained in classification effects, not in covariates.
      {"Int", "A", -1},
      {"A", "Int", 1},
      {"Int", "A*B", -1},
      {"Int", "x", 999},
      {"x", "Int", 999},
      {"Int", "Int2", 0},
      {"A", "A*B", -1},
      {"A*B", "A", 1},
      {"A*B", "B*A", 0},
      {"A", "B", 999},
      {"A*B", "A*C", 999},
      // Nesting: A(B) and A*B span the same classification variables.
      {"A", "B(A)", -1},
      {"B(A)", "A", 1},
      {"A(B)", "B", 1},
      {"A(B)", "A*B", 0},
      // A*x contains x but not A.
      {"x", "x*A", -1},
      {"x*A", "x", 1},
      {"A", "x*A", 999},
      {"x*A", "A", 999},
      {"x*A", "x*B", 999},
      {"x", "x*x", 999},
      {"x*x", "x", 999},
      {"x", "z", 999},
      // One side with constructed components; without a relation cache the
      // undecided cases are unrelated.
      {"Int", "spl", -1},
      {"spl", "Int", 1},
      {"Int", "tpf", 999},
      {"Int", "lag", -1},
      {"Int", "mm1", -1},
      {"Int", "mm2", 999},
      {"Int", "coll", -1},
      {"Int", "poly", 999},
      {"Int", "spl, no table", 999},
      {"A", "coll", 999},
      {"A", "coll*colla*A", -1},
      {"coll*colla*A", "A", 1},
      {"x", "collx", 999},
      {"x", "x*collx", 999},
      {"x", "x*colla", -1},
      {"x*colla", "x", 1},
      // Both with constructed components.
      {"spl", "spl'", 0},
      {"spl", "spl*coll", -1},
      {"spl*coll", "spl", 1},
      {"spl", "spl*poly", 999},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ComputeEffectRelationWith(E(row.a), E(row.b), ReadTestFacts), row.relation) << row.a << " vs " << row.b;
  }
  // The variant without a reader argument gets an effect that has no constructed component, so the
  // test facts play no part.
  EXPECT_EQ(ComputeEffectRelation(E("A"), E("A")), 0);
}

TEST(CodeArrayRelations, SetsMultisetsAndSearches) {
  // The set comparison looks at distinct values, while the multiset comparison also counts
  // repeats. {1, 1} against {1} is therefore 0 as a set but 999 as a multiset, in line with x*x
  // and x being unrelated in the containment table.
  const struct {
    std::vector<int32_t> a;
    std::vector<int32_t> b;
    int32_t set;
    int32_t multiset;
  } rows[] = {
      {{}, {}, 0, 0},
      {{1}, {}, 1, 1},
      {{}, {1}, -1, -1},
      {{1}, {1, 2}, -1, -1},
      {{1, 2}, {1}, 1, 1},
      {{1, 2}, {2, 1}, 0, 0},
      {{1, 3}, {1, 2}, 999, 999},
      {{1}, {1, 1}, -1, 999},  // x against x*x
      {{1, 1}, {1}, 0, 999},
      {{1, 1}, {1, 1}, 0, 0},
      {{1, 1, 2}, {1, 1}, 1, 1},
  };
  for (const auto& row : rows) {
    const int32_t na = static_cast<int32_t>(row.a.size());
    const int32_t nb = static_cast<int32_t>(row.b.size());
    // The counts are in items and the last argument is the size of one item in bytes, 4 for an
    // int32_t.
    EXPECT_EQ(CompareNameSets(row.a.data(), na, row.b.data(), nb, 4), row.set);
    EXPECT_EQ(CompareNameMultisets(row.a.data(), na, row.b.data(), nb, 4), row.multiset);
  }
  // Items of two bytes: "ab cd" against "cd ab".
  EXPECT_EQ(CompareNameSets("abcd", 2, "cdab", 2, 2), 0);
  // "cd" is found on both sides, but "ab" and "ax" each lack a partner, so neither side contains
  // the other.
  EXPECT_EQ(CompareNameSets("abcd", 2, "cdax", 2, 2), 999);

  const int32_t five[] = {4, 8, 15, 16, 23};
  const int32_t missing = 42;
  const int32_t present = 15;
  // A missing item gives the item count, not -1. The result has to be compared with the count: in
  // the empty search below, 0 means not found although it looks like the first position.
  EXPECT_EQ(FindNameIndex(five, 5, &missing, 4), 5);
  EXPECT_EQ(FindNameIndex(five, 5, &present, 4), 2);
  EXPECT_EQ(FindNameIndex(five, 0, &present, 4), 0);

  const int32_t a[] = {1, 2, 2};
  const int32_t b[] = {2, 3, 2};
  int32_t ia[9] = {};
  int32_t ib[9] = {};
  // Every matching pair is listed, ordered by the position in a and then in b. The value 2 stands
  // at 1 and 2 in a and at 0 and 2 in b, which gives 2 x 2 = 4 pairs. The output arrays hold 3 x 3
  // = 9, the most that two lists of three can produce.
  ASSERT_EQ(ListMatchingNames(a, 3, ia, b, 3, ib, 4), 4);
  EXPECT_EQ(std::vector<int32_t>(ia, ia + 4), (std::vector<int32_t>{1, 1, 2, 2}));
  EXPECT_EQ(std::vector<int32_t>(ib, ib + 4), (std::vector<int32_t>{0, 2, 0, 2}));
  // With null outputs the pairs are counted but not written.
  EXPECT_EQ(ListMatchingNames(a, 3, nullptr, b, 3, nullptr, 4), 4);
}

// Design columns of six observations, with A at levels 1 1 2 2 3 3, B at
// 1 2 1 2 1 2 and z = 1 4 2 8 5 7:
//   0 intercept, 1-3 A's indicators, 4-5 B's indicators, 6 twice A's
//   indicators (another effect over A's span), 9 s x z, 10 s x intercept.
class ContainmentByDataTest : public ModelHostTest {
 protected:
  static constexpr int32_t kColumns = 11;
  std::vector<double> cross_;
  RelationCache cache_{};

  // Builds the six design rows and then their cross products. The first observation, at A 1 and B
  // 1 with z = 1, has 1 in columns 0, 1 and 4, 2 in column 6 and s in columns 9 and 10.
  void Fill(double s) {
    const int32_t a[] = {1, 1, 2, 2, 3, 3};
    const int32_t b[] = {1, 2, 1, 2, 1, 2};
    const double z[] = {1, 4, 2, 8, 5, 7};
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 6; ++i) {
      std::vector<double> r(kColumns, 0.0);
      r[0] = 1;
      r[a[i]] = 1;
      r[3 + b[i]] = 1;
      r[5 + a[i]] = 2;
      r[9] = s * z[i];
      r[10] = s;
      rows.push_back(r);
    }
    // The symmetric matrix is kept as its lower triangle, row by row: 11 x 12 / 2 = 66 sums, with
    // (i, j) at i(i + 1)/2 + j. The product of columns 3 and 1 is thus at 6 + 1 = 7.
    cross_.assign(static_cast<size_t>(kColumns * (kColumns + 1) / 2), 0.0);
    for (int32_t i = 0; i < kColumns; ++i) {
      for (int32_t j = 0; j <= i; ++j) {
        double sum = 0;
        for (const auto& r : rows) sum += r[i] * r[j];
        cross_[static_cast<size_t>(i * (i + 1) / 2 + j)] = sum;
      }
    }
    // Set after the assign, which may move the vector's storage.
    cache_.crossProducts = cross_.data();
  }

  // An effect known by its column range alone. It has no variable lists, so the answer has to come
  // from the cross products.
  static ModelEffect Columns(uint32_t first, uint32_t count) {
    ModelEffect e{};
    e.firstColumn = first;
    e.columnCount = count;
    return e;
  }
};

TEST_F(ContainmentByDataTest, SpansDecideContainment) {
  Fill(1.0);
  const ModelEffect intercept = Columns(0, 1);
  const ModelEffect a = Columns(1, 3);
  const ModelEffect b = Columns(4, 2);
  const ModelEffect a2 = Columns(6, 3);
  const ModelEffect ab = Columns(1, 5);
  // A's three indicators add up to the constant column, so the intercept lies in A's span and the
  // first effect contains the second.
  EXPECT_EQ(TestContainmentByData(&a, &intercept, &cache_), 1);
  // The data test answers for its first argument: 1 if it contains the second and 0 if the spans
  // are equal. Containment the other way round comes back as 999, not as -1.
  EXPECT_EQ(TestContainmentByData(&intercept, &a, &cache_), 999);
  EXPECT_EQ(TestContainmentByData(&a, &a2, &cache_), 0);
  EXPECT_EQ(TestContainmentByData(&a, &b, &cache_), 999);
  EXPECT_EQ(TestContainmentByData(&ab, &a, &cache_), 1);
  EXPECT_EQ(TestContainmentByData(&a, &intercept, nullptr), 999);
  EXPECT_EQ(LiveBlocks(), 0);
}

// The answer must not depend on the scale of the data: a column that is
// not constant is not in the intercept's span, and a constant column is in
// A's span, however small or large the values.
TEST_F(ContainmentByDataTest, ContainmentDoesNotDependOnTheScale) {
  // Cross products grow with the square of s. At 3.2e-6 the part of z outside the intercept's span
  // is (159 - 27 x 27 / 6) s x s = 37.5 s x s, about 3.8e-10, and must not pass for zero. At 1e8 /
  // 3 the constant column's sum of squares is about 6.7e15, where neighbouring doubles are 1
  // apart, so a rounding error of that size must not pass for a remainder.
  for (double s : {3.2e-6, 1e-3, 1.0, 1e4, 1e8 / 3}) {
    SCOPED_TRACE(s);
    Fill(s);
    const ModelEffect intercept = Columns(0, 1);
    const ModelEffect a = Columns(1, 3);
    const ModelEffect scaledZ = Columns(9, 1);
    const ModelEffect scaledOne = Columns(10, 1);
    EXPECT_EQ(TestContainmentByData(&intercept, &scaledZ, &cache_), 999);
    EXPECT_EQ(TestContainmentByData(&a, &scaledOne, &cache_), 1);
    EXPECT_EQ(TestContainmentByData(&intercept, &scaledOne, &cache_), 0);
  }
}

TEST_F(ContainmentByDataTest, UndecidedListsFallBackToTheCacheOfTheConstructedEffect) {
  Fill(1.0);
  ModelDescription table{};
  // A against COLLECTION(A B), whose columns are A's and B's indicators.
  EffectFixture a({}, {0}, {}, &table);
  EffectFixture coll({}, {}, {2}, &table);
  a.effect.firstColumn = 1;
  a.effect.columnCount = 3;
  coll.effect.firstColumn = 1;
  coll.effect.columnCount = 5;
  EXPECT_EQ(ComputeEffectRelationWith(&a.effect, &coll.effect, ReadTestFacts), 999);
  // Attaching the cache to the constructed effect alone is enough, whichever side it is passed on.
  // A has none in either call.
  coll.effect.relationCache = &cache_;
  EXPECT_EQ(ComputeEffectRelationWith(&a.effect, &coll.effect, ReadTestFacts), -1);
  EXPECT_EQ(ComputeEffectRelationWith(&coll.effect, &a.effect, ReadTestFacts), 1);
}

TEST_F(ContainmentByDataTest, AFailedWorkBlockIsReportedAndGivesUnrelated) {
  Fill(1.0);
  const ModelEffect intercept = Columns(0, 1);
  const ModelEffect a = Columns(1, 3);
  // Each round expects one failure, so the test relies on at least three allocations in
  // TestContainmentByData. With fewer, the last round would succeed and return 1.
  for (int64_t k = 0; k < 3; ++k) {
    host_.memory().failAfter(k);
    // Clears the earlier rounds' reports, so that the count below is that of this failure alone.
    host_.clearStepLog();
    EXPECT_EQ(TestContainmentByData(&a, &intercept, &cache_), 999);
    EXPECT_EQ(NoMemoryReports(), 1);
    EXPECT_EQ(LiveBlocks(), 0);
  }
}

class RelationCacheTest : public ModelHostTest {};

TEST_F(RelationCacheTest, RelationsAreStoredBothWays) {
  SetClassList({"A", "B"});
  SetModelEffects({MakeEffect("A", {}, {0}), MakeEffect("B", {}, {1}), MakeEffect("A*B", {}, {0, 1})});
  ModelDescription md{};
  ASSERT_EQ(Build(&md), 0);
  // The intercept is record 0, so A, B and A*B are 1, 2 and 3, and the cache is a 4 x 4 table with
  // the pair (i, j) at 4i + j.
  ASSERT_EQ(md.modelEffectCount, 4u);
  // Without a cache the relation is computed each time.
  EXPECT_EQ(GetCachedEffectRelation(&md, 1, 3), -1);

  ASSERT_EQ(AttachRelationCache(&md, nullptr, MainAllocator()), 0);
  RelationCache* cache = md.modelEffects[0].relationCache;
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(md.modelEffects[3].relationCache, cache);
  for (int32_t k = 0; k < 16; ++k) EXPECT_EQ(cache->relations[k], RelationUnknown);

  EXPECT_EQ(GetCachedEffectRelation(&md, 1, 3), -1);
  // One request fills two entries: -1 at 1 x 4 + 3 = 7 and the opposite sign at 3 x 4 + 1 = 13.
  // The value 999 is stored without a change of sign, as the entry for (2, 1) shows.
  EXPECT_EQ(cache->relations[1 * 4 + 3], -1);
  EXPECT_EQ(cache->relations[3 * 4 + 1], 1);
  EXPECT_EQ(GetCachedEffectRelation(&md, 1, 2), 999);
  EXPECT_EQ(cache->relations[2 * 4 + 1], 999);
  // A known entry is read, not computed again.
  cache->relations[0 * 4 + 2] = 0;
  EXPECT_EQ(GetCachedEffectRelation(&md, 0, 2), 0);
  // Index 4 is one past the last effect and gives unrelated.
  EXPECT_EQ(GetCachedEffectRelation(&md, 0, 4), 999);
}

}  // namespace
