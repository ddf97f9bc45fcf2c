// The model description: the record of one design, its classification
// variables, covariates, constructed effects and model effects, and the
// builder that fills it from the MODEL statement.
//
// Every record here comes zero-filled from the host's main allocator and is
// owned by its model description; nothing is freed field by field, all of it
// lives until the procedure's memory goes. Positions and indexes are 0-based.
// The levelization completes the same records later with levels,
// combination tables, column counts and column names; the fields it owns are
// marked "levelization" below and stay zero here.
#pragma once

#include <cstdint>

#include "host/dataset_abi.h"
#include "host/host_root.h"

struct Effect;
struct StatementRecord;
struct ConstructedEffect;
struct StandardizationSums;
struct RelationCache;
struct ModelDescription;

// One classification variable, covariate, response or weight.
struct VariableRecord {
  HostVariableDescriptor* descriptor;  // the model description's own copy
  uint32_t levelCount;                 // classification: levels; covariate: nonzero once its range is known
  union {
    void* levels;                      // classification: the level tables (levelization)
    double center;                     // covariate (levelization)
  };
  double scale;                        // covariate (levelization)
  uint32_t formattedWidth;
  uint32_t labelWidth;
  uint32_t labelWidth2;
  uint32_t keyOffset;                  // offset of this variable's text in a combined level key
  uint32_t orderLetter;                // 'U' from the builder, then the levelization's letter
  uint32_t keepLeadingBlanks;          // 0: formatted values are left-justified
  uint32_t descending;
  uint32_t noteGroup;
  uint32_t noteNumber;
  uint32_t paramCode;
  uint32_t missingIsLevel;
  uint32_t multimemberUse;
  char* referenceText;                 // reference level given by value
  int32_t referenceIndex;              // -2 default, -3 given by value
  int32_t savedReferenceIndex;
  int32_t reservedA;                   // -1 from the builder; nothing reads them
  int32_t reservedB;
  // The width warning of this variable was given (or is not wanted).
  uint8_t widthWarned;
};

// Called once per extra record of an ExtraVariableProvider: with the
// covariate argument and a null state for an extra covariate, with the
// classification argument and the address of one 32-bit state (0 before
// the first call) for an extra classification variable. It fills the
// record's descriptor with a block of the main allocator.
using ExtraVariableFill = void (*)(void* argument, void* dataSet, VariableRecord* record, int32_t* state);

// A caller's record that adds variables that are not in the statement lists.
struct ExtraVariableProvider {
  uint32_t extraCovariates;
  uint32_t extraClassVars;
  void* covariateArgument;
  void* classArgument;
  ExtraVariableFill fill;
};

// Per EFFECT statement, in statement order: its first constructed effect
// and how many it made.
struct EffectStatementSpan {
  uint32_t first;
  uint32_t count;
};

// Working values of the design row, one per model effect.
struct EffectRowState {
  double multiplier;
  uint32_t combinationRow;
};

struct ModelEffect {
  char* name;            // display name, NUL-terminated
  char* parsedName;      // the name as the statement wrote it; look-ups compare it first
  uint32_t firstColumn;  // levelization
  uint32_t columnCount;  // levelization
  uint32_t columnsPerCombination;
  uint32_t covariateCount;
  int32_t* covariateCodes;  // positions among the covariates, repeats kept (x*x)
  uint32_t crossedCount;
  int32_t* crossedVars;     // classification positions; the front of classVarList
  uint32_t nestedCount;
  int32_t* nestedVars;      // classification positions; the rest of classVarList
  uint32_t constructedCount;
  int32_t* constructedIndexes;  // indexes into the constructed effects
  uint32_t classVarTotal;       // crossedCount + nestedCount
  int32_t* classVarList;        // crossed then nesting; a block of 2 classVarTotal words
  uint32_t combinationRows;     // levelization
  uint32_t stride;              // levelization
  int32_t* observedCombinations;    // levelization
  int32_t* enumeratedCombinations;  // levelization
  int32_t* columnLevels;            // levelization
  int32_t* multipliers;             // the second half of the classVarList block
  uint32_t unionCount;
  int32_t* unionClassVars;  // classification variables of the components not in the effect, then classVarList
  const ModelDescription* constructedTable;  // whose constructed effects the components index; null without
  ModelDescription* owner;
  RelationCache* relationCache;  // null unless a caller attaches one
  double* columnSummary;
  uint8_t missingMemberLevel;
  uint8_t continuation;          // 1 on every record after the first of an expanded effect
  const Effect* parsedEffect;    // null for the intercept
};

// The most classification variables that one effect, stratum key or
// cluster key crosses: the data pass matches an observation's levels in an
// array of this size. Statements that cross more are refused as they are read.
constexpr uint32_t kMaxCrossedVariables = 64;

// Bits of ModelDescription::modelFlags.
enum ModelFlagBits : uint8_t {
  ModelNoNames = 0x01,
  ModelDataView = 0x02,
  ModelKeyDesign = 0x04,  // strata, clusters, domains, rates: no cross-product matrix is formed
  ModelNoBuffers = 0x08,
  ModelFullRank = 0x10,
  ModelNoStandardize = 0x20,
  ModelNoIntercept = 0x40
};

// Bits of ModelDescription::dataFlags.
enum ModelDataFlagBits : uint8_t {
  DataZeroWeightsAllowed = 0x10,
  DataSplitSplines = 0x20,
  DataKeepUnusable = 0x40,
  DataTextsMadeUnique = 0x80
};

struct ModelDescription {
  uint32_t designColumnCount;  // levelization
  uint8_t modelFlags;          // ModelFlagBits
  uint8_t dataFlags;           // ModelDataFlagBits
  uint32_t classVarCount;
  VariableRecord* classVars;   // CLASS-list order, then those added later
  uint32_t covariateCount;
  VariableRecord* covariates;  // the effects' continuous variables, extra ones, then those added later
  VariableRecord* weightVar;
  uint32_t constructedCount;
  uint8_t effectStatementsDone;
  ConstructedEffect* constructedEffects;
  uint32_t parsedEffectCount;
  uint32_t* expansionCounts;   // per parse-time effect, the model effects it became
  EffectStatementSpan* effectStatementTable;
  uint32_t modelEffectCount;   // the intercept included
  ModelEffect* modelEffects;   // index -1 is the intercept slot; with an intercept it is index 0
  EffectRowState* effectState;
  uint32_t orderCode;          // ORDER= letter
  uint32_t defaultParamCode;
  uint32_t missingIsLevel;
  int32_t defaultReferenceIndex;
  char** columnTexts;          // levelization
  char** columnLabels;         // levelization
  int32_t truncateLength;      // -1 absent, 0 means 16, else the width; set before the build
  uint32_t widestFormattedWidth;
  uint32_t levelKeyLength;     // sum of the classification variables' formatted widths
  uint32_t nameLengthLimit;
  void* usageMask;
  uint8_t namingState;
  uint8_t keepColumnTexts;
  ExtraVariableProvider* extraVariableProvider;
  StandardizationSums* momentSums;
  StandardizationSums* weightedMomentSums;
  uint32_t lagTableCount;
  void** lagTables;
  uint8_t lagPassDone;
  int32_t returnCode;          // running maximum of the build and the passes over this model
};

// Effect-type codes of constructed effects.
enum ConstructedEffectType : uint32_t {
  ConstructedMultimember = 1,
  ConstructedCollection = 2,
  ConstructedSpline = 3,
  ConstructedPolynomial = 4,
  ConstructedLag = 5
};
constexpr uint32_t SplineBasisBSpline = 1;

// What effect names and relations read of one constructed effect.
struct ConstructedEffectFacts {
  const char* name;
  uint32_t nameLength;
  uint32_t effectType;     // ConstructedEffectType
  uint32_t covariateCount;
  const int32_t* covariateIndexes;  // covariate positions
  uint32_t classVarCount;
  const int32_t* classVarIndexes;   // classification positions
  uint32_t basis;          // a spline's basis, 0 for other types
};

// Reads constructed effect `index` of the table's model description.
// 0 with *facts filled, 1 when the table has no such record.
using ConstructedFactsReader = int32_t (*)(const ModelDescription* table, int32_t index,
                                           ConstructedEffectFacts* facts);
int32_t ReadConstructedEffectFacts(const ModelDescription* table, int32_t index, ConstructedEffectFacts* facts);

// Messages of the model description (group 624).
enum ModelDescriptionMessage : int32_t {
  MsgConstructedNotAvailable = 9110,  // effect label: uses an EFFECT statement's effect
  MsgModelVariableMissing = 9111,     // variable number: not in the data set
  MsgModelFormatsFailed = 9112,       // the classification formats could not be prepared
  MsgModelEffectBadCode = 9113,       // effect label: a code outside the variable lists
  MsgModelEffectListHole = 9114       // the effect list holds an empty entry
};

// Fills `md` for the MODEL statement: the covariates are list `covariateList`
// and the classification variables list `classList` of the step's first
// statement record, the effects list `effectList` of `modelStatement`.
// Without noIntercept the model gets the intercept at index 0; a MODEL
// effect without any variable (INTERCEPT) is then that intercept and makes no
// record of its own. fullRank sets the full-rank coding bit. md->truncateLength
// must be set. Result 0, or 1 after a failure whose message has been issued
// (or whose byte count has been reported), with md->returnCode raised to its
// code: 1008 a variable cannot be described or formatted, 1016 memory, 3000 a
// model effect that uses an EFFECT statement's effect before those are
// available, 1012 an empty entry in the effect list or an effect whose codes
// lie outside the lists.
int32_t BuildModelDescription(ModelDescription* md, void* dataSet, int32_t covariateList, int32_t classList,
                              StatementRecord* modelStatement, int32_t effectList, int32_t noIntercept,
                              int32_t fullRank);

// Names `effect` from its pieces: covariates, constructed components,
// crossed classification variables and the nesting ones in parentheses,
// joined by "*" (x*spl*A(B*C)), cut to md->nameLengthLimit. 0, or 1016 when
// the name's block cannot be had (reported).
int32_t BuildModelEffectName(ModelDescription* md, ModelEffect* effect);

// Removes every later repetition of a value; the first occurrences keep
// their order. Returns the new count.
int32_t RemoveDuplicateIndices(int32_t* values, int32_t n);

// For each numbers[i] above 0: positions[i] = its position among the
// covariates, a new covariate being appended for a number not yet there (in
// the order met). A numeric variable's number is then set to 0. Result 0; 1
// when one of the variables is character (the caller issues the message);
// 1008 or 1016 after a failure that has been reported (md->returnCode raised).
int32_t MapEffectVariables(void* dataSet, ModelDescription* md, int32_t n, int32_t* numbers, int32_t* positions);

// 1 when some classification variable has one of the n numbers, else 0.
int32_t HasClassVarInList(const ModelDescription* md, int32_t n, const int32_t* numbers);

// Adds variable *number as a classification variable unless it is below 1
// or already one. The third argument is not read. 0, or 1008 / 1016 after a
// reported failure (md->returnCode raised).
int32_t AddClassVariables(void* dataSet, ModelDescription* md, void* unused, const int32_t* number);

// Position of the classification variable with that variable number, or -1.
int32_t FindClassVarByNumber(const ModelDescription* md, int32_t number);

// The model effect that a parse-time effect names: *index its first record
// (-1 when none), *count the length of its run of records. selection, when
// given, holds one entry per model effect; an entry above 0 lets a
// continuation record be taken as the index.
bool FindModelEffectByName(const Effect* effect, const ModelDescription* md, const int32_t* selection,
                           int32_t* index, int32_t* count);

