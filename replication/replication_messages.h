// The messages the replication designs issue, one name a message, by
// group: 836 the library's own (the replicate designs, the jackknife
// coefficients, the Hadamard matrix), 625 and 626 those the survey
// procedures share (common/messages.h names the groups).
#pragma once

#include <cstdint>

// The message group of the replication designs.
enum ReplicationSetupMessage : int32_t { MsgReplicationGroup = 836 };

// Group 836.
enum ReplicationMessage : int32_t {
  // The set-up from the statement.
  MsgDfTooSmall = 200,
  MsgRepsWithRepWeights = 210,
  MsgPrinthWithRepWeights = 212,
  MsgHadamardWithRepWeights = 214,
  MsgRepWeightsWithTaylor = 222,
  MsgNoJkCoefsWarning = 224,
  MsgDefaultJkCoefs = 225,  // replicates, their coefficient
  MsgStrataWithRepWeights = 226,
  MsgClusterWithRepWeights = 227,
  MsgTotalIgnored = 230,
  MsgRateIgnored = 232,
  MsgJkCoefCount = 300,
  MsgJkCoefTooFewObs = 301,
  MsgJkCoefNegative = 302,
  MsgJkCoefNegativeOne = 303,
  MsgJkCoefWithBrr = 304,
  MsgJkCoefDataOpen = 310,
  MsgJkCoefMissing = 322,
  MsgJkCoefNoVariable = 330,
  MsgJkCoefBothForms = 350,
  MsgRepWeightsNoWeight = 360,
  MsgRepWeightRepeats = 362,
  MsgRepWeightNotNumeric = 2060,
  MsgRepWeightsTooFew = 2070,
  MsgBrrNeedsStrata = 2250,
  MsgEmptyStrata = 2252,
  MsgEmptyCluster = 2253,
  MsgNoDomainVars = 2254,
  MsgRepsRange = 2260,
  MsgHadamardRange = 2261,
  MsgFayRange = 2262,
  MsgHadamardName = 2268,
  MsgInputName = 2269,
  MsgHadamardVars = 2270,
  MsgHadamardCount = 2280,
  MsgHadamardMoreRows = 2282,
  MsgHadamardFewerRows = 2284,
  MsgHadamardRows = 2285,
  MsgJkCoefVarNotNumeric = 3340,
  // The jackknife coefficients of a JKCOEFS= data set, at the set-up and
  // for each BY group.
  MsgMoreReplicatesThanCoefficients = 305,  // non-empty replicates, coefficients of the group
  MsgJkCoefDataNegative = 312,              // observation, variable name, value
  MsgGroupCoefficientBad = 313,             // the group's single coefficient
  MsgJkCoefNoObservations = 320,
  MsgJkCoefDataMissing = 321,               // variable name
  // The record helpers, the scan and the replicate writers.
  MsgJackknifeTooFewPsus = 100,   // fewer than 2 PSUs for the jackknife
  MsgJackknifeSinglePsu = 110,    // stratum label: one PSU only
  MsgJackknifeEmptyStratum = 113, // stratum label: no PSU (jackknife)
  MsgNoUsableObservation = 114,
  MsgDomainReaderMissing = 390,
  MsgLevelizeFailed = 2210,
  MsgNoStrataLevel = 2220,
  MsgNoClusterLevel = 2230,
  MsgReplicateProgress = 2320,    // replicate number
  MsgReplicateLast = 2322,        // replicate number
  MsgStratumOutOfRange = 2370,
  MsgLevelTablesMissing = 2372,
  MsgUnexpectedFetch = 2374,
  MsgDomainTablesMissing = 2375,
  MsgBrrPsuCount = 2380,          // first stratum's label, its PSUs, failing strata, strata
  MsgNoRecordReader = 2451,
  // The BRR replicates and the Hadamard matrix.
  MsgHadamardFailed = 2287,
  MsgReplicatesRaised = 2310,      // the count used, the count requested
  MsgHadamardTooFewRows = 2330,    // R, H
  MsgHadamardTooFewColumns = 2331, // HADAMARD= name, columns, input name, H
  MsgHadamardExtraColumns = 2332,  // HADAMARD= name, columns, H, input name
  MsgHadamardCharacter = 2340,     // variable name, HADAMARD= name
  MsgHadamardRowMissing = 2350,
  MsgHadamardBadEntry = 2360,      // HADAMARD= name
  MsgHadamardNotOrthogonal = 2362, // two columns, HADAMARD= name, sum of products, replicates
  MsgHadamardTableLabel = 2450,
  MsgHadamardNoRow = 2460,         // row number
  MsgHadamardColumnLabel = 2470
};

// Group 625 (MsgGroupSurveyCommon).
enum ReplicationCommonMessage : int32_t {
  MsgMatchBy = 14,
  MsgRepWeightBadWhileWriting = 2140  // variable name
};

// Group 626 (MsgGroupSurveyDesign).
enum ReplicationDesignMessage : int32_t {
  MsgOutWeightsRepWeights = 117,
  MsgNoRepWeights = 120,
  MsgRepWeightBadWhileTesting = 503,  // variable name
  MsgReplicateOutputFetch = 504,      // OUTWEIGHTS= cannot be written on
  MsgRepWtLabel = 507,                // label of the RepWt_ variables
  MsgReplicateLabel = 523,
  MsgDonorStratumLabel = 524,
  MsgJkCoefficientLabel = 525
};
