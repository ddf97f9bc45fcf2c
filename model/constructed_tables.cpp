// The constructed-effect detail tables.
//
// Every table goes through the output manager's objects; a negative status
// of any call ends the step (RequireTableCall). Cells are bound by address
// and refilled before every row; the cells of a table live in one block of
// the main allocator, released when the table is done.
#include "model/constructed_tables.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/invariant.h"
#include "common/output_objects.h"
#include "common/settings.h"
#include "common/text_utils.h"
#include "host/module_access.h"
#include "model/constructed_effects.h"
#include "model/model_description.h"
#include "numerics/level_tree.h"
#include "numerics/missing_values.h"

namespace {

// Message group that Label passes to HostStrFromMsg; the label numbers in the printers below are
// numbers within this group.
constexpr int32_t kLabelGroup = 848;
// PrintLevelInfo's 256-byte buffer relies on this limit: MemberText does no bounds check against
// the buffer itself, so raising the limit means enlarging that buffer too.
constexpr int32_t kMemberTextLimit = 253;
constexpr int32_t kColumnTypeCharacter = 1;
constexpr int32_t kColumnTypeInt = 3;
constexpr int32_t kColumnTypeDouble = 5;
constexpr int32_t kColumnTypeText = 6;

// A negative length counts as zero, so callers may pass a computed length without testing it
// first. The text need not end in a null byte when its length is given.
void* Text(const char* text, int64_t length) {
  return StringLib()->StrFromText(text, static_cast<int32_t>(length < 0 ? 0 : length));
}
void* Text(const char* text) { return Text(text, static_cast<int64_t>(std::strlen(text))); }

template <typename... Args>
void* Label(int32_t number, Args... args) {
  return HostStrFromMsg(kLabelGroup, number, args...);
}

// The braces zero the whole attribute first, so fields not set here are never left undefined.
ObjectAttribute Item(uint16_t id, uint16_t type, void* pointer) {
  ObjectAttribute a{};
  a.id = id;
  a.type = type;
  a.value.pointer = pointer;
  return a;
}

// Takes either an object or the address of a pointer that the call is to fill; Bind uses both
// forms, &table_ for the result and data_ for the input.
ObjectAttribute Positional(void* objectOrSlot) { return Item(AttributePositional, ValueObject, objectOrSlot); }

// The stored length is clamped to 0..32 before trailing characters are trimmed, and a null
// descriptor gives 0. The fixed name buffers of 34 and 40 bytes in the printers below depend on
// this upper bound, since they copy NameLength bytes without a further test.
int64_t NameLength(const HostVariableDescriptor* d) {
  if (d == nullptr) return 0;
  const int32_t n = d->nameLength < 0 ? 0 : d->nameLength > 32 ? 32 : d->nameLength;
  return GetTrimmedLength(d->name, n);
}

// A missing descriptor becomes an empty text of length 0, so a label can still be built.
HostArg NameArg(const HostVariableDescriptor* d) {
  return ArgText(d != nullptr ? d->name : "", static_cast<int32_t>(NameLength(d)));
}

HostArg GroupArg(const ConstructedEffect* ce) {
  return ArgText(ce->groupName, static_cast<int32_t>(ce->groupNameLength));
}

// Cells of one table: one block of the bytes asked for, each piece
// rounded up to 8 bytes (the slack covers the rounding of up to 128
// pieces), released when the table is done. As every failure of these
// tables, a shortage ends the step.
struct Cells {
  char* block = nullptr;
  int64_t size = 0;
  int64_t used = 0;
  // The slack of 1024 bytes is 128 pieces times 8, and rounding costs a piece at most 7 bytes. A
  // request of zero or less is taken as 8 bytes, so the block is never empty. The size is set
  // before the body runs, because the body allocates with it.
  explicit Cells(int64_t bytes) : size((bytes > 0 ? bytes : 8) + 1024) {
    block = static_cast<char*>(TakeBlock(MainAllocator(), size));
    if (block == nullptr) HostEndProcedure(RcNoMemory, 0);
  }
  // The allocator gets the same size back that was asked for, slack included, so size must not
  // change during the object's life.
  ~Cells() { ReleaseBlock(MainAllocator(), block, size); }
  // The block has one owner; a copy would release it a second time.
  Cells(const Cells&) = delete;
  Cells& operator=(const Cells&) = delete;
  template <typename T>
  T* Take(int64_t count) {
    // Rounding keeps the next piece at a multiple of 8 from the start of the block, which doubles
    // and pointers need after an odd-sized text. For example 34 chars take (34 + 7) / 8 * 8 = 40
    // bytes. A count of zero uses nothing and returns the address that the next piece will also
    // get.
    const int64_t bytes = (static_cast<int64_t>(sizeof(T)) * count + 7) / 8 * 8;
    T* p = reinterpret_cast<T*>(block + used);
    used += bytes;
    // A table takes no more than it asked for when it made its cells.
    CHECK_INVARIANT(used <= size);
    // Ends the step before an address past the block is handed out, whatever the invariant check
    // above does.
    if (used > size) HostEndProcedure(RcNoMemory, 0);
    return p;
  }
};

// One data table from creation to publication.
class DataTable {
 public:
  // Creates the data object, whose handle the call stores in data_ through the out slot. The order
  // of use is fixed from here: columns and dynamics, then Bind, then one Row per line of the
  // table, then Publish. The members are already null when the slot's address is taken.
  DataTable(void* manager, const char* name, void* title, void* label) : manager_(manager) {
    ObjectAttribute items[7] = {AttrText(AttributeNamespace, "vantry", 6), AttrText(AttributeKind, "data", 4), AttrOutSlot(AttributeOutSlot, &data_),
                                AttrInt(AttributeMinusOne, -1),           AttrString(AttributeName, Text(name)), AttrString(AttributeSecondLabel, title),
                                AttrString(AttributeLabel, label)};
    RequireTableCall(InvokeMethod(manager_, nullptr, MethodCreateObject, 7, items));
  }
  // Registers the address of the cell, not its value, so the cell must stay at that address until
  // the last Row. Without a label the column name serves as the label. A template column is named
  // when several columns share one template definition, as Period1, Period2 and so on do.
  void Column(int32_t type, const char* name, void* label, void* cell, int32_t width = 0,
              const char* templateColumn = nullptr) {
    // Room for the largest case: four fixed attributes, the text width and the template name. A
    // further attribute needs a larger array.
    ObjectAttribute items[6];
    int32_t n = 0;
    items[n++] = AttrInt(AttributeColumnType, type);
    items[n++] = AttrString(AttributeName, Text(name));
    items[n++] = AttrString(AttributeLabel, label != nullptr ? label : Text(name));
    items[n++] = Item(AttributeCell, ValueCell, cell);
    // A width goes with text columns alone and is at least 1, even for an empty text.
    if (type == kColumnTypeText) items[n++] = AttrInt(AttributeTextWidth, width > 0 ? width : 1);
    if (templateColumn != nullptr) items[n++] = AttrString(AttributeTemplate, Text(templateColumn));
    RequireTableCall(InvokeMethod(data_, nullptr, MethodAddColumn, n, items));
  }
  // A column that shows a numeric variable's values.
  void VariableColumn(HostVariableDescriptor* d, const char* templateColumn, double* cell) {
    ObjectAttribute items[5];
    int32_t n = 0;
    items[n++] = Item(AttributeVariable, ValueRecord, d);
    items[n++] = AttrString(AttributeTemplate, Text(templateColumn));
    // A variable without a format width of its own gets an explicit display width and number
    // format; otherwise the descriptor's format is left to apply. With both extras the five items
    // are used up.
    if (d->formatWidth <= 0) {
      items[n++] = AttrInt(AttributeDisplayWidth, 12);
      items[n++] = AttrInt(AttributeNumberFormat, 99);
    }
    items[n++] = Item(AttributeCell, ValueCell, cell);
    RequireTableCall(InvokeMethod(data_, nullptr, MethodAddColumn, n, items));
  }
  // The value's id is overwritten here, so a caller may build it with any id, as PrintLevelInfo
  // does with AttributePositional. The argument is a copy and the caller's attribute keeps its id.
  void Dynamic(const char* name, ObjectAttribute value) {
    value.id = AttributeValue;
    ObjectAttribute items[2] = {AttrString(AttributeDynamicName, Text(name)), value};
    RequireTableCall(InvokeMethod(data_, nullptr, MethodSetDynamic, 2, items));
  }
  // Ends the columns and binds the template with the dynamic pairs given
  // (name, value) x count.
  void Bind(const char* path, int32_t pairs = 0, const char* const* names = nullptr, void* const* values = nullptr) {
    // The column list is closed before the template is bound, so Column and VariableColumn belong
    // before this call.
    RequireTableCall(InvokeMethod(data_, nullptr, MethodEndColumns, 0, nullptr));
    // Holds two positional items, the template and up to eight name and value pairs, 19 in all.
    // The loop stops at eight pairs to stay within the array.
    ObjectAttribute items[3 + 2 * 8];
    int32_t n = 0;
    // The address of table_ is passed so that the call can fill it in; Publish later hands that
    // object to the manager and therefore needs Bind to have run.
    items[n++] = Positional(&table_);
    items[n++] = Positional(data_);
    for (int32_t i = 0; i < pairs && i < 8; ++i) {
      items[n++] = AttrString(AttributeDynamicName, Text(names[i]));
      items[n++] = AttrString(AttributeValue, values[i]);
    }
    items[n++] = AttrString(AttributeTemplate, Text(path));
    RequireTableCall(InvokeMethod(manager_, nullptr, MethodBindTemplate, n, items));
  }
  // The row is made from what the bound cells hold at this moment, so every cell must be refilled
  // or deliberately left as it is before the call.
  void Row() { RequireTableCall(InvokeMethod(data_, nullptr, MethodAddRow, 0, nullptr)); }
  void Publish() {
    // The data must be ended before the table built on it is published.
    RequireTableCall(InvokeMethod(data_, nullptr, MethodEndData, 0, nullptr));
    ObjectAttribute item = Positional(table_);
    RequireTableCall(InvokeMethod(manager_, nullptr, MethodPublish, 1, &item));
  }

 private:
  void* manager_;
  void* data_ = nullptr;
  void* table_ = nullptr;
};

class Factoid {
 public:
  // Names its template at creation, so unlike DataTable it has no bind step: construct, add rows,
  // then End. The title is sent twice, as the title and as the second label.
  Factoid(void* manager, const char* path, const char* name, void* label, void* title) {
    ObjectAttribute items[9] = {AttrText(AttributeNamespace, "vantry", 6),  AttrText(AttributeKind, "factoid", 7), AttrOutSlot(AttributeOutSlot, &object_),
                                AttrString(AttributeTemplate, Text(path)), AttrInt(AttributeMinusOne, -1),             AttrString(AttributeName, Text(name)),
                                AttrString(AttributeTitle, title),      AttrString(AttributeLabel, label),       AttrString(AttributeSecondLabel, title)};
    RequireTableCall(InvokeMethod(manager, nullptr, MethodCreateObject, 9, items));
  }
  // As in DataTable::Dynamic, the id of the value is replaced, so callers build it with
  // AttributePositional.
  void Row(void* label, ObjectAttribute value) {
    value.id = AttributeValue;
    ObjectAttribute items[2] = {AttrString(AttributeLabel, label), value};
    RequireTableCall(InvokeMethod(object_, nullptr, MethodAddFactoidRow, 2, items));
  }
  // Ends the data and gives up the object, so no Row may follow and End is called once.
  void End() {
    RequireTableCall(InvokeMethod(object_, nullptr, MethodEndData, 0, nullptr));
    ObjectRelease(object_);
  }

 private:
  void* object_ = nullptr;
};

// A group with a label, or (an effect's group) with the kind name 288 and
// its name as the label.
void* OpenGroup(void* manager, void* name, int32_t flag, bool kind, void* labelOrKind) {
  // The array is always built with five items, but the last one, the name as label, is sent only
  // for a kind group. Otherwise the fourth item is itself the label and a fifth would set it
  // twice. The caller owns the returned group and ends it with ObjectRelease.
  void* group = nullptr;
  ObjectAttribute items[5] = {AttrOutSlot(AttributeOutSlot, &group), AttrString(AttributeName, name), AttrFlag(AttributeGroupFlag, flag),
                              AttrString(kind ? AttributeGroupKind : AttributeLabel, labelOrKind), AttrString(AttributeLabel, name)};
  RequireTableCall(InvokeMethod(manager, nullptr, MethodCreateGroup, kind ? 5 : 4, items));
  return group;
}

// ---- multimember and collection levels ------------------------------------------------

// The member labels joined by the delimiter into at most 253 characters; a
// label that does not fit is replaced by "..." after its delimiter, and room
// for that is kept before each label is added.
int32_t MemberText(const ConstructedEffect* ce, char* out) {
  // Returns 0, leaving the buffer untouched, when there are no columns or labels or when the first
  // label has 254 characters or more; PrintLevelInfo then leaves out the Values column.
  if (ce->columnCount == 0 || ce->labels == nullptr || ce->labelLengths[0] >= 254) return 0;
  const int32_t columns = static_cast<int32_t>(ce->columnCount);
  int32_t length = static_cast<int32_t>(ce->labelLengths[0]);
  const bool more = columns > 1;
  // With more labels to come the first one may take 249 characters, which keeps four for a
  // delimiter and "...". A first label of 252 is cut to 249 in that case, but kept whole when it
  // stands alone.
  const int32_t firstRoom = more ? kMemberTextLimit - 4 : kMemberTextLimit;
  if (length > firstRoom) length = firstRoom;
  std::memcpy(out, ce->labels[0], static_cast<size_t>(length));
  for (int32_t i = 1; i < columns; ++i) {
    const auto n = static_cast<int32_t>(ce->labelLengths[i]);
    const bool last = i == columns - 1;
    // One for the delimiter, the label, and four more in reserve unless this is the last label.
    // With 100 characters written, a label of 148 needs 153 and just fits at 253; one of 149 does
    // not. As the last label, up to 152 would fit.
    const int32_t need = 1 + n + (last ? 0 : 4);
    if (length + need <= kMemberTextLimit) {
      out[length++] = ce->delimiter;
      std::memcpy(out + length, ce->labels[i], static_cast<size_t>(n));
      length += n;
      continue;
    }
    // These four characters always fit, because any label that is not the last left the length at
    // 249 or less. The labels after this one are not shown.
    out[length++] = ce->delimiter;
    std::memcpy(out + length, "...", 3);
    length += 3;
    break;
  }
  return length;
}

// Writes a single row: the number of columns and, if there is any, the joined member text. The
// text carries no null byte, so its length goes along as the column width.
void PrintLevelInfo(void* manager, const ConstructedEffect* ce) {
  char text[256];
  const int32_t length = MemberText(ce, text);
  const bool mm = ce->effectType == ConstructedMultimember;
  void* label = Label(mm ? 906 : 908, GroupArg(ce));
  DataTable t(manager, mm ? "MMLevelInfo" : "CollectionLevelInfo", Label(907), label);
  int32_t levels = static_cast<int32_t>(ce->columnCount);
  t.Column(kColumnTypeInt, "Levels", nullptr, &levels);
  if (length > 0) t.Column(kColumnTypeText, "Values", nullptr, text, length);
  // The text length capped at 50: a text of 30 gives 30, one of 253 gives 50, and no text gives 0.
  ObjectAttribute wd = AttrInt(AttributePositional, length < 50 ? length : 50);
  t.Dynamic("WD", wd);
  const char* names[] = {"Header"};
  void* values[] = {label};
  t.Bind("Quor.ZENTRIVE.LevelInfo", 1, names, values);
  t.Row();
  t.Publish();
}

// ---- splines ------------------------------------------------------------------------

// The records of a spline statement: the record of variable v and scale s
// (a record that computes its own data), for a group made by SEPARATE.
struct SplineGroup {
  // Collects the distinct covariates of a run of consecutive records that starts at first. The
  // array lives in the object's own cells and goes away with it, and because Cells cannot be
  // copied the group is passed by reference.
  const ModelDescription* md;
  const ConstructedEffect* first;
  uint32_t size;
  int32_t* variables;  // covariate positions, in the group's order
  int32_t variableCount;
  Cells cells;

  // A group size of zero counts as one record. The cells are sized for the case that no covariate
  // repeats, at 4 bytes for each position.
  SplineGroup(const ModelDescription* m, const ConstructedEffect* f)
      : md(m), first(f), size(f->groupSize > 0 ? f->groupSize : 1), variables(nullptr), variableCount(0),
        cells(4 * CovariateSlots(f, f->groupSize > 0 ? f->groupSize : 1)) {
    variables = cells.Take<int32_t>(CovariateSlots(f, size));
    for (uint32_t i = 0; i < size; ++i) {
      const ConstructedEffect* ce = first + i;
      for (uint32_t v = 0; v < ce->covariateCount; ++v) {
        bool seen = false;
        // Keeps the order of first appearance and drops repeats: records with the positions {3, 5}
        // and {5, 2} give 3, 5, 2. This order sets the order of the knot columns and of the basis
        // tables.
        for (int32_t k = 0; k < variableCount && !seen; ++k) seen = variables[k] == ce->covariateIndexes[v];
        if (!seen) variables[variableCount++] = ce->covariateIndexes[v];
      }
    }
  }
  // Starts at 1 so that a group without covariates still asks for a piece. It is static because
  // the constructor calls it while the members are still being set up.
  static int64_t CovariateSlots(const ConstructedEffect* f, uint32_t n) {
    int64_t slots = 1;
    for (uint32_t i = 0; i < n; ++i) slots += f[i].covariateCount;
    return slots;
  }
};

// Knots of variable k (of the group) at scale s: the list and its length.
const double* KnotsOf(const SplineGroup& g, int32_t k, int32_t s, int32_t* n) {
  *n = 0;
  // The first record that has the variable and knots wins. Records that share columns or have no
  // spline details are passed over. If nothing matches, the result is null and the count stays 0,
  // which callers rely on to write no rows.
  for (uint32_t i = 0; i < g.size; ++i) {
    const ConstructedEffect* ce = g.first + i;
    if (ce->sharesColumns || ce->splineDetails == nullptr) continue;
    const SplineDetails* sd = ce->splineDetails;
    // In a separate multiscale group a record belongs to one scale, so the others are skipped. For
    // other knot methods the scale does not matter, which is why callers can pass 0.
    if (sd->separate && sd->scaleOfRecord != s && sd->knotMethod == KnotMultiscale) continue;
    for (uint32_t v = 0; v < ce->covariateCount; ++v) {
      if (ce->covariateIndexes[v] != g.variables[k] || sd->knots == nullptr) continue;
      // A separate record keeps its knots in slot 0; otherwise the slot is the covariate's place
      // within the record.
      const int32_t slot = sd->separate ? 0 : static_cast<int32_t>(v);
      *n = sd->knotsPerVariable[slot];
      return sd->knots[slot];
    }
  }
  return nullptr;
}

// Marks the first row of each block after the first with '-'. The blank must be written as well,
// since the cell would otherwise keep the mark for the following rows.
void ControlCell(char* control, bool laterBlockStart) { *control = laterBlockStart ? '-' : ' '; }

void PrintSplineKnots(void* manager, const ModelDescription* md, const ConstructedEffect* ce) {
  const SplineDetails* sd = ce->splineDetails;
  const SplineGroup g(md, ce);
  const bool multiscale = sd->knotMethod == KnotMultiscale;
  const bool bspline = sd->basis == SplineBasisBSpline;
  // Without multiscale knots both limits are 0, so the scale loop runs exactly once.
  const int32_t firstScale = multiscale ? sd->startScale : 0;
  const int32_t lastScale = multiscale ? sd->endScale : 0;
  void* label = Label(900, GroupArg(ce));
  DataTable t(manager, "SplineKnots", Label(903), label);
  int32_t number = 0, scale = 0, scaleNumber = 0, boundary = 0;
  char control = ' ';
  // One double per variable in a single array; the columns below hold the addresses of its
  // elements, so it must outlast the rows.
  Cells cells(8 * int64_t{g.variableCount});
  double* values = cells.Take<double>(g.variableCount);
  t.Column(kColumnTypeInt, "KnotNumber", nullptr, &number);
  if (multiscale) {
    t.Column(kColumnTypeInt, "Scale", nullptr, &scale);
    t.Column(kColumnTypeInt, "ScaleKnotNumber", nullptr, &scaleNumber);
  }
  if (bspline) t.Column(kColumnTypeInt, "Boundary", nullptr, &boundary);
  for (int32_t k = 0; k < g.variableCount; ++k) {
    t.VariableColumn(md->covariates[g.variables[k]].descriptor, "Variable", &values[k]);
  }
  t.Column(kColumnTypeCharacter, "Control", nullptr, &control);
  const char* names[] = {"Header"};
  void* pairs[] = {label};
  t.Bind("Quor.ZENTRIVE.SplineKnots", 1, names, pairs);
  const int32_t d = sd->degree;
  for (int32_t s = firstScale; s <= lastScale; ++s) {
    int32_t n = 0;
    KnotsOf(g, 0, s, &n);
    // The first variable's knot count sets the number of rows. The knot number runs on across the
    // scales, while the number within the scale starts again at 1.
    for (int32_t j = 0; j < n; ++j) {
      ++number;
      scale = s;
      scaleNumber = j + 1;
      // The first d and the last d knots are boundary knots: with degree 3 and 10 knots these are
      // j = 0, 1, 2 and 7, 8, 9. With degree 0 the first two tests never hold, and the last knot
      // alone is marked.
      boundary = j < d || j >= n - d || (d == 0 && j == n - 1) ? 1 : 0;
      for (int32_t k = 0; k < g.variableCount; ++k) {
        int32_t nk = 0;
        const double* knots = KnotsOf(g, k, s, &nk);
        // A variable with fewer knots than the first one shows a missing value in the rows past
        // its end, instead of the knot of the previous row.
        values[k] = knots != nullptr && j < nk ? knots[j] : StandardMissingValue();
      }
      ControlCell(&control, j == 0 && s > firstScale);
      t.Row();
    }
  }
  t.Publish();
}

void* BasisLabel(const ModelDescription* md, const ConstructedEffect* ce, const SplineGroup& g, int32_t k) {
  // With one variable the label needs the group name alone; with several, the variable's name
  // tells the tables apart.
  if (g.variableCount == 1) return Label(901, GroupArg(ce));
  return Label(902, NameArg(md->covariates[g.variables[k]].descriptor), GroupArg(ce));
}

void PrintBSplineDetails(void* manager, const ModelDescription* md, const ConstructedEffect* ce) {
  const SplineDetails* sd = ce->splineDetails;
  const SplineGroup g(md, ce);
  const bool multiscale = sd->knotMethod == KnotMultiscale;
  const int32_t firstScale = multiscale ? sd->startScale : 0;
  const int32_t lastScale = multiscale ? sd->endScale : 0;
  const int32_t d = sd->degree;
  // Degree 0 is counted like degree 1 here: with n knots both give n - m + 1 = n columns.
  const int32_t m = d > 1 ? d : 1;
  for (int32_t k = 0; k < g.variableCount; ++k) {
    HostVariableDescriptor* descriptor = md->covariates[g.variables[k]].descriptor;
    int32_t lastCount = 0;
    // The last scale's knots set the width of the knot range text for all scales of this variable.
    KnotsOf(g, k, lastScale, &lastCount);
    const int32_t c = lastCount - m + 1;
    // Here c is the number of basis columns at the last scale, and the width allows for a range
    // such as "8-11". For c = 9 the formula gives floor(4.96) = 4, for c = 10 floor(5.04) = 5;
    // each further power of ten adds two characters, one for either side of the dash.
    const int32_t width = static_cast<int32_t>(std::floor(2 * std::log10(c + 0.5) + 3));
    // The 34 bytes of the name round up to 40; the rest is the range text.
    Cells cells(40 + int64_t{width > 0 ? width : 1});
    char* name = cells.Take<char>(34);
    char* supporting = cells.Take<char>(width > 0 ? width : 1);
    const auto nameLength = static_cast<int32_t>(NameLength(descriptor));
    // The cell is blank-filled first because the name is copied without a null byte.
    std::memset(name, ' ', 34);
    std::memcpy(name, descriptor->name, static_cast<size_t>(nameLength));
    void* label = BasisLabel(md, ce, g, k);
    DataTable t(manager, "BSplineDetails", Text(descriptor->name, nameLength), label);
    int32_t column = 0, scale = 0, scaleColumn = 0, start = 0, end = 0;
    double left = 0, right = 0;
    char control = ' ';
    t.Column(kColumnTypeText, "Variable", nullptr, name, nameLength > 0 ? nameLength : 1);
    t.Column(kColumnTypeInt, "Column", nullptr, &column);
    if (multiscale) {
      t.Column(kColumnTypeInt, "Scale", nullptr, &scale);
      t.Column(kColumnTypeInt, "ScaleColumn", nullptr, &scaleColumn);
    }
    t.VariableColumn(descriptor, "Left", &left);
    t.VariableColumn(descriptor, "Right", &right);
    t.Column(kColumnTypeText, "SupportingKnots", nullptr, supporting, width > 0 ? width : 1);
    t.Column(kColumnTypeInt, "StartKnot", nullptr, &start);
    t.Column(kColumnTypeInt, "endKnot", nullptr, &end);
    t.Column(kColumnTypeCharacter, "Control", nullptr, &control);
    const char* names[] = {"Header"};
    void* pairs[] = {label};
    t.Bind("Quor.ZENTRIVE.BSplineDetails", 1, names, pairs);
    const VariableRecord* v = &md->covariates[g.variables[k]];
    for (int32_t s = firstScale; s <= lastScale; ++s) {
      int32_t n = 0;
      const double* K = KnotsOf(g, k, s, &n);
      // A scale without knots gives no rows, and the running column number carries on unchanged at
      // the next scale.
      if (K == nullptr) continue;
      const int32_t last = n - m;
      for (int32_t j = 0; j <= last; ++j) {
        ++column;
        scale = s;
        scaleColumn = j + 1;
        char buffer[64];
        int32_t length = 0;
        if (d == 0) {
          // The first interval of degree 0 has no knot on its left, so it begins at center minus
          // scale, the value PrintPolynomialDetails shows as the minimum. The start knot is then
          // 0, as knots are numbered from 1.
          left = j == 0 ? v->center - v->scale : K[j - 1];
          right = K[j];
          start = j;
          end = j + 1;
        } else {
          // Knot numbers count from 1 while K counts from 0. With degree 3 and 10 knots, last is
          // 7: column j = 0 spans knots 1 to 4, j = 1 spans 1 to 5, and j = 7 spans 7 to 10. The
          // first and last columns are cases of their own because j - 1 would be -1 and K[d + j]
          // would be K[10], one past the end.
          start = j == 0 ? 1 : j;
          end = j == last ? d + j : d + j + 1;
          left = j == 0 ? K[0] : K[j - 1];
          right = j == last ? K[d + j - 1] : K[d + j];
        }
        // The first column of degree 0 has no starting knot, so its text is " -1" with a blank in
        // place of the number.
        if (d == 0 && j == 0) {
          buffer[length++] = ' ';
          buffer[length++] = '-';
          length += FormatDecimal(1, buffer + length);
        } else {
          length += FormatDecimal(start, buffer + length);
          buffer[length++] = '-';
          length += FormatDecimal(end, buffer + length);
        }
        // Clears what a longer range left behind in the row before; the range is then copied
        // without a null byte and cut to the column width.
        std::memset(supporting, ' ', static_cast<size_t>(width > 0 ? width : 1));
        std::memcpy(supporting, buffer, static_cast<size_t>(length < width ? length : width));
        ControlCell(&control, j == 0 && s > firstScale);
        t.Row();
      }
    }
    t.Publish();
  }
}

void PrintTpfDetails(void* manager, const ModelDescription* md, const ConstructedEffect* ce) {
  const SplineDetails* sd = ce->splineDetails;
  const SplineGroup g(md, ce);
  const int32_t d = sd->degree;
  for (int32_t k = 0; k < g.variableCount; ++k) {
    HostVariableDescriptor* descriptor = md->covariates[g.variables[k]].descriptor;
    const auto nameLength = static_cast<int32_t>(NameLength(descriptor));
    char name[34];
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, descriptor->name, static_cast<size_t>(nameLength));
    void* label = BasisLabel(md, ce, g, k);
    DataTable t(manager, "TPFSplineDetails", Text(descriptor->name, nameLength), label);
    int32_t column = 0, power = 0;
    // Stays at this special missing value for the polynomial rows, which have no break knot, until
    // the knot loop sets it.
    double knot = MakeMissingValue('_');
    t.Column(kColumnTypeText, "Variable", nullptr, name, nameLength > 0 ? nameLength : 1);
    t.Column(kColumnTypeInt, "Column", nullptr, &column);
    t.Column(kColumnTypeInt, "Power", nullptr, &power);
    t.VariableColumn(descriptor, "BreakKnot", &knot);
    const char* names[] = {"Header"};
    void* pairs[] = {label};
    t.Bind("Quor.ZENTRIVE.TPFSplineDetails", 1, names, pairs);
    // The value 2 adds the row of power 0 ahead of the others; any positive value gives the rows
    // from power 1 upwards.
    if (sd->powers == 2) {
      column = 1;
      power = 0;
      t.Row();
    }
    if (sd->powers > 0) {
      // A natural spline keeps just the linear term of the polynomial part; otherwise the powers
      // run up to the degree.
      const int32_t top = sd->natural ? 1 : d;
      for (int32_t p = 1; p <= top; ++p) {
        ++column;
        power = p;
        t.Row();
      }
    }
    int32_t n = 0;
    const double* K = KnotsOf(g, k, 0, &n);
    // A natural spline has two fewer knot columns than knots, and none with fewer than two knots.
    // With 5 knots and powers equal to 2 the rows are power 0, power 1 and three cubic ones, 5 in
    // all.
    if (sd->natural) n = n >= 2 ? n - 2 : 0;
    const int32_t top = sd->natural ? 3 : d;
    int32_t p = top;
    for (int32_t j = 0; K != nullptr && j < n; ++j) {
      // A repeated knot lowers the power by one each time, down to 0, and a new knot starts again
      // at the top. With degree 3 the knots 2, 2, 2, 5 give the powers 3, 2, 1, 3. Only neighbours
      // are compared, so equal knots must stand next to each other.
      p = j > 0 && K[j] == K[j - 1] ? (p > 0 ? p - 1 : 0) : top;
      ++column;
      power = p;
      knot = K[j];
      t.Row();
    }
    t.Publish();
  }
}

// ---- polynomials --------------------------------------------------------------------------

void PrintPolynomialDetails(void* manager, const ModelDescription* md, const ConstructedEffect* ce) {
  const PolynomialDetails* pd = ce->polyDetails;
  Factoid f(manager, "Quor.ZENTRIVE.PolynomialDetails", "PolynomialDetails", Label(950, GroupArg(ce)), Label(963));
  f.Row(Label(951), AttrInt(AttributePositional, pd->variableCount));
  f.Row(Label(952), AttrInt(AttributePositional, pd->degree));
  // The maximum power is shown just when it differs from the degree and so adds something.
  if (pd->maxPower != pd->degree) f.Row(Label(953), AttrInt(AttributePositional, pd->maxPower));
  f.Row(Label(954), AttrInt(AttributePositional, pd->monomialCount));
  if (pd->standardizeKind != StandardizeNone) {
    const int32_t method = pd->standardizeMethod == StandardizeMoments           ? 956
                           : pd->standardizeMethod == StandardizeWeightedMoments ? 957
                                                                                 : 958;
    const int32_t kind = pd->standardizeKind == StandardizeCenter ? 960
                         : pd->standardizeKind == StandardizeScale ? 961
                                                                   : 962;
    f.Row(Label(955), AttrString(AttributePositional, Label(method)));
    f.Row(Label(959), AttrString(AttributePositional, Label(kind)));
  }
  f.End();
  // The summary is already ended here; without standardization there are no centers or scales to
  // tabulate.
  if (pd->standardizeKind == StandardizeNone) return;

  void* label = Label(940, GroupArg(ce));
  DataTable t(manager, "PolynomialScaling", Label(941), label);
  // The column width must be known before the columns are declared, so the longest name is found
  // in a pass of its own.
  int32_t width = 1;
  for (int32_t i = 0; i < pd->variableCount; ++i) {
    const auto n = static_cast<int32_t>(NameLength(md->covariates[pd->variablePositions[i]].descriptor));
    if (n > width) width = n;
  }
  char name[40];
  double minimum = 0, maximum = 0, nObs = 0, freqs = 0, weights = 0, sum = 0, squares = 0, center = 0, scale = 0;
  // The sums come from the model and match the chosen method. The remaining method uses neither
  // set, so the pointer is null and the columns for counts and sums are left out.
  const StandardizationSums* s = pd->standardizeMethod == StandardizeMoments           ? md->momentSums
                                 : pd->standardizeMethod == StandardizeWeightedMoments ? md->weightedMomentSums
                                                                                       : nullptr;
  t.Column(kColumnTypeText, "Variable", nullptr, name, width);
  t.Column(kColumnTypeDouble, "Minimum", nullptr, &minimum);
  t.Column(kColumnTypeDouble, "Maximum", nullptr, &maximum);
  if (s != nullptr) {
    t.Column(kColumnTypeDouble, "nObs", nullptr, &nObs);
    t.Column(kColumnTypeDouble, "SumFreqs", nullptr, &freqs);
    if (pd->standardizeMethod == StandardizeWeightedMoments) t.Column(kColumnTypeDouble, "SumWeights", nullptr, &weights);
    if (pd->centers != nullptr) t.Column(kColumnTypeDouble, "Sum", nullptr, &sum);
    if (pd->scales != nullptr) t.Column(kColumnTypeDouble, "SumSq", nullptr, &squares);
  }
  if (pd->centers != nullptr) t.Column(kColumnTypeDouble, "Center", nullptr, &center);
  if (pd->scales != nullptr) t.Column(kColumnTypeDouble, "Scale", nullptr, &scale);
  const char* names[] = {"Header"};
  void* pairs[] = {label};
  t.Bind("Quor.ZENTRIVE.PolynomialScaling", 1, names, pairs);
  for (int32_t i = 0; i < pd->variableCount; ++i) {
    // Two indexes are in use: p is the position in the model and selects the covariate and its
    // sums, while i is the place in this polynomial and selects its center and scale.
    const int32_t p = pd->variablePositions[i];
    const VariableRecord* v = &md->covariates[p];
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, v->descriptor->name, static_cast<size_t>(NameLength(v->descriptor)));
    const double c = v->center;
    const double h = v->scale;
    // The record's center is the middle of the range and its scale half the range: 6 and 4 stand
    // for 2 to 10.
    minimum = c - h;
    maximum = c + h;
    if (s != nullptr) {
      nObs = s->observationCount;
      freqs = s->frequencySum;
      weights = s->weightSum;
      // The stored sums are taken about c, so they are moved back to the raw values here. For 2,
      // 4, 10 with unit weights and c = 6 they are -2 and 36; the sum is 3 * 6 - 2 = 16.
      sum = s->weightSum * c + s->sums[p];
      // The expansion of the weighted squares of c plus deviation. In the same example it is 6 *
      // (2 * -2 + 3 * 6) + 36 = 120, which equals 4 + 16 + 100.
      squares = c * (2 * s->sums[p] + s->weightSum * c) + s->squares[p];
    }
    if (pd->centers != nullptr) center = pd->centers[i];
    if (pd->scales != nullptr) scale = pd->scales[i];
    t.Row();
  }
  t.Publish();
}

// ---- lags ---------------------------------------------------------------------------------

void PrintLagInfo(void* manager, const ModelDescription* md, const ConstructedEffect* ce) {
  const LagDetails* ld = ce->lagDetails;
  Factoid f(manager, "Quor.ZENTRIVE.LagInfo", "LagInfo", Label(980, GroupArg(ce)), Label(981));
  auto name = [&](const VariableRecord* v) {
    return AttrString(AttributePositional, Text(v->descriptor->name, NameLength(v->descriptor)));
  };
  f.Row(Label(982), AttrInt(AttributePositional, ld->lagCount));
  f.Row(Label(983), name(&md->classVars[ld->laggedVar]));
  f.Row(Label(984), name(&md->classVars[ld->periodVar]));
  // A negative index means that there is no design role variable. This index points into the
  // covariates, whereas the lagged, period and WITHIN indexes point into the class variables.
  if (ld->designRoleVar >= 0) f.Row(Label(985), name(&md->covariates[ld->designRoleVar]));
  // A single WITHIN variable gets a label without a number; several are numbered from 1, and with
  // none the loop adds no row.
  if (ld->withinCount == 1) {
    f.Row(Label(986), name(&md->classVars[ld->withinVars[0]]));
  } else {
    for (int32_t j = 0; j < ld->withinCount; ++j) f.Row(Label(987, ArgInt(j + 1)), name(&md->classVars[ld->withinVars[j]]));
  }
  f.End();
}

// The raw value of a level: a number, or the text blank-filled to width.
void RawValue(const LagDetails* ld, const VariableRecord* v, int32_t level, double* number, char* text, int32_t width) {
  const bool character = v->descriptor->type == HostCharacter;
  // Blanking comes before the lookup, so a level that cannot be read shows as an empty text and
  // not as the text of the previous row. For a numeric variable the missing value does the same
  // job.
  if (character && text != nullptr) std::memset(text, ' ', static_cast<size_t>(width));
  LevelFacts facts{};
  if (ld->levelReader == nullptr || !ld->levelReader(v, level, &facts)) {
    if (!character) *number = StandardMissingValue();
    return;
  }
  if (!character) {
    *number = facts.number;
    return;
  }
  // The formatted text stands for a character level: its raw bytes need
  // not outlive the levelization's work pool.
  const auto length = static_cast<int32_t>(GetTrimmedLength(facts.text, facts.textWidth));
  // A text longer than the cell is cut to its width, and a shorter one keeps the blanks behind it.
  const int32_t n = length < width ? length : width;
  if (text != nullptr && facts.text != nullptr && n > 0) std::memcpy(text, facts.text, static_cast<size_t>(n));
}

int32_t TextWidth(const VariableRecord* v) {
  // The variable's own length comes first; the formatted width stands in when that length is not
  // positive. Cell sizes and column widths both come from here and so agree.
  return v->descriptor->length > 0 ? v->descriptor->length : static_cast<int32_t>(v->formattedWidth);
}

// The columns of a lag table's subject: one per WITHIN variable, its
// level numbers or its values.
void AddSubjectColumns(DataTable* t, const ModelDescription* md, const LagDetails* ld, bool levels,
                       double* withinNumbers, char** withinTexts) {
  // Each WITHIN variable binds either its number cell or its text cell. PrintLagTable fills the
  // cell by the same test of levels and type, so the two must be changed together.
  for (int32_t i = 0; i < ld->withinCount; ++i) {
    const VariableRecord* w = &md->classVars[ld->withinVars[i]];
    if (levels && w->descriptor->type == HostCharacter) {
      // Level numbers of a character variable are numbers, not its text.
      t->Column(kColumnTypeDouble, "Subject", Text(w->descriptor->name, NameLength(w->descriptor)), &withinNumbers[i]);
    } else if (levels) {
      t->VariableColumn(w->descriptor, "Subject", &withinNumbers[i]);
    } else if (w->descriptor->type != HostCharacter) {
      t->VariableColumn(w->descriptor, "WithinNumVar", &withinNumbers[i]);
    } else {
      t->Column(kColumnTypeText, "WithinCharVar", Text(w->descriptor->name, NameLength(w->descriptor)), withinTexts[i],
                TextWidth(w));
    }
  }
}

// The columns Period1..PeriodN of a lag table, labelled by the period's
// formatted levels where the table shows values; `textWidth` > 0: the
// lagged variable's values are texts of that width.
void AddPeriodColumns(DataTable* t, const LagDetails* ld, const VariableRecord* period, bool levels,
                      int32_t textWidth, double* periodNumbers, char** periodTexts) {
  for (int32_t p = 0; p < ld->periodLevels; ++p) {
    char name[32] = "Period";
    // The digits start at offset 6, after "Period", so name + 6 is the bare number: p = 2 gives
    // the name Period3 and the label 3.
    const int32_t n = 6 + FormatDecimal(p + 1, name + 6);
    name[n] = '\0';
    void* columnLabel = nullptr;
    LevelFacts facts{};
    // The number also serves as the label when the period's level cannot be read.
    if (levels || ld->levelReader == nullptr || !ld->levelReader(period, p, &facts)) {
      columnLabel = Text(name + 6, n - 6);
    } else {
      columnLabel = Text(facts.text, GetTrimmedLength(facts.text, facts.textWidth));
    }
    if (!levels && textWidth > 0) {
      t->Column(kColumnTypeText, name, columnLabel, periodTexts[p], textWidth, "PeriodCharVar");
    } else {
      // All period columns refer to one template column, which depends on whether level numbers or
      // numeric values are shown. The 0 is the width, which Column ignores for this type.
      t->Column(kColumnTypeDouble, name, columnLabel, &periodNumbers[p], 0, levels ? "Period" : "PeriodNumVar");
    }
  }
}

void PrintLagTable(void* manager, const ModelDescription* md, const ConstructedEffect* ce, bool levels) {
  const LagDetails* ld = ce->lagDetails;
  const VariableRecord* lagged = &md->classVars[ld->laggedVar];
  const VariableRecord* period = &md->classVars[ld->periodVar];
  // Rows for the design role appear only if there is such a variable and the effect does not use a
  // shared subject table. The extra columns and the second source below both hang on this flag.
  const bool role = ld->designRoleVar >= 0 && ld->sharedSubjects == nullptr;
  const int32_t periods = ld->periodLevels;
  const int32_t within = ld->withinCount;
  const bool laggedText = lagged->descriptor->type == HostCharacter;
  const int32_t laggedWidth = TextWidth(lagged);
  int64_t bytes = 8 * int64_t{within} + 8 * int64_t{periods} + 64;
  for (int32_t i = 0; i < within; ++i) bytes += TextWidth(&md->classVars[ld->withinVars[i]]) + 8;
  if (!levels && laggedText) bytes += (int64_t{laggedWidth} + 8) * periods;
  Cells cells(bytes);
  double* withinNumbers = cells.Take<double>(within);
  double* periodNumbers = cells.Take<double>(periods);
  char** withinTexts = cells.Take<char*>(within);
  char** periodTexts = cells.Take<char*>(periods);
  for (int32_t i = 0; i < within; ++i) withinTexts[i] = cells.Take<char>(TextWidth(&md->classVars[ld->withinVars[i]]));
  // Text cells for the periods exist only when the table shows values of a character variable; in
  // other cases the pointers stay unset, and the column and row code must not read them.
  for (int32_t p = 0; !levels && laggedText && p < periods; ++p) periodTexts[p] = cells.Take<char>(laggedWidth);

  const HostVariableDescriptor* pd = period->descriptor;
  // The period variable's label heads the columns, or its name if it has no label.
  void* periodLabel = pd->labelLength > 0 ? Text(pd->label, GetTrimmedLength(pd->label, pd->labelLength))
                                          : Text(pd->name, NameLength(pd));
  void* label = Label(levels ? 970 : 972, NameArg(lagged->descriptor), GroupArg(ce));
  DataTable t(manager, levels ? "LagDesignLevels" : "LagDesign", Label(971), label);
  char control = ' ';
  int32_t roleCell = 1;
  if (role) {
    t.Column(kColumnTypeCharacter, "Control", nullptr, &control);
    t.Column(kColumnTypeInt, "Role", nullptr, &roleCell);
  }
  AddSubjectColumns(&t, md, ld, levels, withinNumbers, withinTexts);
  AddPeriodColumns(&t, ld, period, levels, laggedText ? laggedWidth : 0, periodNumbers, periodTexts);
  char lastName[32] = "Period";
  lastName[6 + FormatDecimal(periods, lastName + 6)] = '\0';
  // The two span names come last so that the count passed to Bind can drop them when there are no
  // periods and hence no Period1 column to refer to.
  const char* names[] = {"Header", "PeriodVarLabel", "spans", "spane"};
  void* pairs[] = {label, periodLabel, Text("Period1"), Text(lastName)};
  t.Bind(levels ? "Quor.ZENTRIVE.LagDesignLevels" : "Quor.ZENTRIVE.LagDesign", periods > 0 ? 4 : 2, names, pairs);

  const LagSubjectTable* sources[2] = {&ld->subjects, role ? &ld->roleSubjects : nullptr};
  // A shared table takes the place of the effect's own subjects; the role flag is then false, so
  // the second source is null.
  if (ld->sharedSubjects != nullptr) sources[0] = ld->sharedSubjects;
  for (int32_t source = 0; source < 2; ++source) {
    const LagSubjectTable* table = sources[source];
    if (table == nullptr || table->table == nullptr) continue;
    roleCell = source == 0 ? 1 : 0;
    LevelNode* root = table->tree;
    for (int32_t subject = 0; subject < table->subjectCount; ++subject) {
      // Each call steps to the next node in tree order, so it must run exactly once per row to
      // keep the node in step with the subject's row in the table.
      const LagSubjectNode* node = root != nullptr ? reinterpret_cast<const LagSubjectNode*>(ZTREORD(root)) : nullptr;
      for (int32_t i = 0; i < within; ++i) {
        // Without a tree the subject's number serves as the level of the first WITHIN variable and
        // any others get -1. Subject 4 then shows as level 5 when level numbers are printed.
        const int32_t level = node != nullptr ? node->keys[i] : (i == 0 ? subject : -1);
        if (levels) {
          withinNumbers[i] = level >= 0 ? level + 1 : StandardMissingValue();
        } else {
          const VariableRecord* w = &md->classVars[ld->withinVars[i]];
          RawValue(ld, w, level, &withinNumbers[i], withinTexts[i], TextWidth(w));
        }
      }
      for (int32_t p = 0; p < periods; ++p) {
        // The entries lie row by row, one row per subject, and the widened product avoids 32-bit
        // overflow. An entry is a level number counted from 1, with 0 for no level, hence the
        // missing value below and the entry - 1 passed to RawValue, which counts from 0.
        const int32_t entry = table->table[static_cast<int64_t>(subject) * periods + p];
        if (levels) {
          periodNumbers[p] = entry != 0 ? entry : StandardMissingValue();
        } else {
          RawValue(ld, lagged, entry - 1, &periodNumbers[p], laggedText ? periodTexts[p] : nullptr, laggedWidth);
        }
      }
      // Sets off the design role rows from the rows of the first source.
      ControlCell(&control, source == 1 && subject == 0);
      t.Row();
    }
    // The loop is bounded by the subject count and not by the end of the tree, so the traversal is
    // closed explicitly.
    if (root != nullptr) EndTreeTraversal(root);
  }
  t.Publish();
}

}  // namespace

int32_t PrintConstructedEffectInfo(void* outputManager, ModelDescription* md) {
  if (md == nullptr || md->constructedEffects == nullptr || outputManager == nullptr) return 0;
  bool any = false;
  // Looks for a request for details first, so that no empty outer group is opened when nobody
  // asked for any.
  for (uint32_t i = 0; i < md->constructedCount && !any; ++i) any = md->constructedEffects[i].details != 0;
  if (!any) return 0;
  void* info = OpenGroup(outputManager, Text("ConstructedEffectInfo"), 0, false, Label(905));
  for (uint32_t i = 0; i < md->constructedCount; ++i) {
    const ConstructedEffect* ce = &md->constructedEffects[i];
    // Records that do not compute their own data get no group of their own. The spline printers
    // still read them, since SplineGroup walks on from this record by the group size.
    if (!ce->computesData || !ce->details) continue;
    void* group = OpenGroup(outputManager, Text(ce->groupName, ce->groupNameLength), 1, true, Text("ConstructedEffect"));
    switch (ce->effectType) {
      case ConstructedMultimember:
      case ConstructedCollection:
        PrintLevelInfo(outputManager, ce);
        break;
      case ConstructedSpline: {
        PrintSplineKnots(outputManager, md, ce);
        // Opened after the knot table, so that just the basis tables are written while this group
        // is open. It is released before the effect's group, the innermost first.
        void* basis = OpenGroup(outputManager, Text("BasisDetails"), 0, false, Label(904));
        if (ce->splineDetails->basis == SplineBasisBSpline) {
          PrintBSplineDetails(outputManager, md, ce);
        } else {
          PrintTpfDetails(outputManager, md, ce);
        }
        ObjectRelease(basis);
        break;
      }
      case ConstructedPolynomial:
        PrintPolynomialDetails(outputManager, md, ce);
        break;
      case ConstructedLag:
        PrintLagInfo(outputManager, md, ce);
        // One lag table is printed, with either level numbers or values, as the flag says.
        PrintLagTable(outputManager, md, ce, ce->lagDetails->showLevels != 0);
        break;
      default:
        break;
    }
    ObjectRelease(group);
  }
  ObjectRelease(info);
  // The result is 0 on every path; a failing table call ends the step instead of returning a
  // status.
  return 0;
}
