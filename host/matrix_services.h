// Library 11, the host's matrix library: the sweep of one pivot of a packed
// symmetric matrix, and the step notice and clock of the module's threaded
// sweep.
//
// Both the module and the stand-in host include this header. The accessor
// and wrappers at the end are module code; the host side defines
// QAX_HOST_SIDE and sees the vector alone.
#pragma once

#include "host/host_root.h"

struct HostMatrixLibVector {
  // Sweeps packed A (order n) on pivot k in place, using work (n doubles),
  // when the pivot's diagonal d passes the tolerance: d > tol for tol >= 0,
  // |d| > -tol for tol < 0. A swept pivot flips status[k] between '0' and
  // '1'; a pivot that fails the test, or k outside 0..n-1, leaves A and
  // status alone. After sweeping the rows R, the R block holds +inv(A_RR)
  // and the block outside R the residual sums of squares and products. An
  // element (i, j), i > j, between an unswept row i and a swept column j
  // holds +(A_iR inv(A_RR))_j, the coefficient of column j in the fit of
  // row i; between a swept row i and an unswept column j it holds
  // -(A_jR inv(A_RR))_i. Sweeping a swept pivot again undoes it.
  void (*Sweep)(double* A, int32_t k, int32_t n, char* status, double* work, double tol);
  // Called by the module after each completed sweep step.
  void (*StepNotify)();
  // Wall-clock seconds from an arbitrary origin.
  double (*Clock)();
};

#ifndef QAX_HOST_SIDE
#include "host/module_access.h"

inline const HostMatrixLibVector* MatrixLib() { return HostLibrary<HostMatrixLibVector>(HostMatrixLib); }

inline void HostSweep(double* A, int32_t k, int32_t n, char* status, double* work, double tol) {
  MatrixLib()->Sweep(A, k, n, status, work, tol);
}
inline void HostStepNotify() { MatrixLib()->StepNotify(); }
inline double HostClock() { return MatrixLib()->Clock(); }
#endif
