// A document of a run's results written a step at a time: begin, then for
// each step beginStep, its objects as the step publishes them and endStep
// with the step's return code and log, then end. The JSON document and the
// HTML page are the two kinds; what a writer keeps between calls is at
// most the current step's pieces.
#pragma once

#include <vector>

#include "qax/session.h"

namespace qax {

class ResultsWriter {
 public:
  virtual ~ResultsWriter() = default;
  // The head of the document, before the first step.
  virtual void begin() = 0;
  virtual void beginStep() = 0;
  virtual void object(const PublishedObject& o) = 0;
  // The step's procedure, line, return code and log.
  virtual void endStep(const StepResult& step) = 0;
  // The end of the document, after the last step.
  virtual void end() = 0;
};

// Writes the whole document of `results` through `writer`, in order.
void WriteResults(ResultsWriter& writer, const std::vector<StepResult>& results);

}  // namespace qax
