// The analysis of DOMAIN subpopulations: every level (combination of
// levels) of every DOMAIN term is fitted on the whole sample with the
// weights outside the level taken as 0, so that every stratum and PSU keeps
// its sampling units, and gets its own estimates, variance and tests.
//
// FitDomainModels runs right after the whole-sample analysis of a response
// (before the replicates), fits each level once and keeps what the
// replication methods need in the level's DomainLevel. After the OUTPUT
// data set the driver's domain loop (frame/domain_levels.cpp) takes each
// level in turn: PrepareDomainLevel, then AnalyzeDomainTaylor or
// AnalyzeDomainReplicate leave the level's results in the procedure
// context, where the tables, the bridge and the OUTPUT rows find them.
#pragma once

#include <cstdint>

struct ProcedureContext;
struct DesignContext;
struct EstimabilityRecord;
struct ShiftTransform;

// One level of one DOMAIN term. Made zero-filled from the per-response work
// pool by FitDomainModels.
struct DomainLevel {
  double* estimates;          // p: the level's estimates (replication methods)
  double responseSpread;      // STB: weighted sum of squared deviations of y
  double responseMean;        // STB: weighted mean of y
  double* columnSpread;       // STB: p + 1, the design columns' (then y's)
  double* columnMeans;        // STB: p + 1, the same for the means
  double* replicateCovariance;  // packed p: the replicate accumulator
  double* crossProducts;      // packed p: X'WX
  double* borderedCrossProducts;  // packed p + 1: X'WX bordered by X'Wy, y'Wy
  double* inverse;            // packed p: the generalized inverse
  double* weightedCovariateMeans;  // the bridge arrays
  double* covariateMeans;
  double* effectSums;
  double* effectFractions;
  int32_t levelIndex;         // combination row of the term's effect
  int32_t termIndex;
  const char* termName;       // the DOMAIN holder's texts of the term
  const char* termLabel;
  char* labelText;            // "var=value ..." (labelLength bytes)
  int32_t labelLength;
  EstimabilityRecord* estimability;  // copies of item 12's generator and flags
  int32_t singularCount;
  int32_t modelDf;
  int32_t errorDf;
  int32_t totalDf;
  double denominatorDf;
  double weightedResponseSum;
  double meanResponse;
  double weightSum;
  double levelWeightSum;
  double modelSs;
  double errorSs;
  double totalSs;
  double modelMs;
  double errorMs;
  double fValue;
  double pValue;
  double rSquare;
  double adjRSquare;
  double rootMse;
  int32_t readCount;
  int32_t unusableCount;
  int32_t usedCount;
  int32_t outsideCount;
  int32_t levelCount;         // observations with a weight above 1.110223024625157e-11
  void* label;                // the label as a host string object
  uint8_t skip;               // 1: the level has no usable data
  // Kept for the replication methods' statistics.
  int32_t rankCount;
  double uncorrectedSs;
  int32_t unusableWeight;
  // The fit about its shifts (see ProcedureContext): its shift vector, its
  // reference diagonals (p + 1), the response's sum of squares about its
  // shift, b~ (p), the map back, and the replicate covariance of b~
  // (packed p), which holds for every replicate when centredValid.
  double* columnShift;
  double* columnScales;
  double shiftedSs;
  double* centredEstimates;
  const ShiftTransform* shiftTransform;
  double* centredCovariance;
  uint8_t centredValid;
};

// Makes the DomainLevel records of every term and fits every level once.
// Returns the running return code, or 1012 (a label longer than the DOMAIN
// text width, a callback that cannot be made) or 1016.
int32_t FitDomainModels(ProcedureContext* ctx);

// The packed replicate covariance accumulator of level `level` of term
// `term`, the accumulator of the same covariance of the level's shifted
// columns' estimates beside it (both null without the level), and the level
// count of a term (0 before FitDomainModels).
double* DomainLevelCovariance(ProcedureContext* ctx, int32_t term, int32_t level);
double* DomainLevelCentredCovariance(ProcedureContext* ctx, int32_t term, int32_t level);
int32_t DomainLevelCount(ProcedureContext* ctx, int32_t term);

// The level of the domain loop: term and level into the context's domain
// fields and analysis designs, the level's label as the current label. The
// level's record, or null when FitDomainModels made none.
DomainLevel* PrepareDomainLevel(ProcedureContext* ctx, int32_t term, int32_t level);
// Refits the current level with its weights and computes its Taylor
// variance, statistics and tests into the context. Returns the running
// return code; *analysed is false when the level turned out to have no
// usable data (624/2031: nothing to write).
int32_t AnalyzeDomainTaylor(ProcedureContext* ctx, bool* analysed);
// Loads the current level's fit and its replicate covariance into the
// context and forms its statistics and tests. Returns the running code
// (1012 after 624/43 when the replication design has no current level).
int32_t AnalyzeDomainReplicate(ProcedureContext* ctx);
// Clears the domain fields of the context after the last level.
void EndDomainLevels(ProcedureContext* ctx);
// The level whose results are being formed (after PrepareDomainLevel,
// before EndDomainLevels), or null for the whole sample.
const DomainLevel* CurrentDomainLevel(const ProcedureContext* ctx);

// Design-context callbacks of the level fits. The argument is the
// procedure context; its analysis designs name the DOMAIN design, the
// term and the level.
// The response, or the placeholder 1.110223024625157e-11 outside the level;
// 1 when the model's fetch status is 0.
int32_t FetchDomainResponse(DesignContext* dc, double* y, void* argument);
// The weight (1.0 without WEIGHT), 1e-37 outside the level; 1 when usable.
int32_t FetchDomainWeight(DesignContext* dc, double* w, void* argument);
// As ReadNextUsableObservation, over the CLUSTER, STRATA and DOMAIN designs
// of the analysis designs that `dc->callerData` points at.
int32_t ReadNextDomainObservation(DesignContext* dc);
