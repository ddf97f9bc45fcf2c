/*
 * Passes each event of a run to the listing, if there is one, and then to the JSON and HTML
 * writers that were asked for. The listing has no head or end here, so begin and end reach the
 * documents alone.
 */
#include "qax/results_sink.h"

#include "qax/html_report.h"
#include "qax/results_json.h"

namespace qax {

ResultsSink::ResultsSink(std::ostream* listing, std::ostream* json, std::ostream* html) {
  if (listing != nullptr) listing_ = std::make_unique<ListingWriter>(*listing);
  // The JSON writer keeps a reference to its stream, which must therefore outlive the sink.
  if (json != nullptr) documents_.push_back(std::make_unique<ResultsJsonWriter>(*json));
  if (html != nullptr) documents_.push_back(std::make_unique<HtmlReportWriter>(*html));
}

void ResultsSink::begin() {
  for (const auto& d : documents_) d->begin();
}

void ResultsSink::beginStep() {
  if (listing_) listing_->beginStep();
  for (const auto& d : documents_) d->beginStep();
}

void ResultsSink::object(const PublishedObject& o) {
  if (listing_) listing_->object(o);
  for (const auto& d : documents_) d->object(o);
}

void ResultsSink::endStep(const StepResult& step) {
  if (listing_) listing_->endStep();
  for (const auto& d : documents_) d->endStep(step);
}

void ResultsSink::end() {
  for (const auto& d : documents_) d->end();
}

}  // namespace qax
