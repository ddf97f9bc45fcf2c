// Vector kernels: scaled sums, dot products, scaling, maxima and norms.
//
// The level-1 BLAS is reached through its Fortran interface (every argument
// by address, 32-bit counts). Around each checked daxpy and ddot call the
// status flags are cleared and then tested; a flag that the call raised is
// reported through the host, which ends the step. The unchecked daxpy leaves
// the test to its caller, once for a run of calls. The exception masks are
// never touched: missing values are NaNs that the module compares, and an
// unmasked invalid-operation trap would fire on every such comparison.
#include <cfenv>
#include <cmath>
#include <cstring>

#include "host/module_access.h"
#include "numerics/matrix.h"

extern "C" {
void daxpy_(const int32_t* n, const double* a, const double* x, const int32_t* incx, double* y, const int32_t* incy);
double ddot_(const int32_t* n, const double* x, const int32_t* incx, const double* y, const int32_t* incy);
int32_t idamax_(const int32_t* n, const double* x, const int32_t* incx);
}

namespace {

constexpr int32_t kUnitStride = 1;

void ClearFpFlags() { std::feclearexcept(FE_ALL_EXCEPT); }

// Reports at most one error, the first of overflow, division by zero and
// invalid operation in `raised`. Underflow and inexact raise nothing.
void ReportRaised(int raised) {
  if (raised & FE_OVERFLOW) HostRaiseFpError(HostFpOverflow);
  if (raised & FE_DIVBYZERO) HostRaiseFpError(HostFpDivideByZero);
  if (raised & FE_INVALID) HostRaiseFpError(HostFpInvalid);
}

void CheckFpFlags() { ReportRaised(std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID)); }

bool Overlaps(const double* a, const double* b, int32_t n) { return a < b + n && b < a + n; }

}  // namespace

void AddScaledVector(double* dst, const double* y, const double* x, int32_t n, double a) {
  if (n < 1) return;
  if (a == 0.0) {
    if (dst == y) return;
    for (int32_t i = 0; i < n; ++i) dst[i] = y[i];
    return;
  }
  for (int32_t i = 0; i < n; ++i) dst[i] = y[i] + a * x[i];
}

void AddScaledVectorChecked(double* dst, const double* y, const double* x, int32_t n, double a) {
  if (n < 1) return;
  if (dst != y) {
    if (a == 0.0 && n > 12 && !Overlaps(dst, y, n)) {
      std::memcpy(dst, y, static_cast<size_t>(n) * sizeof(double));
      return;
    }
    AddScaledVector(dst, y, x, n, a);
    return;
  }
  if (a == 0.0) return;
  if (n <= 2) {
    AddScaledVector(dst, y, x, n, a);
    return;
  }
  ClearFpFlags();
  daxpy_(&n, &a, x, &kUnitStride, dst, &kUnitStride);
  CheckFpFlags();
}

void AddScaledVectorUnchecked(double* y, const double* x, int32_t n, double a) {
  if (n < 1 || a == 0.0) return;
  if (n <= 2) {
    AddScaledVector(y, y, x, n, a);
    return;
  }
  daxpy_(&n, &a, x, &kUnitStride, y, &kUnitStride);
}

void ClearFpStatus() { ClearFpFlags(); }

int32_t RaisedFpStatus() { return std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID); }

void ReportFpStatus(int32_t raised) { ReportRaised(raised); }

double ComputeDotChecked(const double* x, const double* y, int32_t n) {
  if (n < 1) return 0.0;
  if (n == 1) return x[0] * y[0];
  if (n == 2) return x[0] * y[0] + x[1] * y[1];
  ClearFpFlags();
  const double dot = ddot_(&n, x, &kUnitStride, y, &kUnitStride);
  CheckFpFlags();
  return dot;
}

double ComputeDotNoting(const double* x, const double* y, int32_t n, int32_t* raised) {
  if (n < 1) return 0.0;
  if (n == 1) return x[0] * y[0];
  if (n == 2) return x[0] * y[0] + x[1] * y[1];
  ClearFpFlags();
  const double dot = ddot_(&n, x, &kUnitStride, y, &kUnitStride);
  *raised |= RaisedFpStatus();
  return dot;
}

double ComputeStridedDotChecked(const double* x, int32_t stride, const double* y, int32_t n) {
  if (n < 1) return 0.0;
  ClearFpFlags();
  const double dot = ddot_(&n, x, &stride, y, &kUnitStride);
  CheckFpFlags();
  return dot;
}

void ScaleVectorInto(const double* src, double* dst, double c, int32_t n) {
  for (int32_t i = 0; i < n; ++i) dst[i] = c * src[i];
}

void ScaleVector(double* dst, const double* src, int32_t n, double c) { ScaleVectorInto(src, dst, c, n); }

void AddConstant(double* dst, const double* src, int32_t n, double c) {
  for (int32_t i = 0; i < n; ++i) dst[i] = src[i] + c;
}

double SumVector(const double* x, int32_t n) {
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) sum += x[i];
  return sum;
}

double FindMaxAbs(const double* x, int32_t n) {
  if (n < 1) return 0.0;
  const int32_t position = idamax_(&n, x, &kUnitStride);  // 1-based
  return std::fabs(x[position - 1]);
}

double FindMaxAbsStrided(const double* x, int32_t stride, int32_t n) {
  if (n < 1) return 0.0;
  double largest = std::fabs(x[0]);
  for (int32_t i = 1; i < n; ++i) {
    const double v = std::fabs(x[static_cast<int64_t>(i) * stride]);
    if (v > largest) largest = v;
  }
  return largest;
}

double ComputeScaledNorm(int32_t n, int32_t stride, const double* x) {
  if (n < 1) return 0.0;
  const double s = stride == 1 ? FindMaxAbs(x, n) : FindMaxAbsStrided(x, stride, n);
  if (s == 0.0) return 0.0;
  const double g = s > 1.0 ? std::sqrt(s) : s;
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const double v = x[static_cast<int64_t>(i) * stride];
    const double ratio = v / s;
    // Values too small to change the sum are left out, so that their
    // squares cannot underflow.
    if (g + std::fabs(v) == g || 1.0 + ratio == 1.0) continue;
    sum += ratio * ratio;
  }
  return s * std::sqrt(sum);
}
