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
    out << "],\n   \"output\": []}";
  }
  out << "\n]}\n";
}

}  // namespace qax
