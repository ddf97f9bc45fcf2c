// Request 9: the linear functions L of the parameters (a Wald test's rows,
// a contrast's): L G L' and its generalized inverse by the rows' sweep, the
// rank, L b and the hypothesis sums of squares.
#include "design/design_context.h"
#include "estimation/item_cache_internal.h"
#include "estimation/item_producers.h"
#include "host/matrix_services.h"
#include "numerics/matrix.h"

LinearFunctionResult* ProduceLinearFunctionItems(DesignContext* dc, const CoefficientMatrix* L, int32_t index,
                                                 const char* options) {
  if (L == nullptr) return nullptr;
  const auto* swept = static_cast<const double*>(SweptItem(dc, ItemSweptCrossProducts));
  if (swept == nullptr) return nullptr;
  const int32_t q = FitColumns(dc);
  const int32_t p = FitResponses(dc);
  // An index past the responses would read beyond the estimates.
  if (index >= p) return nullptr;
  const int32_t k = L->rowCount > 0 ? L->rowCount : 0;
  const int32_t m = index < 0 ? p : 1;
  const int64_t estimateCount = static_cast<int64_t>(m) * k;

  auto* result = static_cast<LinearFunctionResult*>(TakeBlock(CacheAllocator(dc), sizeof(LinearFunctionResult), AllocZeroed));
  double* lgl = TakeDoubles(dc, RowStart(k));
  double* work = TakeDoubles(dc, q > k ? q : k);
  double* reference = TakeDoubles(dc, k > 0 ? k : 1);
  char* status = static_cast<char*>(TakeBlock(CacheAllocator(dc), k, AllocArray));
  double* estimates = TakeDoubles(dc, estimateCount);
  bool ok = result != nullptr && lgl != nullptr && work != nullptr && reference != nullptr && status != nullptr &&
            estimates != nullptr;

  if (ok) {
    FormQuadraticForms(swept, q, L->rows, k, lgl, work, 0);
    for (const char* letter = options; ok && letter != nullptr && *letter != '\0'; ++letter) {
      if (*letter == 'e' || *letter == 'v') result->count = static_cast<int32_t>(estimateCount);
      if (*letter == 'v' && result->covariance == nullptr) {
        result->covariance = CopyDoubles(dc, lgl, RowStart(k));
        ok = result->covariance != nullptr;
      }
    }
  }
  const double* coefficients = nullptr;
  if (ok) {
    // A row is passed over when less than kRelativeTolerance of its own
    // variance is left after the rows swept before it, the rows taken in
    // the order of the largest share left, as every Wald test takes them.
    SweepVarianceRows(lgl, k, status, reference, nullptr, work, kRelativeTolerance, 1);
    coefficients = EstimatesOf(dc, index);
    ok = coefficients != nullptr;
  }
  if (ok) {
    for (int32_t r = 0; r < m; ++r) {
      for (int32_t i = 0; i < k; ++i) {
        estimates[static_cast<int64_t>(r) * k + i] = ComputeDotChecked(
            L->rows + static_cast<int64_t>(i) * q, coefficients + static_cast<int64_t>(r) * q, q);
      }
    }
    for (const char* letter = options; ok && letter != nullptr && *letter != '\0'; ++letter) {
      if (*letter == 'd') {
        int32_t rank = 0;
        for (int32_t i = 0; i < k; ++i) rank += status[i] == '1' ? 1 : 0;
        result->rank = rank;
      } else if (*letter == 's' && result->hypothesisSscp == nullptr) {
        result->hypothesisSscp = TakeDoubles(dc, RowStart(m));
        ok = result->hypothesisSscp != nullptr;
        if (ok) FormQuadraticForms(lgl, k, estimates, m, result->hypothesisSscp, work, 0);
      } else if (*letter == 'e') {
        result->count = k;
        if (result->estimates == nullptr) {
          result->estimates = CopyDoubles(dc, estimates, estimateCount);
          ok = result->estimates != nullptr;
        }
      }
    }
  }
  ReleaseCacheBlock(dc, lgl);
  ReleaseCacheBlock(dc, work);
  ReleaseCacheBlock(dc, reference);
  ReleaseCacheBlock(dc, status);
  ReleaseCacheBlock(dc, estimates);
  if (!ok && result != nullptr) {
    ReleaseCacheBlock(dc, result->covariance);
    ReleaseCacheBlock(dc, result->hypothesisSscp);
    ReleaseCacheBlock(dc, result->estimates);
    ReleaseCacheBlock(dc, result);
    result = nullptr;
  }
  return result;
}
