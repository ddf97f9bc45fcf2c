// Where a run's results go as its steps end: the listing (written as each
// object comes and flushed when its step ends), and the JSON document and
// HTML page, each built a step at a time. A step's objects are handed on
// as the step makes them and not kept, so a run holds about what its JSON
// and HTML pieces of the current step need, not every step's tables.
#pragma once

#include <memory>
#include <vector>
#include <ostream>

#include "qax/listing.h"
#include "qax/output.h"
#include "qax/results_writer.h"
#include "qax/session.h"

namespace qax {

class ResultsSink {
 public:
  // A null stream is not written.
  ResultsSink(std::ostream* listing, std::ostream* json, std::ostream* html);
  // The heads of the documents, before the first step.
  void begin();
  void beginStep();
  void object(const PublishedObject& o);
  // The step's procedure, line, return code and log.
  void endStep(const StepResult& step);
  // The ends of the documents, after the last step.
  void end();
  // The errno of the listing's first failed write, or 0.
  int listingError() const { return listing_ ? listing_->firstError() : 0; }

 private:
  std::unique_ptr<ListingWriter> listing_;
  // The JSON document, then the HTML page, where asked for.
  std::vector<std::unique_ptr<ResultsWriter>> documents_;
};

}  // namespace qax
