#include "qax/results_json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace qax {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string JsonNumber(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) {
    if (std::isinf(value)) return value > 0 ? "\".I\"" : "\".M\"";
    // Special missing values carry the complement of their letter in bits 40-47.
    const unsigned code = static_cast<unsigned>(~(bits >> 40) & 0xFF);
    if (code >= 'A' && code <= 'Z') return std::string("\".") + static_cast<char>(code) + "\"";
    if (code == '_' || code == 0x2D) return "\"._\"";
    return "\".\"";
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

namespace {

std::string CellJson(const Cell& c) {
  switch (c.kind) {
    case Cell::Integer: return std::to_string(c.integer);
    case Cell::Text: return JsonString(c.text);
    default: return JsonNumber(c.number);
  }
}

std::string RefJson(const std::string& ref) { return ref.empty() ? "null" : JsonString(ref); }

std::string StringList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + JsonString(list[i]);
  return out + "]";
}

std::string ObjectJson(const PublishedObject& o) {
  std::string out = "{\"kind\": " + JsonString(o.kind) + ", \"path\": " + JsonString(o.path) +
                    ", \"name\": " + JsonString(o.name);
  if (o.kind == "matrix") {
    out += ", \"title\": " + JsonString(o.title);
  } else {
    out += ", \"label\": " + JsonString(o.label);
  }
  if (o.by.empty()) {
    out += ", \"by\": null";
  } else {
    out += ", \"by\": {";
    for (size_t i = 0; i < o.by.size(); ++i) out += (i ? ", " : "") + JsonString(o.by[i].first) + ": " + CellJson(o.by[i].second);
    out += "}";
  }
  out += ", \"groups\": " + StringList(o.groups);
  if (o.kind == "table") {
    out += ", \"titles\": " + StringList(o.titles) + ", \"columns\": [";
    for (size_t i = 0; i < o.columns.size(); ++i) {
      const ColumnInfo& c = o.columns[i];
      out += std::string(i ? ", " : "") + "{\"name\": " + JsonString(c.name) + ", \"label\": " + JsonString(c.label) +
             ", \"labelRef\": " + RefJson(c.labelRef) + ", \"type\": " + JsonString(c.type) + "}";
    }
    out += "], \"rows\": [";
    for (size_t i = 0; i < o.rows.size(); ++i) {
      out += i ? ", [" : "[";
      for (size_t j = 0; j < o.rows[i].size(); ++j) out += (j ? ", " : "") + CellJson(o.rows[i][j]);
      out += "]";
    }
    out += "], \"note\": " + (o.note.empty() ? std::string("null") : JsonString(o.note));
  } else if (o.kind == "factoid") {
    out += ", \"rows\": [";
    for (size_t i = 0; i < o.factoidRows.size(); ++i) {
      const auto& r = o.factoidRows[i];
      out += std::string(i ? ", " : "") + "{\"label\": " + JsonString(r.label) + ", \"labelRef\": " + RefJson(r.labelRef) +
             ", \"value\": " + CellJson(r.value) + "}";
    }
    out += "]";
  } else {
    out += ", \"rowLabels\": " + StringList(o.rowLabels) + ", \"columnLabels\": " + StringList(o.columnLabels) +
           ", \"values\": [";
    for (size_t i = 0; i < o.values.size(); ++i) {
      out += i ? ", [" : "[";
      for (size_t j = 0; j < o.values[i].size(); ++j) out += (j ? ", " : "") + CellJson(o.values[i][j]);
      out += "]";
    }
    out += "]";
  }
  return out + "}";
}

}  // namespace

void WriteResultsJson(std::ostream& out, const std::vector<StepResult>& results) {
  out << "{\"steps\": [";
  for (size_t i = 0; i < results.size(); ++i) {
    const StepResult& r = results[i];
    out << (i ? ",\n  " : "\n  ") << "{\"procedure\": " << JsonString(r.procedure)
        << ", \"returnCode\": " << r.returnCode << ",\n   \"log\": [";
    for (size_t j = 0; j < r.log.size(); ++j) {
      const LogLine& l = r.log[j];
      out << (j ? ",\n     " : "\n     ") << "{\"level\": " << JsonString(l.level) << ", \"group\": " << l.group
          << ", \"number\": " << l.number << ", \"text\": " << JsonString(l.text) << "}";
    }
    out << "],\n   \"output\": [";
    for (size_t j = 0; j < r.objects.size(); ++j) out << (j ? ",\n     " : "\n     ") << ObjectJson(r.objects[j]);
    out << "]}";
  }
  out << "\n]}\n";
}

}  // namespace qax
