#include "qax/dataset_services.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "qax/csv_writer.h"
#include "qax/formats.h"
#include "qax/host.h"
#include "qax/no_memory.h"
#include "qax/output_guards.h"
#include "qax/program.h"
#include "qax/staged_file.h"
#include "qax/step_outputs.h"
#include "qax/work_data_names.h"

namespace qax {

namespace {

constexpr uint32_t kHandleMagic = 0x48444c31u;   // "HDL1"
constexpr uint32_t kBindingMagic = 0x42445431u;  // "BDT1"
constexpr uint32_t kWriterMagic = 0x57525431u;   // "WRT1"

struct Handle;

// What a read request delivers: an observation of a handle.
struct ObservationRef {
  Handle* handle;
  int64_t row;
};

struct Handle {
  HostReader header;  // first: the module reads it
  std::string name;   // LIB.MEMBER
  std::shared_ptr<DataSet> data;
  bool persistent = false;
  // Named by the host for an output that names no data set: its file must
  // not exist when it is written, and no file is ever replaced by it.
  bool hostNamed = false;
  std::string path;
  // The option that names an output data set ("OUTWEIGHTS="), if known.
  std::string option;
  std::vector<HostVariableDescriptor> descriptors;
  // BY groups
  std::vector<int32_t> byColumns;
  std::vector<bool> byDescending;
  bool notSorted = false;
  bool beforeFirst = true;
  int64_t groupStart = 0;
  int64_t groupEnd = 0;
  int64_t cursor = 0;
  ObservationRef observation{this, -1};
};

struct Slot {
  int32_t variable;  // 1-based
  int32_t offset;
  int32_t length;
  int32_t mode;
};

// The text of a formatted value, right-aligned in its slot, kept for the
// next rows with the same value (a class or key variable has few).
struct Rendered {
  uint64_t bits;
  uint8_t length;  // kRenderedUnused: no value yet
  char text[23];
};
constexpr uint8_t kRenderedUnused = 0xFF;
// The recent texts of a column: 4 slots at first, doubled while a new value
// finds its slot taken, up to 64 (a column of few values keeps a small table).
constexpr int kRenderedFirstBits = 2;
constexpr int kRenderedBits = 6;

// A slot resolved against the data set it was bound over: where the
// column's values are and how a value goes into the slot.
struct Transfer {
  enum Kind { Number, FormattedNumber, Text };
  Kind kind;
  size_t offset;
  size_t length;
  const double* numbers;           // Number, FormattedNumber
  const TextColumn* texts;         // Text
  size_t copied;                   // Text: bytes of the value that fit
  // FormattedNumber: the text of the one value met so far in `only`; from
  // the second value on, the texts of recent values in `recent`, of
  // 2^recentBits slots, so that a column of one value costs no table.
  Rendered only{0, kRenderedUnused, {}};
  std::unique_ptr<Rendered[]> recent;
  int recentBits = 0;
};

inline size_t RenderedSlot(uint64_t bits, int tableBits) {
  return (bits * 0x9E3779B97F4A7C15ull) >> (64 - tableBits);
}

// Makes t's table of recent texts 2^tableBits slots, holding what the
// smaller table (or `only`) held; of two old texts that meet in one slot
// the later stays.
void GrowRendered(Transfer& t, int tableBits) {
  const size_t entries = size_t{1} << tableBits;
  auto grown = std::make_unique<Rendered[]>(entries);
  for (size_t i = 0; i < entries; ++i) grown[i].length = kRenderedUnused;
  const Rendered* old = t.recent != nullptr ? t.recent.get() : &t.only;
  const size_t oldEntries = t.recent != nullptr ? size_t{1} << t.recentBits : 1;
  for (size_t i = 0; i < oldEntries; ++i) {
    if (old[i].length != kRenderedUnused) grown[RenderedSlot(old[i].bits, tableBits)] = old[i];
  }
  t.recent = std::move(grown);
  t.recentBits = tableBits;
}

// A numeric value that fills the first 8 bytes of its slot as it is.
struct NumberCopy {
  size_t offset;
  const double* numbers;
};

struct Binding {
  uint32_t magic = kBindingMagic;
  Handle* handle = nullptr;
  std::vector<Slot> slots;
  bool done = false;
  // The data set the plan points into, held so that it stays alive. When
  // no two slots overlap, the numbers of slots of 8 bytes or more are
  // `copies` and every other slot is in `transfers`; else every slot is in
  // `transfers`, in the order bound, so that a later slot overwrites.
  std::shared_ptr<DataSet> resolvedFor;
  std::vector<NumberCopy> copies;
  std::vector<Transfer> transfers;
};

struct OutVar {
  Handle* source = nullptr;  // copied from this handle's current observation
  int32_t sourceColumn = -1;
  Variable variable;
  void* cell = nullptr;
};

struct Writer {
  uint32_t magic = kWriterMagic;
  Handle* target = nullptr;
  std::vector<OutVar> variables;
  bool defined = false;
  bool closed = false;
  // Closed, and its file is written when the step succeeds.
  bool pendingWrite = false;
  std::shared_ptr<DataSet> building;
  // An output that the step names holds at most `blockRows` rows in
  // `building`: each full block goes to its staged file (made at the first
  // block; `problem` says why it could not be), and the file is finished
  // and placed when the step ends. 0: every row is held.
  int64_t blockRows = 0;
  bool streamed = false;
  std::shared_ptr<StagedFile> staged;
  std::string problem;
  int64_t rowsWritten = 0;
};

struct StepObjects {
  std::vector<std::unique_ptr<Handle>> handles;
  std::vector<std::unique_ptr<Binding>> bindings;
  std::vector<std::unique_ptr<Writer>> writers;
  // The data sets the step reads and those it writes.
  StepDataSetGuard guard;
};

StepObjects& StepData() {
  static StepObjects objects;
  return objects;
}

Handle* AsHandle(void* object) {
  auto* h = static_cast<Handle*>(object);
  return h != nullptr && h->header.magic == kHandleMagic ? h : nullptr;
}
Binding* AsBinding(void* object) {
  auto* b = static_cast<Binding*>(object);
  return b != nullptr && b->magic == kBindingMagic ? b : nullptr;
}
Writer* AsWriter(void* object) {
  auto* w = static_cast<Writer*>(object);
  return w != nullptr && w->magic == kWriterMagic ? w : nullptr;
}

uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
bool IsMissing(double v) { return (Bits(v) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull; }

// Rank of a missing value among the missing values: ._ first, then ., then
// .A to .Z; every missing value sorts below every number.
int MissingRank(double v) {
  const unsigned code = static_cast<unsigned>(~(Bits(v) >> 40) & 0xFF);
  if (code == 0x2D || code == '_') return 0;
  if (code >= 'A' && code <= 'Z') return 2 + static_cast<int>(code - 'A');
  return 1;
}

int CompareNumbers(double a, double b) {
  const bool ma = IsMissing(a), mb = IsMissing(b);
  if (ma || mb) {
    if (ma && mb) return MissingRank(a) - MissingRank(b);
    return ma ? -1 : 1;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

// A character value without its trailing blanks.
std::string_view TrimmedText(std::string_view text) {
  const size_t end = text.find_last_not_of(' ');
  return text.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

int CompareCell(const DataSet& ds, int32_t column, int64_t r1, const DataSet& other, int32_t otherColumn, int64_t r2) {
  const size_t c = static_cast<size_t>(column), oc = static_cast<size_t>(otherColumn);
  if (ds.variables[c].type == HostNumeric) {
    return CompareNumbers(ds.numbers[c][static_cast<size_t>(r1)], other.numbers[oc][static_cast<size_t>(r2)]);
  }
  const int order = TrimmedText(ds.texts[c][static_cast<size_t>(r1)])
                        .compare(TrimmedText(other.texts[oc][static_cast<size_t>(r2)]));
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Compares the BY key of row r1 of h with row r2 of other (same BY names).
int CompareKeys(const Handle& h, int64_t r1, const Handle& other, int64_t r2) {
  for (size_t k = 0; k < h.byColumns.size(); ++k) {
    int c = CompareCell(*h.data, h.byColumns[k], r1, *other.data, other.byColumns[k], r2);
    if (h.byDescending[k]) c = -c;
    if (c != 0) return c;
  }
  return 0;
}

std::string KeyText(const Handle& h, int64_t row) {
  std::string text;
  for (size_t k = 0; k < h.byColumns.size(); ++k) {
    const auto c = static_cast<size_t>(h.byColumns[k]);
    const Variable& v = h.data->variables[c];
    std::string value = v.type == HostNumeric ? FormatNumberTrimmed(h.data->numbers[c][static_cast<size_t>(row)], 12)
                                              : std::string(h.data->texts[c][static_cast<size_t>(row)]);
    value.erase(value.find_last_not_of(' ') + 1);
    text += (k ? " " : "") + v.name + "=" + value;
  }
  return text;
}

// The error of an observation out of BY order: which one, the values of it
// and of the one before it, and the two ways out (sort the data, or take
// runs of equal values as groups with NOTSORTED).
std::string ByOrderError(const Handle& h, int64_t row) {
  std::string order, statement;
  for (size_t k = 0; k < h.byColumns.size(); ++k) {
    const std::string& name = h.data->variables[static_cast<size_t>(h.byColumns[k])].name;
    order += (k ? ", " : "") + name + (h.byDescending[k] ? " (descending)" : "");
    statement += (h.byDescending[k] ? " DESCENDING " : " ") + name;
  }
  return "Data set " + h.name + " is not sorted by the BY variables: observation " + std::to_string(row + 1) + " (" +
         KeyText(h, row) + ") follows observation " + std::to_string(row) + " (" + KeyText(h, row - 1) +
         "). Sort the data by " + order + ", or write BY" + statement +
         " NOTSORTED; to take each run of adjacent observations with the same BY values as a group.";
}

void Refresh(Handle* h) {
  h->descriptors.clear();
  if (h->data == nullptr) return;
  for (size_t k = 0; k < h->data->variables.size(); ++k) {
    h->descriptors.push_back(h->data->descriptor(static_cast<int32_t>(k + 1)));
  }
}

// Applies the step's BY statement to a handle. False when a BY variable is
// missing from the data set.
bool PrepareBy(Handle* h, std::string* missing) {
  h->byColumns.clear();
  h->byDescending.clear();
  const ByRequest& by = Host::current().by();
  h->notSorted = by.notSorted;
  for (const ByVariable& v : by.variables) {
    const int32_t n = h->data != nullptr ? h->data->find(v.name) : 0;
    if (n == 0) {
      *missing = v.name;
      h->byColumns.clear();
      h->byDescending.clear();
      return false;
    }
    h->byColumns.push_back(n - 1);
    h->byDescending.push_back(v.descending);
  }
  return true;
}

void ResetReading(Handle* h) {
  std::string missing;
  PrepareBy(h, &missing);
  h->beforeFirst = true;
  h->groupStart = h->groupEnd = h->cursor = 0;
  h->header.currentObservation = nullptr;
  h->header.deliveredObservation = nullptr;
  h->header.lastStatus = 0;
}

int32_t ReadRoutine(HostReaderRequest* request) {
  Handle* h = AsHandle(request->reader);
  if (h == nullptr || h->data == nullptr) return HostStatusFailure;
  if (h->beforeFirst) {
    // Read without BY positioning: the whole data set is the group.
    h->beforeFirst = false;
    h->groupStart = 0;
    h->groupEnd = h->data->rows;
    h->cursor = 0;
  }
  if (request->code == RequestRewind) {
    h->cursor = h->groupStart;
    request->observation = nullptr;
    return 0;
  }
  if (request->code != RequestNext) return HostStatusFailure;
  if (h->cursor >= h->groupEnd) {
    request->observation = nullptr;
    return 0;
  }
  h->observation.row = h->cursor++;
  request->observation = &h->observation;
  return 0;
}

const HostReaderRoutines kRoutines = {&ReadRoutine};

Handle* NewHandle(const std::string& name) {
  auto h = std::make_unique<Handle>();
  h->header = HostReader{};
  h->header.magic = kHandleMagic;
  h->header.routines = &kRoutines;
  h->name = name;
  h->observation.handle = h.get();
  Handle* raw = h.get();
  StepData().handles.push_back(std::move(h));
  return raw;
}

int64_t CurrentRow(Handle* h) {
  const void* obs = h->header.currentObservation != nullptr ? h->header.currentObservation
                                                            : h->header.deliveredObservation;
  if (obs == nullptr) return -1;
  const auto* ref = static_cast<const ObservationRef*>(obs);
  return ref->handle == h ? ref->row : -1;
}

// --- the service vector -------------------------------------------------

int32_t DsPosition(void* reader, int32_t where) {
  if (GroupReader* g = AsGroupReader(reader)) {
    if (where == 'F') g->current = -1;
    return 0;
  }
  Handle* h = AsHandle(reader);
  if (h == nullptr || h->data == nullptr) return HostStatusFailure;
  if (where == 'F') {
    ResetReading(h);
  } else if (where == 'B' || where == 'b') {
    h->cursor = h->groupStart;
    h->header.currentObservation = nullptr;
  } else {
    return HostStatusFailure;
  }
  return 0;
}

int32_t DsNextGroup(void* reader) {
  if (GroupReader* g = AsGroupReader(reader)) {
    if (g->current + 1 == g->failAtGroup) return g->failStatus;
    if (g->current + 1 >= g->groupCount) return 0;
    ++g->current;
    return 1;
  }
  Handle* h = AsHandle(reader);
  if (h == nullptr || h->data == nullptr) return HostStatusFailure;
  const int64_t rows = h->data->rows;
  const int64_t start = h->beforeFirst ? 0 : h->groupEnd;
  if (!h->beforeFirst && h->byColumns.empty()) return 0;
  if (start >= rows) {
    h->beforeFirst = false;
    h->groupStart = h->groupEnd = h->cursor = rows;
    return 0;
  }
  if (!h->beforeFirst && !h->notSorted && CompareKeys(*h, start, *h, h->groupStart) < 0) {
    // Logged as the host's status 1/20 with its detail: the status message
    // the module may give for the same failure is then not repeated.
    Host::current().log("ERROR", 1, -HostStatusByOrder, ByOrderError(*h, start));
    return HostStatusByOrder;
  }
  int64_t end = start + 1;
  if (h->byColumns.empty()) {
    end = rows;
  } else {
    while (end < rows && CompareKeys(*h, end, *h, start) == 0) ++end;
  }
  h->beforeFirst = false;
  h->groupStart = start;
  h->groupEnd = end;
  h->cursor = start;
  h->header.currentObservation = nullptr;
  std::vector<std::pair<std::string, Cell>> by;
  for (int32_t column : h->byColumns) {
    const auto c = static_cast<size_t>(column);
    Cell cell;
    if (h->data->variables[c].type == HostNumeric) {
      cell.number = h->data->numbers[c][static_cast<size_t>(start)];
    } else {
      cell.kind = Cell::Text;
      cell.text = std::string(TrimmedText(h->data->texts[c][static_cast<size_t>(start)]));
    }
    by.emplace_back(h->data->variables[c].name, cell);
  }
  Host::current().output().setBy(std::move(by));
  return 1;
}

int32_t DsMatchSetup(void* reader, void* other) {
  Handle* h = AsHandle(reader);
  Handle* o = AsHandle(other);
  if (h == nullptr || o == nullptr || o->data == nullptr) return HostStatusFailure;
  std::string missing;
  if (!PrepareBy(o, &missing)) {
    Host::current().log("ERROR", 0, 0, "The BY variable " + missing + " is not in data set " + o->name + ".");
    return HostStatusNotFound;
  }
  return 0;
}

int32_t DsMatchGroup(void* reader, void* other) {
  GroupReader* g = AsGroupReader(reader);
  GroupReader* go = AsGroupReader(other);
  if (g != nullptr || go != nullptr) {
    if (g == nullptr || go == nullptr || g->current < 0) return HostStatusFailure;
    if (go->hasGroup.empty()) return 0;
    const auto k = static_cast<size_t>(g->current);
    return k < go->hasGroup.size() && go->hasGroup[k] ? 0 : HostStatusNotFound;
  }
  Handle* h = AsHandle(reader);
  Handle* o = AsHandle(other);
  if (h == nullptr || o == nullptr || h->data == nullptr || o->data == nullptr || h->beforeFirst) {
    return HostStatusFailure;
  }
  std::string missing;
  if (!PrepareBy(o, &missing)) return HostStatusNotFound;
  if (h->byColumns.empty()) {
    ResetReading(o);
    return 0;
  }
  if (h->groupStart >= h->data->rows) return HostStatusNotFound;
  for (int64_t r = 0; r < o->data->rows; ++r) {
    if (CompareKeys(*h, h->groupStart, *o, r) != 0) continue;
    int64_t end = r + 1;
    while (end < o->data->rows && CompareKeys(*h, h->groupStart, *o, end) == 0) ++end;
    o->beforeFirst = false;
    o->groupStart = r;
    o->groupEnd = end;
    o->cursor = r;
    o->header.currentObservation = nullptr;
    return 0;
  }
  return HostStatusNotFound;
}

int32_t DsInfo(void* dataSet, int32_t code, void* out) {
  Handle* h = AsHandle(dataSet);
  // An output writer answers for the data set it writes.
  if (const Writer* w = h == nullptr ? AsWriter(dataSet) : nullptr) h = w->target;
  if (h == nullptr || out == nullptr) return HostStatusFailure;
  switch (code) {
    case 2:
    case 3: {
      const int64_t rows = h->data != nullptr ? h->data->rows : 0;
      std::memcpy(out, &rows, sizeof rows);
      return 0;
    }
    case 22: {
      const int64_t number = h->observation.row >= 0 ? h->observation.row + 1 : 0;
      std::memcpy(out, &number, sizeof number);
      return 0;
    }
    case 12: {
      char* text = static_cast<char*>(out);
      std::snprintf(text, 64, "%s", h->name.c_str());
      return 0;
    }
    case 95:
    case 97: {
      const auto n = static_cast<int32_t>(h->data != nullptr ? h->data->variables.size() : 0);
      std::memcpy(out, &n, sizeof n);
      return 0;
    }
    case 35:
    case 40: {
      const int32_t zero = 0;
      std::memcpy(out, &zero, sizeof zero);
      return 0;
    }
    default:
      return HostStatusNotFound;
  }
}

int32_t DsVarCount(void* dataSet, int32_t* count) {
  Handle* h = AsHandle(dataSet);
  if (h == nullptr || h->data == nullptr) return HostStatusFailure;
  *count = static_cast<int32_t>(h->data->variables.size());
  return 0;
}

int32_t DsOpenRead(void* dataSet) {
  Handle* h = AsHandle(dataSet);
  if (h == nullptr || h->data == nullptr) return HostStatusFailure;
  Refresh(h);
  ResetReading(h);
  return 0;
}

void* DsMakeHandle(const HostDataSetNameRecord* record) {
  if (record == nullptr || record->memberLength <= 0 || record->memberLength > 32) return nullptr;
  std::string library(record->library, sizeof record->library);
  library.erase(library.find_last_not_of(' ') + 1);
  const std::string member(record->member, static_cast<size_t>(record->memberLength));
  if (!IsValidName(library) || !IsValidName(member)) return nullptr;
  return NewHandle(Upper(library) + "." + Upper(member));
}

constexpr int32_t kHostMessages = 1;
constexpr int32_t MsgHostNamedOutput = 200;  // the data set's LIB.MEMBER

// Defined below with the writers.
Handle* MakeHostNamedOutput();

// A null handle asks for an output data set that the host names itself.
int32_t DsCreateOut(void* handle, int32_t, int32_t, void** writer) {
  if (writer == nullptr) return HostStatusFailure;
  Handle* h = handle == nullptr ? MakeHostNamedOutput() : AsHandle(handle);
  if (h == nullptr) return HostStatusFailure;
  auto w = std::make_unique<Writer>();
  w->target = h;
  *writer = w.get();
  StepData().writers.push_back(std::move(w));
  return 0;
}

int32_t DsCopyVars(void* writer, void* source, const int32_t* numbers, int32_t count, int32_t) {
  Writer* w = AsWriter(writer);
  Handle* s = AsHandle(source);
  if (w == nullptr || s == nullptr || s->data == nullptr || w->defined) return HostStatusFailure;
  const auto total = static_cast<int32_t>(s->data->variables.size());
  const int32_t n = numbers == nullptr ? total : count;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t number = numbers == nullptr ? i + 1 : numbers[i];
    if (number < 1 || number > total) return HostStatusNotFound;
    OutVar v;
    v.source = s;
    v.sourceColumn = number - 1;
    v.variable = s->data->variables[static_cast<size_t>(number - 1)];
    w->variables.push_back(v);
  }
  return 0;
}

void VarDescInit(HostVariableDescriptor* d, int32_t type, int32_t length, const char* name, int32_t nameLength,
                 const char* label, int32_t labelLength) {
  std::memset(d, 0, sizeof *d);
  std::memset(d->name, ' ', sizeof d->name);
  std::memset(d->formatName, ' ', sizeof d->formatName);
  std::memset(d->label, ' ', sizeof d->label);
  d->type = type;
  d->length = type == HostNumeric ? 8 : length;
  const size_t n = name != nullptr ? std::min<size_t>(static_cast<size_t>(std::max(nameLength, 0)), 32) : 0;
  if (n > 0) std::memcpy(d->name, name, n);
  d->nameLength = static_cast<int32_t>(n);
  const size_t l = label != nullptr ? std::min<size_t>(static_cast<size_t>(std::max(labelLength, 0)), 96) : 0;
  if (l > 0) std::memcpy(d->label, label, l);
  d->labelLength = static_cast<int32_t>(l);
}

int32_t DsAddVar(void* writer, const HostVariableDescriptor* d, int32_t, void* cell) {
  Writer* w = AsWriter(writer);
  if (w == nullptr || d == nullptr || cell == nullptr || w->defined) return HostStatusFailure;
  OutVar v;
  v.variable.name = std::string(d->name, static_cast<size_t>(std::clamp(d->nameLength, 0, 32)));
  v.variable.type = d->type;
  v.variable.length = d->type == HostNumeric ? 8 : d->length;
  v.variable.label = std::string(d->label, static_cast<size_t>(std::clamp(d->labelLength, 0, 96)));
  if (!IsValidName(v.variable.name) || (d->type != HostNumeric && d->type != HostCharacter) ||
      v.variable.length < 1) {
    return HostStatusFailure;
  }
  v.cell = cell;
  w->variables.push_back(v);
  return 0;
}

int32_t DsEndDefine(void* writer) {
  Writer* w = AsWriter(writer);
  if (w == nullptr || w->defined) return HostStatusFailure;
  auto ds = std::make_shared<DataSet>();
  const size_t dot = w->target->name.find('.');
  ds->library = w->target->name.substr(0, dot);
  ds->member = w->target->name.substr(dot + 1);
  for (size_t k = 0; k < w->variables.size(); ++k) {
    Variable v = w->variables[k].variable;
    if (ds->find(v.name) != 0) {
      Host::current().log("ERROR", 0, 0, "The variable " + v.name + " occurs twice in data set " + w->target->name + ".");
      return HostStatusRefused;
    }
    v.number = static_cast<int32_t>(k + 1);
    ds->variables.push_back(v);
  }
  ds->numbers.resize(ds->variables.size());
  ds->texts.resize(ds->variables.size());
  for (size_t k = 0; k < ds->variables.size(); ++k) {
    if (ds->variables[k].type != HostNumeric) ds->texts[k].setWidth(static_cast<size_t>(ds->variables[k].length));
  }
  w->building = ds;
  w->defined = true;
  if (w->target->persistent) {
    // Blocks of about 1 MB of values, of 256 to 65,536 rows.
    int64_t rowBytes = 1;
    for (const Variable& v : ds->variables) rowBytes += v.type == HostNumeric ? 8 : v.length;
    w->blockRows = std::clamp<int64_t>((int64_t{1} << 20) / rowBytes, 256, 65536);
  }
  return 0;
}

// The rows `w` holds go to the output's staged file, made (and its names'
// line written) at the first block; they are dropped when it cannot be
// made, the problem kept for the step's end.
void WriteHeldRows(Writer* w) {
  DataSet& ds = *w->building;
  if (!w->streamed) {
    w->streamed = true;
    const Handle& h = *w->target;
    w->staged = std::make_shared<StagedFile>(h.path, h.hostNamed ? StagedFile::NoReplace : StagedFile::Replace,
                                             StepData().guard.folderOf(h.name));
    if (h.hostNamed) w->staged->setNameChooser(WorkDataNameChooser(Host::current(), h.name));
    w->problem = w->staged->check(h.path);
    if (w->problem.empty() && w->staged->open(&w->problem)) WriteCsvHeader(ds, w->staged->stream());
  }
  if (w->problem.empty()) WriteCsvRows(ds, w->staged->stream());
  w->rowsWritten += ds.rows;
  for (std::vector<double>& column : ds.numbers) column.clear();
  for (TextColumn& column : ds.texts) column.clear();
  ds.rows = 0;
}

int32_t PutObservation(Writer* w) {
  DataSet& ds = *w->building;
  for (size_t k = 0; k < w->variables.size(); ++k) {
    const OutVar& v = w->variables[k];
    const bool numeric = v.variable.type == HostNumeric;
    if (v.cell != nullptr) {
      if (numeric) {
        double value;
        std::memcpy(&value, v.cell, sizeof value);
        ds.numbers[k].push_back(value);
      } else {
        ds.texts[k].push_back(std::string_view(static_cast<const char*>(v.cell), static_cast<size_t>(v.variable.length)));
      }
      continue;
    }
    const int64_t row = CurrentRow(v.source);
    if (row < 0) return HostStatusFailure;
    const auto c = static_cast<size_t>(v.sourceColumn);
    if (numeric) {
      ds.numbers[k].push_back(v.source->data->numbers[c][static_cast<size_t>(row)]);
    } else {
      ds.texts[k].push_back(v.source->data->texts[c][static_cast<size_t>(row)]);
    }
  }
  ++ds.rows;
  if (w->blockRows > 0 && ds.rows >= w->blockRows) WriteHeldRows(w);
  return 0;
}

// The output data set's name for a message: "the output data set WORK.X
// of OUTWEIGHTS=".
std::string OutputDescription(const Handle& h) {
  return "the output data set " + h.name + (h.option.empty() ? std::string() : " of " + h.option);
}

int32_t DsPutObs(void* writer) {
  Writer* w = AsWriter(writer);
  if (w == nullptr || !w->defined || w->closed) return HostStatusFailure;
  try {
    return PutObservation(w);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // The data set cannot be whole: it is dropped at once, which also gives
  // back the memory the ERROR and the step's end need.
  const int64_t rows = w->rowsWritten + w->building->rows;
  const size_t variables = w->building->variables.size();
  w->closed = true;
  w->building.reset();
  w->staged.reset();
  HostOutOfMemory("writing " + OutputDescription(*w->target) + " (" + std::to_string(variables) + " variables, at observation " +
                  std::to_string(rows + 1) + ")");
  return HostStatusFailure;
}

// The handle of an output data set that the host names itself because the
// step names none (qax/work_data_names.h); a NOTE names it. Null with an
// ERROR when no name can be had.
Handle* MakeHostNamedOutput() {
  Host& host = Host::current();
  std::string key, path, why;
  if (!ChooseWorkDataName(host, &key, &path, &why)) {
    host.log("ERROR", 0, 0, "The host cannot make a data set for an output that names none: " + why + ".");
    return nullptr;
  }
  host.libraries().markUsed(key);
  StepData().guard.noteWrite(key, path);
  Handle* h = NewHandle(key);
  h->persistent = true;
  h->hostNamed = true;
  h->path = path;
  HostArg name{};
  name.kind = HostArgText;
  name.text = h->name.c_str();
  name.length = static_cast<int32_t>(h->name.size());
  host.putMessage(kHostMessages, MsgHostNamedOutput, {name});
  return h;
}

// A closed output is readable at once from memory; the file of one that
// the step names (OUT=, OUTWEIGHTS=, ...) is written when the step ends
// with success, so that a step that fails later leaves the old file. One
// whose rows went to its staged file in blocks holds no data set in
// memory: the rows left are written at the step's end.
int32_t DsCloseOut(void* writer, uint32_t) {
  Writer* w = AsWriter(writer);
  if (w == nullptr || !w->defined || w->closed) return HostStatusFailure;
  w->closed = true;
  Handle* h = w->target;
  h->data = w->streamed ? nullptr : w->building;
  Refresh(h);
  w->pendingWrite = h->persistent;
  return 0;
}

int32_t DsDiscardOut(void* writer) {
  Writer* w = AsWriter(writer);
  if (w == nullptr || w->closed) return HostStatusFailure;
  w->closed = true;
  w->building.reset();
  w->staged.reset();
  return 0;
}

int32_t DsBindInit(void* dataSet, int32_t count, void** binding) {
  Handle* h = AsHandle(dataSet);
  if (h == nullptr || binding == nullptr || count < 0) return HostStatusFailure;
  auto b = std::make_unique<Binding>();
  b->handle = h;
  b->slots.reserve(static_cast<size_t>(count));
  *binding = b.get();
  StepData().bindings.push_back(std::move(b));
  return 0;
}

int32_t DsBindVar(void* binding, int32_t variable, int32_t offset, int32_t length, int32_t mode) {
  Binding* b = AsBinding(binding);
  if (b == nullptr || b->done || b->handle->data == nullptr) return HostStatusFailure;
  if (variable < 1 || variable > static_cast<int32_t>(b->handle->data->variables.size()) || offset < 0 || length < 1) {
    return HostStatusFailure;
  }
  b->slots.push_back({variable, offset, length, mode});
  b->resolvedFor = nullptr;
  return 0;
}

int32_t DsBindDone(void* binding) {
  Binding* b = AsBinding(binding);
  if (b == nullptr) return HostStatusFailure;
  b->done = true;
  return 0;
}

// False when a bound variable is not in the handle's current data set.
bool Resolve(Binding* b) {
  const DataSet& ds = *b->handle->data;
  b->copies.clear();
  b->transfers.clear();
  b->resolvedFor = nullptr;
  std::vector<std::pair<int64_t, int64_t>> spans;
  spans.reserve(b->slots.size());
  for (const Slot& s : b->slots) spans.emplace_back(s.offset, static_cast<int64_t>(s.offset) + s.length);
  std::sort(spans.begin(), spans.end());
  bool overlap = false;
  for (size_t i = 1; i < spans.size(); ++i) overlap = overlap || spans[i].first < spans[i - 1].second;
  const auto copied = [&](const Slot& s) {
    const auto c = static_cast<size_t>(s.variable - 1);
    return c < ds.variables.size() && ds.variables[c].type == HostNumeric && s.mode != BindFormatted &&
           s.length >= 8 && !overlap;
  };
  // Each plan holds exactly its entries: a binding of many variables keeps
  // its plan for the whole step.
  const auto copies = static_cast<size_t>(std::count_if(b->slots.begin(), b->slots.end(), copied));
  b->copies.reserve(copies);
  b->transfers.reserve(b->slots.size() - copies);
  for (const Slot& s : b->slots) {
    const auto c = static_cast<size_t>(s.variable - 1);
    if (c >= ds.variables.size()) return false;
    if (copied(s)) {
      b->copies.push_back({static_cast<size_t>(s.offset), ds.numbers[c].data()});
      continue;
    }
    Transfer t{};
    t.offset = static_cast<size_t>(s.offset);
    t.length = static_cast<size_t>(s.length);
    if (ds.variables[c].type == HostNumeric) {
      t.kind = s.mode == BindFormatted ? Transfer::FormattedNumber : Transfer::Number;
      t.numbers = ds.numbers[c].data();
    } else {
      t.kind = Transfer::Text;
      t.texts = &ds.texts[c];
      t.copied = std::min(ds.texts[c].width(), t.length);
    }
    b->transfers.push_back(std::move(t));
  }
  b->resolvedFor = b->handle->data;
  return true;
}

int32_t DsFetchBound(void* binding, void* rowBuffer) {
  Binding* b = AsBinding(binding);
  if (b == nullptr || !b->done || rowBuffer == nullptr) return HostStatusFailure;
  Handle* h = b->handle;
  const int64_t row = CurrentRow(h);
  if (row < 0 || h->data == nullptr || row >= h->data->rows) return HostStatusFailure;
  if (b->resolvedFor != h->data && !Resolve(b)) return HostStatusFailure;
  const auto r = static_cast<size_t>(row);
  char* base = static_cast<char*>(rowBuffer);
  for (const NumberCopy& c : b->copies) std::memcpy(base + c.offset, c.numbers + r, 8);
  for (Transfer& t : b->transfers) {
    char* slot = base + t.offset;
    switch (t.kind) {
      case Transfer::Number:
        std::memcpy(slot, &t.numbers[r], std::min<size_t>(8, t.length));
        break;
      case Transfer::FormattedNumber: {
        const uint64_t bits = Bits(t.numbers[r]);
        Rendered* e = t.recent != nullptr ? &t.recent[RenderedSlot(bits, t.recentBits)] : &t.only;
        if (e->length != kRenderedUnused && e->bits == bits) {
          std::memset(slot, ' ', t.length - e->length);
          std::memcpy(slot + (t.length - e->length), e->text, e->length);
          break;
        }
        const size_t n = RenderForField(true, t.numbers[r], nullptr, 0, slot, t.length);
        if (n > sizeof e->text) break;
        while (e->length != kRenderedUnused && t.recentBits < kRenderedBits) {
          GrowRendered(t, t.recent != nullptr ? t.recentBits + 1 : kRenderedFirstBits);
          e = &t.recent[RenderedSlot(bits, t.recentBits)];
        }
        e->bits = bits;
        e->length = static_cast<uint8_t>(n);
        std::memcpy(e->text, slot + (t.length - n), n);
        break;
      }
      case Transfer::Text:
        std::memcpy(slot, (*t.texts)[r].data(), t.copied);
        if (t.copied < t.length) std::memset(slot + t.copied, ' ', t.length - t.copied);
        break;
    }
  }
  return 0;
}

void DsBindFree(void* binding) {
  if (Binding* b = AsBinding(binding)) {
    // The record stays until the step ends (the module may bind it
    // again); its plan's memory goes now, so that a step of many BY
    // groups, each with its own bindings, does not keep every plan.
    std::vector<Slot>().swap(b->slots);
    std::vector<NumberCopy>().swap(b->copies);
    std::vector<Transfer>().swap(b->transfers);
    b->resolvedFor = nullptr;
    b->done = false;
  }
}

int32_t DsReadObs(HostReaderRequest* request) {
  if (request == nullptr) return HostStatusFailure;
  request->code = request->code == RequestRewind ? RequestRewind : RequestNext;
  const int32_t status = ReadRoutine(request);
  if (Handle* h = AsHandle(request->reader)) {
    h->header.deliveredObservation = request->observation;
    h->header.currentObservation = request->observation;
    if (status == 0 && request->observation != nullptr) ++h->header.observationsRead;
  }
  return status;
}

int32_t DsFindVar(void* dataSet, const char* name, int32_t length) {
  Handle* h = AsHandle(dataSet);
  if (h == nullptr || h->data == nullptr || name == nullptr || length <= 0) return 0;
  std::string n(name, static_cast<size_t>(length));
  n.erase(n.find_last_not_of(' ') + 1);
  return h->data->find(n);
}

const HostVariableDescriptor* GetVarInfo(void* dataSet, int32_t number) {
  Handle* h = AsHandle(dataSet);
  if (h == nullptr || number < 1 || number > static_cast<int32_t>(h->descriptors.size())) return nullptr;
  return &h->descriptors[static_cast<size_t>(number - 1)];
}

int32_t LoadVarFormats(void* dataSet, int32_t, const int32_t*, int32_t) {
  // CSV variables carry no formats: their formatted values are the default ones.
  return AsHandle(dataSet) != nullptr ? 0 : HostStatusFailure;
}

int32_t UtilDsBegin(void**, int32_t) { return 0; }
int32_t UtilDsEnd(void**, int32_t) { return 0; }

void DsReadError(const HostReaderRequest* request, int32_t status, int32_t severity) {
  Handle* h = request != nullptr ? AsHandle(request->reader) : nullptr;
  Host::current().log(severity >= 4 ? "ERROR" : "WARNING", 0, 0,
                      "A read of data set " + (h != nullptr ? h->name : std::string("(unknown)")) +
                          " failed with status " + std::to_string(status) + ".");
}

// What the host was doing when an allocation failed in a data-set service
// other than the writing of an observation (that one names its data set).
constexpr char kDataSetWork[] = "reading or defining a data set";
template <auto F>
constexpr auto Guard = &NoMemoryGuard<kDataSetWork, F>::call;

const HostDataSetLibVector kVector = {
    Guard<&DsPosition>,
    Guard<&DsNextGroup>,
    Guard<&DsMatchGroup>,
    Guard<&DsMatchSetup>,
    Guard<&DsInfo>,
    Guard<&DsVarCount>,
    Guard<&DsOpenRead>,
    Guard<&DsMakeHandle>,
    Guard<&DsCreateOut>,
    Guard<&DsCopyVars>,
    Guard<&VarDescInit>,
    Guard<&DsAddVar>,
    Guard<&DsEndDefine>,
    Guard<&DsPutObs>,
    Guard<&DsCloseOut>,
    Guard<&DsBindInit>,
    Guard<&DsBindVar>,
    Guard<&DsBindDone>,
    Guard<&DsFetchBound>,
    Guard<&DsBindFree>,
    Guard<&DsReadObs>,
    Guard<&DsFindVar>,
    Guard<&GetVarInfo>,
    Guard<&LoadVarFormats>,
    Guard<&UtilDsBegin>,
    Guard<&UtilDsEnd>,
    Guard<&DsReadError>,
    Guard<&DsDiscardOut>,
};

// The threads that read a CSV file: CPUCOUNT with THREADS on, else one.
int32_t ReadThreads(const Host& host) {
  const std::string threads = Upper(host.option("THREADS"));
  if (threads == "NOTHREADS" || threads == "0" || threads == "NO") return 1;
  int32_t count = 1;
  const std::string cpus = host.option("CPUCOUNT");
  std::from_chars(cpus.data(), cpus.data() + cpus.size(), count);
  return std::clamp(count, 1, 64);
}

}  // namespace

const HostDataSetLibVector* QaxDataSetLibVector() { return &kVector; }

void* OpenDataSetHandle(Host& host, const std::string& name, std::string* error, int32_t* code) {
  if (code != nullptr) *code = RcStatementError;
  host.libraries().setReading(CsvReading{ReadThreads(host)});
  bool read = false;
  auto ds = host.libraries().open(name, error, code, &read);
  if (ds == nullptr) return nullptr;
  if (read) {
    for (const std::string& note : ds->notes) host.log("NOTE", 0, 0, note);
  }
  const std::string key = ds->displayName();
  *error = StepData().guard.admitRead(key, ds->path);
  if (!error->empty()) return nullptr;
  Handle* h = NewHandle(key);
  h->data = ds;
  Refresh(h);
  ResetReading(h);
  return h;
}

void* MakeOutputHandle(Host& host, const std::string& name, std::string* error, const std::string& option) {
  std::string path, library, member;
  if (!host.libraries().pathFor(name, &path, &library, &member, error)) return nullptr;
  const std::string key = library + "." + member;
  *error = StepData().guard.admitWrite(key, path);
  if (!error->empty()) return nullptr;
  host.libraries().markUsed(key);
  Handle* h = NewHandle(key);
  h->persistent = true;
  h->path = path;
  h->option = option;
  return h;
}

std::shared_ptr<DataSet> DataSetOfHandle(void* handle) {
  Handle* h = AsHandle(handle);
  return h != nullptr ? h->data : nullptr;
}

int32_t CloseStepOutputs(int32_t stepCode) {
  std::vector<FinishedOutput> outputs;
  for (const std::unique_ptr<Writer>& w : StepData().writers) {
    if (!w->target->persistent || !w->defined || (w->closed && !w->pendingWrite)) continue;
    if (!w->closed) {
      if (stepCode <= RcWarning) {
        DsCloseOut(w.get(), 0);
      } else {
        DsDiscardOut(w.get());
      }
    }
    w->pendingWrite = false;
    const Handle& h = *w->target;
    FinishedOutput o;
    o.name = h.name;
    o.path = h.path;
    o.hostNamed = h.hostNamed;
    o.data = stepCode <= RcWarning ? h.data : nullptr;
    o.folder = StepData().guard.folderOf(h.name);
    if (w->streamed) {
      o.data = stepCode <= RcWarning ? w->building : nullptr;
      o.streamed = true;
      o.staged = std::move(w->staged);
      o.problem = w->problem;
      o.rowsWritten = w->rowsWritten;
    }
    outputs.push_back(std::move(o));
  }
  return WriteStepOutputs(outputs, stepCode);
}

void ReleaseStepDataSets() {
  StepData() = StepObjects();
}

}  // namespace qax
