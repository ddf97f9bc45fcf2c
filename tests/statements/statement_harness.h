// A small stand-in of statement processing for the tests: runs the host's
// parser with the module's grammar over a program, inside a host step, and
// reports the records (as dumps), the effect-action trace, the captured
// texts, the status and the messages.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/statement_records.h"
#include "qax/host.h"

namespace statements_test {

struct ParseRun {
  int32_t status = 0;      // the procedure state's status after the run
  int32_t stepCode = 0;    // the step's return code
  int32_t returnCode = 0;  // the procedure context's return code (a failed bridge load)
  std::vector<std::string> records;
  std::vector<std::string> actions;
  std::vector<std::string> captured;  // the capture list as the RUN hook sees it
  std::vector<qax::LogLine> errors;   // ERROR lines of the step
  bool bridgeLoaded = false;
  bool syntaxDebug = false;
  bool semanticsDebug = false;
  bool lookAheadIdentity = true;
  qax::ByRequest by;
  // At each action 4, 6, 11 and 14: the current record's name and the
  // effect-list selector, as "MODEL/1".
  std::vector<std::string> where;  // the data-set layer's BY request after the parse  // every token after '*' became current as the same record
};

struct RunOptions {
  std::string terminator = "RUN";  // appended as a statement of its own; empty for none
  std::string dropStatement;       // the procedure hook drops statements beginning so (result 1)
  // A status the recording action routine sets at its first action, as the
  // effect parser does on a failure (0: none).
  int16_t statusAtFirstAction = 0;
  // Runs inside the step after the parse, while the records live.
  std::function<void(ProcedureState*)> afterParse;
};

// The test data set d (in WORK): y x1 x2 x3 a b c (numeric), s (character),
// pre_a (numeric), pre_b (character), w (numeric), t (character), CL and E
// (numeric), in this order.
class Harness {
 public:
  Harness();
  ~Harness();
  qax::Host& host() { return *host_; }
  const std::filesystem::path& folder() const { return folder_; }

  ParseRun parse(const std::string& program, const RunOptions& options = RunOptions{});

 private:
  std::filesystem::path folder_;
  std::unique_ptr<qax::Host> host_;
};

// "a b" -> {"a", "b"}: the expected records of a table row.
std::vector<std::string> Lines(std::initializer_list<const char*> lines);

}  // namespace statements_test
