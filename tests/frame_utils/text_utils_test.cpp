// The text and number utilities: tables of cases with hand-computed
// results, and whole-alphabet consistency checks of the comparators.
#include "common/text_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/nls_services.h"
#include "tests/support/hosted_test.h"

namespace {

using std::string;

// The same bits as Missing('.'): the code 0x2E complemented is 0xD1.
constexpr uint64_t kStandardMissing = 0xFFFFD10000000000ull;

double Bits(uint64_t b) { return std::bit_cast<double>(b); }
// The host missing value with code character `code`.
double Missing(unsigned char code) {
  // For 'A', 0x41 becomes 0xBE and the result is 0xFFFFBE0000000000. Because of the complement, a
  // higher code gives a lower bit pattern, so the raw bits do not sort in code order.
  return Bits(0xFFFF000000000000ull | (uint64_t{static_cast<unsigned char>(~code)} << 40));
}
// Reduces position-valued results such as -3 to -1, so that results of swapped arguments can be
// compared.
int Sign(int64_t v) { return (v > 0) - (v < 0); }

// The order of blank-padded texts written out: pad both with blanks to the
// longer length, map each byte, compare unsigned; 0 or +-(1-based position).
int64_t ReferenceCompare(const string& a, const string& b, const uint8_t* map) {
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = i < a.size() ? static_cast<uint8_t>(a[i]) : ' ';
    uint8_t y = i < b.size() ? static_cast<uint8_t>(b[i]) : ' ';
    // The padding blank is mapped like any other byte, so this must come after the padding. A null
    // map compares the raw bytes.
    if (map != nullptr) {
      x = map[x];
      y = map[y];
    }
    // For "ab" and "abc" the first difference is at i = 2, blank against 'c', which gives -3.
    if (x != y) return x < y ? -static_cast<int64_t>(i + 1) : static_cast<int64_t>(i + 1);
  }
  return 0;
}

// Every text "ab" followed by one byte, "ab" itself and "ab" with blanks:
// the extra byte is compared with the padding blank.
std::vector<string> TailTexts() {
  std::vector<string> texts = {"ab", "ab  ", "a", ""};
  // Includes the NUL byte, so callers must take the length from size() and not from the text. The
  // blank gives "ab ", which must equal "ab".
  for (int c = 0; c < 256; ++c) texts.push_back(string("ab") + static_cast<char>(c));
  return texts;
}

// Antisymmetry and transitivity of `cmp` over every pair and triple.
void ExpectTotalPreorder(const std::vector<string>& texts, const std::function<int64_t(const string&, const string&)>& cmp) {
  const size_t n = texts.size();
  // Filled once with n * n calls of cmp, so the triple loop below only looks up signs.
  std::vector<int> sign(n * n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) sign[i * n + j] = Sign(cmp(texts[i], texts[j]));
  }
  // Reporting ends after about five failures, as one wrongly ordered byte could otherwise break
  // thousands of triples.
  int failures = 0;
  for (size_t i = 0; i < n && failures < 5; ++i) {
    for (size_t j = 0; j < n; ++j) {
      // With i equal to j this also requires a text to compare equal to itself, since only 0 is
      // its own negative.
      if (sign[i * n + j] != -sign[j * n + i]) {
        ADD_FAILURE() << "not antisymmetric at " << i << ", " << j;
        ++failures;
      }
      // Transitivity is tested on chains that start with i <= j; the opposite pair is covered when
      // i and j change places.
      if (sign[i * n + j] > 0) continue;
      for (size_t k = 0; k < n; ++k) {
        // i <= j and j <= k but i > k: the order has a cycle.
        if (sign[j * n + k] <= 0 && sign[i * n + k] > 0) {
          ADD_FAILURE() << "not transitive at " << i << ", " << j << ", " << k;
          if (++failures >= 5) return;
        }
      }
    }
  }
}

// No characters, or a null text whatever its length, count as filled, so a caller can't take a
// result of 1 as proof that there is text.
TEST(IsFilledWithChar, AllBlankTest) {
  EXPECT_EQ(IsFilledWithChar(' ', "    ", 4), 1);
  EXPECT_EQ(IsFilledWithChar(' ', "   x", 4), 0);
  EXPECT_EQ(IsFilledWithChar('*', "***", 3), 1);
  EXPECT_EQ(IsFilledWithChar(' ', "x", 0), 1);
  EXPECT_EQ(IsFilledWithChar(' ', nullptr, 5), 1);
}

// Leading and inner blanks count: " A B  " has 4 characters up to the B. Null gives 0 for any
// length.
TEST(GetTrimmedLength, DropsTrailingBlanksOnly) {
  EXPECT_EQ(GetTrimmedLength(string(17, ' ').c_str(), 17), 0);
  EXPECT_EQ(GetTrimmedLength(("AB" + string(30, ' ')).c_str(), 32), 2);
  EXPECT_EQ(GetTrimmedLength(" A B  ", 6), 4);
  EXPECT_EQ(GetTrimmedLength("AB", 0), 0);
  EXPECT_EQ(GetTrimmedLength(nullptr, 8), 0);
}

// The expected value is 0 or the 1-based position of the first difference, negative when a sorts
// first.
struct PaddedCase {
  const char* a;
  int64_t lengthA;
  const char* b;
  int64_t lengthB;
  int64_t expected;
};

// A null text is treated as empty even with a length of 5, so it is compared as blanks. In the
// long pair 'M' (0x4D) is below 'm' (0x6D), hence -13 and, swapped, 13.
TEST(ComparePadded, SignAndPositionOfTheFirstDifference) {
  const string longA = "ABCDEFGHIJKLMNOPQRST";
  const string longB = "ABCDEFGHIJKLmNOPQRST";  // differs at position 13
  const PaddedCase cases[] = {
      {"ab", 2, "ab  ", 4, 0},
      {"ab", 2, "abc", 3, -3},
      {"abc", 3, "ab", 2, 3},
      {"abd", 3, "abc", 3, 3},
      {"ab\t", 3, "ab", 2, -3},   // a tab sorts below the padding blank
      {"ab", 2, "ab\t", 3, 3},
      {"ab\t", 3, "ab ", 3, -3},
      {"", 0, "   ", 3, 0},
      {nullptr, 5, "a", 1, -1},
      {"a", 1, nullptr, 0, 1},
      {"\x01", 1, "", 0, -1},
      {"\xff", 1, "a", 1, 1},     // bytes are unsigned
      {longA.c_str(), 20, longB.c_str(), 20, -13},
      {longB.c_str(), 20, longA.c_str(), 20, 13},
      {longA.c_str(), 20, longA.c_str(), 20, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComparePadded(c.a, c.lengthA, c.b, c.lengthB), c.expected)
        << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)");
  }
}

// Compares 260 texts with each other, so each byte value meets the padding blank from both sides.
// The ASSERT stops at the first mismatch instead of reporting thousands.
TEST(ComparePadded, AgreesWithPaddingForEveryByte) {
  const auto texts = TailTexts();
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      ASSERT_EQ(ComparePadded(a.data(), static_cast<int64_t>(a.size()), b.data(), static_cast<int64_t>(b.size())),
                ReferenceCompare(a, b, nullptr));
    }
  }
  ExpectTotalPreorder(texts, [](const string& a, const string& b) {
    return ComparePadded(a.data(), static_cast<int64_t>(a.size()), b.data(), static_cast<int64_t>(b.size()));
  });
}

// A hosted fixture is needed because the comparison reads its upcase table and collation state
// through HostRoot.
class CompareNamesNoCaseTest : public HostedTest {};

// Follows the sign and position rule of ComparePadded after folding case. "B" against "a" gives 1,
// although the raw byte 'B' is below 'a'.
TEST_F(CompareNamesNoCaseTest, CaseBlindWithBlankPadding) {
  const PaddedCase cases[] = {
      {"abc", 3, "ABC", 3, 0},   {"abc", 3, "ABD", 3, -3}, {"ab", 2, "AB  ", 4, 0}, {"ab", 2, "ABc", 3, -3},
      {"ab\t", 3, "AB", 2, -3},  {"AB", 2, "ab\t", 3, 3},  {"B", 1, "a", 1, 1},     {"x", 1, "", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareNamesNoCase(c.a, static_cast<int32_t>(c.lengthA), c.b, static_cast<int32_t>(c.lengthB), 0),
              c.expected)
        << c.a << " / " << c.b;
  }
}

TEST_F(CompareNamesNoCaseTest, AgreesWithTheUpcaseTableForEveryByte) {
  // The reference uses the host's own table, so the test does not depend on which characters that
  // table folds.
  const uint8_t* map = HostRoot->upcaseTable;
  const auto texts = TailTexts();
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      ASSERT_EQ(CompareNamesNoCase(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()), 0),
                ReferenceCompare(a, b, map));
    }
  }
  ExpectTotalPreorder(texts, [](const string& a, const string& b) {
    return CompareNamesNoCase(a.data(), static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()), 0);
  });
}

struct NlsCall {
  const char* a;
  int32_t lengthA;
  const char* b;
  int32_t lengthB;
  int32_t option;
};
NlsCall g_nlsCall;
int32_t RecordNlsCompare(const char* a, int32_t la, const char* b, int32_t lb, int32_t option) {
  g_nlsCall = {a, la, b, lb, option};
  // The texts have at most three characters, so the upcase comparison could give at most 3 either
  // way. A result of -7 can only have come from here.
  return -7;
}

// The host's comparison is used only when a collation is present and its collate flag is on; its
// result is returned as it is.
TEST_F(CompareNamesNoCaseTest, HandsTheArgumentsToTheHostWhenCollationIsOn) {
  Override<HostNlsLibVector>(HostNlsLib)->NlsCompare = &RecordNlsCompare;
  HostNlsCollation collation{};
  HostNlsState state{};
  state.collation = &collation;
  HostRoot->nlsState = &state;
  // Kept in variables so that the recorded pointers can be compared with them: the host must get
  // the caller's own text, not a copy.
  const char* a = "abc";
  const char* b = "ABD";

  collation.collate = 0;  // present but off: the upcase table decides
  EXPECT_EQ(CompareNamesNoCase(a, 3, b, 3, 5), -3);
  collation.collate = 1;
  g_nlsCall = {};
  // The lengths differ here so that swapped length arguments would show up.
  EXPECT_EQ(CompareNamesNoCase(a, 3, b, 2, 5), -7);
  EXPECT_EQ(g_nlsCall.a, a);
  EXPECT_EQ(g_nlsCall.lengthA, 3);
  EXPECT_EQ(g_nlsCall.b, b);
  EXPECT_EQ(g_nlsCall.lengthB, 2);
  EXPECT_EQ(g_nlsCall.option, 5);
}

// A width of zero or more is a blank-padded field. A negative width ~n asks for at most n
// characters and a NUL: ~3 is -4, a field of 4 bytes. The result counts copied characters only,
// without blanks or the NUL.
TEST(CopyPadded, BlankPaddedOrNulTerminated) {
  struct Case {
    const char* source;
    int32_t length;
    int32_t width;
    int32_t copied;
    string field;  // the width (or -width) bytes written
  };
  // With "ab" and ~5 just three bytes are written; the rest of the six-byte field is left alone,
  // not cleared.
  const Case cases[] = {
      {"abcde", 5, 3, 3, "abc"},
      {"abcde", 5, ~3, 3, string("abc\0", 4)},
      {"abcde", 5, 6, 5, "abcde "},
      {"ab", 2, ~5, 2, string("ab\0", 3)},
      {nullptr, 4, 4, 0, "    "},
      {nullptr, 4, ~3, 0, string("\0", 1)},
      {"abc", 3, 0, 0, ""},
  };
  for (const auto& c : cases) {
    char field[16];
    // The fill character makes an untouched byte recognisable after the call.
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(CopyPadded(c.source, c.length, field, c.width), c.copied);
    EXPECT_EQ(string(field, c.field.size()), c.field);
    EXPECT_EQ(field[c.field.size()], '#') << "wrote past the field";
  }
}

// The source starts one byte into the field. "bcde" must be moved completely before the blanks go
// in, because the first blank lands on the position where 'e' was read.
TEST(CopyPadded, OverlappingSourceAndField) {
  char buffer[] = "abcdef";
  EXPECT_EQ(CopyPadded(buffer + 1, 4, buffer, 6), 4);
  EXPECT_EQ(string(buffer, 6), "bcde  ");
}

// Each missing value is a NaN, but an ordinary NaN of either sign is not a missing value. Infinity
// is neither.
TEST(ContainsNaNAndMissing, TwoDifferentTests) {
  const double inf = HUGE_VAL;
  const double quietNaN = Bits(0x7FF8000000000000ull);
  const double negativeNaN = Bits(0xFFF8000000000000ull);
  const double standard = Bits(kStandardMissing);
  struct Case {
    std::vector<double> values;
    int32_t nan;
    int32_t missing;
  };
  const Case cases[] = {
      {{1.0, 2.0}, 0, 0},       {{1.0, inf}, 0, 0},        {{quietNaN}, 1, 0},
      {{negativeNaN}, 1, 0},    {{1.0, standard}, 1, 1},   {{Missing('A')}, 1, 1},
      {{}, 0, 0},
  };
  for (const auto& c : cases) {
    const auto n = static_cast<int64_t>(c.values.size());
    EXPECT_EQ(ContainsNaN(c.values.data(), n), c.nan);
    EXPECT_EQ(ContainsMissingValue(c.values.data(), n), c.missing);
  }
  // A count of zero or less finds nothing, even though the value at the pointer would match.
  EXPECT_EQ(ContainsNaN(&quietNaN, 0), 0);
  EXPECT_EQ(ContainsMissingValue(&standard, -1), 0);
}

// Exactly width characters are written, with no terminating NUL. A number that does not fit fills
// the field with stars instead of losing digits. INT_MIN is included because its magnitude does
// not fit in an int32_t.
TEST(FormatIntRight, RightAlignedOrStars) {
  struct Case {
    int32_t value;
    int32_t width;
    const char* field;
    int32_t status;
  };
  const Case cases[] = {
      {-12, 3, "-12", 0},
      {-123, 3, "***", FormatStatusTooWide},
      {7, 4, "   7", 0},
      {0, 1, "0", 0},
      {10, 1, "*", FormatStatusTooWide},
      {-1, 1, "*", FormatStatusTooWide},
      {-1, 2, "-1", 0},
      {INT_MAX, 10, "2147483647", 0},
      {INT_MIN, 11, "-2147483648", 0},
      {INT_MIN, 12, " -2147483648", 0},
      {INT_MIN, 10, "**********", FormatStatusTooWide},
  };
  for (const auto& c : cases) {
    char field[16];
    std::memset(field, '#', sizeof field);
    EXPECT_EQ(FormatIntRight(c.value, field, c.width), c.status) << c.value;
    EXPECT_EQ(string(field, static_cast<size_t>(c.width)), c.field) << c.value;
    EXPECT_EQ(field[c.width], '#');
  }
  // Pins the numeric value of the status; the cast is needed because the code is negative as an
  // int32_t.
  EXPECT_EQ(static_cast<uint32_t>(FormatStatusTooWide), 0x8000200Du);
}

// Centring "ab" in five bytes leaves 3 blanks, 3 / 2 = 1 of them on the left. An unknown mode
// leaves the text where it is but still reports its length and start. A blank text gives 0 for
// both.
TEST(JustifyText, MovesTheTrimmedText) {
  struct Case {
    const char* before;
    char mode;
    const char* after;
    int32_t length;
    int32_t start;
  };
  const Case cases[] = {
      {"ab    ", 'C', "  ab  ", 2, 2},
      {"ab   ", 'c', " ab  ", 2, 1},  // the odd blank goes right
      {" ab   ", 'X', " ab   ", 2, 1},
      {"   abc", 'L', "abc   ", 3, 0},
      {"a b   ", 'r', "   a b", 3, 3},
      {"  ab", 'l', "ab  ", 2, 0},
      {"abcdef", 'C', "abcdef", 6, 0},
      {"      ", 'R', "      ", 0, 0},
  };
  for (const auto& c : cases) {
    string text = c.before;
    // Starting from -1 shows that both results are written, even when they are 0.
    int32_t length = -1;
    int32_t start = -1;
    JustifyText(text.data(), static_cast<int32_t>(text.size()), c.mode, &length, &start);
    EXPECT_EQ(text, c.after) << c.before << " " << c.mode;
    EXPECT_EQ(length, c.length) << c.before;
    EXPECT_EQ(start, c.start) << c.before;
  }
  string text = " x ";
  // Both result pointers may be null when the caller wants only the text moved.
  JustifyText(text.data(), 3, 'R', nullptr, nullptr);
  EXPECT_EQ(text, "  x");
}

TEST(CompareKeyValues, BytesIntegersAndDoubles) {
  struct Record {
    // Moves the key to offset 8, so a comparison that ignored the offset would find only equal
    // zero bytes.
    int64_t pad;
    unsigned char key[8];
  };
  auto bytes = [](const char* text) {
    Record r{};
    std::memcpy(r.key, text, 3);
    return r;
  };
  // 0x80 is above 0x7F only as an unsigned byte. Unlike ComparePadded, the result is just -1, 0 or
  // 1, without a position.
  Record a = bytes("\x80xx");
  Record b = bytes("\x7fyy");
  EXPECT_EQ(CompareKeyValues(&a, &b, 3, 8), 1);
  EXPECT_EQ(CompareKeyValues(&b, &a, 3, 8), -1);
  EXPECT_EQ(CompareKeyValues(&a, &a, 3, 8), 0);

  // A key length of 0 reads a signed 32-bit integer. Compared as unsigned bytes, -5 would sort
  // after 3.
  auto integer = [](int32_t v) {
    Record r{};
    std::memcpy(r.key, &v, 4);
    return r;
  };
  Record m5 = integer(-5);
  Record p3 = integer(3);
  EXPECT_EQ(CompareKeyValues(&m5, &p3, 0, 8), -1);
  EXPECT_EQ(CompareKeyValues(&p3, &m5, 0, 8), 1);

  struct Case {
    double a;
    double b;
    int32_t expected;
  };
  // The order is '-', '.', the letters, '_', other codes, then the numbers. Infinity also has an
  // exponent of all ones, so HUGE_VAL sorts before 0.0 and not after the largest number.
  const Case cases[] = {
      {1.0, 2.0, -1},
      {2.0, 2.0, 0},
      {-0.0, 0.0, 0},
      {Bits(kStandardMissing), -1e300, -1},  // missing before every number
      {5.0, Missing('Z'), 1},
      {Missing('-'), Missing('.'), -1},      // ._ then .
      {Missing('.'), Missing('A'), -1},
      {Missing('A'), Missing('B'), -1},
      {Missing('Z'), Missing('_'), -1},
      {Missing('M'), Missing('M'), 0},
      {Missing('>'), 1.0, -1},               // every exponent-all-ones value is missing
      {Missing('>'), Missing('_'), 1},       // unusual codes after '_'
      {HUGE_VAL, 0.0, -1},
  };
  for (const auto& c : cases) {
    Record ra{};
    Record rb{};
    std::memcpy(ra.key, &c.a, 8);
    std::memcpy(rb.key, &c.b, 8);
    EXPECT_EQ(CompareKeyValues(&ra, &rb, -1, 8), c.expected) << c.a << " " << c.b;
    // Swapping the records must exactly negate the result, which also covers the cases listed in
    // one direction only.
    EXPECT_EQ(CompareKeyValues(&rb, &ra, -1, 8), -c.expected) << c.b << " " << c.a;
  }
}

// A sort needs a consistent order even for values that are not normal data, so infinities and a
// plain NaN join the 256 codes. NaNs compared with < alone would look equal to every number and
// break transitivity.
TEST(CompareKeyValues, DoublesAreATotalPreorderForEveryCode) {
  std::vector<double> values = {-1e300, -1.0, 0.0, 0.5, 2.0, 1e300, HUGE_VAL, -HUGE_VAL, Bits(0x7FF8000000000000ull)};
  for (int c = 0; c < 256; ++c) values.push_back(Missing(static_cast<unsigned char>(c)));
  std::vector<string> keys;
  // ExpectTotalPreorder takes strings, so each double travels as its 8 raw bytes and is compared
  // at offset 0.
  for (double v : values) keys.emplace_back(reinterpret_cast<const char*>(&v), 8);
  ExpectTotalPreorder(keys, [](const string& a, const string& b) { return CompareKeyValues(a.data(), b.data(), -1, 0); });
}

TEST(Searches, FindCharFirstNotInAndText) {
  EXPECT_EQ(FindChar("abcabc", 6, 'c'), 2);
  EXPECT_EQ(FindChar("abc", 3, 'z'), -1);
  EXPECT_EQ(FindChar("abc", 0, 'a'), -1);
  EXPECT_EQ(FindChar(nullptr, 3, 'a'), -1);

  // The second text is a set of characters, so the order "yx" does not matter. With an empty set
  // the first character already qualifies, while an empty buffer gives -1.
  EXPECT_EQ(FindFirstNotIn("  ab", 4, " ", 1), 2);
  EXPECT_EQ(FindFirstNotIn("xyxy", 4, "yx", 2), -1);
  EXPECT_EQ(FindFirstNotIn("", 0, " ", 1), -1);
  EXPECT_EQ(FindFirstNotIn("ab", 2, "", 0), 0);
  EXPECT_EQ(FindFirstNotIn("\xff\x01", 2, "\xff", 1), 1);

  // A pattern length of -1 means that the pattern ends at its NUL: "lo" is found at 3. An empty or
  // null pattern matches at 0.
  struct Case {
    const char* buffer;
    int32_t n;
    const char* pattern;
    int32_t length;
    int32_t expected;
  };
  const Case cases[] = {
      {"hello world", 11, "wor", 3, 6},  {"hello world", 11, "ld", 2, 9},   {"hello world", 11, "xyz", 3, -1},
      {"hello world", 11, "lo", -1, 3},  {"hello world", 11, "", 0, 0},     {"hello world", 11, nullptr, 0, 0},
      {"hello world", 11, nullptr, -1, 0}, {"", 0, "a", 1, -1},             {"ab", 2, "abc", 3, -1},
      {"hello", 3, "lo", 2, -1},  // the pattern must lie within the first n bytes
  };
  for (const auto& c : cases) EXPECT_EQ(FindText(c.buffer, c.n, c.pattern, c.length), c.expected) << c.buffer;
}

TEST(SmallHelpers, MaxLengthsAndAbsoluteValue) {
  EXPECT_EQ(GetMaxInt(4, 1012), 1012);
  EXPECT_EQ(GetMaxInt(-3, -8), -3);
  EXPECT_EQ(GetStringLength("abc"), 3);
  EXPECT_EQ(GetStringLength(nullptr), 0);
  // Counts 16-bit units up to the first zero, so the 'd' behind it must not be counted.
  const uint16_t wide[] = {'a', 0x20AC, 'c', 0, 'd'};
  EXPECT_EQ(GetWideStringLength(wide), 3);
  EXPECT_EQ(GetWideStringLength(nullptr), 0);
  EXPECT_EQ(ComputeAbsValue(-3.5), 3.5);
  // Compared as bits because -0.0 == 0.0 is true and would hide a sign that was left in place.
  EXPECT_EQ(std::bit_cast<uint64_t>(ComputeAbsValue(-0.0)), 0u);
}

// The value equals mantissa * 2^exponent: 8 is 0.5 * 2^4 and -3 is -0.75 * 2^2. Zero has no such
// form and gives 0 with exponent 0. The smallest subnormal, 2^-1074, must still be normalised to
// 0.5 * 2^-1073.
TEST(SplitMantissa, MantissaInHalfOpenHalfToOne) {
  struct Case {
    double x;
    double mantissa;
    int32_t exponent;
  };
  const Case cases[] = {
      {8.0, 0.5, 4}, {0.75, 0.75, 0}, {-3.0, -0.75, 2}, {1.0, 0.5, 1}, {0.0, 0.0, 0},
      {DBL_MIN, 0.5, -1021}, {0x1p-1074, 0.5, -1073},
  };
  for (const auto& c : cases) {
    int32_t exponent = 99;
    EXPECT_EQ(SplitMantissa(c.x, &exponent), c.mantissa) << c.x;
    EXPECT_EQ(exponent, c.exponent) << c.x;
  }
}

class ScaleByPowerOfTwoTest : public HostedTest {};

// Results below DBL_MIN become zero: 2^-1023 would fit as a subnormal but gives 0.0. The zero is
// positive even for a negative x. INT_MIN checks that adding the exponents does not wrap around.
TEST_F(ScaleByPowerOfTwoTest, AddsToTheExponentField) {
  struct Case {
    double x;
    int32_t n;
    double expected;
  };
  const Case cases[] = {
      {3.0, 2, 12.0},     {1.0, -1, 0.5},         {-1.5, 3, -12.0},       {0.0, 5, 0.0},
      {1.0, 1023, 0x1p1023}, {1.0, -1022, DBL_MIN}, {1.0, -1023, 0.0},    {-1.0, -2000, 0.0},
      {1.0, INT_MIN, 0.0},
  };
  for (const auto& c : cases) {
    const double r = ScaleByPowerOfTwo(c.x, c.n);
    // Comparing bits tells 0.0 from -0.0, which == would accept as equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(r), std::bit_cast<uint64_t>(c.expected)) << c.x << " " << c.n;
  }
}

TEST_F(ScaleByPowerOfTwoTest, OverflowIsReportedToTheHost) {
  // 2^1023 is the largest power of two a double holds, so 1024 is the first to overflow. INT_MAX
  // must not wrap into a small exponent.
  for (const auto& [x, n] : {std::pair{1.0, 1024}, std::pair{DBL_MAX, 1}, std::pair{-1.0, INT_MAX}}) {
    // Each round starts with an empty log, so a message from the previous pair can't satisfy the
    // checks.
    host_.clearStepLog();
    EXPECT_EQ(EndCode([&] { ScaleByPowerOfTwo(x, n); }), RcOutputFailure);
    // Fatal, so that back() is not reached when nothing was logged.
    ASSERT_TRUE(Logged(1, 30));
    EXPECT_NE(host_.stepLog().back().text.find("overflow"), string::npos);
  }
}

// Zero to the power 0 is an error here, unlike in std::pow, while 5 to the power 0 is 1. A
// negative base needs an integer exponent. Underflow gives 0 with PowerOk, even for 2^-1074, which
// a subnormal could hold; overflow gives a missing value.
TEST(ComputePowerChecked, ValuesAndStatuses) {
  struct Case {
    double x;
    double y;
    double expected;  // NaN: the standard missing value
    int32_t status;
  };
  const double m = NAN;
  const Case cases[] = {
      {-8.0, 1.0 / 3.0, m, PowerNegativeBase},
      {0.0, -1.0, m, PowerZeroBase},
      {0.0, 0.0, m, PowerZeroBase},
      {0.0, 2.5, 0.0, PowerOk},
      {-2.0, 3.0, -8.0, PowerOk},
      {-2.0, 2.0, 4.0, PowerOk},
      {10.0, 400.0, m, PowerOverflow},
      {10.0, -400.0, 0.0, PowerOk},
      {5.0, 1.0, 5.0, PowerOk},
      {5.0, 0.0, 1.0, PowerOk},
      {2.0, 10.0, 1024.0, PowerOk},
      {2.0, -2.0, 0.25, PowerOk},
      {3.0, 20.0, 3486784401.0, PowerOk},
      {-1.0, 3.0, -1.0, PowerOk},
      {-1.0, 1e300, m, PowerNegativeBase},  // too large to be taken as an integer
      {2.0, 1023.0, 0x1p1023, PowerOk},
      {-2.0, 1023.0, -0x1p1023, PowerOk},
      {2.0, 1024.0, m, PowerOverflow},
      {2.0, -1074.0, 0.0, PowerOk},
      {0.5, 1e155, 0.0, PowerOk},
      {2.0, -1e155, 0.0, PowerOk},
      {2.0, 1e155, m, PowerOverflow},
      {0.5, -1e155, m, PowerOverflow},
      {4.0, 0.5, 2.0, PowerOk},
      {NAN, 2.0, m, PowerMissingArgument},
      {2.0, Bits(kStandardMissing), m, PowerMissingArgument},
  };
  for (const auto& c : cases) {
    int32_t status = -1;
    const double r = ComputePowerChecked(c.x, c.y, &status);
    EXPECT_EQ(status, c.status) << c.x << " ^ " << c.y;
    if (std::isnan(c.expected)) {
      // A NaN never equals itself, so the bits are compared. They must be the standard missing
      // value, even where the argument was a plain NaN.
      EXPECT_EQ(std::bit_cast<uint64_t>(r), kStandardMissing) << c.x << " ^ " << c.y;
    } else {
      EXPECT_EQ(r, c.expected) << c.x << " ^ " << c.y;
    }
  }
}

}  // namespace
