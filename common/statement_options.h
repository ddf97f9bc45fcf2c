// The option numbers of the PROC, MODEL and CONTRAST statement records that the module
// reads: the flag bits (StatementRecord::flags) and the entries of the
// option block (StatementRecord::options), for procedure code 2.
#pragma once

#include <cstdint>

// Flag bits of the PROC record.
enum ProcFlag : int32_t {
  ProcFlagTotal = 1,
  ProcFlagRate = 2,
  ProcFlagNoRateAdjust = 4,
  ProcFlagNoCollapse = 6,
  ProcFlagList = 7,
  ProcFlagTruncate = 8,
  ProcFlagNoMcar = 11,
  ProcFlagMissing = 16,
  ProcFlagUseCleanData = 17
};

// Entries of the PROC record's option block.
enum ProcEntry : int32_t {
  ProcEntryBy = 0,
  ProcEntryEffects = 1,
  ProcEntryClass = 2,
  ProcEntryData = 3,
  ProcEntryTotal = 4,
  ProcEntryRate = 5,
  ProcEntryAlpha = 6,
  ProcEntryStrata = 10,
  ProcEntryCluster = 11,
  ProcEntryWeight = 12,
  ProcEntryTruncate = 15,
  ProcEntryDomain = 16,
  ProcEntryRepWeights = 22,
  ProcEntryOrder = 27,
  ProcEntryRateData = 34,
  ProcEntryTotalData = 35
};

// Flag bits of the MODEL record.
enum ModelFlag : int32_t {
  ModelFlagNoInt = 1,
  ModelFlagCovb = 2,
  ModelFlagDf = 3,
  ModelFlagDeff = 10,
  ModelFlagXpx = 12,
  ModelFlagSolution = 13,
  ModelFlagInverse = 18,
  ModelFlagClparm = 19,
  ModelFlagAnova = 20,
  ModelFlagAdjRsq = 21,
  ModelFlagParmLabel = 22,
  ModelFlagStb = 23
};

// Entries of the MODEL record's option block.
enum ModelEntry : int32_t {
  ModelEntryDependents = 2,
  ModelEntrySingular = 3,
  ModelEntryDf = 4,
  ModelEntryVadjust = 5
};

// Flag bits of a CONTRAST record.
enum ContrastFlag : int32_t {
  ContrastFlagE = 1,       // print the coefficients
  ContrastFlagNoFill = 10
};

// Entries of a CONTRAST record's option block. The value counts are
// cumulated: entry k of the list is the number of values given by the
// references 0 to k.
enum ContrastEntry : int32_t {
  ContrastEntryLabel = 0,           // text
  ContrastEntryEffects = 1,         // effect list, one per reference, in statement order
  ContrastEntryValueCounts = 2,     // integer list, one per reference
  ContrastEntryValues = 3,          // number list
  ContrastEntryRowReferences = 4,   // integer list, the references of each row
  ContrastEntryRowCount = 5,        // number
  ContrastEntrySingular = 8         // number
};
