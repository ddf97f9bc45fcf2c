// The results JSON, read back with the JSON library: the documented keys in
// their order, rows keyed by their column names, numbers that read back bit
// for bit, missing values as null with their kinds beside the rows, label
// message references, texts of any bytes, and the domain level of the
// objects made inside one.
#include <bit>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "qax/results_json.h"
#include "render_fixture.h"

namespace {

// Ordered, so that the key order of the file can be checked.
using json = nlohmann::ordered_json;
using render_test::Missing;

// On an ordered_json, items() runs in the order the members were parsed, so comparing the result
// with a list checks the names, their order and that no other key is there.
std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A test makes objects through the base fixture's helpers, writes them as text and looks at what
// the JSON library parses back, so each check goes through the written document and not through
// the writer's own structures.
class ResultsJson : public render_test::RenderFixture {
 protected:
  // Takes the steps as an argument, so that a test can pass steps it filled by hand, or none at
  // all, as well as the fixture's own Step().
  std::string Text(const std::vector<qax::StepResult>& steps) {
    std::ostringstream out;
    qax::WriteResultsJson(out, steps);
    return out.str();
  }
  // The document as written, keys in the order of the file.
  json Read() { return json::parse(Text({Step()})); }
  // Returns a reference into doc, so doc must outlive it. The index counts the objects of the
  // first step in the order they were made, across groups; at() throws on a missing step or
  // object, which fails the test.
  const json& Output(const json& doc, size_t i) {
    return doc.at("steps").at(0).at("output").at(i);
  }
};

TEST_F(ResultsJson, ObjectsHaveTheDocumentedKeysInOrder) {
  Title(1, "The TALVORN Procedure");
  void* response = OpenGroup("DependentVariable", Str("Dependent Variable api00"));
  Factoid("FitStatistics", Str("Fit Statistics"), {{Msg(624, 2), 0.5, false, false, 8, 84}});
  // The number after a column's name sets its type: 6 reads back as "text" and 3 as "int" in the
  // checks on "columns" below.
  Table("Effects", Str("Tests of Model Effects"), {{"Effect", 6, Str("Effect"), 9}, {"NumDF", 3, Str("Num DF")}},
        {{"Model", 2}});
  Matrix("CovB", "Covariance", {"Intercept"}, {4});
  CloseGroup(response);
  host_.log("NOTE", 624, 1150, "A note.");
  const auto doc = Read();
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"steps"}));
  const auto& step = doc["steps"][0];
  EXPECT_EQ(Keys(step), (std::vector<std::string>{"procedure", "returnCode", "log", "output"}));
  EXPECT_EQ(step["procedure"], "TALVORN");
  EXPECT_EQ(step["returnCode"], 0);
  // Two ordered_json objects are equal only if their members also stand in the same order, so this
  // checks the key order of a log entry too. The extra parentheses keep the commas inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(step["log"].back(), (json{{"level", "NOTE"}, {"group", 624}, {"number", 1150}, {"text", "A note."}}));
  // Stops here on a wrong count, before the indexes 0 to 2 below are used.
  ASSERT_EQ(step["output"].size(), 3u);

  const auto& factoid = Output(doc, 0);
  EXPECT_EQ(Keys(factoid),
            (std::vector<std::string>{"kind", "path", "name", "label", "by", "domain", "groups", "rows", "missing"}));
  EXPECT_EQ(factoid["kind"], "factoid");
  // The path has no part for the enclosing DependentVariable group; the group shows up under
  // "groups", by its label and not its name.
  EXPECT_EQ(factoid["path"], "Quor.Talvorn.FitStatistics");
  EXPECT_TRUE(factoid["by"].is_null());
  EXPECT_TRUE(factoid["domain"].is_null());
  EXPECT_EQ(factoid["groups"], json::array({"Dependent Variable api00"}));
  EXPECT_EQ(Keys(factoid["rows"][0]), (std::vector<std::string>{"label", "labelRef", "value"}));
  EXPECT_EQ(factoid["rows"][0]["value"], 0.5);
  // One entry per row, empty when the row has nothing to tell, so that an index into "rows" is
  // also the index into "missing".
  EXPECT_EQ(factoid["missing"], json::parse("[{}]"));

  const auto& table = Output(doc, 1);
  EXPECT_EQ(Keys(table), (std::vector<std::string>{"kind", "path", "name", "label", "by", "domain", "groups",
                                                   "titles", "columns", "rows", "missing", "note"}));
  EXPECT_EQ(table["titles"], json::array({"The TALVORN Procedure"}));
  EXPECT_EQ(Keys(table["columns"][0]), (std::vector<std::string>{"name", "label", "labelRef", "type"}));
  EXPECT_EQ(table["columns"][0]["type"], "text");
  EXPECT_EQ(table["columns"][1]["type"], "int");
  EXPECT_EQ(table["rows"], json::parse(R"([{"Effect": "Model", "NumDF": 2}])"));
  // The library compares numbers by value, so 2 and 2.0 pass the comparison above alike; that an
  // "int" column is written without a fraction needs this check of its own.
  EXPECT_TRUE(table["rows"][0]["NumDF"].is_number_integer());
  EXPECT_EQ(table["missing"], json::parse("[{}]"));
  EXPECT_TRUE(table["note"].is_null());

  const auto& matrix = Output(doc, 2);
  EXPECT_EQ(Keys(matrix), (std::vector<std::string>{"kind", "path", "name", "title", "by", "domain", "groups",
                                                    "rowLabels", "columnLabels", "values", "missing"}));
  EXPECT_EQ(matrix["title"], "Covariance");
  EXPECT_EQ(matrix["values"], json::parse("[[4.0]]"));
  // With no kind to report, a matrix has null here as a whole, unlike the tables and factoids,
  // which keep one empty object per row.
  EXPECT_TRUE(matrix["missing"].is_null());
}

// The objects of a domain level's group carry the level, read off the
// domain columns of its first such table (the summary factoid before it
// too); those of other groups and outside groups carry null.
TEST_F(ResultsJson, ObjectsOfADomainLevelCarryTheLevel) {
  // This group has a table but no domain column, so its objects, outputs 0 and 1, have a group and
  // still no level.
  void* response = OpenGroup("DependentVariable", Str("Dependent Variable y"));
  Factoid("FitStatistics", Str("Fit Statistics"), {{Str("R-Square"), 0.5}});
  Table("Effects", Str("Tests"), {{"Effect", 6, Str("Effect"), 9}, {"NumDF", 3, Str("Num DF")}}, {{"Model", 2}});
  CloseGroup(response);
  void* first = OpenGroup("Domain1", Str("sex=F agegrp=2"));
  // Made before the table that names the level, so its level can be filled in only once that later
  // table is there.
  Factoid("DomainSummary", Str("Domain Summary"), {{Str("Number of Observations"), 12, false, true, 10, 0}});
  // Both rows hold the same level, F and 2. The last field, "DomainVar", marks the columns that
  // form it: Effect lacks the mark and stays out of the level.
  Table("Effects", Str("Tests"),
        {{"Effect", 6, Str("Effect"), 9},
         {"sex", 6, Str("sex"), 1, "DomainVar"},
         {"agegrp", 5, Str("agegrp"), 0, "DomainVar"}},
        {{"Model", "F", 2.0}, {"x", "F", 2.0}});
  // Has no columns to read a level from; it takes the one of the table before it in the same
  // group.
  Matrix("CovB", "Covariance", {"Intercept"}, {4});
  CloseGroup(first);
  // A second group with its own level: F and 2 must not carry over from the group closed just
  // before.
  void* second = OpenGroup("Domain2", Str("sex=M"));
  Table("Effects", Str("Tests"), {{"Effect", 6, Str("Effect"), 9}, {"sex", 6, Str("sex"), 1, "DomainVar"}},
        {{"Model", "M"}});
  CloseGroup(second);
  Factoid("FitStatistics", Str("Fit Statistics"), {{Str("R-Square"), 0.5}});
  const auto doc = Read();
  // Two objects in the first group, three in Domain1, one in Domain2 and one after all groups are
  // closed make seven; the indexes below follow that order.
  ASSERT_EQ(doc["steps"][0]["output"].size(), 7u);
  EXPECT_TRUE(Output(doc, 0)["domain"].is_null());
  EXPECT_TRUE(Output(doc, 1)["domain"].is_null());
  const json level = json::parse(R"({"sex": "F", "agegrp": 2.0})");
  for (size_t i : {2, 3, 4}) EXPECT_EQ(Output(doc, i)["domain"], level) << Output(doc, i)["name"];
  EXPECT_EQ(Keys(Output(doc, 2)["domain"]), (std::vector<std::string>{"sex", "agegrp"})) << "the term's order";
  // A lone domain column is named by its template column; the level keeps
  // the variable's name.
  EXPECT_EQ(Output(doc, 5)["columns"][1]["name"], "DomainVar");
  EXPECT_EQ(Output(doc, 5)["domain"], json::parse(R"({"sex": "M"})"));
  EXPECT_TRUE(Output(doc, 6)["domain"].is_null());
}

TEST_F(ResultsJson, NumbersReadBackAsTheSameDouble) {
  // The values cover what a shortened or reformatted number would lose: sums and quotients with no
  // short decimal form, the smallest denormal, the largest double, a negative zero, and very large
  // and very small exponents.
  const double values[] = {0.1 + 0.2,          1.0 / 3,
                           2.0 / 3 * 1e-300,   std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(), 715.98038863247302,
                           -123456789.12345679, 8.6695161894587524e-110,
                           -0.0,               1e21};
  std::vector<std::vector<render_test::Value>> rows;
  for (double v : values) rows.push_back({v});
  Table("ParameterEstimates", Str("Estimates"), {{"Estimate", 5, Str("Estimate")}}, rows);
  const std::string text = Text({Step()});
  const auto doc = json::parse(text);
  const auto& cells = doc["steps"][0]["output"][0]["rows"];
  ASSERT_EQ(cells.size(), std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) {
    // A value written as null or as a string is caught here, with the row shown, before
    // get<double>() would throw on it.
    ASSERT_TRUE(cells[i]["Estimate"].is_number()) << cells[i];
    const double back = cells[i]["Estimate"].get<double>();
    // Compares the bits, because == takes -0.0 and 0.0 as equal and would let a lost sign pass.
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(values[i])) << values[i] << " read back " << back;
  }
  // A value that needs all 17 significant digits keeps them.
  EXPECT_NE(text.find("0.30000000000000004"), std::string::npos);
}

// A missing cell is null wherever it stands; which missing value it is, when
// not the plain ".", stands beside the row: by column name for a table, as
// "value" for a factoid, in a matrix of the values' shape for a matrix.
TEST_F(ResultsJson, MissingCellsAreNullWithTheirKindsBesideTheRows) {
  const double infinity = std::numeric_limits<double>::infinity();
  // Several inputs share one kind: '-' and '_' both give "._", positive infinity reads like
  // Missing('I') and negative infinity like Missing('M'). A quiet NaN counts as the plain missing
  // value and, like '.', leaves nothing beside the row.
  const struct {
    double value;
    const char* kind;  // beside the row; nullptr for none
  } cases[] = {{Missing('.'), nullptr}, {Missing('-'), "._"}, {Missing('_'), "._"}, {Missing('A'), ".A"},
               {Missing('Z'), ".Z"},    {Missing('I'), ".I"}, {Missing('M'), ".M"}, {infinity, ".I"},
               {-infinity, ".M"},       {std::numeric_limits<double>::quiet_NaN(), nullptr}};
  std::vector<std::vector<render_test::Value>> rows;
  // The tested value stands between a text and an ordinary number, which must come through
  // unchanged next to it.
  for (const auto& c : cases) rows.push_back({"Error", c.value, 2.5});
  Table("ANOVA", Str("Analysis of Variance"),
        {{"Source", 6, Str("Source"), 8}, {"FValue", 5, Str("F Value")}, {"MS", 5, Str("Mean Square")}}, rows);
  Factoid("FitStatistics", Str("Fit Statistics"),
          {{Str("Root MSE"), Missing('.'), false, false, 8, 84},
           {Str("R-Square"), Missing('_'), false, false, 8, 84},
           {Str("Denominator DF"), 4.0, false, false, 8, 84}});
  // Three values fill a two by two matrix: they are one triangle of a symmetric matrix, so 1.5
  // appears in both cells off the diagonal, with '.' first and 'I' last on the diagonal.
  Matrix("CovB", "Covariance", {"Intercept", "x"}, {Missing('.'), 1.5, Missing('I')});
  Matrix("InvXPX", "Inverse", {"Intercept"}, {Missing('.')});
  const auto doc = Read();
  const auto& table = Output(doc, 0);
  ASSERT_EQ(table["rows"].size(), std::size(cases));
  ASSERT_EQ(table["missing"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(table["rows"][i], json::parse(R"({"Source": "Error", "FValue": null, "MS": 2.5})")) << i;
    // A case without a kind still expects an object, the empty one, as each row keeps its entry.
    const json beside = cases[i].kind ? json{{"FValue", cases[i].kind}} : json::object();
    EXPECT_EQ(table["missing"][i], beside) << i;
  }
  const auto& factoid = Output(doc, 1);
  EXPECT_TRUE(factoid["rows"][0]["value"].is_null());
  EXPECT_TRUE(factoid["rows"][1]["value"].is_null());
  EXPECT_EQ(factoid["missing"], json::parse(R"([{}, {"value": "._"}, {}])"));
  EXPECT_EQ(Output(doc, 2)["values"], json::parse("[[null, 1.5], [1.5, null]]"));
  // The plain '.' at the top left has null here, as do the two cells holding 1.5. A reader tells
  // them apart by the values: null in both places means the plain missing value.
  EXPECT_EQ(Output(doc, 2)["missing"], json::parse(R"([[null, null], [null, ".I"]])"));
  EXPECT_EQ(Output(doc, 3)["values"], json::parse("[[null]]"));
  EXPECT_TRUE(Output(doc, 3)["missing"].is_null()) << "only \".\": nothing beside the values";
}

// A row's members keep the columns' order, however many there are.
TEST_F(ResultsJson, WideRowsKeepTheColumnOrder) {
  std::vector<render_test::Column> columns;
  std::vector<std::string> names;
  std::vector<render_test::Value> row;
  // Counts down from Col300 to Col1, so that a writer or reader that sorted the keys by name would
  // give a different order and fail.
  for (int i = 300; i > 0; --i) names.push_back("Col" + std::to_string(i));
  for (size_t i = 0; i < names.size(); ++i) {
    // The pointer from c_str() stays good because names was filled completely before this loop and
    // does not change after it.
    columns.push_back({names[i].c_str(), 5, Str(names[i])});
    row.push_back(static_cast<double>(i));
  }
  Table("HadamardMatrix", Str("Hadamard Matrix"), columns, {row});
  const auto doc = Read();
  const auto& cells = Output(doc, 0)["rows"][0];
  EXPECT_EQ(Keys(cells), names);
  // Col1 is the last of the 300 names, at index 299, and each cell holds its own index, so the
  // value shows that cells and names were not shifted against each other.
  EXPECT_EQ(cells["Col1"], 299.0);
}

// A BY or domain value names a group: a missing one keeps its literal, so
// that two groups of two missing values stay apart.
TEST_F(ResultsJson, MissingByAndDomainValuesKeepTheirLiterals) {
  // The cell is built in place by a lambda called at once. Its kind is left at the default, under
  // which the number is what gets written, here as the literal ".A".
  host_.output().setBy({{"half", [] {
                           qax::Cell c;
                           c.number = Missing('A');
                           return c;
                         }()}});
  void* level = OpenGroup("Domain1", Str("agegrp=."));
  Table("Effects", Str("Tests"), {{"Effect", 6, Str("Effect"), 9}, {"agegrp", 5, Str("agegrp"), 0, "DomainVar"}},
        {{"Model", Missing('B')}});
  CloseGroup(level);
  const auto doc = Read();
  EXPECT_EQ(Output(doc, 0)["by"], json::parse(R"({"half": ".A"})"));
  EXPECT_EQ(Output(doc, 0)["domain"], json::parse(R"({"agegrp": ".B"})"));
  // The same missing value is written in two ways: in the row it is null under the template
  // column's name, with ".B" beside it, while the level above holds ".B" itself under the
  // variable's name, agegrp.
  EXPECT_EQ(Output(doc, 0)["rows"][0], json::parse(R"({"Effect": "Model", "DomainVar": null})"));
  EXPECT_EQ(Output(doc, 0)["missing"][0], json::parse(R"({"DomainVar": ".B"})"));
}

TEST_F(ResultsJson, LabelRefsNameTheMessageWithTheDefaultGroupAs624) {
  host_.output().setBy({{"stype", [] {
                           qax::Cell c;
                           c.kind = qax::Cell::Text;
                           c.text = "E";
                           return c;
                         }()}});
  // Group 0 stands for the default group, so Msg(0, 2) and Msg(624, 2) must give the same
  // reference, "624/2". The last argument is the table's note, given as a message too.
  Table("ParameterEstimates", Str("Estimates"),
        {{"Parameter", 6, Msg(0, 2), 12}, {"Estimate", 5, Msg(624, 2)}, {"StdErr", 5, Str("Standard Error")}},
        {{"Intercept", 1.5, 0.25}}, Msg(0, 2));
  Factoid("FitStatistics", Str("Fit Statistics"),
          {{Msg(0, 2), 0.5, false, false, 8, 84}, {Str("Plain"), 1, false, true, 10, 0}});
  const auto doc = Read();
  const auto& columns = Output(doc, 0)["columns"];
  EXPECT_EQ(columns[0]["labelRef"], "624/2");
  EXPECT_EQ(columns[1]["labelRef"], "624/2");
  // A label given as plain text has no message to refer to, so the reference is null while the
  // label itself is kept.
  EXPECT_TRUE(columns[2]["labelRef"].is_null());
  EXPECT_EQ(columns[2]["label"], "Standard Error");
  EXPECT_EQ(Output(doc, 0)["by"], (json{{"stype", "E"}}));
  // Holds the note to being a text, not null, without fixing the wording of the message.
  EXPECT_TRUE(Output(doc, 0)["note"].is_string());
  EXPECT_EQ(Output(doc, 1)["rows"][0]["labelRef"], "624/2");
  EXPECT_TRUE(Output(doc, 1)["rows"][1]["labelRef"].is_null());
  EXPECT_EQ(Output(doc, 1)["rows"][1]["value"], 1);
}

TEST_F(ResultsJson, TextsOfAnyBytesKeepTheDocumentReadable) {
  // Each text brings one difficulty: a quote and a backslash in the label, a tab and a line break
  // in a heading, and in the cells trailing blanks, a byte that is not UTF-8 and two control
  // characters.
  Table("ClassVarInfo", Str("Class \"Level\" Information\\"),
        {{"ClassVar", 6, Str("Class\tVariable\n"), 16}, {"Values", 6, Str("Values"), 16}},
        {{"stype   ", "E H M"}, {"caf\xe9", "\x01\x1f"}});
  const std::string text = Text({Step()});
  const auto doc = json::parse(text);  // throws, failing the test, on a malformed document
  const auto& table = doc["steps"][0]["output"][0];
  EXPECT_EQ(table["label"], "Class \"Level\" Information\\");
  EXPECT_EQ(table["columns"][0]["label"], "Class\tVariable\n");
  EXPECT_EQ(table["rows"][0]["ClassVar"], "stype") << "text cells lose their trailing blanks";
  EXPECT_EQ(table["rows"][1]["ClassVar"], "caf\xef\xbf\xbd") << "a byte that is not UTF-8 becomes U+FFFD";
  // Control characters are valid characters, so they are escaped in the file and read back
  // unchanged, unlike the replaced byte in the row's other cell.
  EXPECT_EQ(table["rows"][1]["Values"], "\x01\x1f");
}

TEST_F(ResultsJson, EveryStepInOrder) {
  // The steps are filled by hand, without the fixture's host, so that each holds just what is set
  // here.
  qax::StepResult first;
  first.procedure = "TALVORN";
  first.returnCode = 1012;
  first.log.push_back({"ERROR", 624, 9900, "Not built."});
  // Gets a name and nothing else, and must still appear as a step of its own after the first.
  qax::StepResult second;
  second.procedure = "OTHER";
  const auto doc = json::parse(Text({first, second}));
  ASSERT_EQ(doc["steps"].size(), 2u);
  EXPECT_EQ(doc["steps"][0]["returnCode"], 1012);
  EXPECT_EQ(doc["steps"][0]["log"][0]["level"], "ERROR");
  // A step without objects has an empty array, not null, so a reader can loop over "output"
  // without a special case.
  EXPECT_EQ(doc["steps"][0]["output"], json::array());
  EXPECT_EQ(doc["steps"][1]["procedure"], "OTHER");
  // A run without steps still gives a complete document, with "steps" present and empty.
  EXPECT_EQ(json::parse(Text({})), json::parse(R"({"steps": []})"));
}

}  // namespace
