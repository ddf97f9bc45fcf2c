// The constructed-effect data pass: what constructed effects take from the
// data (multimember columns, collection sizes, spline knots, polynomial
// centers and scales, lag subject tables), computed once per levelization
// after the levels are known and before the columns are sized. It reads
// the data through the design context's callbacks and its fetch, so it
// works on a data set or a utility file alike. The knots and the
// standardization come from the observations that the fit of the response
// uses: the range of a spline's or a standardized polynomial's variable is
// taken again over them, and replaces the levelization's range over every
// observation in the variable's record (its center and scale).
//
// It lives with the design rows rather than with the effect records because
// it reads observations through the design context.
#pragma once

#include <cstdint>

#include "design/design_context.h"

struct ConstructedEffect;
struct ModelDescription;

// The sorted values of the spline variables with percentile knots. A
// failed utility-file operation or sort while it is filled ends the
// procedure with 1020.
struct ValueSpool {
  int32_t status;            // the last host status
  int32_t variableCount;     // spooled variables
  int32_t* variables;        // spooled variable -> covariate position
  int32_t* spoolOf;          // covariate position -> spooled variable + 1, 0 when not spooled
  void** unsorted;
  void** sorted;
  double observationCount;
  double frequencySum;       // 0 without a frequency variable
  uint8_t withFrequency;     // records carry the frequency (16 bytes)
};

// Results of ComputeEffectDataStatistics.
enum EffectDataResult : int32_t {
  EffectDataDone = 0,
  EffectDataSplineFailed = 3,
  EffectDataPolynomialFailed = 4,
  EffectDataLagFailed = 5
};

// Computes every constructed effect's data-driven parameters.
int32_t ComputeEffectDataStatistics(DesignContext* dc);

// The knots of a B-spline record from its covariates' ranges (and the
// spool for percentiles). 0, or 1 after a knot outside the data or an
// unusable range (message issued).
int32_t ComputeSplineKnots(ConstructedEffect* ce, ModelDescription* md, HostAllocator* allocator,
                           const ValueSpool* spool);

// The percentile knots of one spooled variable: K values into `knots`. 0,
// or 1 when the spool holds no observation or cannot be read.
int32_t ComputePercentileKnots(const ValueSpool* spool, int32_t spooled, int32_t count, double* knots,
                               HostAllocator* allocator);

// Closes the spool's files.
void CloseValueSpool(ValueSpool* spool);
