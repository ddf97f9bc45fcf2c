// Poisson mixtures of incomplete beta values, the series of the noncentral
// F and t distribution functions.
//
// From the start index the weights and the beta values are carried by their
// recurrences in both directions at once:
//   w(j + 1) = w(j) l / (j + 1),     w(j - 1) = w(j) j / l;
//   I(a + 1) = I(a) - T(a),          T(a + 1) = T(a) x (a + b) / (a + 1);
//   I(a - 1) = I(a) + T(a - 1),      T(a - 1) = T(a) a / (x (a - 1 + b)),
// with T(a) = x^a (1-x)^b / (a B(a, b)).
#include <cmath>

#include "numerics/probability_internal.h"

namespace {

constexpr int32_t MixtureSteps = 1000;

}  // namespace

int32_t SumPoissonBetaMixture(const BetaMixtureStart* start, double* sum) {
  const double x = start->x;
  const double b = start->b;
  const double lambda = start->lambda;

  // Up: index j0 + i, parameter a0 + i; `upTerm` is T(a0 + i).
  double upWeight = start->weight;
  double upTerm = start->betaTerm;
  double upDifference = 0;
  // Down: index j0 - i, parameter a0 - i; `downTerm` is T(a0 - i + 1).
  double downWeight = start->weight;
  double downTerm = start->betaTerm;
  double downDifference = 0;
  bool downOpen = start->j0 >= 1;

  double total = 0;
  for (int32_t i = 1; i <= MixtureSteps; i++) {
    const double aUp = start->a0 + i;
    upDifference -= upTerm;
    upTerm = upTerm * x * (aUp - 1 + b) / aUp;
    upWeight = upWeight * lambda / (start->j0 + i);
    const double upAdded = upWeight * upDifference;

    double downAdded = 0;
    if (downOpen) {
      const double aDown = start->a0 - i;
      downTerm = downTerm * (aDown + 1) / (x * (aDown + b));
      downDifference += downTerm;
      downWeight = downWeight * (start->j0 - i + 1) / lambda;
      downAdded = downWeight * downDifference;
    }

    total += upAdded + downAdded;
    const double bound = start->tolerance * std::fabs(start->base + total);
    if (std::fabs(upAdded) < bound && std::fabs(downAdded) < bound) {
      *sum = total;
      return 0;
    }
    if (downOpen && start->j0 - i < 1) downOpen = false;
  }
  *sum = total;
  return 1;
}
