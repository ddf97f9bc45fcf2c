// The kernel's wait services over the work-pool extension's events.
#include <gtest/gtest.h>

#include "host/wait_services.h"
#include "host/workpool_services.h"
#include "qax/host.h"
#include "qax/services/workpool_ext.h"

namespace {

// Waits on two events through the host's thread object, first with neither signalled, then after a
// pool with no work has signalled the second. This function is the worker the pool is created
// with, though the test queues nothing for it.
int32_t DoNothing(void*, void*) { return 0; }

TEST(WaitServices, AThreadWaitsForAnyOrAllOfItsEvents) {
  qax::Host host;
  auto* kernel = host.root()->kernel;
  auto* waits = static_cast<const HostWaitServices*>(kernel->LoadExtension(HostWaitServicesName, 7));
  auto* pools = static_cast<const HostWorkPoolExtension*>(kernel->LoadExtension("zqepdl", 6));
  ASSERT_NE(waits, nullptr);
  ASSERT_NE(pools, nullptr);
  HostKernelThread* thread = waits->CurrentThread();
  ASSERT_NE(thread, nullptr);

  HostSignalBlock signals[2] = {};
  HostEventAttributes attributes[2] = {{&signals[0], {}}, {&signals[1], {}}};
  HostEvent* events[2] = {pools->CreateEvent(&attributes[0]), pools->CreateEvent(&attributes[1])};
  ASSERT_NE(events[0], nullptr);
  ASSERT_NE(events[1], nullptr);
  void* handles[2] = {events[0], events[1]};
  int32_t index = -1;
  EXPECT_EQ(thread->slots->WaitForAny(thread, 2, handles, &index, 0, 20), 1) << "nothing signalled: time-out";

  HostWorkPoolParams params{};
  params.threads = params.threadsAgain = 2;
  params.one = 1;
  params.worker = &DoNothing;
  params.attributes = HostWorkPoolAttributes;
  HostWorkPool* pool = pools->Create(&params);
  ASSERT_NE(pool, nullptr);
  // With nothing queued, the completion is signalled at once.
  ASSERT_EQ(pools->ArmCompletion(pool, events[1]), 0);
  // The index is the position in handles, so 1 means events[1], the one armed on the pool.
  EXPECT_EQ(thread->slots->WaitForAny(thread, 2, handles, &index, 0, -1), 0);
  EXPECT_EQ(index, 1);
  // The 1 before the time limit asks for all events; events[0] was never signalled, so the wait
  // times out.
  EXPECT_EQ(thread->slots->WaitForAny(thread, 2, handles, &index, 1, 20), 1) << "not all of them";
  // Starts at -1 so that the 0 checked below must have been written by the call.
  int32_t cell = -1;
  EXPECT_EQ(waits->ThreadRecover(33, &cell, 0x11000000u), 0);
  EXPECT_EQ(cell, 0);
  // The pool goes before events[1], which was armed as its completion.
  pools->Destroy(pool);
  pools->DestroyEvent(events[0]);
  pools->DestroyEvent(events[1]);
}

}  // namespace
