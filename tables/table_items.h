// Attribute items and small steps shared by the table builders and the
// domain columns.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/host_calls.h"
#include "common/output_objects.h"
#include "common/procedure_context.h"
#include "common/return_codes.h"
#include "host/module_access.h"

// Slot of ctx->tableObjects that holds the open factoid (slots 0 and 1 hold
// the data object and the bound table, see tables/estimate_tables.h).
constexpr int32_t TableSlotFactoid = 2;

enum TableColumnType : int32_t {
  ColumnTypeChar = 1,
  ColumnTypeInt = 3,
  ColumnTypeCount = 4,
  ColumnTypeDouble = 5,
  ColumnTypeText = 6
};

inline ObjectAttribute ItemDouble(uint16_t id, double value) {
  ObjectAttribute a{};
  a.id = id;
  a.type = ValueDouble;
  a.value.number = value;
  return a;
}

inline ObjectAttribute ItemCount(uint16_t id, int32_t value) {
  ObjectAttribute a = AttrInt(id, value);
  a.type = ValueCount;
  return a;
}

inline ObjectAttribute ItemCharacter(uint16_t id, char value) {
  ObjectAttribute a{};
  a.id = id;
  a.type = ValueCharacter;
  a.value.character = value;
  return a;
}

// Item 285: the address of a column's value cell.
inline ObjectAttribute ItemCell(void* cell) {
  ObjectAttribute a{};
  a.id = 285;
  a.type = ValueCell;
  a.value.pointer = cell;
  return a;
}

// A host record by address (type 7): a variable descriptor for item 2224.
inline ObjectAttribute ItemRecord(uint16_t id, void* record) {
  ObjectAttribute a{};
  a.id = id;
  a.type = ValueRecord;
  a.value.pointer = record;
  return a;
}

// Positional item 0 holding an object, or an out slot for one.
inline ObjectAttribute ItemPositional(void* objectOrSlot) {
  ObjectAttribute a{};
  a.type = ValueObject;
  a.value.pointer = objectOrSlot;
  return a;
}

// String objects: a message by reference (group 0 is the manager's default
// group 624), and a plain text.
inline void* MessageString(int32_t group, int32_t number) { return StringLib()->StrFromMsgRef(group, number); }
inline void* PlainString(const char* text, int32_t length) { return StringLib()->StrFromText(text, length); }
inline void* PlainString(const char* text) { return PlainString(text, static_cast<int32_t>(strlen(text))); }

// Length of a blank-padded text without its trailing blanks.
inline int32_t TrimmedLength(const char* text, int32_t length) {
  while (length > 0 && text[length - 1] == ' ') --length;
  return length;
}

// Blank-fills a text cell of `width` bytes and copies at most `width` bytes
// of the text into it.
inline void FillTextCell(char* cell, int32_t width, const char* text, int32_t length) {
  if (width <= 0) return;
  memset(cell, ' ', static_cast<size_t>(width));
  if (text != nullptr && length > 0) memcpy(cell, text, static_cast<size_t>(length < width ? length : width));
}

// A negative status fails the table: 1012 joined into `returnCode`. True
// then. Only a failed end of the data is reported (FinishDataTable).
inline bool TableCallFailed(ProcedureContext* ctx, int32_t status) {
  const int32_t code = HostCallCode(status, kQuietOutputFailure);
  JoinCode(ctx, code);
  return code != RcSuccess;
}

// A zero-filled block of the context's work pool, or null after the
// shortage has been reported (`returnCode` 1016).
void* TableBlock(ProcedureContext* ctx, int64_t size);

struct LevelTables;
struct ModelDescription;
struct VariableRecord;

// Level texts are read no wider than the description's widest formatted
// value: the width to read a variable's texts with.
int32_t LevelTextWidth(const ModelDescription* md, const LevelTables* levels);
// The longest level text of a variable without trailing blanks (0 for a
// null table).
int32_t LongestLevelText(const ModelDescription* md, const LevelTables* levels);

// The model's description, or null without a MODEL design.
ModelDescription* ModelDescriptionOf(ProcedureContext* ctx);

// A data table's data object with its name, label (message 0/labelNumber)
// and, unless rowCount is negative, the row-count item; kept in the
// context's data slot. Null after a failure.
void* CreateDataObject(ProcedureContext* ctx, const char* name, int32_t labelNumber, int32_t rowCount);
// A column that shows a variable's values under template column
// `templateColumn`: a numeric variable through its descriptor and the
// double cell `number` (an unformatted one with a display width and format
// 99), a character one as a text column over `text` of `width` bytes.
bool AddVariableColumn(ProcedureContext* ctx, void* data, VariableRecord* variable, const char* templateColumn,
                       double* number, char* text, int32_t width);
// Ends the columns and binds the template `path`, with the note and the
// 'l' item when a note is given. The table object (kept in the context's
// table slot), or null after a failure.
void* BindDataTable(ProcedureContext* ctx, void* data, const char* path, void* note);

// Ends a data table and publishes it: a failing MethodEndData is reported
// with HostPutStatusMessage; either failure sets `returnCode` to 1012.
void FinishDataTable(ProcedureContext* ctx, void* data, void* table);

// Factoids. CreateFactoid keeps the factoid in the context's factoid slot
// and returns it, null after a failure. AddFactoidRow takes a value item
// whose id it sets to 287. EndFactoid ends the data and releases the
// factoid; DropFactoid releases a factoid that failed part way so that the
// host never shows it.
void* CreateFactoid(ProcedureContext* ctx, const ObjectAttribute* items, int32_t count);
bool AddFactoidRow(ProcedureContext* ctx, void* factoid, void* label, ObjectAttribute value, int32_t width,
                   int32_t format);
bool EndFactoid(ProcedureContext* ctx, void* factoid);
void DropFactoid(ProcedureContext* ctx, void* factoid);

// The steps of the model tables (ParameterEstimates, ANOVA, Effects,
// Contrasts, ContrastCoef), each failing the table with 1012 on a negative
// status.

// The data object of a new table with its name, label (a string object)
// and, unless rowCount is negative, the row-count item; kept in the
// context's data slot. Null after a failure.
void* CreateDataTable(ProcedureContext* ctx, const char* name, void* label, int32_t rowCount);
// A dynamic variable of the table (its value item's id is set to 287).
bool SetDynamic(ProcedureContext* ctx, void* data, const char* name, ObjectAttribute value);
// One column bound to `cell`; `width` is read for text columns only.
bool AddColumn(ProcedureContext* ctx, void* data, int32_t type, const char* name, void* label, void* cell,
               int32_t width = 0);
// The domain columns of a table of `fit`: one per variable of its term
// when it is a domain level's (none for the whole sample's), each showing
// the level's value. False when a call failed.
bool AddDomainColumnSet(ProcedureContext* ctx, const FitRecord* fit, void* data);
// Ends the columns and binds the template: the note unless null, 619 =
// `rows` unless negative, 273 = 'l' when withL, then the path. The table
// object (kept in the context's table slot), or null after a failure.
void* BindTable(ProcedureContext* ctx, void* data, void* note, int32_t rows, bool withL, const char* path);
// Adds the row.
bool AddRow(ProcedureContext* ctx, void* data);

// Adds one column per classification variable of the DOMAIN term of the
// domain level's `fit` to `dataObject`, bound to the context's domain cells
// (made here from the work pool) and filled with the level's values, which
// every row of the table shows. A failed call sets `returnCode` to 1012.
void AddDomainVarColumns(ProcedureContext* ctx, const FitRecord* fit, void* dataObject);
// The width of a DOMAIN variable's column in a level's tables: at least
// the variable's length, its longest level text; 0 for a variable without
// levels.
int32_t DomainVariableWidth(const ModelDescription* md, const VariableRecord* v);
// The set's widths of the domain columns (termCellWidths, termCellStart of
// ctx->fits) formed from the work pool once for all of each term's levels,
// before the levels' tables. False after a shortage (nothing reported).
bool FormDomainColumnWidths(ProcedureContext* ctx);
