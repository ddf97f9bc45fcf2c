#include "qax/listing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qax/results_json.h"

namespace qax {

namespace {

bool IsPValue(const std::string& name) { return name.rfind("Prob", 0) == 0 || name.rfind("Pr", 0) == 0; }
bool IsTestStatistic(const std::string& name) {
  return name == "tValue" || name == "FValue" || name == "ChiSq" || name == "WaldChiSq";
}

std::string MissingText(double value) {
  std::string json = JsonNumber(value);  // "\".\"", "\".A\"" ...
  return json.size() >= 2 && json.front() == '"' ? json.substr(1, json.size() - 2) : ".";
}

std::string Number(double value, const char* format) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string Significant(double value) {
  if (value == 0) return "0";
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e9) {
    const int digits = std::max(0, 7 - static_cast<int>(std::floor(std::log10(magnitude))));
    std::string s = Number(value, ("%." + std::to_string(digits) + "f").c_str());
    if (s.find('.') != std::string::npos) {
      s.erase(s.find_last_not_of('0') + 1);
      if (s.back() == '.') s.pop_back();
    }
    return s;
  }
  return Number(value, "%.7E");
}

std::string Pad(const std::string& text, size_t width, bool right) {
  if (text.size() >= width) return text;
  return right ? std::string(width - text.size(), ' ') + text : text + std::string(width - text.size(), ' ');
}

void WriteTable(std::ostream& out, const PublishedObject& o) {
  std::vector<std::vector<std::string>> cells;
  std::vector<size_t> widths;
  std::vector<bool> right;
  for (const ColumnInfo& c : o.columns) {
    widths.push_back(c.label.size());
    right.push_back(c.type == "double" || c.type == "int");
  }
  for (const auto& row : o.rows) {
    std::vector<std::string> texts;
    for (size_t j = 0; j < row.size() && j < o.columns.size(); ++j) {
      texts.push_back(FormatCell(o.columns[j].name, row[j]));
      widths[j] = std::max(widths[j], texts.back().size());
    }
    cells.push_back(std::move(texts));
  }
  for (size_t j = 0; j < o.columns.size(); ++j) out << "  " << Pad(o.columns[j].label, widths[j], right[j]);
  out << "\n";
  for (const auto& row : cells) {
    for (size_t j = 0; j < row.size(); ++j) out << "  " << Pad(row[j], widths[j], right[j]);
    out << "\n";
  }
  if (!o.note.empty()) out << "\n  Note: " << o.note << "\n";
}

void WriteFactoid(std::ostream& out, const PublishedObject& o) {
  size_t width = 0;
  for (const auto& r : o.factoidRows) width = std::max(width, r.label.size());
  for (const auto& r : o.factoidRows) out << "  " << Pad(r.label, width, false) << "  " << FormatCell("", r.value) << "\n";
}

void WriteMatrix(std::ostream& out, const PublishedObject& o) {
  size_t labelWidth = 0;
  for (const auto& l : o.rowLabels) labelWidth = std::max(labelWidth, l.size());
  std::vector<size_t> widths;
  for (size_t j = 0; j < o.columnLabels.size(); ++j) {
    size_t w = o.columnLabels[j].size();
    for (const auto& row : o.values) w = std::max(w, FormatCell("", row[j]).size());
    widths.push_back(w);
  }
  out << "  " << std::string(labelWidth, ' ');
  for (size_t j = 0; j < o.columnLabels.size(); ++j) out << "  " << Pad(o.columnLabels[j], widths[j], true);
  out << "\n";
  for (size_t i = 0; i < o.values.size(); ++i) {
    out << "  " << Pad(i < o.rowLabels.size() ? o.rowLabels[i] : "", labelWidth, false);
    for (size_t j = 0; j < o.values[i].size(); ++j) out << "  " << Pad(FormatCell("", o.values[i][j]), widths[j], true);
    out << "\n";
  }
}

}  // namespace

std::string FormatCell(const std::string& columnName, const Cell& cell) {
  if (cell.kind == Cell::Text) return cell.text;
  if (cell.kind == Cell::Integer) return std::to_string(cell.integer);
  const double v = cell.number;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) return MissingText(v);
  if (IsPValue(columnName)) return v < 0.0001 ? "<.0001" : Number(v, "%.4f");
  if (IsTestStatistic(columnName)) return Number(v, "%.2f");
  return Significant(v);
}

void WriteListing(std::ostream& out, const std::vector<StepResult>& results) {
  for (const StepResult& r : results) {
    std::vector<std::string> shownTitles;
    std::vector<std::string> shownGroups;
    for (const PublishedObject& o : r.objects) {
      if (o.titles != shownTitles) {
        out << "\n";
        for (const auto& t : o.titles) out << "  " << t << "\n";
        shownTitles = o.titles;
      }
      if (o.groups != shownGroups) {
        shownGroups = o.groups;
      }
      const std::string heading = o.kind == "matrix" ? o.title : o.label;
      out << "\n  " << heading << "\n\n";
      if (o.kind == "table") WriteTable(out, o);
      if (o.kind == "factoid") WriteFactoid(out, o);
      if (o.kind == "matrix") WriteMatrix(out, o);
    }
  }
}

}  // namespace qax
