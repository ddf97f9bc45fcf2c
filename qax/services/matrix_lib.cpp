// The host's sweep operator and the two small services of the module's
// threaded sweep.
//
// The packed lower triangle holds the lower triangle of the swept matrix,
// which is not symmetric: after sweeping the rows R of A, the R block holds
// +inv(A_RR), the block outside R the Schur complement
// A_xx - A_xR inv(A_RR) A_Rx, and an element (i, j), i > j, holds
// +(A_iR inv(A_RR))_j when row i is unswept and column j swept (so response
// rows placed after the design rows read the coefficients), or the negative
// of the mirror coefficient when row i is swept and column j is not. The
// status string tells the two sides apart at the next pivot, and sweeping
// a swept pivot again restores the matrix as it was before that pivot.
#include "qax/services/matrix_lib.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

std::atomic<uint64_t> stepCount{0};

constexpr int64_t RowStart(int64_t i) { return i * (i + 1) / 2; }

bool PassesTolerance(double d, double tol) {
  // Written as "greater than" so that a NaN diagonal never passes.
  return tol >= 0.0 ? d > tol : std::fabs(d) > -tol;
}

void Sweep(double* a, int32_t k, int32_t n, char* status, double* work, double tol) {
  if (a == nullptr || status == nullptr || k < 0 || k >= n) return;
  const int64_t kk = RowStart(k) + k;
  const double d = a[kk];
  if (!PassesTolerance(d, tol)) return;

  std::vector<double> ownWork;
  if (work == nullptr) {
    ownWork.resize(static_cast<size_t>(n));
    work = ownWork.data();
  }
  // b (in work): the pivot row before the step, negated where row j and the
  // pivot are on different sides of the sweep. s: the new pivot column,
  // negated likewise, read back from row and column k below.
  const bool pivotWasSwept = status[k] == '1';
  const auto sameSide = [&](int64_t j) { return (status[j] == '1') == pivotWasSwept; };
  const double reciprocal = 1.0 / d;
  double* rowK = a + RowStart(k);
  for (int64_t j = 0; j < k; ++j) {
    const double v = rowK[j];
    work[j] = v;
    rowK[j] = -(v * reciprocal);
  }
  work[k] = 0.0;
  for (int64_t j = k + 1; j < n; ++j) {
    double& element = a[RowStart(j) + k];
    const double v = element;
    work[j] = sameSide(j) ? v : -v;
    element = v * reciprocal;
  }
  const auto scaled = [&](int64_t i) {
    if (i < k) return sameSide(i) ? -rowK[i] : rowK[i];
    return a[RowStart(i) + k];
  };
  for (int64_t i = 0; i < n; ++i) {
    if (i == k) continue;
    const double s = scaled(i);
    if (s == 0.0) continue;
    double* row = a + RowStart(i);
    for (int64_t j = 0; j <= i; ++j) row[j] -= work[j] * s;
  }
  a[kk] = reciprocal;
  status[k] = pivotWasSwept ? '0' : '1';
}

void StepNotify() { stepCount.fetch_add(1, std::memory_order_relaxed); }

double Clock() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

constexpr HostMatrixLibVector kMatrixLib = {&Sweep, &StepNotify, &Clock};

}  // namespace

const HostMatrixLibVector* QaxMatrixLibVector() { return &kMatrixLib; }

uint64_t QaxMatrixLibStepCount() { return stepCount.load(std::memory_order_relaxed); }
