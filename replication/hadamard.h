// Hadamard matrices of the balanced repeated replication designs.
//
// GenerateHadamard delivers one row, or the whole matrix, of a Hadamard
// matrix of a requested order, built on the fly: Sylvester's construction for
// powers of two, Paley's two quadratic-residue constructions, seven
// constructions from stored sequences for particular orders, and Kronecker
// doubling of a covered order by a Sylvester matrix. A row is n 32-bit
// entries, each +1 or -1; a whole matrix is n such rows, row-major. A cache
// record keeps what a construction prepares, so that the rows of one order
// are produced one after another in time proportional to n.
#pragma once

#include <cstdint>

#include "host/host_root.h"

// Construction numbers returned by ChooseHadamardMethod. Number 4 is never
// chosen.
enum HadamardConstruction : int32_t {
  HadamardNone = 0,
  HadamardSylvester = 1,
  HadamardPaleyOne = 2,
  HadamardPaleyTwo = 3,
  HadamardWilliamson = 5,
  HadamardBackCirculant = 6,
  HadamardPaleyTwoSquare = 7,
  HadamardTwelveBlock = 8,
  HadamardBorderedSymmetric = 9,
  HadamardOrder324 = 10,
  HadamardGoethalsSeidel = 11
};

// Error code left in the cache record after an allocation failed.
constexpr int32_t HadamardNoMemory = 116;

// The largest order whose whole matrix may be asked for: n squared stays
// below 2 to the 31.
constexpr double HadamardWholeMatrixLimit = 46340.950001051984;

// The caller allocates the record zero-filled and keeps it for the life of
// the design; GenerateHadamard fills it. It serves one order at a time: a
// call with another order rebuilds it without releasing the earlier blocks,
// which belong to the caller's allocator. errorCode only ever grows.
//
// What the pointers hold, by construction (all +1/-1 tables are int8):
//   sequences  5 to 11: the stored table of the order (constant data).
//   firstAux   2: the quadratic character table; 3: pair pattern A;
//              5: the four full sequences A, B, C, D; 7: the quadratic
//              character of every field element; 8: X1; 9: the matrix P.
//   secondAux  3: pair pattern B; 8: X2; 9: the matrix Q.
//   thirdAux   8: X3; 9: the triangular table T.
struct HadamardCache {
  int32_t orderAsked;     // 0 while the record serves no order
  int32_t baseOrder;      // the order constructed before any doubling
  int32_t construction;   // HadamardConstruction
  const void* sequences;
  int8_t* firstAux;
  int8_t* secondAux;
  int8_t* thirdAux;
  int32_t* baseBuffer;    // a row, or the matrix, of the base order
  int32_t* sylvesterRow;  // doubling only: the Sylvester row, n / baseOrder values
  int32_t* outputRow;     // doubling only: n values
  int32_t* rowZero;       // forms 'r' and 'b': the unformed row 0 of the base order
  int32_t errorCode;      // 0, or HadamardNoMemory
};

// Row `row` (0 <= row < n) of a Hadamard matrix of order n, or for a
// negative row the whole matrix. form 'c' makes column 0 all +1, 'r' row 0,
// 'b' both; any other character leaves the matrix as constructed.
//
// Returns null when row >= n, when a whole matrix is asked for an order above
// HadamardWholeMatrixLimit, when no construction exists for n, or when memory
// runs out (then the cache's errorCode becomes HadamardNoMemory and the host
// has been told the size that failed). With a cache the result belongs to the
// record and is overwritten by the next call; without one it is a block of
// `allocator` that the caller releases, and nothing else stays allocated.
// Every block is asked for with the flags AllocShortArray.
const int32_t* GenerateHadamard(HostAllocator* allocator, int32_t n, int32_t row, HadamardCache* cache,
                                char form);

// The same, for a row (row >= 0), with only its first `columns` entries
// built (a count outside 1 .. n asks for all n): those are the entries of
// GenerateHadamard's row, the others of the buffer are unspecified. A
// replicate reads the entries of its strata only, so a row of order n costs
// time proportional to `columns` (and to the base order of a stored
// construction, a few hundred at most) rather than to n.
const int32_t* GenerateHadamardLeading(HostAllocator* allocator, int32_t n, int32_t row, int32_t columns,
                                       HadamardCache* cache, char form);

// The construction for order n (HadamardNone when there is none, without
// trying doubling) and, for the stored constructions, the order's table in
// *storedTable (null otherwise). storedTable may be null.
int32_t ChooseHadamardMethod(int32_t n, const void** storedTable);

// a mod b in [0, b) for b > 0.
int32_t ComputeModulo(int32_t a, int32_t b);
