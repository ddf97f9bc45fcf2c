// Statement records, their option blocks and the per-step statement state,
// as the host's statement parser builds them and the module and the
// post-fit bridge read them.
//
// The parser makes one record per statement that has its own record (the
// PROC statement, MODEL, OUTPUT, CONTRAST, EFFECT, the post-fit statements
// and STORE) and chains them in statement order, the PROC statement first.
// BY, STRATA, CLUSTER, CLASS, WEIGHT, DOMAIN and REPWEIGHTS write into the
// PROC statement's record. Records and everything hung on them are
// writable host memory that lives until the step ends. The module, the
// bridge and the host include this header; none may change a layout
// without the others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_root.h"

// Kinds of an option-block entry (byte 0). 0 means the option is absent.
enum OptionKind : uint8_t {
  OptionAbsent = 0,
  OptionNumber = 1,         // value: double
  OptionChoice = 2,         // value: double, the keyword choice's code
  OptionNumberList = 3,     // count, capacity; data: doubles
  OptionDataSet = 4,        // value: the host's data-set handle
  OptionText = 5,           // count: length; data: NUL-terminated copy
  OptionVariableList = 6,   // count, capacity; data: int32 variable numbers (1-based)
  OptionNameList = 7,       // count; data: HostNameListBlock chain
  OptionEffectList = 8,     // count, capacity; data: the module's effect pointers
  OptionGenericList = 9,    // count; data: StatementOption chain
  OptionIntegerList = 10    // count, capacity; data: int32 values
};

struct OptionEntry {
  uint8_t kind;
  uint8_t reserved[7];
  union {
    double number;
    struct {
      int32_t count;
      int32_t capacity;
    } list;
    void* dataSet;
    int64_t word;
  };
  void* data;
};
static_assert(sizeof(OptionEntry) == 24, "entry i starts at byte 24 i");
static_assert(offsetof(OptionEntry, number) == 8, "value at 8");
static_assert(offsetof(OptionEntry, list) == 8, "count at 8");
static_assert(offsetof(OptionEntry, data) == 16, "data at 16");

// Every option block has this many entries.
constexpr int32_t OptionBlockEntries = 40;
// Flags 0 to 23 live in the three flag bytes.
constexpr int32_t StatementFlagCount = 24;

struct StatementRecord {
  StatementRecord* next;
  char name[32];         // canonical statement name, upper case, blank-padded
  uint8_t flags[3];      // flag n: bit 7 - (n mod 8) of byte n / 8
  uint8_t reserved43;
  // The host's bookkeeping, not read by the module.
  int32_t entryCount;
  int32_t line;
  int32_t column;
  uint8_t reserved56[24];
  OptionEntry* options;
};
static_assert(offsetof(StatementRecord, next) == 0, "next at 0");
static_assert(offsetof(StatementRecord, name) == 8, "name at 8");
static_assert(offsetof(StatementRecord, flags) == 40, "flags at 40");
static_assert(offsetof(StatementRecord, options) == 80, "option block at 80");
static_assert(sizeof(StatementRecord) == 88, "records are 88 bytes");

inline bool StatementFlag(const StatementRecord* record, int32_t flag) {
  return (record->flags[flag / 8] >> (7 - flag % 8)) & 1;
}
inline void SetStatementFlag(StatementRecord* record, int32_t flag) {
  record->flags[flag / 8] = static_cast<uint8_t>(record->flags[flag / 8] | (1u << (7 - flag % 8)));
}

// Post-fit statements (ESTIMATE, LSMEANS, LSMESTIMATE, SLICE, TEST) and
// STORE carry this mark in the fifth 8-byte word of their option block,
// which is the value field of entry 1; entry 1 holds nothing else there.
constexpr int64_t PostFitMark = 13165;
inline int64_t PostFitMarkOf(const StatementRecord* record) {
  return record->options != nullptr ? record->options[1].word : 0;
}

// One option of a post-fit statement, kept for the bridge. An option item
// has the option's canonical keyword; its `sub` chain holds, in statement
// order, its values (items of the value kinds) and its parenthesised
// sub-options (keyword items with chains of their own).
enum StatementOptionKind : int32_t {
  OptionItemKeyword = 1,  // keyword: the option's or a keyword value's canonical word
  OptionItemNumber = 2,   // number
  OptionItemText = 3,     // text: a quoted string's value
  OptionItemName = 4,     // text: a name as written
  OptionItemDataSet = 5   // dataSet: the host's data-set handle; text: its name
};
struct StatementOption {
  StatementOption* next;
  StatementOption* sub;
  int32_t kind;
  int32_t textLength;
  const char* text;  // NUL-terminated
  double number;
  void* dataSet;
};

// The routine the parser calls for effect-term actions: `action` is the
// action code in its low 16 bits and the argument in its high 16 bits;
// `token` is the parser's current token (a ParserToken of
// host/parser_services.h).
struct ParserToken;
using ParseActionRoutine = void (*)(void* parser, ParserToken* token, int32_t action);

struct EffectParseState;
struct BridgeContext;

// The per-step statement state, kept in the main task's procedure
// instance. The host's parser maintains the first five fields and calls
// `parseAction`; the rest are the module's.
struct ProcedureState {
  StatementRecord* firstStatement;
  StatementRecord* currentStatement;
  // Nonzero while an error of the step's statements is pending: no further
  // action runs. The parser sets at least 2000 for a statement error.
  int16_t status;
  int16_t reserved18[3];
  void* lookupDataSet;          // the host's data-set handle for variable look-ups
  int16_t effectListSelector;   // the current record's entry that receives effect pointers
  int16_t reserved34[3];
  EffectParseState* effectParse;
  BridgeContext* bridgeContext;
  int64_t parseValue;           // HostFillParseValue
  int64_t queryValues[3];       // HostQueryParseValueA, B and C
  int32_t unused;
  uint8_t syntaxDebug;          // DEBUG contains "SYN"
  uint8_t semanticsDebug;       // DEBUG contains "SEM"
  uint8_t reserved90[2];
  ParseActionRoutine parseAction;
};
static_assert(offsetof(ProcedureState, status) == 16, "status after the two records");
static_assert(offsetof(ProcedureState, lookupDataSet) == 24, "look-up data set at 24");
static_assert(offsetof(ProcedureState, effectListSelector) == 32, "selector at 32");
static_assert(offsetof(ProcedureState, parseAction) == 96, "parse action at 96");
