// Hypothesis rows of model effects from the generator H = (X'WX)- X'WX of
// small weighted designs: their degrees of freedom, the columns of the
// effects they must leave out, their span against the sum-to-zero contrasts
// of the effect, aliased effects, models without intercept, and the
// projection on the host's work pool against the one on the calling thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <vector>

#include "estimation/effect_hypotheses.h"
#include "estimation/hypothesis_rows.h"
#include "host/module_access.h"
#include "model/effect_relations.h"
#include "model/model_description.h"
#include "qax/host.h"
#include "qax/services/workpool_ext.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

struct Observation {
  std::vector<int> levels;         // per classification variable, 0-based
  std::vector<double> covariates;  // per covariate
  double weight;
};

struct EffectTerm {
  const char* name;
  std::vector<int32_t> covariates;
  std::vector<int32_t> classes;
};

// A model description with the fields the levelization fills set by hand:
// one indicator column per level combination (the last variable varying
// fastest), times the product of the effect's covariates.
struct Model {
  std::vector<EffectTerm> terms;
  std::vector<int> levelCounts;
  std::vector<ModelEffect> effects;
  ModelDescription md{};
};

void Describe(Model& m, bool noIntercept) {
  m.effects.assign(m.terms.size(), ModelEffect{});
  uint32_t column = 0;
  for (size_t k = 0; k < m.terms.size(); ++k) {
    EffectTerm& s = m.terms[k];
    ModelEffect& e = m.effects[k];
    e.name = const_cast<char*>(s.name);
    e.covariateCount = static_cast<uint32_t>(s.covariates.size());
    e.covariateCodes = s.covariates.data();
    e.crossedCount = e.classVarTotal = static_cast<uint32_t>(s.classes.size());
    e.crossedVars = e.classVarList = s.classes.data();
    uint32_t count = 1;
    for (int32_t c : s.classes) count *= static_cast<uint32_t>(m.levelCounts[c]);
    e.firstColumn = column;
    e.columnCount = count;
    column += count;
  }
  m.md.designColumnCount = column;
  m.md.modelEffectCount = static_cast<uint32_t>(m.effects.size());
  m.md.modelEffects = m.effects.data();
  m.md.modelFlags = noIntercept ? ModelNoIntercept : 0;
}

std::vector<double> DesignRow(const Model& m, const std::vector<int>& levels, const std::vector<double>& covariates) {
  std::vector<double> row(m.md.designColumnCount, 0.0);
  for (size_t k = 0; k < m.terms.size(); ++k) {
    double value = 1.0;
    for (int32_t c : m.terms[k].covariates) value *= covariates[c];
    int combination = 0;
    for (int32_t c : m.terms[k].classes) combination = combination * m.levelCounts[c] + levels[c];
    row[m.effects[k].firstColumn + combination] = value;
  }
  return row;
}

// H = G S for S = X'WX, G from an in-order sweep of S (Gauss-Jordan, the
// rows and columns of the aliased pivots left zero); flags mark the swept
// pivots.
struct Generator {
  int p = 0;
  std::vector<double> h;
  std::vector<int32_t> flags;
};

Generator MakeGenerator(const Model& m, const std::vector<Observation>& data) {
  const int p = static_cast<int>(m.md.designColumnCount);
  Matrix s(p, std::vector<double>(p, 0.0));
  for (const Observation& o : data) {
    const std::vector<double> x = DesignRow(m, o.levels, o.covariates);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) s[i][j] += o.weight * x[i] * x[j];
  }
  Matrix a = s;
  std::vector<int32_t> swept(p, 0);
  for (int k = 0; k < p; ++k) {
    const double d = a[k][k];
    if (!(d > 1e-9 * s[k][k]) || !(d > 1e-12)) continue;
    swept[k] = 1;
    for (int j = 0; j < p; ++j) a[k][j] /= d;
    for (int i = 0; i < p; ++i) {
      if (i == k) continue;
      const double b = a[i][k];
      for (int j = 0; j < p; ++j) {
        if (j != k) a[i][j] -= b * a[k][j];
      }
      a[i][k] = -b / d;
    }
    a[k][k] = 1.0 / d;
  }
  Generator g;
  g.p = p;
  g.flags = swept;
  g.h.assign(static_cast<size_t>(p) * p, 0.0);
  for (int i = 0; i < p; ++i) {
    if (!swept[i]) continue;
    for (int j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int k = 0; k < p; ++k) {
        if (swept[k]) sum += a[i][k] * s[k][j];
      }
      g.h[static_cast<size_t>(i) * p + j] = sum;
    }
  }
  return g;
}

int Rank(Matrix rows) {
  if (rows.empty()) return 0;
  const size_t p = rows[0].size();
  double scale = 0.0;
  for (const auto& r : rows)
    for (double v : r) scale = std::max(scale, std::fabs(v));
  const double tol = 1e-8 * (scale > 0 ? scale : 1.0);
  int rank = 0;
  for (size_t c = 0; c < p && rank < static_cast<int>(rows.size()); ++c) {
    size_t best = rank;
    for (size_t r = rank; r < rows.size(); ++r)
      if (std::fabs(rows[r][c]) > std::fabs(rows[best][c])) best = r;
    if (std::fabs(rows[best][c]) <= tol) continue;
    std::swap(rows[best], rows[rank]);
    for (size_t r = 0; r < rows.size(); ++r) {
      if (r == static_cast<size_t>(rank)) continue;
      const double f = rows[r][c] / rows[rank][c];
      for (size_t j = 0; j < p; ++j) rows[r][j] -= f * rows[rank][j];
    }
    ++rank;
  }
  return rank;
}

std::vector<double> Combine(std::initializer_list<std::pair<double, std::vector<double>>> terms) {
  std::vector<double> out;
  for (const auto& [c, v] : terms) {
    if (out.empty()) out.assign(v.size(), 0.0);
    for (size_t j = 0; j < v.size(); ++j) out[j] += c * v[j];
  }
  return out;
}

struct Hypothesis {
  int32_t rowCount = -1;
  Matrix rows;
  std::vector<double> generatorAfter;
};

// Allocator double: counts live blocks and refuses the failAt-th request.
struct CountingAllocator {
  HostAllocator base;
  int64_t live = 0;
  int calls = 0;
  int failAt = -1;
  std::set<void*> blocks;  // what is still taken, released at the end
  ~CountingAllocator() {
    for (void* b : blocks) std::free(b);
  }
};

void* CountingAlloc(HostAllocator* self, int64_t size, uint32_t) {
  auto* a = reinterpret_cast<CountingAllocator*>(self);
  if (a->calls++ == a->failAt) return nullptr;
  ++a->live;
  void* block = std::calloc(1, static_cast<size_t>(size));
  a->blocks.insert(block);
  return block;
}
void CountingRelease(HostAllocator* self, void* block, int64_t, int32_t) {
  auto* a = reinterpret_cast<CountingAllocator*>(self);
  --a->live;
  a->blocks.erase(block);
  std::free(block);
}
const HostAllocatorSlots kCountingSlots = {&CountingAlloc, &CountingRelease};

class HypothesisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.setEcho(false);
    HostRoot = host_.root();
    HostKernel = host_.root()->kernel;
    pool_ = HostPoolCreate(1024, AllocRealloc);
  }
  void TearDown() override {
    qax::workpool::ClearFaults();
    qax::workpool::ReleaseAll();
    HostPoolDestroy(pool_);
    HostKernel = nullptr;
    HostRoot = nullptr;
  }

  Hypothesis Run(Model& m, const Generator& g, int32_t effect, HostAllocator* allocator = nullptr) {
    Hypothesis out;
    out.generatorAfter = g.h;
    std::vector<int32_t> flags = g.flags;
    HypothesisRequest request{&m.md, out.generatorAfter.data(), flags.data(), 1e-8};
    HypothesisResult* r = BuildEffectHypothesis(3, effect, &request, allocator ? allocator : pool_);
    if (r == nullptr) return out;
    EXPECT_EQ(r->model, &m.md);
    out.rowCount = r->rowCount;
    for (int32_t i = 0; i < r->rowCount; ++i)
      out.rows.emplace_back(r->rows + static_cast<size_t>(i) * g.p, r->rows + static_cast<size_t>(i + 1) * g.p);
    return out;
  }

  // The checks every hypothesis must pass: its row count, its rows zero on
  // the columns of the listed effects, estimable (L H = L), and spanning
  // the same space as the contrasts `c`.
  void Check(Model& m, const Generator& g, int32_t effect, int32_t df, const std::vector<int32_t>& leftOut,
             const Matrix& c) {
    SCOPED_TRACE(m.terms[effect].name);
    const Hypothesis h = Run(m, g, effect);
    ASSERT_EQ(h.rowCount, df);
    for (const auto& row : h.rows) {
      for (int32_t k : leftOut) {
        for (uint32_t j = 0; j < m.effects[k].columnCount; ++j)
          EXPECT_NEAR(row[m.effects[k].firstColumn + j], 0.0, 1e-9) << "column of " << m.terms[k].name;
      }
      for (int j = 0; j < g.p; ++j) {
        double lh = 0.0;
        for (int k = 0; k < g.p; ++k) lh += row[k] * g.h[static_cast<size_t>(k) * g.p + j];
        EXPECT_NEAR(lh, row[j], 1e-9) << "not estimable at column " << j;
      }
    }
    EXPECT_EQ(Rank(h.rows), df);
    EXPECT_EQ(Rank(c), df);
    Matrix both = h.rows;
    both.insert(both.end(), c.begin(), c.end());
    EXPECT_EQ(Rank(both), df) << "the rows span another hypothesis than the contrasts";
  }

  bool Logged(int32_t group, int32_t number) const {
    for (const auto& line : host_.stepLog())
      if (line.group == group && line.number == number) return true;
    return false;
  }

  qax::Host host_;
  HostAllocator* pool_ = nullptr;
};

// y = A B A*B, A and B with 3 levels, every cell filled with 1 to 3
// observations of unequal weights.
class CrossedModelTest : public HypothesisTest {
 protected:
  void SetUp() override {
    HypothesisTest::SetUp();
    m_.terms = {{"Intercept", {}, {}}, {"A", {}, {0}}, {"B", {}, {1}}, {"A*B", {}, {0, 1}}};
    m_.levelCounts = {3, 3};
    Describe(m_, false);
    int n = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int r = 0; r <= (i + 2 * j) % 3; ++r, ++n) data_.push_back({{i, j}, {}, 1.0 + 0.25 * (n % 4)});
    g_ = MakeGenerator(m_, data_);
  }
  std::vector<double> Cell(int i, int j) const { return DesignRow(m_, {i, j}, {}); }
  std::vector<double> RowMean(int i) const {
    return Combine({{1.0 / 3, Cell(i, 0)}, {1.0 / 3, Cell(i, 1)}, {1.0 / 3, Cell(i, 2)}});
  }
  std::vector<double> ColumnMean(int j) const {
    return Combine({{1.0 / 3, Cell(0, j)}, {1.0 / 3, Cell(1, j)}, {1.0 / 3, Cell(2, j)}});
  }

  Model m_;
  std::vector<Observation> data_;
  Generator g_;
};

TEST_F(CrossedModelTest, EachEffectGetsItsTypeThreeHypothesis) {
  ASSERT_EQ(g_.p, 16);
  const Matrix intercept = {Combine({{1.0 / 3, RowMean(0)}, {1.0 / 3, RowMean(1)}, {1.0 / 3, RowMean(2)}})};
  Matrix a, b, ab;
  for (int i = 0; i < 2; ++i) a.push_back(Combine({{1, RowMean(i)}, {-1, RowMean(2)}}));
  for (int j = 0; j < 2; ++j) b.push_back(Combine({{1, ColumnMean(j)}, {-1, ColumnMean(2)}}));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) ab.push_back(Combine({{1, Cell(i, j)}, {-1, Cell(2, j)}, {-1, Cell(i, 2)}, {1, Cell(2, 2)}}));
  Check(m_, g_, 0, 1, {}, intercept);
  Check(m_, g_, 1, 2, {0, 2}, a);
  Check(m_, g_, 2, 2, {0, 1}, b);
  Check(m_, g_, 3, 4, {0, 1, 2}, ab);
}

// The generator's row of A's aliased last level is zero; flagged active it
// must still count no degree of freedom.
TEST_F(CrossedModelTest, AnEmptyRowFlaggedActiveIsDropped) {
  const uint32_t last = m_.effects[1].firstColumn + 2;
  ASSERT_EQ(g_.flags[last], 0);
  Generator flagged = g_;
  flagged.flags[last] = 1;
  EXPECT_EQ(Run(m_, flagged, 1).rowCount, 2);
}

TEST_F(CrossedModelTest, RefusesOtherModesAndEffectsOutsideTheModel) {
  for (auto [mode, effect] : {std::pair{2, 1}, std::pair{0, 1}, std::pair{3, -1}, std::pair{3, 4}}) {
    std::vector<double> h = g_.h;
    std::vector<int32_t> flags = g_.flags;
    HypothesisRequest request{&m_.md, h.data(), flags.data(), 1e-8};
    EXPECT_EQ(BuildEffectHypothesis(mode, effect, &request, pool_), nullptr) << mode << " " << effect;
    EXPECT_EQ(h, g_.h);
  }
}

TEST_F(CrossedModelTest, EveryShortageReturnsNullAndReleasesWhatWasTaken) {
  host_.setOption("CPUCOUNT", "3");  // the thread options take blocks too
  bool succeeded = false;
  for (int failAt = 0; failAt < 12 && !succeeded; ++failAt) {
    SCOPED_TRACE(failAt);
    host_.clearStepLog();
    CountingAllocator counting{{&kCountingSlots}, 0, 0, -1, {}};
    counting.failAt = failAt;
    const Hypothesis h = Run(m_, g_, 1, &counting.base);
    if (h.rowCount >= 0) {
      succeeded = true;
      EXPECT_EQ(h.rowCount, 2);
      EXPECT_EQ(counting.live, 2) << "the result and its rows stay";
      continue;
    }
    EXPECT_EQ(counting.live, 0);
    bool reported = false;
    for (const auto& line : host_.stepLog()) reported |= line.text.find("Out of memory") != std::string::npos;
    EXPECT_TRUE(reported);
  }
  EXPECT_TRUE(succeeded);
}

// The same rows when the pool is forced on for few columns and takes every
// active-row list of at least two rows, split over 2, 3 and 8 workers (8:
// chunks of one row or none, the last one the rest).
TEST_F(CrossedModelTest, ForcedPoolGivesTheRowsOfTheCallingThread) {
  host_.setOption("CPUCOUNT", "8");
  for (int32_t effect : {0, 1, 2}) {
    std::vector<double> serial = g_.h;
    std::vector<int32_t> serialFlags = g_.flags;
    HypothesisRequest serialRequest{&m_.md, serial.data(), serialFlags.data(), 1e-8};
    HypothesisAccessorTable table;
    ASSERT_EQ(OpenHypothesisTable(&table, &serialRequest, pool_), 0);
    ASSERT_NE(table.threads, nullptr);
    const int32_t allocated = table.threads->workerCount;
    HypothesisThreadOptions* options = table.threads;
    table.threads = nullptr;
    EliminateHypothesisRows(0, &table, effect);
    EliminateHypothesisRows(3, &table, effect);
    table.threads = options;
    CloseHypothesisTable(&table, pool_);

    for (int32_t workers : {2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << "effect " << effect << " workers " << workers);
      std::vector<double> pooled = g_.h;
      std::vector<int32_t> pooledFlags = g_.flags;
      HypothesisRequest request{&m_.md, pooled.data(), pooledFlags.data(), 1e-8};
      ASSERT_EQ(OpenHypothesisTable(&table, &request, pool_), 0);
      table.threads->force = 1;
      table.threads->rowThreshold = 2;
      table.threads->workerCount = std::min(workers, allocated);
      const int unloads = qax::workpool::UnloadCount();
      EliminateHypothesisRows(0, &table, effect);
      EliminateHypothesisRows(3, &table, effect);
      table.threads->workerCount = allocated;  // the size of the items' block
      CloseHypothesisTable(&table, pool_);
      EXPECT_EQ(qax::workpool::UnloadCount(), unloads + 1) << "the pool was made and shut down";
      EXPECT_EQ(pooledFlags, serialFlags);
      EXPECT_EQ(std::memcmp(pooled.data(), serial.data(), serial.size() * sizeof(double)), 0);
    }
  }
}

// y = A x A*x, A with 3 levels.
class CovariateModelTest : public HypothesisTest {
 protected:
  void SetUp() override {
    HypothesisTest::SetUp();
    m_.terms = {{"Intercept", {}, {}}, {"A", {}, {0}}, {"x", {0}, {}}, {"A*x", {0}, {0}}};
    m_.levelCounts = {3};
    Describe(m_, false);
    int n = 0;
    for (int i = 0; i < 3; ++i)
      for (int r = 0; r < 3 + i; ++r, ++n) data_.push_back({{i}, {0.5 * r + 0.3 * i - 1.0}, 1.0 + 0.5 * (n % 3)});
    g_ = MakeGenerator(m_, data_);
  }
  std::vector<double> At(int i, double x) const { return DesignRow(m_, {i}, {x}); }
  std::vector<double> Slope(int i) const { return Combine({{1, At(i, 1.0)}, {-1, At(i, 0.0)}}); }

  Model m_;
  std::vector<Observation> data_;
  Generator g_;
};

TEST_F(CovariateModelTest, RelationsThatDecideTheEliminations) {
  // A relation cache with nothing known yet: each answer is stored both ways.
  std::vector<int32_t> relations(16, RelationUnknown);
  RelationCache cache{nullptr, relations.data(), 4};
  for (ModelEffect& e : m_.effects) e.relationCache = &cache;
  HypothesisAccessorTable table{};
  table.model = &m_.md;
  struct Case {
    int32_t i, j, relation;
    const char* why;
  } cases[] = {
      {1, 0, RelationSecondInFirst, "A contains the intercept"},
      {2, 0, RelationUnrelated, "x does not contain the intercept"},
      {3, 0, RelationUnrelated, "A*x does not contain the intercept"},
      {3, 1, RelationUnrelated, "A*x does not contain A"},
      {3, 2, RelationSecondInFirst, "A*x contains x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetEffectRelation(&table, c.i, c.j), c.relation) << c.why;
    EXPECT_EQ(relations[c.i * 4 + c.j], c.relation) << c.why;
    EXPECT_EQ(relations[c.j * 4 + c.i], c.relation == RelationUnrelated ? c.relation : -c.relation) << c.why;
  }
  // A known entry wins over the lists.
  relations[2 * 4 + 1] = RelationSecondInFirst;
  EXPECT_EQ(GetEffectRelation(&table, 2, 1), RelationSecondInFirst);
}

TEST_F(CovariateModelTest, EachEffectGetsItsTypeThreeHypothesis) {
  ASSERT_EQ(g_.p, 8);
  const Matrix intercept = {Combine({{1.0 / 3, At(0, 0)}, {1.0 / 3, At(1, 0)}, {1.0 / 3, At(2, 0)}})};
  const Matrix a = {Combine({{1, At(0, 0)}, {-1, At(2, 0)}}), Combine({{1, At(1, 0)}, {-1, At(2, 0)}})};
  const Matrix x = {Combine({{1.0 / 3, Slope(0)}, {1.0 / 3, Slope(1)}, {1.0 / 3, Slope(2)}})};
  const Matrix ax = {Combine({{1, Slope(0)}, {-1, Slope(2)}}), Combine({{1, Slope(1)}, {-1, Slope(2)}})};
  Check(m_, g_, 0, 1, {2, 3}, intercept);
  Check(m_, g_, 1, 2, {0, 2, 3}, a);
  Check(m_, g_, 2, 1, {0, 1}, x);
  Check(m_, g_, 3, 2, {0, 1, 2}, ax);
}

// y = A A*x x: x comes after the effect that contains it, so all of its
// column is aliased; it takes its row from A*x's rows and still gets the
// mean slope.
TEST_F(CovariateModelTest, AnEffectAliasedByAContainingOneTakesItsRowFromThere) {
  Model m;
  m.terms = {{"Intercept", {}, {}}, {"A", {}, {0}}, {"A*x", {0}, {0}}, {"x", {0}, {}}};
  m.levelCounts = {3};
  Describe(m, false);
  const Generator g = MakeGenerator(m, data_);
  ASSERT_EQ(g.flags[m.effects[3].firstColumn], 0) << "x is aliased";
  auto slope = [&](int i) { return Combine({{1, DesignRow(m, {i}, {1.0})}, {-1, DesignRow(m, {i}, {0.0})}}); };
  Check(m, g, 3, 1, {0, 1}, {Combine({{1.0 / 3, slope(0)}, {1.0 / 3, slope(1)}, {1.0 / 3, slope(2)}})});
  Check(m, g, 2, 2, {0, 1, 3}, {Combine({{1, slope(0)}, {-1, slope(2)}}), Combine({{1, slope(1)}, {-1, slope(2)}})});
}

// y = A B x where B repeats A's grouping: both class effects are aliased
// with each other and get no rows; x and the intercept keep theirs.
TEST_F(HypothesisTest, ConfoundedEffectsGetNoRows) {
  Model m;
  m.terms = {{"Intercept", {}, {}}, {"A", {}, {0}}, {"B", {}, {1}}, {"x", {0}, {}}};
  m.levelCounts = {3, 3};
  Describe(m, false);
  std::vector<Observation> data;
  for (int n = 0; n < 12; ++n) data.push_back({{n % 3, n % 3}, {0.7 * n - 0.05 * n * n}, 1.0 + 0.1 * n});
  const Generator g = MakeGenerator(m, data);
  for (uint32_t j = 0; j < 3; ++j) ASSERT_EQ(g.flags[m.effects[2].firstColumn + j], 0) << "B is aliased";
  EXPECT_EQ(Run(m, g, 1).rowCount, 0);
  EXPECT_EQ(Run(m, g, 2).rowCount, 0);
  std::vector<double> slope(g.p, 0.0);
  slope[m.effects[3].firstColumn] = 1.0;
  Check(m, g, 3, 1, {0, 1, 2}, {slope});
  EXPECT_EQ(Run(m, g, 0).rowCount, 1);
}

// Without intercept the first effect is eliminated like any other: in
// y = A B, B's rows must be clear of A's columns.
TEST_F(HypothesisTest, WithoutInterceptTheFirstEffectIsEliminatedToo) {
  Model m;
  m.terms = {{"A", {}, {0}}, {"B", {}, {1}}};
  m.levelCounts = {3, 3};
  Describe(m, true);
  std::vector<Observation> data;
  int n = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int r = 0; r <= (2 * i + j) % 3; ++r, ++n) data.push_back({{i, j}, {}, 1.0 + 0.3 * (n % 5)});
  const Generator g = MakeGenerator(m, data);
  auto cell = [&](int i, int j) { return DesignRow(m, {i, j}, {}); };
  auto rowMean = [&](int i) { return Combine({{1.0 / 3, cell(i, 0)}, {1.0 / 3, cell(i, 1)}, {1.0 / 3, cell(i, 2)}}); };
  auto colMean = [&](int j) { return Combine({{1.0 / 3, cell(0, j)}, {1.0 / 3, cell(1, j)}, {1.0 / 3, cell(2, j)}}); };
  Check(m, g, 0, 2, {1}, {Combine({{1, rowMean(0)}, {-1, rowMean(2)}}), Combine({{1, rowMean(1)}, {-1, rowMean(2)}})});
  Check(m, g, 1, 2, {0}, {Combine({{1, colMean(0)}, {-1, colMean(2)}}), Combine({{1, colMean(1)}, {-1, colMean(2)}})});

  // Alone, A has all its levels.
  Model alone;
  alone.terms = {{"A", {}, {0}}};
  alone.levelCounts = {3};
  Describe(alone, true);
  std::vector<Observation> oneWay;
  for (int k = 0; k < 7; ++k) oneWay.push_back({{k % 3}, {}, 1.0 + k});
  const Generator g1 = MakeGenerator(alone, oneWay);
  Check(alone, g1, 0, 3, {}, {DesignRow(alone, {0}, {}), DesignRow(alone, {1}, {}), DesignRow(alone, {2}, {})});
}

// y = A with many levels, so that the design has 300 columns or more.
class WideModelTest : public HypothesisTest {
 protected:
  void Make(int levels) {
    m_.terms = {{"Intercept", {}, {}}, {"A", {}, {0}}};
    m_.levelCounts = {levels};
    Describe(m_, false);
    std::vector<Observation> data;
    for (int i = 0; i < levels; ++i)
      for (int r = 0; r <= i % 3; ++r) data.push_back({{i}, {}, 1.0 + 0.1 * (i % 5) + 0.05 * r});
    g_ = MakeGenerator(m_, data);
  }
  Model m_;
  Generator g_;
};

TEST_F(WideModelTest, PooledRowsEqualTheSerialRowsBitForBit) {
  Make(320);
  host_.setOption("CPUCOUNT", "3");
  for (int32_t effect : {0, 1}) {
    SCOPED_TRACE(effect);
    host_.setOption("THREADS", "THREADS");
    const int unloads = qax::workpool::UnloadCount();
    const Hypothesis pooled = Run(m_, g_, effect);
    EXPECT_EQ(qax::workpool::UnloadCount(), unloads + 1) << "the pool was made";
    host_.setOption("THREADS", "NOTHREADS");
    const Hypothesis serial = Run(m_, g_, effect);
    EXPECT_EQ(qax::workpool::UnloadCount(), unloads + 1) << "no pool without THREADS";
    ASSERT_EQ(pooled.rowCount, effect == 0 ? 1 : 319);
    ASSERT_EQ(serial.rowCount, pooled.rowCount);
    EXPECT_EQ(std::memcmp(pooled.generatorAfter.data(), serial.generatorAfter.data(),
                          serial.generatorAfter.size() * sizeof(double)),
              0);
  }
  // The intercept's row is the mean of the cells, orthogonal to every A row.
  const Hypothesis h = Run(m_, g_, 0);
  for (int j = 1; j < g_.p; ++j) EXPECT_NEAR(h.rows[0][j] / h.rows[0][0], 1.0 / 320, 1e-12);
}

// For the intercept of y = A, the first pivot sees the intercept's row and
// the rows of all but two levels: 298 rows stay on the calling thread, 300
// go to the pool (whose refused enqueue ends the step).
TEST_F(WideModelTest, OnlyPivotsWithEnoughActiveRowsGoToThePool) {
  host_.setOption("CPUCOUNT", "4");
  struct Case {
    int levels;
    bool pooled;
  } cases[] = {{299, false}, {301, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    m_ = Model{};
    Make(c.levels);
    qax::workpool::FailNext(qax::workpool::Fault::Enqueue);
    if (c.pooled) {
      try {
        Run(m_, g_, 0);
        ADD_FAILURE() << "the step went on";
      } catch (const qax::EndProcedureSignal& end) {
        EXPECT_EQ(end.code, RcOutputFailure);
      }
    } else {
      EXPECT_EQ(Run(m_, g_, 0).rowCount, 1);
    }
    qax::workpool::ClearFaults();
    qax::workpool::ReleaseAll();
  }
}

TEST_F(WideModelTest, PoolThatCannotStartLeavesTheRowsOnTheCallingThread) {
  host_.setOption("CPUCOUNT", "3");
  struct Case {
    int levels;
    bool tried;
  } cases[] = {{40, false}, {320, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    m_ = Model{};
    Make(c.levels);
    host_.setOption("THREADS", "NOTHREADS");
    const Hypothesis serial = Run(m_, g_, 0);
    host_.setOption("THREADS", "THREADS");
    host_.clearStepLog();
    qax::workpool::FailNext(qax::workpool::Fault::Create);
    const Hypothesis h = Run(m_, g_, 0);
    qax::workpool::ClearFaults();
    EXPECT_EQ(Logged(172, 600), c.tried);
    ASSERT_EQ(h.rowCount, 1);
    EXPECT_EQ(h.generatorAfter, serial.generatorAfter);
  }
}

}  // namespace
