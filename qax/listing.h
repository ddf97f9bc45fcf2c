// The text listing of a session's results on stdout, and the cell formats
// and layout rules it shares with the HTML page.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qax/output.h"
#include "qax/session.h"

namespace qax {

// A cell as the listing shows it, chosen by the column's name: p-values
// (Prob...) with 4 decimals and "<.0001" below that; t, F and chi-square
// values with 2 decimals; DesignEffect and Rate with 4 decimals; DenDF as
// the shortest text that fits in 10 characters; other numbers with 8
// significant digits. Missing values: "." and ".A" to ".Z" as they are, ._
// blank, .I "Infty", .M "-Infty".
std::string FormatCell(const std::string& columnName, const Cell& cell);
// The same for a column of a published table: a column that carries a
// number format (84 or 99, from a variable's descriptor) shows the shortest
// text that fits in its width instead.
std::string FormatCell(const ColumnInfo& column, const Cell& cell);
// A factoid row's value by its format code: 0 an integer, 84 and 99 the
// shortest text that fits in the row's width (integral values without
// decimals).
std::string FormatFactoidValue(const PublishedObject::FactoidRow& row);

// Layout columns are not shown: "controlVar" marks, with "1", the first row
// of a new block of rows.
bool IsLayoutColumn(const ColumnInfo& column);
bool StartsBlock(const PublishedObject& table, size_t row);
bool IsNumericColumn(const ColumnInfo& column);
// Walks a step's objects in order, one at a time as the step makes them
// (one ObjectWalk a step): `titles` when the title lines change, `by` with
// the BY values ("stype=E, region=W") when they change, `group` for each
// labelled group opened since the object before (all open groups again
// after new titles or BY values), then `object`.
class ObjectWalk {
 public:
  ObjectWalk(std::function<void(const std::vector<std::string>&)> titles, std::function<void(const std::string&)> by,
             std::function<void(const std::string&)> group, std::function<void(const PublishedObject&)> object)
      : titles_(std::move(titles)), by_(std::move(by)), group_(std::move(group)), object_(std::move(object)) {}
  void visit(const PublishedObject& o);

 private:
  std::function<void(const std::vector<std::string>&)> titles_;
  std::function<void(const std::string&)> by_;
  std::function<void(const std::string&)> group_;
  std::function<void(const PublishedObject&)> object_;
  std::vector<std::string> shownTitles_;
  std::string shownBy_;
  std::vector<std::string> shownGroups_;
};
// The heading of an object: a matrix's title, another object's label, or
// its name when it has neither.
std::string Heading(const PublishedObject& object);

// The heading over the confidence limits of a table with a "Confidence"
// dynamic and adjacent LowerCL and UpperCL columns: "95% Confidence
// Interval" and the indices of the two columns. Empty text otherwise.
struct SpanningHeader {
  std::string text;
  size_t first = 0;
  size_t last = 0;
};
SpanningHeader ConfidenceHeader(const PublishedObject& table);

// Whether one of the title lines says a group's label: the same words once
// colons are dropped, blanks between words not counted, letters compared
// with their case ("Dependent Variable: y" says "Dependent Variable y").
bool TitleSaysGroupLabel(const std::vector<std::string>& titles, const std::string& label);

void WriteListing(std::ostream& out, const std::vector<StepResult>& results);

// The listing a step at a time: each object written as it comes, the
// stream flushed at the step's end.
class ListingWriter {
 public:
  explicit ListingWriter(std::ostream& out) : out_(out) {}
  void beginStep();
  void object(const PublishedObject& o);
  void endStep();
  // The errno of the first write that failed, or 0: taken when it failed,
  // since the steps go on with other work after it.
  int firstError() const { return firstError_; }

 private:
  void noteFailure();
  std::ostream& out_;
  std::unique_ptr<ObjectWalk> walk_;
  int firstError_ = 0;
  // The title lines over the objects since the last change of titles.
  std::vector<std::string> titles_;
};

}  // namespace qax
