// The self-contained HTML page that `talvorn --html FILE` writes.
#pragma once

#include <ostream>
#include <vector>

#include "qax/session.h"

namespace qax {
void WriteHtmlReport(std::ostream& out, const std::vector<StepResult>& results);
}
