// The module's allocation helpers on the stand-in host: an empty array is a
// real block, never taken for a failure; a block that cannot be had is
// reported with its byte count and clears the run's flag for good.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/allocation.h"
#include "tests/support/hosted_test.h"

namespace {

class AllocationTest : public HostedTest {};

TEST_F(AllocationTest, EmptyAndSmallBlocksAreZeroFilledBlocksOfAtLeastEightBytes) {
  for (const int64_t size : {int64_t{0}, int64_t{1}, int64_t{8}, int64_t{24}}) {
    bool ok = true;
    auto* block = static_cast<const unsigned char*>(TakeNonEmpty(SecondAllocator(), size, &ok));
    ASSERT_NE(block, nullptr) << size << " bytes";
    EXPECT_TRUE(ok) << size << " bytes";
    const int64_t readable = size > 8 ? size : 8;
    for (int64_t i = 0; i < readable; ++i) EXPECT_EQ(block[i], 0) << size << " bytes, byte " << i;
    ASSERT_NE(AllocateNonEmpty(SecondAllocator(), size), nullptr) << size << " bytes";
  }
  EXPECT_TRUE(host_.stepLog().empty());
}

TEST_F(AllocationTest, AFailedBlockIsReportedOnceAndEndsTheRun) {
  bool ok = true;
  host_.memory().failAfter(1);
  EXPECT_NE(TakeNonEmpty(SecondAllocator(), 16, &ok), nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(TakeNonEmpty(SecondAllocator(), 4096, &ok), nullptr);
  EXPECT_FALSE(ok);
  host_.memory().failAfter(-1);
  EXPECT_EQ(TakeNonEmpty(SecondAllocator(), 16, &ok), nullptr) << "the run is over after its first failure";
  EXPECT_FALSE(ok);
  ASSERT_EQ(host_.stepLog().size(), 1u);
  EXPECT_EQ(host_.stepLog()[0].level, "ERROR");
  EXPECT_NE(host_.stepLog()[0].text.find("4096 bytes"), std::string::npos) << host_.stepLog()[0].text;
  // A new run, and AllocateNonEmpty alone, ask again.
  bool fresh = true;
  EXPECT_NE(TakeNonEmpty(SecondAllocator(), 16, &fresh), nullptr);
  EXPECT_TRUE(fresh);
  host_.memory().failAfter(0);
  EXPECT_EQ(AllocateNonEmpty(SecondAllocator(), 0), nullptr);
  host_.memory().failAfter(-1);
  EXPECT_EQ(host_.stepLog().size(), 2u);
  EXPECT_NE(host_.stepLog()[1].text.find("8 bytes"), std::string::npos) << "an empty array asks for 8";
}

TEST_F(AllocationTest, AnEmptyArrayOfAKernelPoolIsABlockToo) {
  HostKernelPool* pool = HostKernel->CreatePool("Test pool", 9, 0);
  ASSERT_NE(pool, nullptr);
  for (const int64_t size : {int64_t{0}, int64_t{3}, int64_t{64}}) {
    auto* block = static_cast<unsigned char*>(AllocateKernelBlock(pool, size));
    ASSERT_NE(block, nullptr) << size << " bytes";
    for (int64_t i = 0; i < (size > 8 ? size : 8); ++i) block[i] = 0xA5;  // every byte is the caller's
  }
  HostKernel->DestroyPool(pool);
}

}  // namespace
