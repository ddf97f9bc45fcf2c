// The results JSON that `talvorn --json FILE` writes.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "qax/session.h"

namespace qax {

void WriteResultsJson(std::ostream& out, const std::vector<StepResult>& results);
std::string JsonString(const std::string& text);
// A number with enough digits to read back the same double; missing values
// as their strings.
std::string JsonNumber(double value);

}  // namespace qax
