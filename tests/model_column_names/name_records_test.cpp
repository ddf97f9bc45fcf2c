// The name records of the generated-name mode worked directly: long texts
// within 256 characters, cuts on character boundaries and the covariate
// part of a column name.
#include <cstring>
#include <string>

#include "tests/support/design_fixture.h"
#include "design/column_names.h"

namespace {

// An all-blank field comes back as an empty string: find_last_not_of then returns npos, and npos +
// 1 wraps to 0, so the erase starts at the first character. Leading and inner blanks stay.
std::string Field(const char* field, int width) {
  std::string s(field, static_cast<size_t>(width));
  return s.erase(s.find_last_not_of(' ') + 1);
}

// The field is blank-filled first and gets no terminating NUL, so a short text ends in blanks as
// Field expects. The text must not be longer than the width, because all of it is copied.
void Put(char* field, int width, const std::string& text) {
  std::memset(field, ' ', static_cast<size_t>(width));
  std::memcpy(field, text.data(), text.size());
}

class NameRecordsTest : public DesignHostTest {
 protected:
  void SetUp() override {
    DesignHostTest::SetUp();
    pool_ = Pool();
  }
  void TearDown() override {
    // The records taken from the pool end here, before the base fixture is taken down; a record
    // must not be used past the test body.
    HostPoolDestroy(pool_);
    DesignHostTest::TearDown();
  }
  // One variable record named `name` with label `label` and one level
  // whose short and long texts are `level`.
  NameLabelRecord* OneLevel(const std::string& name, const std::string& label, const std::string& level) {
    // The record is new on each call, but its level is the fixture's single level_. A second call
    // therefore overwrites the level that the first record still points to, and a test has to
    // finish with one record before it asks for the next.
    NameLabelRecord* r = AllocateNameRecords(1, pool_);
    Put(r->name, ShortNameWidth, name);
    Put(r->label, LongTextWidth, label);
    // The cut keeps the short texts within Put's precondition: a level of 200 characters fills the
    // long text and gives its first ShortNameWidth bytes here.
    Put(level_.shortText, ShortNameWidth, level.substr(0, ShortNameWidth));
    Put(level_.longText, LongTextWidth, level);
    Put(level_.shortParamText, ShortNameWidth, level.substr(0, ShortNameWidth));
    Put(level_.longParamText, LongTextWidth, level);
    level_.owner = r;
    level_.next = nullptr;
    r->levels = &level_;
    return r;
  }

  HostAllocator* pool_ = nullptr;
  LevelNameRecord level_{};
};

TEST_F(NameRecordsTest, FreshRecordsAreBlankAndDerived) {
  NameLabelRecord* r = AllocateNameRecords(2, pool_);
  ASSERT_NE(r, nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Field(r[i].name, ShortNameWidth), "");
    EXPECT_EQ(r[i].name[ShortNameWidth - 1], ' ');
    EXPECT_EQ(r[i].label[LongTextWidth - 1], ' ');
    // -1 marks a length that is to be derived. It has to differ from 0, which is a real request: a
    // labelLength of 0 drops the label from the long text.
    EXPECT_EQ(r[i].prefixLength, -1);
    EXPECT_EQ(r[i].labelLength, -1);
    EXPECT_EQ(r[i].suffixWidth, 0);
    EXPECT_EQ(r[i].levels, nullptr);
  }
  EXPECT_EQ(AllocateNameRecords(0, pool_), nullptr);
}

TEST_F(NameRecordsTest, LongTextsShareOut256Characters) {
  // The label, the separator and the value together get 256 characters. In the first row 200 + 1 +
  // 100 is too long, the value keeps its 100 and the label gets 256 - 1 - 100 = 155. In the last
  // row the separator takes three, which leaves 153.
  const struct {
    int label, value, separator;
    int keptLabel, keptValue;
  } cases[] = {
      {200, 100, 1, 155, 100},  // the value fits its half: the label gives way
      {200, 200, 1, 128, 127},  // both too long: 128 and 128 minus the separator
      {50, 250, 1, 50, 205},    // a short label: the value takes the rest
      {100, 100, 1, 100, 100},  // within 256: untouched
      {200, 100, 3, 153, 100},
  };
  for (const auto& c : cases) {
    NameLabelRecord* r = OneLevel("v", std::string(c.label, 'L'), std::string(c.value, 'v'));
    std::string separator(c.separator, '-');
    // A width of 1 leaves the record's own separator in place, which shows as a blank. A longer
    // one is passed by pointer, so the string has to outlive the build call.
    if (c.separator > 1) {
      r->separator = separator.data();
      r->separatorLength = c.separator;
    }
    BuildValidVarNames(r, 1);
    const std::string expected = std::string(c.keptLabel, 'L') + (c.separator > 1 ? separator : " ") +
                                 std::string(c.keptValue, 'v');
    EXPECT_EQ(Field(level_.longText, LongTextWidth), expected) << c.label << " " << c.value;
    EXPECT_EQ(Field(level_.longParamText, LongTextWidth), expected) << c.label << " " << c.value;
  }
}

TEST_F(NameRecordsTest, AGivenLabelLengthCutsTheLabel) {
  NameLabelRecord* r = OneLevel("v", "Population", "3");
  // The three characters kept are "Pop"; the separator and the value follow them unchanged.
  r->labelLength = 3;
  BuildValidVarNames(r, 1);
  EXPECT_EQ(Field(level_.longText, LongTextWidth), "Pop 3");
  r = OneLevel("v", "Population", "3");
  r->labelLength = 0;
  BuildValidVarNames(r, 1);
  EXPECT_EQ(Field(level_.longText, LongTextWidth), "3") << "no separator without a label part";
}

TEST_F(NameRecordsTest, CutsFallOnCharacterBoundaries) {
  // The label's cut at 155 would fall inside the two bytes of U+00E9.
  const std::string e = "\xC3\xA9";
  // The label has 154 + 2 + 44 = 200 bytes. The cut moves back from 155 to 154 so that the
  // character is dropped whole, and the finished text has 154 + 1 + 100 = 255 bytes, one below the
  // limit.
  NameLabelRecord* r = OneLevel("v", std::string(154, 'L') + e + std::string(44, 'L'), std::string(100, 'v'));
  BuildValidVarNames(r, 1);
  EXPECT_EQ(Field(level_.longText, LongTextWidth), std::string(154, 'L') + " " + std::string(100, 'v'));

  // The generated name's cut at 32 would fall inside it too.
  r = OneLevel("v", "", std::string(30, 'a') + e);
  BuildValidVarNames(r, 1);
  // "V", thirty letters and the two-byte character make 33 bytes. A cut at 32 would keep half of
  // the character, so the name ends at 31.
  EXPECT_EQ(Field(level_.generatedName, ShortNameWidth), std::string("V").append(30, 'A'));
}

TEST_F(NameRecordsTest, SharedLeadingBlanksCanBeTrimmed) {
  NameLabelRecord* r = AllocateNameRecords(1, pool_);
  Put(r->name, ShortNameWidth, "v");
  // Value initialisation leaves levels[1].next null, which ends the chain that starts at
  // levels[0].
  LevelNameRecord levels[2]{};
  levels[0].next = &levels[1];
  // The texts start with two and three blanks. The smaller number, 2, is taken off both, so the
  // second keeps one blank and the levels stay aligned with each other.
  const char* texts[] = {"  ab", "   c"};
  for (int i = 0; i < 2; ++i) {
    Put(levels[i].shortText, ShortNameWidth, texts[i]);
    Put(levels[i].longText, LongTextWidth, texts[i]);
    levels[i].owner = r;
  }
  r->levels = levels;
  r->trimLeading = 1;
  r->labelLength = 0;
  BuildValidVarNames(r, 1);
  EXPECT_EQ(Field(levels[0].longText, LongTextWidth), "ab");
  EXPECT_EQ(Field(levels[1].longText, LongTextWidth), " c");
}

class ColumnRecordsTest : public NameRecordsTest {
 protected:
  CovariateNameRecord* Covariate(int i, const std::string& name, const std::string& label) {
    Put(covariates_[i].name, ShortNameWidth, name);
    Put(covariates_[i].label, LongTextWidth, label);
    // A column reaches its covariates through this pointer array, so each index below the count
    // given to Column must have been set here first.
    pointers_[i] = &covariates_[i];
    return &covariates_[i];
  }
  ColumnNameRecord Column(int covariates) {
    ColumnNameRecord c{};
    c.covariates = pointers_;
    c.covariateCount = covariates;
    return c;
  }

  CovariateNameRecord covariates_[3]{};
  CovariateNameRecord* pointers_[3]{};
};

TEST_F(ColumnRecordsTest, CovariatesShareTheNameThatTheLevelsLeave) {
  const std::string a(32, 'a'), b(32, 'b');
  // Without levels the first covariate may use 33 - 2 = 31 characters of the name when there are
  // two, which leaves one for the second. The label has the wider field and keeps both names
  // whole.
  const struct {
    std::string first, second;
    int count;
    std::string name, label;
  } cases[] = {
      {"x", "", 1, "x", ""},                  // a lone unlabelled covariate has no label
      {"x", "z", 2, "xz", "x * z"},
      {a, b, 2, std::string(31, 'a') + "b", a + " * " + b},  // one character kept for z
  };
  for (const auto& c : cases) {
    Covariate(0, c.first, "");
    Covariate(1, c.second, "");
    ColumnNameRecord column = Column(c.count);
    BuildValidColumnNames(&column, 1);
    EXPECT_EQ(Field(column.name, ShortNameWidth), c.name);
    EXPECT_EQ(Field(column.label, LongTextWidth), c.label);
  }
}

TEST_F(ColumnRecordsTest, ALongLevelPartLeavesTheCovariatesNoRoom) {
  // The nesting level's generated name fills the 32 characters, so the
  // covariates' budgets are 33 - 2 - 32 = -1 and then 0.
  NameLabelRecord* r = OneLevel(std::string(31, 'g'), std::string(31, 'g'), "1");
  // A prefix length of 31 keeps the whole variable name, so that the level's "1" becomes the 32nd
  // character.
  r->prefixLength = 31;
  BuildValidVarNames(r, 1);
  ASSERT_EQ(Field(level_.generatedName, ShortNameWidth), std::string(31, 'G') + "1");
  LevelNameRecord* levels[] = {&level_};
  Covariate(0, "x", "");
  Covariate(1, "z", "Zone");
  ColumnNameRecord column = Column(2);
  column.levels = levels;
  column.levelCount = 1;
  column.splitIndex = 0;
  BuildValidColumnNames(&column, 1);
  // Budgets of -1 and 0 must add nothing to the name. The label still lists both covariates, x by
  // its name because it has no label and z by its label "Zone".
  EXPECT_EQ(Field(column.name, ShortNameWidth), std::string(31, 'G') + "1");
  EXPECT_EQ(Field(column.label, LongTextWidth), std::string(31, 'g') + " 1 * x * Zone");
}

TEST_F(ColumnRecordsTest, AColumnsOwnSeparatorJoinsItsLabel) {
  NameLabelRecord* r = OneLevel("A", "A", "1");
  BuildValidVarNames(r, 1);
  LevelNameRecord* levels[] = {&level_};
  Covariate(0, "x", "");
  ColumnNameRecord column = Column(1);
  column.levels = levels;
  column.levelCount = 1;
  column.splitIndex = 1;
  // The column's separator replaces " * " between the level part and the covariate. The blank
  // inside "A 1" stays, because BuildValidVarNames had already put it into the level's text.
  column.separator = ", ";
  column.separatorLength = 2;
  BuildValidColumnNames(&column, 1);
  EXPECT_EQ(Field(column.name, ShortNameWidth), "A1x");
  EXPECT_EQ(Field(column.label, LongTextWidth), "A 1, x");
}

}  // namespace
