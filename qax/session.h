// A session: one program run step by step against the host.
#pragma once

#include <string>
#include <vector>

#include "qax/host.h"
#include "qax/program.h"

namespace qax {

struct StepResult {
  std::string procedure;
  int line = 0;
  int32_t returnCode = 0;
  std::vector<LogLine> log;
  std::vector<OutputEvent> output;
  std::vector<PublishedObject> objects;
};

struct SessionSettings {
  std::string workFolder;                                  // empty: the program's folder
  std::vector<std::pair<std::string, std::string>> libraries;
};

// Defines the run's libraries: WORK (the settings' folder, else the
// program's), then the program's LIBNAME statements, then the command
// line's --lib folders, each later one replacing an earlier of its name.
void DefineLibraries(Libraries& libraries, const Program& program, const SessionSettings& settings,
                     const std::string& programFolder);

class ResultsSink;

class Session {
 public:
  Session(Host& host, SessionSettings settings) : host_(host), settings_(std::move(settings)) {}
  // Runs every step of the program. Returns the results in step order.
  // With a sink, each step's objects go to it as the step makes them and
  // its end with its log; the results returned then hold only each step's
  // procedure, line and return code.
  std::vector<StepResult> run(const Program& program, const std::string& programFolder,
                              ResultsSink* sink = nullptr);

 private:
  StepResult runStep(const Step& step);
  StepResult runStepInto(const Step& step, ResultsSink& sink);
  Host& host_;
  SessionSettings settings_;
};

// The largest return code of the steps (0 when there are none).
int32_t WorstReturnCode(const std::vector<StepResult>& results);

}  // namespace qax
