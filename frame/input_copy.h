// The input utility data set: the copy of the variables the statements use,
// with the unusable observations left out, that the analysis reads BY group
// by BY group.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"
#include "host/dataset_abi.h"
#include "host/statement_records.h"

// One distinct variable of the copy. `descriptor` is a 192-byte copy of the
// host's descriptor of the input variable; `offset` is the variable's slot
// in the row buffer, a multiple of 8.
struct VariableListEntry {
  int32_t number;
  HostVariableDescriptor* descriptor;
  int32_t offset;
  uint8_t longValue;  // character value longer than 16
};

// Reads ctx->statementList (the PROC record) and ctx->modelStatement, and
// sets ctx->groupReader to the data every later pass reads: the copy, or the
// input itself when ctx->directInput or ctx->noMcar is set (then
// ctx->directInput is set too, since no cleaned data exist). Copies the
// effect, CLASS and dependent lists into effectVariableNumbers,
// classNumbers and responseNumbers, and after a copy rewrites the PROC and
// MODEL variable lists with the copy's numbers. Every exit ends the utility
// context; a copy that fails is never closed, so nothing can read it.
// Returns 0, 4, 108 (BY matching of input and copy), 1008 (data-set or
// variable failure, no usable observation), 1012 (the copy cannot be made or
// written), 1016 (memory), 2001 (a character variable where a number is
// needed) or 3000 (no MODEL statement); above 4 it is also ctx->returnCode.
int32_t CopyInputToUtilityFile(ProcedureContext* ctx);

// The distinct variables of the copy: `entries` in the order the lists
// name them, room for `capacity` (the input's variable count). For a number
// n in 1..capacity, positions[n - 1] is its entry's index plus one, 0 while
// it has none. `rowLength` is the bytes of the row that the entries' slots
// fill; `descriptors` the entries' descriptors, one block for all of them.
struct VariableTable {
  VariableListEntry* entries;
  int32_t* positions;
  int32_t count;
  int32_t capacity;
  int32_t rowLength;
  HostVariableDescriptor* descriptors;
};

// Adds the variables of `list` (an OptionVariableList entry, or absent) to
// `table`, one entry per distinct number, each with the next 8-byte slot
// of its row and, until the table is complete, no descriptor.
// *numbers and *indexes receive arrays of the main allocator with the
// listed numbers and their entry indexes (-1 for the -1 term markers of
// DOMAIN); *count their length. 0, 1008 (a number that the data set cannot
// describe: message 624/messageNumber) or 1016.
int32_t BuildVariableList(void* dataSet, const OptionEntry* list, VariableTable* table, int32_t** numbers,
                          int32_t* count, int32_t** indexes, int32_t messageNumber);

// 1 when the observation in `row` must be left out, or on an error (then
// *returnCode is 2001), else 0. A missing number always drops it, one at or
// below 0 too when `positiveRequired`; a character variable is an error
// with `characterIsError` or `characterForbidden` (624/1130) or with
// `positiveRequired` (624/31), else a blank value drops the observation.
int32_t HasUnusableValue(int32_t count, const int32_t* indexes, const VariableListEntry* table, const char* row,
                         int32_t characterIsError, int32_t characterForbidden, int32_t positiveRequired,
                         int32_t* returnCode);

// Rewrites the numbers of `list` with those of the same-named variables of
// `dataSet`; with `markLong` a character variable longer than 16 gets its
// long-value flag. 0, or 1008 when a variable is missing (624/45).
int32_t RematchVariablesByName(void* dataSet, OptionEntry* list, const int32_t* indexes, VariableListEntry* table,
                               int32_t markLong);
