/*
 * Implements the output objects that the module drives through method ids and lists of tagged
 * attributes, and turns what it sends into PublishedObject records. A root makes a manager, which
 * makes groups, factoids and data objects. A data object takes its columns, EndColumns, its rows
 * and EndData, in that order, and BindTemplate ties it to a table through which Publish sends it
 * out. Output holds the state the routines share: the objects, open groups, titles and published
 * records. With a sink set, records leave as soon as no open group can still change them.
 */
#include "qax/output.h"

#include <algorithm>
#include <cstring>

#include "host/dataset_abi.h"
#include "host/host_root.h"
#include "qax/host.h"
#include "qax/no_memory.h"

namespace qax {

namespace {

enum ObjectKind { KindRoot = 1, KindManager, KindGroup, KindData, KindFactoid, KindTable };

// Tells AddRow where to fetch a column's value. The cell is the module's own memory and is read
// anew for every row, so it must stay valid until the last AddRow.
struct BoundColumn {
  int32_t type = 0;  // 1 char, 3 and 4 integer, 5 double, 6 text
  int32_t width = 0;
  void* cell = nullptr;
};

// The module holds a pointer to this and reads it through the header, so the header has to stay
// the first member. Releasing an object only sets the flag; the memory lives until endStep.
struct HostObject {
  OutputObjectHeader header;
  int kind;
  bool released = false;
  std::string name;
  // A data table's or factoid's contents until it is published; null
  // after, so that a step of many tables keeps only small records.
  std::unique_ptr<PublishedObject> pending;
  std::vector<BoundColumn> bound;
  bool columnsEnded = false;
  bool dataEnded = false;
  HostObject* data = nullptr;  // a bound table's data object
};

constexpr uint32_t kMask = 31;

// Lays out one class's method table in the form the module reads: 32 buckets, each the head of a
// linked chain of entries. The class record points into the builder itself, at its buckets and two
// of its records, so a builder must stay where it was constructed. Entries and records sit behind
// unique_ptr so that their addresses survive the growth of the vectors.
struct ClassBuilder {
  ObjectClass cls{};
  MethodEntry* buckets[kMask + 1] = {};
  std::vector<std::unique_ptr<MethodEntry>> entries;
  std::vector<std::unique_ptr<MethodRecord>> records;
  MethodRecord queryRecord{};
  MethodRecord releaseRecord{};

  ClassBuilder(ObjectRoutine query, ObjectRoutine release, const ObjectClass* parent = nullptr) {
    cls.parent = parent;
    cls.buckets = buckets;
    cls.mask = kMask;
    queryRecord.routine = query;
    releaseRecord.routine = release;
    cls.query = &queryRecord;
    cls.release = &releaseRecord;
  }
  void add(int32_t id, ObjectRoutine routine) {
    auto record = std::make_unique<MethodRecord>();
    record->routine = routine;
    auto entry = std::make_unique<MethodEntry>();
    entry->id = id;
    entry->method = record.get();
    // The low five bits of the id choose the bucket, so ids 5 and 37 share bucket 5. The new entry
    // goes to the head of the chain, ahead of those added before it.
    entry->next = buckets[static_cast<uint32_t>(id) & kMask];
    buckets[static_cast<uint32_t>(id) & kMask] = entry.get();
    entries.push_back(std::move(entry));
    records.push_back(std::move(record));
  }
};

Output& Out() { return Host::current().output(); }

HostObject* AsObject(void* object) { return static_cast<HostObject*>(object); }

// Finds the nth match, counted from 0; an item of type 0 counts as absent. The decrement runs only
// for items that match, as the tests before it cut the expression short. With nth 1 the first
// match sees 1 and is passed over, and the second sees 0 and is returned.
const ObjectAttribute* FindItem(int32_t count, const ObjectAttribute* items, uint16_t id, int nth = 0) {
  for (int32_t i = 0; i < count; ++i) {
    if (items[i].id == id && items[i].type != 0 && nth-- == 0) return &items[i];
  }
  return nullptr;
}

// A missing item and one that holds no text both read as "", so callers cannot tell them from an
// empty text. Plain text is taken by its stated length, not up to a terminator.
std::string ItemText(const ObjectAttribute* item) {
  if (item == nullptr) return "";
  if (item->type == ValueString) return Output::stringText(item->value.pointer);
  if (item->type == ValueText && item->text != nullptr) return std::string(item->text, item->value.small.textLength);
  return "";
}

std::string ItemRef(const ObjectAttribute* item) {
  return item != nullptr && item->type == ValueString ? Output::stringRef(item->value.pointer) : "";
}

// Any type other than the two integer ones, a double included, gives the fallback value rather
// than a conversion.
int32_t ItemInt(const ObjectAttribute* item, int32_t otherwise = 0) {
  if (item == nullptr) return otherwise;
  if (item->type == ValueInt || item->type == ValueCount) return static_cast<int32_t>(item->value.integer);
  return otherwise;
}

// A missing item gives a default Cell. A type that is neither integer nor double goes through
// ItemText, so an item without text becomes an empty text cell.
Cell ItemValue(const ObjectAttribute* item) {
  Cell c;
  if (item == nullptr) return c;
  switch (item->type) {
    case ValueInt:
    case ValueCount:
      c.kind = Cell::Integer;
      c.integer = static_cast<int32_t>(item->value.integer);
      break;
    case ValueDouble:
      c.kind = Cell::Number;
      c.number = item->value.number;
      break;
    default:
      c.kind = Cell::Text;
      c.text = ItemText(item);
  }
  return c;
}

// The item carries the address of a pointer variable of the caller, and the new object is stored
// there. On false nothing has been written.
bool PutOutSlot(const ObjectAttribute* item, void* object) {
  if (item == nullptr || item->type != ValueObject || item->value.pointer == nullptr) return false;
  *static_cast<void**>(item->value.pointer) = object;
  return true;
}

// Cuts trailing blanks from a fixed-width field, which need not have a terminator. Leading blanks
// stay: "  ab  " becomes "  ab", and a field of blanks only becomes "".
std::string Trimmed(const char* text, size_t length) {
  std::string t(text, length);
  const size_t end = t.find_last_not_of(' ');
  t.erase(end == std::string::npos ? 0 : end + 1);
  if (end == std::string::npos) t.clear();
  return t;
}

// Items of other types are left as the caller set them. The class table holds this routine without
// the memory guard, since it allocates nothing.
int32_t QueryRoutine(void*, void*, int32_t, int32_t count, ObjectAttribute* items) {
  // Flags read 0: attribute 1334 of the manager among them.
  for (int32_t i = 0; i < count; ++i) {
    if (items[i].type == ValueFlag) items[i].value.small.flag = 0;
  }
  return 0;
}

int32_t ReleaseRoutine(void* object, void*, int32_t, int32_t, ObjectAttribute*) { return Out().release(object); }

int32_t CreateManager(void*, void*, int32_t, int32_t count, ObjectAttribute* items) {
  // A planned failure is looked up before anything is created or changed, so a call refused this
  // way has no effect. The other routines that consult the plan keep the same order.
  if (int32_t f = Out().failureFor(MethodCreateObject)) return f;
  void* manager = Out().newObject(KindManager);
  return PutOutSlot(FindItem(count, items, AttributeOutSlot), manager) ? 0 : HostStatusFailure;
}

int32_t CreateObject(void*, void*, int32_t, int32_t count, ObjectAttribute* items) {
  if (int32_t f = Out().failureFor(MethodCreateObject)) return f;
  const std::string kind = ItemText(FindItem(count, items, AttributeKind));
  if (kind != "data" && kind != "factoid") return HostStatusFailure;
  HostObject* o = AsObject(Out().newObject(kind == "data" ? KindData : KindFactoid));
  if (!PutOutSlot(FindItem(count, items, AttributeOutSlot), o)) return HostStatusFailure;
  o->pending = std::make_unique<PublishedObject>();
  // A data object is published under the kind "table", the word that publish tests when it looks
  // for domain columns. The pending record also serves as a state: once it is null, later calls
  // that need the contents are refused.
  o->pending->kind = kind == "data" ? "table" : "factoid";
  o->pending->name = ItemText(FindItem(count, items, AttributeName));
  o->pending->label = ItemText(FindItem(count, items, AttributeLabel));
  o->pending->labelRef = ItemRef(FindItem(count, items, AttributeLabel));
  o->pending->path = ItemText(FindItem(count, items, AttributeTemplate));
  o->pending->title = ItemText(FindItem(count, items, AttributeTitle));
  return 0;
}

// The group is left open here; releasing its object is what closes it.
int32_t CreateGroup(void*, void*, int32_t, int32_t count, ObjectAttribute* items) {
  if (int32_t f = Out().failureFor(MethodCreateGroup)) return f;
  HostObject* group = AsObject(Out().newObject(KindGroup));
  if (!PutOutSlot(FindItem(count, items, AttributeOutSlot), group)) return HostStatusFailure;
  group->name = ItemText(FindItem(count, items, AttributeName));
  // A domain group's label is its level (296); 436 is the heading text all
  // domain groups share, the label only of a group that has no other.
  std::string label = ItemText(FindItem(count, items, AttributeLabel));
  if (label.empty()) label = ItemText(FindItem(count, items, AttributeDomainText));
  Out().openGroup(label);
  Out().record({OutputEvent::OpenGroup, group->name, label, 0, -1});
  return 0;
}

int32_t SetTitle(void*, void*, int32_t, int32_t count, ObjectAttribute* items) {
  if (int32_t f = Out().failureFor(MethodSetTitle)) return f;
  const int32_t line = ItemInt(FindItem(count, items, AttributeTitleLine));
  const std::string text = ItemText(FindItem(count, items, AttributeTitleText));
  Out().setTitle(line, text);
  Out().record({OutputEvent::Title, "", text, line, -1});
  return 0;
}

int32_t EndSection(void*, void*, int32_t, int32_t, ObjectAttribute*) {
  if (int32_t f = Out().failureFor(MethodEndSection)) return f;
  Out().record({OutputEvent::EndSection, "", "", 0, -1});
  return 0;
}

// Answers a method with success and no effect, without consulting the failure plan.
int32_t Accept(void*, void*, int32_t, int32_t, ObjectAttribute*) { return 0; }

int32_t SetDynamic(void* object, void*, int32_t, int32_t count, ObjectAttribute* items) {
  if (int32_t f = Out().failureFor(MethodSetDynamic)) return f;
  // Dynamic variables steer the host's template: the renderers read them.
  HostObject* o = AsObject(object);
  const ObjectAttribute* name = FindItem(count, items, AttributeDynamicName);
  // Dynamics are taken only until EndColumns. A name sent twice is kept as two entries, in the
  // order of the calls.
  if (o->columnsEnded || name == nullptr || o->pending == nullptr) return HostStatusFailure;
  o->pending->dynamics.emplace_back(ItemText(name), ItemValue(FindItem(count, items, AttributeValue)));
  return 0;
}

// A column is described in one of two ways: by a variable descriptor, from which name, label, type
// and width are taken, or by separate items for each of these. Both need a cell address, which is
// stored and not read until AddRow.
int32_t AddColumn(void* object, void*, int32_t, int32_t count, ObjectAttribute* items) {
  if (int32_t f = Out().failureFor(MethodAddColumn)) return f;
  HostObject* o = AsObject(object);
  if (o->columnsEnded || o->pending == nullptr) return HostStatusFailure;
  const ObjectAttribute* cell = FindItem(count, items, AttributeCell);
  if (cell == nullptr || cell->type != ValueCell || cell->value.pointer == nullptr) return HostStatusFailure;
  ColumnInfo info;
  BoundColumn b;
  b.cell = cell->value.pointer;
  info.width = ItemInt(FindItem(count, items, AttributeDisplayWidth));
  info.format = ItemInt(FindItem(count, items, AttributeNumberFormat));
  if (const ObjectAttribute* var = FindItem(count, items, AttributeVariable)) {
    const auto* d = static_cast<const HostVariableDescriptor*>(var->value.pointer);
    if (d == nullptr) return HostStatusFailure;
    info.name = Trimmed(d->name, static_cast<size_t>(d->nameLength));
    info.label = d->labelLength > 0 ? Trimmed(d->label, static_cast<size_t>(d->labelLength)) : info.name;
    // Character variables become fixed-width text of the variable's length, and all others become
    // 8-byte doubles.
    b.type = d->type == HostCharacter ? 6 : 5;
    b.width = d->type == HostCharacter ? d->length : 8;
  } else {
    info.name = ItemText(FindItem(count, items, AttributeName));
    info.label = ItemText(FindItem(count, items, AttributeLabel));
    info.labelRef = ItemRef(FindItem(count, items, AttributeLabel));
    b.type = ItemInt(FindItem(count, items, AttributeColumnType));
    b.width = ItemInt(FindItem(count, items, AttributeTextWidth));
  }
  // The template's name takes over, but the column's own name is kept so that EndColumns can put
  // it back when the template name turns out to be shared.
  if (const ObjectAttribute* column = FindItem(count, items, AttributeTemplate)) {
    info.templateName = ItemText(column);
    info.ownName = info.name;
    info.name = info.templateName;
  }
  switch (b.type) {
    case 1: info.type = "char"; break;
    case 3:
    case 4: info.type = "int"; break;
    case 5: info.type = "double"; break;
    case 6:
      info.type = "text";
      // AddRow reads this many bytes from the cell and converts the width to size_t, where a
      // negative value would become a huge length.
      if (b.width <= 0) return HostStatusFailure;
      break;
    default: return HostStatusFailure;
  }
  // The two lists grow together and only after all checks, so entry i of one describes entry i of
  // the other and a refused column appears in neither.
  o->pending->columns.push_back(info);
  o->bound.push_back(b);
  return 0;
}

int32_t EndColumns(void* object, void*, int32_t, int32_t, ObjectAttribute*) {
  if (int32_t f = Out().failureFor(MethodEndColumns)) return f;
  HostObject* o = AsObject(object);
  if (o->pending == nullptr) return HostStatusFailure;
  // A template column names its column, unless several columns share one
  // (the coefficient rows of a contrast): then each keeps its own name.
  std::map<std::string, int> uses;
  // Counting needs a full pass before any renaming. Two columns with the template name "Estimate"
  // and own names "Row1" and "Row2" end up as "Row1" and "Row2", while a single one stays
  // "Estimate".
  for (const ColumnInfo& c : o->pending->columns) {
    if (!c.templateName.empty()) ++uses[c.templateName];
  }
  for (ColumnInfo& c : o->pending->columns) {
    if (!c.templateName.empty() && uses[c.templateName] > 1 && !c.ownName.empty()) c.name = c.ownName;
  }
  // From here on AddRow is accepted, and AddColumn and SetDynamic are refused.
  o->columnsEnded = true;
  return 0;
}

// Takes a snapshot of the bound cells, in column order. The values are copied, so the module may
// overwrite its cells for the next row once the call returns.
int32_t AddRow(void* object, void*, int32_t, int32_t, ObjectAttribute*) {
  if (int32_t f = Out().failureFor(MethodAddRow)) return f;
  HostObject* o = AsObject(object);
  if (!o->columnsEnded || o->dataEnded || o->pending == nullptr) return HostStatusFailure;
  std::vector<Cell> row;
  row.reserve(o->bound.size());
  for (const BoundColumn& b : o->bound) {
    Cell c;
    switch (b.type) {
      case 1:
        c.kind = Cell::Text;
        c.text = std::string(1, *static_cast<const char*>(b.cell));
        break;
      case 3:
      case 4: {
        int32_t v;
        // Copying bytes works whatever the alignment of the module's cell; reading through an
        // int32_t pointer would require an aligned one.
        std::memcpy(&v, b.cell, sizeof v);
        c.kind = Cell::Integer;
        c.integer = v;
        break;
      }
      case 5:
        // Only the number is set, as in MatrixTable; the kind stays at the default of Cell.
        std::memcpy(&c.number, b.cell, sizeof c.number);
        break;
      // Only type 6 arrives here, because AddColumn refuses types outside 1 and 3 to 6.
      default:
        c.kind = Cell::Text;
        c.text = Trimmed(static_cast<const char*>(b.cell), static_cast<size_t>(b.width));
    }
    row.push_back(std::move(c));
  }
  o->pending->rows.push_back(std::move(row));
  return 0;
}

// Serves data objects and factoids alike. For a data object it is what Publish waits for; for a
// factoid it makes the later release publish the contents.
int32_t EndData(void* object, void*, int32_t, int32_t, ObjectAttribute*) {
  if (int32_t f = Out().failureFor(MethodEndData)) return f;
  AsObject(object)->dataEnded = true;
  return 0;
}

int32_t AddFactoidRow(void* object, void*, int32_t, int32_t count, ObjectAttribute* items) {
  if (int32_t f = Out().failureFor(MethodAddFactoidRow)) return f;
  HostObject* o = AsObject(object);
  if (o->dataEnded || o->pending == nullptr) return HostStatusFailure;
  PublishedObject::FactoidRow row;
  row.label = ItemText(FindItem(count, items, AttributeLabel));
  row.labelRef = ItemRef(FindItem(count, items, AttributeLabel));
  row.value = ItemValue(FindItem(count, items, AttributeValue));
  row.width = ItemInt(FindItem(count, items, AttributeDisplayWidth));
  row.format = ItemInt(FindItem(count, items, AttributeNumberFormat));
  o->pending->factoidRows.push_back(std::move(row));
  return 0;
}

int32_t BindTemplate(void*, void*, int32_t, int32_t count, ObjectAttribute* items) {
  if (int32_t f = Out().failureFor(MethodBindTemplate)) return f;
  // Both items have the same id, so position decides: the first is the slot for the new table, the
  // second the data object.
  const ObjectAttribute* slot = FindItem(count, items, AttributePositional, 0);
  const ObjectAttribute* dataItem = FindItem(count, items, AttributePositional, 1);
  if (dataItem == nullptr || dataItem->type != ValueObject) return HostStatusFailure;
  HostObject* data = AsObject(dataItem->value.pointer);
  // The columns must be complete at this point, but rows may still follow, since only Publish asks
  // for the end of the data.
  if (data == nullptr || data->kind != KindData || !data->columnsEnded || data->pending == nullptr) {
    return HostStatusFailure;
  }
  HostObject* table = AsObject(Out().newObject(KindTable));
  if (!PutOutSlot(slot, table)) return HostStatusFailure;
  // The table does not own its data object. The pointer stays good even after the data object is
  // released, because both are deleted only in endStep.
  table->data = data;
  // This replaces the path stored by CreateObject, with "" if the call names no template.
  data->pending->path = ItemText(FindItem(count, items, AttributeTemplate));
  data->pending->note = ItemText(FindItem(count, items, AttributeNote));
  return 0;
}

int32_t Publish(void*, void*, int32_t, int32_t count, ObjectAttribute* items) {
  if (int32_t f = Out().failureFor(MethodPublish)) return f;
  const ObjectAttribute* item = FindItem(count, items, AttributePositional);
  if (item == nullptr || item->type != ValueObject) return HostStatusFailure;
  HostObject* table = AsObject(item->value.pointer);
  if (table == nullptr || table->kind != KindTable || table->data == nullptr || !table->data->dataEnded ||
      table->data->pending == nullptr) {
    return HostStatusFailure;
  }
  // Moving the contents out leaves pending null, so a second Publish of the same table fails the
  // check above.
  std::unique_ptr<PublishedObject> contents = std::move(table->data->pending);
  // Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity
  // until the step ends.
  std::vector<BoundColumn>().swap(table->data->bound);
  Out().publish(std::move(*contents));
  return 0;
}

// Publishes a symmetric matrix in a single call, with no data object or binding. The matrix must
// be square; zero rows are accepted and give an empty table.
int32_t MatrixTable(void*, void*, int32_t, int32_t count, ObjectAttribute* items) {
  if (int32_t f = Out().failureFor(MethodMatrixTable)) return f;
  PublishedObject m;
  m.kind = "matrix";
  m.path = ItemText(FindItem(count, items, AttributeTemplate));
  m.name = ItemText(FindItem(count, items, AttributeName));
  m.title = ItemText(FindItem(count, items, AttributeTitle));
  const int32_t rows = ItemInt(FindItem(count, items, AttributeMatrixRows));
  const int32_t columns = ItemInt(FindItem(count, items, AttributeMatrixColumns));
  const ObjectAttribute* values = FindItem(count, items, AttributeMatrixValues);
  if (rows < 0 || rows != columns || values == nullptr || values->value.pointer == nullptr) return HostStatusFailure;
  const auto* packed = static_cast<const double*>(values->value.pointer);
  // Overlays the label entries in the module's memory, so the order and sizes of the fields are
  // fixed, including the one that is not read.
  struct TextEntry {
    uint16_t capacity;
    int16_t length;
    uint32_t zero;
    const char* text;
  };
  // Adds exactly n labels, empty ones where an entry or the whole list is missing, so that the
  // labels match the rows or columns in number.
  auto labels = [](const ObjectAttribute* item, int32_t n, std::vector<std::string>* out) {
    const auto* entries = item != nullptr ? static_cast<const TextEntry*>(item->value.pointer) : nullptr;
    for (int32_t i = 0; i < n; ++i) {
      if (entries == nullptr || entries[i].text == nullptr || entries[i].length <= 0) {
        out->push_back("");
      } else {
        out->push_back(Trimmed(entries[i].text, static_cast<size_t>(entries[i].length)));
      }
    }
  };
  labels(FindItem(count, items, AttributeRowLabels), rows, &m.rowLabels);
  labels(FindItem(count, items, AttributeColumnLabels), columns, &m.columnLabels);
  for (int64_t i = 0; i < rows; ++i) {
    std::vector<Cell> row;
    for (int64_t j = 0; j < columns; ++j) {
      Cell c;
      // Only the lower triangle is stored, row after row, and row i starts at i * (i + 1) / 2.
      // Element (2, 1) is packed[3 + 1], and (1, 2) reads the same place. The 64-bit indices
      // matter: in 32 bits the product would overflow from row 46341 on.
      c.number = j <= i ? packed[i * (i + 1) / 2 + j] : packed[j * (j + 1) / 2 + i];
      row.push_back(c);
    }
    m.values.push_back(std::move(row));
  }
  Out().publish(std::move(m));
  return 0;
}

// The output methods as the module calls them: memory that runs out while
// one builds a table ends the step (qax/no_memory.h).
constexpr char kBuildingOutput[] = "building a table of the step's output";
template <auto F>
constexpr ObjectRoutine Guarded = &NoMemoryGuard<kBuildingOutput, F>::call;

// Decides which methods each kind of object answers. Group and table objects have only query and
// release. Release runs under the memory guard because releasing a factoid can publish it, which
// allocates.
struct Classes {
  ClassBuilder root{&QueryRoutine, Guarded<&ReleaseRoutine>};
  ClassBuilder manager{&QueryRoutine, Guarded<&ReleaseRoutine>};
  ClassBuilder group{&QueryRoutine, Guarded<&ReleaseRoutine>};
  ClassBuilder data{&QueryRoutine, Guarded<&ReleaseRoutine>};
  ClassBuilder factoid{&QueryRoutine, Guarded<&ReleaseRoutine>};
  ClassBuilder table{&QueryRoutine, Guarded<&ReleaseRoutine>};
  Classes() {
    root.add(MethodCreateObject, Guarded<&CreateManager>);
    manager.add(MethodCreateObject, Guarded<&CreateObject>);
    manager.add(MethodCreateGroup, Guarded<&CreateGroup>);
    manager.add(MethodSetTitle, Guarded<&SetTitle>);
    manager.add(MethodEndSection, Guarded<&EndSection>);
    manager.add(MethodSetSwitch431, Guarded<&Accept>);
    manager.add(MethodSetTag451, Guarded<&Accept>);
    manager.add(MethodBindTemplate, Guarded<&BindTemplate>);
    manager.add(MethodPublish, Guarded<&Publish>);
    manager.add(MethodMatrixTable, Guarded<&MatrixTable>);
    data.add(MethodSetDynamic, Guarded<&SetDynamic>);
    data.add(MethodAddColumn, Guarded<&AddColumn>);
    data.add(MethodEndColumns, Guarded<&EndColumns>);
    data.add(MethodAddRow, Guarded<&AddRow>);
    data.add(MethodEndData, Guarded<&EndData>);
    factoid.add(MethodAddFactoidRow, Guarded<&AddFactoidRow>);
    factoid.add(MethodEndData, Guarded<&EndData>);
  }
  const ObjectClass* of(int kind) const {
    switch (kind) {
      case KindRoot: return &root.cls;
      case KindManager: return &manager.cls;
      case KindGroup: return &group.cls;
      case KindData: return &data.cls;
      case KindFactoid: return &factoid.cls;
      // KindTable has no case of its own and is served here, as any unknown kind would be.
      default: return &table.cls;
    }
  }
};

const Classes& TheClasses() {
  // Built on first use and kept until the program ends, so the class pointers in object headers
  // stay valid from step to step.
  static const Classes classes;
  return classes;
}

}  // namespace

Output::Output() = default;
Output::~Output() { endStep(); }

// Output owns the new object. The live count falls when the module releases it, but the object
// stays in the list until endStep deletes it.
void* Output::newObject(int kind) {
  auto* object = new HostObject{};
  object->header.objectClass = TheClasses().of(kind);
  object->kind = kind;
  objects_.push_back(object);
  ++liveObjects_;
  return object;
}

int32_t Output::createRoot(void** root) {
  *root = newObject(KindRoot);
  return 0;
}

int32_t Output::release(void* object) {
  HostObject* o = AsObject(object);
  // A repeated release can still read the flag, as the memory is not freed here, and it fails
  // without lowering the count twice.
  if (o == nullptr || o->released) return HostStatusFailure;
  o->released = true;
  --liveObjects_;
  // Data and table objects need nothing more. A data object released before Publish keeps its
  // contents, and its table can still publish them.
  if (o->kind == KindGroup) {
    closeGroup();
    record({OutputEvent::CloseGroup, o->name, "", 0, -1});
  } else if (o->kind == KindFactoid && o->dataEnded && o->pending != nullptr) {
    // A factoid is published when it is released after its data ended.
    std::unique_ptr<PublishedObject> contents = std::move(o->pending);
    publish(std::move(*contents));
  }
  return 0;
}

void Output::publish(PublishedObject object) {
  // Groups, titles and BY values are copied into the object, so later changes to them do not reach
  // what is already published.
  object.groups = openGroups_;
  for (const auto& [line, text] : titles_) object.titles.push_back(text);
  object.by = by_;
  // The domain level of a group is read off the first of its tables that
  // has the domain columns (each row holds the level's values there); the
  // group's objects before that table, its summary factoids, get it too.
  if (!groupStarts_.empty()) {
    // Only the innermost open group is considered, and once it has its domain values, later tables
    // do not change them.
    GroupFrame& frame = groupStarts_.back();
    if (!frame.inDomain && object.kind == "table" && !object.rows.empty()) {
      for (size_t c = 0; c < object.columns.size() && c < object.rows[0].size(); ++c) {
        const ColumnInfo& column = object.columns[c];
        if (column.templateName != "DomainVar") continue;
        frame.domain.emplace_back(column.ownName.empty() ? column.name : column.ownName, object.rows[0][c]);
        frame.inDomain = true;
      }
      if (frame.inDomain) {
        // firstObject counts from before any object was handed on, so handedOn_ is subtracted to
        // get an index. A group that starts at object 7 with 5 handed on begins at published_[2].
        for (size_t k = frame.firstObject - handedOn_; k < published_.size(); ++k) {
          published_[k].inDomain = true;
          published_[k].domain = frame.domain;
        }
      }
    }
    object.inDomain = frame.inDomain;
    object.domain = frame.domain;
  }
  published_.push_back(std::move(object));
  // The event has to be recorded before handOnFinal, which may move this object out and erase it
  // while its name is still needed here.
  record({OutputEvent::Publish, published_.back().name, "", 0, static_cast<int32_t>(published_.size() - 1)});
  handOnFinal();
}

void Output::handOnFinal() {
  // Without a sink the objects simply stay in published_.
  if (!sink_) return;
  // An object is final once every open group that holds it knows its
  // domain level (or it is in no open group): only a group that does not
  // yet know it can still change the objects published since it opened.
  size_t final = handedOn_ + published_.size();
  for (const GroupFrame& frame : groupStarts_) {
    if (!frame.inDomain) {
      // Groups are listed in the order they opened, so the first undecided one has the lowest
      // start and the search can stop. With 10 objects handed on, 4 held and such a group starting
      // at object 12, the limit drops from 14 to 12 and two objects go out.
      final = std::min(final, frame.firstObject);
      break;
    }
  }
  if (final <= handedOn_) return;
  const size_t count = final - handedOn_;
  for (size_t k = 0; k < count; ++k) sink_(std::move(published_[k]));
  // The sink has already taken the contents, so only emptied records are removed. Advancing
  // handedOn_ by the same number keeps the index arithmetic in publish correct.
  published_.erase(published_.begin(), published_.begin() + static_cast<std::ptrdiff_t>(count));
  handedOn_ = final;
}

// Hands on everything still held, including objects of groups whose domain level is not known.
void Output::handOnAll() {
  if (!sink_) return;
  for (PublishedObject& object : published_) sink_(std::move(object));
  handedOn_ += published_.size();
  published_.clear();
}

void Output::setTitle(int32_t line, const std::string& text) {
  // A title line replaces that line and clears the lines below it.
  std::vector<std::pair<int32_t, std::string>> kept;
  for (const auto& t : titles_) {
    if (t.first < line) kept.push_back(t);
  }
  kept.emplace_back(line, text);
  titles_ = std::move(kept);
}

// The first entry for the method decides. 0 means that no failure is planned, and the callers then
// carry on.
int32_t Output::failureFor(int32_t id) const {
  for (const auto& [method, status] : failures_) {
    if (method == id) return status;
  }
  return 0;
}

// Equal text with the same group and number gives back the same object, so repeated requests do
// not add strings.
StringObject* Output::makeString(std::string text, int32_t group, int32_t number) {
  // The text comes last in the key, so slashes inside it cannot be confused with the two
  // separators. The key must be built before the text is moved into the new object.
  std::string key = std::to_string(group) + "/" + std::to_string(number) + "/" + text;
  auto found = stringIndex_.find(key);
  if (found != stringIndex_.end()) return found->second;
  strings_.push_back(StringObject{StringObjectMagic, group, number, std::move(text)});
  // The index keeps the element's address, so strings_ must be a container that does not move its
  // elements as it grows.
  stringIndex_.emplace(std::move(key), &strings_.back());
  return &strings_.back();
}

// Tells a string object from other things by its first check value, which means that a non-null
// pointer must lead to readable memory.
const StringObject* Output::asString(const void* object) {
  const auto* s = static_cast<const StringObject*>(object);
  return s != nullptr && s->magic == StringObjectMagic ? s : nullptr;
}

std::string Output::stringText(void* object) {
  const StringObject* s = asString(object);
  return s != nullptr ? s->text : std::string();
}

std::string Output::stringRef(void* object) {
  const StringObject* s = asString(object);
  if (s == nullptr || s->number == 0) return "";
  // A group of 0 is written as 624, so group 0 with number 12 gives "624/12". Number 0 means that
  // the string has no reference.
  return std::to_string(s->group == 0 ? 624 : s->group) + "/" + std::to_string(s->number);
}

// Deletes all objects, released or not, along with contents that were not published. Object and
// string pointers held by the module are invalid afterwards. The string index is cleared together
// with the strings it points into.
void Output::endStep() {
  for (void* o : objects_) delete static_cast<HostObject*>(o);
  objects_.clear();
  liveObjects_ = 0;
  strings_.clear();
  stringIndex_.clear();
}

}  // namespace qax
