#include "qax/results_sink.h"

namespace qax {

ResultsSink::ResultsSink(std::ostream* listing, std::ostream* json, std::ostream* html) {
  if (listing != nullptr) listing_ = std::make_unique<ListingWriter>(*listing);
  if (json != nullptr) json_ = std::make_unique<ResultsJsonWriter>(*json);
  if (html != nullptr) html_ = std::make_unique<HtmlReportWriter>(*html);
}

void ResultsSink::begin() {
  if (json_) json_->begin();
  if (html_) html_->begin();
}

void ResultsSink::beginStep() {
  if (listing_) listing_->beginStep();
  if (json_) json_->beginStep();
  if (html_) html_->beginStep();
}

void ResultsSink::object(const PublishedObject& o) {
  if (listing_) listing_->object(o);
  if (json_) json_->object(o);
  if (html_) html_->object(o);
}

void ResultsSink::endStep(const StepResult& step) {
  if (listing_) listing_->endStep();
  if (json_) json_->endStep(step);
  if (html_) html_->endStep(step);
}

void ResultsSink::end() {
  if (json_) json_->end();
  if (html_) html_->end();
}

}  // namespace qax
