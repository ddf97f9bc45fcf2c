#include "qax/results_json.h"

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "qax/formats.h"
#include "qax/shown_text.h"

namespace qax {

namespace {

using Json = nlohmann::ordered_json;

std::string WithoutTrailingBlanks(const std::string& text) {
  const size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// A BY or domain value names a group, so a missing one keeps its literal:
// the groups of ".A" and ".B" stay apart.
Json LevelJson(const Cell& c) {
  switch (c.kind) {
    case Cell::Integer: return c.integer;
    case Cell::Text: return WithoutTrailingBlanks(c.text);
    default: return MissingCode(c.number) != 0 ? Json(MissingLiteral(c.number)) : Json(c.number);
  }
}

// A cell of a row: a missing value is null.
Json CellJson(const Cell& c) {
  switch (c.kind) {
    case Cell::Integer: return c.integer;
    case Cell::Text: return WithoutTrailingBlanks(c.text);
    default: return MissingCode(c.number) == 0 ? Json(c.number) : Json(nullptr);
  }
}

// The literal of a cell's missing value when it is not the plain ".", which
// stands beside the row; empty for any other cell.
std::string SpecialMissing(const Cell& c) {
  if (c.kind != Cell::Number) return std::string();
  const char code = MissingCode(c.number);
  return code == 0 || code == '.' ? std::string() : MissingLiteral(c.number);
}

Json RefJson(const std::string& ref) {
  if (ref.empty()) return nullptr;
  if (ref.rfind("0/", 0) == 0) return "624" + ref.substr(1);
  return ref;
}

// A matrix's rows of values, and beside them null when no value is a
// missing value other than ".", else a matrix of the same shape holding
// each such value's literal and null elsewhere.
void MatrixValues(const PublishedObject& o, Json* values, Json* missing) {
  *values = Json::array();
  bool special = false;
  for (const auto& row : o.values) {
    Json cells = Json::array();
    for (const Cell& c : row) {
      cells.push_back(CellJson(c));
      special = special || !SpecialMissing(c).empty();
    }
    values->push_back(std::move(cells));
  }
  *missing = nullptr;
  if (!special) return;
  *missing = Json::array();
  for (const auto& row : o.values) {
    Json kinds = Json::array();
    for (const Cell& c : row) {
      const std::string kind = SpecialMissing(c);
      kinds.push_back(kind.empty() ? Json(nullptr) : Json(kind));
    }
    missing->push_back(std::move(kinds));
  }
}

// Every member of the object but a table's rows and missing, which stand
// as null for their place.
Json ObjectJson(const PublishedObject& o) {
  Json j;
  j["kind"] = o.kind;
  j["path"] = o.path;
  j["name"] = o.name;
  if (o.kind == "matrix") {
    j["title"] = o.title;
  } else {
    j["label"] = o.label;
  }
  if (o.by.empty()) {
    j["by"] = nullptr;
  } else {
    Json by = Json::object();
    for (const auto& [name, value] : o.by) by[name] = LevelJson(value);
    j["by"] = std::move(by);
  }
  if (!o.inDomain) {
    j["domain"] = nullptr;
  } else {
    Json domain = Json::object();
    for (const auto& [name, value] : o.domain) domain[name] = LevelJson(value);
    j["domain"] = std::move(domain);
  }
  j["groups"] = o.groups;
  if (o.kind == "table") {
    j["titles"] = o.titles;
    Json columns = Json::array();
    for (const ColumnInfo& c : o.columns) {
      columns.push_back({{"name", c.name}, {"label", c.label}, {"labelRef", RefJson(c.labelRef)}, {"type", c.type}});
    }
    j["columns"] = std::move(columns);
    // Written by WriteTableRows and WriteTableMissing.
    j["rows"] = nullptr;
    j["missing"] = nullptr;
    j["note"] = o.note.empty() ? Json(nullptr) : Json(o.note);
  } else if (o.kind == "factoid") {
    Json rows = Json::array();
    Json missing = Json::array();
    for (const auto& r : o.factoidRows) {
      rows.push_back({{"label", r.label}, {"labelRef", RefJson(r.labelRef)}, {"value", CellJson(r.value)}});
      const std::string kind = SpecialMissing(r.value);
      missing.push_back(kind.empty() ? Json::object() : Json{{"value", kind}});
    }
    j["rows"] = std::move(rows);
    j["missing"] = std::move(missing);
  } else {
    j["rowLabels"] = o.rowLabels;
    j["columnLabels"] = o.columnLabels;
    Json values, missing;
    MatrixValues(o, &values, &missing);
    j["values"] = std::move(values);
    j["missing"] = std::move(missing);
  }
  return j;
}

// A JSON string of a text: quotes and backslashes escaped; each control
// character as its JSON escape (\n, \t, ... or \u001b; U+007F to U+009F
// and the bidirectional controls too, which JSON would let through, so that the file is as safe to show
// as the listing); each byte that is not UTF-8 as U+FFFD.
void WriteString(std::ostream& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string s = "\"";
  s.reserve(text.size() + 2);
  for (size_t at = 0; at < text.size();) {
    const TextPiece piece = NextTextPiece(text, at);
    at += piece.bytes.size();
    if (piece.kind == TextPiece::Invalid) {
      s += "\xEF\xBF\xBD";
    } else if (piece.kind == TextPiece::Control) {
      switch (piece.code) {
        case '\b': s += "\\b"; break;
        case '\t': s += "\\t"; break;
        case '\n': s += "\\n"; break;
        case '\f': s += "\\f"; break;
        case '\r': s += "\\r"; break;
        default:
          s += std::string("\\u") + kHex[(piece.code >> 12) & 0xF] + kHex[(piece.code >> 8) & 0xF] +
               kHex[(piece.code >> 4) & 0xF] + kHex[piece.code & 0xF];
      }
    } else {
      for (char c : piece.bytes) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
      }
    }
  }
  s += '"';
  out << s;
}

// The library writes the other scalars (numbers, literals); the layout
// puts each step, log line and output object on a line of its own so that
// the file can be read and diffed, and keeps rows and columns on one line.
void WriteLaidOut(std::ostream& out, const Json& j, int depth) {
  constexpr int kLineDepth = 3;
  if (j.is_object()) {
    out << '{';
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      out << (first ? "" : ", ");
      WriteString(out, key);
      out << ": ";
      WriteLaidOut(out, value, depth + 1);
      first = false;
    }
    out << '}';
  } else if (j.is_array()) {
    const bool lines =
        depth <= kLineDepth && !j.empty() && std::all_of(j.begin(), j.end(), [](const Json& e) { return e.is_object(); });
    const std::string indent = "\n" + std::string(static_cast<size_t>(2 * depth), ' ');
    out << '[';
    for (size_t i = 0; i < j.size(); ++i) {
      out << (lines ? (i ? "," + indent : indent) : (i ? ", " : ""));
      WriteLaidOut(out, j[i], depth + 1);
    }
    out << ']';
  } else if (j.is_string()) {
    WriteString(out, j.get_ref<const std::string&>());
  } else {
    out << j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// `"NAME": ` of each column, the text that opens its cell in every row.
std::vector<std::string> CellPrefixes(const PublishedObject& o) {
  std::vector<std::string> prefixes;
  prefixes.reserve(o.columns.size());
  for (const ColumnInfo& c : o.columns) {
    std::ostringstream text;
    WriteString(text, c.name);
    text << ": ";
    prefixes.push_back(text.str());
  }
  return prefixes;
}

// A table's rows, each an object keyed by the column names in their order,
// written as they are read rather than built as a document first: a wide
// table's rows are most of the file.
void WriteTableRows(std::ostream& out, const PublishedObject& o, const std::vector<std::string>& prefixes) {
  out << '[';
  for (size_t r = 0; r < o.rows.size(); ++r) {
    out << (r ? ", {" : "{");
    const auto& row = o.rows[r];
    for (size_t i = 0; i < row.size() && i < prefixes.size(); ++i) {
      out << (i ? ", " : "") << prefixes[i];
      WriteLaidOut(out, CellJson(row[i]), 6);
    }
    out << '}';
  }
  out << ']';
}

// Beside the rows, one object per row holding the literals of its missing
// values other than "." by column name.
void WriteTableMissing(std::ostream& out, const PublishedObject& o, const std::vector<std::string>& prefixes) {
  out << '[';
  for (size_t r = 0; r < o.rows.size(); ++r) {
    out << (r ? ", {" : "{");
    const auto& row = o.rows[r];
    bool first = true;
    for (size_t i = 0; i < row.size() && i < prefixes.size(); ++i) {
      const std::string kind = SpecialMissing(row[i]);
      if (kind.empty()) continue;
      out << (first ? "" : ", ") << prefixes[i];
      WriteString(out, kind);
      first = false;
    }
    out << '}';
  }
  out << ']';
}

// An output object on one line, as WriteLaidOut lays it out at `depth`.
void WriteObject(std::ostream& out, const PublishedObject& o, int depth) {
  const Json j = ObjectJson(o);
  const bool table = o.kind == "table";
  const std::vector<std::string> prefixes = table ? CellPrefixes(o) : std::vector<std::string>();
  out << '{';
  bool first = true;
  for (const auto& [key, value] : j.items()) {
    out << (first ? "" : ", ");
    WriteString(out, key);
    out << ": ";
    if (table && key == "rows") {
      WriteTableRows(out, o, prefixes);
    } else if (table && key == "missing") {
      WriteTableMissing(out, o, prefixes);
    } else {
      WriteLaidOut(out, value, depth + 1);
    }
    first = false;
  }
  out << '}';
}

}  // namespace

// The layout of WriteLaidOut, written in pieces: the document is
// {"steps": [STEP, ...]}; a step (depth 2) is {"procedure": ..,
// "returnCode": .., "log": [...], "output": [...]}, its log lines and
// objects (depth 4) each on a line of its own.
constexpr const char* kStepIndent = "\n  ";
constexpr const char* kEntryIndent = "\n      ";

void ResultsJsonWriter::begin() {
  steps_ = 0;
  out_ << "{\"steps\": [";
}

void ResultsJsonWriter::beginStep() {
  objects_ = 0;
  objectsText_.clear();
}

void ResultsJsonWriter::object(const PublishedObject& o) {
  std::ostringstream text;
  text << (objects_ > 0 ? "," : "") << kEntryIndent;
  WriteObject(text, o, 4);
  objectsText_.append(text.str());
  ++objects_;
}

void ResultsJsonWriter::endStep(const StepResult& r) {
  out_ << (steps_ > 0 ? "," : "") << kStepIndent << "{\"procedure\": ";
  WriteLaidOut(out_, Json(r.procedure), 3);
  out_ << ", \"returnCode\": " << r.returnCode << ", \"log\": ";
  Json log = Json::array();
  for (const LogLine& l : r.log) {
    log.push_back({{"level", l.level}, {"group", l.group}, {"number", l.number}, {"text", l.text}});
  }
  WriteLaidOut(out_, log, 3);
  out_ << ", \"output\": [";
  objectsText_.drainTo(out_);
  out_ << "]}";
  ++steps_;
  objects_ = 0;
}

void ResultsJsonWriter::end() { out_ << "]}\n"; }

void WriteResultsJson(std::ostream& out, const std::vector<StepResult>& results) {
  ResultsJsonWriter writer(out);
  WriteResults(writer, results);
}

}  // namespace qax
