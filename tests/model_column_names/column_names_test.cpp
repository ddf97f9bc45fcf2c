// Column names and labels of levelized designs over small CSV data sets:
// the effect-label mode of the MODEL statement's design, the generated
// names of the other designs, and the counts that make column texts unique.
#include <cstring>
#include <string>
#include <vector>

#include "design/levelization.h"
#include "tests/support/design_fixture.h"
#include "design/column_names.h"
#include "model/model_description.h"
#include "tests/support/model_fixture.h"

namespace {

using Texts = std::vector<std::string>;

using test_support::EffectSpec;

// Each test describes a design with Build, runs zlev on dc_ and reads the resulting column texts
// from md_. A second run in the same test first frees the tables of the previous one.
class ColumnNamesTest : public DesignHostTest {
 protected:
  void TearDown() override {
    // The context is freed before the base class takes down what the design was built on.
    FreeDesignContext(&dc_, FreeEffectTables | FreePassArrays | FreeCallbacks | ClearItemCache | FreeBindings |
                                DestroyPassPool);
    DesignHostTest::TearDown();
  }

  // The design of `effects` over the CSV text, with the intercept in front;
  // `classes` and `covariates` name the variables in their list order.
  void Build(const std::string& csv, const std::vector<std::string>& classes,
             const std::vector<std::string>& covariates, const std::vector<EffectSpec>& effects, uint8_t namingState) {
    reader_ = Open("names", csv);
    // The response is fixed as y, so every CSV text needs a column of that name.
    model_.Build(reader_,
                 {.responses = {"y"},
                  .classes = classes,
                  .covariates = covariates,
                  .interceptName = "Intercept",
                  .effects = effects},
                 Pool());
    // State 2 joins the effect's text and the levels, as in "stype E"; state 0 generates names
    // such as A1BX.
    md_.namingState = namingState;
  }

  // A missing array gives an empty list and a missing single text gives "<null>", so a failed
  // comparison shows which of the two happened.
  Texts Column(char** texts) const {
    Texts out;
    for (uint32_t c = 0; texts != nullptr && c < md_.designColumnCount; ++c) {
      out.push_back(texts[c] != nullptr ? texts[c] : "<null>");
    }
    return out;
  }
  Texts Names() const { return Column(md_.columnTexts); }
  Texts Labels() const { return Column(md_.columnLabels); }

  // The label field is padded with blanks and its length is kept separately, without a terminator.
  // The text must fit the field.
  static void SetLabel(HostVariableDescriptor* d, const char* label) {
    const auto n = static_cast<int32_t>(std::strlen(label));
    std::memset(d->label, ' ', sizeof d->label);
    std::memcpy(d->label, label, static_cast<size_t>(n));
    d->labelLength = n;
  }

  HostReader* reader_ = nullptr;
  test_support::ModelFixture model_;
  // This and the names below refer into model_, so model_ has to stay declared above them.
  HostVariableDescriptor* const classDescriptors_ = model_.classDescriptors;
  HostVariableDescriptor* const covariateDescriptors_ = model_.covariateDescriptors;
  ModelDescription& md_ = model_.md;
  DesignEnvironment& environment_ = model_.environment;
  DesignContext& dc_ = model_.dc;
};

// E occurs twice, so the four rows give three levels of stype.
constexpr const char* kSchools =
    "y,stype,ell,meals\n"
    "1,E,10,40\n"
    "2,H,20,50\n"
    "3,M,15,45\n"
    "4,E,12,30\n";

// A numeric, B character, x a covariate; every (A, B) pair occurs.
constexpr const char* kCrossed =
    "y,A,B,x\n"
    "1,1,x,0.5\n"
    "2,1,y,1.5\n"
    "3,2,x,2\n"
    "4,2,y,1\n";

TEST_F(ColumnNamesTest, TheReferenceModelReadsAsItsParameters) {
  Build(kSchools, {"stype"}, {"ell", "meals"}, {{"ell", {"ell"}}, {"meals", {"meals"}}, {"stype", {}, {"stype"}}}, 2);
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  // Labels keep the case of the effect and its levels, and the names are the same texts in upper
  // case. One intercept, two covariates and three levels make six columns.
  EXPECT_EQ(Labels(), (Texts{"Intercept", "ell", "meals", "stype E", "stype H", "stype M"}));
  EXPECT_EQ(Names(), (Texts{"INTERCEPT", "ELL", "MEALS", "STYPE E", "STYPE H", "STYPE M"}));
  // All six names already differ, so no counts were added and the flag stays clear.
  EXPECT_EQ(md_.dataFlags & DataTextsMadeUnique, 0);
}

TEST_F(ColumnNamesTest, CrossedNestedAndCovariateEffectsAppendTheirLevels) {
  // With two levels each for A and B, the columns are 1 for the intercept, 2 for B, 4 for A*B, 4
  // for A(B) and 2 for x*A, 13 in all.
  Build(kCrossed, {"A", "B"}, {"x"},
        {{"B", {}, {"B"}}, {"A*B", {}, {"A", "B"}}, {"A(B)", {}, {"A"}, {"B"}}, {"x*A", {"x"}, {"A"}}}, 2);
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  // A(B) lists its columns by the nesting level first.
  EXPECT_EQ(Labels(), (Texts{"Intercept", "B x", "B y", "A*B 1 x", "A*B 1 y", "A*B 2 x", "A*B 2 y", "A(B) 1 x",
                             "A(B) 2 x", "A(B) 1 y", "A(B) 2 y", "x*A 1", "x*A 2"}));
  EXPECT_EQ(Names(), (Texts{"INTERCEPT", "B X", "B Y", "A*B 1 X", "A*B 1 Y", "A*B 2 X", "A*B 2 Y", "A(B) 1 X",
                            "A(B) 2 X", "A(B) 1 Y", "A(B) 2 Y", "X*A 1", "X*A 2"}));
}

TEST_F(ColumnNamesTest, NumericLevelsKeepTheirFormattedTexts) {
  Build("y,A\n1,-1.5\n2,10\n3,-1.5\n", {"A"}, {}, {{"A", {}, {"A"}}}, 2);
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  // -1.5 occurs in two rows but is one level. Its sign and point stay in the name, unlike in the
  // generated names under V7.
  EXPECT_EQ(Labels(), (Texts{"Intercept", "A -1.5", "A 10"}));
  EXPECT_EQ(Names(), (Texts{"INTERCEPT", "A -1.5", "A 10"}));
}

TEST_F(ColumnNamesTest, TextsThatReadAlikeGetCounts) {
  // Three levels that differ only in case read alike once upper-cased.
  const char* data = "y,v\n1,AB\n2,Ab\n3,ab\n";
  Build(data, {"v"}, {}, {{"v", {}, {"v"}}}, 2);
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  EXPECT_EQ(Labels(), (Texts{"Intercept", "v AB", "v Ab", "v ab"}));
  // The first of the equal names stays as it is, and the later ones get 2 and 3. The labels above
  // differ in case already and need no counts.
  EXPECT_EQ(Names(), (Texts{"INTERCEPT", "V AB", "V AB2", "V AB3"}));
  EXPECT_NE(md_.dataFlags & DataTextsMadeUnique, 0);

  // Only the tables and pass arrays are freed, which lets zlev run again on the same model.
  FreeDesignContext(&dc_, FreeEffectTables | FreePassArrays);
  // Cleared by hand so that the check at the end speaks for the second run alone.
  md_.dataFlags = 0;
  // With this set, equal names are left as they are.
  md_.keepColumnTexts = 1;
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  EXPECT_EQ(Names(), (Texts{"INTERCEPT", "V AB", "V AB", "V AB"}));
  EXPECT_EQ(md_.dataFlags & DataTextsMadeUnique, 0);
}

TEST_F(ColumnNamesTest, ACountReplacesTheLastCharacterOfAFullText) {
  // The labels are 33 characters; both names are their first 32.
  const std::string var = "abcdefghijklmnopqrstuvwxyzabcd";
  Build("y," + var + "\n1,p1\n2,p2\n", {var}, {}, {{var, {}, {var}}}, 2);
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  EXPECT_EQ(Labels(), (Texts{"Intercept", var + " p1", var + " p2"}));
  // The variable name has 30 characters, so a blank and the P fill all 32 and both names read
  // alike. There is no room to append the count, and the 2 takes the place of the P.
  EXPECT_EQ(Names(), (Texts{"INTERCEPT", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCD P", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCD 2"}));
}

TEST_F(ColumnNamesTest, NoNamesAskedForNoneMade) {
  Build(kSchools, {"stype"}, {}, {{"stype", {}, {"stype"}}}, 2);
  md_.modelFlags |= ModelNoNames;
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  // Leaving out the names is not a failure: zlev still finishes, and both arrays stay null.
  EXPECT_EQ(md_.columnTexts, nullptr);
  EXPECT_EQ(md_.columnLabels, nullptr);
}

TEST_F(ColumnNamesTest, GeneratedNamesAndLabels) {
  Build(kCrossed, {"A", "B"}, {"x"}, {{"A", {}, {"A"}}, {"A*B", {}, {"A", "B"}}, {"x", {"x"}}, {"x*A", {"x"}, {"A"}}},
        0);
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  // Each class name is followed directly by its level, as in A1BX for A = 1 and B = x. The class
  // part comes before the covariate, so x*A gives A1X.
  EXPECT_EQ(Names(), (Texts{"INTERCEPT", "A1", "A2", "A1BX", "A1BY", "A2BX", "A2BY", "X", "A1X", "A2X"}));
  // A lone covariate without a label has no label (its name is shown).
  EXPECT_EQ(Labels(), (Texts{"INTERCEPT", "A 1", "A 2", "A 1 * B x", "A 1 * B y", "A 2 * B x", "A 2 * B y", "",
                             "A 1 * x", "A 2 * x"}));

  FreeDesignContext(&dc_, FreeEffectTables | FreePassArrays);
  // Only A and x get labels. B keeps its name in the label texts, which shows that the choice is
  // made for each variable.
  SetLabel(&classDescriptors_[0], "Group");
  SetLabel(&covariateDescriptors_[0], "Enrollment");
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  // The names are built from the variable names alone, so setting labels must not change them.
  EXPECT_EQ(Names(), (Texts{"INTERCEPT", "A1", "A2", "A1BX", "A1BY", "A2BX", "A2BY", "X", "A1X", "A2X"}));
  EXPECT_EQ(Labels(), (Texts{"INTERCEPT", "Group 1", "Group 2", "Group 1 * B x", "Group 1 * B y", "Group 2 * B x",
                             "Group 2 * B y", "Enrollment", "Group 1 * Enrollment", "Group 2 * Enrollment"}));
}

TEST_F(ColumnNamesTest, NumericLookingLevelsAreRepairedUnlessAnyNameIsValid) {
  // Byte order: "+2" "-1.5" "1E5" "E5" "x.5".
  const char* data = "y,c\n1,-1.5\n2,1E5\n3,E5\n4,x.5\n5,+2\n";
  const struct {
    const char* option;
    Texts names;
  } cases[] = {
      {"V7", {"INTERCEPT", "CP2", "CN1D5", "C1E5", "CE5", "CX.5"}},
      {"ANY", {"INTERCEPT", "C+2", "C-1.5", "C1E5", "CE5", "CX.5"}},
  };
  // The model is built once, since only the option differs between the cases.
  Build(data, {"c"}, {}, {{"c", {}, {"c"}}}, 0);
  for (const auto& c : cases) {
    host_.setOption("VALIDVARNAME", c.option);
    FreeDesignContext(&dc_, FreeEffectTables | FreePassArrays);
    ASSERT_EQ(zlev(&dc_), ZlevDone) << c.option;
    // Under V7, a level that reads as a number has its signs and point replaced: -1.5 becomes N1D5
    // and +2 becomes P2. x.5 is no number and keeps its point.
    EXPECT_EQ(Names(), c.names) << c.option;
    EXPECT_EQ(Labels(), (Texts{"INTERCEPT", "c +2", "c -1.5", "c 1E5", "c E5", "c x.5"})) << c.option;
  }
}

TEST_F(ColumnNamesTest, TheNameLimitDecidesThePrefix) {
  const struct {
    const char* option;
    int32_t formatWidth;
    const char* name;
  } cases[] = {
      {"V6", 0, "REGION1"},       // 8 - 2
      {"v6  ", 0, "REGION1"},     // case and trailing blanks do not matter
      {"V7", 0, "REGIONNAME1"},   // 32 - 2, cut to the name
      {"V6", 5, "REG1"},          // 8 - 5: the room of the format
      {"V7", 5, "REGIONNAME1"},
  };
  // The name has 10 characters. Under V6 a format width of 5 leaves 8 - 5 = 3 of them, REG, while
  // under V7 the remaining 27 are more than it needs.
  Build("y,regionname\n1,1\n2,2\n", {"regionname"}, {}, {{"regionname", {}, {"regionname"}}}, 0);
  for (const auto& c : cases) {
    host_.setOption("VALIDVARNAME", c.option);
    // Changed directly in the descriptor after Build, so the next zlev run has to pick it up from
    // there.
    classDescriptors_[0].formatWidth = c.formatWidth;
    FreeDesignContext(&dc_, FreeEffectTables | FreePassArrays);
    ASSERT_EQ(zlev(&dc_), ZlevDone);
    // The intercept and two levels; this also guards the access to the second name below.
    ASSERT_EQ(Names().size(), 3u);
    EXPECT_EQ(Names()[1], c.name) << c.option << " " << c.formatWidth;
  }
}

TEST_F(ColumnNamesTest, EveryShortageIsReported) {
  // The two naming modes make their texts differently, so each is run through the shortages.
  for (uint8_t naming : {uint8_t{2}, uint8_t{0}}) {
    Build(kCrossed, {"A", "B"}, {"x"}, {{"A*B", {}, {"A", "B"}}, {"x*A", {"x"}, {"A"}}}, naming);
    const int32_t result = LevelizeUnderEveryShortage(
        &dc_, FreeEffectTables | FreePassArrays | FreeCallbacks | FreeBindings | DestroyPassPool);
    ASSERT_EQ(result, ZlevDone);
    // One intercept, four columns of A*B and two of x*A.
    EXPECT_EQ(Names().size(), 7u) << "every column is named once the memory suffices";
    // The braces turn the uint8_t into an int, which would otherwise be printed as a character.
    for (const std::string& name : Names()) EXPECT_FALSE(name.empty()) << int{naming};
    // Everything is released before the two structs are overwritten, because the reset drops the
    // pointers needed to free it. The next Build and TearDown then start from empty structs.
    FreeDesignContext(&dc_, FreeEffectTables | FreePassArrays | FreeCallbacks | FreeBindings | DestroyPassPool);
    md_ = ModelDescription{};
    dc_ = DesignContext{};
  }
}

}  // namespace
