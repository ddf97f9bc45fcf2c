// The text listing: cell formats by column and by factoid format code, and
// the layout of titles, groups, tables, notes, factoids and matrices.
#include <cmath>
#include <limits>
#include <sstream>

#include "qax/listing.h"
#include "render_fixture.h"

namespace {

using render_test::Column;
using render_test::Missing;

// Splits the listing at newlines. Blank lines are kept, since the layout tests count them, but a
// newline at the very end adds no empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines from the one equal to `first`, `count` of them.
std::vector<std::string> LinesFrom(const std::vector<std::string>& lines, const std::string& first, size_t count) {
  // The first equal line wins, compared whole with its indent and blanks. The result is shorter
  // than `count` when the text ends early, and empty when nothing matches, so a comparison with
  // the expected lines then fails instead of reading past the end.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == first) {
      return std::vector<std::string>(lines.begin() + static_cast<long>(i),
                                      lines.begin() + static_cast<long>(std::min(lines.size(), i + count)));
    }
  }
  return {};
}

// The column's name picks the format: probabilities get four decimals, tValue two, Estimate and
// StdErr up to eight significant digits. 0.00009999 would round to 0.0001, yet shows as <.0001, so
// the limit is tested before rounding. Missing values depend on their code: '.' is a dot, '-' and
// '_' are blank, 'I' and 'M' are the infinities, and 'A' shows as .A. An ordinary NaN shows as a
// dot.
TEST(ListingCells, EachColumnHasItsNumberFormat) {
  const double quietNan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const struct {
    const char* column;
    double value;
    const char* shown;
  } cases[] = {
      {"Probt", 0.0001, "0.0001"},          {"Probt", 0.00009999, "<.0001"},
      {"ProbF", 0.5, "0.5000"},             {"Probt", 8.67e-110, "<.0001"},
      {"tValue", 47.469538263593549, "47.47"},
      {"DesignEffect", 1.23456, "1.2346"},  {"Rate", 0.1, "0.1000"},
      {"DenDF", 199, "199"},                {"DenDF", 45.25, "45.25"},
      {"Estimate", 715.98038863247302, "715.98039"}, {"StdErr", 15.082944027319295, "15.082944"},
      {"Estimate", -0.000012345678912, "-1.2345679E-05"}, {"SS", 1234567890123.0, "1.2345679E+12"},
      {"Estimate", Missing('.'), "."},      {"FValue", Missing('-'), ""},
      {"Estimate", Missing('I'), "Infty"},  {"Estimate", Missing('M'), "-Infty"},
      {"Estimate", infinity, "Infty"},      {"Estimate", -infinity, "-Infty"},
      {"Estimate", Missing('A'), ".A"},     {"Estimate", quietNan, "."},
      {"Probt", Missing('.'), "."},         {"DenDF", Missing('_'), ""},
  };
  for (const auto& c : cases) {
    // Only the number is set; the cell's kind keeps its default, which must therefore stay the
    // numeric one.
    qax::Cell cell;
    cell.number = c.value;
    EXPECT_EQ(qax::FormatCell(c.column, cell), c.shown) << c.column << " " << c.value;
  }
}

// Uses the overload that takes the whole column description, where the column's own format and
// width decide instead of its name. With a width of 6, the seven digits of 1234567 do not fit, so
// it becomes 1.23E6, exactly six characters; 2.5 and 3 fit and gain no zeros.
TEST(ListingCells, ColumnWithANumberFormatShowsTheShortestTextThatFits) {
  qax::ColumnInfo level;
  level.name = "stype";
  level.type = "double";
  level.format = 99;
  level.width = 6;
  const struct {
    double value;
    const char* shown;
  } cases[] = {{2.5, "2.5"}, {3, "3"}, {1234567, "1.23E6"}, {Missing('.'), "."}, {Missing('_'), ""}};
  for (const auto& c : cases) {
    qax::Cell cell;
    cell.number = c.value;
    EXPECT_EQ(qax::FormatCell(level, cell), c.shown) << c.value;
  }
}

TEST(ListingCells, FactoidValuesFollowTheirFormatCode) {
  // Builds one factoid row with the value's number, integer and text all filled in, so that the
  // kind alone decides which of them is shown.
  auto row = [](qax::Cell::Kind kind, double number, int32_t width, int32_t format, const char* text = "") {
    qax::PublishedObject::FactoidRow r;
    r.value.kind = kind;
    r.value.number = number;
    r.value.integer = static_cast<int64_t>(number);
    r.value.text = text;
    r.width = width;
    r.format = format;
    return r;
  };
  // The width limits how many digits survive: under format 84, 0.123456789 is cut to 0.123457 at
  // width 8, and a third becomes 0.33333333 at width 10. Both fill their width exactly, the
  // leading "0." included. A shorter value such as 6194.5 is not padded.
  const struct {
    qax::PublishedObject::FactoidRow row;
    const char* shown;
  } cases[] = {
      {row(qax::Cell::Integer, 200, 10, 0), "200"},
      {row(qax::Cell::Number, 6194, 10, 0), "6194"},
      {row(qax::Cell::Number, 0.123456789, 8, 84), "0.123457"},
      {row(qax::Cell::Number, 1.0 / 3, 10, 84), "0.33333333"},
      {row(qax::Cell::Number, 6194.5, 10, 84), "6194.5"},
      {row(qax::Cell::Number, 199, 8, 99), "199"},
      {row(qax::Cell::Number, 1e-12, 8, 84), "1E-12"},
      {row(qax::Cell::Number, Missing('.'), 8, 84), "."},
      {row(qax::Cell::Text, 0, 10, 0, "Taylor Series"), "Taylor Series"},
  };
  for (const auto& c : cases) EXPECT_EQ(qax::FormatFactoidValue(c.row), c.shown) << c.row.value.number;
}

// Renders the fixture's step as a listing and returns it as lines, so that the tests can compare
// indents and blank lines exactly.
class ListingLayout : public render_test::RenderFixture {
 protected:
  std::vector<std::string> Render() {
    std::ostringstream out;
    qax::WriteListing(out, {Step()});
    return Lines(out.str());
  }
};

TEST_F(ListingLayout, TitlesGroupsFactoidsAndTablesWithAlignedColumnsAndNotes) {
  Title(1, "The TALVORN Procedure");
  void* response = OpenGroup("DependentVariable", Str("Dependent Variable api00"));
  // The values start two blanks after the longest label: "Denominator DF" has 14 characters, so
  // the 8 of "R-Square" are followed by 8 blanks.
  Factoid("FitStatistics", Str("Fit Statistics"),
          {{Str("R-Square"), 0.5, false, false, 8, 84}, {Str("Denominator DF"), 199.0, false, false, 8, 99}});
  // Each column is as wide as its widest header or cell, not as its declared width: Parameter is
  // declared 12 wide but takes 9. Columns are two blanks apart, with text to the left and numbers
  // to the right.
  Table("ParameterEstimates", Str("Estimated Regression Coefficients"),
        {{"Parameter", 6, Str("Parameter"), 12},
         {"Estimate", 5, Str("Estimate")},
         {"StdErr", 5, Str("Standard Error")},
         {"tValue", 5, Str("t Value")},
         {"Probt", 5, Str("Pr > |t|")}},
        {{"Intercept", 820.5, 10.25, 80.05, 1e-20}, {"ell", -1.25, 0.5, -2.5, 0.0131}},
        Str("The denominator degrees of freedom for the t tests is 199."));
  CloseGroup(response);
  const std::vector<std::string> lines = Render();
  const std::vector<std::string> head = {"", "  The TALVORN Procedure", "", "  Dependent Variable api00", "",
                                         "  Fit Statistics", "", "  R-Square        0.5", "  Denominator DF  199"};
  // Stops the test if the listing is too short, since the range built next would otherwise run
  // past its end.
  ASSERT_GE(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(head.size())), head);
  const std::vector<std::string> table = {
      "  Parameter  Estimate  Standard Error  t Value  Pr > |t|",
      "  Intercept     820.5           10.25    80.05    <.0001",
      "  ell           -1.25             0.5    -2.50    0.0131",
      "",
      "  The denominator degrees of freedom for the t tests is 199.",
  };
  EXPECT_EQ(LinesFrom(lines, table[0], table.size()), table);
  // Two lines come back only if the table's label is there and is not the last line.
  EXPECT_EQ(LinesFrom(lines, "  Estimated Regression Coefficients", 2).size(), 2u);
}

TEST_F(ListingLayout, LayoutColumnIsHiddenAndStartsABlock) {
  // The second column has type 1 and only steers the layout. Its "1" in the row for "E" puts a
  // blank line before that row, and neither its header nor its values take up any width.
  Table("ContrastCoef", Str("Coefficients for stype"),
        {{"stype", 6, Str("stype"), 2}, {"controlVar", 1, Str("")}, {"Effect", 6, Str("Effect"), 9},
         {"Row1", 5, Str("Row 1")}},
        {{"", " ", "Intercept", 1.0}, {"E", "1", "stype", 1.0}, {"H", " ", "stype", -1.0}});
  const std::vector<std::string> expected = {
      "  stype  Effect     Row 1",
      "         Intercept      1",
      "",
      "  E      stype          1",
      "  H      stype         -1",
  };
  EXPECT_EQ(LinesFrom(Render(), expected[0], expected.size()), expected);
}

TEST_F(ListingLayout, EmptyCellsAreBlankAndTrailingBlanksDropped) {
  // Missing '-' makes the last two cells of the Error row empty. Its line must end at 1584, with
  // no blanks standing in for F Value and Pr > F.
  Table("ANOVA", Str("Analysis of Variance"),
        {{"Source", 6, Str("Source"), 17}, {"DF", 3, Str("DF")}, {"SS", 5, Str("Sum of Squares")},
         {"FValue", 5, Str("F Value")}, {"ProbF", 5, Str("Pr > F")}},
        {{"Model", 1, 100.0, 12.5, 0.0005}, {"Error", 198, 1584.0, Missing('-'), Missing('-')}});
  const std::vector<std::string> expected = {
      "  Source   DF  Sum of Squares  F Value  Pr > F",
      "  Model     1             100    12.50  0.0005",
      "  Error   198            1584",
  };
  EXPECT_EQ(LinesFrom(Render(), expected[0], expected.size()), expected);
}

TEST_F(ListingLayout, MatrixIsAFullSymmetricSquare) {
  // Packed by rows of the lower triangle: 4 is the first diagonal value, 1 the value below it, 9
  // the second diagonal value. The 1 must show on both sides of the diagonal.
  Matrix("CovB", "Covariance of Estimates", {"Intercept", "ell"}, {4, 1, 9});
  const std::vector<std::string> expected = {
      "  Covariance of Estimates",
      "",
      "             Intercept  ell",
      "  Intercept          4    1",
      "  ell                1    9",
  };
  EXPECT_EQ(LinesFrom(Render(), expected[0], expected.size()), expected);
}

TEST_F(ListingLayout, ConfidenceLimitsGetAHeadingOverBothColumns) {
  const std::vector<Column> columns = {{"Parameter", 6, Str("Parameter"), 12},
                                       {"Estimate", 5, Str("Estimate")},
                                       {"LowerCL", 5, Str("Lower CL")},
                                       {"UpperCL", 5, Str("Upper CL")}};
  // The heading is 23 characters long, wider than the 18 columns it covers. Centred on 32 it
  // starts at 32 - 11 = 21 and hangs over on both sides, hence the 21 blanks expected.
  Table("ParameterEstimates", Str("With limits"), columns, {{"Intercept", 10.5, 8.25, 12.75}}, nullptr,
        {{"Confidence", 90}});
  // The same columns without a Confidence value get no shared heading: the header must follow the
  // label and one blank line directly.
  Table("ParameterEstimates", Str("Without the level"), columns, {{"Intercept", 10.5, 8.25, 12.75}});
  const std::vector<std::string> lines = Render();
  // Columns start at 2, 13, 23 and 33; the limits span 23 to 41, centre 32.
  const std::vector<std::string> expected = {
      std::string(21, ' ') + "90% Confidence Interval",
      "  Parameter  Estimate  Lower CL  Upper CL",
      "  Intercept      10.5      8.25     12.75",
  };
  EXPECT_EQ(LinesFrom(lines, expected[0], expected.size()), expected);
  EXPECT_EQ(LinesFrom(lines, "  Without the level", 4),
            (std::vector<std::string>{"  Without the level", "", expected[1], expected[2]}));
}

TEST_F(ListingLayout, EachByGroupIsNamedByItsValues) {
  // Makes the BY values for setBy: a text and a number, in the order in which the heading line
  // names them. The number's kind is left at its default.
  auto by = [](const char* text, double year) {
    qax::Cell stype;
    stype.kind = qax::Cell::Text;
    stype.text = text;
    qax::Cell number;
    number.number = year;
    return std::vector<std::pair<std::string, qax::Cell>>{{"stype", stype}, {"year", number}};
  };
  for (const auto& [stype, year] : {std::pair{"E", 2001.0}, std::pair{"H", 2001.5}}) {
    // Set before the group is opened, so that both factoids of this round belong to the new BY
    // values. 2001.0 shows as 2001 and 2001.5 keeps its decimal.
    host_.output().setBy(by(stype, year));
    void* response = OpenGroup("DependentVariable", Str("Dependent Variable api00"));
    Factoid("DataSummary", Str("Data Summary"), {{Str("Number of Observations"), 200, false, true, 10, 0}});
    Factoid("FitStatistics", Str("Fit Statistics"), {{Str("R-Square"), 0.5, false, false, 8, 84}});
    CloseGroup(response);
  }
  const std::vector<std::string> lines = Render();
  EXPECT_EQ(LinesFrom(lines, "  ---------- stype=E, year=2001 ----------", 5),
            (std::vector<std::string>{"  ---------- stype=E, year=2001 ----------", "", "  Dependent Variable api00",
                                      "", "  Data Summary"}));
  // Two factoids are published under each BY group, but its line is shown once, before the first
  // of them.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  ---------- stype=H, year=2001.5 ----------"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  Dependent Variable api00"), 2)
      << "the response group is shown again under each BY group";
}

TEST_F(ListingLayout, NestedGroupsShowOnlyTheNewlyOpenedLabel) {
  // The second factoid lies in both groups. The response label was shown above the first, so only
  // the domain's label is added when the inner group opens.
  void* response = OpenGroup("DependentVariable", Str("Dependent Variable api00"));
  Factoid("DataSummary", Str("Data Summary"), {{Str("Number of Observations"), 200, false, true, 10, 0}});
  void* domain = OpenGroup("Domain1", Str("comp_imp=Yes"));
  Factoid("DomainSummary", Str("Domain Summary"), {{Str("Number of Observations"), 120, false, true, 10, 0}});
  CloseGroup(domain);
  CloseGroup(response);
  const std::vector<std::string> lines = Render();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  Dependent Variable api00"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  comp_imp=Yes"), 1);
  EXPECT_EQ(LinesFrom(lines, "  Domain Summary", 3),
            (std::vector<std::string>{"  Domain Summary", "", "  Number of Observations  120"}));
}

// Colons are dropped, and extra blanks inside or at the end do not matter; after that a whole
// title line must equal the whole label, letter case included. A label that is only the start or
// the end of a title does not count, so "Domain: d=a" does not say "d=a". An empty label is never
// said, even with an empty title present.
TEST(ListingGroups, ATitleSaysALabelWithTheSameWordsOnceColonsAreDropped) {
  const struct {
    std::vector<std::string> titles;
    const char* label;
    bool said;
  } cases[] = {
      {{"The TALVORN Procedure", "Dependent Variable: api00"}, "Dependent Variable api00", true},
      {{"Dependent Variable:  api00 "}, "Dependent Variable api00", true},
      {{"Dependent Variable: api00"}, "Dependent Variable api99", false},
      {{"Dependent Variable: api00"}, "Dependent Variable", false},
      {{"Dependent Variable: api00"}, "dependent variable api00", false},
      {{"Dependent Variable: api00 (log)"}, "Dependent Variable api00", false},
      {{"d=a"}, "d=a", true},
      {{"Domain: d=a"}, "d=a", false},
      {{}, "Dependent Variable api00", false},
      {{"", "x"}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qax::TitleSaysGroupLabel(c.titles, c.label), c.said) << c.label;
  }
}

TEST_F(ListingLayout, AGroupLabelThatATitleSaysIsNotRepeated) {
  Title(1, "The TALVORN Procedure");
  // Says the response label but for its colon, so no group heading is expected between the titles
  // and Data Summary.
  Title(2, "Dependent Variable: api00");
  void* response = OpenGroup("DependentVariable", Str("Dependent Variable api00"));
  Factoid("DataSummary", Str("Data Summary"), {{Str("Number of Observations"), 200, false, true, 10, 0}});
  void* domain = OpenGroup("Domain1", Str("comp_imp=Yes"));
  Factoid("DomainSummary", Str("Domain Summary"), {{Str("Number of Observations"), 120, false, true, 10, 0}});
  CloseGroup(domain);
  CloseGroup(response);
  const std::vector<std::string> lines = Render();
  // The two title lines stand together without a blank line between them, and one blank line parts
  // them from the first object.
  const std::vector<std::string> head = {"",  "  The TALVORN Procedure", "  Dependent Variable: api00", "",
                                         "  Data Summary"};
  ASSERT_GE(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(head.size())), head);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  Dependent Variable api00"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  comp_imp=Yes"), 1) << "no title says the domain's label";
}

}  // namespace
