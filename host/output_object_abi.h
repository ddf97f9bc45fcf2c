// Output objects as the module reads them: the attribute items of a method
// call and the layout of a host class record.
#pragma once

#include <cstddef>
#include <cstdint>

struct ObjectAttribute {
  uint16_t id;
  uint16_t type;
  uint32_t unused;
  union {
    int64_t integer;  // types 3 and 4 read the low 32 bits
    double number;
    void* pointer;
    char character;
    struct {
      uint16_t pad;
      uint16_t textLength;  // type 20
      int32_t flag;         // type 13
    } small;
  } value;
  const char* text;  // type 20
};
static_assert(sizeof(ObjectAttribute) == 24, "attribute items are 24 bytes");
static_assert(offsetof(ObjectAttribute, value) == 8, "value at 8");
static_assert(offsetof(ObjectAttribute, text) == 16, "text pointer at 16");

enum ObjectValueType : uint16_t {
  ValueCharacter = 1,
  ValueInt = 3,
  ValueCount = 4,
  ValueDouble = 5,
  ValueRecord = 7,
  ValueMatrix = 11,
  ValueObject = 12,
  ValueFlag = 13,
  ValueCell = 17,
  ValueText = 20,
  ValueString = 66
};

// The ids of the attribute items that the module passes to the methods.
enum ObjectAttributeId : uint16_t {
  AttributePositional = 0,       // the out slot and data object of a binding, the table of a publication
  AttributeColumnType = 103,     // a column's value type (TableColumnType)
  AttributeMatrixFormat = 105,   // the format text of a matrix table
  AttributeName = 138,           // the name of an object, group or column
  AttributeNamespace = 143,      // the class namespace of the object to create
  AttributeOutSlot = 144,        // where the object made is written
  AttributeKind = 146,           // "manager", "data" or "factoid"
  AttributeMinusOne = 148,       // always -1: object creation, titles
  AttributeTitle = 267,          // the title of a factoid or matrix table
  AttributeNumberFormat = 270,   // 0, 84 or 99
  AttributeDisplayWidth = 272,   // the display width of a number
  AttributeNoteCharacter = 273,  // the character 'l', given with some notes
  AttributeMatrixSettingA = 278, // the three settings of a matrix table: always 0,
  AttributeMatrixSettingB = 280, // 1
  AttributeMatrixSettingC = 393, // and 99
  AttributeCell = 285,           // the value cell of a column
  AttributeGroupFlag = 286,      // a group's flag, set to 1
  AttributeValue = 287,          // the value of a factoid row or a dynamic variable
  AttributeGroupKind = 288,      // the kind name of a group
  AttributeTextWidth = 289,      // the width of a text column; the label length of a domain group
  AttributeLabel = 296,
  AttributeSecondLabel = 310,    // the second label of a data table
  AttributeDynamicName = 311,    // the name of a dynamic variable
  AttributeRowCount = 333,       // the row count of a data table
  AttributeTemplate = 339,       // a template path; a column's template column
  AttributeNote = 378,           // a note printed with a table
  AttributeMessageGroup = 383,   // the output manager's default message group
  AttributeMatrixValues = 389,
  AttributeMatrixRows = 390,
  AttributeMatrixColumns = 391,
  AttributeColumnLabels = 398,   // a matrix table's column label entries
  AttributeRowLabels = 408,      // a matrix table's row label entries
  AttributeSwitch = 433,         // the value of MethodSetSwitch431
  AttributeDomainText = 436,     // the text of a domain group
  AttributeTitleLine = 440,      // a title's line number
  AttributeTitleText = 577,
  AttributeNoteRows = 619,       // given with a note: the table's rows plus 2
  AttributeManagerFlag = 1334,   // the flag queried from the output manager
  AttributeVariable = 2224,      // the descriptor of the variable whose values a column shows
  AttributeTitleFlag = 2558      // the procedure title's flag, set to 1
};

constexpr int32_t StatusUnknownMethod = static_cast<int32_t>(0x80008001u);

struct OutputObjectHeader;
using ObjectRoutine = int32_t (*)(void* object, void* bound, int32_t data, int32_t count, ObjectAttribute* items);

struct MethodRecord {
  ObjectRoutine routine;
  void* reserved;
  int32_t data;  // at byte 16
  int32_t reserved2;
};
static_assert(offsetof(MethodRecord, data) == 16, "method data at 16");

struct MethodEntry {
  MethodEntry* next;
  void* bound;
  const MethodRecord* method;
  int32_t id;
  int32_t reserved;
};

struct ObjectClass {
  void* reserved0;
  const ObjectClass* parent;       // 8
  MethodEntry* const* buckets;     // 16
  void* reserved24[3];
  const MethodRecord* query;       // 48
  int64_t queryData;               // 56
  void* reserved64[2];
  const MethodRecord* release;     // 80
  int64_t releaseData;             // 88
  void* reserved96[4];
  uint32_t mask;                   // 128
  uint32_t reserved132;
};
static_assert(offsetof(ObjectClass, parent) == 8, "parent at 8");
static_assert(offsetof(ObjectClass, buckets) == 16, "buckets at 16");
static_assert(offsetof(ObjectClass, query) == 48, "query at 48");
static_assert(offsetof(ObjectClass, queryData) == 56, "query data at 56");
static_assert(offsetof(ObjectClass, release) == 80, "release at 80");
static_assert(offsetof(ObjectClass, releaseData) == 88, "release data at 88");
static_assert(offsetof(ObjectClass, mask) == 128, "mask at 128");

// Every output object begins with its class.
struct OutputObjectHeader {
  const ObjectClass* objectClass;
};

enum ObjectMethodId : int32_t {
  MethodCreateObject = 147,
  MethodAddFactoidRow = 164,
  MethodEndColumns = 298,
  MethodEndData = 299,
  MethodCreateGroup = 300,
  MethodSetDynamic = 316,
  MethodAddRow = 329,
  MethodAddColumn = 338,
  MethodMatrixTable = 388,
  MethodBindTemplate = 422,
  MethodPublish = 428,
  MethodSetSwitch431 = 431,
  MethodEndSection = 435,
  MethodSetTitle = 439,
  MethodSetTag451 = 451
};
