// The messages that estimation issues, one name a message, by group
// (common/messages.h names the groups and the messages that the step's
// other folders share with it, such as the input's 1140).
#pragma once

#include <cstdint>

// Group 624 (MsgGroupProcedure).
enum AnalysisMessage : int32_t {
  // The analysis of a response and its counting pass.
  MsgNoUsableObservations = 40,     // data set name: nothing usable (levelization, DATA=, a rates data set)
  MsgNoStratumLevel = 190,
  MsgEmptyStratum = 192,            // stratum index from 0
  MsgCombinationRowRange = 1020,    // row, rows, effect name
  MsgUnusedWeighted = 1150,         // data set name, read, unusable
  MsgUnusedUnweighted = 1151,       // data set name, read, unusable
  MsgXpxWithoutColumns = 1404,
  MsgWeightSumNotPositive = 2020,
  MsgNoObservationsRead = 2030,
  MsgNothingUsableWeighted = 2040,
  MsgNothingUsable = 2041,
  MsgUnusedCleanUnweighted = 2050,  // read, unusable, used
  MsgUnusedCleanWeighted = 2051,    // read, unusable, used
  MsgLevelWithoutObservations = 3010,
  MsgWeightRefused = 3040,
  MsgRatesDiffer = 485,
  MsgSingleUnitObservation = 6504,
  MsgSingleUnitCluster = 6505,
  MsgSingleUnitObservationKept = 6506,
  MsgSingleUnitClusterKept = 6507,
  MsgOnlyStratumSingleObservation = 6510,  // one stratum: nothing to collapse it with
  MsgOnlyStratumSingleCluster = 6511,
  MsgWeightSumOverflow = 9201,
  MsgSumsOverflow = 9202,          // response name
  MsgWeightsTooSmall = 9203,       // the largest weight
  // The observations the analysis leaves out, by reason.
  MsgDroppedMissing = 1153,   // statement, variable, count
  MsgDroppedNegative = 1154,  // variable, count
  MsgDroppedZero = 1155,      // variable, count
  // The DOMAIN levels.
  MsgLabelTooLong = 451,       // level label: longer than the DOMAIN text width
  MsgLevelWithoutData = 2031,  // level label: no usable observation in the level
  // The fit's statistics.
  MsgNoVarianceDf = 6500,       // no positive denominator df, or error df < 1
  MsgCovbNotAvailable = 6502,   // the same, with COVB asked
  MsgFractionAboveOne = 6520,   // (weight sum, used observations): average sampling fraction above 1
  MsgExactFit = 9204,           // the error SS is 0: no variance, t or F
  MsgSingularVariances = 9205,  // (count): variances set to 0 by SINGULAR=, their t tests missing
  MsgVarianceOverflow = 9206,   // a variance is not a finite number
  // (rank, parameters), (name, rank, parameters), (label, rank, rows): a
  // test whose variance matrix has a lower rank than what it tests; then
  // the same, each with the domain level's label first.
  MsgPartialModelTest = 9220,
  MsgPartialEffectTest = 9221,
  MsgPartialContrast = 9222,
  MsgPartialModelTestInDomain = 9223,
  MsgPartialEffectTestInDomain = 9224,
  MsgPartialContrastInDomain = 9225,
  // The CONTRAST statements.
  MsgContrastNoDf = 1221,          // the denominator df are not positive: no test
  MsgContrastNotBuilt = 1250,      // label: an effect is not a model effect with columns
  MsgContrastNotEstimable = 1260,  // label
  MsgContrastTooLarge = 1270,      // value, label, limit
  MsgContrastSingular = 9121,      // label, value: SINGULAR= is missing or negative; the default is used
  // The output data set of the rows.
  MsgDesignChanged = 9160,
  MsgRowNotWritten = 9161,      // OUT= name
  MsgVariableNotInInput = 9162,  // variable name, DATA= name
  // The TOTAL= and RATE= data sets.
  MsgValueNotNumeric = 46,          // variable, data set
  MsgValueMissing = 48,             // variable, data set
  MsgCannotOpen = 160,
  MsgRateOutOfRange = 5030,         // data set, value, variable
  MsgTotalNegative = 5031,          // value, variable, data set
  MsgStratumNotFound = 5070,        // stratum, DATA= data set, data set
  MsgStratumTwice = 5072,           // data set, stratum, observation, observation
  MsgStrataVariableMissing = 6000,  // variable, data set
  MsgStrataTypeDiffers = 6010,      // variable, data set, DATA= data set
  MsgValueVariableMissing = 6020,   // variable, data set
  MsgUnitsAboveTotal = 7000,        // units, total, stratum
  MsgUnitsAboveSingleTotal = 7001   // units, total
};

// Group 626 (MsgGroupSurveyDesign): the replicate variance.
enum ReplicateVarianceMessage : int32_t {
  MsgAllReplicatesEmpty = 529,
  MsgOneReplicateLeft = 532,
  MsgOneReplicateEmpty = 535,
  MsgReplicateProgressNote = 540,  // replicates done, of all, seconds elapsed
  MsgSumsProgressNote = 541        // observations read, seconds elapsed
};

// Group 836 (MsgReplicationGroup, replication/replication_messages.h).
enum ReplicateSetMessage : int32_t {
  MsgEmptyReplicates = 534  // (count) replicates without observations
};

// Group 172 (MsgGroupAnalysis).
enum FitAnalysisMessage : int32_t {
  MsgSurplusCoefficients = 236,   // label, effect name, values given, columns
  MsgItemTooLarge = 405,          // a packed matrix too large for the host's sizes
  MsgHypothesisPoolFailed = 600   // the hypothesis rows' work pool cannot be started
};

// Group 183 (MsgGroupContrastFill).
enum ContrastFillMessage : int32_t {
  MsgEffectsNotFilled = 300  // label
};

// Group 174 (MsgGroupEffects, model/effects.h).
enum CoefficientEffectMessage : int32_t {
  MsgUnplacedCoefficients = 36,  // effect name, value number
  MsgOneCovariateValue = 38,     // label, effect name, values given, covariate
  MsgUnplacedLag = 80            // effect name, PERIOD variable, lagged variable
};
