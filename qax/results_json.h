// The results JSON that `talvorn --json FILE` writes: every step with its
// return code, its log and the objects it published, in order.
//
// A table's row is an object keyed by the column names, in column order;
// a factoid's row has the members label, labelRef and value; a matrix's row
// is an array. A numeric cell is the shortest number that reads back as the
// same double (at most 17 significant digits); a missing cell is null, and
// the literal of one that is not the plain "." ("._", ".A" to ".Z", ".I",
// ".M") stands in the object's `missing` beside its rows. A BY or domain
// value keeps a missing value's literal as a string, since it names a
// group. Text cells lose their trailing blanks; a label's message
// reference is "group/number" with the default group written 624, or null
// for plain text. In every string a
// control character (see shown_text.h) is a JSON escape, "\u001b", and a
// byte that is not UTF-8 is U+FFFD.
#pragma once

#include <ostream>
#include <vector>

#include "qax/results_writer.h"
#include "qax/session.h"
#include "qax/spool.h"

namespace qax {

void WriteResultsJson(std::ostream& out, const std::vector<StepResult>& results);

// The same document a step at a time (a step's log comes before its
// objects in the document, so the objects wait in a spool until the step
// ends).
class ResultsJsonWriter final : public ResultsWriter {
 public:
  explicit ResultsJsonWriter(std::ostream& out) : out_(out) {}
  void begin() override;
  void beginStep() override;
  void object(const PublishedObject& o) override;
  void endStep(const StepResult& step) override;
  void end() override;

 private:
  std::ostream& out_;
  size_t steps_ = 0;
  size_t objects_ = 0;
  Spool objectsText_;
};

}  // namespace qax
