/*
 * Replays finished steps through a writer in its required call order; empty results still give
 * begin and end.
 */
#include "qax/results_writer.h"

namespace qax {

void WriteResults(ResultsWriter& writer, const std::vector<StepResult>& results) {
  writer.begin();
  for (const StepResult& r : results) {
    writer.beginStep();
    for (const PublishedObject& o : r.objects) writer.object(o);
    writer.endStep(r);
  }
  writer.end();
}

}  // namespace qax
