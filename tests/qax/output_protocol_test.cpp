// Output objects driven through the module's method dispatch, as a table
// builder drives them, and what the host renders of them.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "common/output_objects.h"
#include "qax/host.h"
#include "qax/listing.h"
#include "qax/results_json.h"

namespace {

// Builds data, factoid and matrix tables by sending numbered attributes to InvokeMethod, then
// checks what the host lists as published. SetUp asks the root object for a manager, which
// creates, binds and publishes the objects of the tests that use the fixture. A data object is
// taken through a set order: add columns, end them, add rows, end the data, bind to a path,
// publish. Its columns hold addresses of the test's own variables, so each row takes what they
// contain at that moment. The last test needs no host and checks only how numbers are formatted
// for the listing.
class OutputProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.setEcho(false);
    host_.output().createRoot(&root_);
    ObjectAttribute items[4] = {AttrText(143, "vantry", 6), AttrText(146, "manager", 7), AttrOutSlot(144, &manager_),
                                AttrInt(383, 624)};
    // The manager comes back through the out slot, apart from the status, so both are asserted. A
    // fatal failure here keeps the test body from running with a null manager_.
    ASSERT_EQ(InvokeMethod(root_, nullptr, MethodCreateObject, 4, items), 0);
    ASSERT_NE(manager_, nullptr);
  }
  void* Str(const char* text) {
    auto* strings = static_cast<const HostStringLibVector*>(host_.root()->libraries[HostStringLib]);
    return strings->StrFromText(text, static_cast<int32_t>(std::strlen(text)));
  }
  void* Msg(int32_t group, int32_t number) {
    auto* strings = static_cast<const HostStringLibVector*>(host_.root()->libraries[HostStringLib]);
    return strings->StrFromMsgRef(group, number);
  }
  void* MakeData(const char* name) {
    void* data = nullptr;
    // Msg(0, 2) is published as "624/2": group 0 comes out as the 624 that SetUp gave the manager
    // under id 383.
    ObjectAttribute items[6] = {AttrText(143, "vantry", 6), AttrText(146, "data", 4), AttrOutSlot(144, &data),
                                AttrInt(148, -1), AttrString(138, Str(name)), AttrString(296, Msg(0, 2))};
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value; a failed create goes back to the caller as null unless the slot was filled.
    EXPECT_EQ(InvokeMethod(manager_, nullptr, MethodCreateObject, 6, items), 0);
    return data;
  }
  ObjectAttribute Cell(void* cell) {
    ObjectAttribute a{};
    a.id = 285;
    a.type = ValueCell;
    // Carries the address and not the value, so the variable must stay in scope until the last
    // AddRow.
    a.value.pointer = cell;
    return a;
  }
  int32_t AddColumn(void* data, const char* name, int32_t type, void* cell, int32_t width = 0) {
    ObjectAttribute items[5] = {AttrInt(103, type), AttrString(138, Str(name)), AttrString(296, Str(name)), Cell(cell),
                                AttrInt(289, width)};
    // The width is always built as the fifth item, but the count leaves it out when it is 0: the
    // 12-byte Parameter column sends 5 items, a number column 4.
    return InvokeMethod(data, nullptr, MethodAddColumn, width > 0 ? 5 : 4, items);
  }
  int32_t BindAndPublish(void* data, const char* path) {
    void* table = nullptr;
    // Both items have id 0, so the id does not tell them apart; the out slot for the bound table
    // goes first and the data object second.
    ObjectAttribute positional[2] = {AttrOutSlot(0, &table), ObjectAttribute{}};
    positional[1].id = 0;
    positional[1].type = ValueObject;
    positional[1].value.pointer = data;
    ObjectAttribute items[3] = {positional[0], positional[1], AttrString(339, Str(path))};
    // Returns before publishing when the bind fails, as table may then still be null. The
    // out-of-order test gets its negative status from here.
    if (int32_t s = InvokeMethod(manager_, nullptr, MethodBindTemplate, 3, items); s < 0) return s;
    ObjectAttribute pub{};
    pub.id = 0;
    pub.type = ValueObject;
    pub.value.pointer = table;
    return InvokeMethod(manager_, nullptr, MethodPublish, 1, &pub);
  }
  qax::Host host_;
  void* root_ = nullptr;
  void* manager_ = nullptr;
};

TEST_F(OutputProtocol, DataTableRowsReadTheBoundCellsAtEachAddRow) {
  void* data = MakeData("ParameterEstimates");
  char parameter[12];
  double estimate = 0;
  int32_t df = 0;
  ASSERT_EQ(AddColumn(data, "Parameter", 6, parameter, 12), 0);
  ASSERT_EQ(AddColumn(data, "Estimate", 5, &estimate), 0);
  ASSERT_EQ(AddColumn(data, "DF", 3, &df), 0);
  ASSERT_EQ(InvokeMethod(data, nullptr, MethodEndColumns, 0, nullptr), 0);
  const struct {
    const char* name;
    double value;
    int32_t df;
  } rows[] = {{"Intercept", 820.5, 1}, {"ell", -1.25, 1}};
  for (const auto& r : rows) {
    // The cell has a fixed width and no terminator, so it is blanked before each copy. Without
    // this, "ell" written over "Intercept" would read "ellercept".
    std::memset(parameter, ' ', sizeof parameter);
    std::memcpy(parameter, r.name, std::strlen(r.name));
    estimate = r.value;
    df = r.df;
    ASSERT_EQ(InvokeMethod(data, nullptr, MethodAddRow, 0, nullptr), 0);
  }
  ASSERT_EQ(InvokeMethod(data, nullptr, MethodEndData, 0, nullptr), 0);
  ASSERT_EQ(BindAndPublish(data, "Quor.Talvorn.ParameterEstimates"), 0);

  ASSERT_EQ(host_.output().published().size(), 1u);
  const qax::PublishedObject& t = host_.output().published()[0];
  EXPECT_EQ(t.path, "Quor.Talvorn.ParameterEstimates");
  EXPECT_EQ(t.labelRef, "624/2");
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[1][0].text, "ell") << "text cells lose their trailing blanks";
  EXPECT_EQ(t.rows[1][1].number, -1.25);
  EXPECT_EQ(t.rows[0][2].integer, 1);
  std::ostringstream json;
  qax::StepResult step;
  step.procedure = "TALVORN";
  step.objects = host_.output().published();
  qax::WriteResultsJson(json, {step});
  // "missing" has one object per row, both empty here because no cell holds a missing value.
  EXPECT_NE(json.str().find("\"rows\": [{\"Parameter\": \"Intercept\", \"Estimate\": 820.5, \"DF\": 1}, "
                            "{\"Parameter\": \"ell\", \"Estimate\": -1.25, \"DF\": 1}], \"missing\": [{}, {}]"),
            std::string::npos)
      << json.str();
  // This label was passed as plain text through Str, not as a message reference through Msg, so
  // labelRef is null.
  EXPECT_NE(json.str().find("{\"name\": \"DF\", \"label\": \"DF\", \"labelRef\": null, \"type\": \"int\"}"),
            std::string::npos);
}

TEST_F(OutputProtocol, TableWithoutRowsIsStillPublished) {
  void* data = MakeData("Contrasts");
  double cell = 0;
  ASSERT_EQ(AddColumn(data, "FValue", 5, &cell), 0);
  ASSERT_EQ(InvokeMethod(data, nullptr, MethodEndColumns, 0, nullptr), 0);
  // No AddRow comes between the two end calls, yet the object must reach the published list, so
  // readers of that list cannot count on a first row.
  ASSERT_EQ(InvokeMethod(data, nullptr, MethodEndData, 0, nullptr), 0);
  ASSERT_EQ(BindAndPublish(data, "Quor.Talvorn.Contrasts"), 0);
  ASSERT_EQ(host_.output().published().size(), 1u);
  EXPECT_TRUE(host_.output().published()[0].rows.empty());
}

TEST_F(OutputProtocol, OutOfOrderCallsAndInjectedFailuresAreNegativeStatuses) {
  void* data = MakeData("Effects");
  double cell = 0;
  ASSERT_EQ(AddColumn(data, "FValue", 5, &cell), 0);
  EXPECT_LT(InvokeMethod(data, nullptr, MethodAddRow, 0, nullptr), 0) << "a row before the columns ended";
  EXPECT_LT(BindAndPublish(data, "Quor.Talvorn.TestEffects"), 0) << "binding before the columns ended";
  EXPECT_EQ(InvokeMethod(data, nullptr, 9999, 0, nullptr), StatusUnknownMethod);
  // The injected status must reach the caller unchanged, hence the exact -7, where the order
  // errors above are checked only for their sign.
  host_.output().failMethod(MethodEndColumns, -7);
  EXPECT_EQ(InvokeMethod(data, nullptr, MethodEndColumns, 0, nullptr), -7);
  EXPECT_TRUE(host_.output().published().empty());
}

TEST_F(OutputProtocol, FactoidIsPublishedWhenReleasedAfterItsData) {
  void* factoid = nullptr;
  // The path (id 339) is given at creation, so a factoid skips BindAndPublish altogether.
  ObjectAttribute create[7] = {AttrText(143, "vantry", 6), AttrText(146, "factoid", 7), AttrOutSlot(144, &factoid),
                               AttrInt(148, -1), AttrString(339, Str("Quor.Talvorn.FitStatistics")),
                               AttrString(138, Str("FitStatistics")), AttrString(296, Str("Fit Statistics"))};
  ASSERT_EQ(InvokeMethod(manager_, nullptr, MethodCreateObject, 7, create), 0);
  ObjectAttribute value{};
  value.id = 287;
  value.type = ValueDouble;
  value.value.number = 0.25;
  ObjectAttribute row[2] = {AttrString(296, Msg(624, 7170)), value};
  ASSERT_EQ(InvokeMethod(factoid, nullptr, MethodAddFactoidRow, 2, row), 0);
  ASSERT_EQ(InvokeMethod(factoid, nullptr, MethodEndData, 0, nullptr), 0);
  // Ending the data is not enough to publish; the release below is what adds the object to the
  // list.
  EXPECT_TRUE(host_.output().published().empty());
  ASSERT_EQ(ObjectRelease(factoid), 0);
  ASSERT_EQ(host_.output().published().size(), 1u);
  const auto& f = host_.output().published()[0];
  EXPECT_EQ(f.kind, "factoid");
  ASSERT_EQ(f.factoidRows.size(), 1u);
  EXPECT_EQ(f.factoidRows[0].labelRef, "624/7170");
  EXPECT_EQ(f.factoidRows[0].value.number, 0.25);
}

TEST_F(OutputProtocol, MatrixTableExpandsThePackedTriangle) {
  double packed[3] = {4, 1, 9};  // [[4 1] [1 9]]
  // Read through a raw pointer, so the order and widths of the members matter: 2 + 2 + 4 bytes
  // come before the text pointer. The length counts the characters, 9 for "Intercept" and 3 for
  // "ell".
  struct Entry {
    uint16_t capacity;
    int16_t length;
    uint32_t zero;
    const char* text;
  } labels[2] = {{0, 9, 0, "Intercept"}, {0, 3, 0, "ell"}};
  ObjectAttribute values{};
  values.id = 389;
  values.type = ValueMatrix;
  values.value.pointer = packed;
  ObjectAttribute rowLabels{};
  rowLabels.id = 408;
  rowLabels.type = ValueRecord;
  rowLabels.value.pointer = labels;
  ObjectAttribute columnLabels = rowLabels;
  columnLabels.id = 398;
  ObjectAttribute items[12] = {AttrString(339, Str("Quor.Talvorn.CovB")), AttrString(138, Str("CovB")), values,
                               AttrInt(278, 0), AttrInt(393, 99), AttrString(267, Str("Covariance of Estimates")),
                               AttrInt(390, 2), AttrInt(391, 2), AttrText(105, "sfa", 3), rowLabels, columnLabels,
                               AttrInt(280, 1)};
  ASSERT_EQ(InvokeMethod(manager_, nullptr, MethodMatrixTable, 12, items), 0);
  const auto& m = host_.output().published().at(0);
  EXPECT_EQ(m.rowLabels, (std::vector<std::string>{"Intercept", "ell"}));
  // Three packed numbers fill four cells: the 1 at index 1 serves both [0][1] and [1][0], and the
  // 9 at index 2 ends the diagonal.
  EXPECT_EQ(m.values[0][1].number, 1);
  EXPECT_EQ(m.values[1][0].number, 1);
  EXPECT_EQ(m.values[1][1].number, 9);
}

TEST(Listing, NumbersAreShownAsAStatisticianReadsThem) {
  auto number = [](double v) {
    qax::Cell c;
    c.number = v;
    return c;
  };
  // A NaN, with all exponent bits set and a nonzero fraction. It is copied bytewise because
  // assigning the integer to a double would convert its value instead of keeping the bits.
  uint64_t bits = 0xFFFFD10000000000ull;
  double missing;
  std::memcpy(&missing, &bits, sizeof missing);
  // The column name picks the format: 0.00001 under Probt falls below the smallest value shown and
  // gives "<.0001", while Estimate keeps eight significant digits, so 820.123456789 gives
  // "820.12346".
  struct {
    const char* column;
    double value;
    const char* shown;
  } cases[] = {
      {"Probt", 0.00001, "<.0001"}, {"ProbF", 0.04567, "0.0457"}, {"tValue", -2.345, "-2.35"},
      {"FValue", 12.0, "12.00"},    {"Estimate", 820.123456789, "820.12346"}, {"StdErr", 0.000123456789, "0.00012345679"},
      {"Estimate", 0, "0"},         {"Estimate", 1.5e12, "1.5000000E+12"},   {"Estimate", missing, "."},
  };
  for (const auto& c : cases) EXPECT_EQ(qax::FormatCell(c.column, number(c.value)), c.shown) << c.column;
}

}  // namespace
