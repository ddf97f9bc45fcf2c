// Library 31: the host's statement parser, and the records it exchanges
// with the module: tokens, the grammar descriptor with its action table,
// the statement handler table and the capture buffer.
//
// The module hands its grammar as data (the productions as text, the
// keyword table and the action table); the host compiles it, checks it and
// parses the step's statements with it, building the records of
// host/statement_records.h. Both sides include this header; neither may
// change a layout without the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_root.h"
#include "host/statement_records.h"

// Symbols: 1 to 19 token classes, 20 to 29 punctuation, 30 to 372 the
// words of the keyword table (a NAMEX token whose text is a word carries
// the word's symbol in `kind2`).
enum ParserSymbol : int32_t {
  SymEndStatement = 1,  // ENDJB: the ";" that ends every statement
  SymName = 2,          // NAMEX
  SymQuoted = 3,        // QS: a quoted string
  SymInteger = 4,       // INT
  SymNumber = 5,        // NBR
  SymCompound = 6,      // COMPOUND: "--", "<", ">" and other operators
  SymFormat = 7,        // FMT: a format name such as best12.
  SymDate = 8,
  SymTime = 9,
  SymDateTime = 10,
  SymMissing = 11,      // ".", ".A" to ".Z", "._"
  SymNameLiteral = 12,  // VLITERAL: 'a b'n, accepted wherever a name is
  SymCategoryName = 13,
  SymDataSetName = 14,  // QAXDS: library.member
  SymLeftParen = 20,
  SymRightParen = 21,
  SymStar = 22,
  SymPlus = 23,
  SymComma = 24,
  SymMinus = 25,
  SymSlash = 26,
  SymColon = 27,
  SymEquals = 28,
  SymAt = 29,
  SymLeftBracket = 365,
  SymRightBracket = 366,
  SymBar = 371,
  SymEndOfGrammar = 372,
  SymKeywordCount = 372
};

// The end of the input: `kind` -69 and `kind2` -1.
constexpr int32_t TokenEndKind = -69;

// One token of the step. Token records are stable: the record that
// HostNextToken returns is the one the parser later makes current.
struct ParserToken {
  int32_t kind;        // ParserSymbol, or TokenEndKind
  int32_t kind2;       // the keyword symbol of a NAMEX token, 0 for none; -1 at the end
  const char* text;    // as written (NUL-terminated)
  int32_t length;
  int32_t line;
  int32_t column;
  int32_t valueLength;
  const char* value;   // QS: the string; VLITERAL: the name; QAXDS, NAMEX: the text
  double number;       // INT, NBR, DATE, TIME, DATETIME, MISSING
};

// The capture buffer of the module's statement capture. `text` is a block
// of the main allocator of `capacity` bytes; either side may replace it by a
// larger block of the main allocator, copying `used` bytes.
struct CaptureBuffer {
  int32_t used;
  int32_t capacity;
  HostTask* task;
  char* text;
};
constexpr int32_t CaptureBufferInitial = 256;
// Parser flag that asks the parser to put each statement's first token,
// followed by one blank, into the capture buffer before the statement's
// hooks run.
constexpr int32_t ParserFlagCapture = 30;

// A statement hook: called with the parser and its current token.
using StatementHook = int32_t (*)(void* parser, ParserToken* token);

// The handler table: nine entries of {code, first hook, second hook}, each
// hook a callback entry (HostMakeCallback) of a StatementHook. The parser
// calls:
//   entry 1 first hook  at each statement start, before the statement's
//                       first token is put into the capture buffer;
//   entry 1 second hook with the statement's first token current; its
//                       result: 0 accept, 1 drop the statement (consumed
//                       to its ";", no record, no actions), 2 an error is
//                       pending (checked, no record, no actions);
//   entry 5 second hook for the PROC statement, which is read before the
//                       entry-1 hooks are in force, with its first token
//                       (PROC) current;
//   entry 4 first hook  at each statement end, after its ";";
//   entry 2 second hook with RUN current, entry 0 second hook with QUIT or
//                       the ";" of a null statement current.
struct StatementHandlerEntry {
  int32_t code;
  int32_t reserved;
  HostCallback* firstHook;
  HostCallback* secondHook;
};
static_assert(sizeof(StatementHandlerEntry) == 24, "handler entries are 24 bytes");
constexpr int32_t HandlerTableEntries = 9;
struct StatementHandlerTable {
  StatementHandlerEntry entries[HandlerTableEntries];
};

// Kinds of the grammar's semantic actions. `a`, `b`, `c` and `text` of the
// action-table entry are the parameters named here; "the last token" is
// the token consumed just before the action; "entry" is an entry of the
// current record's option block.
enum GrammarActionKind : int16_t {
  ActNone = 0,             // a marker with no effect
  ActFlag = 1,             // set flag a
  ActOpenRecord = 2,       // make the record named `text`, chain it, make it current
  ActUseProcRecord = 3,    // the statement writes into the PROC record
  ActEndStatement = 4,     // the end of a statement with its own record
  ActStoreNumber = 5,      // entry a = the last number (kind OptionNumber)
  ActStoreChoice = 6,      // entry a = keyword choice b
  ActStoreDataSetIn = 7,   // entry a = the data set named by the last token, opened for reading
  ActStoreDataSetOut = 8,  // entry a = the data set named by the last token, to be written
  ActLookupDataSet = 9,    // entry a's data set becomes the look-up data set
  ActSettleLookup = 10,    // end of the PROC options: without DATA= the session's last data set
  ActStoreText = 11,       // entry a = the last quoted string
  ActStoreEmptyText = 12,  // entry a = an empty text
  ActAppendName = 13,      // append the last name to name list a
  ActNegate = 14,          // the next number read is negated
  ActAppendNumber = 15,    // append the last number to number list a
  ActNumberListTarget = 16,  // number-list items go to entry a
  ActNumberItem = 17,      // a number-list item starts with the last number
  ActNumberTo = 18,        // ... runs to the last number
  ActNumberBy = 19,        // ... by the last number
  ActNumberItemEnd = 20,   // the item is expanded into the list
  ActVarListTarget = 21,   // variable items go to entry a; b: VarRule bits
  ActVarName = 22,         // an item starts with the last name
  ActVarRange = 23,        // ... is a range of kind a to the last name
  ActVarPrefix = 24,       // ... is a name prefix
  ActVarSpecial = 25,      // the item is the special list of kind a
  ActVarItemEnd = 26,      // the item is expanded into the list
  ActByDescending = 27,    // the next item's variables sort descending
  ActByNotSorted = 28,     // the BY groups need not be sorted
  ActDomainTerm = 29,      // append -1 to the variable list target
  ActEffect = 30,          // the module's parse action, code a, argument b
  ActEffectList = 31,      // entry a receives the statement's effect pointers
  ActPostFitMark = 32,     // the post-fit mark in entry 1's value field
  ActValueCount = 33,      // append the count of list b to integer list a
  ActRowEnd = 34,          // a row ends: see below
  ActRowCount = 35,        // entry a = the count of list b (a number)
  ActRowLabel = 36,        // the last quoted string labels the current row
  ActOption = 37,          // append an option item (last token's canonical word) to generic list a
  ActOptionValue = 38,     // append the last token as a value of the last option item
  ActOptionOpen = 39,      // later option items go below the last option item
  ActOptionClose = 40,     // ... until here
  ActOptionContainerValue = 41,  // append the last token as a value of the enclosing option item
  ActBracketStart = 42,    // integer list a: start a bracket (a count, then its levels)
  ActBracketLevel = 43,    // integer list a: the last integer is a level of the bracket
  ActKindCount = 44
};
// ActRowEnd: a >= 0: append to integer list a the references of the row
// (the count of list b less the sum of list a); c >= 0: append the row's
// label, or an empty text, to name list c.

// Bits of ActVarListTarget's b.
enum VarRule : int32_t {
  VarRuleNumeric = 1,  // every variable must be numeric
  VarRuleSingle = 2,   // exactly one variable
  VarRuleBy = 4        // the variables are also the data-set layer's BY variables
};

// Range kinds of variable items and of HostExpandVariableRange.
enum VariableRangeKind : int32_t {
  RangeSingleName = 1,
  RangeNumbered = 2,    // a1-a5
  RangePositional = 3,  // a--d
  RangeNumeric = 4,     // a-NUMERIC-d
  RangeCharacter = 5,   // a-CHARACTER-d, a-CHAR-d
  RangePrefix = 6,      // a:
  RangeAllNumeric = 7,  // _NUMERIC_
  RangeAllCharacter = 8,  // _CHARACTER_, _CHAR_
  RangeAll = 9          // _ALL_
};

struct GrammarAction {
  int16_t number;  // the n of #n in the productions
  int16_t kind;    // GrammarActionKind
  int32_t a;
  int32_t b;
  int32_t c;
  const char* text;
};
static_assert(sizeof(GrammarAction) == 24, "action entries are 24 bytes");

// The grammar descriptor. The productions are a text in the host's grammar
// dialect (see the module's grammar for its description).
struct GrammarDescriptor {
  int16_t format;                // GrammarFormat
  int16_t keywordCount;          // SymKeywordCount
  int32_t tokenClassCount;       // 19
  const char* const* keywords;   // symbol s at keywords[s - 1]; a trailing "$" marks a quiet word
  const char* productions;
  int32_t productionsLength;
  int32_t actionCount;
  const GrammarAction* actions;
  // Callback entries of the parser's NextToken and ListAppend routines,
  // made by the module before the first run with the descriptor.
  HostCallback* parserRoutines[2];
  void* parser;                  // the parser the descriptor was prepared for
  void* reserved;
};
constexpr int16_t GrammarFormat = 2;

// Results of HostListAppend below 0.
constexpr int32_t ListAppendRefused = -1;  // not a list of 32-bit values of that record
constexpr int32_t ListAppendNoMemory = -2;

struct HostParserLibVector {
  // Parses the current step's statements with the grammar. `traceFlags`:
  // 1 the module traces its own actions, 2 the parser's syntax trace. The
  // two reserved words are null. Returns the state's status.
  int32_t (*RunParser)(GrammarDescriptor* descriptor, ProcedureState* state, int32_t traceFlags,
                       StatementHandlerTable* table, void* reserved1, void* reserved2);
  // The parser of the current step.
  void* (*CurrentParser)();
  // The token after `token` (null: the first token of the step); the end
  // token (kind -69, kind2 -1) after the last one.
  ParserToken* (*NextToken)(void* parser, ParserToken* token, GrammarDescriptor* descriptor);
  ParserToken* (*CurrentToken)(void* parser);
  int32_t (*GetFlag)(void* parser, int32_t flag);
  int32_t (*SetFlag)(void* parser, int32_t flag, int32_t on);
  // Attaches the capture buffer (null detaches it).
  int32_t (*SetCapture)(void* parser, CaptureBuffer* buffer);
  // Expands a variable range over the variables of `dataSet` in data-set
  // order into 1-based variable numbers: `first` and `second` name the
  // endpoints (`first` alone for RangeSingleName and RangePrefix, neither for
  // the special lists). Reports its own problems, naming the current
  // statement and token, and returns a negative status then. The list lives
  // until ReleaseExpansion or the end of the step.
  int32_t (*ExpandVariableRange)(void* dataSet, const char* first, int32_t firstLength, const char* second,
                                 int32_t secondLength, int32_t kind, int32_t** numbers, int32_t* count);
  void (*ReleaseExpansion)(int32_t* numbers);
  // Appends `value` to 32-bit list `list` (the entry number) of `record`;
  // returns its position, or ListAppendRefused / ListAppendNoMemory.
  int32_t (*ListAppend)(StatementRecord* record, int32_t list, int32_t value);
  // The host's values for a new procedure state; the module keeps them.
  int32_t (*FillParseValue)(HostTask* task, int64_t* value);
  int64_t (*QueryParseValueA)();
  int64_t (*QueryParseValueB)();
  int64_t (*QueryParseValueC)();
  // Attaches the procedure of the task to the parser, and the start hook of
  // the procedure's statements.
  int32_t (*AttachProc)(HostTask* task);
  int32_t (*ProcStartHook)(int32_t reserved, int32_t mode);
};
