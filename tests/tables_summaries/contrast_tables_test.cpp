// The Contrasts and ContrastCoef tables from hand-made contrast results.
//
// The model: Intercept, the covariate x, A (levels E, H, M), A*B with the
// observed cells (E y), (H n), (H y), and an effect with constructed
// components whose three columns have labels of their own.
#include <vector>

#include "estimation/contrasts.h"
#include "estimation/item_cache.h"
#include "tests/tables_summaries/tables_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// The fixture owns everything the contrast results and the model description point to: labels,
// pointer arrays, matrix values. These structures hold raw pointers, so the members must stay in
// place and unchanged from setup until the table has been printed.
class ContrastTables : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    Describe({MakeVariable("A", "", 1, {"E", "H", "M"}, 1), MakeVariable("B", "", 2, {"n", "y"}, 1)});
  }
  // A test may call this again to replace the model that SetUp built. It assigns a new md_, and
  // SetMatrix copies that pointer into the matrix, so SetMatrix has to come after the last call to
  // Describe.
  void Describe(std::vector<VariableRecord> vars) {
    md_ = MakeDescription(std::move(vars), {{}, {}, {0}, {0, 1}, {}},
                          {{}, {}, {{0}, {1}, {2}}, {{0, 1}, {1, 0}, {1, 1}}, {}});
    const char* names[] = {"Intercept", "x", "A", "A*B", "spl"};
    const uint32_t columns[] = {1, 1, 3, 3, 3};
    // Running offset of the next effect's first design column. The counts 1, 1, 3, 3, 3 give first
    // columns 0, 1, 2, 5, 8 and leave 11, which becomes designColumnCount and must equal the
    // number of labels below.
    uint32_t first = 0;
    for (uint32_t e = 0; e < 5; ++e) {
      ModelEffect& effect = md_->modelEffects[e];
      effect.name = const_cast<char*>(names[e]);
      effect.firstColumn = first;
      effect.columnCount = columns[e];
      first += columns[e];
    }
    md_->modelEffects[4].constructedCount = 1;
    md_->designColumnCount = first;
    labels_ = {"Intercept", "x", "A E", "A H", "A M", "A*B E y", "A*B H n", "A*B H y", "spl 1", "spl 2", "spl 3"};
    labelTexts_.clear();
    // The pointers lead into the strings of labels_, so both vectors are rebuilt together.
    // Changing labels_ afterwards without refilling labelTexts_ would leave columnLabels pointing
    // at old text.
    for (std::string& l : labels_) labelTexts_.push_back(l.data());
    md_->columnLabels = labelTexts_.data();

    label_ = "E vs H %s";
    results_.currentIndex = 0;
    results_.contrastCount = 1;
    labelText_ = label_.data();
    labelLength_ = static_cast<int32_t>(label_.size());
    results_.labels = &labelText_;
    results_.labelLengths = &labelLength_;
    results_.maxLabelLength = labelLength_;
    ctx_.contrastResults = &results_;
  }
  // Sets the current matrix: k rows over the 11 design columns.
  void SetMatrix(const std::vector<std::vector<double>>& rows) {
    // The rows are laid end to end, so the value for row r and column c stands at r * 11 + c.
    // Nothing checks the row lengths; a row of another length would shift all rows after it.
    flat_.clear();
    for (const auto& r : rows) flat_.insert(flat_.end(), r.begin(), r.end());
    // Built after flat_ is filled, because inserting can move the vector's storage. An empty list
    // of rows gives a matrix with a row count of 0.
    matrix_ = CoefficientMatrix{static_cast<int32_t>(rows.size()), flat_.data(), md_};
    results_.currentMatrix = &matrix_;
  }
  static std::string Text(const qax::Cell& c) { return c.text; }

  ModelDescription* md_ = nullptr;
  std::vector<std::string> labels_;
  std::vector<char*> labelTexts_;
  std::string label_;
  const char* labelText_ = nullptr;
  int32_t labelLength_ = 0;
  ContrastResults results_{};
  CoefficientMatrix matrix_{};
  std::vector<double> flat_;
};

TEST_F(ContrastTables, CoefficientsHaveOneRowPerDesignColumnAndOneColumnPerRowOfL) {
  // The second row straddles the display limit: 5e-9 for x and -4e-9 for A H fall below it and are
  // expected as 0, while 1e-8 for A E lies on the limit and is kept.
  SetMatrix({{0, 0, 1, -1, 0, .5, -.5, -.5, 0, 0, 0}, {1, 5e-9, 1e-8, -4e-9, 2, 0, 0, 0, 0.25, 0, -1}});
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 13), 0);
  ASSERT_EQ(Published().size(), 1u);
  const qax::PublishedObject& t = Published()[0];
  EXPECT_EQ(t.name, "ContrastCoef");
  EXPECT_EQ(t.path, "Quor.Talvorn.ContrastCoef");
  // The label is copied by its length: its "%s" is text.
  EXPECT_EQ(t.label, "Coefficients for E vs H %s ");
  Strings columns, labels;
  for (const auto& c : t.columns) {
    columns.push_back(c.name + ":" + c.type);
    labels.push_back(c.label + "=" + c.labelRef);
  }
  // The level and coefficient columns share their template columns, so each keeps its own name.
  EXPECT_EQ(columns, (Strings{"A:text", "B:text", "controlVar:char", "Effect:text", "Row1:double", "Row2:double"}));
  EXPECT_EQ(labels, (Strings{"A=", "B=", "=", "Effect=624/1340", "Row 1=624/1380", "Row 2=624/1380"}));
  ASSERT_EQ(t.dynamics.size(), 2u);
  EXPECT_EQ(t.dynamics[0].first, "ContrastLabel");
  EXPECT_EQ(t.dynamics[0].second.text, "E vs H %s");
  // The dynamic is set for an estimable contrast too, with empty text. That is why the table label
  // above ends in a blank: the place after it is left unfilled.
  EXPECT_EQ(t.dynamics[1].first, "nonEstimable");
  EXPECT_EQ(t.dynamics[1].second.text, "");

  // Columns of the constructed effect are rows of their own, named by their
  // labels; coefficients below 1e-8 in absolute value show as 0.
  const std::vector<Strings> texts = {{"", "", " ", "Intercept"}, {"", "", "1", "x"},      {"E", "", "1", "A"},
                                      {"H", "", " ", "A"},        {"M", "", " ", "A"},      {"E", "y", "1", "A*B"},
                                      {"H", "n", " ", "A*B"},     {"H", "y", " ", "A*B"},   {"", "", "1", "spl 1"},
                                      {"", "", " ", "spl 2"},     {"", "", " ", "spl 3"}};
  // The transpose of the matrix given above: entry i holds design column i, first from row 1 of L
  // and then from row 2. A M, for example, is {0, 2}.
  const std::vector<std::vector<double>> values = {{0, 1},  {0, 0}, {1, 1e-8}, {-1, 0}, {0, 2}, {.5, 0},
                                                   {-.5, 0}, {-.5, 0}, {0, .25}, {0, 0}, {0, -1}};
  ASSERT_EQ(t.rows.size(), texts.size());
  for (size_t i = 0; i < t.rows.size(); ++i) {
    SCOPED_TRACE(i);
    // The third text, controlVar, is "1" where a row's effect differs from that of the row before:
    // at x, A E, A*B E y and spl 1. The first row of the table has nothing before it and stays
    // blank.
    EXPECT_EQ((Strings{Text(t.rows[i][0]), Text(t.rows[i][1]), Text(t.rows[i][2]), Text(t.rows[i][3])}), texts[i]);
    EXPECT_EQ(t.rows[i][4].number, values[i][0]);
    EXPECT_EQ(t.rows[i][5].number, values[i][1]);
  }
}

// A classification variable whose level texts are all blank still gets a
// level column of one character: the host takes no text column of width 0.
TEST_F(ContrastTables, AVariableWithBlankLevelsGetsAColumnOfOneCharacter) {
  // Z belongs to none of the effects in Describe, yet a level column is expected for it, third
  // after A and B. The number of rows stays 11, since rows follow the design columns and not the
  // variables.
  Describe({MakeVariable("A", "", 1, {"E", "H", "M"}, 1), MakeVariable("B", "", 2, {"n", "y"}, 1),
            MakeVariable("Z", "", 3, {"  "}, 2)});
  SetMatrix({{0, 0, 1, -1, 0, 0, 0, 0, 0, 0, 0}});
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 13), 0);
  ASSERT_EQ(Published().size(), 1u);
  const qax::PublishedObject& t = Published()[0];
  ASSERT_GE(t.columns.size(), 3u);
  EXPECT_EQ(t.columns[2].label, "Z");
  EXPECT_EQ(t.rows.size(), 11u);
}

TEST_F(ContrastTables, ANonEstimableContrastSaysSoInItsLabel) {
  SetMatrix({{0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}});
  // The count is set by hand and fills the nonEstimable dynamic; the same text then closes the
  // table label.
  results_.nonEstimableCount = 1;
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 13), 0);
  ASSERT_EQ(Published().size(), 1u);
  const qax::PublishedObject& t = Published()[0];
  EXPECT_EQ(t.label, "Coefficients for E vs H %s (Non-estimable)");
  ASSERT_EQ(t.dynamics.size(), 2u);
  EXPECT_EQ(t.dynamics[1].second.text, "(Non-estimable)");
}

// Two ways of having nothing to show: first the matrix pointer is still null, then a matrix exists
// but has 0 rows. Both return 0, so neither counts as an output failure.
TEST_F(ContrastTables, NoCoefficientTableWithoutAMatrixWithRows) {
  EXPECT_EQ(PrintResultTable(&ctx_, fit_, 13), 0);
  SetMatrix({});
  EXPECT_EQ(PrintResultTable(&ctx_, fit_, 13), 0);
  EXPECT_TRUE(Published().empty());
}

TEST_F(ContrastTables, ContrastsTableHasOneRowPerContrast) {
  const char* labels[3] = {"first", "", "a longer label"};
  int32_t lengths[3] = {5, 0, 14};
  // The second contrast has a missing numerator df and the third has 0 with a missing F value.
  // Both must reach the table unchanged, and neither may cost the contrast its row.
  double df[3] = {2, StandardMissingValue(), 0};
  double f[3] = {3.5, StandardMissingValue(), StandardMissingValue()};
  double p[3] = {0.04, StandardMissingValue(), StandardMissingValue()};
  // The matrix pointer is null here, as this table is built from the arrays with one entry per
  // contrast. The 14 is the length of the longest label, "a longer label".
  results_ = ContrastResults{nullptr, 2, 3, df, f, p, labels, lengths, 14, 0, nullptr};
  fit_->denominatorDf = 39;
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 12), 0);
  ASSERT_EQ(Published().size(), 1u);
  const qax::PublishedObject& t = Published()[0];
  EXPECT_EQ(t.name, "Contrasts");
  EXPECT_EQ(t.path, "Quor.Talvorn.Contrasts");
  EXPECT_EQ(t.labelRef, "624/1390");
  EXPECT_EQ(t.note, "The denominator degrees of freedom for the F tests is 39.");
  Strings columns;
  for (const auto& c : t.columns) columns.push_back(c.name + "=" + c.labelRef + ":" + c.type);
  EXPECT_EQ(columns, (Strings{"ContrastLabel=624/1400:text", "NumDF=624/7121:double", "DenDF=624/7122:double",
                              "FValue=624/7150:double", "ProbF=624/7160:double"}));
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0][0].text, "first");
  EXPECT_EQ(t.rows[1][0].text, "");
  EXPECT_EQ(t.rows[2][0].text, "a longer label");
  EXPECT_EQ(t.rows[0][1].number, 2);
  EXPECT_EQ(t.rows[0][2].number, 39);
  EXPECT_EQ(t.rows[0][3].number, 3.5);
  EXPECT_EQ(t.rows[0][4].number, 0.04);
  EXPECT_TRUE(IsStandardMissing(t.rows[1][1].number));
  EXPECT_EQ(t.rows[2][1].number, 0);
  EXPECT_TRUE(IsStandardMissing(t.rows[2][3].number));
}

TEST_F(ContrastTables, ContrastsWithOnlyEmptyLabelsStillMakeATable) {
  const char* labels[1] = {""};
  int32_t lengths[1] = {0};
  double value[1] = {1};
  // The longest label length is 0, which taken as it is would ask the host for a text column of
  // width 0. The one value serves as df, F and p alike.
  results_ = ContrastResults{nullptr, 0, 1, value, value, value, labels, lengths, 0, 0, nullptr};
  ASSERT_EQ(PrintResultTable(&ctx_, fit_, 12), 0);
  ASSERT_EQ(Published().size(), 1u);
  EXPECT_EQ(Published()[0].rows.size(), 1u);
}

TEST_F(ContrastTables, AFailedCallEndsEitherTableWith1012) {
  SetMatrix({{0, 0, 1, -1, 0, 0, 0, 0, 0, 0, 0}});
  const char* labels[1] = {"c"};
  int32_t lengths[1] = {1};
  double value[1] = {1};
  for (int32_t code : {12, 13}) {
    for (int32_t method : {MethodCreateObject, MethodSetDynamic, MethodAddColumn, MethodBindTemplate, MethodAddRow,
                           MethodEndData, MethodPublish}) {
      // The Contrasts table sets no dynamic, so a failure of that method would not stop it and the
      // expected return code would not come.
      if (code == 12 && method == MethodSetDynamic) continue;
      SCOPED_TRACE(std::to_string(code) + " " + std::to_string(method));
      results_ = ContrastResults{&matrix_, 0, 1, value, value, value, labels, lengths, 1, 0, nullptr};
      // Failures are cleared first so that a single method fails in each pass; otherwise the one
      // from the pass before could end the table earlier and hide the method under test.
      host_.output().clearFailures();
      host_.output().failMethod(method, HostStatusFailure);
      // The return code lives in the context and would carry the failure of the pass before into
      // this one.
      ctx_.returnCode = 0;
      EXPECT_EQ(PrintResultTable(&ctx_, fit_, code), RcOutputFailure);
      EXPECT_TRUE(Published().empty());
    }
  }
  host_.output().clearFailures();
}

}  // namespace
