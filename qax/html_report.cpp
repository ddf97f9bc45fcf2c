#include "qax/html_report.h"

#include "qax/listing.h"
#include "qax/shown_text.h"

namespace qax {

namespace {

// A text of the page, in an element or an attribute: the markup characters
// as entities, control characters and bytes that are not UTF-8 in their
// visible form (tabs kept where `keepTabs`: the log's lines, as the log
// shows them).
std::string Escape(const std::string& text, bool keepTabs = false) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const TextPiece piece = NextTextPiece(text, at);
    at += piece.bytes.size();
    if (piece.kind != TextPiece::Printable) {
      if (keepTabs && piece.kind == TextPiece::Control && piece.code == '\t') {
        out += '\t';
      } else {
        out += VisibleEscape(piece);
      }
      continue;
    }
    for (char c : piece.bytes) {
      switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
      }
    }
  }
  return out;
}

// Everything the page needs is in it: no script, font or sheet is fetched.
// A table's column headings stay at the top of the window while its rows
// scroll by; they stick 1px above the edge, where the collapsed border of
// their first row would leave a line of the rows behind them showing.
constexpr const char* kStyle =
    "body{font-family:system-ui,sans-serif;margin:2em;color:#111}"
    "h2{font-size:1.2em;border-bottom:1px solid #999}h3.group{font-size:1.05em;margin:1.4em 0 .4em}"
    "h3.by{font-size:1.1em;margin:1.6em 0 .4em;padding:.2em .4em;background:#eee}"
    "p.title{margin:.1em 0;text-align:center;font-weight:bold}"
    "table{border-collapse:collapse;margin:.6em 0 1.2em}"
    "caption{font-weight:bold;text-align:left;padding:.3em 0}"
    "th,td{border:1px solid #ccc;padding:.2em .6em;text-align:left}"
    "thead{position:sticky;top:-1px;z-index:1}thead th{background:#eef;box-shadow:inset 0 -1px #ccc}td.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}"
    "tr.block th,tr.block td{border-top:2px solid #666}p.note{margin:-.8em 0 1.2em;font-size:.9em}"
    "pre.log{background:#f4f4f4;padding:1em;white-space:pre-wrap}.ERROR{color:#a00}.WARNING{color:#a60}";

void WriteDataTable(std::ostream& out, const PublishedObject& o) {
  const SpanningHeader span = ConfidenceHeader(o);
  out << "<thead><tr>";
  for (size_t j = 0; j < o.columns.size(); ++j) {
    const ColumnInfo& c = o.columns[j];
    if (IsLayoutColumn(c)) continue;
    if (span.text.empty()) {
      out << "<th scope=\"col\">" << Escape(c.label) << "</th>";
    } else if (j == span.first) {
      out << "<th scope=\"colgroup\" colspan=\"2\">" << Escape(span.text) << "</th>";
    } else if (j != span.last) {
      out << "<th scope=\"col\" rowspan=\"2\">" << Escape(c.label) << "</th>";
    }
  }
  if (!span.text.empty()) {
    out << "</tr>\n<tr><th scope=\"col\">" << Escape(o.columns[span.first].label) << "</th><th scope=\"col\">"
        << Escape(o.columns[span.last].label) << "</th>";
  }
  out << "</tr></thead>\n<tbody>\n";
  for (size_t i = 0; i < o.rows.size(); ++i) {
    out << (i > 0 && StartsBlock(o, i) ? "<tr class=\"block\">" : "<tr>");
    for (size_t j = 0; j < o.columns.size() && j < o.rows[i].size(); ++j) {
      const ColumnInfo& c = o.columns[j];
      if (IsLayoutColumn(c)) continue;
      out << (IsNumericColumn(c) ? "<td class=\"n\">" : "<td>") << Escape(FormatCell(c, o.rows[i][j])) << "</td>";
    }
    out << "</tr>\n";
  }
  out << "</tbody>\n";
}

void WriteFactoidTable(std::ostream& out, const PublishedObject& o) {
  out << "<tbody>\n";
  for (const auto& row : o.factoidRows) {
    out << "<tr><th scope=\"row\">" << Escape(row.label) << "</th>"
        << (row.value.kind == Cell::Text ? "<td>" : "<td class=\"n\">") << Escape(FormatFactoidValue(row))
        << "</td></tr>\n";
  }
  out << "</tbody>\n";
}

void WriteMatrixTable(std::ostream& out, const PublishedObject& o) {
  out << "<thead><tr><th></th>";
  for (const auto& l : o.columnLabels) out << "<th scope=\"col\">" << Escape(l) << "</th>";
  out << "</tr></thead>\n<tbody>\n";
  for (size_t i = 0; i < o.values.size(); ++i) {
    out << "<tr><th scope=\"row\">" << Escape(i < o.rowLabels.size() ? o.rowLabels[i] : "") << "</th>";
    for (const auto& c : o.values[i]) out << "<td class=\"n\">" << Escape(FormatCell("", c)) << "</td>";
    out << "</tr>\n";
  }
  out << "</tbody>\n";
}

}  // namespace

void HtmlReportWriter::begin() {
  out_ << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<title>TALVORN results</title>\n<style>"
       << kStyle << "</style>\n</head>\n<body>\n";
}

void HtmlReportWriter::beginStep() {
  body_.clear();
  std::ostream& out = piece_;
  titles_.clear();
  walk_ = std::make_unique<ObjectWalk>(
      [this, &out](const std::vector<std::string>& lines) {
        for (const auto& t : lines) out << "<p class=\"title\">" << Escape(t) << "</p>\n";
        titles_ = lines;
      },
      [&out](const std::string& by) { out << "<h3 class=\"by\">" << Escape(by) << "</h3>\n"; },
      // As in the listing, a group's label is left out where a title line
      // just above says it already ("Dependent Variable: y").
      [this, &out](const std::string& label) {
        if (!TitleSaysGroupLabel(titles_, label)) out << "<h3 class=\"group\">" << Escape(label) << "</h3>\n";
      },
      [&out](const PublishedObject& o) {
        if (o.kind == "factoid" && o.factoidRows.empty()) return;
        out << "<table class=\"" << Escape(o.kind) << "\" data-name=\"" << Escape(o.name) << "\">\n<caption>"
            << Escape(Heading(o)) << "</caption>\n";
        if (o.kind == "table") WriteDataTable(out, o);
        if (o.kind == "factoid") WriteFactoidTable(out, o);
        if (o.kind == "matrix") WriteMatrixTable(out, o);
        out << "</table>\n";
        if (!o.note.empty()) out << "<p class=\"note\">" << Escape(o.note) << "</p>\n";
      });
}

void HtmlReportWriter::object(const PublishedObject& o) {
  if (walk_ == nullptr) beginStep();
  piece_.str("");
  walk_->visit(o);
  body_.append(piece_.str());
}

void HtmlReportWriter::endStep(const StepResult& r) {
  out_ << "<section class=\"step\">\n<h2>PROC " << Escape(r.procedure) << " (line " << r.line
       << ") &mdash; return code " << r.returnCode << "</h2>\n";
  // The step's ERRORs and WARNINGs above its tables, so that none is missed
  // below them; the log at the end holds them too, in their place.
  bool listed = false;
  for (const LogLine& l : r.log) {
    if (l.level != "ERROR" && l.level != "WARNING") continue;
    if (!listed) out_ << "<ul class=\"problems\">\n";
    listed = true;
    out_ << "<li class=\"" << Escape(l.level) << "\">" << Escape(l.level) << ": " << Escape(l.text, true) << "</li>\n";
  }
  if (listed) out_ << "</ul>\n";
  body_.drainTo(out_);
  out_ << "<pre class=\"log\">";
  for (const LogLine& l : r.log) {
    out_ << "<span class=\"" << Escape(l.level) << "\">" << (l.level.empty() ? "" : Escape(l.level) + ": ")
         << Escape(l.text, true) << "</span>\n";
  }
  out_ << "</pre>\n</section>\n";
  walk_.reset();
}

void HtmlReportWriter::end() { out_ << "</body>\n</html>\n"; }

void WriteHtmlReport(std::ostream& out, const std::vector<StepResult>& results) {
  HtmlReportWriter writer(out);
  WriteResults(writer, results);
}

}  // namespace qax
