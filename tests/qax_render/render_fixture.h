// Results made as the module makes them: titles, groups, data tables,
// factoids and matrix tables driven through the output-object methods of
// the stand-in host, then handed to a renderer as one step's results.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/output_objects.h"
#include "host/host_root.h"
#include "host/host_services.h"
#include "numerics/missing_values.h"
#include "qax/host.h"
#include "qax/session.h"

namespace render_test {

// One column of a table for Table(). The defaults let a test write just the name, type and label,
// as in {"DF", 3, Str("DF")}.
struct Column {
  const char* name;
  int32_t type;  // 1 char, 3 integer, 5 double, 6 text
  void* label;   // a string object
  int32_t width = 0;  // text columns
  const char* templateColumn = nullptr;  // the template column it is bound to, if any
};

// One value of a row: a number, an integer or a text, by the column's type
// (a text of any bytes, NUL among them, as a string_view).
struct Value {
  // An int fills both number and integer, so it suits a column of either type; a double leaves
  // integer at 0, so a column of type 3 needs int literals. The text is only a view, and its
  // characters must live until Table() or Factoid() returns.
  double number = 0;
  int32_t integer = 0;
  std::string_view text = "";
  Value(double v) : number(v) {}                 // NOLINT: rows read as literals
  Value(int v) : number(v), integer(v) {}        // NOLINT
  Value(const char* t) : text(t) {}              // NOLINT
  Value(std::string_view t) : text(t) {}         // NOLINT
};

// One line of a factoid. With neither flag set the value is sent as a double; isText wins over
// isInteger if both are set.
struct FactoidRow {
  void* label;
  Value value;
  bool isText = false;
  bool isInteger = false;
  int32_t width = 10;
  int32_t format = 84;
};

// A missing value is a double that carries its code, so it can stand anywhere a row takes a
// number.
inline double Missing(char code) { return MakeMissingValue(code); }

class RenderFixture : public ::testing::Test {
 protected:
  // Builds the chain that the other methods need: the root object first, then the manager, which
  // the root creates and stores through the out slot. A failed assertion here keeps the test's
  // body from running with a null manager.
  void SetUp() override {
    host_.setEcho(false);
    host_.output().createRoot(&root_);
    ObjectAttribute items[4] = {AttrText(143, "vantry", 6), AttrText(146, "manager", 7), AttrOutSlot(144, &manager_),
                                AttrInt(383, 624)};
    ASSERT_EQ(InvokeMethod(root_, nullptr, MethodCreateObject, 4, items), 0);
  }

  // Makes a host string object from the text. The length is passed along, so the text needs no
  // terminator.
  void* Str(const std::string& text) {
    return Strings()->StrFromText(text.data(), static_cast<int32_t>(text.size()));
  }
  void* Msg(int32_t group, int32_t number) { return Strings()->StrFromMsgRef(group, number); }

  void Title(int32_t line, const char* text) {
    ObjectAttribute items[2] = {AttrInt(440, line), AttrText(577, text, static_cast<uint16_t>(std::strlen(text)))};
    ASSERT_EQ(InvokeMethod(manager_, nullptr, MethodSetTitle, 2, items), 0);
  }

  // Uses EXPECT because a fatal assertion compiles only in a function returning void. What is
  // created until the matching CloseGroup() belongs to this group; nested groups are closed from
  // the innermost outwards.
  void* OpenGroup(const char* name, void* label) {
    void* group = nullptr;
    ObjectAttribute items[3] = {AttrOutSlot(144, &group), AttrString(138, Str(name)), AttrString(296, label)};
    EXPECT_EQ(InvokeMethod(manager_, nullptr, MethodCreateGroup, 3, items), 0);
    return group;
  }
  void CloseGroup(void* group) { ASSERT_EQ(ObjectRelease(group), 0); }

  // A data table: create, columns bound to cells, end columns, bind with the
  // note, one AddRow per row after the cells are filled, end data, publish.
  void Table(const char* name, void* label, const std::vector<Column>& columns,
             const std::vector<std::vector<Value>>& rows, void* note = nullptr,
             const std::vector<std::pair<const char*, double>>& dynamics = {}) {
    void* data = nullptr;
    ObjectAttribute create[6] = {AttrText(143, "vantry", 6), AttrText(146, "data", 4), AttrOutSlot(144, &data),
                                 AttrInt(148, -1), AttrString(138, Str(name)), AttrString(296, label)};
    ASSERT_EQ(InvokeMethod(manager_, nullptr, MethodCreateObject, 6, create), 0);
    // Named numbers attached to the table, such as the Confidence level from which the renderers
    // make the heading over the limits.
    for (const auto& [dynamic, value] : dynamics) {
      ObjectAttribute items[2] = {AttrString(311, Str(dynamic)), ObjectAttribute{}};
      items[1].id = 287;
      items[1].type = ValueDouble;
      items[1].value.number = value;
      ASSERT_EQ(InvokeMethod(data, nullptr, MethodSetDynamic, 2, items), 0);
    }
    // Storage for one cell of a column in each form it may take. The column is bound to the
    // address of the member that fits its type, and the same storage is filled again for every
    // row.
    struct Slot {
      double number;
      int32_t integer;
      char text[64];
    };
    // Sized once, before any address is taken: growing the vector after columns are bound would
    // leave them pointing at freed memory.
    std::vector<Slot> slots(columns.size());
    for (size_t j = 0; j < columns.size(); ++j) {
      const Column& c = columns[j];
      // Type 5 reads the double and type 3 the integer; the two text types, 1 and 6, share the
      // character buffer.
      void* cell = c.type == 5 ? static_cast<void*>(&slots[j].number)
                   : c.type == 3 ? static_cast<void*>(&slots[j].integer)
                                 : static_cast<void*>(slots[j].text);
      ObjectAttribute bound{};
      bound.id = 285;
      bound.type = ValueCell;
      bound.value.pointer = cell;
      ObjectAttribute items[6] = {AttrInt(103, c.type), AttrString(138, Str(c.name)), AttrString(296, c.label), bound,
                                  AttrInt(289, c.type == 6 ? c.width : 0), ObjectAttribute{}};
      // The template column is the last attribute, so passing 5 instead of 6 leaves it out when
      // there is none.
      const int32_t count = c.templateColumn != nullptr ? 6 : 5;
      if (c.templateColumn != nullptr) items[5] = AttrString(339, Str(c.templateColumn));
      ASSERT_EQ(InvokeMethod(data, nullptr, MethodAddColumn, count, items), 0) << c.name;
    }
    ASSERT_EQ(InvokeMethod(data, nullptr, MethodEndColumns, 0, nullptr), 0);
    void* table = nullptr;
    // Joins the data to the template named after the table and receives the table object that is
    // published at the end. The note comes last so that a count of 3 drops it.
    ObjectAttribute bind[4] = {AttrOutSlot(0, &table), ObjectAttribute{},
                               AttrString(339, Str(std::string("Quor.Talvorn.") + name)), AttrString(378, note)};
    bind[1].type = ValueObject;
    bind[1].value.pointer = data;
    ASSERT_EQ(InvokeMethod(manager_, nullptr, MethodBindTemplate, note != nullptr ? 4 : 3, bind), 0);
    for (const auto& row : rows) {
      // The loop below reads one value for each column, so a shorter row would be read past its
      // end.
      ASSERT_EQ(row.size(), columns.size());
      for (size_t j = 0; j < columns.size(); ++j) {
        // Number and integer are both stored whatever the column's type; the address bound earlier
        // decides which one counts.
        slots[j].number = row[j].number;
        slots[j].integer = row[j].integer;
        // Text cells are blank-padded to the column's width, without a NUL.
        std::memset(slots[j].text, ' ', sizeof slots[j].text);
        // Copies by length, so NUL bytes inside the text are kept. A text longer than the 64 bytes
        // of the cell is cut there.
        std::memcpy(slots[j].text, row[j].text.data(), std::min(row[j].text.size(), sizeof slots[j].text));
      }
      // Takes no arguments: the row's values are read from the bound cells, which must all be
      // filled before this call.
      ASSERT_EQ(InvokeMethod(data, nullptr, MethodAddRow, 0, nullptr), 0);
    }
    ASSERT_EQ(InvokeMethod(data, nullptr, MethodEndData, 0, nullptr), 0);
    ObjectAttribute publish{};
    publish.type = ValueObject;
    publish.value.pointer = table;
    // What is published is the table that came from binding the template, not the data object. The
    // rows must be ended first.
    ASSERT_EQ(InvokeMethod(manager_, nullptr, MethodPublish, 1, &publish), 0);
  }

  // Unlike Table(), this needs neither bound cells nor a publish call: each row carries its own
  // value, and the object is finished by ending its data and releasing it.
  void Factoid(const char* name, void* label, const std::vector<FactoidRow>& rows) {
    void* factoid = nullptr;
    ObjectAttribute create[7] = {AttrText(143, "vantry", 6), AttrText(146, "factoid", 7), AttrOutSlot(144, &factoid),
                                 AttrInt(148, -1), AttrString(339, Str(std::string("Quor.Talvorn.") + name)),
                                 AttrString(138, Str(name)), AttrString(296, label)};
    ASSERT_EQ(InvokeMethod(manager_, nullptr, MethodCreateObject, 7, create), 0);
    for (const FactoidRow& r : rows) {
      ObjectAttribute value{};
      value.id = 287;
      // The value keeps the same attribute number in all three forms; only its type differs. A
      // count such as 200 with isInteger set goes out as an integer, and 0.5 as a double.
      if (r.isText) {
        value = AttrString(287, Str(std::string(r.value.text)));
      } else if (r.isInteger) {
        value = AttrInt(287, r.value.integer);
      } else {
        value.type = ValueDouble;
        value.value.number = r.value.number;
      }
      ObjectAttribute items[4] = {AttrString(296, r.label), value, AttrInt(272, r.width), AttrInt(270, r.format)};
      ASSERT_EQ(InvokeMethod(factoid, nullptr, MethodAddFactoidRow, 4, items), 0);
    }
    ASSERT_EQ(InvokeMethod(factoid, nullptr, MethodEndData, 0, nullptr), 0);
    ASSERT_EQ(ObjectRelease(factoid), 0);
  }

  // A symmetric matrix table from its packed lower triangle, by rows.
  void Matrix(const char* name, const char* title, const std::vector<std::string>& labels,
              std::vector<double> packed) {
    // The layout in which the host reads a label, as raw memory, so the order and sizes of the
    // fields must not change.
    struct Entry {
      uint16_t capacity;
      int16_t length;
      uint32_t zero;
      const char* text;
    };
    std::vector<Entry> entries;
    // Each entry points into the caller's strings without copying them; they live until the call
    // below has returned.
    for (const auto& l : labels) entries.push_back({0, static_cast<int16_t>(l.size()), 0, l.data()});
    ObjectAttribute values{};
    values.id = 389;
    values.type = ValueMatrix;
    // For n labels the triangle holds n(n+1)/2 values, so two labels need three: {4, 1, 9}. The
    // count is not checked here.
    values.value.pointer = packed.data();
    ObjectAttribute rowLabels{};
    rowLabels.id = 408;
    rowLabels.type = ValueRecord;
    rowLabels.value.pointer = entries.data();
    // The matrix is symmetric, so the columns take the same label entries as the rows, and only
    // the attribute number changes.
    ObjectAttribute columnLabels = rowLabels;
    columnLabels.id = 398;
    const auto n = static_cast<int32_t>(labels.size());
    ObjectAttribute items[12] = {AttrString(339, Str(std::string("Quor.Talvorn.") + name)), AttrString(138, Str(name)),
                                 values, AttrInt(278, 0), AttrInt(393, 99), AttrString(267, Str(title)),
                                 AttrInt(390, n), AttrInt(391, n), AttrText(105, "sfa", 3), rowLabels, columnLabels,
                                 AttrInt(280, 1)};
    ASSERT_EQ(InvokeMethod(manager_, nullptr, MethodMatrixTable, 12, items), 0);
  }

  // Packs the log and the objects published up to now as one finished step. Anything made after
  // this call is missing from the result, so tests call it last, through their Render().
  qax::StepResult Step() {
    qax::StepResult step;
    step.procedure = "TALVORN";
    step.line = 1;
    step.log = host_.stepLog();
    step.objects = host_.output().published();
    return step;
  }

  qax::Host host_;
  void* root_ = nullptr;
  void* manager_ = nullptr;

 private:
  // The string functions come from the host's library table, found by index and cast to their own
  // type. host_.root() is that table's owner and is not the same as root_, the root of the output
  // objects.
  const HostStringLibVector* Strings() {
    return static_cast<const HostStringLibVector*>(host_.root()->libraries[HostStringLib]);
  }
};

}  // namespace render_test
