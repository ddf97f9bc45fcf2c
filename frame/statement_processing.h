// Statement processing: the parse of one step with the module's grammar and
// statement hooks, and the turning of its records into the procedure
// context.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"
#include "host/statement_records.h"

struct ParserToken;

// Fills the context from the step's statements. Returns ctx->returnCode;
// above 4 the driver ends the step. Failures: 1008 a variable or data set
// cannot be described, 1012 an output-object failure, 1016 memory, 2000 the
// input cannot be described, 3000 conflicting or missing options. *endCode
// is nonzero when the step must end at once with that code, whatever
// ctx->returnCode holds: the status that the parse left pending in the
// procedure state, or 1012 when the root of the output objects cannot be
// made; nothing after the parse has run then.
int32_t ParseStatements(ProcedureContext* ctx, int32_t* endCode);

// For a step that ends while its statements are being parsed: releases the
// hook entries of the procedure's handler table.
void ReleaseParseHooks(ProcedureContext* ctx);

// Second hook of handler entry 1, at the start of each statement: 0 accept,
// 1 drop the statement, 2 an error is pending. CLASS after MODEL ends the
// step with 2000.
int32_t CheckStatementOrder(void* parser, ParserToken* token);

// First hook of handler entry 1: makes the next effect action of the new
// statement set the effect parser up again. Returns 0.
int32_t ResetEffectParseStatement(void* parser, ParserToken* token);

// Kinds of the one-effect key models.
enum StrataClusterKind : int32_t { KeyStrata = 10, KeyClusters = 11 };

// Makes `md` a model of one effect that crosses every variable of `list`
// (an OptionVariableList entry), named "STRATA  " or "CLUSTERS" by `kind`.
// Key widths follow md->truncateLength: -1 the natural width, 0 twelve,
// else that length. 0, 1008 (a variable cannot be described) or 1016.
int32_t BuildStrataClusterKey(ModelDescription* md, void* dataSet, const OptionEntry* list, int32_t kind);
