// The replication design: the record through which a step runs balanced
// repeated replication, the jackknife or replicate weights from the data.
//
// One per procedure step, allocated zero-filled from the main allocator;
// the zero fill is relied on. Fields are in memory order.
#pragma once

#include <cstdint>

struct DesignContext;
struct VariableRecord;
struct HadamardCache;
struct HostAllocator;

// The procedure codes of the survey procedures that share the replication
// design (`procedureCode`, 1 to 5); this procedure passes ProcedureTalvorn.
// The codes choose the option-slot table, the ORDER= codes, the case of the
// design readers' keys, some messages and the template of the Hadamard
// table.
enum ReplicationProcedure : int32_t {
  ProcedurePendrow = 1,
  ProcedureTalvorn = 2,
  ProcedureOlvaris = 3,
  ProcedureTamvelo = 4,
  ProcedureKormedan = 5
};

// Whether the design readers of procedure `code` compare their keys with
// case (the codes that read keys as the data hold them).
inline bool CaseSensitiveKeys(int32_t code) { return code == ProcedurePendrow || code == ProcedureTamvelo; }

struct ReplicationName {
  int16_t length;
  char text[32];
};

struct ReplicationDesign {
  uint8_t methodOptionFlag;
  uint8_t fayRequested;
  uint8_t varMethodGiven;
  uint8_t stratifiedJackknife;
  uint8_t noWeightStatement;
  uint8_t repWeightsWithoutWeight;
  int32_t method;
  int32_t procedureCode;
  int32_t replicateCount;
  int32_t bootstrapValues[2];
  int32_t deletedObservations;
  int32_t requestedReplicates;
  int32_t* recordsWritten;        // used observations each replicate keeps
  int32_t currentReplicate;
  double fayEpsilon;
  DesignContext* strataReader;
  int32_t strataVarCount;
  int32_t strataCount;
  int32_t usableStrata;
  int32_t psuCount;
  DesignContext* clusterReader;
  int32_t clusterKeyVarCount;
  int32_t clusterLevelCount;
  int32_t usedObservations;
  DesignContext* designReader;
  VariableRecord* weightRecord;
  VariableRecord* frequencyRecord;
  int32_t* recordClassVars;
  int32_t* recordNumericVars;
  int32_t classVarCount;
  int32_t numericVarCount;
  int32_t* dfPerVariable;
  int32_t denominatorDf;
  double* jackknifeCoefficients;
  double defaultJackknifeCoefficient;
  double brrMultiplier;
  double covarianceMultiplier;
  void* inputData;
  HostAllocator* designAllocator;
  void* hadamardData;
  void* bootstrapData;
  int32_t hadamardVarCount;
  int32_t hadamardColumnCount;
  ReplicationName hadamardName;
  ReplicationName inputName;
  HadamardCache* hadamardCache;
  void* hadamardBinding;
  void* hadamardRequest;
  double* hadamardValues;
  int32_t* hadamardRow;
  double* psusPerStratum;
  int32_t* stratumOfUnit;
  int32_t* replicateOfCluster;
  void* inputRequest;
  double* recordBuffer;           // the replicate source's current record
  int32_t baseFieldCount;
  DesignContext* domainReader;    // the DOMAIN design (null without DOMAIN terms)
  int32_t* brrSelectedPsu;
  int32_t* brrOtherPsu;
  int32_t orderCode;
  double* repWeightValues;
  void** repWeightDescriptors;
  uint8_t repWeights;
  uint8_t repWeightsDfGiven;
  int32_t emptyReplicates;
  void* repWeightBinding;
  void* jkCoefData;
  void* jkCoefBinding;
  double jkCoefCell;
  void* jkCoefDescriptor;
  uint8_t jkCoefPerGroup;
  double repWeightsDf;
  double* givenCoefficients;
  int32_t givenCoefficientCount;
  uint8_t domainIndexInRecords;
  int32_t domainSumCount;
  void* domainSums[2];
  int32_t firstRecordClassVar;
  uint8_t checkDesignLevels;
  uint8_t checkDomainLevels;
  uint8_t outWeights;
  void* outWeightsData;
  void* outWeightsWriter;
  void* outWeightsRequest;
  char* repWtNames;
  double* repWtCells;
  int32_t byVarCount;
  int32_t outWeightsReplicates;
  uint8_t outJkCoefs;
  void* outJkCoefsData;
  void* outJkCoefsWriter;
  void* outJkCoefsRequest;
  double replicateCell;
  double donorStratumCell;
  double jkCoefficientCell;
  int32_t* byVarNumbers;
  int32_t optionIndex[34];
  uint8_t debugReplicates;   // DEBUGBRR: a log line per replicate
  uint8_t printHadamard;     // PRINTH
  uint8_t weightsWrittenForGroup; // OUTWEIGHTS= has this BY group's rows
  // The units of the replicate sums (replicate_units.h): a unit is a PSU,
  // or an observation where the observations are the PSUs.
  int32_t unitCount;
  int32_t* unitRows;          // used observations of each unit
  uint8_t* unitRole;          // BRR: 0 the first PSU met in its stratum, 1 the second
  int32_t* unitOfReplicate;   // jackknife: the deleted unit of each replicate
  int8_t* replicateSigns;     // BRR: replicateCount rows of strataCount signs
  uint8_t* replicateEmpty;    // replicate weights: 1 for a replicate left out as empty
  struct RepWeightScan* repWeightScan;  // replicate weights: one per replicate
  int32_t currentUnit;        // the unit of the source's current observation
  int32_t sourceObservations; // used observations met by the source pass
  int32_t sourceStatus;       // code of a failure inside the source callbacks
  uint8_t hadamardChecked;    // HADAMARD='s columns were tested for orthogonality
  // The design scan's pass over the cluster reader's used observations run
  // another way (in row blocks): null, or a routine that takes each
  // observation as TakeScannedObservation does, in row order, and returns
  // 0, a code, or -1 when it cannot run (nothing taken; the reader's own
  // pass then runs). clusterScanArgument is its first argument.
  int32_t (*clusterScanPass)(void* argument, struct ReplicationDesign* design);
  void* clusterScanArgument;
};
