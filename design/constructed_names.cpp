// Column labels of constructed effects.
#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "design/constructed_columns.h"
#include "design/level_tables.h"
#include "common/text_utils.h"
#include "model/constructed_effects.h"
#include "model/model_description.h"

namespace {

// Builds the text labels of a constructed effect's design columns from variable names, level texts
// and running numbers. NameConstructedEffectColumns takes the label arrays, then walks the
// effect's variables in a fixed order and passes each text to one LabelWriter. Only the writer's
// next index ties a label to its column, so the order of the Add calls decides which column gets
// which name.
struct LabelWriter {
  ConstructedEffect* ce;
  HostAllocator* allocator;
  uint32_t next;
  bool ok;

  void Add(const char* a, int64_t na, const char* b, int64_t nb) {
    // Labels past columnCount are dropped, since the arrays have no slot for them.
    if (next >= ce->columnCount) return;
    auto* text = static_cast<char*>(TakeBlock(allocator, na + nb + 1, &ok));
    if (!ok) return;
    if (na > 0) std::memcpy(text, a, static_cast<size_t>(na));
    if (nb > 0) std::memcpy(text + na, b, static_cast<size_t>(nb));
    ce->labels[next] = text;
    ce->labelLengths[next] = static_cast<uint32_t>(na + nb);
    if (ce->labelLengths[next] > ce->maxLabelLength) ce->maxLabelLength = ce->labelLengths[next];
    ++next;
  }
};

// The name of a variable without trailing blanks, and its length.
int64_t NameOf(const VariableRecord* v, const char** text) {
  *text = "";
  if (v->descriptor == nullptr) return 0;
  // The length is held between 0 and 32, so a name and its colon take at most 33 bytes of the
  // callers' 40-byte prefix buffers.
  const int32_t n = v->descriptor->nameLength < 0 ? 0 : v->descriptor->nameLength > 32 ? 32 : v->descriptor->nameLength;
  *text = v->descriptor->name;
  return GetTrimmedLength(v->descriptor->name, n);
}

void LevelLabels(LabelWriter* w, const VariableRecord* v, const char* prefix, int64_t prefixLength) {
  const auto* tables = static_cast<const LevelTables*>(v->levels);
  for (uint32_t l = 0; tables != nullptr && l < tables->levelCount; ++l) {
    w->Add(prefix, prefixLength, tables->texts[l], GetTrimmedLength(tables->texts[l], tables->width));
  }
}

}  // namespace

int32_t NameConstructedEffectColumns(ModelDescription* md, ConstructedEffect* ce, HostAllocator* allocator) {
  if (ce->effectType == ConstructedMultimember || ce->effectType == ConstructedPolynomial) return RcSuccess;
  // These records get null arrays and still return success, so code that reads labels has to allow
  // for null.
  if (ce->sharesColumns || (ce->splineDetails != nullptr && ce->splineDetails->split)) {
    ce->labels = nullptr;
    ce->labelLengths = nullptr;
    ce->maxLabelLength = 0;
    return RcSuccess;
  }
  LabelWriter w{ce, allocator, 0, true};
  const int64_t n = ce->columnCount > 0 ? ce->columnCount : 1;
  ce->labels = static_cast<char**>(TakeBlock(allocator, 8 * n, &w.ok));
  ce->labelLengths = static_cast<uint32_t*>(TakeBlock(allocator, 4 * n, &w.ok));
  ce->maxLabelLength = 0;
  if (!w.ok) return RcNoMemory;
  const char* name = nullptr;
  switch (ce->effectType) {
    case ConstructedCollection:
      // Covariates come before class levels: covariates a and b with a class variable c of levels
      // 1 and 2 give a, b, c:1, c:2.
      for (uint32_t i = 0; i < ce->covariateCount; ++i) {
        const int64_t length = NameOf(&md->covariates[ce->covariateIndexes[i]], &name);
        w.Add(name, length, nullptr, 0);
      }
      for (uint32_t i = 0; i < ce->classVarCount; ++i) {
        const VariableRecord* v = &md->classVars[ce->classVarIndexes[i]];
        char prefix[40];
        const int64_t length = NameOf(v, &name);
        std::memcpy(prefix, name, static_cast<size_t>(length));
        prefix[length] = ':';
        LevelLabels(&w, v, prefix, length + 1);
      }
      break;
    case ConstructedSpline:
      for (uint32_t v = 0; v < ce->covariateCount; ++v) {
        char prefix[40];
        int64_t length = 0;
        // With one covariate the prefix stays empty and the labels are 1, 2, 3; with x and z and
        // three columns each they run x:1, x:2, x:3, z:1, z:2, z:3.
        if (ce->covariateCount > 1) {
          length = NameOf(&md->covariates[ce->covariateIndexes[v]], &name);
          std::memcpy(prefix, name, static_cast<size_t>(length));
          prefix[length++] = ':';
        }
        for (int32_t i = 1; i <= ce->splineDetails->columnsPerVariable; ++i) {
          char digits[24];
          w.Add(prefix, length, digits, FormatDecimal(i, digits));
        }
      }
      break;
    case ConstructedLag:
      // The null prefix is not read, because Add copies a part only when its length is above zero.
      LevelLabels(&w, &md->classVars[ce->lagDetails->laggedVar], nullptr, 0);
      break;
    default:
      break;
  }
  return w.ok ? RcSuccess : RcNoMemory;
}
