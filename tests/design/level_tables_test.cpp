// Levels of classification variables: the order that ORDER= gives, the
// merging of values that look alike, frequencies and the sorted look-up.
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "design/level_tables.h"
#include "tests/support/design_fixture.h"
#include "numerics/missing_values.h"
#include "qax/formats.h"

namespace {

// Checks how raw values of a classification variable become an ordered list of levels.
// AddLevelValue merges values by their formatted text into a tree, StoreLevelList orders that tree
// into LevelTables, and FindLevelText maps a text back to its level. Most of the tests go through
// the fixture's Levels helper, which runs the first two steps and leaves the tables in tables_ for
// closer checks. The frequency, record sort and numeric range helpers are tested on their own at
// times, without a host.
constexpr uint32_t kNumericWidth = 12;

class LevelTablesTest : public DesignHostTest {
 protected:
  // Adds each value as the host delivers it (a number formatted at width 12,
  // a text blank-padded to `width`) and returns the ordered level texts
  // without trailing blanks.
  std::vector<std::string> Levels(const std::vector<double>& numbers, const std::vector<std::string>& texts,
                                  char order, uint32_t width = 4, std::vector<double> frequencies = {}) {
    // The pool is not destroyed here, because tests go on reading tables_ after the return.
    HostAllocator* pool = Pool();
    LevelTree tree = nullptr;
    uint32_t count = 0;
    LevelRecord* spare = nullptr;
    // An empty number list selects the text path, so a caller fills only one of the two lists;
    // `width` counts for texts alone.
    const bool numeric = !numbers.empty();
    const size_t n = numeric ? numbers.size() : texts.size();
    const uint32_t w = numeric ? kNumericWidth : width;
    // The cache's second member is the slot count less one, a mask when the count is a power of
    // two. With 0 slots it wraps around, but then no cache is passed below.
    std::vector<LevelRecord*> slots(cacheSlots_, nullptr);
    LevelNodeCache cache{slots.data(), cacheSlots_ - 1};
    for (size_t i = 0; i < n; ++i) {
      std::string text = numeric ? qax::FormatNumber(numbers[i], static_cast<int32_t>(w)) : texts[i];
      text.resize(w, ' ');
      const int64_t f = frequencies.empty() ? 1 : LevelFrequencyOf(frequencies[i]);
      EXPECT_EQ(AddLevelValue(pool, &tree, text.data(), w, w, 0, numeric ? 1 : 0, numeric ? numbers[i] : 0,
                              numeric ? nullptr : reinterpret_cast<const uint8_t*>(texts[i].data()),
                              numeric ? 0 : static_cast<uint32_t>(texts[i].size()), f, &count, &spare, nullptr,
                              cacheSlots_ > 0 ? &cache : nullptr),
                RcSuccess);
    }
    // The -2 is the reference index and leaves all levels in their sorted places;
    // ReferenceLevelMovesToTheEnd shows an index that moves one.
    LevelOrderRequest request{order, 0, numeric ? uint8_t{1} : uint8_t{0}, 0, 0, 1, -2, 0};
    tables_ = {};
    EXPECT_EQ(StoreLevelList(pool, &tree, w, &request, &tables_), RcSuccess);
    EXPECT_EQ(tables_.levelCount, count);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < tables_.levelCount; ++i) {
      std::string t(tables_.texts[i], w);
      // Only trailing blanks are cut, so a leading blank left in a stored text would fail the
      // comparison. For an all-blank text the search gives npos, and npos + 1 is 0, which erases
      // everything.
      t.erase(t.find_last_not_of(' ') + 1);
      out.push_back(t);
    }
    return out;
  }
  LevelTables tables_{};
  uint32_t cacheSlots_ = 0;  // a power of two: the tree's node cache; 0 none
};

using Texts = std::vector<std::string>;

TEST_F(LevelTablesTest, OrderOfNumericLevels) {
  const double dot = StandardMissingValue();
  const double dotA = MakeMissingValue('A');
  struct Case {
    const char* what;
    std::vector<double> values;
    char order;
    Texts expected;
  };
  // In the frequency case the pass at gap 1 finds 7, 5, 3, 9 with frequencies 2, 2, 1, 1 and moves
  // nothing. Tied levels therefore do not keep their value order, and another gap sequence could
  // change the expected list.
  const Case cases[] = {
      // Without a format, formatted order is the order of the values.
      {"formatted, negatives", {12, -1, 2, 2}, 'M', {"-1", "2", "12"}},
      {"internal", {12, -1, 2}, 'I', {"-1", "2", "12"}},
      // Missing values first, all missing values tied: the sort leaves . before .A.
      {"formatted with MISSING", {3, dotA, 1, dot}, 'M', {".", ".A", "1", "3"}},
      {"internal with MISSING", {3, dotA, 1, dot}, 'I', {".", ".A", "1", "3"}},
      {"data", {9, 7, 7, 5, 3, dot}, 'D', {"9", "7", "5", "3", "."}},
      // Frequencies 3:1 5:2 7:2 9:1; the Shell sort swaps 3 and 7 at gap 2.
      {"frequency with ties", {9, 7, 7, 5, 5, 3}, 'F', {"7", "5", "3", "9"}},
      {"values that format alike are one level", {3, 3.00000000001, 1.0 / 3}, 'I', {"0.3333333333", "3"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Levels(c.values, {}, c.order), c.expected) << c.what;
  }
}

TEST_F(LevelTablesTest, OrderOfCharacterLevels) {
  struct Case {
    const char* what;
    Texts values;
    char order;
    Texts expected;
  };
  const Case cases[] = {
      {"formatted: bytes, capitals first", {"b", "a", "B", "b"}, 'M', {"B", "a", "b"}},
      {"leading blanks do not make a level", {"b", " a", "a", "  a"}, 'M', {"a", "b"}},
      {"internal", {"c", "a", "b"}, 'I', {"a", "b", "c"}},
      {"data", {"z", "a", "m", "a", "z"}, 'D', {"z", "a", "m"}},
      // Frequencies x:1 y:2 z:1 from formatted order: y moves to the front.
      {"frequency with ties", {"x", "y", "y", "z"}, 'F', {"y", "x", "z"}},
      {"blank level with MISSING sorts first", {"b", "", "a"}, 'M', {"", "a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Levels({}, c.values, c.order), c.expected) << c.what;
  }
}

TEST_F(LevelTablesTest, FormattedOrderOfNumbersFlagsADifferentFormattedOrder) {
  // Right-aligned texts order 2 before -1 before 12 bytewise; by value -1 comes first.
  Levels({12, -1, 2}, {}, 'M');
  // At width 12 the 2 has eleven leading blanks and the others ten. The eleventh byte is thus a
  // blank, '-' or '1', in that ascending order.
  EXPECT_EQ(tables_.internalOrderDiffers, 1);
  Levels({1, 2, 3}, {}, 'M');
  EXPECT_EQ(tables_.internalOrderDiffers, 0);
}

TEST_F(LevelTablesTest, LevelsKeepTheSmallestRawValueAndTheirFrequency) {
  // Both render as "1" at width 12; the level keeps the smaller one.
  const double a = 1.00000000004, b = 1.00000000002;
  // Both numbers need 11 decimals, while width 12 leaves 10 after "1.". The larger comes first, so
  // the second must replace a raw value already kept.
  Levels({a, b, 5}, {}, 'I');
  ASSERT_EQ(tables_.levelCount, 2u);
  EXPECT_EQ(tables_.raw[0].number, b);
  // Frequencies: 0.5 adds nothing, 2.7 adds 2.
  EXPECT_EQ(Levels({}, {"q", "r", "q"}, 'F', 4, {0.5, 1, 2.7}), (Texts{"q", "r"}));
  // Each frequency is cut to a whole number before it is added, so r gets 0 + 0 and not 1. A level
  // with frequency 0 still stays in the list.
  EXPECT_EQ(Levels({}, {"q", "r", "r"}, 'F', 4, {5, 0.5, 0.5}), (Texts{"q", "r"}));
  EXPECT_EQ(Levels({}, {"q", "r", "r"}, 'F', 4, {0.5, 1, 0.5}), (Texts{"r", "q"}));
}

TEST_F(LevelTablesTest, CharacterRawValueIsTheSmallestBytes) {
  Levels({}, {"b", " a", "a"}, 'M');
  ASSERT_EQ(tables_.levelCount, 2u);
  // A blank sorts below 'a', so " a" is the smaller of the two merged values. The raw value keeps
  // its own length of 2, not the padded width of 4.
  ASSERT_EQ(tables_.raw[0].length, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tables_.raw[0].bytes), 2), " a");
}

TEST_F(LevelTablesTest, TheNodeCacheChangesNoLevelCountOrRawValue) {
  // One slot and two slots make every other value a collision; 4096 hold them all.
  const double dot = StandardMissingValue();
  // With one slot all values share slot 0, so a cached node must be checked against the value
  // before it is used.
  for (uint32_t slots : {1u, 2u, 4096u}) {
    cacheSlots_ = slots;
    EXPECT_EQ(Levels({9, 7, 7, 5, 5, 3}, {}, 'F'), (Texts{"7", "5", "3", "9"})) << slots;
    EXPECT_EQ(Levels({9, 7, 7, 5, 3, dot}, {}, 'D'), (Texts{"9", "7", "5", "3", "."})) << slots;
    Levels({1.00000000004, 1.00000000002, 5}, {}, 'I');
    ASSERT_EQ(tables_.levelCount, 2u);
    EXPECT_EQ(tables_.raw[0].number, 1.00000000002) << slots;
    EXPECT_EQ(Levels({}, {"b", " a", "a", "  a"}, 'M'), (Texts{"a", "b"})) << slots;
    // The smallest raw value, "  a", arrives last, so a value that meets an existing level must
    // still be able to lower its raw value.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tables_.raw[0].bytes), tables_.raw[0].length), "  a");
    EXPECT_EQ(Levels({}, {"q", "r", "r"}, 'F', 4, {0.5, 1, 0.5}), (Texts{"r", "q"})) << slots;

    // 600 values of 150 levels in a scrambled order: the first appearances
    // are those of the list itself.
    std::vector<double> values;
    // 37 and 150 share no factor, so the first 150 values are all different (0, 37, 74, 111, 148,
    // 35, ...) and each level comes four times.
    for (int i = 0; i < 600; ++i) values.push_back((i * 37) % 150);
    Texts firstSeen;
    std::vector<int> seen(150, 0);
    for (double v : values) {
      if (seen[static_cast<size_t>(v)]++ == 0) firstSeen.push_back(std::to_string(static_cast<int>(v)));
    }
    EXPECT_EQ(Levels(values, {}, 'D'), firstSeen) << slots;
    // Level j appears j + 1 times, scrambled: frequency order is 29 down to 0.
    std::vector<double> repeated;
    Texts byFrequency;
    for (int j = 29; j >= 0; --j) byFrequency.push_back(std::to_string(j));
    // The frequencies 1 to 30 are all different, so this order does not depend on how ties fall.
    // The 465 values are only swapped among themselves afterwards, which leaves the counts as they
    // are.
    for (int j = 0; j < 30; ++j) {
      for (int k = 0; k <= j; ++k) repeated.push_back(j);
    }
    for (size_t i = 0; i < repeated.size(); ++i) std::swap(repeated[i], repeated[(i * 101) % repeated.size()]);
    EXPECT_EQ(Levels(repeated, {}, 'F'), byFrequency) << slots;
  }
}

TEST(LevelFrequency, TruncatesWithinTheRangeOfACount) {
  // 2^63 is one more than the largest int64_t, and converting it would be undefined in C++. The
  // next double below it is 2^63 - 1024, the largest that fits. Values out of range give 0, not
  // the nearest limit.
  const double two63 = 9223372036854775808.0;
  const struct {
    double f;
    int64_t expected;
  } cases[] = {
      {0.5, 0}, {1, 1}, {2.7, 2}, {-3, 0}, {StandardMissingValue(), 0}, {two63, 0},
      {std::nextafter(two63, 0.0), 9223372036854774784}, {1e300, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelFrequencyOf(c.f), c.expected) << c.f;
}

TEST_F(LevelTablesTest, FindsFormattedValuesInSixAndSevenLevels) {
  for (int n : {6, 7, 12}) {
    Texts values;
    // 5 shares no factor with 6, 7 or 12, so the letters are all different; for 6 they run a, f,
    // e, d, c, b. Data order keeps them unsorted, so the look-up must return the level's number
    // and not its place in sorted order.
    for (int i = 0; i < n; ++i) values.push_back(std::string(1, static_cast<char>('a' + (i * 5) % n)));
    Levels({}, values, 'D');
    for (int i = 0; i < n; ++i) {
      std::string wanted = std::string(" ") + values[static_cast<size_t>(i)] + "  ";
      EXPECT_EQ(FindLevelText(&tables_, wanted.data(), 0), i) << n << " levels, value " << values[i];
    }
    // "zz" sorts after all the levels and the blank text before them, so a search must stop
    // properly at both ends.
    std::string absent = "zz  ";
    EXPECT_EQ(FindLevelText(&tables_, absent.data(), 0), -1);
    std::string blank = "    ";
    EXPECT_EQ(FindLevelText(&tables_, blank.data(), 0), -1);
  }
}

TEST_F(LevelTablesTest, FindsNumericLevelsAsTheHostFormatsThem) {
  Levels({2, 12, 1.0 / 3}, {}, 'I');
  for (double v : {1.0 / 3, 2.0, 12.0}) {
    std::string text = qax::FormatNumber(v, 12);
    const int32_t level = FindLevelText(&tables_, text.data(), 0);
    ASSERT_GE(level, 0) << v;
    // The text of 1/3 is rounded, yet the level found still holds the exact number that was added.
    EXPECT_EQ(tables_.raw[level].number, v);
  }
  std::string other = qax::FormatNumber(4, 12);
  EXPECT_EQ(FindLevelText(&tables_, other.data(), 0), -1);
}

TEST_F(LevelTablesTest, ReferenceLevelMovesToTheEnd) {
  HostAllocator* pool = Pool();
  LevelTree tree = nullptr;
  uint32_t count = 0;
  LevelRecord* spare = nullptr;
  for (const char* v : {"a", "b", "c", "d"}) {
    char text[2] = {v[0], ' '};
    ASSERT_EQ(AddLevelValue(pool, &tree, text, 2, 2, 0, 0, 0, reinterpret_cast<const uint8_t*>(v), 1, 1, &count,
                            &spare, nullptr),
              RcSuccess);
  }
  LevelTables t{};
  // Index 2 counts in the sorted order a, b, c, d and so names c. The tables report that same 2
  // afterwards, although c now stands at position 3.
  LevelOrderRequest request{'M', 0, 0, 0, 0, 1, 2, 0};
  ASSERT_EQ(StoreLevelList(pool, &tree, 2, &request, &t), RcSuccess);
  Texts got;
  for (uint32_t i = 0; i < t.levelCount; ++i) got.push_back(std::string(t.texts[i], 1));
  EXPECT_EQ(got, (Texts{"a", "b", "d", "c"}));
  EXPECT_EQ(t.referenceIndex, 2);
  request.referenceIndex = -3;
  EXPECT_EQ(StoreLevelList(pool, &tree, 2, &request, &t), LevelPathNotBuilt);
}

TEST_F(LevelTablesTest, EmptyTreeHasNoLevels) {
  LevelTree tree = nullptr;
  LevelTables t{};
  LevelOrderRequest request{'F', 0, 1, 0, 0, 1, -2, 0};
  EXPECT_EQ(StoreLevelList(Pool(), &tree, 12, &request, &t), RcSuccess);
  // No levels is a success with a null text table, so callers must look at levelCount before
  // reading texts.
  EXPECT_EQ(t.levelCount, 0u);
  EXPECT_EQ(t.texts, nullptr);
}

TEST_F(LevelTablesTest, ShortageIsReported) {
  HostAllocator* pool = Pool();
  LevelTree tree = nullptr;
  uint32_t count = 0;
  LevelRecord* spare = nullptr;
  char text[4] = {'a', ' ', ' ', ' '};
  // Set only once the pool exists, so that the shortage strikes inside AddLevelValue; -1 switches
  // it off again.
  host_.memory().failAfter(0);
  EXPECT_EQ(AddLevelValue(pool, &tree, text, 4, 4, 0, 1, 1.0, nullptr, 0, 1, &count, &spare, nullptr), RcNoMemory);
  host_.memory().failAfter(-1);
  // A failed insertion leaves both the count and the tree as they were.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(tree, nullptr);
  EXPECT_GE(CountLog("ERROR"), 1);
}

TEST(SortLevelRecords, CompositeKeysAndDirections) {
  // Records of 16 bytes: an unsigned count, then a double; "-X" then "D".
  struct Rec {
    uint64_t count;
    double value;
  };
  Rec recs[] = {{1, 5.0}, {3, 2.0}, {3, 1.0}, {1, StandardMissingValue()}, {2, 0.0}};
  int64_t perm[] = {0, 1, 2, 3, 4};
  Rec scratch;
  SortLevelRecords(recs, 5, perm, "-X", "D", 16, 16, &scratch);
  // Counts fall 3, 3, 2, 1, 1 and ties go by rising value, with the missing value below 5. After
  // the sort perm[i] is the original index of record i.
  const int64_t expected[] = {2, 1, 4, 3, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(perm[i], expected[i]) << i;
  // "L" descending over signed counts.
  int64_t values[] = {-5, 7, 0, 7, -1};
  int64_t p2[] = {0, 1, 2, 3, 4};
  int64_t s2;
  // Read as unsigned, -5 and -1 would come first in descending order. The two 7s tie, so only the
  // values are checked and not p2.
  SortLevelRecords(values, 5, p2, "-L", nullptr, 8, 8, &s2);
  const int64_t sorted[] = {7, 7, 0, -1, -5};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(values[i], sorted[i]) << i;
}

TEST(NumericRange, CenterAndScale) {
  double center = -7, scale = -7;
  // A minimum above the maximum is what a running range holds before it has seen a value; the
  // result is 0 and the outputs keep their -7.
  EXPECT_EQ(GetNumericRangeOf(1.7976931348623157e308, -1.7976931348623157e308, &center, &scale), 0);
  EXPECT_EQ(center, -7);
  EXPECT_EQ(GetNumericRangeOf(4, 4, &center, &scale), 1);
  EXPECT_EQ(center, 4);
  EXPECT_EQ(scale, 0);
  // The center is (-1 + 5) / 2 = 2 and the scale is half the width, (5 + 1) / 2 = 3. A single
  // value, as in the call before, returns 1 with scale 0, so a caller must not divide by it
  // unchecked.
  EXPECT_EQ(GetNumericRangeOf(-1, 5, &center, &scale), 2);
  EXPECT_EQ(center, 2);
  EXPECT_EQ(scale, 3);
}

}  // namespace
