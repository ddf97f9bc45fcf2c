// The constructed-effect data pass over a small data set read through the
// host: percentile knots through the host's sort, a failed sort, knots of a
// variable without a usable range, and percentiles of frequency records.
#include <cmath>
#include <cstring>
#include <vector>

#include "design/effect_data_pass.h"
#include "design/levelization.h"
#include "host/utility_files.h"
#include "model/constructed_effects.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "qax/services/frame/sort_lib.h"
#include "tests/support/design_fixture.h"

namespace {

// y = the model's response, x the spline variable.
class DataPassTest : public DesignHostTest {
 protected:
  void Build(const char* data, uint8_t basis, int32_t knotCount) {
    reader_ = Open("spool", data);
    const auto* lib = static_cast<const HostDataSetLibVector*>(host_.root()->libraries[HostDataSetLib]);
    for (int32_t n = 1; n <= 2; ++n) descriptors_[n - 1] = *lib->GetVarInfo(reader_, n);
    response_.descriptor = &descriptors_[0];
    covariate_.descriptor = &descriptors_[1];
    md_.covariateCount = 1;
    md_.covariates = &covariate_;
    md_.orderCode = 'M';
    md_.modelFlags = ModelNoStandardize;
    sd_.basis = basis;
    sd_.degree = basis == SplineBasisBSpline ? 3 : 1;
    sd_.powers = 2;
    sd_.knotMethod = KnotPercentiles;
    sd_.knotCount = knotCount;
    sd_.variableCount = 1;
    sd_.knotsPerVariable = perVariable_;
    sd_.knots = knots_;
    sd_.knotMin = sd_.knotMax = StandardMissingValue();
    ce_.effectType = ConstructedSpline;
    ce_.name = ce_.groupName = const_cast<char*>("s");
    ce_.nameLength = ce_.groupNameLength = 1;
    ce_.covariateCount = 1;
    ce_.covariateIndexes = position_;
    ce_.variableCount = 1;
    ce_.computesData = 1;
    ce_.splineDetails = &sd_;
    md_.constructedCount = 1;
    md_.constructedEffects = &ce_;
    component_[0] = 0;
    effect_.constructedCount = 1;
    effect_.constructedIndexes = component_;
    effect_.constructedTable = &md_;
    md_.modelEffectCount = 1;
    md_.modelEffects = &effect_;
    md_.effectState = &state_;
    environment_.inputData = reader_;
    environment_.passAllocator = Pool();
    dc_.environment = &environment_;
    dc_.modelDescription = &md_;
    dc_.analysisVarCount = 1;
    dc_.analysisVars = &response_;
  }
  void TearDown() override {
    qax::sortlib::ClearFaults();
    FreeDesignContext(&dc_, FreeEffectTables | FreePassArrays | FreeCallbacks | ClearItemCache | FreeBindings |
                                DestroyPassPool);
    DesignHostTest::TearDown();
  }
  std::vector<double> Knots() const {
    return std::vector<double>(knots_[0], knots_[0] + perVariable_[0]);
  }
  bool Logged(int32_t group, int32_t number) const {
    for (const auto& line : host_.stepLog()) {
      if (line.group == group && line.number == number) return true;
    }
    return false;
  }

  HostReader* reader_ = nullptr;
  HostVariableDescriptor descriptors_[2]{};
  VariableRecord response_{}, covariate_{};
  SplineDetails sd_{};
  int32_t perVariable_[1]{};
  double* knots_[1]{};
  int32_t position_[1]{};
  int32_t component_[1]{};
  ConstructedEffect ce_{};
  ModelEffect effect_{};
  EffectRowState state_{};
  ModelDescription md_{};
  DesignEnvironment environment_{};
  DesignContext dc_{};
};

// PERCENTILES(1) of 4, 1, 3, 2: t = 2 is a whole position, the knot the
// mean of the 2nd and 3rd values; of 3, 1, 2: the 2nd value.
TEST_F(DataPassTest, PercentileKnotsOfTheSortedValues) {
  Build("y,x\n1,4\n2,1\n3,3\n4,2\n", SplineBasisTpf, 1);
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  EXPECT_EQ(Knots(), (std::vector<double>{2.5}));
  EXPECT_EQ(ce_.columnCount, 3u);  // 1, x and (x - 2.5)_+
}

TEST_F(DataPassTest, PercentileKnotOfAnOddCount) {
  Build("y,x\n1,3\n2,1\n3,2\n", SplineBasisTpf, 1);
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  EXPECT_EQ(Knots(), (std::vector<double>{2}));
}

// The B-spline's interior knots are the quartiles; 3 boundary knots on
// each side just outside 1 and 8.
TEST_F(DataPassTest, BsplinePercentileKnotsSitBetweenTheBoundaryKnots) {
  Build("y,x\n1,8\n2,1\n3,2\n4,7\n5,3\n6,6\n7,4\n8,5\n", SplineBasisBSpline, 3);
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  const std::vector<double> k = Knots();
  ASSERT_EQ(k.size(), 9u);
  EXPECT_EQ(std::vector<double>(k.begin() + 3, k.begin() + 6), (std::vector<double>{2.5, 4.5, 6.5}));
  for (int i = 0; i < 3; ++i) EXPECT_LT(k[i], 1.0);
  for (int i = 6; i < 9; ++i) EXPECT_GT(k[i], 8.0);
  EXPECT_EQ(sd_.columnsPerVariable, 7);
}

TEST_F(DataPassTest, AFailedSortEndsTheStepWith1020) {
  Build("y,x\n1,4\n2,1\n3,3\n4,2\n", SplineBasisTpf, 1);
  qax::sortlib::FailNext();
  try {
    zlev(&dc_);
    ADD_FAILURE() << "the levelization returned";
  } catch (const qax::EndProcedureSignal& end) {
    EXPECT_EQ(end.code, RcUtilityFile);
  }
}

// A range that is not a finite pair gives a message, never a loop without
// end over the boundary offsets.
TEST_F(DataPassTest, KnotsOfAVariableWithoutARangeAreRefused) {
  Build("y,x\n1,4\n2,1\n", SplineBasisBSpline, 2);
  sd_.knotMethod = KnotEqual;
  covariate_.levelCount = 2;
  for (double center : {std::nan(""), HUGE_VAL}) {
    covariate_.center = center;
    covariate_.scale = 1;
    host_.clearStepLog();
    EXPECT_EQ(ComputeSplineKnots(&ce_, &md_, MainAllocator(), nullptr), 1);
    EXPECT_TRUE(Logged(174, MsgEffectNoRange));
  }
  // A range near the largest doubles leaves no finite boundary outside it.
  covariate_.center = 0;
  covariate_.scale = 1.7e308;
  host_.clearStepLog();
  EXPECT_EQ(ComputeSplineKnots(&ce_, &md_, MainAllocator(), nullptr), 1);
  EXPECT_TRUE(Logged(174, MsgEffectNoRange));
}

// Every weight 0: the covariate has a range but no observation counts for
// the percentiles.
TEST_F(DataPassTest, PercentilesWithoutUsableObservationsFail) {
  Build("y,x,w\n1,4,0\n2,1,0\n3,3,0\n", SplineBasisTpf, 1);
  const auto* lib = static_cast<const HostDataSetLibVector*>(host_.root()->libraries[HostDataSetLib]);
  static HostVariableDescriptor weight;
  weight = *lib->GetVarInfo(reader_, 3);
  static VariableRecord weightVar{};
  weightVar.descriptor = &weight;
  dc_.weightVars = &weightVar;
  dc_.weightVarCount = 1;
  EXPECT_EQ(zlev(&dc_), ZlevConstructedFailed);
  EXPECT_TRUE(Logged(174, MsgEffectNoData));
}

// Records of value and frequency give the percentiles of the values
// repeated by their frequencies: 1, 1, 2, 3 has t = 2 whole, knot (1 + 2)/2.
TEST_F(DataPassTest, FrequencyRecordsActAsRepeatedValues) {
  ValueSpool spool{};
  void* files[1] = {nullptr};
  ASSERT_GE(UtilFileLib()->UtilOpen(&files[0], "UTILITY", 7, HostUtilRecordFile), 0);
  const double records[] = {1, 2, 2, 1, 3, 1};
  ASSERT_GE(UtilFileLib()->UtilWrite(files[0], records, sizeof records), 0);
  spool.variableCount = 1;
  spool.sorted = files;
  spool.observationCount = 3;
  spool.frequencySum = 4;
  spool.withFrequency = 1;
  HostAllocator* pool = Pool();
  double knot = 0;
  EXPECT_EQ(ComputePercentileKnots(&spool, 0, 1, &knot, pool), 0);
  EXPECT_EQ(knot, 1.5);
  double quartiles[3];
  EXPECT_EQ(ComputePercentileKnots(&spool, 0, 3, quartiles, pool), 0);
  EXPECT_EQ(std::vector<double>(quartiles, quartiles + 3), (std::vector<double>{1, 1.5, 2.5}));
  UtilFileLib()->UtilClose(files[0], 1);
  HostPoolDestroy(pool);
  spool.observationCount = 0;
  EXPECT_EQ(ComputePercentileKnots(&spool, 0, 1, &knot, nullptr), 1);
}

}  // namespace
