// The output data sets of the data-set services: writers defined by the
// module, their observations, blocks that go to a staged file, and the
// step's outputs written or dropped when it ends.

#include <algorithm>
#include <cstring>

#include "qax/csv_writer.h"
#include "qax/dataset_objects.h"
#include "qax/dataset_services.h"
#include "qax/host.h"
#include "qax/no_memory.h"
#include "qax/program.h"
#include "qax/staged_file.h"
#include "qax/step_outputs.h"
#include "qax/work_data_names.h"

namespace qax::step_data {

namespace {

constexpr int32_t kHostMessages = 1;
constexpr int32_t MsgHostNamedOutput = 200;  // the data set's LIB.MEMBER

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

}  // namespace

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

}  // namespace qax::step_data

namespace qax {

int32_t CloseStepOutputs(int32_t stepCode) {
  std::vector<FinishedOutput> outputs;
  for (const std::unique_ptr<step_data::Writer>& w : step_data::StepData().writers) {
    if (!w->target->persistent || !w->defined || (w->closed && !w->pendingWrite)) continue;
    if (!w->closed) {
      if (stepCode <= RcWarning) {
        step_data::DsCloseOut(w.get(), 0);
      } else {
        step_data::DsDiscardOut(w.get());
      }
    }
    w->pendingWrite = false;
    const step_data::Handle& h = *w->target;
    FinishedOutput o;
    o.name = h.name;
    o.path = h.path;
    o.hostNamed = h.hostNamed;
    o.data = stepCode <= RcWarning ? h.data : nullptr;
    o.folder = step_data::StepData().guard.folderOf(h.name);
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

}  // namespace qax
