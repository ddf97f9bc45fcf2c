// Message numbers (group 624) of the per-response analysis and the Taylor
// variance passes.
#pragma once

#include <cstdint>

enum AnalysisMessage : int32_t {
  MsgNoUsableLevels = 40,           // data set name: levelization found nothing usable
  MsgNoStratumLevel = 190,
  MsgEmptyStratum = 192,            // stratum index from 0
  MsgCombinationRowRange = 1020,    // row, rows, effect name
  MsgNoObservationsIn = 1140,       // data set name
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
  // Messages of this implementation.
  MsgWeightSumOverflow = 9201,
  MsgSumsOverflow = 9202,          // response name
  MsgWeightsTooSmall = 9203        // the largest weight
};
