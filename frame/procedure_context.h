// The one record of a procedure step, and the holders that statement
// processing hangs on it.
//
// The context lives in RunProcedure's frame for the whole step and starts as
// all zeros. Every record hung on it is allocated zero-filled from the main
// allocator (flags 0x3006) and never freed field by field; a null pointer
// means that the statement or option is absent. Flags are 8-bit 0/1 values,
// counts signed 32-bit.
#pragma once

#include <cstdint>

#include "host/host_root.h"

struct DesignContext;
struct DesignEnvironment;
struct ModelDescription;
struct VariableRecord;
struct ReplicationDesign;
struct BridgeObject;
struct DomainLevel;
struct ContrastResults;

struct DataSetName {
  int16_t capacity;
  int16_t length;
  char* text;
};

struct ByVariables {
  int32_t count;
  int32_t* numbers;
  void* firstDescriptor;
};

struct ModelOptions;
struct StrataDesign;
struct ClusterDesign;
struct DomainDesign;
struct OutputRequest;

enum VarianceMethodCode : int32_t {
  VarianceTaylor = 1,
  VarianceJackknife = 2,
  VarianceRandomGroup = 4,
  VarianceBootstrap = 5,
  VarianceBrr = 6
};

// Default singularity tolerance, bits 0x3E46A09E667F3BCE.
constexpr double DefaultSingular = 1.053671212772351e-08;

struct ProcedureContext {
  void* statementList;
  uint8_t totalGiven;
  uint8_t rateGiven;
  uint8_t noRateAdjust;
  uint8_t noCollapse;
  uint8_t strataList;
  uint8_t rateAdjust;
  double rateValue;
  double totalValue;
  void* inputDataSet;
  void* groupReader;
  void* utilityContext;
  DataSetName inputName;
  void* totalDataSet;
  DataSetName totalName;
  DesignContext* totalReader;
  void* rateDataSet;
  DataSetName rateName;
  DesignContext* rateReader;
  ByVariables* byVariables;
  void* classGiven;
  StrataDesign* strataDesign;
  ClusterDesign* clusterDesign;
  DomainDesign* domainDesign;
  VariableRecord* weightVariable;
  int32_t weightState;
  int32_t modelState;
  void* modelStatement;

  // Fit of the current response (written by the analysis, read by the tables).
  double* estimates;
  double* standardErrors;
  double* tValues;
  double* pValues;
  double* lowerLimits;
  double* upperLimits;
  double* covariance;            // packed, p(p+1)/2
  double* designEffects;
  double* workArray;
  double* crossProducts;         // packed, order p+1, response appended
  double* crossProductsInverse;
  double* stratumPopulation;
  double* stratumRates;
  int32_t* stratumCounts;
  int32_t observationsRead;
  int32_t observationsUsed;
  int32_t parameterCount;
  int32_t modelDf;
  int32_t errorDf;
  int32_t totalDf;
  double denominatorDf;
  double responseSum;
  double weightSum;
  double modelSs;
  double errorSs;
  double totalSs;
  double modelMs;
  double errorMs;
  double fValue;
  double probF;
  double rSquare;
  double adjRSquare;
  double rootMse;
  double* bridgeArrays[4];

  int32_t responseCount;
  VariableRecord* responses;
  ModelOptions* modelOptions;
  OutputRequest* outputRequest;
  int32_t* responseNumbers;
  int32_t* effectVariableNumbers;
  int32_t* classNumbers;
  int32_t returnCode;
  int32_t maxReturnCode;
  void* parseHooks;
  uint8_t stopGroup;
  uint8_t intercept;
  uint8_t fpcApplied;
  uint8_t strataPooled;
  uint8_t missingAsLevel;
  uint8_t directInput;
  uint8_t noMcar;
  double singular;
  double alpha;
  HostAllocator* workPool;
  int32_t truncateLength;
  DesignContext* domainInProgress;
  int32_t domainTerm;
  int32_t domainLevel;
  ContrastResults* contrastResults;
  int32_t estimatePresent;
  int32_t contrastPresent;
  DomainLevel** domainLevels;
  ReplicationDesign* replication;
  int32_t varianceMethod;
  double* replicateEstimates;
  double* replicateCovariance;
  int64_t replicateParameterCount;  // p the two accumulators are sized for
  uint8_t firstResponse;
  int32_t orderCode;
  void* domainNameLists[2];
  void* responseName;
  void* estimatesNoteText;
  uint8_t inDomainAnalysis;
  int32_t* domainCellWidths;
  double* domainValueCells;
  char** domainTextCells;
  void* rootObject;
  void* outputManager;
  void* responseGroup;
  void* tableObjects[8];
  BridgeObject* bridge;
};
