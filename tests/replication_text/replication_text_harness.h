// Runs statement processing over a program inside a host step, with the
// real replication set-up and CSV data written into a temporary folder,
// and keeps what the tests check: the step's code, a copy of the
// replication design record taken inside the step, and the log.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qax/host.h"
#include "replication/replication_design.h"

namespace replication_text {

struct Outcome {
  int32_t result = -1;         // ParseStatements' result; -1 when the step ended inside
  int32_t terminateCode = -1;  // the code TerminateProcedure got, -1 when not called
  int32_t stepCode = 0;
  bool haveDesign = false;     // statement processing allocated the design record
  ReplicationDesign design{};  // pointers are stale after the step; read only the values
  // Facts behind the design's pointers, taken inside the step.
  std::vector<double> givenCoefficients;  // R entries when given
  std::string outWeightsName, outJkCoefsName, hadamardName, jkCoefName;  // "" when null
  bool haveStrataReader = false, haveClusterReader = false, haveDesignReader = false, haveWeightRecord = false;
  std::vector<qax::LogLine> log;
  int32_t count(int32_t group, int32_t number) const;
  bool hasMessage(int32_t group, int32_t number) const { return count(group, number) > 0; }
  // Position of the first line with this message in the log, -1 when absent.
  int32_t position(int32_t group, int32_t number) const;
  const qax::LogLine* line(int32_t group, int32_t number) const;
};

class Harness {
 public:
  // Files name -> CSV text, written into the WORK folder.
  explicit Harness(const std::vector<std::pair<std::string, std::string>>& files);
  ~Harness();
  Outcome run(const std::string& program);

 private:
  std::filesystem::path folder_;
  std::unique_ptr<qax::Host> host_;
};

}  // namespace replication_text
