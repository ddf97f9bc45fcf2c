// Run-group handling: the per-step statement state, the run of the host's
// parser over the step with the module's grammar and handler table, the
// capture of every statement's text, and the decision to load the
// post-fit bridge right after the parse.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"
#include "host/bridge_abi.h"
#include "host/parser_services.h"
#include "host/statement_records.h"

// The captured texts of a parser run. The buffer record, the captured
// statements and their texts come from `pool`; the buffer's text is a
// block of the main allocator that grows as a statement needs.
struct StatementCapture {
  CaptureBuffer* buffer;
  int32_t count;
  int32_t flagWasSet;  // parser flag 30 was set before the capture
  void* parser;
  HostAllocator* pool;
  CapturedStatement* first;
  CapturedStatement* last;
};

// The state of one RunStatementsWithBridge call.
struct BridgeContext {
  int32_t reserved;
  int32_t* flagCell;   // the caller's flag cell, or null
  uint8_t storeSeen;
  uint8_t captured;    // the current statement's text is in the capture list
  void* parser;
  GrammarDescriptor* descriptor;
  ProcedureContext* ctx;
  BridgeContext* previous;
  StatementCapture* capture;
  StatementHandlerTable* procedureTable;
  StatementHandlerTable wrapperTable;
  BridgeContext* openBelow;  // the run group this one is parsed inside, or null
};

// For a step that ends while its statements are being parsed: releases the
// open run groups' captures, hook entries and parser routines.
void ReleaseOpenRunGroups(ProcedureContext* ctx);

// The first call of every step: makes the zero-filled procedure state
// (second allocator), keeps it in the main task's procedure instance and
// reads the DEBUG setting ("SYN", "SEM", case-blind). A failed allocation
// ends the step with 1016.
void CreateProcedureState();

// Runs the host's parser over the step. On the first use of a descriptor
// its two routine slots are made (a failure ends the step with 1012 after
// message 129/54).
void RunRunGroupParser(GrammarDescriptor* descriptor, StatementHandlerTable* table);

// Parses the step with the procedure's handler table and captures the
// statements' texts; then, unless an error is pending, loads the post-fit
// bridge when STORE or a marked post-fit statement is present (with STORE
// the captured texts run at once). Returns the bridge object or null. A
// pending error leaves a status of at least 2000 in the procedure state;
// a failed bridge load raises ctx->returnCode.
BridgeObject* RunStatementsWithBridge(ProcedureContext* ctx, GrammarDescriptor* descriptor,
                                      StatementHandlerTable* table, int32_t* flagCell);

// Null when memory or the pool cannot be had; the parse then runs without
// capture.
StatementCapture* CreateStatementCapture(void* parser);
void ReleaseStatementCapture(StatementCapture* capture);
// Appends the buffer's text as a statement (with ";" added when it lacks
// one) and empties the buffer.
void FlushStatementCapture(StatementCapture* capture);
// Rebuilds the rest of the current statement after `token` from its
// tokens, writing from offset `start`, and appends it to the capture list.
// Returns the number of token characters written.
int32_t CaptureStatementText(StatementCapture* capture, ParserToken* token, int32_t start,
                             GrammarDescriptor* descriptor);

// Provided by the effect parser: installs its action routine in the state
// when the slot is empty; returns 0.
int32_t EnsureEffectParseAction(ProcedureState* state);
