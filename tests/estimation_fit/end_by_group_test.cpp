// The release at the end of a BY group: the designs derived from the input
// keep the pass's work pool that they share with the model's design, whose
// release destroys it.
#include <gtest/gtest.h>

#include "common/design_holders.h"
#include "common/procedure_context.h"
#include "design/design_context.h"
#include "estimation/response_setup.h"
#include "host/module_access.h"
#include "tests/support/hosted_test.h"

namespace {

using EndByGroupTest = HostedTest;

TEST_F(EndByGroupTest, DerivedDesignsKeepThePoolAndTheModelDesignDestroysIt) {
  HostAllocator* pool = HostPoolCreate(1024, AllocZeroed);
  ASSERT_NE(pool, nullptr);
  DesignEnvironment strataEnvironment{};
  DesignEnvironment clusterEnvironment{};
  DesignEnvironment modelEnvironment{};
  strataEnvironment.passAllocator = clusterEnvironment.passAllocator = modelEnvironment.passAllocator = pool;
  DesignContext strata{};
  DesignContext cluster{};
  DesignContext model{};
  strata.environment = &strataEnvironment;
  cluster.environment = &clusterEnvironment;
  model.environment = &modelEnvironment;
  StrataDesign strataHolder{};
  strataHolder.design = &strata;
  ClusterDesign clusterHolder{};
  clusterHolder.design = &cluster;
  ModelOptions options{};
  options.design = &model;
  ProcedureContext ctx{};
  ctx.strataDesign = &strataHolder;
  ctx.clusterDesign = &clusterHolder;
  ctx.modelOptions = &options;
  ctx.workPool = pool;
  ctx.returnCode = RcWarning;

  EXPECT_EQ(EndByGroup(&ctx), RcWarning);
  EXPECT_EQ(strataEnvironment.passAllocator, pool);
  EXPECT_EQ(clusterEnvironment.passAllocator, pool);
  EXPECT_EQ(modelEnvironment.passAllocator, nullptr);
  EXPECT_EQ(ctx.workPool, nullptr);
  EXPECT_EQ(host_.memory().livePools(), 0u) << "the model's release destroys the shared pool once";
}

}  // namespace
