/*
 * Gathers the message tables into one map keyed by group and number, and turns an entry and its
 * arguments into finished text. A caller looks an entry up with find and passes it to render,
 * which checks the arguments against the entry's kinds and substitutes them through ArgumentText.
 * The map holds pointers into the tables, so these must outlive the catalog.
 */
#include "qax/catalog.h"

#include <cmath>
#include <cstdio>

namespace qax {

Catalog::Catalog() {
  for (CatalogTable table : {FrameMessages(), UtilityMessages(), ParserMessages(), ModelDescriptionMessages(), ModelMessages(), EffectMessages(), OptionMessages(), InputCopyMessages(), ReplicationMessages(), RateMessages(), AnalysisMessages(), FitMessages(), TableMessages(), EstimateTableMessages(), BrrMessages(), JackknifeMessages(), ReplicateVarianceMessages(), OutputDataSetMessages(), ContrastMessages(), HostFileMessages()}) {
    for (size_t i = 0; i < table.count; ++i) {
      const CatalogEntry& e = table.entries[i];
      // A key that occurs twice keeps the entry registered last, without any notice.
      entries_[{e.group, e.number}] = &e;
    }
  }
}

const CatalogEntry* Catalog::find(int32_t group, int32_t number) const {
  // Group 0 is shorthand for 624: (0, 2030) finds the entry (624, 2030).
  if (group == 0) group = 624;
  auto it = entries_.find({group, number});
  return it == entries_.end() ? nullptr : it->second;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::Note: return "NOTE";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Text: return "";
  }
  return "";
}

std::string FormatNumber(double value) {
  if (std::isnan(value) || std::isinf(value)) return ".";
  char buffer[64];
  // Whole numbers keep all their digits: 12345678901 would come out of %.10g as 1.23456789e+10.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.10g", value);
  }
  return buffer;
}

std::string ArgumentText(const HostArg& arg, std::string (*stringText)(void*)) {
  switch (arg.kind) {
    case HostArgInt: return std::to_string(arg.integer);
    case HostArgDouble: return FormatNumber(arg.number);
    case HostArgText: {
      if (arg.text == nullptr || arg.length <= 0) return "";
      std::string t(arg.text, static_cast<size_t>(arg.length));
      while (!t.empty() && t.back() == ' ') t.pop_back();
      return t;
    }
    case HostArgString: return stringText != nullptr && arg.object != nullptr ? stringText(arg.object) : "";
    default: return "";
  }
}

namespace {
bool KindFits(char kind, const HostArg& arg) {
  switch (kind) {
    case 'i': return arg.kind == HostArgInt;
    case 'd': return arg.kind == HostArgDouble || arg.kind == HostArgInt;
    case 't': return arg.kind == HostArgText || arg.kind == HostArgString;
    case 's': return arg.kind == HostArgString || arg.kind == HostArgText;
    case 'a': return arg.kind != HostArgNone;
    default: return false;
  }
}
}  // namespace

// A mismatch only makes the result false; the text is rendered all the same, and a placeholder
// without an argument becomes nothing. Only the entry's text is scanned, so a percent sign inside
// an argument is copied as it is.
bool Catalog::render(const CatalogEntry& entry, const std::vector<HostArg>& args,
                     std::string (*stringText)(void*), std::string* out) const {
  const std::string kinds = entry.kinds;
  bool fits = kinds.size() == args.size();
  for (size_t i = 0; fits && i < args.size(); ++i) fits = KindFits(kinds[i], args[i]);
  out->clear();
  for (const char* p = entry.text; *p != '\0'; ++p) {
    // One digit is read, so %10 means argument 1 followed by a 0.
    if (*p == '%' && p[1] >= '1' && p[1] <= '9') {
      const size_t index = static_cast<size_t>(p[1] - '1');
      if (index < args.size()) *out += ArgumentText(args[index], stringText);
      ++p;
    } else if (*p == '%' && p[1] == '%') {
      *out += '%';
      ++p;
    } else {
      *out += *p;
    }
  }
  return fits;
}

}  // namespace qax
