/*
 * Reads the CSV of reference values once, on the first request, into rows kept for the rest of the
 * run; a lookup by function name copies the matching rows out in file order.
 */
#include "reference_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

double ParseField(const std::string& field) {
  if (field.empty()) return std::nan("");
  return std::strtod(field.c_str(), nullptr);
}

std::vector<ReferenceRow> LoadRows() {
  std::vector<ReferenceRow> rows;
  const std::string path = std::string(TALVORN_REFERENCE_DIR) + "/distributions.csv";
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return rows;
  }
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    // getline yields no field after a final comma, so a line with empty last parameters gives
    // fewer than five pieces. Padding with empty strings keeps the fixed indexes in bounds and
    // turns the gaps into NaN.
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ',')) fields.push_back(field);
    while (fields.size() < 5) fields.emplace_back();
    rows.push_back({fields[0], ParseField(fields[1]), ParseField(fields[2]), ParseField(fields[3]),
                    ParseField(fields[4])});
  }
  return rows;
}

}  // namespace

const std::vector<ReferenceRow>& ReferenceRows() {
  static const std::vector<ReferenceRow> rows = LoadRows();
  return rows;
}

std::vector<ReferenceRow> ReferenceRowsOf(const std::string& fn) {
  std::vector<ReferenceRow> out;
  for (const ReferenceRow& row : ReferenceRows())
    if (row.fn == fn) out.push_back(row);
  return out;
}
