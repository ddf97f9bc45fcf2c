// The model description that the design, item, replicate and column-name
// tests build by hand over a data set of the stand-in host, as the MODEL
// statement's builder would leave it: the analysis, weight, classification
// and covariate records with their own copies of the variables'
// descriptors, the intercept and the model effects, and a design context
// over the data set's reader.
//
// The records live in arrays of fixed size inside the fixture, so that a
// test may keep pointers and references to them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "design/design_context.h"
#include "host/module_access.h"
#include "model/model_description.h"

namespace test_support {

// A model effect by the names of its variables; an empty name leaves the
// effect without one.
struct EffectSpec {
  std::string name;
  std::vector<std::string> covariates = {};
  std::vector<std::string> crossed = {};
  std::vector<std::string> nested = {};
};

struct ModelSpec {
  std::vector<std::string> responses = {"y"};
  std::vector<std::string> weights = {};
  std::vector<std::string> classes = {};
  // Formatted widths of the classification variables in list order; a
  // variable without one takes a character variable's length, 12 for a
  // number.
  std::vector<uint32_t> classWidths = {};
  std::vector<std::string> covariates = {};
  bool intercept = true;
  std::string interceptName = {};  // empty: no name
  std::vector<EffectSpec> effects = {};  // after the intercept
};

class ModelFixture {
 public:
  static constexpr int kMaxVariables = 16;
  static constexpr int kMaxEffects = 16;

  // Builds the description of `spec` over the data set of `reader`; the
  // pass allocator may be null. Every name must be a variable of the data
  // set, and each effect's names must be listed in `spec`.
  void Build(HostReader* reader, const ModelSpec& spec, HostAllocator* passAllocator) {
    const HostDataSetLibVector* lib = DataSetLib();
    variableCount = 0;
    while (variableCount < kMaxVariables && lib->GetVarInfo(reader, variableCount + 1) != nullptr) {
      descriptors[variableCount] = *lib->GetVarInfo(reader, variableCount + 1);
      ++variableCount;
    }
    Describe(reader, spec.responses, responses, responseDescriptors);
    Describe(reader, spec.weights, weights, weightDescriptors);
    Describe(reader, spec.classes, classVars, classDescriptors);
    Describe(reader, spec.covariates, covariates, covariateDescriptors);
    for (size_t k = 0; k < spec.classes.size(); ++k) {
      VariableRecord& v = classVars[k];
      v.formattedWidth = k < spec.classWidths.size()           ? spec.classWidths[k]
                         : v.descriptor->type == HostCharacter ? static_cast<uint32_t>(v.descriptor->length)
                                                               : 12u;
      v.orderLetter = 'U';
      v.referenceIndex = -2;
      v.reservedA = v.reservedB = -1;
    }

    int32_t e = 0;
    if (spec.intercept) {
      names_[0] = spec.interceptName;
      effects[0].name = names_[0].empty() ? nullptr : names_[0].data();
      e = 1;
    }
    for (const EffectSpec& s : spec.effects) {
      ModelEffect& m = effects[e];
      names_[e] = s.name;
      m.name = names_[e].empty() ? nullptr : names_[e].data();
      codes_[e].clear();
      lists_[e].clear();
      for (const std::string& c : s.covariates) codes_[e].push_back(Position(spec.covariates, c));
      for (const std::string& c : s.crossed) lists_[e].push_back(Position(spec.classes, c));
      for (const std::string& c : s.nested) lists_[e].push_back(Position(spec.classes, c));
      m.covariateCount = static_cast<uint32_t>(codes_[e].size());
      m.covariateCodes = codes_[e].data();
      m.crossedCount = static_cast<uint32_t>(s.crossed.size());
      m.nestedCount = static_cast<uint32_t>(s.nested.size());
      m.classVarTotal = m.crossedCount + m.nestedCount;
      m.classVarList = m.crossedVars = lists_[e].data();
      if (m.nestedCount > 0) m.nestedVars = lists_[e].data() + m.crossedCount;
      ++e;
    }

    md.classVarCount = static_cast<uint32_t>(spec.classes.size());
    md.classVars = classVars;
    md.covariateCount = static_cast<uint32_t>(spec.covariates.size());
    md.covariates = covariates;
    md.orderCode = 'M';
    md.modelFlags = ModelNoStandardize;
    md.modelEffectCount = static_cast<uint32_t>(e);
    md.modelEffects = e > 0 ? effects : nullptr;
    md.effectState = states;
    environment.inputData = reader;
    environment.passAllocator = passAllocator;
    dc.environment = &environment;
    dc.modelDescription = &md;
    dc.analysisVarCount = static_cast<uint32_t>(spec.responses.size());
    dc.analysisVars = spec.responses.empty() ? nullptr : responses;
    dc.weightVars = spec.weights.empty() ? nullptr : weights;
    dc.weightVarCount = static_cast<int32_t>(spec.weights.size());
  }

  // The data set's descriptors by number (variable n at n - 1).
  HostVariableDescriptor descriptors[kMaxVariables]{};
  int32_t variableCount = 0;
  HostVariableDescriptor responseDescriptors[kMaxVariables]{}, weightDescriptors[kMaxVariables]{},
      classDescriptors[kMaxVariables]{}, covariateDescriptors[kMaxVariables]{};
  VariableRecord responses[kMaxVariables]{}, weights[kMaxVariables]{}, classVars[kMaxVariables]{},
      covariates[kMaxVariables]{};
  ModelEffect effects[kMaxEffects]{};
  EffectRowState states[kMaxEffects]{};
  ModelDescription md{};
  DesignEnvironment environment{};
  DesignContext dc{};

 private:
  static void Describe(HostReader* reader, const std::vector<std::string>& names, VariableRecord* records,
                       HostVariableDescriptor* copies) {
    const HostDataSetLibVector* lib = DataSetLib();
    for (size_t k = 0; k < names.size(); ++k) {
      const int32_t number = lib->DsFindVar(reader, names[k].data(), static_cast<int32_t>(names[k].size()));
      EXPECT_GT(number, 0) << names[k] << " is not in the data set";
      const HostVariableDescriptor* d = number > 0 ? lib->GetVarInfo(reader, number) : nullptr;
      copies[k] = d != nullptr ? *d : HostVariableDescriptor{};
      records[k].descriptor = &copies[k];
    }
  }
  static int32_t Position(const std::vector<std::string>& list, const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] == name) return static_cast<int32_t>(i);
    }
    ADD_FAILURE() << name << " is not listed";
    return 0;
  }

  std::string names_[kMaxEffects];
  std::vector<int32_t> codes_[kMaxEffects], lists_[kMaxEffects];
};

}  // namespace test_support
