// The host's message catalog: for each (group, number) a level, the kinds
// of its arguments and the text.
//
// Argument kinds: 'i' integer, 'd' double, 't' text (pointer and length),
// 's' string object, 'a' any. In a text, %1 to %9 stand for the arguments
// by position and %% for a percent sign. Catalog texts never reach printf.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/host_root.h"

namespace qax {

enum class Level { Note, Warning, Error, Text };

struct CatalogEntry {
  int32_t group;
  int32_t number;
  Level level;
  const char* kinds;
  const char* text;
};

// A table of entries, registered by the catalog files of qax/catalog/.
struct CatalogTable {
  const CatalogEntry* entries;
  size_t count;
};

class Catalog {
 public:
  Catalog();
  const CatalogEntry* find(int32_t group, int32_t number) const;
  // Renders an entry with its arguments; `stringText` turns a string object
  // into its text. Returns false when the arguments do not fit the kinds.
  bool render(const CatalogEntry& entry, const std::vector<HostArg>& args,
              std::string (*stringText)(void*), std::string* out) const;

 private:
  std::map<std::pair<int32_t, int32_t>, const CatalogEntry*> entries_;
};

const char* LevelName(Level level);
// Text of an argument, as a message shows it.
std::string ArgumentText(const HostArg& arg, std::string (*stringText)(void*));
std::string FormatNumber(double value);

// Each catalog file defines one of these.
CatalogTable FrameMessages();
CatalogTable RateMessages();
CatalogTable AnalysisMessages();
CatalogTable FitMessages();
CatalogTable TableMessages();
CatalogTable EstimateTableMessages();
CatalogTable UtilityMessages();
CatalogTable ParserMessages();
CatalogTable ModelDescriptionMessages();
CatalogTable ModelMessages();
CatalogTable EffectMessages();
CatalogTable OptionMessages();
CatalogTable InputCopyMessages();
CatalogTable ReplicationMessages();
CatalogTable BrrMessages();
CatalogTable JackknifeMessages();
CatalogTable ReplicateVarianceMessages();
CatalogTable OutputDataSetMessages();
CatalogTable ContrastMessages();
CatalogTable HostFileMessages();

}  // namespace qax
