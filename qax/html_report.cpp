#include "qax/html_report.h"

#include "qax/listing.h"

namespace qax {

namespace {
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

void WriteHtmlReport(std::ostream& out, const std::vector<StepResult>& results) {
  out << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>TALVORN results</title>\n"
         "<style>body{font-family:sans-serif;margin:2em}pre.log{background:#f4f4f4;padding:1em}"
         ".ERROR{color:#a00}.WARNING{color:#a60}table{border-collapse:collapse;margin:1em 0}caption{font-weight:bold;text-align:left;padding:.3em 0}th,td{border:1px solid #ccc;padding:.2em .6em}td.n{text-align:right;font-variant-numeric:tabular-nums}</style></head><body>\n";
  for (const StepResult& r : results) {
    out << "<h2>PROC " << Escape(r.procedure) << " (line " << r.line << ") &mdash; return code " << r.returnCode
        << "</h2>\n";
    std::vector<std::string> shownTitles;
    for (const PublishedObject& o : r.objects) {
      if (o.titles != shownTitles) {
        for (const auto& t : o.titles) out << "<h3>" << Escape(t) << "</h3>\n";
        shownTitles = o.titles;
      }
      out << "<table>\n<caption>" << Escape(o.kind == "matrix" ? o.title : o.label) << "</caption>\n";
      if (o.kind == "table") {
        out << "<tr>";
        for (const auto& c : o.columns) out << "<th>" << Escape(c.label) << "</th>";
        out << "</tr>\n";
        for (const auto& row : o.rows) {
          out << "<tr>";
          for (size_t j = 0; j < row.size() && j < o.columns.size(); ++j) {
            const bool number = o.columns[j].type == "double" || o.columns[j].type == "int";
            out << (number ? "<td class=\"n\">" : "<td>") << Escape(FormatCell(o.columns[j].name, row[j])) << "</td>";
          }
          out << "</tr>\n";
        }
      } else if (o.kind == "factoid") {
        for (const auto& row : o.factoidRows) {
          out << "<tr><th>" << Escape(row.label) << "</th><td class=\"n\">" << Escape(FormatCell("", row.value))
              << "</td></tr>\n";
        }
      } else {
        out << "<tr><th></th>";
        for (const auto& l : o.columnLabels) out << "<th>" << Escape(l) << "</th>";
        out << "</tr>\n";
        for (size_t i = 0; i < o.values.size(); ++i) {
          out << "<tr><th>" << Escape(i < o.rowLabels.size() ? o.rowLabels[i] : "") << "</th>";
          for (const auto& c : o.values[i]) out << "<td class=\"n\">" << Escape(FormatCell("", c)) << "</td>";
          out << "</tr>\n";
        }
      }
      out << "</table>\n";
      if (!o.note.empty()) out << "<p class=\"note\">" << Escape(o.note) << "</p>\n";
    }
    out << "<pre class=\"log\">";
    for (const LogLine& l : r.log) {
      out << "<span class=\"" << Escape(l.level) << "\">" << (l.level.empty() ? "" : Escape(l.level) + ": ")
          << Escape(l.text) << "</span>\n";
    }
    out << "</pre>\n";
  }
  out << "</body></html>\n";
}

}  // namespace qax
