/*
 * Serves a module's requests to read data sets: it opens them as handles, walks them group by
 * group in BY order, delivers observations one at a time and answers questions about rows and
 * variables. The module calls through kVector, or through the read routine that a handle's header
 * points to. DsNextGroup and DsMatchGroup set groupStart, groupEnd and cursor, ReadRoutine moves
 * the cursor between them, and CurrentRow tells other services which row a handle stands on. A
 * handle needs its data attached before it can be read. Handles belong to StepData() and live
 * until ReleaseStepDataSets.
 */
#include "qax/dataset_services.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "qax/dataset_objects.h"
#include "qax/formats.h"
#include "qax/host.h"
#include "qax/no_memory.h"
#include "qax/program.h"

namespace qax::step_data {

namespace {

// Exponent bits that are all ones mean a NaN or an infinity, so infinities count as missing too
// and do not reach the ordinary comparison in CompareNumbers.
bool IsMissing(double v) { return (Bits(v) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull; }

// Rank of a missing value among the missing values: ._ first, then ., then
// .A to .Z; every missing value sorts below every number.
int MissingRank(double v) {
  // The code is the complement of bits 40 to 47: a stored byte 0xBE gives 0x41, 'A', hence rank 2,
  // and 'Z' gets 27. Whatever passes neither test below, infinities included, ranks 1 with the
  // standard missing value.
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
  // A value of blanks only becomes the empty text. The result is a view into the caller's bytes
  // and lasts no longer than they do.
  const size_t end = text.find_last_not_of(' ');
  return text.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

int CompareCell(const DataSet& ds, int32_t column, int64_t r1, const DataSet& other, int32_t otherColumn, int64_t r2) {
  const size_t c = static_cast<size_t>(column), oc = static_cast<size_t>(otherColumn);
  if (ds.variables[c].type == HostNumeric) {
    return CompareNumbers(ds.numbers[c][static_cast<size_t>(r1)], other.numbers[oc][static_cast<size_t>(r2)]);
  }
  // Trailing blanks do not count, so "AB" in a column of width 2 equals "AB" padded to width 8 in
  // another data set.
  const int order = TrimmedText(ds.texts[c][static_cast<size_t>(r1)])
                        .compare(TrimmedText(other.texts[oc][static_cast<size_t>(r2)]));
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Compares the BY key of row r1 of h with row r2 of other (same BY names).
int CompareKeys(const Handle& h, int64_t r1, const Handle& other, int64_t r2) {
  // The first variable that differs decides. The two byColumns lists are walked in step, so
  // PrepareBy must have run on both handles; the directions are taken from h. Without BY variables
  // all rows compare equal.
  for (size_t k = 0; k < h.byColumns.size(); ++k) {
    int c = CompareCell(*h.data, h.byColumns[k], r1, *other.data, other.byColumns[k], r2);
    // With descending order, 3 after 5 gives -1, turned into 1, and so counts as in order. Missing
    // values are turned round as well and come last.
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
    // For a value of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole text is erased.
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
  // `row` counts from 0 and the message from 1: row 7 is reported as observation 8 following
  // observation 7. The row before is read too, so `row` must be at least 1.
  return "Data set " + h.name + " is not sorted by the BY variables: observation " + std::to_string(row + 1) + " (" +
         KeyText(h, row) + ") follows observation " + std::to_string(row) + " (" + KeyText(h, row - 1) +
         "). Sort the data by " + order + ", or write BY" + statement +
         " NOTSORTED; to take each run of adjacent observations with the same BY values as a group.";
}

// Applies the step's BY statement to a handle. False when a BY variable is
// missing from the data set.
bool PrepareBy(Handle* h, std::string* missing) {
  h->byColumns.clear();
  h->byDescending.clear();
  const ByRequest& by = Host::current().by();
  h->notSorted = by.notSorted;
  for (const ByVariable& v : by.variables) {
    // find() numbers variables from 1 and gives 0 for none, while byColumns holds indexes from 0.
    // A handle without data counts as lacking the variable.
    const int32_t n = h->data != nullptr ? h->data->find(v.name) : 0;
    if (n == 0) {
      *missing = v.name;
      // Both lists are emptied together, since CompareKeys indexes them in parallel; half a BY key
      // would form wrong groups.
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
  // The missing name is dropped here: a handle that lacks a BY variable is left without BY columns
  // and is then read as one group.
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
  // Clearing beforeFirst also means that a later DsNextGroup starts from groupEnd, here the end of
  // the data, and finds no further group.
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
  // The end of the group is not an error: the status is 0 and the null observation tells the
  // module to stop.
  if (h->cursor >= h->groupEnd) {
    request->observation = nullptr;
    return 0;
  }
  // The handle has a single observation record, so each read overwrites the row that an earlier
  // returned pointer shows.
  h->observation.row = h->cursor++;
  request->observation = &h->observation;
  return 0;
}

const HostReaderRoutines kRoutines = {&ReadRoutine};

int32_t DsPosition(void* reader, int32_t where) {
  if (GroupReader* g = AsGroupReader(reader)) {
    if (where == 'F') g->current = -1;
    return 0;
  }
  Handle* h = AsHandle(reader);
  if (h == nullptr || h->data == nullptr) return HostStatusFailure;
  // 'F' goes back before the first group and applies the BY statement anew; 'B' only returns to
  // the start of the present group.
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

// Returns 1 when positioned on a group, 0 when there are no more, else an error status.
int32_t DsNextGroup(void* reader) {
  if (GroupReader* g = AsGroupReader(reader)) {
    // Tested before the end of the groups, so a failure can also follow the last one: with
    // groupCount 2 and failAtGroup 2, two groups are given and the third call fails. `current`
    // stays put, so further calls fail again.
    if (g->current + 1 == g->failAtGroup) return g->failStatus;
    if (g->current + 1 >= g->groupCount) return 0;
    ++g->current;
    return 1;
  }
  Handle* h = AsHandle(reader);
  if (h == nullptr || h->data == nullptr) return HostStatusFailure;
  const int64_t rows = h->data->rows;
  const int64_t start = h->beforeFirst ? 0 : h->groupEnd;
  // Without BY variables the whole data set was the one group, so a second call ends.
  if (!h->beforeFirst && h->byColumns.empty()) return 0;
  if (start >= rows) {
    h->beforeFirst = false;
    // An empty range at the end makes reads deliver nothing and lets DsMatchGroup see that no
    // group is current.
    h->groupStart = h->groupEnd = h->cursor = rows;
    return 0;
  }
  // All rows of the group just ended share one key, so comparing with its first row is as good as
  // comparing with the row before. Order is checked only as groups are reached: earlier groups
  // have been delivered by then, and the position is left unchanged.
  if (!h->beforeFirst && !h->notSorted && CompareKeys(*h, start, *h, h->groupStart) < 0) {
    // Logged as the host's status 1/20 with its detail: the status message
    // the module may give for the same failure is then not repeated.
    Host::current().log("ERROR", 1, -HostStatusByOrder, ByOrderError(*h, start));
    return HostStatusByOrder;
  }
  // The group is the run of rows whose key equals that of its first row. Keys 1, 1, 2 give rows 0
  // to 1, then row 2, then the end; `end` is one past the last row.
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
  // The first row stands for the group, as its BY values are equal throughout. Without BY
  // variables an empty list is handed over, in place of an earlier group's values.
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
  // DsMatchGroup prepares the BY columns again by itself; doing it here reports a missing variable
  // by name before any group is matched.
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
    // An empty hasGroup means that every group has its match; otherwise a group beyond the list's
    // end has none.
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
    // With no BY variables each group of `reader` is matched by the whole of `other`, read from
    // its top.
    ResetReading(o);
    return 0;
  }
  if (h->groupStart >= h->data->rows) return HostStatusNotFound;
  // The search starts at the top for each group, so `other` need not be sorted, but only the first
  // run of matching rows is taken. When none matches, its position stays as it was.
  for (int64_t r = 0; r < o->data->rows; ++r) {
    if (CompareKeys(*h, h->groupStart, *o, r) != 0) continue;
    int64_t end = r + 1;
    while (end < o->data->rows && CompareKeys(*h, h->groupStart, *o, end) == 0) ++end;
    // Must be cleared, or the next ReadRoutine would widen the group to the whole data set.
    o->beforeFirst = false;
    o->groupStart = r;
    o->groupEnd = end;
    o->cursor = r;
    o->header.currentObservation = nullptr;
    return 0;
  }
  return HostStatusNotFound;
}

// The room needed at `out` depends on the code: 8 bytes for 2, 3 and 22, 64 for 12, and 4 for 35,
// 40, 95 and 97. An unknown code leaves it untouched.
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
      // Rows count from 0 and the answer from 1, which leaves 0 to say that no observation has
      // been delivered yet.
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
  // The library name is a blank-padded field of fixed size, while the member name comes with its
  // length. The handle made has no data yet, so reading through it fails.
  std::string library(record->library, sizeof record->library);
  library.erase(library.find_last_not_of(' ') + 1);
  const std::string member(record->member, static_cast<size_t>(record->memberLength));
  if (!IsValidName(library) || !IsValidName(member)) return nullptr;
  return NewHandle(Upper(library) + "." + Upper(member));
}

int32_t DsReadObs(HostReaderRequest* request) {
  if (request == nullptr) return HostStatusFailure;
  // Any code but a rewind is taken as a request for the next observation, so ReadRoutine does not
  // refuse it.
  request->code = request->code == RequestRewind ? RequestRewind : RequestNext;
  const int32_t status = ReadRoutine(request);
  if (Handle* h = AsHandle(request->reader)) {
    // CurrentRow finds the row through these pointers, and so does DsFetchBound. A rewind or the
    // end of a group sets both to null and is not counted as a read.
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
  // Names may come padded with blanks. The result counts from 1, and 0 stands for an unknown name
  // as well as for bad arguments.
  n.erase(n.find_last_not_of(' ') + 1);
  return h->data->find(n);
}

const HostVariableDescriptor* GetVarInfo(void* dataSet, int32_t number) {
  Handle* h = AsHandle(dataSet);
  if (h == nullptr || number < 1 || number > static_cast<int32_t>(h->descriptors.size())) return nullptr;
  // Points into the handle's own list, so it holds only until Refresh rebuilds that list, as
  // DsOpenRead does.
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
// Each service gets a wrapper of its own, made at compile time, because the vector holds plain
// function pointers that carry no state.
template <auto F>
constexpr auto Guard = &NoMemoryGuard<kDataSetWork, F>::call;

// Filled by position, so the order must be that of the members of HostDataSetLibVector. Entries
// with like signatures, such as DsEndDefine and DsPutObs, could be swapped without a compile
// error.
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
  // A value that is not a number leaves count at 1. The clamp then turns 0 into 1 and 200 into 64.
  std::from_chars(cpus.data(), cpus.data() + cpus.size(), count);
  return std::clamp(count, 1, 64);
}

}  // namespace

StepObjects& StepData() {
  static StepObjects objects;
  return objects;
}

void Refresh(Handle* h) {
  h->descriptors.clear();
  if (h->data == nullptr) return;
  for (size_t k = 0; k < h->data->variables.size(); ++k) {
    h->descriptors.push_back(h->data->descriptor(static_cast<int32_t>(k + 1)));
  }
}

Handle* NewHandle(const std::string& name) {
  auto h = std::make_unique<Handle>();
  h->header = HostReader{};
  h->header.magic = kHandleMagic;
  h->header.routines = &kRoutines;
  h->name = name;
  h->observation.handle = h.get();
  Handle* raw = h.get();
  // The step owns the handle through a unique_ptr, so the raw pointer stays good while the list
  // grows.
  StepData().handles.push_back(std::move(h));
  return raw;
}

int64_t CurrentRow(Handle* h) {
  const void* obs = h->header.currentObservation != nullptr ? h->header.currentObservation
                                                            : h->header.deliveredObservation;
  if (obs == nullptr) return -1;
  const auto* ref = static_cast<const ObservationRef*>(obs);
  // An observation that belongs to another handle gives -1 rather than a row number that means
  // nothing here.
  return ref->handle == h ? ref->row : -1;
}

// --- the service vector -------------------------------------------------

}  // namespace qax::step_data

namespace qax {

const HostDataSetLibVector* QaxDataSetLibVector() { return &step_data::kVector; }

void* OpenDataSetHandle(Host& host, const std::string& name, std::string* error, int32_t* code) {
  if (code != nullptr) *code = RcStatementError;
  // Set before open(), which may read the file.
  host.libraries().setReading(CsvReading{step_data::ReadThreads(host)});
  bool read = false;
  auto ds = host.libraries().open(name, error, code, &read);
  if (ds == nullptr) return nullptr;
  if (read) {
    for (const std::string& note : ds->notes) host.log("NOTE", 0, 0, note);
  }
  const std::string key = ds->displayName();
  *error = step_data::StepData().guard.admitRead(key, ds->path);
  if (!error->empty()) return nullptr;
  step_data::Handle* h = step_data::NewHandle(key);
  // The data must be attached before the next two calls: Refresh describes its variables and
  // ResetReading looks up the BY variables in it.
  h->data = ds;
  step_data::Refresh(h);
  step_data::ResetReading(h);
  return h;
}

void* MakeOutputHandle(Host& host, const std::string& name, std::string* error, const std::string& option) {
  std::string path, library, member;
  if (!host.libraries().pathFor(name, &path, &library, &member, error)) return nullptr;
  const std::string key = library + "." + member;
  *error = step_data::StepData().guard.admitWrite(key, path);
  if (!error->empty()) return nullptr;
  // Marked only once the guard has admitted the write, so a refused output leaves no mark.
  host.libraries().markUsed(key);
  step_data::Handle* h = step_data::NewHandle(key);
  h->persistent = true;
  h->path = path;
  h->option = option;
  return h;
}

std::shared_ptr<DataSet> DataSetOfHandle(void* handle) {
  step_data::Handle* h = step_data::AsHandle(handle);
  // The caller shares ownership, so the data set outlives the release of the step's handles.
  return h != nullptr ? h->data : nullptr;
}

void ReleaseStepDataSets() {
  // Frees the step's handles, bindings and writers and starts a fresh guard. Pointers to them must
  // not be used afterwards, not even for the magic check, which reads the object itself.
  step_data::StepData() = step_data::StepObjects();
}

}  // namespace qax
