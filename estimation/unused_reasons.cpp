// The reasons NOTEs of the observations a fit leaves out (see the header).
// The design contexts say only that an observation cannot be used, not for
// which variable, and a value that is not among the levels looks like a
// missing one to them: the values are read again as the data set holds
// them.
#include "estimation/unused_reasons.h"

#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/messages.h"
#include "estimation/estimation_messages.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"

namespace {

enum Role : int32_t { RoleModel, RoleClass, RoleWeight, RoleStrata, RoleCluster, RoleDomain };

const char* RoleName(int32_t role) {
  switch (role) {
    case RoleClass: return "CLASS";
    case RoleWeight: return "WEIGHT";
    case RoleStrata: return "STRATA";
    case RoleCluster: return "CLUSTER";
    case RoleDomain: return "DOMAIN";
    default: return "MODEL";
  }
}

struct Tallied {
  const HostVariableDescriptor* descriptor;
  int32_t role;
  int32_t offset;      // of its value in the bound row
  int64_t missing;
  int64_t zero;        // weights only
  int64_t negative;    // weights only
};

struct Tally {
  Tallied* entries;
  int32_t count;
  int32_t capacity;
  int32_t rowLength;
  uint8_t* taken;        // per variable number of the data set: added already
  int32_t variableCount;
};

// Adds a variable once (the first statement that names it keeps it).
void Add(Tally* t, const VariableRecord* v, int32_t role) {
  if (v == nullptr || v->descriptor == nullptr || t->count >= t->capacity) return;
  const int32_t number = v->descriptor->number;
  if (number < 1 || number > t->variableCount || t->taken[number - 1]) return;
  t->taken[number - 1] = 1;
  Tallied& e = t->entries[t->count++];
  e.descriptor = v->descriptor;
  e.role = role;
  e.offset = t->rowLength;
  const int32_t width = v->descriptor->type == HostNumeric ? 8 : (v->descriptor->length > 0 ? v->descriptor->length : 1);
  t->rowLength += (width + 7) / 8 * 8;
}

void AddDesign(Tally* t, const DesignContext* dc, int32_t role, bool missingIsLevel) {
  if (dc == nullptr || missingIsLevel) return;
  const ModelDescription* md = dc->modelDescription;
  for (uint32_t k = 0; k < md->classVarCount; ++k) Add(t, &md->classVars[k], role);
}

// Counts the reasons of the current observation, whose bound values are
// at `row`.
void Count(Tally* t, const char* row) {
  for (int32_t k = 0; k < t->count; ++k) {
    Tallied& e = t->entries[k];
    const char* slot = row + e.offset;
    if (e.descriptor->type == HostNumeric) {
      double value;
      std::memcpy(&value, slot, sizeof value);
      if (IsMissingValue(value)) {
        ++e.missing;
      } else if (e.role == RoleWeight && value == 0) {
        ++e.zero;
      } else if (e.role == RoleWeight && value < 0) {
        ++e.negative;
      }
      continue;
    }
    int32_t blank = 0;
    while (blank < e.descriptor->length && slot[blank] == ' ') ++blank;
    if (blank == e.descriptor->length) ++e.missing;
  }
}

// Reads the group through the binding; false on a failed read. The calls
// are checked by hand rather than through the readers' doors: the report
// is a note that a failed read leaves out without a message of its own,
// and its reading must not count the group's observations again.
bool ReadGroup(void* data, void* binding, char* row, Tally* t) {
  const HostDataSetLibVector* ds = DataSetLib();
  if (ds->DsPosition(data, 'b') < 0) return false;
  for (;;) {
    HostReaderRequest request{};
    request.reader = static_cast<HostReader*>(data);
    request.code = RequestNext;
    if (ds->DsReadObs(&request) < 0) return false;
    if (request.observation == nullptr) return true;
    if (ds->DsFetchBound(binding, row) < 0) return false;
    Count(t, row);
  }
}

}  // namespace

void ReportUnusedReasons(ProcedureContext* ctx, const DesignContext* model, const DesignContext* const secondary[3]) {
  const ModelDescription* md = model->modelDescription;
  int64_t capacity = static_cast<int64_t>(md->classVarCount) + md->covariateCount + model->analysisVarCount +
                     model->weightVarCount + 1;
  for (int32_t k = 0; k < 3; ++k) {
    if (secondary[k] != nullptr) capacity += secondary[k]->modelDescription->classVarCount;
  }
  HostAllocator* pool = ctx->workPool;
  const HostDataSetLibVector* ds = DataSetLib();
  void* data = AnalysisData(ctx);
  Tally t{};
  t.variableCount = DataSetVariableCount(data);
  if (t.variableCount <= 0) return;
  t.entries = static_cast<Tallied*>(TakeBlock(pool, capacity * static_cast<int64_t>(sizeof(Tallied))));
  t.taken = static_cast<uint8_t*>(TakeBlock(pool, t.variableCount));
  if (t.entries == nullptr || t.taken == nullptr) return;
  std::memset(t.entries, 0, static_cast<size_t>(capacity) * sizeof(Tallied));
  std::memset(t.taken, 0, static_cast<size_t>(t.variableCount));
  t.capacity = static_cast<int32_t>(capacity);
  for (uint32_t a = 0; a < model->analysisVarCount; ++a) Add(&t, &model->analysisVars[a], RoleModel);
  for (uint32_t k = 0; k < md->covariateCount; ++k) Add(&t, &md->covariates[k], RoleModel);
  if (!ctx->missingAsLevel) {
    for (uint32_t k = 0; k < md->classVarCount; ++k) Add(&t, &md->classVars[k], RoleClass);
  }
  const int32_t weights = model->weightVars != nullptr ? (model->weightVarCount > 0 ? model->weightVarCount : 1) : 0;
  for (int32_t k = 0; k < weights; ++k) Add(&t, &model->weightVars[k], RoleWeight);
  AddDesign(&t, secondary[0], RoleStrata, ctx->missingAsLevel);
  AddDesign(&t, secondary[1], RoleCluster, ctx->missingAsLevel);
  AddDesign(&t, secondary[2], RoleDomain, ctx->missingAsLevel);
  if (t.count == 0) return;

  auto* row = static_cast<char*>(TakeBlock(pool, t.rowLength));
  void* binding = nullptr;
  // The binding's calls are checked by hand, as ReadGroup's are: a call
  // that fails leaves the NOTEs of the reasons out, without a message or a
  // code.
  if (row == nullptr || ds->DsBindInit(data, t.count, &binding) < 0 || binding == nullptr) return;
  bool bound = true;
  for (int32_t k = 0; k < t.count && bound; ++k) {
    const Tallied& e = t.entries[k];
    const int32_t length = e.descriptor->type == HostNumeric ? 8 : e.descriptor->length;
    bound = ds->DsBindVar(binding, e.descriptor->number, e.offset, length, BindInternal) >= 0;
  }
  const bool read = bound && ds->DsBindDone(binding) >= 0 && ReadGroup(data, binding, row, &t);
  ds->DsBindFree(binding);
  if (!read) return;

  for (int32_t k = 0; k < t.count; ++k) {
    const Tallied& e = t.entries[k];
    const HostArg name = ArgText(e.descriptor->name, e.descriptor->nameLength);
    if (e.missing > 0) {
      const char* role = RoleName(e.role);
      HostPutMessage(MsgGroupProcedure, MsgDroppedMissing, ArgText(role, static_cast<int32_t>(std::strlen(role))),
                     name, ArgInt(e.missing));
    }
    if (e.zero > 0) HostPutMessage(MsgGroupProcedure, MsgDroppedZero, name, ArgInt(e.zero));
    if (e.negative > 0) HostPutMessage(MsgGroupProcedure, MsgDroppedNegative, name, ArgInt(e.negative));
  }
}
