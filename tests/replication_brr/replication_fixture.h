// A replication design over a CSV data set of the stand-in host, made by the
// set-up from a PROC statement record filled by hand as the parser would
// fill it, and the helpers that run its replicate source and read back
// what each replicate holds.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "design/design_context.h"
#include "design/levelization.h"
#include "host/module_access.h"
#include "host/statement_records.h"
#include "replication/replicate_records.h"
#include "replication/replicate_units.h"
#include "replication/replication_setup.h"
#include "tests/support/design_fixture.h"

class ReplicationFixture : public DesignHostTest {
 protected:
  // Option entries of this procedure's PROC statement record.
  static constexpr int32_t kVarMethodFlag = 15, kFayFlag = 10, kDebugFlag = 13, kPrinthFlag = 14;
  static constexpr int32_t kVarMethodEntry = 25, kRepsEntry = 19, kHadamardEntry = 20, kFayEntry = 21;
  static constexpr int32_t kWeightEntry = 12, kStrataEntry = 10, kClusterEntry = 11, kOutWeightsEntry = 29;

  void SetUp() override {
    DesignHostTest::SetUp();
    pool_ = Pool();
    record_.options = options_;
  }
  void TearDown() override {
    for (DesignContext* dc : {design_.strataReader, design_.clusterReader, design_.designReader}) {
      FreeDesignContext(dc, FreeCallbacks | FreeBindings);
    }
    if (pool_ != nullptr) HostPoolDestroy(pool_);
    DesignHostTest::TearDown();
  }

  // A fresh design, statement record and log for the next case of a test.
  void Restart() {
    TearDown();
    design_ = ReplicationDesign{};
    record_ = StatementRecord{};
    std::memset(options_, 0, sizeof options_);
    record_.options = options_;
    lists_.clear();
    host_.clearStepLog();
    SetUp();
  }

  void Flag(int32_t n) { SetStatementFlag(&record_, n); }
  void Method(double code) {
    Flag(kVarMethodFlag);
    options_[kVarMethodEntry].kind = OptionChoice;
    options_[kVarMethodEntry].number = code;
  }
  void Number(int32_t entry, double value) {
    options_[entry].kind = OptionNumber;
    options_[entry].number = value;
  }
  void Vars(int32_t entry, std::vector<int32_t> numbers) {
    lists_.push_back(std::move(numbers));
    options_[entry].kind = OptionVariableList;
    options_[entry].list.count = static_cast<int32_t>(lists_.back().size());
    options_[entry].data = lists_.back().data();
  }
  void DataSetOption(int32_t entry, void* dataSet) {
    options_[entry].kind = OptionDataSet;
    options_[entry].dataSet = dataSet;
  }
  // The set-up on `input` (ORDER=FORMATTED, no MISSING).
  int32_t SetUpDesign(HostReader* input) {
    input_ = input;
    return SetUpReplicationDesign(&design_, &record_, input, pool_, ProcedureTalvorn, 'M', 0);
  }
  // The record layout with the given numeric and class variable numbers.
  int32_t Layout(std::vector<int32_t> numeric, std::vector<int32_t> classes) {
    return LayoutUtilityRecord(&design_, pool_, numeric.data(), classes.data(), static_cast<int32_t>(numeric.size()),
                               static_cast<int32_t>(classes.size()));
  }
  // One used observation as the replicate source delivered it.
  struct SourceRow {
    std::vector<double> record;      // recordBuffer
    int32_t unit;                    // currentUnit
    std::vector<double> repWeights;  // repWeightValues, with replicate weights
  };
  // The units, one source pass over a design context that only carries the
  // design (as the model's does during the pass) and the checks after it.
  // The first code above 0 of the three steps.
  int32_t RunSource(std::vector<SourceRow>* rows) {
    rows->clear();
    int32_t code = PrepareReplicateUnits(&design_, pool_);
    if (code != 0) return code;
    DesignContext model{};
    model.callerData = &design_;
    const size_t fields = static_cast<size_t>(ReplicateRecordBytes(&design_) / 8);
    if (RewindReplicateSource(&model) == 0) {
      while (NextReplicateSourceRecord(&model) != 0) {
        SourceRow row{std::vector<double>(design_.recordBuffer, design_.recordBuffer + fields), design_.currentUnit, {}};
        if (design_.repWeights) {
          row.repWeights.assign(design_.repWeightValues, design_.repWeightValues + design_.replicateCount);
        }
        rows->push_back(row);
      }
    }
    if (design_.sourceStatus != 0) return design_.sourceStatus;
    return FinishReplicateUnits(&design_);
  }
  // The records replicate r keeps, in input order, with the replicate
  // weight in field `weightField`: what its utility file held.
  std::vector<std::vector<double>> ReplicateRecords(const std::vector<SourceRow>& rows, int32_t r,
                                                    int32_t weightField) const {
    std::vector<std::vector<double>> out;
    for (const SourceRow& row : rows) {
      std::vector<double> record = row.record;
      if (design_.repWeights) {
        record[static_cast<size_t>(weightField)] = row.repWeights[static_cast<size_t>(r)];
      } else {
        const double factor = ReplicateFactor(&design_, r, row.unit);
        if (factor == 0.0) continue;
        record[static_cast<size_t>(weightField)] *= factor;
      }
      out.push_back(record);
    }
    return out;
  }
  int Count(int32_t group, int32_t number) const {
    int n = 0;
    for (const auto& line : host_.stepLog()) n += line.group == group && line.number == number;
    return n;
  }
  const qax::LogLine* Line(int32_t group, int32_t number) const {
    for (const auto& line : host_.stepLog()) {
      if (line.group == group && line.number == number) return &line;
    }
    return nullptr;
  }

  HostAllocator* pool_ = nullptr;
  HostReader* input_ = nullptr;
  ReplicationDesign design_{};
  StatementRecord record_{};
  OptionEntry options_[OptionBlockEntries]{};
  std::vector<std::vector<int32_t>> lists_;
};
