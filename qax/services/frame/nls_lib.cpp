// Library 4: collation of names in a Latin-1 session. Letters compare by
// their base letter, case-blind and without accents ("é" = "E"); every
// other byte by its own code. Texts are blank-padded to a common length, so
// the order is a total preorder whatever the bytes.
#include "qax/services/frame/nls_lib.h"

#include <array>
#include <cstdint>

namespace {

constexpr uint8_t kBlank = 0x20;

// Base letters of the Latin-1 range 0xC0 to 0xFF; 0 keeps the byte.
constexpr char kLatin1Base[64 + 1] =
    "AAAAAAACEEEEIIII"   // C0-CF
    "DNOOOOO\0OUUUUY\0S"  // D0-DF: x-sign and thorn keep their codes
    "AAAAAAACEEEEIIII"   // E0-EF
    "DNOOOOO\0OUUUUY\0Y";  // F0-FF: division sign and thorn keep theirs

constexpr std::array<uint8_t, 256> MakeWeights() {
  std::array<uint8_t, 256> w{};
  for (int c = 0; c < 256; ++c) w[c] = static_cast<uint8_t>(c);
  for (int c = 'a'; c <= 'z'; ++c) w[c] = static_cast<uint8_t>(c - 'a' + 'A');
  for (int c = 0xC0; c <= 0xFF; ++c) {
    if (kLatin1Base[c - 0xC0] != '\0') w[c] = static_cast<uint8_t>(kLatin1Base[c - 0xC0]);
  }
  w[0xFE] = 0xDE;  // thorn, small to capital
  return w;
}
constexpr std::array<uint8_t, 256> kWeight = MakeWeights();

uint8_t WeightAt(const char* text, int32_t length, int32_t i) {
  return i < length ? kWeight[static_cast<uint8_t>(text[i])] : kBlank;
}

int32_t NlsCompare(const char* a, int32_t lengthA, const char* b, int32_t lengthB, int32_t) {
  if (a == nullptr || lengthA < 0) lengthA = 0;
  if (b == nullptr || lengthB < 0) lengthB = 0;
  const int32_t longest = lengthA > lengthB ? lengthA : lengthB;
  for (int32_t i = 0; i < longest; ++i) {
    const uint8_t wa = WeightAt(a, lengthA, i);
    const uint8_t wb = WeightAt(b, lengthB, i);
    if (wa != wb) return wa < wb ? -(i + 1) : i + 1;
  }
  return 0;
}

const HostNlsLibVector kNlsLib = {&NlsCompare};

}  // namespace

const HostNlsLibVector* QaxNlsLib() { return &kNlsLib; }
