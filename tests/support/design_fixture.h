// The host of the tests that levelize a design (design, column names,
// constructed effects, item cache, fit statistics, replication, threaded
// levelization): the shared test host, whose data sets are CSV files written
// into the test's WORK folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "design/design_context.h"
#include "design/levelization.h"
#include "host/module_access.h"
#include "tests/support/hosted_test.h"

class DesignHostTest : public HostedTest {
 protected:
  // WORK is defined from the start, for the output data sets.
  void SetUp() override {
    HostedTest::SetUp();
    WorkFolder();
  }
  // Writes a CSV data set and opens a reader on it.
  HostReader* Open(const std::string& name, const std::string& text) { return OpenDataSet(name, text); }
  HostAllocator* Pool() { return HostPoolCreate(1024, AllocRealloc); }
  int CountLog(const std::string& level) const {
    int n = 0;
    for (const auto& line : host_.stepLog()) n += line.level == level ? 1 : 0;
    return n;
  }
  // zlev of `dc` with allocation n failing, for n = 0, 1, ... until a run
  // gets all it asks for, at most `runs` runs. Each run starts from the
  // context released with `release` (FreeDesignContext's flags) and a new
  // pass pool. A run that meets the shortage must end as out of memory
  // (ZlevNoMemory, or the step ended with 1016) with an ERROR in the log.
  // The last run's result: ZlevDone when the memory sufficed at last.
  int32_t LevelizeUnderEveryShortage(DesignContext* dc, uint32_t release, int64_t runs = 400) {
    int32_t result = -1;
    for (int64_t n = 0; n < runs && result != ZlevDone; ++n) {
      FreeDesignContext(dc, release);
      dc->environment->passAllocator = Pool();
      host_.clearStepLog();
      host_.memory().failAfter(n);
      try {
        result = zlev(dc);
      } catch (const qax::EndProcedureSignal& end) {
        result = end.code == RcNoMemory ? ZlevNoMemory : -2;
      }
      host_.memory().failAfter(-1);
      if (result != ZlevDone && result != ZlevNoMemory) {
        ADD_FAILURE() << "after " << n << " allocations: " << result;
        break;
      }
      if (result == ZlevNoMemory) {
        EXPECT_GE(CountLog("ERROR"), 1) << n;
      }
    }
    return result;
  }
};
