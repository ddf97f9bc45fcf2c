// The input utility data set: variable table, usability checks, the copy
// itself and the re-matching of the statement lists to the copy.
#include "frame/input_copy.h"

#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/messages.h"
#include "common/missing_value_codes.h"
#include "common/statement_options.h"
#include "host/module_access.h"

namespace {

constexpr int32_t MsgNoModel = 150;
constexpr int32_t MsgInputUnreadable = 36;
constexpr int32_t MsgCharacterVariable = 1130;
constexpr int32_t MsgCharacterWeight = 31;
constexpr int32_t MsgAllDroppedWeight = 2040;
constexpr int32_t MsgAllDropped = 2041;
constexpr int32_t MsgSomeDroppedWeight = 1150;
constexpr int32_t MsgSomeDropped = 1151;
constexpr int32_t MsgDroppedMissing = 1153;   // statement, variable, count
constexpr int32_t MsgDroppedNegative = 1154;  // variable, count
constexpr int32_t MsgDroppedZero = 1155;      // variable, count
constexpr int32_t MsgNotInCopy = 45;
constexpr int32_t MsgCopyNotMatched = 170;
constexpr int32_t MsgCopyNotWritten = 9150;


// Variable lists of an EFFECT statement: its variables, MM WEIGHT=, LAG
// WITHIN=, PERIOD= and DESIGNROLE=.
constexpr int32_t kEffectStatementLists[] = {2, 3, 21, 22, 23};
constexpr int32_t kEffectListsPerStatement = sizeof kEffectStatementLists / sizeof kEffectStatementLists[0];

// Lists in the order the copy reads them.
enum CopyList : int32_t {
  ListBy,
  ListEffects,
  ListClass,
  ListCluster,
  ListStrata,
  ListWeight,
  ListRepWeights,
  ListDomain,
  ListDependents,
  ListCount
};

struct CopyListSpec {
  int32_t entry;  // -1: the MODEL record's dependents
  int32_t message;
  uint8_t markLong;
};
constexpr CopyListSpec kLists[ListCount] = {
    {ProcEntryBy, 38, 0},         {ProcEntryEffects, 39, 0}, {ProcEntryClass, 41, 1},      {ProcEntryCluster, 32, 1},
    {ProcEntryStrata, 42, 1},     {ProcEntryWeight, 30, 0},  {ProcEntryRepWeights, 311, 0}, {ProcEntryDomain, 43, 1},
    {-1, 35, 0},
};

struct CopyListState {
  OptionEntry* entry;
  int32_t* numbers;
  int32_t* indexes;
  int32_t count;
};

// What the copy has made so far, for the one exit path.
struct CopyState {
  VariableTable table;
  char* row;
  CopyListState lists[ListCount];
  // The lists of the EFFECT statements: copied so that a constructed effect
  // finds its variables in the copy, never checked for unusable values
  // (the analysis of a constructed effect decides which values it can use).
  CopyListState* effectLists;
  int32_t effectListCount;
  void* copy;
  void* writer;
  void* binding;
  uint8_t utilityBegun;
  uint8_t copyClosed;
  // Per table entry, over the observations left out: how many have a
  // missing value of it, a weight of 0 and a negative weight; and the list
  // whose statement names it in the NOTEs (the first in check order).
  int64_t* missingCounts;
  int64_t* zeroCounts;
  int64_t* negativeCounts;
  int32_t* roles;
};

void* AllocateBlock(int64_t size, uint32_t flags) {
  return AllocateReported(MainAllocator(), size, flags);
}

// The code of a block of AllocateBlock that could not be had: its shortage
// has been reported.
int32_t NoMemory() { return RcNoMemory; }

OptionEntry* ListEntryOf(StatementRecord* record, int32_t entry) {
  if (record == nullptr || record->options == nullptr) return nullptr;
  OptionEntry* e = &record->options[entry];
  return e->kind == OptionVariableList ? e : nullptr;
}

// A copy of a list's numbers in a block of the main allocator; null for an
// empty list.
int32_t CopyNumbers(const CopyListState& list, int32_t** out) {
  *out = nullptr;
  if (list.count <= 0) return 0;
  auto* numbers = static_cast<int32_t*>(AllocateBlock(int64_t{4} * list.count, AllocArray));
  if (numbers == nullptr) return NoMemory();
  std::memcpy(numbers, list.numbers, sizeof(int32_t) * static_cast<size_t>(list.count));
  *out = numbers;
  return 0;
}

// The copy's failed host calls: the host's message for the status, then
// the copy's own; a failure to write the copy is 1012, one to read or bind
// the input (or to end the copy's bracket) 1008.
constexpr CallFailure kCopyNotWritten = {RcOutputFailure, ReportStatus, MsgCopyNotWritten};
constexpr CallFailure kCopyNotRead = {RcDataError, ReportStatus, MsgCopyNotWritten};
// The calls whose failure the copy's message names alone.
constexpr CallFailure kInputUnreadable = {RcDataError, ReportQuiet, MsgInputUnreadable};
constexpr CallFailure kCopyNotBegun = {RcDataError, ReportQuiet, MsgCopyNotWritten};
constexpr CallFailure kCopyNotMatched = {RcAbandonGroup, ReportQuiet, MsgCopyNotMatched};

bool IsEffectStatement(const StatementRecord* r) {
  return std::memcmp(r->name, "EFFECT ", 7) == 0;
}

int32_t BuildEffectStatementLists(ProcedureContext* ctx, CopyState* s) {
  auto* proc = static_cast<StatementRecord*>(ctx->statementList);
  int32_t statements = 0;
  for (StatementRecord* r = proc->next; r != nullptr; r = r->next) statements += IsEffectStatement(r) ? 1 : 0;
  if (statements == 0) return 0;
  const int64_t bytes = int64_t{statements} * kEffectListsPerStatement * static_cast<int64_t>(sizeof(CopyListState));
  s->effectLists = static_cast<CopyListState*>(AllocateBlock(bytes, AllocZeroed));
  if (s->effectLists == nullptr) return NoMemory();
  for (StatementRecord* r = proc->next; r != nullptr; r = r->next) {
    if (!IsEffectStatement(r)) continue;
    for (int32_t entry : kEffectStatementLists) {
      CopyListState& list = s->effectLists[s->effectListCount++];
      list.entry = ListEntryOf(r, entry);
      const int32_t rc = BuildVariableList(ctx->inputDataSet, list.entry, &s->table, &list.numbers, &list.count,
                                           &list.indexes, kLists[ListEffects].message);
      if (rc > 4) return rc;
    }
  }
  return 0;
}

// Gives every entry of the complete table a copy of the data set's
// descriptor of its variable, all of them in one block.
int32_t DescribeVariableTable(void* dataSet, VariableTable* table) {
  if (table->count == 0) return 0;
  table->descriptors = static_cast<HostVariableDescriptor*>(
      AllocateBlock(int64_t{table->count} * static_cast<int64_t>(sizeof(HostVariableDescriptor)), AllocArray));
  if (table->descriptors == nullptr) return NoMemory();
  for (int32_t i = 0; i < table->count; ++i) {
    VariableListEntry& e = table->entries[i];
    const HostVariableDescriptor* info = DataSetLib()->GetVarInfo(dataSet, e.number);
    if (info == nullptr) {
      HostPutMessage(MsgGroupProcedure, MsgInputUnreadable);
      return RcDataError;
    }
    std::memcpy(&table->descriptors[i], info, sizeof *info);
    e.descriptor = &table->descriptors[i];
  }
  return 0;
}

int32_t BuildTable(ProcedureContext* ctx, CopyState* s) {
  auto* proc = static_cast<StatementRecord*>(ctx->statementList);
  auto* model = static_cast<StatementRecord*>(ctx->modelStatement);
  int32_t variableCount = 0;
  int32_t status = DataSetLib()->DsVarCount(ctx->inputDataSet, &variableCount);
  if (status >= 0) status = DataSetLib()->DsOpenRead(ctx->inputDataSet);
  const int32_t opened = HostCallCode(status, kInputUnreadable);
  if (opened != RcSuccess) return opened;
  const int64_t capacity = variableCount > 0 ? variableCount : 1;
  s->table.capacity = static_cast<int32_t>(capacity);
  s->table.entries = static_cast<VariableListEntry*>(
      AllocateBlock(capacity * static_cast<int64_t>(sizeof(VariableListEntry)), AllocZeroed));
  s->table.positions = static_cast<int32_t*>(AllocateBlock(capacity * 4, AllocZeroed));
  if (s->table.entries == nullptr || s->table.positions == nullptr) return NoMemory();

  for (int32_t k = 0; k < ListCount; ++k) {
    CopyListState& list = s->lists[k];
    list.entry = kLists[k].entry < 0 ? ListEntryOf(model, ModelEntryDependents) : ListEntryOf(proc, kLists[k].entry);
    const int32_t rc = BuildVariableList(ctx->inputDataSet, list.entry, &s->table, &list.numbers, &list.count,
                                         &list.indexes, kLists[k].message);
    if (rc > 4) return rc;
    int32_t copied = 0;
    if (k == ListEffects) copied = CopyNumbers(list, &ctx->effectVariableNumbers);
    if (k == ListClass) copied = CopyNumbers(list, &ctx->classNumbers);
    if (k == ListDependents) copied = CopyNumbers(list, &ctx->responseNumbers);
    if (copied > 4) return copied;
  }
  int32_t rc = BuildEffectStatementLists(ctx, s);
  if (rc > 4) return rc;
  rc = DescribeVariableTable(ctx->inputDataSet, &s->table);
  if (rc > 4) return rc;
  if (s->table.count == 0) {
    HostPutMessage(MsgGroupProcedure, MsgInputUnreadable);
    return RcDataError;
  }
  return 0;
}

int32_t DefineCopy(ProcedureContext* ctx, CopyState* s) {
  const HostDataSetLibVector* ds = DataSetLib();
  HostDataSetNameRecord name{};
  std::memcpy(name.library, "WORK    ", 8);
  name.memberLength = 7;
  std::memcpy(name.member, "KOVLATT", 7);
  name.kind = 2;
  name.version = -1;
  s->copy = ds->DsMakeHandle(&name);
  int32_t rc = HostCallCode(MadeStatus(0, s->copy), kCopyNotWritten);
  if (rc != RcSuccess) return rc;

  int32_t status = ds->DsCreateOut(s->copy, s->table.count, 0, &s->writer);
  rc = HostCallCode(MadeStatus(status, s->writer), kCopyNotWritten);
  if (rc != RcSuccess) {
    s->writer = nullptr;
    return rc;
  }
  int32_t* numbers = static_cast<int32_t*>(AllocateBlock(int64_t{4} * s->table.count, AllocArray));
  if (numbers == nullptr) return NoMemory();
  for (int32_t i = 0; i < s->table.count; ++i) numbers[i] = s->table.entries[i].number;
  status = ds->DsCopyVars(s->writer, ctx->inputDataSet, numbers, s->table.count, 0);
  AllocatorFree(MainAllocator(), numbers, -1);
  rc = HostCallCode(status, kCopyNotWritten);
  if (rc == RcSuccess) rc = HostCallCode(ds->DsEndDefine(s->writer), kCopyNotWritten);
  if (rc != RcSuccess) return rc;

  s->row = static_cast<char*>(AllocateBlock(s->table.rowLength, AllocShort));
  if (s->row == nullptr) return NoMemory();
  status = ds->DsBindInit(ctx->inputDataSet, s->table.count, &s->binding);
  rc = HostCallCode(MadeStatus(status, s->binding), kCopyNotRead);
  if (rc != RcSuccess) {
    s->binding = nullptr;
    return rc;
  }
  for (int32_t i = 0; i < s->table.count && rc == RcSuccess; ++i) {
    const VariableListEntry& e = s->table.entries[i];
    const int32_t length = e.descriptor->type == HostNumeric ? 8 : e.descriptor->length;
    rc = HostCallCode(ds->DsBindVar(s->binding, e.number, e.offset, length, BindInternal), kCopyNotRead);
  }
  if (rc == RcSuccess) rc = HostCallCode(ds->DsBindDone(s->binding), kCopyNotRead);
  return rc;
}

// The lists whose values decide whether an observation is used, in the
// order they are checked.
struct Check {
  int32_t list;
  uint8_t characterIsError;
  uint8_t positiveRequired;
};
constexpr Check kChecks[] = {
    {ListClass, 0, 0},   {ListCluster, 0, 0},    {ListStrata, 0, 0}, {ListDomain, 0, 0},
    {ListEffects, 1, 0}, {ListDependents, 1, 0}, {ListWeight, 0, 1},
};

// 1 drops the current observation, 0 keeps it; an error goes to *rc.
int32_t ObservationUnusable(const CopyState* s, int32_t* rc) {
  for (const Check& c : kChecks) {
    const CopyListState& list = s->lists[c.list];
    if (HasUnusableValue(list.count, list.indexes, s->table.entries, s->row, c.characterIsError, 0, c.positiveRequired, rc)) {
      return 1;
    }
  }
  return 0;
}

// The statement that names a list's variables, for the NOTEs.
const char* RoleName(int32_t list) {
  switch (list) {
    case ListClass: return "CLASS";
    case ListCluster: return "CLUSTER";
    case ListStrata: return "STRATA";
    case ListDomain: return "DOMAIN";
    case ListWeight: return "WEIGHT";
    default: return "MODEL";
  }
}

// Adds the reasons of an observation that is left out to the counts: every
// variable of the checked lists whose value is missing (once, though two
// lists name it), and a weight of 0 or below apart. Gives no message: the
// check that left the observation out gave any.
void TallyUnusableValues(CopyState* s, int64_t observation, int64_t* stamps) {
  for (const Check& c : kChecks) {
    const CopyListState& list = s->lists[c.list];
    for (int32_t i = 0; i < list.count; ++i) {
      const int32_t index = list.indexes[i];
      if (index < 0 || stamps[index] == observation) continue;
      const VariableListEntry& e = s->table.entries[index];
      const char* slot = s->row + e.offset;
      bool missing = false;
      if (e.descriptor->type == HostNumeric) {
        double value;
        std::memcpy(&value, slot, sizeof value);
        missing = IsMissingValue(value);
        if (!missing && c.positiveRequired && value == 0) ++s->zeroCounts[index];
        if (!missing && c.positiveRequired && value < 0) ++s->negativeCounts[index];
        if (!missing && c.positiveRequired && value <= 0) stamps[index] = observation;
      } else {
        int32_t k = 0;
        while (k < e.descriptor->length && slot[k] == ' ') ++k;
        missing = k == e.descriptor->length;
      }
      if (missing) {
        ++s->missingCounts[index];
        stamps[index] = observation;
      }
    }
  }
}

// The NOTEs after the one of the observations left out: each variable with
// the count of those that miss it, and the weights of 0 and the negative
// ones apart, in table order.
void ReportUnusableValues(const CopyState* s) {
  for (int32_t index = 0; index < s->table.count; ++index) {
    const HostVariableDescriptor* d = s->table.entries[index].descriptor;
    const HostArg name = ArgText(d->name, d->nameLength);
    if (s->missingCounts[index] > 0) {
      const char* role = RoleName(s->roles[index]);
      HostPutMessage(MsgGroupProcedure, MsgDroppedMissing, ArgText(role, static_cast<int32_t>(std::strlen(role))),
                     name, ArgInt(s->missingCounts[index]));
    }
    if (s->zeroCounts[index] > 0) HostPutMessage(MsgGroupProcedure, MsgDroppedZero, name, ArgInt(s->zeroCounts[index]));
    if (s->negativeCounts[index] > 0) {
      HostPutMessage(MsgGroupProcedure, MsgDroppedNegative, name, ArgInt(s->negativeCounts[index]));
    }
  }
}

int32_t FillRows(ProcedureContext* ctx, CopyState* s, int64_t* readCount, int64_t* droppedCount, int64_t* stamps);

int32_t FillCopy(ProcedureContext* ctx, CopyState* s) {
  int64_t read = 0;
  int64_t dropped = 0;
  const int64_t entries = s->table.count > 0 ? s->table.count : 1;
  s->missingCounts = static_cast<int64_t*>(AllocateBlock(8 * entries, AllocZeroed));
  s->zeroCounts = static_cast<int64_t*>(AllocateBlock(8 * entries, AllocZeroed));
  s->negativeCounts = static_cast<int64_t*>(AllocateBlock(8 * entries, AllocZeroed));
  s->roles = static_cast<int32_t*>(AllocateBlock(4 * entries, AllocZeroed));
  auto* stamps = static_cast<int64_t*>(AllocateBlock(8 * entries, AllocZeroed));
  if (s->missingCounts == nullptr || s->zeroCounts == nullptr || s->negativeCounts == nullptr ||
      s->roles == nullptr || stamps == nullptr) {
    if (stamps != nullptr) AllocatorFree(MainAllocator(), stamps, -1);
    return NoMemory();
  }
  for (int32_t index = 0; index < s->table.count; ++index) s->roles[index] = -1;
  for (const Check& c : kChecks) {
    const CopyListState& list = s->lists[c.list];
    for (int32_t i = 0; i < list.count; ++i) {
      if (list.indexes[i] >= 0 && s->roles[list.indexes[i]] < 0) s->roles[list.indexes[i]] = c.list;
    }
  }
  const int32_t filled = FillRows(ctx, s, &read, &dropped, stamps);
  AllocatorFree(MainAllocator(), stamps, -1);
  if (filled != 0) return filled;

  const bool weighted = s->lists[ListWeight].count > 0;
  const HostArg name = ArgText(ctx->inputName.text, ctx->inputName.length);
  if (read == 0) {
    HostPutMessage(MsgGroupProcedure, MsgNoObservationsInInput, name);
    return RcDataError;
  }
  if (dropped == read) {
    HostPutMessage(MsgGroupProcedure, weighted ? MsgAllDroppedWeight : MsgAllDropped);
    ReportUnusableValues(s);
    return RcDataError;
  }
  if (dropped > 0) {
    HostPutMessage(MsgGroupProcedure, weighted ? MsgSomeDroppedWeight : MsgSomeDropped, name, ArgInt(read),
                   ArgInt(dropped));
    ReportUnusableValues(s);
  }
  return 0;
}

// Copies the usable observations of every BY group, counting those read
// and those left out (with their reasons). 0, or the failure code.
int32_t FillRows(ProcedureContext* ctx, CopyState* s, int64_t* readCount, int64_t* droppedCount, int64_t* stamps) {
  const HostDataSetLibVector* ds = DataSetLib();
  void* input = ctx->inputDataSet;
  int64_t& read = *readCount;
  int64_t& dropped = *droppedCount;
  int32_t rc = HostCallCode(ds->DsPosition(input, 'F'), kCopyNotRead);
  if (rc != RcSuccess) return rc;
  for (;;) {
    // The host's count of the groups started, or its failure.
    const int32_t group = ds->DsNextGroup(input);
    rc = HostCallCode(group, kCopyNotRead);
    if (rc != RcSuccess) return rc;
    if (group == 0) break;
    rc = HostCallCode(ds->DsPosition(input, 'B'), kCopyNotRead);
    if (rc != RcSuccess) return rc;
    for (;;) {
      HostReaderRequest request{};
      request.reader = static_cast<HostReader*>(input);
      request.code = RequestNext;
      rc = ObservationCallCode(ds->DsReadObs(&request), &request, kCopyNotRead);
      if (rc != RcSuccess) return rc;
      if (request.observation == nullptr) break;
      ++read;
      rc = HostCallCode(ds->DsFetchBound(s->binding, s->row), kCopyNotRead);
      if (rc != RcSuccess) return rc;
      if (ObservationUnusable(s, &rc)) {
        if (rc > 4) return rc;
        ++dropped;
        TallyUnusableValues(s, read, stamps);
        continue;
      }
      rc = HostCallCode(ds->DsPutObs(s->writer), kCopyNotWritten);
      if (rc != RcSuccess) return rc;
    }
  }
  return 0;
}

int32_t ReopenCopy(ProcedureContext* ctx, CopyState* s) {
  const HostDataSetLibVector* ds = DataSetLib();
  int32_t rc = HostCallCode(ds->DsCloseOut(s->writer, 0x800001u), kCopyNotWritten);
  if (rc != RcSuccess) return rc;
  s->copyClosed = 1;
  s->utilityBegun = 0;
  rc = HostCallCode(ZeroStatus(ds->UtilDsEnd(&ctx->utilityContext, 0)), kCopyNotRead);
  if (rc != RcSuccess) return rc;
  int32_t count = 0;
  int32_t status = ds->DsVarCount(s->copy, &count);
  if (status >= 0) status = ds->DsOpenRead(s->copy);
  rc = HostCallCode(status, kCopyNotRead);
  if (rc != RcSuccess) return rc;

  for (int32_t k = 0; k < ListCount; ++k) {
    CopyListState& list = s->lists[k];
    rc = RematchVariablesByName(s->copy, list.entry, list.indexes, s->table.entries, kLists[k].markLong);
    if (rc > 4) return rc;
  }
  for (int32_t k = 0; k < s->effectListCount; ++k) {
    CopyListState& list = s->effectLists[k];
    rc = RematchVariablesByName(s->copy, list.entry, list.indexes, s->table.entries, 0);
    if (rc > 4) return rc;
  }
  ctx->groupReader = s->copy;
  return HostCallCode(ds->DsMatchSetup(ctx->inputDataSet, s->copy), kCopyNotMatched);
}

int32_t MakeCopy(ProcedureContext* ctx, CopyState* s) {
  if (ctx->modelStatement == nullptr) {
    HostPutMessage(MsgGroupProcedure, MsgNoModel);
    return RcStructureError;
  }
  int32_t rc = BuildTable(ctx, s);
  if (rc > 4) return rc;
  rc = HostCallCode(ZeroStatus(DataSetLib()->UtilDsBegin(&ctx->utilityContext, 0)), kCopyNotBegun);
  if (rc != RcSuccess) return rc;
  s->utilityBegun = 1;
  if (ctx->directInput || ctx->noMcar) {
    ctx->groupReader = ctx->inputDataSet;
    ctx->directInput = 1;
    return 0;
  }
  rc = DefineCopy(ctx, s);
  if (rc > 4) return rc;
  rc = FillCopy(ctx, s);
  if (rc > 4) return rc;
  return ReopenCopy(ctx, s);
}

// Frees what the copy made in the main allocator: none of it outlives the
// copy (the statement lists keep copies of their numbers).
void ReleaseCopyState(CopyState* s) {
  HostAllocator* main = MainAllocator();
  const auto release = [main](void* block) {
    if (block != nullptr) AllocatorFree(main, block, -1);
  };
  for (CopyListState& list : s->lists) {
    release(list.numbers);
    release(list.indexes);
  }
  for (int32_t k = 0; k < s->effectListCount; ++k) {
    release(s->effectLists[k].numbers);
    release(s->effectLists[k].indexes);
  }
  release(s->effectLists);
  release(s->table.entries);
  release(s->table.positions);
  release(s->table.descriptors);
  release(s->row);
  release(s->missingCounts);
  release(s->zeroCounts);
  release(s->negativeCounts);
  release(s->roles);
}

}  // namespace

int32_t BuildVariableList(void* dataSet, const OptionEntry* list, VariableTable* table, int32_t** numbers,
                          int32_t* count, int32_t** indexes, int32_t messageNumber) {
  *numbers = nullptr;
  *indexes = nullptr;
  *count = 0;
  if (list == nullptr || list->kind != OptionVariableList || list->list.count <= 0) return 0;
  const int32_t n = list->list.count;
  const auto* listed = static_cast<const int32_t*>(list->data);
  auto* copied = static_cast<int32_t*>(AllocateBlock(int64_t{4} * n, AllocArray));
  auto* found = static_cast<int32_t*>(AllocateBlock(int64_t{4} * n, AllocArray));
  if (copied == nullptr || found == nullptr) return NoMemory();
  for (int32_t i = 0; i < n; ++i) {
    const int32_t number = listed[i];
    copied[i] = number;
    found[i] = -1;
    if (number == -1) continue;
    // Every entry's number was described by the data set, so lies in
    // 1..capacity; a number outside has no entry.
    const bool indexed = number >= 1 && number <= table->capacity;
    if (indexed && table->positions[number - 1] > 0) {
      found[i] = table->positions[number - 1] - 1;
      continue;
    }
    const HostVariableDescriptor* info = DataSetLib()->GetVarInfo(dataSet, number);
    if (info == nullptr || !indexed || table->count >= table->capacity) {
      HostPutMessage(MsgGroupProcedure, messageNumber, ArgInt(number));
      return RcDataError;
    }
    VariableListEntry& e = table->entries[table->count];
    e.number = number;
    e.descriptor = nullptr;
    e.offset = table->rowLength;
    e.longValue = 0;
    const int32_t width = info->type == HostNumeric ? 8 : (info->length > 0 ? info->length : 1);
    table->rowLength += (width + 7) / 8 * 8;
    found[i] = table->count++;
    table->positions[number - 1] = table->count;
  }
  *numbers = copied;
  *indexes = found;
  *count = n;
  return 0;
}

int32_t HasUnusableValue(int32_t count, const int32_t* indexes, const VariableListEntry* table, const char* row,
                         int32_t characterIsError, int32_t characterForbidden, int32_t positiveRequired,
                         int32_t* returnCode) {
  for (int32_t i = 0; i < count; ++i) {
    if (indexes[i] < 0) continue;
    const VariableListEntry& e = table[indexes[i]];
    const char* slot = row + e.offset;
    if (e.descriptor->type == HostNumeric) {
      double value;
      std::memcpy(&value, slot, sizeof value);
      if (IsMissingValue(value) || (positiveRequired && value <= 0)) return 1;
      continue;
    }
    const HostArg name = ArgText(e.descriptor->name, e.descriptor->nameLength);
    if (characterIsError || characterForbidden) {
      HostPutMessage(MsgGroupProcedure, MsgCharacterVariable, name);
      *returnCode = RcOptionError;
      return 1;
    }
    if (positiveRequired) {
      HostPutMessage(MsgGroupProcedure, MsgCharacterWeight, name);
      *returnCode = RcOptionError;
      return 1;
    }
    int32_t k = 0;
    while (k < e.descriptor->length && slot[k] == ' ') ++k;
    if (k == e.descriptor->length) return 1;
  }
  return 0;
}

int32_t RematchVariablesByName(void* dataSet, OptionEntry* list, const int32_t* indexes, VariableListEntry* table,
                               int32_t markLong) {
  if (list == nullptr || list->kind != OptionVariableList || list->list.count <= 0) return 0;
  auto* numbers = static_cast<int32_t*>(list->data);
  for (int32_t i = 0; i < list->list.count; ++i) {
    if (indexes[i] < 0) continue;
    VariableListEntry& e = table[indexes[i]];
    const int32_t number = DataSetLib()->DsFindVar(dataSet, e.descriptor->name, e.descriptor->nameLength);
    if (number <= 0) {
      HostPutMessage(MsgGroupProcedure, MsgNotInCopy, ArgText(e.descriptor->name, e.descriptor->nameLength));
      return RcDataError;
    }
    numbers[i] = number;
    if (markLong && e.descriptor->type == HostCharacter && e.descriptor->length > 16) e.longValue = 1;
  }
  return 0;
}

int32_t CopyInputToUtilityFile(ProcedureContext* ctx) {
  CopyState s{};
  int32_t rc = MakeCopy(ctx, &s);
  const HostDataSetLibVector* ds = DataSetLib();
  if (s.binding != nullptr) ds->DsBindFree(s.binding);
  if (s.utilityBegun) {
    const int32_t status = ZeroStatus(ds->UtilDsEnd(&ctx->utilityContext, 0));
    // After a failure of the copy, that failure is the one reported.
    const int32_t ended = rc <= 4 ? HostCallCode(status, kCopyNotRead) : RcSuccess;
    if (ended != RcSuccess) rc = ended;
  }
  // A copy that was never closed holds part of the data at most: the host
  // drops it, and the analysis never sees it.
  if (rc > 4 && s.writer != nullptr && !s.copyClosed) ds->DsDiscardOut(s.writer);
  ReleaseCopyState(&s);
  if (rc > 4) {
    if (rc != RcAbandonGroup) ctx->groupReader = nullptr;
    ctx->returnCode = rc;
  }
  return rc;
}
