// Writes a generated stratified cluster sample as CSV for the replication
// benchmarks.
//
// Usage: replicate_bench_data ROWS STRATA PSUS_PER_STRATUM REPWEIGHTS OUT.csv
//
// Columns: st (1..STRATA), psu (numbered across strata), w, y, x1..x10 and
// g (a classification variable with levels 1..5), then rw1..rwREPWEIGHTS:
// replicate weights, each the weight times a factor of its own between 0.5
// and 1.5 (0 for one PSU in twenty), so that every replicate is a proper
// one. Row i is in stratum i mod STRATA; the response is linear in the
// covariates and the level plus stratum, PSU and noise effects. The same
// arguments write the same file.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kCovariates = 10;
constexpr int kLevels = 5;

void Append(std::string& line, double value, int digits) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  line.append(buffer, result.ptr);
  line.push_back(',');
}

void Append(std::string& line, long value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  line.append(buffer, result.ptr);
  line.push_back(',');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ROWS STRATA PSUS_PER_STRATUM REPWEIGHTS OUT.csv\n", argv[0]);
    return 2;
  }
  const long rows = std::atol(argv[1]);
  const int strata = std::atoi(argv[2]);
  const int psus = std::atoi(argv[3]);
  const int repWeights = std::atoi(argv[4]);
  if (rows < 1 || strata < 1 || psus < 1 || repWeights < 0) {
    std::fprintf(stderr, "ROWS, STRATA and PSUS_PER_STRATUM must be positive, REPWEIGHTS not negative\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[5], "wb");
  if (out == nullptr) {
    std::perror(argv[5]);
    return 1;
  }
  std::mt19937_64 rng(20261216);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> beta(kCovariates), level(kLevels), stratumEffect(strata), stratumWeight(strata);
  for (double& b : beta) b = -2 + 4 * unit(rng);
  for (double& l : level) l = -5 + 10 * unit(rng);
  for (int h = 0; h < strata; ++h) {
    stratumEffect[h] = 3 * normal(rng);
    stratumWeight[h] = 5 + 45 * unit(rng);
  }
  const long units = static_cast<long>(strata) * psus;
  std::vector<double> psuEffect(units);
  std::vector<float> factor(static_cast<size_t>(units) * repWeights);
  for (long c = 0; c < units; ++c) {
    psuEffect[c] = 2 * normal(rng);
    for (int r = 0; r < repWeights; ++r) {
      factor[static_cast<size_t>(c) * repWeights + r] = unit(rng) < 0.05 ? 0.0f : static_cast<float>(0.5 + unit(rng));
    }
  }
  std::string header = "st,psu,w,y";
  for (int k = 1; k <= kCovariates; ++k) header += ",x" + std::to_string(k);
  header += ",g";
  for (int r = 1; r <= repWeights; ++r) header += ",rw" + std::to_string(r);
  header += "\n";
  std::fputs(header.c_str(), out);
  std::string line;
  double x[kCovariates];
  for (long i = 0; i < rows; ++i) {
    const int h = static_cast<int>(i % strata);
    const long c = static_cast<long>(h) * psus + (i / strata) % psus;
    const int g = static_cast<int>(unit(rng) * kLevels);
    double y = 50 + level[g] + stratumEffect[h] + psuEffect[c] + 4 * normal(rng);
    for (int k = 0; k < kCovariates; ++k) {
      x[k] = 10 * unit(rng);
      y += beta[k] * x[k];
    }
    const double w = stratumWeight[h] * (0.8 + 0.45 * unit(rng));
    line.clear();
    Append(line, static_cast<long>(h + 1));
    Append(line, c + 1);
    Append(line, w, 4);
    Append(line, y, 5);
    for (double v : x) Append(line, v, 5);
    Append(line, static_cast<long>(g + 1));
    for (int r = 0; r < repWeights; ++r) Append(line, w * factor[static_cast<size_t>(c) * repWeights + r], 4);
    line.back() = '\n';
    std::fwrite(line.data(), 1, line.size(), out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
