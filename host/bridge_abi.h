// The bridge object that the module hands to the post-fit bridge module.
//
// The module allocates it (456 bytes, zero-filled) and fills the naming,
// data and domain records; the bridge's entry function fills the function
// table. Both sides include this header.
#pragma once

#include <cstddef>
#include <cstdint>

struct BridgeObject;

// One captured statement text: NUL-terminated, ending in ";".
struct CapturedStatement {
  char* text;
  int32_t length;  // including the ";"
  CapturedStatement* next;
};

// A matrix handed over by put-matrix. Packed matrices hold the lower
// triangle by rows, rows*(rows+1)/2 values.
struct BridgeMatrix {
  int32_t rows;
  int32_t columns;
  int32_t packed;
  int32_t reserved;
  const double* values;
};

enum BridgeMatrixId : int32_t {
  BridgeEffectArray = 13,
  BridgeEstimates = 3,
  BridgeCovariance = 6,
  BridgeCrossProducts = 7,
  BridgeWeightedMeans = 14,
  BridgeCountMeans = 15
};

enum BridgeMode : int32_t { BridgeModeLabelled = 14, BridgeModeFullSample = 17 };

struct BridgeFunctionTable {
  int32_t (*terminate)(BridgeObject* bridge, int32_t code);                                   // 0
  int32_t (*run)(BridgeObject* bridge, int32_t which, int32_t flags);                          // 1
  void* entry2;                                                                                 // 2
  int32_t (*mode)(BridgeObject* bridge, int32_t mode);                                          // 3
  int32_t (*finish)(BridgeObject* bridge, int32_t code);                                        // 4
  int32_t (*putMatrix)(BridgeObject* bridge, int32_t id, const BridgeMatrix* matrix, int32_t);  // 5
  void* entry6;
  void* entry7;
  int32_t (*beginGroup)(BridgeObject* bridge);  // 8
  int32_t (*prepare)(BridgeObject* bridge);     // 9
  void* entry10;
  void* entry11;
  void* entry12;
  void* entry13;
  int32_t (*domain)(BridgeObject* bridge, int32_t count);  // 14
};

struct BridgeFitBlock {
  double observationsUsed;
  double weightSum;
  double denominatorDf;
  double rSquare;
  double adjRSquare;
  double meanSquareError;
};

struct BridgeDataRecord {
  void* labelSlot;  // string object labelling the current hand-off, or null
  BridgeFitBlock fit;
  void* modelContext;  // the model's design context
  int32_t parameterCount;
  int32_t covariateCount;
  int32_t effectCount;
  int32_t reserved;
};

struct BridgeNamingRecord {
  void* outputManager;
  char productName[32];
  int32_t productNameLength;
  char procedureName[32];
  int32_t procedureNameLength;
};

struct BridgeDomainRecord {
  int32_t variableCount;
  int32_t reserved;
  const void* descriptors[4];
  const char* levels[4];
  int32_t levelLengths[4];
};

struct BridgeObject {
  int32_t returnCode;
  int32_t reserved0;
  void* moduleHandle;
  CapturedStatement* capturedList;
  uint8_t alwaysSet;
  uint8_t managerFlagClear;  // the output manager's attribute 1334 read 0
  uint8_t reserved1[6];
  const BridgeFunctionTable* functions;
  BridgeDataRecord data;
  BridgeNamingRecord naming;
  BridgeDomainRecord domain;
  uint8_t reserved2[456 - 8 - 8 - 8 - 8 - 8 - sizeof(BridgeDataRecord) - sizeof(BridgeNamingRecord) -
                    sizeof(BridgeDomainRecord)];
};
static_assert(sizeof(BridgeObject) == 456, "the bridge object is 456 bytes");

// A bridge whose entry filled the function table.
inline bool BridgeLoaded(const BridgeObject* bridge) { return bridge != nullptr && bridge->functions != nullptr; }

// The bridge module's entry: fills bridge->functions. `zeroCell` points at a
// zeroed 64-bit cell.
using BridgeEntryFunction = int32_t (*)(BridgeObject* bridge, void* zeroCell);
