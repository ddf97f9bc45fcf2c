// The results JSON that `talvorn --json FILE` writes: every step with its
// return code, its log and the objects it published, in order.
//
// A numeric cell is the shortest number that reads back as the same double
// (at most 17 significant digits); a missing value is its literal as a
// string (".", "._", ".A" to ".Z", ".I", ".M"); text cells lose their
// trailing blanks; a label's message reference is "group/number" with the
// default group written 624, or null for plain text. Bytes that are not
// UTF-8 are written as U+FFFD.
#pragma once

#include <ostream>
#include <vector>

#include "qax/session.h"

namespace qax {

void WriteResultsJson(std::ostream& out, const std::vector<StepResult>& results);

}  // namespace qax
