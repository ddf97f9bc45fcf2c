// Run-group handling and statement capture.
//
// The host parser calls the wrapper hooks of the handler table made here;
// they capture each statement's text as the parse goes and forward to the
// procedure's own hooks with the bridge context of the caller installed.
// Capture spacing: one blank after each token, except that ";" ends the
// statement with no blank before it; "(" takes the blank before it away
// and has none after it; ")" inside an enclosing level likewise, while the
// ")" that closes the outermost level keeps the blank before it and has one
// after it; "=", "<" and ">" take the blank before them away and have none
// after them. The text is never cut: the buffer grows.
#include "frame/run_group.h"

#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/procedure_state.h"
#include "common/return_codes.h"
#include "common/settings.h"
#include "frame/bridge_handoff.h"
#include "common/text_utils.h"
#include "host/parser_access.h"
#include "model/effect_parser.h"

namespace {

constexpr int32_t MsgGroupParser = 129;
constexpr int32_t MsgParserRoutines = 54;

// A callback entry of the parser's hooks or routines that could not be
// made ends the step: the parser cannot run without it.
constexpr CallFailure kNoParserRoutines = {RcOutputFailure, ReportQuiet, MsgParserRoutines, MsgGroupParser};

ProcedureState* StateOfStep() { return CurrentProcedureState(); }

BridgeContext* ContextOfStep() {
  ProcedureState* state = StateOfStep();
  return state != nullptr ? state->bridgeContext : nullptr;
}

HostTask* MainTaskHandle() { return KernelLib()->TaskHandle(HostRoot->mainTask); }

char UpperOf(char c) { return static_cast<char>(HostRoot->upcaseTable[static_cast<uint8_t>(c)]); }

// A token whose text is `word` (case-blind, whole token).
bool TokenIs(const ParserToken* token, const char* word) {
  const int32_t n = static_cast<int32_t>(strlen(word));
  if (token == nullptr || token->text == nullptr || token->length != n) return false;
  for (int32_t i = 0; i < n; ++i) {
    if (UpperOf(token->text[i]) != word[i]) return false;
  }
  return true;
}

// Makes room for `needed` bytes in the capture buffer. A failure ends the
// step: a statement text that STORE hands on may not be lost.
void EnsureCaptureRoom(StatementCapture* capture, int64_t needed) {
  CaptureBuffer* b = capture->buffer;
  if (needed <= b->capacity && b->text != nullptr) return;
  int64_t capacity = b->capacity > 0 ? b->capacity : CaptureBufferInitial;
  while (capacity < needed) capacity *= 2;
  // A capture past INT32_MAX bytes is a shortage too: its lengths are 32-bit.
  char* grown = capacity <= INT32_MAX ? static_cast<char*>(AllocatorAlloc(MainAllocator(), capacity, AllocShortArray))
                                      : nullptr;
  if (grown == nullptr) HostEndProcedure(ReportNoMemory(capacity), 0);
  if (b->text != nullptr) {
    memcpy(grown, b->text, static_cast<size_t>(b->used));
    AllocatorFree(MainAllocator(), b->text, b->capacity);
  }
  b->text = grown;
  b->capacity = static_cast<int32_t>(capacity);
}

void AppendCaptured(StatementCapture* capture, const char* text, int32_t length) {
  auto* s = static_cast<CapturedStatement*>(AskAllocator(capture->pool, sizeof(CapturedStatement), AllocZeroed));
  char* copy = s != nullptr ? static_cast<char*>(AskAllocator(capture->pool, int64_t{length} + 1, AllocShortArray))
                            : nullptr;
  if (copy == nullptr) HostEndProcedure(RcNoMemory, 0);
  memcpy(copy, text, static_cast<size_t>(length));
  copy[length] = '\0';
  s->text = copy;
  s->length = length;
  if (capture->last == nullptr) {
    capture->first = s;
  } else {
    capture->last->next = s;
  }
  capture->last = s;
  ++capture->count;
}

void DropBlankBefore(const CaptureBuffer* b, int32_t* pos) {
  if (*pos > 0 && b->text[*pos - 1] == ' ') --*pos;
}

// Runs a hook of the procedure's own table with the caller's bridge
// context installed, then keeps the entry's code in the wrapper table.
int32_t ForwardHook(BridgeContext* bc, int32_t entry, bool second, void* parser, ParserToken* token) {
  const StatementHandlerEntry& own = bc->procedureTable->entries[entry];
  HostCallback* hook = second ? own.secondHook : own.firstHook;
  int32_t result = 0;
  if (hook != nullptr && hook->function != nullptr) {
    ProcedureState* state = StateOfStep();
    state->bridgeContext = bc->previous;
    result = reinterpret_cast<StatementHook>(hook->function)(parser, token);
    state->bridgeContext = bc;
  }
  bc->wrapperTable.entries[entry].code = own.code;
  return result;
}

// Passes a pending status to the caller's flag cell, when there is one.
void PassStatusToCell(BridgeContext* bc, ProcedureState* state) {
  if (state->status != 0 && bc->flagCell != nullptr) {
    *bc->flagCell = 1;
    state->status = 0;
  }
}

int32_t ForwardFirstHook(int32_t entry, void* parser, ParserToken* token) {
  BridgeContext* bc = ContextOfStep();
  if (bc == nullptr) return 0;
  ProcedureState* state = StateOfStep();
  if (entry == 4) bc->captured = 0;
  const bool statusWithoutCell = state->status != 0 && bc->flagCell == nullptr;
  PassStatusToCell(bc, state);
  if (!statusWithoutCell && !bc->captured && bc->capture != nullptr) FlushStatementCapture(bc->capture);
  const int32_t result = ForwardHook(bc, entry, false, parser, token);
  PassStatusToCell(bc, state);
  return result;
}

int32_t ForwardHookEntry1(void* parser, ParserToken* token) { return ForwardFirstHook(1, parser, token); }

int32_t ForwardHookEntry4(void* parser, ParserToken* token) { return ForwardFirstHook(4, parser, token); }

// Captures the rest of the current statement after the first token that
// the parser put into the buffer.
void CaptureCurrentStatement(BridgeContext* bc, ParserToken* token) {
  bc->captured = 0;
  if (bc->capture != nullptr &&
      CaptureStatementText(bc->capture, token, bc->capture->buffer->used, bc->descriptor) > 0) {
    bc->captured = 1;
  }
}

int32_t HandleStatementStart(void* parser, ParserToken* token) {
  BridgeContext* bc = ContextOfStep();
  if (bc == nullptr) return 0;
  CaptureCurrentStatement(bc, token);
  if (TokenIs(token, "STORE") || TokenIs(token, "ITEMSTORE")) bc->storeSeen = 1;
  return ForwardHook(bc, 1, true, parser, token);
}

int32_t HandleStatementCapture(void*, ParserToken* token) {
  BridgeContext* bc = ContextOfStep();
  if (bc != nullptr) CaptureCurrentStatement(bc, token);
  return 0;
}

int32_t HandleRunGroupEnd(void* parser, ParserToken* token) {
  BridgeContext* bc = ContextOfStep();
  if (bc == nullptr) return 0;
  if (bc->capture != nullptr && token != nullptr) {
    StatementCapture* c = bc->capture;
    FlushStatementCapture(c);  // nothing of an earlier statement is lost
    EnsureCaptureRoom(c, int64_t{token->length} + 2);
    memcpy(c->buffer->text, token->text, static_cast<size_t>(token->length));
    c->buffer->used = token->length;
    FlushStatementCapture(c);
  }
  if (TokenIs(token, "RUN")) return ForwardHook(bc, 2, true, parser, token);
  if (TokenIs(token, ";") || TokenIs(token, "QUIT")) return ForwardHook(bc, 0, true, parser, token);
  return 0;
}

void ReleaseWrapperHooks(StatementHandlerTable* table) {
  for (StatementHandlerEntry& e : table->entries) {
    if (e.firstHook != nullptr) HostFreeCallback(e.firstHook);
    if (e.secondHook != nullptr) HostFreeCallback(e.secondHook);
    e.firstHook = nullptr;
    e.secondHook = nullptr;
  }
}

void BuildWrapperTable(BridgeContext* bc) {
  StatementHandlerTable* w = &bc->wrapperTable;
  for (int32_t i = 0; i < 8; ++i) w->entries[i].code = bc->procedureTable->entries[i].code;
  struct Slot {
    HostCallback** slot;
    StatementHook hook;
  };
  const Slot slots[] = {
      {&w->entries[0].secondHook, &HandleRunGroupEnd}, {&w->entries[2].secondHook, &HandleRunGroupEnd},
      {&w->entries[1].firstHook, &ForwardHookEntry1},  {&w->entries[1].secondHook, &HandleStatementStart},
      {&w->entries[4].firstHook, &ForwardHookEntry4},  {&w->entries[5].secondHook, &HandleStatementCapture},
  };
  for (const Slot& s : slots) {
    const int32_t made = HostCallCode(MakeCallbackEntry(reinterpret_cast<void*>(s.hook), s.slot), kNoParserRoutines);
    if (made != RcSuccess) {
      ReleaseWrapperHooks(w);
      HostEndProcedure(made, 0);
    }
  }
}

void ReleaseParserRoutines(GrammarDescriptor* descriptor) {
  for (HostCallback*& routine : descriptor->parserRoutines) {
    if (routine != nullptr) HostFreeCallback(routine);
    routine = nullptr;
  }
}

// The statement's name begins with `prefix` (the record's names are
// upper case and blank-padded).
bool NameBegins(const StatementRecord* record, const char* prefix) {
  return strncmp(record->name, prefix, strlen(prefix)) == 0;
}

bool NeedsBridge(const ProcedureState* state, const BridgeContext* bc) {
  if (bc->storeSeen) return true;
  for (const StatementRecord* r = state->firstStatement; r != nullptr; r = r->next) {
    const bool postFit = NameBegins(r, "TEST") || NameBegins(r, "LSMEAN") || NameBegins(r, "ESTIMATE") ||
                         NameBegins(r, "LSMESTIMATE") || NameBegins(r, "SLICE");
    if (postFit && PostFitMarkOf(r) == PostFitMark) return true;
  }
  return false;
}

}  // namespace

void CreateProcedureState() {
  auto* state = static_cast<ProcedureState*>(AskAllocator(SecondAllocator(), sizeof(ProcedureState), AllocZeroed));
  if (state == nullptr) HostEndProcedure(RcNoMemory, 0);
  MainProcInstance()->procedureState = state;
  HostTask* task = MainTaskHandle();
  const HostParserLibVector* parser = ParserLib();
  parser->AttachProc(task);
  parser->FillParseValue(task, &state->parseValue);
  state->queryValues[0] = parser->QueryParseValueA();
  state->queryValues[1] = parser->QueryParseValueB();
  state->queryValues[2] = parser->QueryParseValueC();
  parser->ProcStartHook(0, -2);
  ReadDebugFlags(&state->syntaxDebug, &state->semanticsDebug);
}

void RunRunGroupParser(GrammarDescriptor* descriptor, StatementHandlerTable* table) {
  ProcedureState* state = StateOfStep();
  const HostParserLibVector* parser = ParserLib();
  if (descriptor->parserRoutines[0] == nullptr || descriptor->parserRoutines[1] == nullptr) {
    ReleaseParserRoutines(descriptor);
    HostCallback** routines = descriptor->parserRoutines;
    int32_t status = MakeCallbackEntry(reinterpret_cast<void*>(parser->NextToken), &routines[0]);
    if (status >= 0) status = MakeCallbackEntry(reinterpret_cast<void*>(parser->ListAppend), &routines[1]);
    const int32_t made = HostCallCode(status, kNoParserRoutines);
    if (made != RcSuccess) HostEndProcedure(made, 0);
    descriptor->parser = parser->CurrentParser();
  }
  const int32_t trace = (state->semanticsDebug ? 1 : 0) + (state->syntaxDebug ? 2 : 0);
  parser->RunParser(descriptor, state, trace, table, nullptr, nullptr);
}

namespace {

// Releases what an open run group holds (its capture, hook entries and
// parser routines) and takes it off the step's open run groups.
void CloseRunGroup(ProcedureContext* ctx, BridgeContext* bc) {
  ReleaseStatementCapture(bc->capture);
  bc->capture = nullptr;
  ReleaseWrapperHooks(&bc->wrapperTable);
  if (bc->descriptor != nullptr) ReleaseParserRoutines(bc->descriptor);
  ctx->openRunGroups = bc->openBelow;
  AllocatorFree(MainAllocator(), bc, sizeof(BridgeContext));
}

}  // namespace

BridgeObject* RunStatementsWithBridge(ProcedureContext* ctx, GrammarDescriptor* descriptor,
                                      StatementHandlerTable* table, int32_t* flagCell) {
  ProcedureState* state = StateOfStep();
  auto* bc = static_cast<BridgeContext*>(AskAllocator(MainAllocator(), sizeof(BridgeContext), AllocZeroed));
  if (bc == nullptr) HostEndProcedure(RcNoMemory, 0);
  bc->flagCell = flagCell;
  bc->parser = ParserLib()->CurrentParser();
  bc->descriptor = descriptor;
  bc->ctx = ctx;
  bc->procedureTable = table;
  bc->capture = CreateStatementCapture(bc->parser);
  bc->openBelow = static_cast<BridgeContext*>(ctx->openRunGroups);
  ctx->openRunGroups = bc;
  BuildWrapperTable(bc);
  EnsureEffectParseAction(state);

  bc->previous = state->bridgeContext;
  state->bridgeContext = bc;
  RunRunGroupParser(descriptor, &bc->wrapperTable);
  state->bridgeContext = bc->previous;
  SettleEffectParse(state);

  if (flagCell != nullptr && *flagCell == 1) state->status = 1;
  // Whatever the source of a pending error, the step must not end with a
  // code that reads as success; a shortage of the parse keeps its 1016.
  if (state->status != 0 && state->status != RcNoMemory && state->status < RcStatementError) {
    state->status = RcStatementError;
  }

  BridgeObject* bridge = nullptr;
  if (state->status == 0 && NeedsBridge(state, bc)) {
    int32_t code = RcSuccess;
    bridge = LoadPostFitBridge(&code);
    JoinCode(ctx, code);
    if (bc->storeSeen && bc->capture != nullptr && BridgeLoaded(bridge)) RunStoredStatements(bridge, bc->capture->first);
  }
  // Released whatever happened, so that no pool, buffer or parser flag
  // outlives the run.
  if (bridge != nullptr) bridge->capturedList = nullptr;
  CloseRunGroup(ctx, bc);
  return bridge;
}

void ReleaseOpenRunGroups(ProcedureContext* ctx) {
  while (auto* bc = static_cast<BridgeContext*>(ctx->openRunGroups)) {
    if (StateOfStep() != nullptr) StateOfStep()->bridgeContext = nullptr;
    CloseRunGroup(ctx, bc);
  }
}

StatementCapture* CreateStatementCapture(void* parser) {
  auto* c = static_cast<StatementCapture*>(AllocatorAlloc(MainAllocator(), sizeof(StatementCapture), AllocZeroed));
  if (c == nullptr) return nullptr;
  HostAllocator* pool = nullptr;
  if (KernelLib()->PoolCreateIn(&pool, nullptr, 1024, AllocPoolCreate, MainTaskHandle()) < 0 || pool == nullptr) {
    AllocatorFree(MainAllocator(), c, sizeof(StatementCapture));
    return nullptr;
  }
  c->pool = pool;
  c->parser = parser;
  auto* buffer = static_cast<CaptureBuffer*>(AllocatorAlloc(pool, sizeof(CaptureBuffer), AllocZeroed));
  char* text = static_cast<char*>(AllocatorAlloc(MainAllocator(), CaptureBufferInitial, AllocShortArray));
  if (buffer == nullptr || text == nullptr) {
    if (text != nullptr) AllocatorFree(MainAllocator(), text, CaptureBufferInitial);
    HostPoolDestroy(pool);
    AllocatorFree(MainAllocator(), c, sizeof(StatementCapture));
    return nullptr;
  }
  buffer->capacity = CaptureBufferInitial;
  buffer->task = MainTaskHandle();
  buffer->text = text;
  c->buffer = buffer;
  const HostParserLibVector* lib = ParserLib();
  c->flagWasSet = lib->GetFlag(parser, ParserFlagCapture);
  if (!c->flagWasSet) lib->SetFlag(parser, ParserFlagCapture, 1);
  lib->SetCapture(parser, buffer);
  return c;
}

void ReleaseStatementCapture(StatementCapture* capture) {
  if (capture == nullptr) return;
  const HostParserLibVector* lib = ParserLib();
  if (!capture->flagWasSet) lib->SetFlag(capture->parser, ParserFlagCapture, 0);
  lib->SetCapture(capture->parser, nullptr);
  AllocatorFree(MainAllocator(), capture->buffer->text, capture->buffer->capacity);
  HostPoolDestroy(capture->pool);
  AllocatorFree(MainAllocator(), capture, sizeof(StatementCapture));
}

void FlushStatementCapture(StatementCapture* capture) {
  if (capture == nullptr) return;
  CaptureBuffer* b = capture->buffer;
  if (b->used == 0) return;
  EnsureCaptureRoom(capture, int64_t{b->used} + 2);
  if (b->text[b->used - 1] != ';') {
    while (b->used > 0 && b->text[b->used - 1] == ' ') --b->used;
    b->text[b->used++] = ';';
  }
  b->text[b->used] = '\0';
  AppendCaptured(capture, b->text, b->used);
  b->used = 0;
}

int32_t CaptureStatementText(StatementCapture* capture, ParserToken* token, int32_t start,
                             GrammarDescriptor* descriptor) {
  CaptureBuffer* b = capture->buffer;
  const HostParserLibVector* lib = ParserLib();
  int32_t pos = start;
  int32_t level = 0;
  int32_t placed = 0;  // characters of tokens written (a dropped blank does not count)
  ParserToken* t = token;
  for (;;) {
    t = lib->NextToken(capture->parser, t, descriptor);
    if (t == nullptr || t->kind == TokenEndKind || t->kind2 == -1) break;
    if (t->length == 0) continue;
    placed += t->length;
    b->used = pos;  // what a grown buffer keeps
    EnsureCaptureRoom(capture, int64_t{pos} + t->length + 2);
    char* s = b->text;
    if (TokenIs(t, ";")) {
      DropBlankBefore(b, &pos);
      s[pos++] = ';';
      break;
    }
    if (TokenIs(t, "(")) {
      DropBlankBefore(b, &pos);
      s[pos++] = '(';
      ++level;
    } else if (TokenIs(t, ")")) {
      if (level > 1) {
        DropBlankBefore(b, &pos);
        s[pos++] = ')';
      } else {
        s[pos++] = ')';
        s[pos++] = ' ';
      }
      if (level > 0) --level;
    } else if (TokenIs(t, "=") || TokenIs(t, "<") || TokenIs(t, ">")) {
      DropBlankBefore(b, &pos);
      s[pos++] = t->text[0];
    } else {
      memcpy(s + pos, t->text, static_cast<size_t>(t->length));
      pos += t->length;
      s[pos++] = ' ';
    }
  }
  if (pos > 0) {
    b->used = pos;
    EnsureCaptureRoom(capture, int64_t{pos} + 2);
    b->text[pos] = '\0';
    b->used = pos;
    FlushStatementCapture(capture);
  }
  b->used = 0;
  return placed;
}
