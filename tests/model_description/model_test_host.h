// A small host for the model-description tests: a data set of named
// variables, the step's PROC and MODEL records, the effect parser's state,
// a main allocator that can be made to fail, the stand-in host's sweep, and
// a message library that keeps what it is given.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host/host_root.h"
#include "host/host_services.h"
#include "host/statement_records.h"
#include "model/effect_parser.h"
#include "model/effects.h"
#include "model/model_description.h"

struct StepEnded {
  int32_t code;
};

struct HostMessage {
  int32_t group;
  int32_t number;
  std::vector<std::string> args;  // texts as given, numbers in decimal
};

// One variable of the test data set, numbered from 1 in list order.
struct TestVariable {
  const char* name;
  int32_t type;         // HostNumeric or HostCharacter
  int32_t length;
  int32_t formatWidth;  // 0: no format
};

class ModelHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The data set's variables; replaces the default set.
  void SetVariables(std::initializer_list<TestVariable> variables);
  // Number of the named variable (1-based), 0 when there is none.
  int32_t Number(const char* name) const;

  // The step's list 1 (continuous variables) and list 2 (CLASS), by name.
  void SetContinuousList(std::initializer_list<const char*> names);
  void SetClassList(std::initializer_list<const char*> names);
  // List 1 with these variable numbers as they stand.
  void SetContinuousNumbers(const std::vector<int32_t>& numbers);

  // A parse-time effect with these codes (each list already in code order)
  // and label.
  Effect* MakeEffect(const char* label, std::initializer_list<int32_t> continuous,
                     std::initializer_list<int32_t> crossed, std::initializer_list<int32_t> nesting = {});
  // The MODEL statement's effect list.
  void SetModelEffects(const std::vector<Effect*>& effects);

  // Builds md (truncateLength as given) from the step's lists and the MODEL
  // effects.
  int32_t Build(ModelDescription* md, int32_t noIntercept = 0, int32_t truncateLength = -1);

  std::vector<HostMessage> Messages() const;

 public:
  static int64_t allocationsBeforeFailure;  // -1: never fail
  static int64_t liveBlocks;
  static std::vector<int64_t> noMemoryReports;
  static int32_t formatStatus;               // what LoadVarFormats returns
  static std::vector<int32_t> formatRequests;  // the numbers LoadVarFormats was given

  void* dataSet() { return &variables_; }
  EffectParseState parser{};

 private:
  std::vector<HostVariableDescriptor> variables_;
  std::vector<std::unique_ptr<Effect>> effects_;
  std::vector<std::unique_ptr<std::vector<int32_t>>> codeArrays_;
  std::vector<std::unique_ptr<std::string>> labels_;
  std::vector<int32_t> continuousList_;
  std::vector<int32_t> classList_;
  std::vector<Effect*> modelEffects_;
  OptionEntry procOptions_[OptionBlockEntries]{};
  OptionEntry modelOptions_[OptionBlockEntries]{};
  StatementRecord procRecord_{};
  StatementRecord modelRecord_{};
  ProcedureState state_{};
  HostProcInstance instance_{};
  HostTask task_{};
  std::vector<void*> libraries_;
  std::vector<uint8_t> used_;
  uint8_t upcase_[256]{};
  HostRootRecord root_{};
  HostProcLibVector proc_{};
  HostDataSetLibVector dataSetLib_{};
  HostAllocatorSlots slots_{};
  HostAllocator main_{};
};

// The codes of list-1 and list-2 positions are the positions themselves;
// the constructed effect of EFFECT statement k is this code.
inline int32_t ConstructedCode(int32_t k) { return FirstConstructedCode - k; }
