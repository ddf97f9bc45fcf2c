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
struct EstimabilityRecord;
struct EffectTestRecord;
struct ShiftTransform;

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
  // The counting pass's sums of w y taken about the response of the first
  // observation it uses (responseOrigin, set once responseOriginSet): the
  // weighted mean, the weighted sum and the corrected total SS come from
  // them, so that a response far from 0 keeps its digits.
  double responseOrigin;
  double centredResponseSum;
  uint8_t responseOriginSet;
  // The largest weight of the whole sample's used observations (1 without
  // WEIGHT): the scale every test of a domain level's weights is taken
  // relative to.
  double weightScale;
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

  // Counts and sums of the second pass over the current response's data.
  int32_t observationsUnusable;
  int32_t unusableMissing;        // unusable because of a missing value
  int32_t unusableWeight;         // unusable because of the weight
  int32_t observationsOutside;    // domain level: observations outside it
  int32_t rankCount;              // design columns with a generalized-inverse diagonal >= 1e-37
  int32_t singularCount;          // the other design columns
  double uncorrectedSs;           // y'Wy
  double responseMean;            // weighted mean of the response
  double samplingFraction;        // average sampling fraction of the design effects
  double* srsVariances;           // p: simple-random-sampling variances
  // Standardization moments (STB): running weighted means and sums of
  // squared deviations, p design columns then the response.
  double* stbMeans;
  double* stbSpreads;
  double stbWeight;
  // The fit's estimability record and working copies of its generator
  // (p x p, row stride p) and pivot flags (p).
  EstimabilityRecord* fitRecord;
  double* generator;
  int32_t* pivotFlags;
  // The fit of the columns taken about their shifts (the item cache's
  // shifted sweep), which the Taylor scores and sandwich are formed in:
  // b~ (p, the coefficients of y - c_y), the fit's shift vector (laid out
  // as the MODEL design's columnShift: p columns, the design's responses,
  // the shift plan's variables; estimation/shifted_columns.h), per design
  // column and last the response the reference diagonal that every zero
  // test of a column is scaled by (its weighted sum of squares about its
  // mean with an intercept, about 0 without), the response's weighted sum
  // of squares about its shift, and the map M back to the columns as they
  // are (b = M b~ + c_y e_0). Null arrays: tests on the columns' own units,
  // scores of the columns as they are.
  double* centredEstimates;
  double* columnShift;
  double* columnScales;
  double shiftedSs;
  const ShiftTransform* shiftTransform;
  // The Cholesky factor F of the shifted columns' X'WX (packed lower p;
  // the aliased columns' rows and columns 0) and theta, the fit's
  // coordinates on the columns made orthonormal (b = M F'^-1 theta). The
  // Taylor scores are taken in these coordinates (F^-1 z); their
  // covariance S_theta (packed p) then gives V = M F'^-1 S_theta F^-1 M'
  // and every Wald test, and neither loses digits to columns that are
  // nearly collinear or far from 0.
  // factorTestsReady: the Wald tests of the current fit are taken there.
  double* centredFactor;
  double* thetaEstimates;
  double* thetaCovariance;
  uint8_t factorTestsReady;
  // The covariance of b~ (packed p): the standard errors of predictions
  // and the replicate methods' Wald tests are taken from it, on the
  // shifted columns. Ready: it is the current fit's and agrees with V (no
  // variance zeroed since).
  double* centredCovariance;
  uint8_t centredCovarianceReady;
  EffectTestRecord* effectTests;  // one per model effect, then the model's
  int32_t effectTestCount;

  // Per stratum, H' slots (H + 1 when strata may be pooled, else H), made
  // by the Taylor pass; stratumCounts holds the observation counts c_h.
  int32_t* stratumUnits;          // n_h
  int32_t* stratumWeightProblems; // m_h: units lost because of their weights (NOMCAR)
  double* stratumMeans;           // H' x p score means
  // S of the Taylor variance: the strata's centered SSCPs of the units'
  // score totals, each times its factor (StratumSscpFactor), summed over
  // the slots that enter the variance (packed p).
  double* scoreSscp;
  // The strata's SSCPs side by side (H' x packed p) when they are kept
  // (observations as the units, while they take little memory; scoreSscp
  // is then the first); else the block where one is formed (packed p):
  // each stratum's in turn with clusters, the pooled slot's with
  // observations; null when none needs one.
  double* stratumSscp;
  uint8_t stratumSscpKept;
  int32_t stratumSlots;           // H'
  // Per cluster (Q clusters).
  double* clusterTotals;          // Q x p score totals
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
  DesignContext* domainInProgress;
  int32_t domainTerm;
  int32_t domainLevel;
  // The caller data of every design context of the analysis: the designs
  // that ReadNextUsableObservation and the score passes fetch into.
  struct AnalysisDesigns {
    DesignContext* cluster;  // or null
    DesignContext* strata;
    DesignContext* model;
    DesignContext* domain;   // the current domain level's design, or null
    int32_t term;            // domain term, -1 outside a domain level
    int32_t level;           // domain level, -1 outside a domain level
  } analysisDesigns;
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
  // The current domain level, for its summary table: observations of the
  // level with a weight above 1.110223024625157e-11 (used or not), and the
  // sum of their weights. The domain analysis sets both before the table.
  int32_t domainLevelCount;
  double domainLevelWeightSum;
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

// The data set that the analysis's designs describe and read: the cleaned
// utility copy when the analysis reads it, else the input itself. Before
// the copy is made it is the input.
inline void* AnalysisData(const ProcedureContext* ctx) {
  return ctx->groupReader != nullptr ? ctx->groupReader : ctx->inputDataSet;
}
