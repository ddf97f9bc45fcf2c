// Runs statement processing over a program inside a host step, with CSV
// data in a temporary folder, and then, for each BY group as the driver
// positions it, the residual pass's use of the rates: the STRATA design
// levelized, the unit counts, ReadRateTotalDataSet (or the single number)
// and ComputeSamplingRates. Keeps the codes, the per-stratum values keyed
// by the strata's level texts, and the log.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qax/host.h"

namespace rates_test {

struct Group {
  bool matched = true;             // the secondary data set has the group
  int32_t readCode = 0;            // ReadRateTotalDataSet, or 0 for a single number
  int32_t computeCode = -1;        // ComputeSamplingRates, -1 when not called
  uint8_t stopGroup = 0;
  uint8_t fpcApplied = 0;
  std::vector<std::string> strata;  // level texts of each stratum (variables joined by '|'), in level order
  std::map<std::string, double> rates;       // by stratum text
  std::map<std::string, double> population;  // by stratum text
  double rateValue = 0, totalValue = 0;
};

struct Outcome {
  int32_t parseCode = -1;  // ParseStatements' result
  int32_t stepCode = 0;
  std::vector<Group> groups;
  std::vector<qax::LogLine> log;
  int32_t count(int32_t number) const;  // messages 624/number
  bool has(int32_t number) const { return count(number) > 0; }
  bool argumentsFit() const;  // no message whose arguments missed its catalog kinds
  std::string text(int32_t number) const;  // the first 624/number message's text
};

// Per stratum text: the unit count n_h and the weight-problem count m_h
// that the Taylor pass would have. Strata not listed count their
// observations as units and have no weight problems.
struct Units {
  std::map<std::string, int32_t> units;
  std::map<std::string, int32_t> weightProblems;
  // Host allocations that succeed within ReadRateTotalDataSet before the
  // rest fail; -1 none fails.
  int64_t failReadAfter = -1;
};

class Harness {
 public:
  explicit Harness(const std::vector<std::pair<std::string, std::string>>& files);
  ~Harness();
  Outcome run(const std::string& program, const Units& units = Units{});

 private:
  std::filesystem::path folder_;
  std::unique_ptr<qax::Host> host_;
};

}  // namespace rates_test
