// Small block helpers of the fit statistics.
#include "estimation/fit_statistics.h"

void FillDoubles(double value, double* array, int64_t count) {
  for (int64_t i = 0; i < count; ++i) array[i] = value;
}
