// Parse-time effects: the record of one model term as the statements wrote
// it, its sorted code lists, the crossing of a bar group, and the step's
// effect chain that keeps every distinct effect once.
//
// Variable codes: a code of 0 or more is a position in the step's list 1
// (continuous codes) or list 2 (crossed and nesting codes); -2 - k is special
// name k; -10000000 - k the constructed effect of the k-th EFFECT statement.
// Every code list is kept ascending under the code order: codes of -2 and
// below first by decreasing value (special names, then constructed effects,
// each by increasing k), then -1 and up by increasing value.
//
// Effects, their code arrays and labels are blocks of the main allocator.
// An effect in the step's chain lives for the step and is shared by pointer
// by every statement list that names it; every other effect is freed as soon
// as it turns out to be a duplicate, a discarded crossing or an error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/procedure_state.h"
#include "host/host_root.h"
#include "host/module_access.h"
#include "host/statement_records.h"

struct CodeList {
  int32_t count;
  int32_t capacity;  // 0 before the first code
  int32_t* codes;
};

// The value of a nesting variable given a value: 16 bytes blank-padded.
struct ValueEntry {
  int64_t reserved;
  char value[16];
};
static_assert(sizeof(ValueEntry) == 24, "value entries are 24 bytes");

struct ValueList {
  int32_t count;
  int32_t capacity;
  ValueEntry* entries;
};

// Marks of an effect (besides the code of the nesting variable read last).
constexpr int32_t EffectMarkInvalid = -1;         // one nesting variable with two values
constexpr int32_t EffectMarkClassDefault = 4342;  // a single-term effect of the classification-default mode
constexpr int32_t EffectMarkPartialClass = 3765;  // an effect that crosses fewer than all classification variables

enum EffectKind : int32_t {
  EffectOrdinary = 0,
  EffectCrossedWithResponse = 1,
  EffectAllParameters = 2,
  EffectResponse = 3
};

struct Effect {
  Effect* next;  // first field: the address of an effect is the address of its link
  CodeList continuous;    // list-1 positions and special names; repeats kept (x*x)
  CodeList crossed;       // list-2 positions and constructed effects; repeated positions dropped
  CodeList nesting;       // list-2 positions inside the parentheses; repeats dropped
  CodeList valueNesting;  // nesting codes given a value; repeats dropped
  ValueList values;       // one per valueNesting code, in the same order
  int32_t mark;
  int32_t kind;           // EffectKind
  char* name;             // the label, NUL-terminated
  int32_t nameLength;
};
static_assert(offsetof(Effect, next) == 0, "a chain's tail cell is the last effect's address");

// The roles of AddVarToEffect: the list that receives the code.
enum EffectVarRole : int32_t {
  RoleContinuous = 1,
  RoleCrossed = 2,
  RoleNesting = 3,
  RoleValueNesting = 4,
  RoleSpecialName = 5,   // a continuous code
  RoleConstructed = 6    // a crossed code
};

constexpr int32_t FirstConstructedCode = -10000000;  // code of EFFECT statement 0
constexpr int32_t FirstSpecialCode = -2;             // code of special name 0
constexpr int32_t EffectValueLength = 16;
constexpr int32_t MsgGroupEffects = 174;
// Messages of group 174.
enum EffectMessage : int32_t {
  MsgContinuousNesting = 1,        // a continuous variable inside the parentheses
  MsgEffectNotInModel = 2,         // a list of existing effects names a new one
  MsgNeedsEffectStatement = 3,
  MsgRangeOperatorMisuse = 4,      // two range or list operators, one mixed with bars, a constructed endpoint
  MsgStatementAfterEffects = 5,    // CLASS or EFFECT after the first effect
  MsgUnknownEffectName = 6,
  MsgRangeEndpointNotSingle = 7,
  MsgCharacterContinuous = 8,
  MsgTwoNestedValues = 9,
  MsgLongEffectName = 10,
  MsgResponseNotClass = 11,
  MsgNotResponseName = 12,
  MsgUnknownResponseName = 13,
  MsgAtWithoutOperator = 16,
  MsgClassEffectNotInModel = 19,   // 2, in the classification-default mode
  MsgEffectCountLimit = 21,
  MsgDuplicateEffectName = 22,
  MsgEffectNameIsVariable = 30,
  MsgNameInsideParentheses = 31,
  MsgConstructedCodesExhausted = 32,
  MsgUnknownEffectNameClose = 34,  // 6 with the names closest to it
  MsgPrefixOfOneName = 35,         // a name prefix x: that matches x alone
  MsgFactorCall = 40,              // 6 for factor(x) or C(x): x goes into CLASS
  MsgBadAtLimit = 95,              // an at-sign limit below 1
  MsgBarExpansionLimit = 96,       // the limit of one group's effects
  MsgPrefixMisplaced = 93,
  MsgNoLookupDataSet = 94
};
// The limit of the effect count and of a statement's effect list.
constexpr int32_t EffectCountLimit = 2147483647;
// The most effects that one group of terms joined by '|' may expand to (13
// terms in full): the duplicate search makes the expansion quadratic in its
// size, so that a group of 20 terms would run for hours.
constexpr int32_t BarExpansionLimit = 8192;

// 1 when code a sorts before code b in the code order.
bool CodeSortsBefore(int32_t a, int32_t b);

// A zero-filled effect from the main allocator. A failed allocation is
// reported and ends the step with 1016.
Effect* NewEffect();

// Adds `code` to the list that `role` selects, keeping the list's order
// (value: the 16-byte value of role 4, else null). A repeated code of roles
// 2, 3 and 4 is dropped, except a repeated constructed-effect code; a
// repeated role-4 code with another value issues 174/9 and sets the status
// 2000 when `valueConflictIsError` (the parser is at its nested-value
// action), and otherwise marks the effect invalid.
void AddVarToEffect(int32_t code, Effect* effect, int32_t role, const char* value, bool valueConflictIsError = false);

// The total order of effects; also the value returned. In a CONTRAST
// statement effects of equal lists and kinds are told apart by their marks.
int32_t CompareEffects(const Effect* a, const Effect* b, int32_t inContrast, int32_t* result);

// The crossing of p with e: a new effect holding p's and e's codes, with e's
// kind when that is 1 or 3. Null when the crossing is discarded (an invalid
// mark, or a classification variable both crossed and nesting); the
// discarded effect is then freed. `valueConflictIsError` as for
// AddVarToEffect, for e's nested values.
Effect* CrossEffects(const Effect* p, const Effect* e, bool valueConflictIsError);

// Unlinks `effect` from the chain at *head (when head is not null), then
// releases its lists, its label and the record. A null effect does nothing.
// A chain with a tail cell must be fixed by the caller when the last effect
// goes.
void FreeEffect(Effect** head, Effect* effect);

// Releases a block through the allocator (size -1); 0.
int32_t FreeBlock(HostAllocator* allocator, void* block);

// Writes the effect on the host trace (DEBUG SEM).
void DumpEffect(const Effect* effect);

// Continuous + crossed + nesting codes: what the at-sign limit counts.
inline int32_t EffectVariableCount(const Effect* e) {
  return e->continuous.count + e->crossed.count + e->nesting.count;
}
