// Runs statement processing over a program inside a host step, with CSV
// data written into a temporary folder, and keeps what the tests check: the
// step's code, a copy of the procedure context's simple fields, facts of
// its holders and the log.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/procedure_context.h"
#include "qax/host.h"

namespace options_test {

struct Outcome {
  int32_t result = -1;         // ParseStatements' result; -1 when the step ended inside
  int32_t terminateCode = -1;  // the code TerminateProcedure got, -1 when not called
  int32_t stepCode = 0;
  ProcedureContext ctx{};      // pointers are stale after the step; read only the values
  // Facts of the holders, taken inside the step.
  bool haveStrata = false;
  uint8_t strataGiven = 0;
  std::string strataEffect;
  std::vector<uint32_t> strataWidths;
  std::vector<uint32_t> strataNotes;    // per key variable: its width note's number, 0 none
  std::vector<uint8_t> strataWarned;    // per key variable: no width note wanted
  uint32_t strataKeyLength = 0;
  bool haveCluster = false;
  int32_t clusterKeyCount = 0;
  std::string clusterEffect;
  std::vector<std::string> clusterVars;
  std::vector<uint32_t> clusterNotes;
  bool haveModel = false;
  uint8_t solution = 0, noIntercept = 0, clparm = 0;
  int32_t varianceAdjust = 0;
  double modelSingular = 0;
  double givenDf = 0;  // DF=
  bool haveDomain = false;
  int32_t domainTerms = 0, domainDistinct = 0, domainTextWidth = 0;
  std::vector<std::string> domainNames;
  bool haveOutput = false;
  double outputAlpha = 0;
  std::vector<std::string> outputNames;  // predicted, residual, upper, lower, stderr, domain ("" none)
  std::vector<qax::LogLine> log;
  bool hasMessage(int32_t group, int32_t number) const { return count(group, number) > 0; }
  int32_t count(int32_t group, int32_t number) const;
};

// What the replication set-up double puts into the design record.
struct Replication {
  int32_t method = 1;  // TAYLOR
  uint8_t repWeights = 0;
  uint8_t repWeightsDfGiven = 0;
  double repWeightsDf = 0;
};

class Harness {
 public:
  // Files name -> CSV text, written into the WORK folder.
  explicit Harness(const std::vector<std::pair<std::string, std::string>>& files);
  ~Harness();
  Outcome run(const std::string& program, const Replication& replication = Replication{});
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<qax::Host> host_;
};

}  // namespace options_test
