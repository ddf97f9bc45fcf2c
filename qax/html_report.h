// The self-contained HTML page that `talvorn --html FILE` writes.
#pragma once

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "qax/listing.h"
#include "qax/session.h"
#include "qax/spool.h"

namespace qax {
void WriteHtmlReport(std::ostream& out, const std::vector<StepResult>& results);

// The same page a step at a time: begin, then for each step beginStep, its
// objects as they come and endStep with its return code and log (the
// step's heading shows its return code, so its objects wait in a spool
// until it ends), then end.
class HtmlReportWriter {
 public:
  explicit HtmlReportWriter(std::ostream& out) : out_(out) {}
  void begin();
  void beginStep();
  void object(const PublishedObject& o);
  void endStep(const StepResult& step);
  void end();

 private:
  std::ostream& out_;
  Spool body_;
  std::unique_ptr<ObjectWalk> walk_;
  std::ostringstream piece_;
  // The title lines over the objects since the last change of titles.
  std::vector<std::string> titles_;
};
}  // namespace qax
