// The design tests' host: the shared test host, whose data sets are CSV
// files written into the test's WORK folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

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
  HostAllocator* Pool() { return HostPoolCreate(1024, 0x1006); }
  int CountLog(const std::string& level) const {
    int n = 0;
    for (const auto& line : host_.stepLog()) n += line.level == level ? 1 : 0;
    return n;
  }
};
