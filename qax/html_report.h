// The self-contained HTML page that `talvorn --html FILE` writes.
#pragma once

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "qax/listing.h"
#include "qax/results_writer.h"
#include "qax/session.h"
#include "qax/spool.h"

namespace qax {
void WriteHtmlReport(std::ostream& out, const std::vector<StepResult>& results);

// The same page a step at a time (the step's heading shows its return
// code, so its objects wait in a spool until it ends).
class HtmlReportWriter final : public ResultsWriter {
 public:
  explicit HtmlReportWriter(std::ostream& out) : out_(out) {}
  void begin() override;
  void beginStep() override;
  void object(const PublishedObject& o) override;
  void endStep(const StepResult& step) override;
  void end() override;

 private:
  std::ostream& out_;
  Spool body_;
  std::unique_ptr<ObjectWalk> walk_;
  std::ostringstream piece_;
  // The title lines over the objects since the last change of titles.
  std::vector<std::string> titles_;
};
}  // namespace qax
