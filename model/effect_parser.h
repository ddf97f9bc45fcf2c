// The effect-term parser: turns the effect terms of the step's statements
// into parse-time effects while the host's parser reads the statements.
//
// The host parser calls the procedure state's parse-action routine,
// HandleEffectParseAction, at fixed positions of the effect-term grammar
// with an action code and an argument. A term is read name by name into the
// current effect; its group (terms joined by '|' or by one range operator,
// or a name prefix, _NUMERIC_ or _CHARACTER_) is expanded at the group's
// end; every distinct effect enters the step's effect chain once and is
// attached to the effect list of the statement being read (the current
// record's entry named by the procedure state's effect-list selector).
//
// Failures set the procedure state's statement status (2000 for a
// statement error, 1012 for a missing look-up data set); once it is nonzero
// every further action is ignored. A few conditions end the step at once.
#pragma once

#include <cstdint>

#include "host/parser_services.h"
#include "host/statement_records.h"
#include "model/effects.h"

// Action codes of the handler; the action word carries the argument in its
// high 16 bits.
enum EffectAction : int32_t {
  ActionStartTerm = 0,
  ActionCrossedName = 1,
  ActionNestingName = 2,
  ActionNestedValue = 3,
  ActionEndSingleEffect = 4,
  ActionEndTerm = 5,
  ActionEndGroup = 6,
  ActionListMode = 7,
  ActionNeedEffectStatement = 8,
  ActionEffectKind = 9,
  ActionOperator = 10,
  ActionClassStatement = 11,
  ActionAtLimit = 12,
  ActionRestrictList = 13,
  ActionEffectStatement = 14,
  ActionNothing = 15,
  ActionIndexOn = 16,
  ActionIndexOff = 17
};

// Slots of `operatorCounts`.
enum EffectOperatorSlot : int32_t {
  SlotBar = 0,
  SlotRange = 1,           // A-B
  SlotPositionalRange = 2, // A--B
  SlotNumericRange = 3,    // A-NUMERIC-B
  SlotCharacterRange = 4,  // A-CHARACTER-B
  SlotPrefix = 5,          // A:
  SlotAllNumeric = 6,      // _NUMERIC_
  SlotAllCharacter = 7,    // _CHARACTER_, _CHAR_
  OperatorSlotCount = 8
};

// Modes of an effect list (action 7).
enum EffectListMode : int32_t {
  ListDefinesEffects = 0,
  ListNeedsExistingEffects = 1,
  ListLooksUpOnly = 2
};

// The step's variable lists on the PROC statement's record.
constexpr int32_t ContinuousList = 1;
constexpr int32_t ClassificationList = 2;
// The entry of an EFFECT statement's record that holds its name list (the
// effect name is its first text).
constexpr int32_t EffectNameEntry = 0;

using NameToVariableRoutine = int32_t (*)(const char* name, int32_t length);
using VariableDescriptorRoutine = const HostVariableDescriptor* (*)(int32_t number);

struct EffectParseState {
  int32_t maxNameLength;
  int32_t defaultList;          // ContinuousList or ClassificationList
  int32_t listMode;             // EffectListMode
  int32_t needEffectStatement;
  Effect* currentEffect;        // the term being read; null between terms
  Effect* barHead;              // the terms of the current group
  Effect** barTail;             // the last term's link, or &barHead
  Effect* effectHead;           // the step's effect chain
  Effect** effectTail;
  int32_t specialNameMode;
  int32_t specialNameCount;
  char** specialNames;
  uint32_t statementSetUp;      // the statement hook clears it at each new statement
  int32_t constructedNameCount;
  char** constructedNames;      // the EFFECT statements' names, NUL-terminated
  int32_t atLevel;              // the at-sign limit of the group; 0 none
  int32_t restrictList;
  int32_t listStart;            // count of the default list when the effect list began
  int32_t lastAction;
  int32_t operatorCounts[OperatorSlotCount];
  NameToVariableRoutine nameToVariable;
  VariableDescriptorRoutine variableDescriptor;
  ParserToken* prefixToken;
  ParserToken* prefixFollower;  // the token after the prefix's colon, or null
  ParserToken* tokenAfterStar;
  int32_t indexMode;
  double effectCount;
  void* attachedIndex;
  void* effectIndex;
  void* continuousIndex;
  void* classIndex;
  void* rangeIndex;
  HostAllocator* indexNodePool;
  HostAllocator* rangeNodePool;
  // Count of the default list when the current group began: a range drops
  // only endpoints that the group itself added.
  int32_t groupListStart;
  // The statement record the EFFECT names were last collected for: a new
  // record collects them again even when no statement hook cleared
  // `statementSetUp`.
  const StatementRecord* setUpStatement;
  // The list the names were collected from (its first record) and the
  // last record collected through; the next set-up walks on after it.
  const StatementRecord* setUpFirst;
  const StatementRecord* setUpLast;
  // Names of effect terms that are neither variables nor EFFECT names,
  // reported as they were met; the parse goes on past them, and
  // SettleEffectParse turns them into the step's statement error.
  int32_t unknownNames;
  int32_t groupUnknownNames;  // unknownNames when the group before ended
  // The continuous list's entries below this were checked to be numeric
  // variables; a cut of the list below it lowers it.
  int32_t continuousChecked;
  // The index of FindInStepList for the continuous ([0]) and the
  // classification ([1]) list of the PROC record `indexedFirst`: for each
  // variable number below `capacity`, its position plus 1 (0: absent),
  // for the first `indexed` entries of the list.
  struct StepListIndex {
    int32_t* positions;
    int32_t capacity;
    int32_t indexed;
  } stepListIndex[2];
  const StatementRecord* indexedFirst;
  // The name inside the parentheses that follow the name being looked up
  // (factor(x)), or null: a formula's factor call is answered with CLASS.
  const ParserToken* callArgument;
};

// Allocates the state (zero-filled, main allocator), stores it in the
// procedure state and installs HandleEffectParseAction when the parse-action
// slot is empty. Called once per step, with (40, 1), before the parser runs.
// The state, or null after a failed allocation (reported; the step ends
// with 1016).
EffectParseState* BeginEffectParse(int32_t maxNameLength, int32_t defaultList);

// Installs HandleEffectParseAction in the parse-action slot when it is
// empty; 0.
int32_t EnsureEffectParseAction(ProcedureState* state);

// The parse-action routine. `action` is the code | argument << 16.
void HandleEffectParseAction(void* parser, ParserToken* token, int32_t action);

// After the statements are read: a step whose effect terms named unknown
// names ends with 2000 (the status is raised; nothing else changes).
inline void SettleEffectParse(ProcedureState* state) {
  if (state == nullptr || state->effectParse == nullptr || state->effectParse->unknownNames == 0) return;
  if (state->status < RcStatementError) state->status = RcStatementError;
}

// Adds *current to the chain (*head, *tail) unless an equal effect is there.
// 1 added (*found = the effect); 0 not added (*found = the equal effect, or
// null when the at-sign limit drops it); -1 error: the effect has been freed,
// *current is null and the statement status is 2000. `count` receives the
// linear search's count. `indexRoot` is the cell of the chain's index
// (the step's chain: the parser's effectIndex): the chain is searched
// through it, walked only for the DEBUG SEM trace, and every effect added
// enters it; null walks the chain (a group's private chain).
int32_t ADDEFF(Effect** current, Effect** head, Effect*** tail, Effect** found, void** indexRoot, double* count,
               int32_t mode);

// Expands the parser's bar list (a|b|c...) into the step's effect chain and
// the current statement's effect list, labelling each new effect. 0, or -1
// after a failure (the statement status is set). The bar list is empty
// afterwards.
int32_t AddBarEffects();

// The effect parser's state of the current step, or null.
inline EffectParseState* CurrentEffectParse() {
  ProcedureState* state = CurrentProcedureState();
  return state != nullptr ? state->effectParse : nullptr;
}
