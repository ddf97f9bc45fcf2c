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

#include "common/fit_set.h"
#include "host/host_root.h"

struct DesignContext;
struct DesignEnvironment;
struct ModelDescription;
struct VariableRecord;
struct ReplicationDesign;
struct BridgeObject;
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

  // The fits of the current response: the whole sample's and every DOMAIN
  // level's.
  FitSet fits;
  // The largest weight of the whole sample's used observations (1 without
  // WEIGHT): the scale every test of a domain level's weights is taken
  // relative to.
  double weightScale;
  int32_t parameterCount;
  double* workArray;  // p doubles of work

  // The sampling units of the design, shared by every fit of the response:
  // per stratum, H' slots (H + 1 when strata may be pooled, else H), made
  // by the whole sample's Taylor pass; stratumCounts holds the observation
  // counts c_h.
  double* stratumPopulation;
  double* stratumRates;
  int32_t* stratumCounts;
  int32_t* stratumUnits;          // n_h
  int32_t* stratumWeightProblems; // m_h: units lost because of their weights (NOMCAR)
  // The most doubles of the strata's SSCPs of observations that a score
  // pass keeps side by side; 0 (the step's start) for the default of
  // KeptStratumSscpDoubles. The tests set a smaller one to fold small
  // designs by the second pass.
  int64_t keptStratumSscpBound;
  int32_t stratumSlots;           // H'
  // Per cluster (Q clusters).
  int32_t* clusterStratum;
  int32_t* clusterObservations;
  int32_t* clusterWeightProblems;
  uint8_t* clusterUsable;         // 1: a usable observation
  uint8_t* clusterDesignUsable;   // 1: usable design values (NOMCAR)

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
  // The run groups being parsed, innermost first: a step that ends inside
  // one (HostEndProcedure from a statement's action) has their entries
  // and buffers released by its termination handler.
  void* openRunGroups;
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
  // The model design's next, response and weight callbacks while the fit
  // over all observations has replaced them: released by the abort clean-up
  // when the host ends the step in between.
  HostCallback* swappedCallbacks[3];
  int32_t truncateLength;
  // The caller data of every design context of the analysis: the designs
  // that the score passes fetch into.
  struct AnalysisDesigns {
    DesignContext* cluster;  // or null
    DesignContext* strata;
    DesignContext* model;
    DesignContext* domain;   // over all observations, the DOMAIN design; else null
  } analysisDesigns;
  ContrastResults* contrastResults;
  int32_t estimatePresent;
  int32_t contrastPresent;
  ReplicationDesign* replication;
  int32_t varianceMethod;
  uint8_t firstResponse;
  int32_t orderCode;
  void* domainNameLists[2];
  void* responseName;
  void* estimatesNoteText;
  int32_t* domainCellWidths;
  double* domainValueCells;
  char** domainTextCells;
  void* rootObject;
  void* outputManager;
  void* responseGroup;
  void* tableObjects[8];
  BridgeObject* bridge;
  // The STRATA and CLUSTER designs as the counting pass of the current
  // response levelized them, with the results, for the score pass: the
  // score pass levelizes them in the same way over the same data, so it
  // takes these instead (once; null when there are none).
  DesignContext* levelizedForScores[2];
  int32_t levelizedForScoresResult[2];
  // The machine's hardware threads, read from the system at the step's
  // first look (0 before): a file is read for it, which every pass of
  // every BY group would repeat.
  int32_t hardwareThreads;
};

// The scale of the sample's weights (its largest), to which the DOMAIN
// levels' weight bounds are relative; 1 before it is known.
inline double WeightScale(const ProcedureContext* ctx) { return ctx->weightScale > 0 ? ctx->weightScale : 1.0; }

// The variance of the step comes from replicates (the jackknife or BRR)
// rather than from the Taylor series.
inline bool IsReplicationMethod(const ProcedureContext* ctx) {
  return ctx->varianceMethod == VarianceJackknife || ctx->varianceMethod == VarianceBrr;
}

// The fit reads every observation of the input, those it cannot use kept
// in its designs (the direct input, or NOMCAR), rather than the usable ones
// alone.
inline bool AllObservationsMode(const ProcedureContext* ctx) { return ctx->directInput || ctx->noMcar; }

// The data set that the analysis's designs describe and read: the cleaned
// utility copy when the analysis reads it, else the input itself. Before
// the copy is made it is the input.
inline void* AnalysisData(const ProcedureContext* ctx) {
  return ctx->groupReader != nullptr ? ctx->groupReader : ctx->inputDataSet;
}
