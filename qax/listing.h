// The text listing of a session's results on stdout, and the number
// formats it shares with the HTML page.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "qax/output.h"
#include "qax/session.h"

namespace qax {

// A cell as the listing shows it: p-values with 4 decimals ("<.0001" below),
// t and F values with 2 decimals, other numbers with about 8 significant
// digits, missing values as "." (or their letter).
std::string FormatCell(const std::string& columnName, const Cell& cell);
void WriteListing(std::ostream& out, const std::vector<StepResult>& results);

}  // namespace qax
