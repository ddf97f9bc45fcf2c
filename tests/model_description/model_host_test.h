// The model-description tests' host: the shared test host with its messages
// recorded, a data set of named variables written for the test, the step's
// PROC and MODEL records and the effect parser's state, and a format
// request that the test can watch and make fail.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host/statement_records.h"
#include "model/effect_parser.h"
#include "model/effects.h"
#include "model/model_description.h"
#include "tests/support/hosted_test.h"

// One variable of the test data set, numbered from 1 in list order.
struct TestVariable {
  const char* name;
  int32_t type;  // HostNumeric or HostCharacter
  int32_t length;       // a character variable's; a number's is 8
  int32_t formatWidth;  // 0: no format
};

class ModelHostTest : public HostedTest {
 protected:
  void SetUp() override {
    HostedTest::SetUp();
    RecordMessages();
    formatStatus = 0;
    formatRequests.clear();
    Override<HostDataSetLibVector>(HostDataSetLib)->LoadVarFormats = &LoadVarFormats;

    effects_.clear();
    codeArrays_.clear();
    labels_.clear();
    continuousList_.clear();
    classList_.clear();
    modelEffects_.clear();
    std::memset(procOptions_, 0, sizeof procOptions_);
    std::memset(modelOptions_, 0, sizeof modelOptions_);
    procRecord_ = StatementRecord{};
    modelRecord_ = StatementRecord{};
    procRecord_.options = procOptions_;
    std::memset(procRecord_.name, ' ', sizeof procRecord_.name);
    std::memcpy(procRecord_.name, "TALVORN", 7);
    procRecord_.next = &modelRecord_;
    modelRecord_.options = modelOptions_;
    std::memset(modelRecord_.name, ' ', sizeof modelRecord_.name);
    std::memcpy(modelRecord_.name, "MODEL", 5);
    parser = EffectParseState{};
    parser.maxNameLength = 40;
    parser.defaultList = 1;
    state_ = ProcedureState{};
    state_.firstStatement = &procRecord_;
    state_.effectParse = &parser;
    host_.root()->mainTask->procInstance->procedureState = &state_;

    SetVariables({{"y", HostNumeric, 8, 0},
                  {"x", HostNumeric, 8, 0},
                  {"z", HostNumeric, 8, 0},
                  {"A", HostCharacter, 3, 0},
                  {"B", HostNumeric, 8, 5},
                  {"C", HostNumeric, 8, 0},
                  {"D", HostCharacter, 10, 0},
                  {"E", HostCharacter, 4, 0}});
  }

  // Every message the module gave is in the host's catalog with arguments
  // of the kinds the entry names.
  void TearDown() override {
    EXPECT_EQ(CatalogFaults(), std::vector<std::string>{});
    HostedTest::TearDown();
  }

  // The data set's variables; replaces the default set.
  void SetVariables(std::initializer_list<TestVariable> variables) {
    std::string header, row;
    for (const TestVariable& v : variables) {
      header.append(header.empty() ? "" : ",").append(v.name);
      row.append(row.empty() ? "" : ",").append(v.type == HostNumeric ? std::string("1") : std::string(v.length, 'a'));
    }
    const std::string name = "model" + std::to_string(++dataSets_);
    std::ofstream(WorkFolder() / (name + ".csv")) << header << "\n" << row << "\n";
    // CSV variables carry no formats: the widths go onto the data set as read.
    std::string error;
    std::shared_ptr<qax::DataSet> read = host_.libraries().open(name, &error);
    ASSERT_NE(read, nullptr) << error;
    size_t k = 0;
    for (const TestVariable& v : variables) read->variables[k++].formatWidth = v.formatWidth;
    dataSet_ = static_cast<HostReader*>(qax::OpenDataSetHandle(host_, name, &error));
    ASSERT_NE(dataSet_, nullptr) << error;
  }
  // Number of the named variable (1-based), 0 when there is none.
  int32_t Number(const char* name) const {
    for (int32_t n = 1;; ++n) {
      const HostVariableDescriptor* d = Real<HostDataSetLibVector>(HostDataSetLib)->GetVarInfo(dataSet_, n);
      if (d == nullptr) return 0;
      if (static_cast<size_t>(d->nameLength) == std::strlen(name) && std::memcmp(d->name, name, std::strlen(name)) == 0) {
        return n;
      }
    }
  }

  // The step's list 1 (continuous variables) and list 2 (CLASS), by name.
  void SetContinuousList(std::initializer_list<const char*> names) {
    std::vector<int32_t> numbers;
    for (const char* n : names) numbers.push_back(Number(n));
    SetList(&procOptions_[ContinuousList], &continuousList_, numbers);
  }
  void SetClassList(std::initializer_list<const char*> names) {
    std::vector<int32_t> numbers;
    for (const char* n : names) numbers.push_back(Number(n));
    SetList(&procOptions_[ClassificationList], &classList_, numbers);
  }
  // List 1 with these variable numbers as they stand.
  void SetContinuousNumbers(const std::vector<int32_t>& numbers) {
    SetList(&procOptions_[ContinuousList], &continuousList_, numbers);
  }

  // A parse-time effect with these codes (each list already in code order)
  // and label.
  Effect* MakeEffect(const char* label, std::initializer_list<int32_t> continuous,
                     std::initializer_list<int32_t> crossed, std::initializer_list<int32_t> nesting = {}) {
    auto effect = std::make_unique<Effect>();
    auto fill = [this](CodeList* list, std::initializer_list<int32_t> codes) {
      if (codes.size() == 0) return;
      codeArrays_.push_back(std::make_unique<std::vector<int32_t>>(codes));
      list->codes = codeArrays_.back()->data();
      list->count = static_cast<int32_t>(codes.size());
      list->capacity = list->count;
    };
    fill(&effect->continuous, continuous);
    fill(&effect->crossed, crossed);
    fill(&effect->nesting, nesting);
    labels_.push_back(std::make_unique<std::string>(label));
    effect->name = labels_.back()->data();
    effect->nameLength = static_cast<int32_t>(std::strlen(label));
    effects_.push_back(std::move(effect));
    return effects_.back().get();
  }
  // The MODEL statement's effect list.
  void SetModelEffects(const std::vector<Effect*>& effects) {
    modelEffects_ = effects;
    OptionEntry& e = modelOptions_[1];
    e.kind = OptionEffectList;
    e.list.count = static_cast<int32_t>(modelEffects_.size());
    e.list.capacity = e.list.count;
    e.data = modelEffects_.data();
  }

  // Builds md (truncateLength as given) from the step's lists and the MODEL
  // effects.
  int32_t Build(ModelDescription* md, int32_t noIntercept = 0, int32_t truncateLength = -1) {
    md->truncateLength = truncateLength;
    return BuildModelDescription(md, dataSet(), ContinuousList, ClassificationList, &modelRecord_, 1, noIntercept, 0);
  }

  std::vector<HostMessage> Messages() { return messages(); }
  int64_t LiveBlocks() { return host_.memory().liveBlocks(); }
  void* dataSet() const { return dataSet_; }

  // What the format request answers (the host's own answer when 0), and
  // the variable numbers it was given.
  static inline int32_t formatStatus = 0;
  static inline std::vector<int32_t> formatRequests;
  EffectParseState parser{};

 private:
  static int32_t LoadVarFormats(void* dataSet, int32_t kind, const int32_t* numbers, int32_t count) {
    EXPECT_EQ(kind, 'F');
    for (int32_t i = 0; i < count; ++i) formatRequests.push_back(numbers[i]);
    if (formatStatus != 0) return formatStatus;
    return qax::QaxDataSetLibVector()->LoadVarFormats(dataSet, kind, numbers, count);
  }
  static void SetList(OptionEntry* entry, std::vector<int32_t>* storage, const std::vector<int32_t>& numbers) {
    *storage = numbers;
    entry->kind = OptionVariableList;
    entry->list.count = static_cast<int32_t>(storage->size());
    entry->list.capacity = entry->list.count;
    entry->data = storage->data();
  }

  HostReader* dataSet_ = nullptr;
  int32_t dataSets_ = 0;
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
};

// The codes of list-1 and list-2 positions are the positions themselves;
// the constructed effect of EFFECT statement k is this code.
inline int32_t ConstructedCode(int32_t k) { return FirstConstructedCode - k; }
