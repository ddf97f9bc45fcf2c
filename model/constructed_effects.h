// Constructed effects: the records that EFFECT statements become (spline,
// polynomial, lag, multimember and collection effects), their details, the
// standardization sums, and the statement processing that makes them.
//
// Every block comes zero-filled from the host's main allocator and lives as
// long as the model description, except the values that the data pass and
// the column builder make per levelization, which come from the pass pool.
// Positions are 0-based covariate or classification positions of the model
// description.
#pragma once

#include <cstddef>
#include <cstdint>

#include "numerics/level_tree.h"

struct ModelDescription;
struct StatementRecord;

enum SplineKnotMethod : uint8_t {
  KnotEqual = 1,
  KnotMultiscale = 2,
  KnotList = 3,
  KnotRangeFractions = 4,
  KnotPercentiles = 5,
  KnotListWithBoundary = 6
};
constexpr uint8_t SplineBasisTpf = 2;

enum StandardizeKind : uint8_t { StandardizeNone = 0, StandardizeCenter = 1, StandardizeScale = 2,
                                 StandardizeCenterScale = 3 };
enum StandardizeMethod : uint8_t { StandardizeMoments = 1, StandardizeWeightedMoments = 2, StandardizeRange = 3 };

struct SplineDetails {
  uint8_t natural;
  uint8_t separate;      // one record per variable and scale
  uint8_t knotMethod;    // SplineKnotMethod
  uint8_t basis;         // SplineBasisBSpline or SplineBasisTpf
  uint8_t powers;        // 2 all power terms, 1 without the intercept, 0 none
  uint8_t dataBoundary;
  uint8_t split;         // one record per column
  int32_t startScale;
  int32_t endScale;
  int32_t knotCount;     // EQUAL, PERCENTILES: the count; lists: the list length
  int32_t totalKnots;
  int32_t variableCount; // entries of the per-variable arrays
  int32_t* knotsPerVariable;
  int32_t scaleOfRecord; // MULTISCALE: the record's scale
  int32_t degree;
  int32_t columnsPerVariable;
  double* basisWork;
  double knotMin;        // missing when not given
  double knotMax;
  double* knotList;      // sorted
  double* basisWork2;
  double** knots;        // per variable
};

struct PolynomialDetails {
  uint8_t noSeparate;
  uint8_t standardizeKind;    // StandardizeKind
  uint8_t expand;
  uint8_t includeName;
  uint8_t standardizeMethod;  // StandardizeMethod
  int32_t variableCount;
  int32_t degree;
  int32_t maxPower;
  int32_t monomialCount;
  int32_t* perDegreeCounts;   // entry d - 1 for degree d
  int32_t* degreeStarts;      // entry d - 1: monomials of degree below d
  int32_t* factorStarts;      // per monomial, its first entry in factors
  int32_t* factors;           // covariate positions, nondecreasing within a monomial
  int32_t* monomialVariable;  // per monomial, the index among the effect's variables of its first factor
  int32_t* startsByVariable;  // (degree - 1) x variableCount + i: first monomial of that degree beginning with i
  int32_t* variablePositions; // the effect's variables as covariate positions
  double* centers;
  double* scales;
  double* standardWork;
  char* prefix;
  int32_t prefixLength;
  char* exponentSymbol;
  int32_t exponentLength;
  char* productSymbol;
  int32_t productLength;
};

struct VariableRecord;

// One level of a classification variable as the detail tables show it:
// its formatted text (blank-padded to textWidth) and its raw value (a
// number, or byteLength bytes of text).
struct LevelFacts {
  const char* text;
  int32_t textWidth;
  double number;
  const uint8_t* bytes;
  int32_t byteLength;
};
// False when the variable has no such level. The levelization, which owns
// the level tables, provides it.
using LevelFactsReader = bool (*)(const VariableRecord* v, int32_t level, LevelFacts* facts);

struct LagSubjectTable {
  int32_t subjectCount;
  int32_t* table;        // subjects x periodLevels cells: level index of the lagged variable + 1, 0 none
  LevelTree tree;        // subject keys (withinCount level indexes), null with one WITHIN variable
};

struct LagDetails {
  int32_t lagCount;
  int32_t withinCount;
  int32_t* withinVars;     // classification positions
  int32_t laggedVar;       // classification position
  int32_t periodVar;       // classification position
  int32_t periodLevels;
  int32_t designRoleVar;   // covariate position, -1 when none
  int32_t currentRow;
  uint8_t showLevels;
  uint8_t listed;          // the subjects come from a key tree (in lagTables)
  LevelNode* subjectKey;   // a key record of withinCount level indexes
  LagSubjectTable subjects;
  LagSubjectTable roleSubjects;
  LagSubjectTable* sharedSubjects;
  LevelFactsReader levelReader;  // set by the data pass
};

// The key of a lag subject node follows the node head.
struct LagSubjectNode {
  LevelNode head;
  int32_t number;       // subject number, in key order after the pass
  int32_t keys[1];      // withinCount entries
};
constexpr int32_t LagSubjectKeyOffset = static_cast<int32_t>(offsetof(LagSubjectNode, keys));

struct StandardizationSums {
  double* sums;          // per covariate position
  double* squares;
  double frequencySum;
  double observationCount;
  double weightSum;
  int32_t covariateListCount;
  int32_t* covariateList; // ascending
};

struct ConstructedEffect {
  char* name;
  uint32_t nameLength;
  char* groupName;
  uint32_t groupNameLength;
  uint32_t effectType;        // ConstructedEffectType
  uint32_t covariateCount;
  int32_t* covariateIndexes;
  uint32_t classVarCount;
  int32_t* classVarIndexes;
  uint32_t columnCount;
  uint32_t valueCount;
  uint32_t variableCount;
  int32_t** memberColumns;    // MM: per member, the column of each of its levels
  uint32_t maxLabelLength;
  uint32_t* labelLengths;
  uint32_t levelCount;
  uint32_t ownerIndex;
  uint32_t groupSize;
  uint8_t grouped;
  uint8_t sharesColumns;
  uint8_t computesData;
  uint8_t valuesCurrent;
  uint8_t details;
  uint8_t noEffect;
  uint8_t rowStandardize;
  char** labels;
  double* columnValues;
  double rowSum;
  char delimiter;
  uint32_t slotIndex;         // a record that shares columns: its slot in the owner's values
  SplineDetails* splineDetails;
  PolynomialDetails* polyDetails;
  LagDetails* lagDetails;
};

// Messages of the EFFECT statement, its data pass and its columns (group 174).
enum ConstructedEffectMessage : int32_t {
  MsgMmWeightCount = 23,
  MsgMmMemberNotClass = 24,
  MsgCollectionCharacter = 25,
  MsgTpfMultiscale = 26,
  MsgTpfKnotLimits = 27,
  MsgTpfDataBoundary = 28,
  MsgBsplineBoundaryLimits = 29,
  MsgTpfListWithBoundary = 60,
  MsgBoundaryListShort = 61,
  MsgRepeatedKnotsDropped = 62,
  MsgKnotOutsideData = 63,
  MsgDelimiterLong = 64,
  MsgDelimiterEmpty = 65,
  MsgEffectNoVariables = 67,
  MsgBoundaryListLimits = 68,
  MsgPolyClassVariable = 69,
  MsgPolyNoWeight = 70,
  MsgPolyTooFewObservations = 71,
  MsgPolyExponentExpand = 72,
  MsgSplineNoColumns = 73,
  MsgLagNotClass = 74,
  MsgLagNoWithin = 75,
  MsgLagNoPeriod = 76,
  MsgLagDuplicate = 77,
  MsgLagDuplicateRole = 78,
  MsgLagDuplicateRoleZero = 79,
  MsgMultiscaleOrder = 81,
  MsgLagNoSubjects = 82,
  MsgLagNoRoleSubjects = 83,
  MsgMmMissingMixed = 85,
  MsgNaturalFewKnots = 86,
  MsgNaturalDegree = 87,
  MsgNaturalBspline = 88,
  MsgNaturalEqualKnots = 89,
  MsgNaturalListRepeats = 90,
  MsgBoundaryListOutside = 91,
  MsgLagRoleResponse = 92,
  // Messages of this implementation.
  MsgEffectOptionRange = 9201,  // effect name, option, value, lowest, highest
  MsgEffectTooLarge = 9202,     // effect name: the effect would have more columns or records than can be held
  MsgEffectNoRange = 9203,      // effect name, variable: the variable has no finite range for the knots
  MsgEffectNoData = 9204,       // effect name: no usable observation for the percentile knots
  MsgEffectCharacterVariable = 9205  // variable, effect name: a spline or polynomial of a character variable
};

// Limits of this implementation on the sizes that options ask for: beyond
// them the statement is rejected rather than an absurd allocation tried.
constexpr int64_t kMaxConstructedColumns = 100000;
constexpr int32_t kMaxSplineScale = 16;
constexpr int32_t kMaxSplineDegree = 30;
constexpr int32_t kMaxPolynomialDegree = 30;
constexpr int64_t kMaxLagCells = int64_t{1} << 28;

// Turns the step's EFFECT statements into the model description's
// constructed effects (constructedEffects, constructedCount,
// effectStatementTable, lagTables, momentSums). 0, or 1 after a rejection
// whose message has been issued, md->returnCode raised (3000 for a
// statement without variables, 1012 or 1016 otherwise). Warnings raise it
// to at least 4. Sets effectStatementsDone.
int32_t ProcessEffectStatements(ModelDescription* md, void* dataSet, StatementRecord* first);

// The spline options of one statement into `sd` (arrays for `variables`
// variables, one with SEPARATE). 0, or 1 after a rejection (message issued).
int32_t SetUpSplineEffect(ModelDescription* md, SplineDetails* sd, int32_t variables, const StatementRecord* statement,
                          const char* name, int32_t nameLength);

// Writes the name of one monomial (factors: covariate positions) into
// `out` (room for `room` bytes, NUL-terminated); returns its length.
int32_t NameMonomial(const ModelDescription* md, const PolynomialDetails* pd, int32_t factorCount,
                     const int32_t* factors, char* out, int32_t room);

// Names a polynomial record or its columns; other types are left alone.
// 0, or 1016 after a reported shortage of memory.
int32_t NamePolynomialColumns(ModelDescription* md, ConstructedEffect* ce, const char* name, int32_t nameLength);

// Writes v in decimal (no padding) and returns the digits written; out
// has room for 21 bytes.
inline int32_t FormatDecimal(int64_t v, char* out) {
  char digits[21];
  int32_t n = 0;
  const bool negative = v < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  int32_t length = 0;
  if (negative) out[length++] = '-';
  while (n > 0) out[length++] = digits[--n];
  return length;
}
