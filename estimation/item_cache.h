// The fitted-model item cache of a design context.
//
// Every weighted least-squares fit takes its matrices from a list of items
// hung on its design context: the first request of a code runs the item's
// producer and files the result, later requests return the filed item, and
// request 3 drops the whole list. Callers that change what the design
// context delivers (weights, a domain level, a replicate) issue request 3
// before they ask again.
#pragma once

#include <cstdint>

#include "host/host_root.h"

struct DesignContext;
struct ModelDescription;

enum ModelItemCode : uint32_t {
  ItemCrossProducts = 0,       // packed order q+p: X'WX, X'WY, Y'WY
  ItemSweptCrossProducts = 1,  // item 0 swept on the design pivots
  ItemEstimates = 2,           // p rows of q coefficients
  FreeModelItems = 3,
  ItemCholeskyFactor = 4,
  ItemFactorInverse = 5,
  ItemResidualSscp = 6,        // packed order p
  ItemRawResponseSscp = 7,     // packed order p
  ItemModelSscp = 8,           // packed order p: item 7 - item 6
  ItemLinearFunctions = 9,
  StoreModelItem = 10,
  ItemSweepRecord = 12         // EstimabilityRecord
};

struct ModelItem {
  uint32_t itemCode;
  void* itemData;
  ModelItem* next;
};

struct EstimabilityRecord {
  ModelDescription* model;
  double* generator;    // n x n doubles, used with row stride q
  int32_t* pivotSwept;  // n entries, 1 for a swept design pivot
  double tolerance;     // 1e-08
};

// The rows of linear functions L of the parameters: rowCount rows of q
// doubles, stored one after the other, and the model description whose
// design columns they are over (the CONTRAST builder sets it; the item
// cache does not read it).
struct CoefficientMatrix {
  int32_t rowCount;
  double* rows;
  ModelDescription* model;
};

struct LinearFunctionResult {
  double* hypothesisSscp;  // 's': packed m x m
  int32_t rank;            // 'd': rank of L G L'
  int32_t count;           // 'e'/'v': values per response in estimates
  double* estimates;       // 'e': m rows of k values, L b per response
  double* covariance;      // 'v': packed copy of L G L'
};

// Arguments after the code: 2, 6, 7, 8: int32_t index; 9: (const
// CoefficientMatrix*, int32_t index, const char* options); 10: (uint32_t
// code, void* data); the others none.
void* RequestModelItem(DesignContext* dc, uint32_t code, ...);

int32_t RegisterModelItemProducers(DesignContext* dc);
// zlev, then the producers bound to a design it completed (ZlevDone): the
// design that the analysis asks for model items.
int32_t LevelizeModelDesign(DesignContext* dc);

int32_t InvertPackedTriangle(double* A, int32_t n, double* work, double tol);
