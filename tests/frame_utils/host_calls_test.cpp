// The door of a data-set call (common/host_calls.h): a negative status
// becomes the host's message for it and the caller's code; any other
// status passes without a word.
#include <gtest/gtest.h>

#include "common/host_calls.h"
#include "tests/support/hosted_test.h"

namespace {

class HostCallsTest : public HostedTest {};

TEST_F(HostCallsTest, AFailedDataSetCallGivesTheHostsMessageAndTheCallersCode) {
  struct Case {
    int32_t status;
    int32_t code;
  };
  for (const Case& c : {Case{HostStatusReadError, RcOutputFailure}, Case{HostStatusFailure, RcOptionError}}) {
    host_.clearStepLog();
    EXPECT_EQ(DataSetCallCode(c.status, c.code), c.code) << c.status;
    ASSERT_EQ(host_.stepLog().size(), 1u) << c.status;
    EXPECT_EQ(host_.stepLog()[0].group, 1);
    EXPECT_EQ(host_.stepLog()[0].number, -c.status);
  }
}

TEST_F(HostCallsTest, ASucceededDataSetCallPassesSilently) {
  for (int32_t status : {0, 1, 7}) {
    host_.clearStepLog();
    EXPECT_EQ(DataSetCallCode(status, RcOutputFailure), RcSuccess) << status;
    EXPECT_TRUE(host_.stepLog().empty()) << status;
  }
}

}  // namespace
