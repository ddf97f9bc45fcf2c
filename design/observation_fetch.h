// The per-observation fetch: brings the current observation into a design
// context, turns the formatted class values into level indexes, checks the
// covariates, the responses, the weight and the frequency, computes each
// model effect's covariate product and combination row, and returns a mask
// that says why the observation cannot be used.
#pragma once

#include <cstdint>

#include "design/design_context.h"

enum ObservationMask : int32_t {
  ObsBadWeight = 1,          // weight or frequency missing or not positive
  ObsEffectMissing = 2,      // a value that some effect needs is missing
  ObsAnalysisMissing = 4,    // a response is missing (or a response class value has no level)
  ObsUnknownLevel = 8,       // a class value is not among the levels (with 2)
  ObsCovariateMissing = 16,  // a covariate is missing (with 2)
  ObsEffectUnusable = 32,    // an effect's covariate product is missing, or its combination is not in its table
  ObsNoMemberLevel = 64
};

// The usability mask of the current observation (0 usable), or -1 when the
// observation could not be read (dc->accessStatus holds the host status):
// a failed fetch is never a usable observation. responses (one double per
// analysis variable), weight and frequency may be null.
int32_t FetchDesignObservation(DesignContext* dc, double* responses, double* weight, double* frequency);

// The two halves of the fetch, for a reader that finds the level indexes
// itself: MissingLevelMask gives the bits of classification variable k
// without a level (4 when it is also a response, else 2|8), and
// CompleteObservationMask the rest of the mask once levelIndexes and the
// covariates hold the observation's values.
int32_t MissingLevelMask(const DesignContext* dc, uint32_t k);
int32_t CompleteObservationMask(DesignContext* dc, int32_t mask, const double* responses, const double* weight,
                                const double* frequency);

// The level index of a formatted value of class variable v (the value is
// left-justified in place unless v keeps leading blanks), or -1; the design
// context is not consulted.
int32_t FindFormattedLevel(const DesignContext* dc, const VariableRecord* v, char* value);

// Makes the design context's combination row caches (rowCaches) from its
// pass pool, one per model effect with classification variables, sized to
// the effect's collected rows. False after reporting a shortage.
bool MakeCombinationRowCaches(DesignContext* dc);

// Each model effect's covariate product and combination row from the
// design context's covariate values and level indexes; the mask bits they
// give (32, and 2|32 for a combination that is not in the effect's table).
int32_t ComputeEffectState(DesignContext* dc);

// The value and weight operations of the item cache: 1 when none of bits
// 1, 2, 4 and 32 is set, else 0 (also 0 after a failed read).
int32_t FetchObservationValues(DesignContext* dc, double* responses, void* argument);
int32_t FetchObservationWeight(DesignContext* dc, double* weight, void* argument);

// ---- the fetch split between a reader and the threads that decode ----------
//
// A reader thread that is positioned at an observation fetches its plain
// record's bytes (FetchRecordBytes) and finds its level indexes
// (FindRecordLevels, which alone reads and writes the value caches and may
// fetch the formatted values); another thread then decodes the bytes with
// FetchRecordObservation on its own copy of the design context
// (MakeWorkerDesign). Together they give what FetchDesignObservation gives.

// Whether dc's fetch can be split so (the host's record, at most
// kMostCachedClassVars classification variables);
// binds the plain record when it has no binding yet. False also when that
// bind fails.
constexpr uint32_t kMostCachedClassVars = 64;
bool RecordFetchApplies(DesignContext* dc);

// The current observation's plain record into `row`
// (environment->plainPlan.size bytes): 1, or 0 after recording the host's
// status in accessStatus.
int32_t FetchRecordBytes(DesignContext* dc, uint8_t* row);

// The level indexes of the current observation, whose plain record is at
// `row`, into levels (one per classification variable), as the fetch finds
// them. False when the formatted values of a miss could not be fetched.
bool FindRecordLevels(DesignContext* dc, const uint8_t* row, int32_t* levels);

// The value caches' part of FindRecordLevels, reading them only: the level
// indexes they hold into levels (kLevelNotCached for a value they do not
// hold; -1 for a variable without a descriptor or level tables) and where
// each raw value lies in the record into raw (null without a descriptor).
// True when the caches held every value.
bool LookUpRecordLevels(const DesignContext* dc, const uint8_t* row, int32_t* levels, const uint8_t** raw);

// FetchDesignObservation of the record at `row` with the level indexes
// `levels`, with no host call: it writes only dc's covariate values, level
// indexes, carried values and row caches, the model description's effect
// state, its constructed effects' row state and the out-arguments, so that
// threads may decode on copies made by MakeWorkerDesign at once.
int32_t FetchRecordObservation(DesignContext* dc, const uint8_t* row, const int32_t* levels, double* responses,
                               double* weight, double* frequency);

// A shallow copy of dc and its model description with their own covariate
// values, level indexes, level scratch, response values, effect state and
// row caches (the shared caches' entries copied) and, with constructed
// effects, their own effect and constructed-effect records with what a row
// writes there (column values, spline, polynomial and lag work), from
// `allocator`; null after a shortage (reported). Everything else is dc's,
// read only.
DesignContext* MakeWorkerDesign(const DesignContext* dc, HostAllocator* allocator);

// Releases a copy of MakeWorkerDesign (null: nothing) to its allocator.
void FreeWorkerDesign(DesignContext* copy, HostAllocator* allocator);
