// Runs one procedure step inside the stand-in host the way the driver runs
// the OUTPUT path: statement processing, then for each BY group and each
// response the analysis, the singular variances, the positioning of the
// input and WriteOutputDataSet; at the end of the step the OUTPUT writer is
// closed so that the data set reaches its CSV file, which is read back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qax/host.h"

namespace output_test {

struct Outcome {
  int32_t stepCode = -1;
  std::vector<int32_t> writeCodes;  // WriteOutputDataSet, per group and response
  std::vector<qax::LogLine> log;
  std::vector<std::string> header;  // the OUTPUT data set's variables
  std::vector<std::vector<std::string>> rows;
  bool written = false;             // the CSV file exists
  bool has(int32_t group, int32_t number) const;
  // The value of `variable` in every row, as the CSV holds it.
  std::vector<std::string> column(const std::string& variable) const;
};

using Files = std::vector<std::pair<std::string, std::string>>;

// `outName` is the OUT= member, whose file is <outName>.csv of WORK.
Outcome RunOutputStep(const std::string& program, const Files& files, const std::string& outName);

}  // namespace output_test
