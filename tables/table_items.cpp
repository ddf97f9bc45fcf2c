// The shared steps of the summary, strata, class-level and
// variance-estimation builders: blocks, the end of a data table, factoids,
// and the domain columns every data table of a domain level carries.
#include "tables/table_items.h"

#include "common/allocation.h"
#include "common/design_holders.h"
#include "common/fit_set.h"
#include "common/host_calls.h"
#include "common/return_codes.h"
#include "design/design_context.h"
#include "design/level_tables.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "tables/estimate_tables.h"

namespace {

// Display width of a number that has no format.
constexpr int32_t DefaultNumberWidth = 12;

// The format name is blank-padded, so a blank or NUL in its first position means that no name is
// set. Either a name or a positive width counts as a format.
bool HasFormat(const HostVariableDescriptor* d) {
  return d->formatWidth > 0 || (d->formatName[0] != ' ' && d->formatName[0] != '\0');
}

// The DOMAIN term of a domain level's fit, or null.
const ModelEffect* TermOfFit(const ProcedureContext* ctx, const FitRecord* fit) {
  // A null result covers a context without a DOMAIN design as well as a term number outside the
  // model's effects. Callers have to test it before they use the design, because DomainColumnWidth
  // and FillDomainCells dereference ctx->domainDesign without a check of their own.
  const DomainDesign* dd = ctx->domainDesign;
  if (dd == nullptr || dd->description == nullptr || fit->domainTerm < 0 ||
      static_cast<uint32_t>(fit->domainTerm) >= dd->description->modelEffectCount) {
    return nullptr;
  }
  return &dd->description->modelEffects[fit->domainTerm];
}

// The width of the domain column of variable j of `term`: at least the
// variable's length, its longest level text; 0 for a variable without
// levels. The set's widths when it has them (every level's tables take the
// same), else formed here.
int32_t DomainColumnWidth(const ProcedureContext* ctx, const FitRecord* fit, const ModelEffect* term, int32_t j) {
  const FitSet& set = ctx->fits;
  // The widths of all terms lie in one flat array, and termCellStart gives the place where a
  // term's run begins. With terms of 2 and 1 variables the starts are 0 and 2, so variable 0 of
  // the second term is read at index 2.
  if (set.termCellWidths != nullptr && fit->domainTerm < set.terms) {
    return set.termCellWidths[set.termCellStart[fit->domainTerm] + j];
  }
  return DomainVariableWidth(ctx->domainDesign->description, &ctx->domainDesign->description->classVars[term->classVarList[j]]);
}

}  // namespace

int32_t LevelTextWidth(const ModelDescription* md, const LevelTables* levels) {
  int32_t width = static_cast<int32_t>(levels->width);
  // A widest formatted width of 0 sets no cap. Texts stored 32 wide are read 8 wide when the
  // widest formatted value is 8, and the full 32 wide when it is 0.
  if (md->widestFormattedWidth > 0 && width > static_cast<int32_t>(md->widestFormattedWidth)) {
    width = static_cast<int32_t>(md->widestFormattedWidth);
  }
  return width;
}

int32_t LongestLevelText(const ModelDescription* md, const LevelTables* levels) {
  if (levels == nullptr) return 0;
  const int32_t width = LevelTextWidth(md, levels);
  int32_t longest = 0;
  for (uint32_t k = 0; k < levels->levelCount; ++k) {
    // Blanks are trimmed from the capped width backwards, so text beyond the cap never counts.
    // Levels "a" and "bcd" padded to 8 give 3, and a variable whose texts are all blank gives 0.
    const int32_t length = TrimmedLength(levels->texts[k], width);
    if (length > longest) longest = length;
  }
  return longest;
}

void* CreateDataObject(ProcedureContext* ctx, const char* name, int32_t labelNumber, int32_t rowCount) {
  void* data = nullptr;
  // The row count stands last so that a shorter item count is enough to leave it out. The host
  // writes the new object through the address of `data`, which therefore has to be a live local
  // during the call.
  ObjectAttribute items[7] = {
      AttrText(AttributeNamespace, "vantry", 6),    AttrText(AttributeKind, "data", 4),
      AttrOutSlot(AttributeOutSlot, &data),         AttrInt(AttributeMinusOne, -1),
      AttrString(AttributeName, PlainString(name)), AttrString(AttributeLabel, MessageString(0, labelNumber)),
      AttrInt(AttributeRowCount, rowCount)};
  const int32_t n = rowCount >= 0 ? 7 : 6;
  if (TableCallFailed(ctx, InvokeMethod(ctx->outputManager, nullptr, MethodCreateObject, n, items))) return nullptr;
  // The slot is set only after the call has succeeded, so a failed creation leaves its earlier
  // content in place.
  ctx->tableObjects[TableSlotData] = data;
  return data;
}

bool AddVariableColumn(ProcedureContext* ctx, void* data, VariableRecord* variable, const char* templateColumn,
                       double* number, char* text, int32_t width) {
  HostVariableDescriptor* d = variable->descriptor;
  ObjectAttribute items[6];
  int32_t n = 0;
  // The numeric branch hands over the whole descriptor, while the text branch spells out name,
  // label and type itself. At most five items are used for a number and exactly six for a text,
  // which is the size of the array.
  if (d->type != HostCharacter) {
    items[n++] = ItemRecord(2224, d);
    items[n++] = AttrString(AttributeTemplate, PlainString(templateColumn));
    if (!HasFormat(d)) {
      items[n++] = AttrInt(AttributeDisplayWidth, d->formatWidth > 0 ? d->formatWidth : DefaultNumberWidth);
      items[n++] = AttrInt(AttributeNumberFormat, 99);
    }
    items[n++] = ItemCell(number);
  } else {
    void* name = PlainString(d->name, TrimmedLength(d->name, d->nameLength));
    const int32_t labelLength = TrimmedLength(d->label, d->labelLength);
    items[n++] = AttrInt(AttributeColumnType, ColumnTypeText);
    items[n++] = AttrString(AttributeName, name);
    // A label that is blank throughout trims to length 0, and the variable's name then serves as
    // the column's label.
    items[n++] = AttrString(AttributeLabel, labelLength > 0 ? PlainString(d->label, labelLength) : name);
    items[n++] = AttrString(AttributeTemplate, PlainString(templateColumn));
    items[n++] = ItemCell(text);
    items[n++] = AttrInt(AttributeTextWidth, width);
  }
  return !TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodAddColumn, n, items));
}

void* BindDataTable(ProcedureContext* ctx, void* data, const char* path, void* note) {
  // The -1 leaves out the row-number item of BindTable, and the 'l' item goes along exactly when
  // there is a note.
  return BindTable(ctx, data, note, -1, note != nullptr, path);
}

void* TableBlock(ProcedureContext* ctx, int64_t size) {
  void* block = AllocateNonEmpty(ctx->workPool, size);
  // The shortage is already joined into the context here, so a caller that gets null can return
  // without reporting anything itself.
  if (block == nullptr) JoinCode(ctx, RcNoMemory);
  return block;
}

void FinishDataTable(ProcedureContext* ctx, void* data, void* table) {
  // The data must be ended before the table is published. When ending fails the table is not
  // published, and the caller learns of it from `returnCode`, since nothing is returned.
  const int32_t ended = OutputCallCode(InvokeMethod(data, nullptr, MethodEndData, 0, nullptr));
  if (ended != RcSuccess) {
    JoinCode(ctx, ended);
    return;
  }
  ObjectAttribute item = ItemPositional(table);
  TableCallFailed(ctx, InvokeMethod(ctx->outputManager, nullptr, MethodPublish, 1, &item));
}

void* CreateFactoid(ProcedureContext* ctx, const ObjectAttribute* items, int32_t count) {
  void* factoid = nullptr;
  ObjectAttribute all[12];
  all[0] = AttrText(AttributeNamespace, "vantry", 6);
  all[1] = AttrText(AttributeKind, "factoid", 7);
  all[2] = AttrOutSlot(AttributeOutSlot, &factoid);
  // Three fixed items and at most nine of the caller's fill the array of twelve. With a count of 4
  // they land at positions 3 to 6 and the call passes 7 items; items past the ninth are not passed
  // on.
  for (int32_t i = 0; i < count && i < 9; ++i) all[3 + i] = items[i];
  const int32_t n = 3 + (count < 9 ? count : 9);
  if (TableCallFailed(ctx, InvokeMethod(ctx->outputManager, nullptr, MethodCreateObject, n, all))) return nullptr;
  ctx->tableObjects[TableSlotFactoid] = factoid;
  return factoid;
}

bool AddFactoidRow(ProcedureContext* ctx, void* factoid, void* label, ObjectAttribute value, int32_t width,
                   int32_t format) {
  // The value item is a copy, so setting its id here does not change the caller's item.
  value.id = 287;
  ObjectAttribute items[4] = {AttrString(AttributeLabel, label), value, AttrInt(AttributeDisplayWidth, width),
                              AttrInt(AttributeNumberFormat, format)};
  // A text value carries no width or format.
  const int32_t n = width > 0 ? 4 : 2;
  return !TableCallFailed(ctx, InvokeMethod(factoid, nullptr, MethodAddFactoidRow, n, items));
}

void DropFactoid(ProcedureContext* ctx, void* factoid) {
  if (factoid == nullptr) return;
  ObjectRelease(factoid);
  // The slot is cleared only while it still holds this factoid, so that dropping an older one does
  // not lose track of a newer one.
  if (ctx->tableObjects[TableSlotFactoid] == factoid) ctx->tableObjects[TableSlotFactoid] = nullptr;
}

// The factoid is released on every path through here, whether the result is true or false. The
// caller must not use its pointer afterwards, nor pass it to DropFactoid, which would release it a
// second time.
bool EndFactoid(ProcedureContext* ctx, void* factoid) {
  const int32_t ended = OutputCallCode(InvokeMethod(factoid, nullptr, MethodEndData, 0, nullptr));
  if (ended != RcSuccess) {
    JoinCode(ctx, ended);
    DropFactoid(ctx, factoid);
    return false;
  }
  const int32_t released = OutputCallCode(ObjectRelease(factoid));
  ctx->tableObjects[TableSlotFactoid] = nullptr;
  JoinCode(ctx, released);
  return released == RcSuccess;
}

void* CreateDataTable(ProcedureContext* ctx, const char* name, void* label, int32_t rowCount) {
  void* data = nullptr;
  ObjectAttribute items[7] = {AttrText(AttributeNamespace, "vantry", 6), AttrText(AttributeKind, "data", 4),
                              AttrOutSlot(AttributeOutSlot, &data), AttrInt(AttributeMinusOne, -1)};
  int32_t n = 4;
  // Unlike in CreateDataObject, the optional row count sits in front of the name and label, so the
  // items after the first four are appended through a running count.
  if (rowCount >= 0) items[n++] = AttrInt(AttributeRowCount, rowCount);
  items[n++] = AttrString(AttributeName, PlainString(name));
  items[n++] = AttrString(AttributeLabel, label);
  if (TableCallFailed(ctx, InvokeMethod(ctx->outputManager, nullptr, MethodCreateObject, n, items))) return nullptr;
  ctx->tableObjects[TableSlotData] = data;
  return data;
}

bool SetDynamic(ProcedureContext* ctx, void* data, const char* name, ObjectAttribute value) {
  value.id = 287;
  ObjectAttribute items[2] = {AttrString(AttributeDynamicName, PlainString(name)), value};
  return !TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodSetDynamic, 2, items));
}

bool AddColumn(ProcedureContext* ctx, void* data, int32_t type, const char* name, void* label, void* cell,
               int32_t width) {
  ObjectAttribute items[5] = {AttrInt(AttributeColumnType, type), AttrString(AttributeName, PlainString(name)),
                              AttrString(AttributeLabel, label), ItemCell(cell), AttrInt(AttributeTextWidth, width)};
  // The width is the last item, so a count of 4 drops it for the types that are not text.
  return !TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodAddColumn, type == ColumnTypeText ? 5 : 4, items));
}

bool AddDomainColumnSet(ProcedureContext* ctx, const FitRecord* fit, void* data) {
  // AddDomainVarColumns returns nothing, so a failure is recognised by a change of `returnCode`
  // across the call. A fit that is not a domain level's adds no columns and gives true.
  const int32_t before = ctx->returnCode;
  if (IsDomainLevelFit(fit)) AddDomainVarColumns(ctx, fit, data);
  return ctx->returnCode == before;
}

void* BindTable(ProcedureContext* ctx, void* data, void* note, int32_t rows, bool withL, const char* path) {
  // Every column has to be added before this point, because the columns are closed before the
  // template is bound.
  if (TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodEndColumns, 0, nullptr))) return nullptr;
  void* table = nullptr;
  ObjectAttribute items[6];
  int32_t n = 0;
  // The two positional items share id 0 and are told apart by their order alone: first the slot
  // that receives the table, then the data object. The optional items and the path follow, six at
  // most.
  items[n++] = ItemPositional(&table);
  items[n++] = ItemPositional(data);
  if (note != nullptr) items[n++] = AttrString(AttributeNote, note);
  if (rows >= 0) items[n++] = AttrInt(AttributeNoteRows, rows);
  if (withL) items[n++] = ItemCharacter(273, 'l');
  items[n++] = AttrString(AttributeTemplate, PlainString(path));
  if (TableCallFailed(ctx, InvokeMethod(ctx->outputManager, nullptr, MethodBindTemplate, n, items))) return nullptr;
  ctx->tableObjects[TableSlotCurrent] = table;
  return table;
}

bool AddRow(ProcedureContext* ctx, void* data) {
  // The call carries no values: a row takes what the bound cells hold at that moment. Callers must
  // therefore fill the cells before each call.
  return !TableCallFailed(ctx, InvokeMethod(data, nullptr, MethodAddRow, 0, nullptr));
}

// ---- domain columns ------------------------------------------------------
//
// Every data table of a domain level shows the level's values of its term's
// variables. The full-sample tables of a DOMAIN step get none: a column
// there could only stay blank or missing in every row.

int32_t DomainVariableWidth(const ModelDescription* md, const VariableRecord* v) {
  const auto* levels = static_cast<const LevelTables*>(v->levels);
  if (levels == nullptr || levels->levelCount == 0) return 0;
  const int32_t longest = LongestLevelText(md, levels);
  // A variable of length 8 whose longest level text has 3 characters gets 8, and one whose longest
  // text has 12 gets 12.
  return longest > v->descriptor->length ? longest : v->descriptor->length;
}

bool FormDomainColumnWidths(ProcedureContext* ctx) {
  FitSet* set = &ctx->fits;
  const DomainDesign* dd = ctx->domainDesign;
  if (dd == nullptr || dd->description == nullptr || set->terms <= 0) return true;
  const ModelDescription* md = dd->description;
  // One entry more than there are terms, so that the last one holds the total. Terms with 2, 0 and
  // 3 variables give the starts 0, 2, 2, 5, and a term's count is the difference of two
  // neighbours.
  auto* start = static_cast<int32_t*>(AllocateZeroedIn(ctx->workPool, 4 * (static_cast<int64_t>(set->terms) + 1)));
  if (start == nullptr) return false;
  int32_t cells = 0;
  for (int32_t t = 0; t < set->terms; ++t) {
    start[t] = cells;
    if (static_cast<uint32_t>(t) < md->modelEffectCount) cells += static_cast<int32_t>(md->modelEffects[t].crossedCount);
  }
  start[set->terms] = cells;
  // At least one element is requested even when no term has a variable, so that a null pointer can
  // only mean a shortage.
  auto* widths = static_cast<int32_t*>(AllocateZeroedIn(ctx->workPool, 4 * static_cast<int64_t>(cells > 0 ? cells : 1)));
  if (widths == nullptr) return false;
  for (int32_t t = 0; t < set->terms; ++t) {
    if (static_cast<uint32_t>(t) >= md->modelEffectCount) continue;
    const ModelEffect* term = &md->modelEffects[t];
    for (uint32_t j = 0; j < term->crossedCount; ++j) {
      widths[start[t] + j] = DomainVariableWidth(md, &md->classVars[term->classVarList[j]]);
    }
  }
  // Both arrays are handed to the set together and only once they are complete. After a shortage
  // the set keeps its earlier pointers, and where termCellWidths is null DomainColumnWidth works
  // out each width by itself.
  set->termCellStart = start;
  set->termCellWidths = widths;
  return true;
}

namespace {

// The level's values of its term's variables into the cells; every row of
// the table shows them.
void FillDomainCells(ProcedureContext* ctx, const FitRecord* fit, const ModelEffect* term) {
  // Without usable cells or an observed combination for the level, the cells keep the missing
  // values and blanks that AddDomainVarColumns put there.
  if (ctx->domainCellWidths == nullptr || fit->domainLevel < 0 ||
      static_cast<uint32_t>(fit->domainLevel) >= term->combinationRows || term->observedCombinations == nullptr) {
    return;
  }
  const ModelDescription* md = ctx->domainDesign->description;
  // Each observed combination takes `stride` entries, of which the first crossedCount are level
  // indexes. Level 2 with a stride of 3 starts at entry 6; the product is formed in 64 bits so
  // that a large table does not overflow it.
  const int32_t* row = term->observedCombinations + static_cast<int64_t>(fit->domainLevel) * term->stride;
  for (uint32_t j = 0; j < term->crossedCount; ++j) {
    const VariableRecord* v = &md->classVars[term->classVarList[j]];
    const auto* levels = static_cast<const LevelTables*>(v->levels);
    const int32_t index = row[j];
    // A variable whose level index is out of range is skipped, and its column stays missing or
    // blank while the others are filled.
    if (levels == nullptr || index < 0 || static_cast<uint32_t>(index) >= levels->levelCount) continue;
    if (v->descriptor->type != HostCharacter) {
      ctx->domainValueCells[j] = levels->raw[index].number;
    } else if (ctx->domainTextCells[j] != nullptr) {
      // The stored text can be wider than the cell; FillTextCell cuts it to the cell's width and
      // pads a shorter one with blanks.
      FillTextCell(ctx->domainTextCells[j], ctx->domainCellWidths[j], levels->texts[index],
                   static_cast<int32_t>(levels->width));
    }
  }
}

}  // namespace

void AddDomainVarColumns(ProcedureContext* ctx, const FitRecord* fit, void* dataObject) {
  // The previous table's cells are forgotten first, so that an early return cannot leave the
  // context pointing at cells of another table.
  ctx->domainCellWidths = nullptr;
  ctx->domainValueCells = nullptr;
  ctx->domainTextCells = nullptr;
  const ModelEffect* term = TermOfFit(ctx, fit);
  if (term == nullptr) {
    JoinCode(ctx, RcOutputFailure);
    return;
  }
  const int32_t m = static_cast<int32_t>(term->crossedCount);
  if (m == 0) return;
  ModelDescription* md = ctx->domainDesign->description;
  auto* widths = static_cast<int32_t*>(TableBlock(ctx, 4 * m));
  auto* values = static_cast<double*>(TableBlock(ctx, 8 * m));
  auto* texts = static_cast<char**>(TableBlock(ctx, static_cast<int64_t>(sizeof(char*)) * m));
  if (widths == nullptr || values == nullptr || texts == nullptr) return;
  for (int32_t j = 0; j < m; ++j) {
    const int32_t width = DomainColumnWidth(ctx, fit, term, j);
    widths[j] = width;
    values[j] = StandardMissingValue();
    // A width of 0 belongs to a variable without levels. Its text pointer stays null from the
    // zero-filled block, and FillDomainCells tests for that before it writes.
    if (width > 0) {
      texts[j] = static_cast<char*>(TableBlock(ctx, width));
      if (texts[j] == nullptr) return;
      FillTextCell(texts[j], width, nullptr, 0);
    }
  }
  ctx->domainCellWidths = widths;
  ctx->domainValueCells = values;
  ctx->domainTextCells = texts;
  for (int32_t j = 0; j < m; ++j) {
    VariableRecord* v = &md->classVars[term->classVarList[j]];
    if (!AddVariableColumn(ctx, dataObject, v, "DomainVar", &values[j], texts[j], widths[j])) return;
  }
  // Filling after the columns are added works because a column holds the address of its cell, not
  // a value. It has to happen before the first row is added.
  FillDomainCells(ctx, fit, term);
}

ModelDescription* ModelDescriptionOf(ProcedureContext* ctx) {
  if (ctx->modelOptions == nullptr || ctx->modelOptions->design == nullptr) return nullptr;
  return ctx->modelOptions->design->modelDescription;
}
