// The design tests' host: the shared test host, whose data sets are CSV
// files written into a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/module_access.h"
#include "qax/dataset_services.h"
#include "qax/host.h"
#include "tests/support/hosted_test.h"

class DesignHostTest : public HostedTest {
 protected:
  void SetUp() override {
    HostedTest::SetUp();
    folder_ = std::filesystem::temp_directory_path() /
              ("talvorn-design-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(folder_);
    host_.libraries().setWork(folder_.string());
  }
  void TearDown() override {
    qax::ReleaseStepDataSets();
    HostedTest::TearDown();
    std::filesystem::remove_all(folder_);
  }
  // Writes a CSV data set and opens a reader on it.
  HostReader* Open(const std::string& name, const std::string& text) {
    std::ofstream(folder_ / (name + ".csv")) << text;
    host_.libraries().forget(name);
    std::string error;
    void* h = qax::OpenDataSetHandle(host_, name, &error);
    EXPECT_NE(h, nullptr) << error;
    return static_cast<HostReader*>(h);
  }
  HostAllocator* Pool() { return HostPoolCreate(1024, 0x1006); }
  int CountLog(const std::string& level) const {
    int n = 0;
    for (const auto& line : host_.stepLog()) n += line.level == level ? 1 : 0;
    return n;
  }

  std::filesystem::path folder_;
};
