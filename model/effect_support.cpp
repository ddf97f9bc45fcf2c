// Memory, status and trace services of the effect parser; see
// effect_support.h.
#include "model/effect_support.h"

#include <cstring>

#include "common/allocation.h"
#include "common/text_utils.h"

// The parse actions are called by the host's parser and return no code,
// and the run group's settling of the parse reads any pending status as a
// statement error: a shortage in a parse action ends the step with 1016.
void* AllocateEffectBlock(int64_t size) {
  void* block = TakeBlock(MainAllocator(), size);
  if (block == nullptr) HostEndProcedure(RcNoMemory, 0);
  return block;
}

void* GrowEffectBlock(void* block, int64_t newSize) {
  void* grown = GrowBlock(block, newSize);
  if (grown == nullptr) HostEndProcedure(RcNoMemory, 0);
  return grown;
}

void SetEffectStatus(int32_t code) { CurrentProcedureState()->status = static_cast<int16_t>(code); }

int32_t EffectStatus() { return CurrentProcedureState()->status; }

bool EffectTraceOn() {
  const ProcedureState* state = CurrentProcedureState();
  return state != nullptr && state->semanticsDebug != 0;
}

void TraceEffectLine(const char* text, int32_t length) {
  const HostArg arg = ArgText(text, length);
  ProcLib()->TracePrintf("%*s", 3, 1, &arg);
}

void TraceAppend(TraceLineBuffer* line, const char* text, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    if (line->length == static_cast<int32_t>(sizeof line->text)) TraceFlush(line);
    line->text[line->length++] = text[i];
  }
}

void TraceAppendInt(TraceLineBuffer* line, int64_t value, int32_t width) {
  char digits[24];
  int32_t n = 0;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[n++] = '-';
  for (int32_t pad = n; pad < width; ++pad) TraceAppend(line, " ", 1);
  while (n > 0) TraceAppend(line, &digits[--n], 1);
}

void TraceFlush(TraceLineBuffer* line) {
  TraceEffectLine(line->text, line->length);
  line->length = 0;
}

int32_t StatementNameLength(const StatementRecord* statement) {
  return static_cast<int32_t>(GetTrimmedLength(statement->name, sizeof statement->name));
}
