// The unpack callback of the model's design context while the replicate
// sums read the replicate source (replicate_sums.h): the source's record
// decoded into the buffers of the design's fetch.
#include "estimation/replicate_sums.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "design/design_context.h"
#include "design/level_tables.h"
#include "model/model_description.h"
#include "replication/replicate_records.h"
#include "replication/replication_design.h"

namespace {

// A level index stored as a double: the index, or -1 when it is not a
// whole number from 0 below `limit`.
int32_t StoredLevel(double value, uint32_t limit) {
  if (!(value >= 0) || value >= static_cast<double>(limit) || value != std::trunc(value)) return -1;
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t UnpackUtilityRecord(DesignContext* dc, const char* codes, ...) {
  double* covariates = nullptr;
  char** texts = nullptr;
  double* response = nullptr;
  double* weight = nullptr;
  bool textsWanted = false;
  va_list args;
  va_start(args, codes);
  for (const char* c = codes; *c != '\0'; ++c) {
    switch (*c) {
      case 'z': covariates = va_arg(args, double*); break;
      case 'c':
        texts = va_arg(args, char**);
        textsWanted = true;
        break;
      case 'y': response = va_arg(args, double*); break;
      case 'w': weight = va_arg(args, double*); break;
      case 'f':
      case 'u':
      case 'b': (void)va_arg(args, void*); break;
      default: break;
    }
  }
  va_end(args);

  const auto* rep = static_cast<const ReplicationDesign*>(dc->callerData);
  const ModelDescription* md = dc->modelDescription;
  const double* record = rep->recordBuffer;
  const int32_t fields = rep->baseFieldCount;
  // The stratum and cluster fields are present as the record layout puts
  // them: the cluster index only without replicate weights.
  int32_t k = 0;
  if (rep->strataReader != nullptr) ++k;
  if (rep->clusterReader != nullptr && !rep->repWeights) ++k;
  if (rep->domainIndexInRecords) ++k;
  for (uint32_t v = 0; v < md->classVarCount && k < fields; ++v) {
    const VariableRecord* variable = &md->classVars[v];
    if (variable->descriptor == nullptr) continue;
    const double stored = record[k++];
    if (!textsWanted || texts == nullptr || texts[v] == nullptr) continue;
    const auto* tables = static_cast<const LevelTables*>(variable->levels);
    const int32_t level = tables != nullptr ? StoredLevel(stored, tables->levelCount) : -1;
    const size_t width = variable->formattedWidth;
    size_t copied = 0;
    if (level >= 0) {
      copied = width < tables->width ? width : tables->width;
      std::memcpy(texts[v], tables->texts[level], copied);
    }
    std::memset(texts[v] + copied, ' ', width - copied);
  }
  const int32_t numeric = rep->numericVarCount;
  if (numeric >= 1 && k < fields && response != nullptr) *response = record[k];
  // The caller's covariate buffer holds one value per covariate of the model.
  const int32_t others = numeric - 1 < static_cast<int32_t>(md->covariateCount) ? numeric - 1
                                                                               : static_cast<int32_t>(md->covariateCount);
  if (covariates != nullptr) {
    for (int32_t i = 0; i < others && k + 1 + i < fields; ++i) covariates[i] = record[k + 1 + i];
  }
  k += numeric > 0 ? numeric : 0;
  if (weight != nullptr && k < fields) *weight = record[k];
  return 1;
}
