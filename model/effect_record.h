// The EFFECT statement's record as the constructed effects read it: its
// entries and flags, typed look-ups of its options, its name, the spline
// options after their fix-ups, and the size of the records a statement
// makes (model/effect_statement.cpp makes them).
#pragma once

#include <cstdint>

#include "host/host_services.h"
#include "host/statement_records.h"
#include "model/model_description.h"

// Entries and flags of the EFFECT statement's record (frame/grammar.cpp).
enum EffectEntry : int32_t {
  EntryName = 0, EntryType = 1, EntryVariables = 2, EntryWeights = 3, EntryDelimiter = 4, EntryKnotMethod = 5,
  EntryKnotCount = 6, EntryStartScale = 7, EntryEndScale = 8, EntryKnotList = 9, EntryDegree = 10, EntryBasis = 11,
  EntryKnotMin = 12, EntryKnotMax = 13, EntryMaxPower = 14, EntryPrefix = 15, EntryStdMethod = 16, EntryStdKind = 17,
  EntryExponent = 18, EntryProduct = 19, EntryLagCount = 20, EntryWithin = 21, EntryPeriod = 22, EntryRole = 23
};
enum EffectFlag : int32_t {
  FlagDetails = 1, FlagNoEffect = 2, FlagStdize = 3, FlagNatural = 4, FlagSeparate = 5, FlagSplit = 6,
  FlagDataBoundary = 7, FlagNoSeparate = 8, FlagNoInt = 10, FlagNoPowers = 11, FlagExpand = 12, FlagIncludeName = 13,
  FlagLevels = 14, FlagStandardize = 15, FlagExponent = 16
};

// The option of `entry`, or null when the statement does not give it.
const OptionEntry* EffectOption(const StatementRecord* r, int32_t entry);
bool EffectOptionGiven(const StatementRecord* r, int32_t entry);
// A number or choice entry, else `fallback`.
double EffectNumber(const StatementRecord* r, int32_t entry, double fallback);
// A variable or integer list: its count and numbers; 0 when not given.
int32_t EffectIntList(const StatementRecord* r, int32_t entry, const int32_t** numbers);
int32_t EffectNumberList(const StatementRecord* r, int32_t entry, const double** values);
// A text entry: true when given, with its bytes and length.
bool EffectText(const StatementRecord* r, int32_t entry, const char** text, int32_t* length);
bool IsEffectStatement(const StatementRecord* r);

struct EffectNameText {
  const char* text;
  int32_t length;
};
EffectNameText EffectNameOf(const StatementRecord* r);
HostArg EffectNameArg(const EffectNameText& n);
// The statement's effect is too large to be made: message, 1016; false.
bool EffectTooLarge(ModelDescription* md, const EffectNameText& name);

// The spline options after the fix-ups that change sizes.
struct SplineChoice {
  uint8_t basis;
  uint8_t method;
  uint8_t natural;
  uint8_t powers;
  int32_t degree;
  int32_t knotCount;  // EQUAL, PERCENTILES: the count; lists: the length
  int32_t startScale;
  int32_t endScale;
};

// The knot list of a LIST, RANGEFRACTIONS or LISTWITHBOUNDARY spline as
// the spline uses it: missing and infinite values left out, the rest
// sorted ascending, and in a run of equal values only the first
// degree + 1 kept. Writes them to `out` (room for n values) and returns
// how many; *dropped tells whether a run lost values.
int32_t CleanKnotList(const double* list, int32_t n, int32_t degree, double* out, bool* dropped);
// The spline options after the fix-ups that change sizes; a list's count
// is that of the cleaned list, so that the records counted are the records
// made. False after a reported shortage of memory.
bool ResolveSplineChoice(ModelDescription* md, const StatementRecord* r, SplineChoice* choice);
// Columns of one variable of a spline with K knots (a MULTISCALE scale s:
// K = 2^s). The data pass computes the same numbers.
int64_t SplineColumnsOf(const SplineChoice& c, int64_t knots);
// Monomials of k variables of degree 1..d with no variable more than m
// times, counted by exponent vectors; -1 past the limit.
int64_t CountMonomials(int64_t k, int64_t d, int64_t m, int64_t limit);
// The size of one statement: the records it makes, 0 after a rejection
// (message issued).
int64_t SizeEffectStatement(ModelDescription* md, const StatementRecord* r, int32_t variables, const EffectNameText& name,
                            int32_t* lagTables);
