// A procedure context over the stand-in host for the summary tables: the
// root object and output manager made as the driver makes them, a work
// pool, and classification variables with hand-made level tables.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "design/design_context.h"
#include "design/level_tables.h"
#include "common/design_holders.h"
#include "common/output_objects.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "qax/host.h"
#include "tables/result_tables.h"

// One classification variable: its descriptor and level tables. Numeric
// variables have raw values; every variable has its formatted level texts.
struct TestVariable {
  HostVariableDescriptor descriptor{};
  LevelTables levels{};
  // Owns the characters that texts points into. It is filled completely before any pointer is
  // taken, because growing the vector can move the strings and leave those pointers dangling.
  std::vector<std::string> paddedTexts;
  std::vector<char*> texts;
  std::vector<LevelRawEntry> raw;
};

// SetUp prepares the context, MakeVariable and MakeDescription build inputs whose storage stays in
// the fixture, and MakeStrata combines both and hooks the result into ctx_. The raw pointers
// handed out stay valid until the fixture is destroyed.
class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fit_ = &ctx_.fits.sample.record;
    host_.setEcho(false);
    HostRoot = host_.root();
    ASSERT_EQ(ObjectLib()->ObjCreateRoot(&ctx_.rootObject, 0), 0);
    // The create call writes the new object here through the AttrOutSlot attribute; it reaches
    // ctx_ only after the call has returned 0.
    void* manager = nullptr;
    ObjectAttribute create[4] = {AttrText(143, "vantry", 6), AttrText(146, "manager", 7), AttrOutSlot(144, &manager),
                                 AttrInt(383, 624)};
    ASSERT_EQ(InvokeMethod(ctx_.rootObject, nullptr, MethodCreateObject, 4, create), 0);
    ctx_.outputManager = manager;
    ctx_.workPool = HostPoolCreate(4096, AllocRealloc);
    ctx_.responseName = StringLib()->StrFromText("api00", 5);
    ctx_.modelOptions = &options_;
    ctx_.varianceMethod = VarianceTaylor;
    // Taken last, so the baseline already includes the root object and the output manager; a test
    // can subtract it to count only what it created itself.
    baseObjects_ = host_.output().liveObjects();
  }
  void TearDown() override {
    HostPoolDestroy(ctx_.workPool);
    // Cleared after the pool is gone, so the global does not keep pointing into host_, which dies
    // with the fixture.
    HostRoot = nullptr;
  }

  const std::vector<qax::PublishedObject>& Published() { return host_.output().published(); }

  // A variable with these level texts (formatted width `width`); numeric
  // when `numbers` is given.
  VariableRecord MakeVariable(const std::string& name, const std::string& label, int32_t number,
                              const std::vector<std::string>& levels, uint32_t width,
                              const std::vector<double>& numbers = {}) {
    // The returned record points into this element. A deque keeps references to its elements valid
    // when more are appended at the end, so earlier records survive later calls.
    TestVariable& v = variables_.emplace_back();
    // Names and labels are blank-padded with a separate length, not null-terminated. The copies
    // are unchecked, so both must fit their descriptor fields.
    std::memset(v.descriptor.name, ' ', sizeof v.descriptor.name);
    std::memcpy(v.descriptor.name, name.data(), name.size());
    v.descriptor.nameLength = static_cast<int32_t>(name.size());
    std::memset(v.descriptor.label, ' ', sizeof v.descriptor.label);
    std::memcpy(v.descriptor.label, label.data(), label.size());
    v.descriptor.labelLength = static_cast<int32_t>(label.size());
    std::memset(v.descriptor.formatName, ' ', sizeof v.descriptor.formatName);
    // An empty numbers list makes the variable character with the formatted width as its length;
    // otherwise it is numeric, stored as an 8-byte double.
    v.descriptor.type = numbers.empty() ? HostCharacter : HostNumeric;
    v.descriptor.length = numbers.empty() ? static_cast<int32_t>(width) : 8;
    v.descriptor.number = number;
    // With width 4, "S1" becomes "S1" plus two blanks. No text may be longer than width, since the
    // unsigned subtraction would wrap to a huge count.
    for (const std::string& t : levels) v.paddedTexts.push_back(t + std::string(width - t.size(), ' '));
    for (std::string& t : v.paddedTexts) v.texts.push_back(t.data());
    for (size_t k = 0; k < levels.size(); ++k) {
      LevelRawEntry e{};
      // A non-empty numbers list needs one entry per level, in the same order as the texts.
      if (!numbers.empty()) e.number = numbers[k];
      v.raw.push_back(e);
    }
    v.levels.levelCount = static_cast<uint32_t>(levels.size());
    v.levels.width = width;
    v.levels.texts = v.texts.data();
    v.levels.raw = v.raw.data();
    VariableRecord record{};
    record.descriptor = &v.descriptor;
    record.levelCount = v.levels.levelCount;
    record.levels = &v.levels;
    record.formattedWidth = width;
    return record;
  }

  // A description whose effect `e` crosses the variables listed in
  // terms[e], with the observed combinations rows[e] (level indexes).
  ModelDescription* MakeDescription(std::vector<VariableRecord> vars, const std::vector<std::vector<int32_t>>& terms,
                                    const std::vector<std::vector<std::vector<int32_t>>>& rows) {
    Description& d = descriptions_.emplace_back();
    d.vars = std::move(vars);
    // The outer vectors get their final size before the loop stores addresses of their contents in
    // the effects.
    d.lists.resize(terms.size());
    d.combinations.resize(terms.size());
    d.effects.resize(terms.size());
    uint32_t widest = 0;
    for (const VariableRecord& v : d.vars) widest = v.formattedWidth > widest ? v.formattedWidth : widest;
    for (size_t e = 0; e < terms.size(); ++e) {
      d.lists[e] = terms[e];
      // Flattens the rows one after another: {{0, 1}, {1, 0}} becomes 0, 1, 1, 0, read back with
      // stride 2. Each row therefore needs exactly one level index per variable of the term.
      for (const auto& row : rows[e]) d.combinations[e].insert(d.combinations[e].end(), row.begin(), row.end());
      ModelEffect& effect = d.effects[e];
      effect.crossedCount = static_cast<uint32_t>(terms[e].size());
      effect.classVarTotal = effect.crossedCount;
      effect.crossedVars = d.lists[e].data();
      // Both lists share one array and both counts are equal, so these effects only cross
      // variables and nest none.
      effect.classVarList = d.lists[e].data();
      effect.combinationRows = static_cast<uint32_t>(rows[e].size());
      effect.stride = effect.classVarTotal;
      effect.observedCombinations = d.combinations[e].data();
    }
    d.md.classVarCount = static_cast<uint32_t>(d.vars.size());
    d.md.classVars = d.vars.data();
    d.md.modelEffectCount = static_cast<uint32_t>(d.effects.size());
    d.md.modelEffects = d.effects.data();
    d.md.widestFormattedWidth = widest;
    d.design.modelDescription = &d.md;
    return &d.md;
  }
  DesignContext* DesignOf(ModelDescription* md) {
    for (Description& d : descriptions_) {
      // Matches by address, so only a pointer returned by MakeDescription of this fixture finds
      // its design.
      if (&d.md == md) return &d.design;
    }
    return nullptr;
  }

  // STRATA on one character variable "stype" with H levels S1, S2, ...
  // (stratum h has level h - 1), and per-stratum arrays of H + 1 slots.
  void MakeStrata(int32_t h) {
    std::vector<std::string> texts;
    std::vector<std::vector<int32_t>> rows;
    for (int32_t k = 0; k < h; ++k) {
      // For h = 3 the texts are S1, S2, S3 and the rows {0}, {1}, {2}. The width of 4 used below
      // limits h to 999.
      texts.push_back(std::string("S").append(std::to_string(k + 1)));
      rows.push_back({k});
    }
    ModelDescription* md = MakeDescription({MakeVariable("stype", "", 4, texts, 4)}, {{0}}, {rows});
    strata_.levelCount = h;
    strata_.strataGiven = 1;
    strata_.usableStrata = h;
    strata_.design = DesignOf(md);
    remap_.assign(h + 1, 0);
    // The identity map: for h = 2 it holds 0, 1, 2, so each stratum keeps its own number.
    for (int32_t k = 0; k <= h; ++k) remap_[k] = k;
    strata_.remap = remap_.data();
    counts_.assign(h + 1, 0);
    units_.assign(h + 1, 0);
    population_.assign(h + 1, 0);
    rates_.assign(h + 1, 0);
    ctx_.strataDesign = &strata_;
    // The context sees the vectors' own storage, so a test sets values by writing elements in
    // place; resizing a vector would invalidate these pointers.
    ctx_.stratumCounts = counts_.data();
    ctx_.stratumUnits = units_.data();
    ctx_.stratumPopulation = population_.data();
    ctx_.stratumRates = rates_.data();
  }

  // md, design and effects point into this same object, so a copy would still refer to the
  // original's storage.
  struct Description {
    ModelDescription md{};
    DesignContext design{};
    std::vector<VariableRecord> vars;
    std::vector<ModelEffect> effects;
    std::vector<std::vector<int32_t>> lists;
    std::vector<std::vector<int32_t>> combinations;
  };

  // Declared first and so destroyed last, after the context and the tables that refer to it.
  qax::Host host_;
  ProcedureContext ctx_{};
  FitRecord* fit_ = nullptr;
  std::deque<Description> descriptions_;
  StrataDesign strata_{};
  std::vector<int32_t> remap_, counts_, units_;
  std::vector<double> population_, rates_;
  ModelOptions options_{};
  std::deque<TestVariable> variables_;
  int32_t baseObjects_ = 0;
};

// The standard missing value as the host keeps it.
inline bool IsStandardMissing(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // The pattern is a NaN, which compares unequal even to itself, so the bits are compared; a NaN
  // with any other payload gives false.
  return bits == 0xFFFFD10000000000ull;
}
