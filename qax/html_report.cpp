#include "qax/html_report.h"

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
         ".ERROR{color:#a00}.WARNING{color:#a60}</style></head><body>\n";
  for (const StepResult& r : results) {
    out << "<h2>PROC " << Escape(r.procedure) << " (line " << r.line << ") &mdash; return code " << r.returnCode
        << "</h2>\n";
    for (const OutputEvent& e : r.output) {
      if (e.kind == OutputEvent::Title) out << "<h3>" << Escape(e.label) << "</h3>\n";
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
