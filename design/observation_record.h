// The observation record of a design context: the row buffer of a host
// binding that carries, in this order, the covariates, carriedVarB, the
// analysis variables, carriedVarA, carriedVarC, (class mode only) the
// formatted value of each classification variable, the weights (or one
// unused slot), the frequency slot, and the raw value of each
// classification variable. Every value is a double unless it is a text.
//
// UnpackObservationRecord reads the current observation into that record
// and hands out the fields a caller names by one-letter codes:
//   z  double[covariates]             covariate values
//   c  char*[class variables]         formatted values (formatted width each); selects class mode
//   y  double[analysis variables]     response values
//   w  double*                        the weight: the mean of the weight values
//   f  double*                        the frequency (only with a frequency variable)
//   u  double[numeric class vars]     raw values, in class-variable order
//   b  RawBytesEntry[char class vars] raw bytes copied to each destination
//   r  const uint8_t*[class variables] where each raw value lies in the row
//                                      buffer (RawValueLength bytes; null for
//                                      a variable without a descriptor), valid
//                                      until the next fetch; unless c is named
//                                      too, the record is the plain one even in
//                                      pass mode, so no value is formatted
#pragma once

#include <cstdarg>
#include <cstdint>

#include "design/design_context.h"
#include "model/model_description.h"

struct RawBytesEntry {
  uint8_t* destination;
  uint32_t length;
};

// 1 when the fields were delivered; 0 when the record could not be laid
// out, bound or fetched (dc->accessStatus holds the host status).
int32_t UnpackObservationRecord(DesignContext* dc, const char* codes, ...);

// The same with the field pointers in a va_list, for a callback that
// stands in for UnpackObservationRecord and hands its arguments on.
int32_t UnpackObservationRecordList(DesignContext* dc, const char* codes, va_list args);

// The fields of UnpackObservationRecord by name, for the module's own
// per-observation fetch: a null pointer is a field not wanted, and
// textsNamed stands for the code c (named even with a null pointer).
struct ObservationFields {
  double* z;
  char** c;
  double* y;
  double* w;
  double* f;
  double* u;
  RawBytesEntry* b;
  const uint8_t** r;
  bool textsNamed;
};
int32_t UnpackObservationFields(DesignContext* dc, const ObservationFields& fields);

// The fields of a plain record whose bytes the host already fetched (with
// the plain binding, into `row`, laid out by environment->plainPlan), as
// UnpackObservationFields would hand them out; no host call, and nothing
// written but the fields, carriedValues and weightVarCount. For readers
// that fetch the records of a block on one thread and decode them on
// others. The c field is not delivered (the plain record has no texts).
// Returns 1.
int32_t DecodeObservationRecord(DesignContext* dc, const ObservationFields& fields, const uint8_t* row);

// One binding for the plain records of several design contexts over the
// same input, so that one fetch fills them all: the slots that dc's plain
// record takes (at most), and their binding into `binding` (from DsBindInit
// on the input, with room for them) `base` bytes into the row, laid out by
// environment->plainPlan (which LayoutObservationRecord has made). False
// after recording the host's status in accessStatus.
int32_t PlainRecordSlotCount(const DesignContext* dc);
bool BindPlainRecordAt(DesignContext* dc, void* binding, int64_t base);

// Lays out and binds the class-mode record when classMode is set and it has
// no binding, then the plain record when it has none. 0, or the negative
// host status of a failed bind (recorded in dc->accessStatus); RcNoMemory
// when the row buffer cannot be had.
int32_t LayoutObservationRecord(DesignContext* dc, int32_t classMode);

// A classification variable whose raw value is a number (one without a
// descriptor counts as numeric).
inline bool IsNumericVar(const VariableRecord* v) {
  return v->descriptor == nullptr || v->descriptor->type == HostNumeric;
}

// The bytes of a classification variable's raw value in the record: 8 for
// a number, the variable's length for a character value.
inline int32_t RawValueLength(const VariableRecord* v) {
  return IsNumericVar(v) ? 8 : (v->descriptor->length > 0 ? v->descriptor->length : 1);
}

// The weight count as the levelization fixes it: 0 without weight
// variables, at least 1 with them.
void NormalizeWeightCount(DesignContext* dc);
