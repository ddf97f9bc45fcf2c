// The extended arithmetic on .I and .M and the code positions of missing
// values; their representation and order: common/missing_value_codes.h.
#pragma once

#include <bit>
#include <cstdint>

#include "common/missing_value_codes.h"

// The value's position in the code table; MissingCodeNone for a value that
// is not missing. A value that passes the exponent test but whose code byte
// is not '-', '.' or a capital letter (an IEEE infinity, for example) gives
// a position outside 1..28; callers treat it as another missing value.
int32_t GetMissingCodePosition(double v);

// .I or .M (code 'I' or 'M' under the exponent test).
bool IsInfiniteMissing(double v);

// A missing value other than .I and .M: the "other missing" of the rules.
bool IsOtherMissing(double v);

// out = a / b and out = a * b, extended to .I and .M. Any other missing
// operand gives "."; see missing_values.cpp for the rules.
void DivideExtended(double* out, double a, double b);
void MultiplyExtended(double* out, double a, double b);
