// The doors of common/host_calls.h: a negative status becomes the host's
// message for it (unless the report is quiet), the caller's message and the
// caller's code; any other status passes without a word. The queries give
// the host's answer, or the value that stands for none, without a message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/host_calls.h"
#include "tests/support/hosted_test.h"

namespace {

class HostCallsTest : public HostedTest {};

// The logged number is the status with its sign turned. The two cases differ in status and in
// code, so neither a fixed message nor a fixed return value could satisfy both.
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

// Positive statuses count as success here, unlike in ZeroStatus below; the caller's failure code
// is then ignored and RcSuccess comes back.
TEST_F(HostCallsTest, ASucceededDataSetCallPassesSilently) {
  for (int32_t status : {0, 1, 7}) {
    host_.clearStepLog();
    EXPECT_EQ(DataSetCallCode(status, RcOutputFailure), RcSuccess) << status;
    EXPECT_TRUE(host_.stepLog().empty()) << status;
  }
}

using Line = std::pair<int32_t, int32_t>;  // group, number

// Reduces log lines to their identities and keeps their order, so a comparison also checks that
// the host's message comes before the caller's.
std::vector<Line> LoggedIds(const std::vector<qax::LogLine>& log) {
  std::vector<Line> ids;
  for (const auto& l : log) ids.emplace_back(l.group, l.number);
  return ids;
}

// Each row gives a status, the failure description, and the code and messages expected from them.
// Fields left out of a CallFailure take defaults that the rows pin down: the status is reported,
// there is no caller's message, and a message without a group belongs to 624.
TEST_F(HostCallsTest, AFailedCallIsReportedAsItsFailureSays) {
  struct Case {
    int32_t status;
    CallFailure failure;
    int32_t code;
    std::vector<Line> lines;
  };
  // The fourth row names group 129 itself, so its message is logged as {129, 54}. The fifth is
  // quiet and has no message, so nothing is logged although the code is still returned. The last
  // two show that 0 and 3 both pass without using the failure.
  const Case cases[] = {
      {HostStatusReadError, {RcOutputFailure}, RcOutputFailure, {{1, 21}}},
      {HostStatusReadError, {RcDataError, ReportStatus, 9150}, RcDataError, {{1, 21}, {624, 9150}}},
      {HostStatusFailure, {RcAbandonGroup, ReportQuiet, 170}, RcAbandonGroup, {{624, 170}}},
      {HostStatusNotFound, {RcOutputFailure, ReportQuiet, 54, 129}, RcOutputFailure, {{129, 54}}},
      {HostStatusFailure, {RcOutputFailure, ReportQuiet}, RcOutputFailure, {}},
      {0, {RcDataError, ReportStatus, 9150}, RcSuccess, {}},
      {3, {RcDataError, ReportStatus, 9150}, RcSuccess, {}},
  };
  for (const Case& c : cases) {
    host_.clearStepLog();
    EXPECT_EQ(HostCallCode(c.status, c.failure), c.code) << c.status << " " << c.failure.message;
    EXPECT_EQ(LoggedIds(host_.stepLog()), c.lines) << c.status << " " << c.failure.message;
  }
}

TEST_F(HostCallsTest, TheCallersMessageCarriesItsArguments) {
  RecordMessages();
  // The count of 2 passed below leaves the trailing empty argument out of the recorded message.
  const HostArg names[] = {ArgText("IN", 2), ArgText("RATES", 5), HostArg{}};
  const CallFailure failure = {RcDataError, ReportQuiet, MsgByGroupNotInData, MsgGroupProcedure, names, 2};
  EXPECT_EQ(HostCallCode(HostStatusNotFound, failure), RcDataError);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].number, MsgByGroupNotInData);
  EXPECT_EQ(messages()[0].args, (std::vector<std::string>{"IN", "RATES"}));
}

// The reader's own error is recognised by the data set name in its text, the caller's by group and
// number. With status 0 the same request yields no message, so it is the status that decides and
// not the reader.
TEST_F(HostCallsTest, AFailedReadIsTheReadersErrorThenTheCallersMessage) {
  HostReaderRequest request{};
  request.reader = OpenDataSet("READ", "x\n1\n");
  EXPECT_EQ(ObservationCallCode(HostStatusReadError, &request, {RcDataError, ReportStatus, 9150}), RcDataError);
  const auto& log = host_.stepLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, "ERROR");
  EXPECT_NE(log[0].text.find("WORK.READ"), std::string::npos) << log[0].text;
  EXPECT_EQ(LoggedIds({log[1]}), (std::vector<Line>{{624, 9150}}));
  host_.clearStepLog();
  EXPECT_EQ(ObservationCallCode(0, &request, {RcDataError}), RcSuccess);
  EXPECT_TRUE(host_.stepLog().empty());
}

// ZeroStatus accepts 0 alone: a positive status such as 7 becomes HostStatusFailure, while a
// negative one keeps its value. MadeStatus lets 0 and positive statuses through when there is an
// object, turns 0 without an object into a failure, and keeps a negative status even if an object
// was made.
TEST_F(HostCallsTest, StatusesOfCallsThatSucceedWithZeroOrMakeAnObject) {
  const struct {
    int32_t status;
    int32_t zero;
  } zeroCases[] = {{0, 0}, {1, HostStatusFailure}, {7, HostStatusFailure}, {HostStatusReadError, HostStatusReadError}};
  for (const auto& c : zeroCases) EXPECT_EQ(ZeroStatus(c.status), c.zero) << c.status;
  int object = 0;
  const struct {
    int32_t status;
    const void* made;
    int32_t expected;
  } madeCases[] = {{0, &object, 0},
                   {3, &object, 3},
                   {0, nullptr, HostStatusFailure},
                   {HostStatusReadError, nullptr, HostStatusReadError},
                   {HostStatusReadError, &object, HostStatusReadError}};
  for (const auto& c : madeCases) EXPECT_EQ(MadeStatus(c.status, c.made), c.expected) << c.status;
}

TEST_F(HostCallsTest, TheDataSetQueriesAnswerFromTheDataSet) {
  // The first line names the variables and is not counted as an observation, hence 4 rows and 3
  // variables.
  HostReader* data = OpenDataSet("SMALL", "a,b,c\n1,2,3\n4,5,6\n7,8,9\n10,11,12\n");
  EXPECT_EQ(DataSetCount(data, 2), 4);
  EXPECT_EQ(DataSetVariableCount(data), 3);
  EXPECT_EQ(DataSetFlag(data, 97), 3);
  char name[64];
  EXPECT_EQ(LookUpDataSetName(data, name), 0);
  EXPECT_STREQ(name, "WORK.SMALL");
  EXPECT_TRUE(host_.stepLog().empty());
}

TEST_F(HostCallsTest, AFailedQueryGivesItsNoneWithoutAMessage) {
  HostReader* data = OpenDataSet("SMALL", "a,b\n1,2\n");
  // The host's failure, and a positive status, which is no answer either.
  for (int32_t status : {HostStatusFailure, 1}) {
    // Clears the failures of the previous round, so that each status is tested by itself.
    host_.clearRoutineFailures();
    host_.failRoutine<HostDataSetLib, &HostDataSetLibVector::DsInfo>({0, status});
    host_.failRoutine<HostDataSetLib, &HostDataSetLibVector::DsVarCount>({0, status});
    EXPECT_EQ(DataSetCount(data, 2), 0) << status;
    EXPECT_EQ(DataSetFlag(data, 97), 0) << status;
    EXPECT_EQ(DataSetVariableCount(data), 0) << status;
    char name[64];
    // Filled with letters so that an empty string afterwards proves the name was cleared despite
    // the failure.
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(LookUpDataSetName(data, name), HostStatusFailure) << status;
    EXPECT_STREQ(name, "") << status;
  }
  host_.clearRoutineFailures();
  // No failure is set any more, so these zeros come from the null reader alone.
  EXPECT_EQ(DataSetCount(nullptr, 2), 0);
  EXPECT_EQ(DataSetVariableCount(nullptr), 0);
  const char* text = "unchanged";
  EXPECT_EQ(StringText(nullptr, &text), 0);
  EXPECT_STREQ(text, "");
  int32_t length = 5;
  // The two kinds of none differ: StringText leaves an empty string that can be read, CatalogText
  // a null pointer with length 0. Callers of CatalogText must test its result before they use the
  // text.
  EXPECT_FALSE(CatalogText(MsgGroupProcedure, 99999, &text, &length));
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(CatalogText(MsgGroupProcedure, 9150, &text, &length));
  EXPECT_GT(length, 0);
  EXPECT_TRUE(host_.stepLog().empty());
}

}  // namespace
