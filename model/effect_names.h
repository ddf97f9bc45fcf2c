// Names in effect terms: a name becomes a variable number or an
// EFFECT-statement code, a variable its role and its position in the step's
// list 1 (continuous) or list 2 (classification); range endpoints are read
// and dropped again; new effects get their labels and are attached to their
// statement's effect list.
//
// Every routine works on the current step's procedure state and effect
// parser state; messages are group 174, failures set the statement status.
#pragma once

#include <cstdint>

#include "host/dataset_abi.h"
#include "host/parser_services.h"
#include "host/statement_records.h"
#include "model/effect_parser.h"
#include "model/effects.h"

// Longest name that the host copies from a token.
constexpr int32_t TokenNameLimit = 32;

// A step variable list (1 or 2) of the PROC statement's record: count and
// the 1-based variable numbers; {0, null} when the list is absent.
struct StepVariableList {
  int32_t count;
  int32_t* numbers;
};
StepVariableList GetStepList(int32_t list);
// The entry of a step list (for cutting its count back); null when absent.
OptionEntry* StepListEntry(int32_t list);
// The position of variable `number` in step list `list` (ContinuousList or
// ClassificationList), or -1. The lists are looked up through an index by
// variable number that takes in the entries appended since the last look-up,
// so that a statement of n names costs time proportional to n.
int32_t FindInStepList(int32_t list, int32_t number);
// Cuts step list `list` back to `count` entries; every cut of the lists goes
// through here, so that the index forgets the entries cut.
void CutStepList(int32_t list, int32_t count);

// The name of a token as the host copies it: a name literal without its
// quotes, at most TokenNameLimit characters.
void GetTokenName(const ParserToken* token, const char** name, int32_t* length);

// The variable's descriptor in the look-up data set; null when there is none.
const HostVariableDescriptor* GetEffectVarInfo(int32_t number);

// The variable number of a name (from the token, or `name` and `length` when
// the token is null): a variable of the look-up data set (1 or more), or the
// code of an EFFECT statement's name (*constructed = 1). 0 after a failure:
// 174/6 (or 174/13 for a response effect), status 2000.
int32_t ResolveEffectVarName(const ParserToken* token, const char* name, int32_t length, int32_t* constructed);

// The role of a variable number or code, and its code: the position in list
// 1 or 2, where a variable not yet listed is appended to `defaultList`.
int32_t ClassifyEffectVar(int32_t number, int32_t defaultList, int32_t* code, int32_t constructed);

// A range endpoint: its name, variable number and code. The role (1 or 2,
// 5 for a special name), or 0 after 174/7 (status 2000).
int32_t GetSingleVarEffectInfo(const Effect* term, const char** name, int32_t* length, int32_t* number,
                               int32_t* code);

// Takes a range endpoint that the current group added to the default list
// out of it again, unless another effect of the chain uses it.
void DropRangeEndVar(const Effect* term, int32_t code, int32_t number);

// Builds the label of a new effect into a new label buffer.
void BuildParsedEffectName(Effect* effect);

// Appends the effect to the statement's effect list `list`; statements
// other than CONTRAST, ESTIMATE, SLICE, RESTRICT and TEST list an effect
// once. A null effect is never attached.
void AttachEffectToStatement(StatementRecord* statement, int32_t list, Effect* effect);
// The same for an effect that was just made, which no list holds yet: the
// list is not searched for it, so that a list of n new effects costs time
// proportional to n.
void AttachNewEffectToStatement(StatementRecord* statement, int32_t list, Effect* effect);

// The position of a response-effect name among the current statement's
// response names (or its classification position when it has none); -1
// after a failure (status set).
int32_t FindResponseVar(const ParserToken* token);

// 1 when the statement's name begins with `keyword` (case ignored).
bool StatementNameBegins(const StatementRecord* statement, const char* keyword, int32_t length);
