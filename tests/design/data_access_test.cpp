// Rewind and next observation on the host's readers, and their failures.
#include <bit>

#include "design/data_access.h"
#include "design/levelization.h"
#include "design/observation_record.h"
#include "tests/support/design_fixture.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "tests/support/model_fixture.h"

namespace {

// Checks that reading observations tells the end of the data from a failure, and that a record is
// unpacked correctly into weights and class values. The first fixture puts a bare reader behind a
// design context and makes its read routine, the host's read service or the rewind fail. The
// second builds a full model, where a record must be read before UnpackObservationRecord can
// deliver from it. Both paths report failures through the context's accessStatus.
class DataAccessTest : public DesignHostTest {
 protected:
  // Clears and reuses the one member context, so pointers returned earlier see the new reader and
  // a zero accessStatus. Check the old status before calling this again.
  DesignContext* Context(HostReader* reader) {
    environment_ = {};
    environment_.inputData = reader;
    dc_ = {};
    dc_.environment = &environment_;
    return &dc_;
  }
  DesignEnvironment environment_{};
  DesignContext dc_{};
};

// A read routine that serves `good` observations and then fails.
int g_calls = 0;
// The read routine is a plain function pointer that gets only the request, so its counters and the
// real routines have to live outside the fixture.
int g_good = 0;
const HostReaderRoutines* g_real = nullptr;
int32_t FailingRead(HostReaderRequest* request) {
  ++g_calls;
  if (g_calls > g_good) return HostStatusReadError;
  return g_real->read(request);
}
const HostReaderRoutines kFailing = {&FailingRead};

// The end of the data and a failed read both return 0; only accessStatus, still 0 here after two
// full passes, tells them apart. The reader's count is not reset by a rewind: 3 + 3 = 6.
TEST_F(DataAccessTest, ReadsTheGroupAndRewinds) {
  HostReader* r = Open("d", "x\n1\n2\n3\n");
  DesignContext* dc = Context(r);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(RewindReader(dc), 0);
    int n = 0;
    while (ReadNextDesignRecord(dc) == 1) ++n;
    EXPECT_EQ(n, 3) << "pass " << pass;
  }
  EXPECT_EQ(r->observationsRead, 6);
  EXPECT_EQ(dc->accessStatus, 0);
  EXPECT_EQ(ReadNextDesignRecord(Context(nullptr)), 0);
}

TEST_F(DataAccessTest, AFailedReadEndsThePassAndIsNeverTheEndOfTheData) {
  for (bool throughReadObs : {false, true}) {
    HostReader* r = Open("d", "x\n1\n2\n3\n4\n");
    DesignContext* dc = Context(r);
    ASSERT_EQ(RewindReader(dc), 0);
    int n = 0;
    if (throughReadObs) {
      // Reads through HostDsReadObs: make the host's service fail after two.
      r->flags |= ReaderUsesReadObs;
      // The 2 lets two calls succeed, so the third one fails.
      const qax::RoutineFailure& reads =
          host_.failRoutine<HostDataSetLib, &HostDataSetLibVector::DsReadObs>({2, HostStatusReadError});
      while (ReadNextDesignRecord(dc) == 1) ++n;
      // The loop already ended on the failing third read. This further call must return 0 without
      // reaching the reader, which keeps the call count at 3.
      EXPECT_EQ(ReadNextDesignRecord(dc), 0);
      EXPECT_EQ(reads.calls, 3) << "a failed reader is not read again";
      host_.clearRoutineFailures();
    } else {
      g_calls = 0;
      g_good = 2;
      // The real routines are saved before the swap because FailingRead forwards its first two
      // calls to them.
      g_real = r->routines;
      r->routines = &kFailing;
      while (ReadNextDesignRecord(dc) == 1) ++n;
      EXPECT_EQ(ReadNextDesignRecord(dc), 0);
      EXPECT_EQ(g_calls, 3) << "a failed reader is not read again";
      r->routines = g_real;
    }
    EXPECT_EQ(n, 2) << "the observation before the failure is not delivered twice";
    EXPECT_EQ(dc->accessStatus, HostStatusReadError);
    EXPECT_NE(r->flags & ReaderFailed, 0u);
    EXPECT_GE(CountLog("WARNING"), 1) << "the failure is reported";
    host_.clearStepLog();
  }
}

TEST_F(DataAccessTest, ARefusedRewindIsReportedAndRecorded) {
  HostReader* r = Open("d", "x\n1\n");
  DesignContext* dc = Context(r);
  host_.failRoutine<HostDataSetLib, &HostDataSetLibVector::DsPosition>({0, HostStatusFailure});
  EXPECT_EQ(RewindReader(dc), 1);
  host_.clearRoutineFailures();
  EXPECT_EQ(dc->accessStatus, HostStatusFailure);
  EXPECT_GE(CountLog("WARNING"), 1);
  EXPECT_EQ(RewindReader(Context(nullptr)), 1);
}

}  // namespace

namespace {

// The record of a design with three weight variables and one numeric class
// variable whose field is narrower than its natural width.
class ObservationRecordTest : public DesignHostTest {
 protected:
  void SetUp() override {
    DesignHostTest::SetUp();
    reader_ = Open("weights", "w1,w2,w3,c\n1,2,.,5\n1,2,3,123456\n");
    model_.Build(reader_,
                 {.responses = {}, .weights = {"w1", "w2", "w3"}, .classes = {"c"}, .classWidths = {4}, .intercept = false},
                 nullptr);
  }
  void TearDown() override {
    // The bindings are released while the host is still up, before the base class takes it down.
    FreeDesignContext(&dc_, FreeBindings);
    DesignHostTest::TearDown();
  }
  int WidthWarnings() const {
    int n = 0;
    for (const auto& line : host_.stepLog()) n += line.group == 172 && line.number == 14 ? 1 : 0;
    return n;
  }
  HostReader* reader_ = nullptr;
  test_support::ModelFixture model_;
  ModelDescription& md_ = model_.md;
  DesignEnvironment& environment_ = model_.environment;
  DesignContext& dc_ = model_.dc;
};

// The first record has w3 missing, so its mean is missing; the second gives (1 + 2 + 3) / 3 = 2.
// The "u" value is the class variable's number, which the field of 4 does not cut: 123456 comes
// back whole.
TEST_F(ObservationRecordTest, WeightsAreAveragedAndMissingWhenOneIs) {
  ASSERT_EQ(RewindReader(&dc_), 0);
  const double expected[] = {0, 2};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ReadNextDesignRecord(&dc_), 1);
    double w = -1, u = -1;
    ASSERT_EQ(UnpackObservationRecord(&dc_, "wu", &w, &u), 1);
    if (i == 0) {
      // Comparing bits pins the exact missing value and also works for a NaN, which is unequal
      // even to itself.
      EXPECT_EQ(std::bit_cast<uint64_t>(w), StandardMissingBits) << "1, 2 and a missing value";
      EXPECT_EQ(u, 5);
    } else {
      EXPECT_EQ(w, expected[i]);
      EXPECT_EQ(u, 123456);
    }
  }
}

TEST_F(ObservationRecordTest, ClassModeIsReadWhenAskedForAndTheWidthWarningComesOnce) {
  ASSERT_EQ(RewindReader(&dc_), 0);
  ASSERT_EQ(ReadNextDesignRecord(&dc_), 1);
  dc_.passMode = 0;
  char text[4];
  char* texts[] = {text};
  ASSERT_EQ(UnpackObservationRecord(&dc_, "c", texts), 1);
  // The text fills its field of 4, right-aligned and without a terminator, so the length must be
  // given.
  EXPECT_EQ(std::string(text, 4), "   5");
  EXPECT_NE(environment_.classBinding, nullptr);
  EXPECT_NE(environment_.plainBinding, nullptr);
  EXPECT_EQ(WidthWarnings(), 1) << "the natural width 8 exceeds the field of 4";
  // Dropping the bindings makes the next unpacking bind again, and that must not repeat the
  // warning.
  FreeDesignContext(&dc_, FreeBindings);
  ASSERT_EQ(UnpackObservationRecord(&dc_, "c", texts), 1);
  EXPECT_EQ(WidthWarnings(), 1) << "once per variable";
}

TEST_F(ObservationRecordTest, AFailedFetchIsNeverData) {
  ASSERT_EQ(RewindReader(&dc_), 0);
  ASSERT_EQ(ReadNextDesignRecord(&dc_), 1);
  host_.failRoutine<HostDataSetLib, &HostDataSetLibVector::DsFetchBound>({0, HostStatusReadError});
  double w = -1;
  EXPECT_EQ(UnpackObservationRecord(&dc_, "w", &w), 0);
  host_.clearRoutineFailures();
  // The output keeps its starting -1: a failed fetch leaves the caller's variable untouched.
  EXPECT_EQ(w, -1);
  EXPECT_EQ(dc_.accessStatus, HostStatusReadError);
}

}  // namespace
