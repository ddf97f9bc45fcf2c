// An output data set as a CSV file: the names, then one line a row;
// numbers in their shortest round-trip text, the standard missing value as
// an empty field, special missing values as ".A" to ".Z" and "._"; texts
// without trailing blanks, quoted when they hold a comma, quote or line
// end, and the text NA quoted so that it reads back as text.
#pragma once

#include <ostream>
#include <string>

#include "qax/datasets.h"

namespace qax {

// A CSV field of a value, as WriteCsv writes it.
std::string CsvValue(const Variable& v, const DataSet& ds, size_t column, int64_t row);
// Writes the data set's text to `out`.
void WriteCsv(const DataSet& ds, std::ostream& out);
// The two parts of WriteCsv, for a data set written in blocks of rows: the
// names' line, then the rows the data set holds.
void WriteCsvHeader(const DataSet& ds, std::ostream& out);
void WriteCsvRows(const DataSet& ds, std::ostream& out);
// Writes the data set as the file at `path`, whole or not at all (through
// a StagedFile, qax/staged_file.h): without `replace` it takes the name
// only while no file has it. Returns empty, or why it failed (nothing is
// left then).
std::string WriteCsvFile(const std::string& path, const DataSet& ds, bool replace = true);

}  // namespace qax
