// The records that statement processing hangs on the procedure context:
// the MODEL options and the STRATA, CLUSTER, DOMAIN and OUTPUT holders.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"

struct ModelOptions {
  uint8_t anova;
  uint8_t dfGiven;
  uint8_t noIntercept;
  uint8_t printXpx;
  uint8_t designEffects;
  uint8_t unusedFlag;
  uint8_t printInverse;
  uint8_t solution;  // forced on without CLASS
  uint8_t clparm;
  uint8_t printCovb;
  uint8_t adjRSquare;
  uint8_t parmLabel;
  uint8_t standardized;
  double singular;
  // The denominator degrees of freedom that DF= gives (or the replicate
  // weights' own), which every fit of the step takes; 0 without.
  double givenDf;
  int32_t varianceAdjust;  // 1 the (n-1)/(n-p) adjustment, 3 none
  DesignContext* design;   // the model's design context
};

struct StrataDesign {
  int32_t levelCount;       // H, 1 without a STRATA statement
  uint8_t strataGiven;
  DesignContext* design;
  int32_t usableStrata;
  int32_t mergedCount;      // strata merged into the pooled stratum
  int32_t* remap;           // H + 1 target slots; H is the pooled slot
  int32_t orderCode;        // 'M'
};

struct ClusterDesign {
  int32_t keyVariableCount;
  DesignContext* design;
  int32_t clusterCount;     // Q
  int32_t usablePsus;
};

struct DomainDesign {
  int32_t termCount;
  int32_t* levelCounts;
  int32_t* variableCounts;
  int32_t* variableNumbers;
  int32_t variableTotal;
  int32_t* distinctPositions;
  int32_t* termStarts;
  int32_t distinctCount;
  char** termNames;
  char** termLabels;
  DesignContext* design;
  ModelDescription* description;  // the design's model description
  DesignEnvironment* environment;  // the design's environment
  int32_t textWidth;
};

struct OutputRequest {
  void* statement;
  void* dataSet;
  void* writer;
  double alpha;
  int32_t variableCount;
  uint8_t predicted;
  uint8_t residual;
  uint8_t upper;
  uint8_t lower;
  uint8_t stdErr;
  DataSetName* names[6];
  double cells[5];
  char* domainText;
};

// The designs of STRATA, CLUSTER and DOMAIN, or null.
inline DesignContext* StrataOf(const ProcedureContext* ctx) {
  return ctx->strataDesign != nullptr ? ctx->strataDesign->design : nullptr;
}
inline DesignContext* ClusterOf(const ProcedureContext* ctx) {
  return ctx->clusterDesign != nullptr ? ctx->clusterDesign->design : nullptr;
}
inline DesignContext* DomainOf(const ProcedureContext* ctx) {
  return ctx->domainDesign != nullptr ? ctx->domainDesign->design : nullptr;
}
