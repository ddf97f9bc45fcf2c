// The rows of the reference table of distribution values
// (distributions.csv: fn, x, p1, p2, value; empty parameters read as NaN).
#pragma once

#include <string>
#include <vector>

struct ReferenceRow {
  std::string fn;
  double x;
  double p1;
  double p2;
  double value;
};

// Every row of the table; fails the calling test when the file is absent.
const std::vector<ReferenceRow>& ReferenceRows();

// The rows of one function.
std::vector<ReferenceRow> ReferenceRowsOf(const std::string& fn);
