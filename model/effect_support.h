// Small services shared by the effect parser's files: memory of the main
// allocator that ends the step when it runs out, the statement status, and
// the trace lines of DEBUG SEM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/module_access.h"
#include "model/effects.h"

// A zero-filled block of the main allocator. A failed allocation is reported
// with its size and ends the step with 1016.
void* AllocateEffectBlock(int64_t size);

// `block` grown to newSize bytes, its contents kept (the host's reallocation
// of the main allocator). A failure is reported and ends the step with 1016.
void* GrowEffectBlock(void* block, int64_t newSize);

// Sets the procedure state's statement status to `code`.
void SetEffectStatus(int32_t code);

// The statement status of the step (0 when no error is pending).
int32_t EffectStatus();

// 1 when DEBUG contains "SEM".
bool EffectTraceOn();

// Writes one line of text on the host trace.
void TraceEffectLine(const char* text, int32_t length);
// The same for a literal text.
template <size_t N>
void TraceText(const char (&text)[N]) {
  TraceEffectLine(text, static_cast<int32_t>(N - 1));
}

// A line buffer for the trace: texts and numbers are appended, and the line
// is written out when it is full or flushed.
struct TraceLineBuffer {
  char text[256];
  int32_t length;
};
void TraceAppend(TraceLineBuffer* line, const char* text, int32_t length);
// The value right-aligned in a field of `width` characters (wider when it
// needs more).
void TraceAppendInt(TraceLineBuffer* line, int64_t value, int32_t width);
void TraceFlush(TraceLineBuffer* line);

// The statement name of a record without its padding.
int32_t StatementNameLength(const StatementRecord* statement);
