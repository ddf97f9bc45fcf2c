// The records behind the handles, bindings and writers of the data-set
// services (qax/dataset_services.h), shared by the files of the services:
// the readers and BY groups, the bindings, and the output data sets.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "qax/datasets.h"
#include "qax/output_guards.h"
#include "qax/staged_file.h"

namespace qax::step_data {

inline constexpr uint32_t kHandleMagic = 0x48444c31u;   // "HDL1"
inline constexpr uint32_t kBindingMagic = 0x42445431u;  // "BDT1"
inline constexpr uint32_t kWriterMagic = 0x57525431u;   // "WRT1"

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
inline constexpr uint8_t kRenderedUnused = 0xFF;
// The recent texts of a column: 4 slots at first, doubled while a new value
// finds its slot taken, up to 64 (a column of few values keeps a small table).
inline constexpr int kRenderedFirstBits = 2;
inline constexpr int kRenderedBits = 6;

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

inline Handle* AsHandle(void* object) {
  auto* h = static_cast<Handle*>(object);
  return h != nullptr && h->header.magic == kHandleMagic ? h : nullptr;
}
inline Binding* AsBinding(void* object) {
  auto* b = static_cast<Binding*>(object);
  return b != nullptr && b->magic == kBindingMagic ? b : nullptr;
}
inline Writer* AsWriter(void* object) {
  auto* w = static_cast<Writer*>(object);
  return w != nullptr && w->magic == kWriterMagic ? w : nullptr;
}

inline uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The step's handles, bindings and writers.
StepObjects& StepData();
// Describes the variables of the handle's data set anew.
void Refresh(Handle* h);
// A handle of the step on `name` (LIB.MEMBER), without data.
Handle* NewHandle(const std::string& name);
// The row of the handle's current observation, or -1.
int64_t CurrentRow(Handle* h);

// The services of the library's vector that are defined in the files of
// the bindings and of the writers.
int32_t DsBindInit(void* dataSet, int32_t count, void** binding);
int32_t DsBindVar(void* binding, int32_t variable, int32_t offset, int32_t length, int32_t mode);
int32_t DsBindDone(void* binding);
int32_t DsFetchBound(void* binding, void* rowBuffer);
void DsBindFree(void* binding);
// A null handle asks for an output data set that the host names itself.
int32_t DsCreateOut(void* handle, int32_t, int32_t, void** writer);
int32_t DsCopyVars(void* writer, void* source, const int32_t* numbers, int32_t count, int32_t);
void VarDescInit(HostVariableDescriptor* d, int32_t type, int32_t length, const char* name, int32_t nameLength,
                 const char* label, int32_t labelLength);
int32_t DsAddVar(void* writer, const HostVariableDescriptor* d, int32_t, void* cell);
int32_t DsEndDefine(void* writer);
int32_t DsPutObs(void* writer);
int32_t DsCloseOut(void* writer, uint32_t);
int32_t DsDiscardOut(void* writer);

}  // namespace qax::step_data
