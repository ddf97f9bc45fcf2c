// The model tables of one fit as the stand-in host holds them after they are
// published: ParameterEstimates, ANOVA, Effects and the matrix tables.
//
// The fit is hand-made: an intercept, a covariate x1 and a CLASS effect A
// with two columns, p = 4, response y. Its numbers are chosen so that the
// standardized estimates have closed forms.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "design/design_context.h"
#include "design/level_tables.h"
#include "estimation/fit_statistics.h"
#include "common/design_holders.h"
#include "common/output_objects.h"
#include "frame/procedure_steps.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "qax/host.h"
#include "tables/estimate_tables.h"

namespace {

using qax::PublishedObject;

// Number of design columns of the hand-made fit. The arrays below follow from it: the packed
// triangle of order P holds P(P+1)/2 = 10 values, and the one with the response added holds 15. A
// change of P needs new numbers, texts and effect columns, not only new sizes.
constexpr int32_t P = 4;

// Records the items of every manager call it sees and passes the call on to
// the host's manager: its class has the host manager's class as parent, so
// the methods it does not spy on reach the host directly.
struct ManagerSpy {
  // One call as it arrived. The items are copied, but a pointer inside an item still leads to the
  // caller's memory, so a test may compare such a pointer freely and read through it only while
  // its target lives.
  struct Call {
    int32_t id;
    std::vector<ObjectAttribute> items;
  };
  // Stays the first member: an output object is read through an OutputObjectHeader at its own
  // address, as Attach does with the host's manager, and the context is handed the address of the
  // spy itself.
  OutputObjectHeader header;
  void* manager = nullptr;
  std::vector<Call> calls;
  ObjectClass cls{};
  MethodEntry* buckets[1] = {};
  MethodEntry entries[3] = {};
  MethodRecord records[3] = {};

  // Records before it forwards, so a call that the host's manager refuses is still found by Last.
  // The host's return code goes back unchanged, which keeps the builders' error handling under
  // test. The object is the spy, hence the cast; the call itself is repeated on the real manager.
  static int32_t Forward(void* object, void*, int32_t id, int32_t count, ObjectAttribute* items) {
    auto* spy = static_cast<ManagerSpy*>(object);
    spy->calls.push_back({id, std::vector<ObjectAttribute>(items, items + count)});
    return InvokeMethod(spy->manager, nullptr, id, count, items);
  }
  // Builds a class that overrides three methods and leaves the rest to its parent. The host's
  // manager must already exist, because its class is read here. The tables point into the spy
  // itself, so the spy must not be copied or moved afterwards.
  void Attach(void* hostManager) {
    manager = hostManager;
    cls.parent = static_cast<OutputObjectHeader*>(hostManager)->objectClass;
    cls.buckets = buckets;
    // Mask 0 goes with the single bucket: the three ids share one chain, whatever their values
    // are.
    cls.mask = 0;
    const int32_t ids[3] = {MethodCreateObject, MethodBindTemplate, MethodMatrixTable};
    for (int k = 0; k < 3; ++k) {
      records[k].routine = &Forward;
      records[k].data = ids[k];
      entries[k].id = ids[k];
      entries[k].method = &records[k];
      // Each entry links to the one before it, so the chain runs 2, 1, 0 and ends in null. The
      // bucket must therefore start at the last entry; starting at entries[0] would leave the
      // other two methods unspied.
      entries[k].next = k > 0 ? &entries[k - 1] : nullptr;
    }
    buckets[0] = &entries[2];
    header.objectClass = &cls;
  }
  // Searches from the end, so after several prints it gives the newest call of that method, or
  // null if there was none. The pointer leads into the vector of calls and may dangle once another
  // call is recorded; fetch it again after each print.
  const Call* Last(int32_t id) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->id == id) return &*it;
    }
    return nullptr;
  }
};

// First item with the id, or null when the call did not pass it; several tests rely on that null
// to show that an item was left out. The call itself must not be null.
const ObjectAttribute* Item(const ManagerSpy::Call* call, uint16_t id) {
  for (const auto& a : call->items) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::vector<std::string> ColumnNames(const PublishedObject& t) {
  std::vector<std::string> names;
  for (const auto& c : t.columns) names.push_back(c.name);
  return names;
}

// Position of a column by name, -1 if the table lacks it. The result serves as an index into the
// columns and rows, so a test that is not sure of the column has to check it first.
int Column(const PublishedObject& t, const std::string& name) {
  for (size_t j = 0; j < t.columns.size(); ++j) {
    if (t.columns[j].name == name) return static_cast<int>(j);
  }
  return -1;
}

// Compared by bit pattern, because the tests must tell the standard missing value from the
// underscore one, and == is false for a NaN even against itself.
bool IsStandardMissing(double v) { return std::bit_cast<uint64_t>(v) == StandardMissingBits; }
bool IsUnderscoreMissing(double v) { return std::bit_cast<uint64_t>(v) == UnderscoreMissingBits; }

// Gives each test a fresh host, model and fit. The records hold pointers to the member arrays, so
// a test that changes estimates_, spreads_ or a label after SetUp changes what the next print
// reads, with nothing to rebuild and no effect on other tests.
class EstimateTables : public ::testing::Test {
 protected:
  // The order matters: fit_ must point into the context before BuildFit writes through it,
  // HostRoot is set before the first library call, and the manager must be created before the spy
  // can take its class as parent. The context then gets the spy in place of the manager, so the
  // tables' calls pass through it.
  void SetUp() override {
    fit_ = &ctx_.fits.sample.record;
    host_.setEcho(false);
    HostRoot = host_.root();
    ASSERT_EQ(ObjectLib()->ObjCreateRoot(&ctx_.rootObject, 0), 0);
    void* manager = nullptr;
    ObjectAttribute create[] = {AttrText(143, "vantry", 6), AttrText(146, "manager", 7), AttrOutSlot(144, &manager),
                                AttrInt(383, 624)};
    ASSERT_EQ(InvokeMethod(ctx_.rootObject, nullptr, MethodCreateObject, 4, create), 0);
    spy_.Attach(manager);
    ctx_.outputManager = &spy_;
    ctx_.workPool = HostPoolCreate(1024, AllocZeroed);
    BuildModel();
    BuildFit();
  }
  // The pool goes back while HostRoot still names the host; only then is the global cleared, since
  // host_ is destroyed with the fixture.
  void TearDown() override {
    HostPoolDestroy(ctx_.workPool);
    HostRoot = nullptr;
  }

  // Three effects cover the four columns without gaps: the intercept has column 0, x1 column 1,
  // and A columns 2 and 3. A refers to class position 0, yet md_ gets no classification records;
  // the texts of A's columns come ready-made from labels_ and names_.
  void BuildModel() {
    // The descriptor member has no initializer, so it is cleared here. That also leaves its label
    // length at 0, and x1 counts as unlabelled until a test gives it a label.
    std::memset(&x1Descriptor_, 0, sizeof x1Descriptor_);
    std::memcpy(x1Descriptor_.name, "x1", 2);
    x1Descriptor_.nameLength = 2;
    x1Descriptor_.type = HostNumeric;
    x1Descriptor_.length = 8;
    covariate_.descriptor = &x1Descriptor_;
    covariateCode_ = 0;
    classPosition_ = 0;
    effects_[0].name = const_cast<char*>("Intercept");
    effects_[0].firstColumn = 0;
    effects_[0].columnCount = 1;
    effects_[1].name = const_cast<char*>("x1");
    effects_[1].firstColumn = 1;
    effects_[1].columnCount = 1;
    // One covariate and no class variables make x1 a lone covariate, the case in which its
    // variable label may replace the column text. The code 0 is its position in md_.covariates.
    effects_[1].covariateCount = 1;
    effects_[1].covariateCodes = &covariateCode_;
    effects_[2].name = const_cast<char*>("A");
    effects_[2].firstColumn = 2;
    effects_[2].columnCount = 2;
    effects_[2].crossedCount = 1;
    effects_[2].crossedVars = &classPosition_;
    effects_[2].classVarTotal = 1;
    effects_[2].classVarList = &classPosition_;
    md_.designColumnCount = P;
    md_.covariateCount = 1;
    md_.covariates = &covariate_;
    md_.modelEffectCount = 3;
    md_.modelEffects = effects_;
    md_.columnLabels = labels_;
    md_.columnTexts = names_;
    design_.modelDescription = &md_;
    options_.design = &design_;
    ctx_.modelOptions = &options_;
  }

  // Fills the fit with numbers that agree with each other: 60/2 = 30 and 34/17 = 2 are the mean
  // squares, 30/2 = 15 is F, and 60 + 34 = 94 and 2 + 17 = 19 are the totals. The tables print
  // these fields, so a test expects them back exactly.
  void BuildFit() {
    ctx_.parameterCount = P;
    fit_->estimates = estimates_;
    fit_->standardErrors = stdErrs_;
    fit_->tValues = tValues_;
    fit_->pValues = pValues_;
    fit_->designEffects = deffs_;
    fit_->lowerLimits = lower_;
    fit_->upperLimits = upper_;
    fit_->stbSpreads = spreads_;
    // Differs on purpose-built grounds from the error degrees of freedom, 17, so that a table
    // which showed the wrong one of the two would fail its test.
    fit_->denominatorDf = 12;
    ctx_.alpha = 0.1;
    ctx_.intercept = 1;
    fit_->modelDf = 2;
    fit_->errorDf = 17;
    fit_->totalDf = 19;
    fit_->modelSs = 60;
    fit_->errorSs = 34;
    fit_->totalSs = 94;
    fit_->modelMs = 30;
    fit_->errorMs = 2;
    fit_->fValue = 15;
    fit_->probF = 0.0002;
    fit_->effectTests = tests_;
    // One record for each of the three effects and one more for the model as a whole, which comes
    // last.
    fit_->effectTestCount = 4;
    fit_->crossProducts = xpx_;
    fit_->crossProductsInverse = inverse_;
    fit_->covariance = covb_;
    ctx_.responseName = StringLib()->StrFromText("y", 1);
    ctx_.estimatesNoteText = StringLib()->StrFromText("Some estimates are not unique.", 30);
  }

  // Refers to the host's own list, which later prints and clearEvents change. A test that compares
  // two runs copies the list first.
  const std::vector<PublishedObject>& Published() { return host_.output().published(); }
  // For tests that expect exactly one table since the last clearEvents. It uses EXPECT because a
  // fatal assertion cannot stand in a function that returns a value; with more than one table the
  // failure is reported and the first is returned.
  const PublishedObject& Only() {
    EXPECT_EQ(Published().size(), 1u);
    return Published().front();
  }

  qax::Host host_;
  ManagerSpy spy_;
  ProcedureContext ctx_{};
  FitRecord* fit_ = nullptr;
  ModelOptions options_{};
  DesignContext design_{};
  ModelDescription md_{};
  ModelEffect effects_[3]{};
  VariableRecord covariate_{};
  HostVariableDescriptor x1Descriptor_;
  int32_t covariateCode_ = 0;
  int32_t classPosition_ = 0;
  // The two sets of texts differ in case and punctuation, "A 1" against "A_1", so that a test can
  // see from the output which of them a parameter's text came from.
  char* labels_[P] = {const_cast<char*>("Intercept"), const_cast<char*>("x1"), const_cast<char*>("A 1"),
                      const_cast<char*>("A 2")};
  char* names_[P] = {const_cast<char*>("INTERCEPT"), const_cast<char*>("X1"), const_cast<char*>("A_1"),
                     const_cast<char*>("A_2")};
  // The t values are estimate over standard error: 10.5/1.2 = 8.75, 2.25/0.3 = 7.5, -1.5/0.8 =
  // -1.875. The last column stands for a parameter without an estimate of its own: zero estimate
  // and error, with the remaining statistics missing.
  double estimates_[P] = {10.5, 2.25, -1.5, 0};
  double stdErrs_[P] = {1.2, 0.3, 0.8, 0};
  double tValues_[P] = {8.75, 7.5, -1.875, StandardMissingValue()};
  double pValues_[P] = {1e-5, 2e-5, 0.085, StandardMissingValue()};
  double deffs_[P] = {1.1, 1.3, 0.9, StandardMissingValue()};
  double lower_[P] = {8.36, 1.72, -2.93, StandardMissingValue()};
  double upper_[P] = {12.64, 2.78, -0.07, StandardMissingValue()};
  // Sums of squared deviations of the columns, then of the response.
  double spreads_[P + 1] = {0, 40, 2.5, 0, 90};
  // Records 0 to 2 belong to the effects in model order and record 3 to the model, with 2
  // numerator degrees of freedom like modelDf. For x1 the F value is the square of its t value,
  // 7.5 * 7.5 = 56.25.
  EffectTestRecord tests_[4] = {{76.5, 1e-5, 1, nullptr},
                                {56.25, 2e-5, 1, nullptr},
                                {3.5, 0.085, 1, nullptr},
                                {30, 3e-5, 2, nullptr}};
  // Packed lower triangles: X'X of order 5 (response last), then order 4.
  double xpx_[15] = {20, 15, 35, 10, 8, 10, 10, 7, 0, 10, 200, 160, 90, 110, 2094};
  double inverse_[10] = {0.5, -0.1, 0.2, -0.3, 0.05, 0.4, 0, 0, 0, 0};
  // Element (i, j) with j <= i is at i(i+1)/2 + j, so the diagonal is at 0, 2, 5 and 9. Its values
  // are the squares of the standard errors: 1.44, 0.09, 0.64 and 0.
  double covb_[10] = {1.44, -0.1, 0.09, -0.2, 0.01, 0.64, 0, 0, 0, 0};
};

// ParameterEstimates

TEST_F(EstimateTables, EstimatesWithoutOptionsHaveTheSixBaseColumnsAndTheFullRankNote) {
  PrintParameterEstimates(&ctx_, fit_);
  ASSERT_EQ(ctx_.returnCode, 0);
  const PublishedObject& t = Only();
  EXPECT_EQ(t.kind, "table");
  EXPECT_EQ(t.name, "ParameterEstimates");
  EXPECT_EQ(t.path, "Quor.Talvorn.ParameterEstimates");
  EXPECT_EQ(t.label, "Estimated Regression Coefficients");
  EXPECT_EQ(t.labelRef, "624/8040");
  EXPECT_EQ(ColumnNames(t),
            (std::vector<std::string>{"Parameter", "Estimate", "StdErr", "DenDF", "tValue", "Probt"}));
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"Parameter", "624/8050"}, {"Estimate", "624/8060"}, {"Standard Error", "624/8062"},
      {"Den DF", "624/7122"},    {"t Value", "624/8064"},  {"Pr > abs(t)", "624/8066"}};
  for (size_t j = 0; j < labels.size(); ++j) {
    EXPECT_EQ(t.columns[j].label, labels[j].first) << j;
    EXPECT_EQ(t.columns[j].labelRef, labels[j].second) << j;
  }
  EXPECT_EQ(t.note, "The denominator degrees of freedom for the t tests is 12.");
  ASSERT_EQ(t.rows.size(), 4u);
  const char* texts[P] = {"Intercept", "x1", "A 1", "A 2"};
  for (int i = 0; i < P; ++i) {
    EXPECT_EQ(t.rows[i][0].text, texts[i]);
    EXPECT_EQ(t.rows[i][1].number, estimates_[i]);
    EXPECT_EQ(t.rows[i][2].number, stdErrs_[i]);
    // The degrees of freedom stand in every row, even in that of the last parameter, whose t and p
    // values are missing.
    EXPECT_EQ(t.rows[i][3].number, 12);
  }
  EXPECT_EQ(t.rows[2][4].number, -1.875);
  EXPECT_EQ(t.rows[2][5].number, 0.085);
  EXPECT_TRUE(IsStandardMissing(t.rows[3][4].number));
  EXPECT_TRUE(IsStandardMissing(t.rows[3][5].number));
  // Full rank: 619 = p + 2 and no 'l'.
  const ManagerSpy::Call* bind = spy_.Last(MethodBindTemplate);
  ASSERT_NE(bind, nullptr);
  ASSERT_NE(Item(bind, 619), nullptr);
  EXPECT_EQ(Item(bind, 619)->value.integer, P + 2);
  // Item 273 is absent here and present once a column is singular; the test of singular columns
  // checks the other side.
  EXPECT_EQ(Item(bind, 273), nullptr);
  // No DOMAIN statement: the row count is given and no domain columns follow.
  const ManagerSpy::Call* create = spy_.Last(MethodCreateObject);
  ASSERT_NE(Item(create, 333), nullptr);
  EXPECT_EQ(Item(create, 333)->value.integer, P);
  EXPECT_TRUE(host_.stepLog().empty());
}

TEST_F(EstimateTables, EachModelOptionAddsItsColumnsInTheirPlace) {
  struct Case {
    bool deff, clparm, stb, parmLabel;
    std::vector<std::string> columns;
  };
  // Each option alone, then all four together, which fixes the order: Label comes right after
  // Parameter, and the others follow Probt as design effect, limits and standardized estimate,
  // whatever else is on.
  const std::vector<Case> cases = {
      {true, false, false, false, {"Parameter", "Estimate", "StdErr", "DenDF", "tValue", "Probt", "DesignEffect"}},
      {false, true, false, false, {"Parameter", "Estimate", "StdErr", "DenDF", "tValue", "Probt", "LowerCL", "UpperCL"}},
      {false, false, true, false, {"Parameter", "Estimate", "StdErr", "DenDF", "tValue", "Probt", "StandardizedEst"}},
      {false, false, false, true, {"Parameter", "Label", "Estimate", "StdErr", "DenDF", "tValue", "Probt"}},
      {true, true, true, true,
       {"Parameter", "Label", "Estimate", "StdErr", "DenDF", "tValue", "Probt", "DesignEffect", "LowerCL", "UpperCL",
        "StandardizedEst"}},
  };
  for (const Case& c : cases) {
    // Only() counts the tables since the last clear, so the table of the previous case has to go
    // first. All four options are set anew in each case for the same reason: nothing carries over.
    host_.output().clearEvents();
    options_.designEffects = c.deff;
    options_.clparm = c.clparm;
    options_.standardized = c.stb;
    options_.parmLabel = c.parmLabel;
    PrintParameterEstimates(&ctx_, fit_);
    ASSERT_EQ(ctx_.returnCode, 0);
    const PublishedObject& t = Only();
    EXPECT_EQ(ColumnNames(t), c.columns);
    if (c.deff) {
      EXPECT_EQ(t.columns[Column(t, "DesignEffect")].labelRef, "624/8067");
      EXPECT_EQ(t.rows[1][Column(t, "DesignEffect")].number, 1.3);
    }
    if (c.clparm) {
      EXPECT_EQ(t.columns[Column(t, "LowerCL")].label, "Lower CL");
      EXPECT_EQ(t.columns[Column(t, "UpperCL")].label, "Upper CL");
      EXPECT_EQ(t.rows[2][Column(t, "LowerCL")].number, -2.93);
      EXPECT_EQ(t.rows[2][Column(t, "UpperCL")].number, -0.07);
    }
    if (c.stb) {
      EXPECT_EQ(t.columns[Column(t, "StandardizedEst")].label, "Standardized Estimate");
    }
    if (c.parmLabel) {
      EXPECT_EQ(t.columns[Column(t, "Label")].labelRef, "624/8052");
    }
  }
  EXPECT_TRUE(host_.stepLog().empty());
}

TEST_F(EstimateTables, StandardizedEstimatesScaleByTheSpreadRatioAndAreMissingWhenUndefined) {
  options_.standardized = 1;
  PrintParameterEstimates(&ctx_, fit_);
  const PublishedObject& t = Only();
  const int s = Column(t, "StandardizedEst");
  ASSERT_GE(s, 0);
  // b sqrt(S_i / S_y) with S_y = 90: 10.5 sqrt(0), 2.25 sqrt(40/90) = 1.5,
  // -1.5 sqrt(2.5/90) = -0.25, 0.
  EXPECT_EQ(t.rows[0][s].number, 0);
  // Compared with a tolerance of a few units in the last place, because the square root of 40/90
  // is rounded; the two zero results are exact and compared as such.
  EXPECT_DOUBLE_EQ(t.rows[1][s].number, 1.5);
  EXPECT_DOUBLE_EQ(t.rows[2][s].number, -0.25);
  EXPECT_EQ(t.rows[3][s].number, 0);

  // A response without spread, a negative column spread, a missing estimate.
  host_.output().clearEvents();
  // With S_y = 0 the ratio is undefined for the whole table. Even the rows that were 0 before, the
  // intercept with zero spread and the last column with zero estimate, become missing.
  spreads_[P] = 0;
  PrintParameterEstimates(&ctx_, fit_);
  for (int i = 0; i < P; ++i) EXPECT_TRUE(IsStandardMissing(Only().rows[i][s].number)) << i;
  host_.output().clearEvents();
  spreads_[P] = 90;
  // Now the response's spread is valid again and the faults are local to rows 1 and 2. Row 0 must
  // return to 0, which shows that a bad row does not spoil its neighbours.
  spreads_[1] = -1;
  estimates_[2] = StandardMissingValue();
  PrintParameterEstimates(&ctx_, fit_);
  EXPECT_TRUE(IsStandardMissing(Only().rows[1][s].number));
  EXPECT_TRUE(IsStandardMissing(Only().rows[2][s].number));
  EXPECT_EQ(Only().rows[0][s].number, 0);
}

TEST_F(EstimateTables, ConfidenceLimitsComeWithTheConfidenceDynamic) {
  options_.clparm = 1;
  PrintParameterEstimates(&ctx_, fit_);
  ASSERT_EQ(ctx_.returnCode, 0);
  ASSERT_EQ(Only().dynamics.size(), 1u);
  EXPECT_EQ(Only().dynamics[0].first, "Confidence");
  // The dynamic holds the level in percent, 100(1 - 0.1) = 90, not alpha itself.
  EXPECT_DOUBLE_EQ(Only().dynamics[0].second.number, 90);  // alpha 0.1
  // Without CLPARM there is none.
  host_.output().clearEvents();
  options_.clparm = 0;
  PrintParameterEstimates(&ctx_, fit_);
  EXPECT_TRUE(Only().dynamics.empty());
}

TEST_F(EstimateTables, SingularColumnsGiveTheNoteWithTheEstimatesTextAndTwoMoreLayoutRows) {
  // One singular column is enough. The fit's text is appended to the degrees-of-freedom sentence
  // after a blank, and item 619 rises from P + 2 = 6 to P + 4 = 8.
  fit_->singularCount = 1;
  PrintParameterEstimates(&ctx_, fit_);
  ASSERT_EQ(ctx_.returnCode, 0);
  EXPECT_EQ(Only().note, "The denominator degrees of freedom for the t tests is 12. Some estimates are not unique.");
  const ManagerSpy::Call* bind = spy_.Last(MethodBindTemplate);
  ASSERT_NE(Item(bind, 619), nullptr);
  EXPECT_EQ(Item(bind, 619)->value.integer, P + 4);
  ASSERT_NE(Item(bind, 273), nullptr);
  EXPECT_EQ(Item(bind, 273)->type, ValueCharacter);
  EXPECT_EQ(Item(bind, 273)->value.character, 'l');
}

TEST_F(EstimateTables, ParmLabelShowsALoneCovariatesVariableLabelInBothTextColumns) {
  std::memcpy(x1Descriptor_.label, "Age in years", 12);
  x1Descriptor_.labelLength = 12;
  options_.parmLabel = 1;
  PrintParameterEstimates(&ctx_, fit_);
  const PublishedObject& t = Only();
  // Only the row of x1 changes. The intercept and the columns of A have no single variable to take
  // a label from and keep their column labels, in the Parameter column as well as in Label.
  const std::vector<std::string> expected = {"Intercept", "Age in years", "A 1", "A 2"};
  for (int i = 0; i < P; ++i) {
    EXPECT_EQ(t.rows[i][0].text, expected[i]) << i;
    EXPECT_EQ(t.rows[i][1].text, expected[i]) << i;
  }
  // An effect of the covariate with a class variable keeps its own text.
  host_.output().clearEvents();
  // Turns x1 into a covariate crossed with a class variable by the counts alone. The descriptor
  // still carries its label, so the old text coming back shows that the effect's make-up decides,
  // not whether a label exists.
  effects_[1].crossedCount = 1;
  effects_[1].classVarTotal = 1;
  PrintParameterEstimates(&ctx_, fit_);
  EXPECT_EQ(Only().rows[1][0].text, "x1");
}

TEST_F(EstimateTables, ParameterTextsFallBackToColumnNamesThenEffectNames) {
  int32_t widest = 0, widestLabel = 0;
  ParameterTextEntry* names = nullptr;
  ParameterTextEntry* labels = nullptr;
  // An empty label counts as none, so column 2 falls back to its name "A_1" while the others keep
  // their labels. The last argument below asks for two entries beyond the P parameters.
  labels_[2] = const_cast<char*>("");
  BuildParameterNames(&ctx_, &widest, &widestLabel, &names, &labels, 2);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(std::string(names[2].text, names[2].length), "A_1");
  EXPECT_EQ(std::string(names[0].text, names[0].length), "Intercept");
  // Both widths are the length of the longest text, here the nine characters of "Intercept".
  EXPECT_EQ(widest, 9);
  EXPECT_EQ(widestLabel, 9);
  // The extra entries stay empty and the layout is the host's.
  EXPECT_EQ(names[P].length, 0);
  EXPECT_EQ(names[P + 1].text, nullptr);
  EXPECT_EQ(names[1].capacity, 0);
  EXPECT_EQ(names[1].zero, 0u);

  md_.columnLabels = nullptr;
  md_.columnTexts = nullptr;
  // An old error code is planted to show that the call sets the code itself: it must be 0
  // afterwards. With labels and names both gone, the texts come from the effects, and the two
  // columns of A can no longer be told apart.
  ctx_.returnCode = -3;
  BuildParameterNames(&ctx_, &widest, &widestLabel, &names, &labels, 0);
  EXPECT_EQ(ctx_.returnCode, 0);
  const std::vector<std::string> expected = {"Intercept", "x1", "A", "A"};
  for (int i = 0; i < P; ++i) {
    EXPECT_EQ(std::string(names[i].text, names[i].length), expected[i]) << i;
    EXPECT_EQ(labels[i].length, names[i].length);
  }
}

TEST_F(EstimateTables, AllocationFailureOfTheTextsEndsWithoutATable) {
  host_.memory().failAfter(0);
  PrintParameterEstimates(&ctx_, fit_);
  // The failure is lifted right after the print, so that the checks and TearDown work with normal
  // memory again.
  host_.memory().failAfter(-1);
  EXPECT_EQ(ctx_.returnCode, RcNoMemory);
  EXPECT_TRUE(Published().empty());
  // The texts are formed before the table object is requested, so a failure there must leave no
  // create call behind, not merely an unpublished table.
  EXPECT_EQ(spy_.Last(MethodCreateObject), nullptr);
}

TEST_F(EstimateTables, AModelWithoutColumnsStillPublishesAnEmptyEstimatesTable) {
  ctx_.parameterCount = 0;
  PrintParameterEstimates(&ctx_, fit_);
  ASSERT_EQ(ctx_.returnCode, 0);
  // Zero parameters is a valid case and not an error: the code stays 0 and the six base columns
  // are still defined, only without rows.
  EXPECT_TRUE(Only().rows.empty());
  EXPECT_EQ(Only().columns.size(), 6u);
}

// ANOVA

TEST_F(EstimateTables, AnovaHasModelErrorAndCorrectedTotalRowsWithUnderscoreCells) {
  PrintAnova(&ctx_, fit_);
  ASSERT_EQ(ctx_.returnCode, 0);
  const PublishedObject& t = Only();
  EXPECT_EQ(t.name, "ANOVA");
  EXPECT_EQ(t.path, "Quor.Talvorn.ANOVA");
  EXPECT_EQ(t.label, "Analysis of Variance");
  EXPECT_EQ(ColumnNames(t), (std::vector<std::string>{"Source", "DF", "SS", "MS", "FValue", "ProbF"}));
  const char* labels[] = {"Source", "DF", "Sum of Squares", "Mean Square", "F Value", "Pr > F"};
  for (int j = 0; j < 6; ++j) EXPECT_EQ(t.columns[j].label, labels[j]);
  EXPECT_EQ(t.columns[1].type, "int");
  EXPECT_TRUE(t.note.empty());
  ASSERT_EQ(t.dynamics.size(), 1u);
  EXPECT_EQ(t.dynamics[0].first, "varName");
  EXPECT_EQ(t.dynamics[0].second.text, "y");
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0][0].text, "Model");
  EXPECT_EQ(t.rows[1][0].text, "Error");
  EXPECT_EQ(t.rows[2][0].text, "Corrected Total");
  // Degrees of freedom are checked as integers, as the column's type is "int", while the sums of
  // squares are doubles.
  const int64_t df[] = {2, 17, 19};
  const double ss[] = {60, 34, 94};
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(t.rows[r][1].integer, df[r]);
    EXPECT_EQ(t.rows[r][2].number, ss[r]);
  }
  EXPECT_EQ(t.rows[0][3].number, 30);
  EXPECT_EQ(t.rows[0][4].number, 15);
  EXPECT_EQ(t.rows[0][5].number, 0.0002);
  EXPECT_EQ(t.rows[1][3].number, 2);
  // Cells that have no meaning in a row hold the underscore missing value, not the standard one: F
  // and its probability in the Error row, and the mean square as well in the total row.
  EXPECT_TRUE(IsUnderscoreMissing(t.rows[1][4].number));
  EXPECT_TRUE(IsUnderscoreMissing(t.rows[1][5].number));
  for (int j = 3; j < 6; ++j) EXPECT_TRUE(IsUnderscoreMissing(t.rows[2][j].number)) << j;
  const ManagerSpy::Call* bind = spy_.Last(MethodBindTemplate);
  EXPECT_EQ(Item(bind, 378), nullptr);
  ASSERT_NE(Item(bind, 619), nullptr);
  EXPECT_EQ(Item(bind, 619)->value.integer, 3);
  // Unlike the estimates table, ANOVA passes item 273 although the fit here has no singular
  // column.
  ASSERT_NE(Item(bind, 273), nullptr);
  EXPECT_EQ(Item(spy_.Last(MethodCreateObject), 333)->value.integer, 3);
}

TEST_F(EstimateTables, AnovaWithoutInterceptEndsWithTheUncorrectedTotal) {
  // The intercept alone decides the text of the total row; the numbers come from the fit as
  // before.
  ctx_.intercept = 0;
  PrintAnova(&ctx_, fit_);
  EXPECT_EQ(Only().rows[2][0].text, "Uncorrected Total");
}

// Effects

TEST_F(EstimateTables, EffectsListTheModelTestFirstThenEveryEffectInOrder) {
  PrintTestEffects(&ctx_, fit_);
  ASSERT_EQ(ctx_.returnCode, 0);
  const PublishedObject& t = Only();
  EXPECT_EQ(t.name, "Effects");
  EXPECT_EQ(t.path, "Quor.Talvorn.TestEffects");
  EXPECT_EQ(t.labelRef, "624/1370");
  EXPECT_EQ(t.label, "Tests of Model Effects");
  EXPECT_EQ(ColumnNames(t), (std::vector<std::string>{"Effect", "NumDF", "DenDF", "FValue", "ProbF"}));
  EXPECT_EQ(t.columns[0].label, "Effect");
  EXPECT_EQ(t.columns[1].label, "Num DF");
  EXPECT_EQ(t.note, "The denominator degrees of freedom for the F tests is 12.");
  ASSERT_EQ(t.rows.size(), 4u);
  const char* effects[] = {"Model", "Intercept", "x1", "A"};
  // Maps each printed row to its record. The model's test is stored last but printed first, so row
  // 0 reads record 3 and the effects follow from record 0.
  const int record[] = {3, 0, 1, 2};
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(t.rows[r][0].text, effects[r]);
    EXPECT_EQ(t.rows[r][1].integer, tests_[record[r]].numDf);
    EXPECT_EQ(t.rows[r][2].number, 12);
    EXPECT_EQ(t.rows[r][3].number, tests_[record[r]].fValue);
    EXPECT_EQ(t.rows[r][4].number, tests_[record[r]].pValue);
  }
  const ManagerSpy::Call* bind = spy_.Last(MethodBindTemplate);
  EXPECT_EQ(Item(bind, 619)->value.integer, 3 + 2);
  // The effects table passes no row count when it is created, in contrast to the estimates and
  // ANOVA tables, which give item 333.
  EXPECT_EQ(Item(spy_.Last(MethodCreateObject), 333), nullptr);
}

TEST_F(EstimateTables, EffectsWithoutTheirRecordsShowMissingValues) {
  // Leaves records 0 and 1, those of the intercept and x1. The model's record at 3 and A's at 2
  // now lie beyond the count; their rows must still appear, with missing statistics, although the
  // array behind the pointer still holds values there.
  fit_->effectTestCount = 2;
  PrintTestEffects(&ctx_, fit_);
  const PublishedObject& t = Only();
  EXPECT_TRUE(IsStandardMissing(t.rows[0][3].number));  // the model's record is absent
  EXPECT_EQ(t.rows[1][3].number, 76.5);
  EXPECT_TRUE(IsStandardMissing(t.rows[3][4].number));
}

// The full-sample tables of a DOMAIN step carry no domain columns: they
// are the tables of the same step without DOMAIN.

TEST_F(EstimateTables, FullSampleTablesOfADomainStepHaveNoDomainColumns) {
  auto print = [&] {
    PrintParameterEstimates(&ctx_, fit_);
    PrintAnova(&ctx_, fit_);
    PrintTestEffects(&ctx_, fit_);
  };
  print();
  ASSERT_EQ(ctx_.returnCode, 0);
  // A copy, not a reference: clearing the events and printing again would otherwise change the
  // tables that serve as the comparison.
  const std::vector<PublishedObject> plain = Published();
  host_.output().clearEvents();

  HostVariableDescriptor region{};
  std::memcpy(region.name, "Region", 6);
  region.nameLength = 6;
  region.type = HostCharacter;
  region.length = 4;
  VariableRecord regionRecord{};
  regionRecord.descriptor = &region;
  ModelDescription domainModel{};
  domainModel.classVarCount = 1;
  domainModel.classVars = &regionRecord;
  DomainDesign domain{};
  domain.description = &domainModel;
  // Only the step gets a DOMAIN design; the fit is given no domain label, term or level. That is
  // the difference from the tests of a domain level below, which set them on the fit.
  ctx_.domainDesign = &domain;
  print();
  ASSERT_EQ(ctx_.returnCode, 0);
  ASSERT_EQ(Published().size(), 3u);
  ASSERT_EQ(plain.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    const PublishedObject& t = Published()[k];
    ASSERT_EQ(t.columns.size(), plain[k].columns.size()) << t.name;
    for (size_t c = 0; c < t.columns.size(); ++c) {
      EXPECT_EQ(t.columns[c].name, plain[k].columns[c].name) << t.name;
      EXPECT_NE(t.columns[c].label, "Domain") << t.name;
      EXPECT_NE(t.columns[c].label, "Region") << t.name;
    }
    ASSERT_EQ(t.rows.size(), plain[k].rows.size()) << t.name;
    // A row with more or fewer cells than columns would mean that domain cells were added without
    // their columns, or the reverse.
    for (size_t r = 0; r < t.rows.size(); ++r) EXPECT_EQ(t.rows[r].size(), t.columns.size()) << t.name;
  }
}

TEST_F(EstimateTables, TablesOfADomainLevelShowThatLevelInEveryRow) {
  HostVariableDescriptor area{};
  std::memcpy(area.name, "Area", 4);
  area.nameLength = 4;
  area.type = HostCharacter;
  area.length = 4;
  char east[] = "East";
  char west[] = "West";
  char* texts[2] = {east, west};
  LevelTables levels{};
  levels.levelCount = 2;
  levels.width = 4;
  levels.texts = texts;
  VariableRecord areaRecord{};
  areaRecord.descriptor = &area;
  areaRecord.levels = &levels;
  int32_t position = 0;
  int32_t combinations[2] = {0, 1};
  ModelEffect term{};
  term.name = const_cast<char*>("Area");
  term.crossedCount = 1;
  term.classVarTotal = 1;
  term.classVarList = &position;
  term.combinationRows = 2;
  term.stride = 1;
  // Row r of the table starts at r * stride and holds one level number per class variable. For
  // domain level 1 with stride 1 that is combinations[1] = 1, and texts[1] is "West", the value
  // expected in every row.
  term.observedCombinations = combinations;
  ModelDescription domainModel{};
  domainModel.classVarCount = 1;
  domainModel.classVars = &areaRecord;
  domainModel.modelEffectCount = 1;
  domainModel.modelEffects = &term;
  DomainDesign domain{};
  domain.description = &domainModel;
  ctx_.domainDesign = &domain;
  fit_->domainLabel = "Area=West";
  fit_->domainLabelLength = 9;
  fit_->domainTerm = 0;
  fit_->domainLevel = 1;
  PrintParameterEstimates(&ctx_, fit_);
  PrintTestEffects(&ctx_, fit_);
  ASSERT_EQ(ctx_.returnCode, 0);
  ASSERT_EQ(Published().size(), 2u);
  for (const PublishedObject& t : Published()) {
    EXPECT_EQ(t.columns.back().label, "Area") << t.name;
    // The domain column comes after the table's own last column, which is ProbF for the effects
    // and Probt for the estimates.
    EXPECT_EQ(t.columns[t.columns.size() - 2].name, t.name == "Effects" ? "ProbF" : "Probt");
    for (const auto& row : t.rows) EXPECT_EQ(row.back().text, "West") << t.name;
  }
}

// DOMAIN A*B with A numeric (label "Area", formatted width 12) and B
// character of length 4 whose longest level text is "yy"; level 1 is
// A = 2, B = "x".
struct CrossedDomain {
  // The members point at one another from the constructor on, so an object of this type must stay
  // where it was built: a copy would still refer to the original.
  HostVariableDescriptor a{}, b{};
  // Level texts are blank-padded to the width of their variable, 12 and 4, with room for the
  // terminating null. The padding has to be dropped before a text is shown: B's first level is
  // expected as "x".
  char one[13] = "1           ", two[13] = "2           ", x[5] = "x   ", yy[5] = "yy  ";
  char* aTexts[2] = {one, two};
  char* bTexts[2] = {x, yy};
  LevelRawEntry aRaw[2]{}, bRaw[2]{};
  LevelTables aLevels{}, bLevels{};
  VariableRecord vars[2]{};
  int32_t positions[2] = {0, 1};
  // Two rows of two level numbers, A then B. Row 0 is (0, 1), A = 1 with B = "yy"; row 1 is (1,
  // 0), A = 2 with B = "x". The pairs are crossed so that mixing up the variables, or the row,
  // gives a different result.
  int32_t combinations[4] = {0, 1, 1, 0};
  ModelEffect term{};
  ModelDescription model{};
  DomainDesign design{};

  CrossedDomain() {
    std::memset(a.name, ' ', sizeof a.name);
    std::memcpy(a.name, "A", 1);
    a.nameLength = 1;
    std::memset(a.label, ' ', sizeof a.label);
    std::memcpy(a.label, "Area", 4);
    a.labelLength = 4;
    std::memset(a.formatName, ' ', sizeof a.formatName);
    a.type = HostNumeric;
    a.length = 8;
    std::memset(b.name, ' ', sizeof b.name);
    std::memcpy(b.name, "B", 1);
    b.nameLength = 1;
    // B's label is blank and its length stays 0, so the column heading must fall back to the name
    // "B", whereas A is headed by its label "Area".
    std::memset(b.label, ' ', sizeof b.label);
    std::memset(b.formatName, ' ', sizeof b.formatName);
    b.type = HostCharacter;
    b.length = 4;
    // The raw values of the numeric variable. The test expects the number 2 in A's domain column,
    // not the text "2".
    aRaw[0].number = 1;
    aRaw[1].number = 2;
    aLevels.levelCount = 2;
    aLevels.width = 12;
    aLevels.texts = aTexts;
    aLevels.raw = aRaw;
    bLevels.levelCount = 2;
    bLevels.width = 4;
    bLevels.texts = bTexts;
    bLevels.raw = bRaw;
    vars[0].descriptor = &a;
    vars[0].levels = &aLevels;
    vars[0].levelCount = 2;
    vars[0].formattedWidth = 12;
    vars[1].descriptor = &b;
    vars[1].levels = &bLevels;
    vars[1].levelCount = 2;
    vars[1].formattedWidth = 4;
    term.name = const_cast<char*>("A*B");
    term.crossedCount = 2;
    term.classVarTotal = 2;
    term.crossedVars = positions;
    term.classVarList = positions;
    term.combinationRows = 2;
    term.stride = 2;
    term.observedCombinations = combinations;
    model.classVarCount = 2;
    model.classVars = vars;
    model.modelEffectCount = 1;
    model.modelEffects = &term;
    model.widestFormattedWidth = 12;
    design.description = &model;
  }
};

TEST_F(EstimateTables, DomainColumnsOfALevelHoldItsNumberAndTextInTheWidthsOfItsTerm) {
  CrossedDomain domain;
  ctx_.domainDesign = &domain.design;
  fit_->domainLabel = "A=2 B=x";
  fit_->domainLabelLength = 7;
  fit_->domainTerm = 0;
  fit_->domainLevel = 1;
  PrintParameterEstimates(&ctx_, fit_);
  ASSERT_EQ(ctx_.returnCode, 0);
  ASSERT_EQ(Published().size(), 1u);
  const PublishedObject& t = Only();
  const size_t n = t.columns.size();
  ASSERT_GE(n, 2u);
  EXPECT_EQ(t.columns[n - 2].label, "Area");
  EXPECT_EQ(t.columns[n - 1].label, "B");
  ASSERT_EQ(t.rows.size(), static_cast<size_t>(P));
  for (const auto& row : t.rows) {
    EXPECT_EQ(row[n - 2].number, 2);
    EXPECT_EQ(row[n - 1].text, "x");
  }
  ASSERT_NE(ctx_.domainCellWidths, nullptr);
  EXPECT_EQ(ctx_.domainCellWidths[0], 8);  // A's level texts trim to one character; its length is 8
  EXPECT_EQ(ctx_.domainCellWidths[1], 4);  // B's length exceeds its longest level "yy"

  // Widths a set of fits has formed for the term are the ones taken.
  int32_t widths[2] = {9, 6};
  // Term 0 starts at index 0 of the widths, so A takes 9 and B 6, in place of the 8 and 4 worked
  // out from the term itself above.
  int32_t starts[1] = {0};
  ctx_.fits.termCellWidths = widths;
  ctx_.fits.termCellStart = starts;
  ctx_.fits.terms = 1;
  host_.output().clearEvents();
  PrintParameterEstimates(&ctx_, fit_);
  ASSERT_EQ(ctx_.returnCode, 0);
  ASSERT_NE(ctx_.domainCellWidths, nullptr);
  EXPECT_EQ(ctx_.domainCellWidths[0], 9);
  EXPECT_EQ(ctx_.domainCellWidths[1], 6);
  // The widths and starts are local arrays of this test, so the context gives them up before they
  // go out of scope.
  ctx_.fits.termCellWidths = nullptr;
  ctx_.fits.termCellStart = nullptr;
  ctx_.fits.terms = 0;
}

// Matrix tables

TEST_F(EstimateTables, XpxHasTheResponseAsItsLastRowAndColumn) {
  PrintMatrixTable(&ctx_, fit_, TableXpx);
  ASSERT_EQ(ctx_.returnCode, 0);
  const PublishedObject& m = Only();
  EXPECT_EQ(m.kind, "matrix");
  EXPECT_EQ(m.name, "XPX");
  EXPECT_EQ(m.path, "Quor.Talvorn.XPX");
  EXPECT_EQ(m.title, "X'WX Matrix");
  // The matrix has order P + 1 = 5: the four parameters and then the response under its own name.
  const std::vector<std::string> texts = {"Intercept", "x1", "A 1", "A 2", "y"};
  EXPECT_EQ(m.rowLabels, texts);
  EXPECT_EQ(m.columnLabels, texts);
  ASSERT_EQ(m.values.size(), 5u);
  // Packed lower triangle: row 4 is 200 160 90 110 2094.
  EXPECT_EQ(m.values[4][0].number, 200);
  // The packed triangle stores each pair once, and the published matrix must show it on both sides
  // of the diagonal. Element (2, 1) is at 2*3/2 + 1 = 4, the value 8, and appears again at (1, 2).
  EXPECT_EQ(m.values[0][4].number, 200);
  EXPECT_EQ(m.values[4][4].number, 2094);
  EXPECT_EQ(m.values[2][1].number, 8);
  EXPECT_EQ(m.values[1][2].number, 8);
}

TEST_F(EstimateTables, MatrixTablesPassTheirTwelveItemsInOrder) {
  PrintMatrixTable(&ctx_, fit_, TableCovb);
  const ManagerSpy::Call* call = spy_.Last(MethodMatrixTable);
  ASSERT_NE(call, nullptr);
  const std::vector<uint16_t> ids = {339, 138, 389, 278, 393, 267, 390, 391, 105, 408, 398, 280};
  ASSERT_EQ(call->items.size(), ids.size());
  for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(call->items[k].id, ids[k]) << k;
  // The fit's packed array is handed over as it is, by address; no unpacked copy is made for the
  // call.
  EXPECT_EQ(call->items[2].value.pointer, covb_);
  EXPECT_EQ(call->items[3].value.integer, 0);
  EXPECT_EQ(call->items[4].value.integer, 99);
  EXPECT_EQ(call->items[6].value.integer, P);
  EXPECT_EQ(call->items[7].value.integer, P);
  EXPECT_EQ(std::string(call->items[8].text, call->items[8].value.small.textLength), "sfa");
  // Rows and columns have the same texts, and one array serves both of these items.
  EXPECT_EQ(call->items[9].value.pointer, call->items[10].value.pointer);
  EXPECT_EQ(call->items[11].value.integer, 1);
  const PublishedObject& m = Only();
  EXPECT_EQ(m.name, "CovB");
  EXPECT_EQ(m.path, "Quor.Talvorn.CovB");
  EXPECT_EQ(m.title, "Covariance of Estimated Regression Coefficients");
  EXPECT_EQ(m.values[3][2].number, 0);
  EXPECT_EQ(m.values[0][0].number, 1.44);
}

TEST_F(EstimateTables, InverseTitleNamesTheGeneralizedInverseAsSoonAsAColumnIsSingular) {
  const struct {
    int32_t singular;
    const char* title;
  } cases[] = {{0, "Inverse of X'WX"}, {1, "Generalized Inverse of X'WX"}, {3, "Generalized Inverse of X'WX"}};
  for (const auto& c : cases) {
    host_.output().clearEvents();
    fit_->singularCount = c.singular;
    PrintMatrixTable(&ctx_, fit_, TableInverse);
    const PublishedObject& m = Only();
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.name, "InvXPX");
    EXPECT_EQ(m.path, "Quor.Talvorn.InvXPX");
    EXPECT_EQ(m.rowLabels, (std::vector<std::string>{"Intercept", "x1", "A 1", "A 2"}));
    // Element (1, 0) is at index 1 of the packed triangle.
    EXPECT_EQ(m.values[1][0].number, -0.1);
  }
}

TEST_F(EstimateTables, CovbRowTextOfALabelledCovariateIsItsLabelWithParmLabel) {
  std::memcpy(x1Descriptor_.label, "Age in years    ", 16);
  // The length counts the four trailing blanks, 16 in place of 12; the row text must come out
  // without them.
  x1Descriptor_.labelLength = 16;
  options_.parmLabel = 1;
  PrintMatrixTable(&ctx_, fit_, TableCovb);
  EXPECT_EQ(Only().rowLabels[1], "Age in years");
}

TEST_F(EstimateTables, NoMatrixTableWithoutColumnsOrForAnotherCode) {
  // A table code that names no matrix is ignored even though there are columns. Without columns
  // nothing is made either, not even the X'X table, which would still have the response's row.
  // Neither case is an error.
  PrintMatrixTable(&ctx_, fit_, TableEstimates);
  ctx_.parameterCount = 0;
  PrintMatrixTable(&ctx_, fit_, TableXpx);
  PrintMatrixTable(&ctx_, fit_, TableCovb);
  EXPECT_EQ(ctx_.returnCode, 0);
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(spy_.Last(MethodMatrixTable), nullptr);
}

// Failures

TEST_F(EstimateTables, AFailingMethodEndsTheTableWith1012AndNothingIsPublished) {
  struct Builder {
    const char* name;
    void (*build)(ProcedureContext*, const FitRecord*);
  };
  const Builder builders[] = {{"estimates", &PrintParameterEstimates},
                              {"anova", &PrintAnova},
                              {"effects", &PrintTestEffects},
                              {"xpx", [](ProcedureContext* c, const FitRecord* f) { PrintMatrixTable(c, f, TableXpx); }}};
  const int32_t dataMethods[] = {MethodCreateObject, MethodSetDynamic, MethodAddColumn, MethodEndColumns,
                                 MethodBindTemplate, MethodAddRow,     MethodEndData,   MethodPublish};
  // The estimates table sets a dynamic variable only with CLPARM. Without this the failure planted
  // for MethodSetDynamic would never be met there, and the table would be published.
  options_.clparm = 1;
  for (const Builder& b : builders) {
    const bool matrix = std::string(b.name) == "xpx";
    for (int32_t method : dataMethods) {
      // The matrix tables send all their data in a single call, so for them the list is replaced
      // by that one method and the loop ends after its first pass.
      if (matrix) method = MethodMatrixTable;
      // The effects table sets no dynamic variable.
      if (method == MethodSetDynamic && std::string(b.name) == "effects") continue;
      host_.output().clearEvents();
      // Removes the failure of the previous pass, so that one method fails at a time and the
      // outcome can be put down to it. The return code is reset below for the same reason.
      host_.output().clearFailures();
      host_.clearStepLog();
      host_.output().failMethod(method, -7);
      ctx_.returnCode = 0;
      b.build(&ctx_, fit_);
      // The host's own code, -7, does not reach the context; the builders turn it into
      // RcOutputFailure whichever method failed.
      EXPECT_EQ(ctx_.returnCode, RcOutputFailure) << b.name << " " << method;
      EXPECT_TRUE(Published().empty()) << b.name << " " << method;
      // Only a failed end of the data is reported.
      EXPECT_EQ(host_.stepLog().size(), method == MethodEndData ? 1u : 0u) << b.name << " " << method;
      if (matrix) break;
    }
  }
  host_.output().clearFailures();
}

}  // namespace
