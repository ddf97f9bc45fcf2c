// The stand-in host's utility files, arenas, collation and symbols,
// through the vectors the module sees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/service_access.h"
#include "common/text_utils.h"
#include "host/utility_files.h"
#include "tests/support/hosted_test.h"

namespace {

using std::string;

class HostServicesTest : public HostedTest {};

// Follows one file through its life. "abcdef" becomes "abXYef" by the write at offset 2, and the
// append makes it "abXYefgh", 8 bytes, which the last full read confirms.
TEST_F(HostServicesTest, UtilityFilesReadWriteSeek) {
  const HostUtilFileLibVector* files = UtilFileLib();
  void* f = nullptr;
  ASSERT_EQ(files->UtilOpen(&f, "UTILITY", 7, HostUtilRecordFile), 0);
  EXPECT_EQ(qax::utilfile::LiveFiles(), 1u);
  EXPECT_EQ(files->UtilSeek(f, HostUtilSeekEnd), 0);
  EXPECT_EQ(files->UtilWrite(f, "abcdef", 6), 0);
  EXPECT_EQ(files->UtilSize(f), 6);
  EXPECT_EQ(files->UtilSeek(f, 2), 0);
  EXPECT_EQ(files->UtilWrite(f, "XY", 2), 0);  // overwrites in place
  EXPECT_EQ(files->UtilSeek(f, HostUtilSeekEnd), 0);
  EXPECT_EQ(files->UtilWrite(f, "gh", 2), 0);
  // Offset 7 of 8 leaves a single byte, so a read of 8 returns 1, and the next returns 0 for the
  // end of the file rather than an error.
  EXPECT_EQ(files->UtilSeek(f, 7), 0);
  char buffer[8] = {};
  EXPECT_EQ(files->UtilRead(f, buffer, 8), 1);  // fewer only at the end
  EXPECT_EQ(buffer[0], 'h');
  EXPECT_EQ(files->UtilRead(f, buffer, 8), 0);
  EXPECT_EQ(files->UtilSeek(f, 0), 0);
  EXPECT_EQ(files->UtilRead(f, buffer, 8), 8);
  EXPECT_EQ(string(buffer, 8), "abXYefgh");
  EXPECT_LT(files->UtilSeek(f, 9), 0);  // beyond the end
  EXPECT_EQ(files->UtilClose(f, 1), 0);
  EXPECT_EQ(qax::utilfile::LiveFiles(), 0u);
  // The pointer still holds the old address; the host has to refuse it as unknown, for closing and
  // for the size query alike. Closing null, in contrast, succeeds.
  EXPECT_LT(files->UtilClose(f, 1), 0);  // a closed file is a stranger
  EXPECT_LT(files->UtilSize(f), 0);
  EXPECT_EQ(files->UtilClose(nullptr, 1), 0);
}

// A fault fires once and is then spent. The second argument of FailNext is the number of calls let
// through first: with 1, "a" is written, "b" fails and "c" is written again.
TEST_F(HostServicesTest, UtilityFileFailuresOnDemand) {
  const HostUtilFileLibVector* files = UtilFileLib();
  void* f = nullptr;
  qax::utilfile::FailNext(qax::utilfile::Fault::Open);
  EXPECT_LT(files->UtilOpen(&f, "UTILITY", 7, HostUtilRecordFile), 0);
  EXPECT_EQ(f, nullptr);
  ASSERT_EQ(files->UtilOpen(&f, "UTILITY", 7, HostUtilRecordFile), 0);
  qax::utilfile::FailNext(qax::utilfile::Fault::Write, 1);
  EXPECT_EQ(files->UtilWrite(f, "a", 1), 0);
  EXPECT_EQ(files->UtilWrite(f, "b", 1), HostStatusUtilityIo);
  EXPECT_EQ(files->UtilWrite(f, "c", 1), 0);
  qax::utilfile::FailNext(qax::utilfile::Fault::Read);
  // Back to the start, where there is data to read, so that the failure comes from the fault and
  // not from the end of the file.
  files->UtilSeek(f, 0);
  char c;
  EXPECT_EQ(files->UtilRead(f, &c, 1), HostStatusUtilityIo);
  files->UtilClose(f, 1);
}

// The 5-byte block takes at least 8 bytes, as the next block must start on a multiple of 8. The
// 1000-byte request exceeds the chunk size of 64 and must still be met.
TEST_F(HostServicesTest, ArenaBlocksAreZeroedAlignedAndForgottenTogether) {
  HostArena* arena = HostArenaCreate(nullptr, 64);
  ASSERT_NE(arena, nullptr);
  auto* a = static_cast<unsigned char*>(HostArenaAlloc(arena, 5));
  auto* b = static_cast<unsigned char*>(HostArenaAlloc(arena, 3));
  auto* big = static_cast<unsigned char*>(HostArenaAlloc(arena, 1000));  // beyond the chunk size
  ASSERT_TRUE(a != nullptr && b != nullptr && big != nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
  EXPECT_GE(b - a, 8);
  EXPECT_EQ(ArenaLib()->ArenaLastRequest(), 1000);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(big[i], 0);
  // Dirties the block before the reset, so that memory handed out a second time has to be zeroed
  // again to pass.
  std::memset(big, 0xAB, 1000);
  EXPECT_EQ(HostArenaReset(arena, 0, 0), 0);
  auto* again = static_cast<unsigned char*>(HostArenaAlloc(arena, 1000));
  ASSERT_NE(again, nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(again[i], 0);
  EXPECT_EQ(HostArenaAlloc(arena, 0), nullptr);
  qax::arena::FailNext(qax::arena::Fault::Alloc);
  EXPECT_EQ(HostArenaAlloc(arena, 24), nullptr);
  // The size of the last request is kept even when the request failed, so an error report can
  // still name it.
  EXPECT_EQ(ArenaLib()->ArenaLastRequest(), 24);
  EXPECT_EQ(HostArenaDelete(arena), 0);
  EXPECT_LT(HostArenaDelete(arena), 0);
  EXPECT_LT(HostArenaReset(arena, 0, 0), 0);
  EXPECT_EQ(HostArenaAlloc(arena, 8), nullptr);
}

int32_t Collate(const string& a, const string& b) {
  return NlsLib()->NlsCompare(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()), 0);
}

TEST_F(HostServicesTest, CollationFoldsCaseAndAccents) {
  struct Case {
    string a;
    string b;
    int32_t expected;
  };
  // A result's sign gives the order and its size the 1-based place of the first difference: "abc"
  // and "ABD" part at the third character, hence -3. The shorter text compares as if padded with
  // blanks, so "ab" equals "AB  ", while a tab sorts before the blank that pads "A" and gives -2.
  const Case cases[] = {
      {"Z\xfcrich", "ZURICH", 0},  // u-umlaut is U
      {"\xe9t\xe9", "ETE  ", 0},
      {"abc", "ABD", -3},
      {"\xe9", "F", -1},           // e-acute sorts with E, before F
      {"ab", "AB  ", 0},
      {"a\t", "A", -2},
      {"A", "a\t", 2},
      {"", "", 0},
      {"x", "", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Collate(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

// Checks the properties a sort relies on. The signs of all 260 x 260 pairs are computed once,
// because the triple loop would otherwise call the collation millions of times; signs suffice,
// since the size of a result is just a position.
TEST_F(HostServicesTest, CollationIsConsistentForEveryByte) {
  std::vector<string> texts = {"a", "a  ", "", "A"};
  for (int c = 0; c < 256; ++c) texts.push_back(string("a") + static_cast<char>(c));
  const size_t n = texts.size();
  std::vector<int> sign(n * n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const int32_t r = Collate(texts[i], texts[j]);
      sign[i * n + j] = (r > 0) - (r < 0);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      // For i equal to j this also demands 0, the one sign that equals its own negative.
      ASSERT_EQ(sign[i * n + j], -sign[j * n + i]);
      // From here a <= b holds; with b <= c it must follow that a <= c.
      if (sign[i * n + j] > 0) continue;
      for (size_t k = 0; k < n; ++k) {
        if (sign[j * n + k] <= 0) {
          ASSERT_LE(sign[i * n + k], 0) << i << " " << j << " " << k;
        }
      }
    }
  }
}

TEST_F(HostServicesTest, NamesCompareThroughTheCollationWhenTheStateAsksForIt) {
  HostNlsCollation collation{};
  collation.collate = 1;
  HostNlsState state{};
  state.collation = &collation;
  EXPECT_NE(CompareNamesNoCase("Z\xfcrich", 6, "ZURICH", 6, 0), 0);  // the upcase table keeps the umlaut
  HostRoot->nlsState = &state;
  EXPECT_EQ(CompareNamesNoCase("Z\xfcrich", 6, "ZURICH", 6, 0), 0);
}

TEST_F(HostServicesTest, NumericSymbolsByName) {
  HostSymbolScope* scope = SymbolLib()->SymbolScope(KernelLib()->TaskHandle(CurrentTask()));
  double v = 0;
  EXPECT_EQ(SymbolLib()->GetSymbolNumber(scope, "_testthread", 11, HostSymbolNumeric, &v), HostStatusNotFound);
  host_.setSymbol("_testthread", 2.5);
  // The length of 11 covers exactly "_testthread", so the letters after it play no part in the
  // lookup.
  EXPECT_EQ(SymbolLib()->GetSymbolNumber(scope, "_testthreadXYZ", 11, HostSymbolNumeric, &v), 0);  // by length
  EXPECT_EQ(v, 2.5);
  // A wrong type or an empty name is refused, which differs from the HostStatusNotFound of a
  // well-formed query without a match.
  EXPECT_EQ(SymbolLib()->GetSymbolNumber(scope, "_testthread", 11, 'C', &v), HostStatusRefused);
  EXPECT_EQ(SymbolLib()->GetSymbolNumber(scope, "_testthread", 0, HostSymbolNumeric, &v), HostStatusRefused);
}

}  // namespace
