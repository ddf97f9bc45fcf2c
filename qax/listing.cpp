/*
 * Turns the published objects of a run's steps into aligned plain text, and supplies cell formats
 * and layout rules for that text. ListingWriter gives each step a fresh ObjectWalk, which
 * remembers the titles, BY values and groups already shown and calls back only for what changed,
 * then for the object itself. The object callback writes a heading and passes tables, factoids and
 * matrices to their own writers, which format the cells first, measure the texts and only then pad
 * and write lines. After each object and at the step's end the stream is flushed, and the first
 * failure is kept.
 */
#include "qax/listing.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "qax/formats.h"
#include "qax/shown_text.h"

namespace qax {

namespace {

// Searching backwards from position 0 can match only at the start, so this is a case-sensitive
// prefix test. The name alone decides: a column whose name begins with "Pr" takes the p-value
// format.
bool IsPValue(const std::string& name) { return name.rfind("Prob", 0) == 0 || name.rfind("Pr", 0) == 0; }
bool IsTestStatistic(const std::string& name) {
  return name == "tValue" || name == "FValue" || name == "ChiSq" || name == "WaldChiSq";
}
bool IsFourDecimals(const std::string& name) { return name == "DesignEffect" || name == "Rate"; }

// The width in which a DenDF cell is shown by the shortest-text rule.
constexpr int32_t kDenDfWidth = 10;

// Callers test MissingCode for nonzero first; an ordinary number passed here would fall through to
// MissingLiteral.
std::string ShownMissing(double value) {
  switch (MissingCode(value)) {
    case '_': return "";
    case 'I': return "Infty";
    case 'M': return "-Infty";
    default: return MissingLiteral(value);
  }
}

std::string Printf(double value, const char* format) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// 8 significant digits; fixed notation with trailing zeros trimmed for
// ordinary magnitudes, exponent notation outside them.
std::string Significant(double value) {
  // Negative zero also compares equal to 0, so it is shown without a sign.
  if (value == 0) return "0";
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e9) {
    // The digits before the point use up part of the 8: 123.456 has a floored logarithm of 2, so
    // it gets 5 decimals, "123.45600", trimmed to "123.456". From 1e8 up the difference is
    // negative and is held at 0 decimals.
    const int digits = std::max(0, 7 - static_cast<int>(std::floor(std::log10(magnitude))));
    std::string s = Printf(value, ("%." + std::to_string(digits) + "f").c_str());
    // Zeros are trimmed only behind a decimal point; without this test 100000000 would shrink to
    // "1".
    if (s.find('.') != std::string::npos) {
      s.erase(s.find_last_not_of('0') + 1);
      if (s.back() == '.') s.pop_back();
    }
    return s;
  }
  return Printf(value, "%.7E");
}

std::string Pad(const std::string& text, size_t width, bool right) {
  // Text that is too long is returned uncut. The test also keeps the unsigned subtraction below
  // from wrapping.
  if (text.size() >= width) return text;
  return right ? std::string(width - text.size(), ' ') + text : text + std::string(width - text.size(), ' ');
}

bool IsNumeric(const Cell& cell) { return cell.kind != Cell::Text; }

// Every text of the listing as a terminal may show it: control characters
// and bytes that are not UTF-8 in their visible form.
std::string Shown(const std::string& text) { return VisibleText(text); }

// Works in two passes, since a column's width is known only after its label and all its cells are
// formatted. `shown` maps a position on the line to an index in o.columns; widths, header and
// texts go by position, while names, types and the spanning header go by column index.
void WriteTable(std::ostream& out, const PublishedObject& o) {
  std::vector<size_t> shown;
  for (size_t j = 0; j < o.columns.size(); ++j) {
    if (!IsLayoutColumn(o.columns[j])) shown.push_back(j);
  }
  std::vector<size_t> widths;
  std::vector<std::string> header;
  for (size_t j : shown) header.push_back(Shown(o.columns[j].label));
  for (const std::string& label : header) widths.push_back(label.size());
  std::vector<std::vector<std::string>> texts;
  for (const auto& row : o.rows) {
    std::vector<std::string> line;
    for (size_t k = 0; k < shown.size(); ++k) {
      const size_t j = shown[k];
      // A row shorter than the column list gets empty texts, because writeLine reads one text for
      // each shown column.
      line.push_back(j < row.size() ? Shown(FormatCell(o.columns[j], row[j])) : "");
      widths[k] = std::max(widths[k], line.back().size());
    }
    texts.push_back(std::move(line));
  }
  auto writeLine = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (size_t k = 0; k < shown.size(); ++k) {
      line += "  " + Pad(cells[k], widths[k], IsNumericColumn(o.columns[shown[k]]));
    }
    // On a line of blanks only, find_last_not_of gives npos, and npos + 1 is 0, so the whole line
    // is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << "\n";
  };
  const SpanningHeader span = ConfidenceHeader(o);
  if (!span.text.empty()) {
    // Finds where the two limit columns begin and end on the line, each column taking 2 blanks
    // plus its width. With widths 8, 7 and 7 and the limits in the last two, start is 12, end is
    // 28 and the centre 20; "95% Confidence Interval" has 23 characters, half is 11, so 9 blanks
    // go before it.
    size_t start = 0;
    size_t end = 0;
    for (size_t k = 0; k < shown.size(); ++k) {
      if (shown[k] == span.first) start = end + 2;
      end += 2 + widths[k];
      if (shown[k] == span.last) break;
    }
    // Centred over the two columns, wider than them when it must be.
    const size_t centre = start + (end - start) / 2;
    const size_t half = span.text.size() / 2;
    // A heading too wide to be centred starts at the left edge; the unsigned difference would wrap
    // otherwise.
    const size_t left = centre >= half ? centre - half : 0;
    out << std::string(left, ' ') << span.text << "\n";
  }
  writeLine(header);
  for (size_t i = 0; i < texts.size(); ++i) {
    // The first row needs no blank line, as it follows the header directly.
    if (i > 0 && StartsBlock(o, i)) out << "\n";
    writeLine(texts[i]);
  }
  if (!o.note.empty()) out << "\n  " << Shown(o.note) << "\n";
}

void WriteFactoid(std::ostream& out, const PublishedObject& o) {
  size_t labelWidth = 0;
  size_t valueWidth = 0;
  std::vector<std::string> labels;
  std::vector<std::string> values;
  for (const auto& r : o.factoidRows) {
    labels.push_back(Shown(r.label));
    values.push_back(Shown(FormatFactoidValue(r)));
    labelWidth = std::max(labelWidth, labels.back().size());
    // Only numeric values set the common width, and text values are padded to 0 below, so one long
    // text does not push the numbers far to the right.
    if (IsNumeric(r.value)) valueWidth = std::max(valueWidth, values.back().size());
  }
  for (size_t i = 0; i < o.factoidRows.size(); ++i) {
    const bool numeric = IsNumeric(o.factoidRows[i].value);
    std::string line = "  " + Pad(labels[i], labelWidth, false) + "  " +
                       Pad(values[i], numeric ? valueWidth : 0, numeric);
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << "\n";
  }
}

// The column labels decide how many columns there are: widths has one entry per label, and the row
// loop stops at its end. A row without a label gets blanks in its place, so its values stay under
// their columns.
void WriteMatrix(std::ostream& out, const PublishedObject& o) {
  std::vector<std::string> rowLabels;
  std::vector<std::string> columnLabels;
  size_t labelWidth = 0;
  for (const auto& l : o.rowLabels) {
    rowLabels.push_back(Shown(l));
    labelWidth = std::max(labelWidth, rowLabels.back().size());
  }
  std::vector<size_t> widths;
  for (size_t j = 0; j < o.columnLabels.size(); ++j) {
    columnLabels.push_back(Shown(o.columnLabels[j]));
    size_t w = columnLabels.back().size();
    for (const auto& row : o.values) {
      if (j < row.size()) w = std::max(w, FormatCell("", row[j]).size());
    }
    widths.push_back(w);
  }
  std::string header = "  " + std::string(labelWidth, ' ');
  for (size_t j = 0; j < columnLabels.size(); ++j) header += "  " + Pad(columnLabels[j], widths[j], true);
  header.erase(header.find_last_not_of(' ') + 1);
  out << header << "\n";
  for (size_t i = 0; i < o.values.size(); ++i) {
    std::string line = "  " + Pad(i < rowLabels.size() ? rowLabels[i] : "", labelWidth, false);
    for (size_t j = 0; j < o.values[i].size() && j < widths.size(); ++j) {
      line += "  " + Pad(FormatCell("", o.values[i][j]), widths[j], true);
    }
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << "\n";
  }
}

}  // namespace

// The order of the tests matters. Text and integers leave before the name is looked at, and
// missing values before the comparison and the printf formats. A p-value of 0.00009 gives
// "<.0001", not the rounded "0.0001", while 0.0001 itself is printed with 4 decimals.
std::string FormatCell(const std::string& columnName, const Cell& cell) {
  if (cell.kind == Cell::Text) return cell.text;
  if (cell.kind == Cell::Integer) return std::to_string(cell.integer);
  const double v = cell.number;
  if (MissingCode(v) != 0) return ShownMissing(v);
  if (IsPValue(columnName)) return v < 0.0001 ? "<.0001" : Printf(v, "%.4f");
  if (IsTestStatistic(columnName)) return Printf(v, "%.2f");
  if (IsFourDecimals(columnName)) return Printf(v, "%.4f");
  if (columnName == "DenDF") return FormatNumberTrimmed(v, kDenDfWidth);
  return Significant(v);
}

std::string FormatCell(const ColumnInfo& column, const Cell& cell) {
  // The column's own format goes before the rules by name, so a p-value column with format 84 and
  // a positive width is fitted to that width. Without a positive width, or for text and integer
  // cells, the name decides.
  if (cell.kind == Cell::Number && (column.format == 84 || column.format == 99) && column.width > 0) {
    const double v = cell.number;
    return MissingCode(v) != 0 ? ShownMissing(v) : FormatNumberTrimmed(v, column.width);
  }
  return FormatCell(column.name, cell);
}

std::string FormatFactoidValue(const PublishedObject::FactoidRow& row) {
  const Cell& c = row.value;
  if (c.kind != Cell::Number) return FormatCell("", c);
  if (MissingCode(c.number) != 0) return ShownMissing(c.number);
  if (c.number == 0) return "0";
  // The bound keeps "%.0f" to magnitudes at which a double still holds each integer exactly. A
  // fractional value with format 0, such as 2.5, goes on to the fitted text, 12 wide when the row
  // has no width.
  if (row.format == 0 && std::nearbyint(c.number) == c.number && std::fabs(c.number) < 1e15) {
    return Printf(c.number, "%.0f");
  }
  return FormatNumberTrimmed(c.number, row.width > 0 ? row.width : 12);
}

bool IsLayoutColumn(const ColumnInfo& column) { return column.name == "controlVar"; }

bool StartsBlock(const PublishedObject& table, size_t row) {
  if (row >= table.rows.size()) return false;
  for (size_t j = 0; j < table.columns.size() && j < table.rows[row].size(); ++j) {
    if (IsLayoutColumn(table.columns[j]) && table.rows[row][j].text == "1") return true;
  }
  return false;
}

SpanningHeader ConfidenceHeader(const PublishedObject& table) {
  SpanningHeader span;
  const Cell* confidence = nullptr;
  for (const auto& [name, value] : table.dynamics) {
    // The loop runs to the end, so the last usable "Confidence" entry counts. The pointer refers
    // into table.dynamics, which outlives this call.
    if (name == "Confidence" && value.kind == Cell::Number && MissingCode(value.number) == 0) confidence = &value;
  }
  if (confidence == nullptr) return span;
  // Writing j + 1 < size rather than j < size - 1 keeps a table without columns from wrapping the
  // unsigned size.
  for (size_t j = 0; j + 1 < table.columns.size(); ++j) {
    if (table.columns[j].name == "LowerCL" && table.columns[j + 1].name == "UpperCL") {
      span.text = FormatNumberTrimmed(confidence->number, 8) + "% Confidence Interval";
      span.first = j;
      span.last = j + 1;
      break;
    }
  }
  return span;
}

// Alignment follows the column's declared type, not its cells, so a missing value in a numeric
// column is right-aligned too.
bool IsNumericColumn(const ColumnInfo& column) { return column.type == "double" || column.type == "int"; }

// Titles come first, then BY values, then groups, because a change in either of the first two
// clears the remembered groups and so makes all open groups be announced again.
void ObjectWalk::visit(const PublishedObject& o) {
  if (o.titles != shownTitles_) {
    titles_(o.titles);
    shownTitles_ = o.titles;
    shownGroups_.clear();
  }
  std::string by;
  for (const auto& [name, value] : o.by) {
    by += (by.empty() ? "" : ", ") + name + "=" +
          (value.kind == Cell::Number ? FormatNumberTrimmed(value.number, 12) : FormatCell("", value));
  }
  if (by != shownBy_) {
    // When BY values end, no line is written, but the groups still start afresh.
    if (!by.empty()) by_(by);
    shownBy_ = by;
    shownGroups_.clear();
  }
  // Counts the outer groups shared with the object before; only those after them are announced.
  // After {A, B}, an object in {A, C} announces C alone. After {A}, a return to {A, B} announces B
  // again.
  size_t same = 0;
  while (same < o.groups.size() && same < shownGroups_.size() && o.groups[same] == shownGroups_[same]) ++same;
  for (size_t g = same; g < o.groups.size(); ++g) {
    if (!o.groups[g].empty()) group_(o.groups[g]);
  }
  shownGroups_ = o.groups;
  object_(o);
}

std::string Heading(const PublishedObject& object) {
  const std::string& heading = object.kind == "matrix" ? object.title : object.label;
  return heading.empty() ? object.name : heading;
}

namespace {

// The words of a heading with its colons dropped: "Dependent Variable: y"
// and "Dependent Variable y" have the same words.
std::vector<std::string> HeadingWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The added blank ends the last word, which would otherwise never be stored.
  for (char c : text + " ") {
    if (c == ':') continue;
    // The cast is needed because isspace is undefined for negative char values, which bytes above
    // 127 can be.
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

}  // namespace

bool TitleSaysGroupLabel(const std::vector<std::string>& titles, const std::string& label) {
  const std::vector<std::string> words = HeadingWords(label);
  // A label of blanks and colons only has no words and would otherwise match a blank title line.
  if (words.empty()) return false;
  return std::any_of(titles.begin(), titles.end(), [&](const std::string& t) { return HeadingWords(t) == words; });
}

void ListingWriter::beginStep() {
  titles_.clear();
  // The callbacks capture this, so the writer must stay at its address while the walk exists.
  walk_ = std::make_unique<ObjectWalk>(
      [this](const std::vector<std::string>& lines) {
        out_ << "\n";
        for (const auto& t : lines) out_ << "  " << Shown(t) << "\n";
        // Kept for the group callback, which visit calls after this one, so labels are compared
        // with the titles now in force.
        titles_ = lines;
      },
      [this](const std::string& by) { out_ << "\n  ---------- " << Shown(by) << " ----------\n"; },
      // A group's label is for the outline of the results; the listing
      // shows it only where no title over the group says it already.
      [this](const std::string& label) {
        if (!TitleSaysGroupLabel(titles_, label)) out_ << "\n  " << Shown(label) << "\n";
      },
      [this](const PublishedObject& o) {
        // A factoid without rows (a design summary of a sample without
        // strata or clusters) has nothing to show.
        if (o.kind == "factoid" && o.factoidRows.empty()) return;
        out_ << "\n  " << Shown(Heading(o)) << "\n\n";
        if (o.kind == "table") WriteTable(out_, o);
        if (o.kind == "factoid") WriteFactoid(out_, o);
        if (o.kind == "matrix") WriteMatrix(out_, o);
      });
}

void ListingWriter::object(const PublishedObject& o) {
  // After endStep there is no walk, so an object that comes without beginStep opens a step of its
  // own.
  if (walk_ == nullptr) beginStep();
  walk_->visit(o);
  // Each object's text goes out at once: a failed write is then met here,
  // with its errno, and not later in a flush of another stream (the log's
  // stream flushes stdout before each line).
  errno = 0;
  out_.flush();
  noteFailure();
}

void ListingWriter::endStep() {
  walk_.reset();
  errno = 0;
  out_.flush();
  noteFailure();
}

void ListingWriter::noteFailure() {
  // A failed stream stays failed, so later calls come here again; the test for 0 keeps the first
  // error. EIO stands in when errno was not set, so that a failure never reads as 0.
  if (!out_ && firstError_ == 0) firstError_ = errno != 0 ? errno : EIO;
}

void WriteListing(std::ostream& out, const std::vector<StepResult>& results) {
  ListingWriter writer(out);
  for (const StepResult& r : results) {
    writer.beginStep();
    for (const PublishedObject& o : r.objects) writer.object(o);
    writer.endStep();
  }
}

}  // namespace qax
