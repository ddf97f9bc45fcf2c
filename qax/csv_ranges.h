// The rows of a CSV file read in ranges on several threads.
//
// The bytes after the header are cut into ranges just after line ends, and
// each range is read by a reader of its own from its first byte, as if a
// record began there. A cut may fall inside a quoted value that holds a
// line end; so a range counts as read only when the range before it, read
// from where it truly began, ended exactly at its first byte (every earlier
// range being right, that is where a record begins); else it is counted
// again from there. Three passes over the ranges: the records of each and
// their width (the first bad record in file order is the error), the
// numbers converted into the columns at each range's first row, and the
// raw values of the columns that a text turned into character columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qax/datasets.h"

namespace qax::csv {

// Reads the rows after the header of `ds` (its variables named), from byte
// `dataStart` (line `firstLine`) on, in `rangeCount` ranges on `threads`
// threads: the data set, or null with the message of the first failure in
// file order.
std::shared_ptr<DataSet> ReadRanges(std::shared_ptr<DataSet> ds, const std::string& path, int64_t fileSize,
                                    int64_t dataStart, int64_t firstLine, size_t rangeCount, int32_t threads,
                                    std::string* error);

}  // namespace qax::csv
