// The Hadamard constructions from stored sequences: seven array
// constructions for particular orders that the Sylvester and Paley
// constructions do not reach. Each builds any single row directly from its
// sequences; the sequences that need expanding are prepared once per order
// into blocks of the caller's allocator and kept in the cache record.
//
// Table conventions: in bit strings '1' is +1 and '0' is -1; hexadecimal
// strings carry four such bits to a digit, the first bit in the most
// significant place of the first digit, zero bits padding the last digit.
// A circulant row s of a sequence X of length m has entry j = X[(j - s) mod m],
// a back-circulant row s has entry j = X[(j + s) mod m].
#include <cstddef>
#include <cstdint>

#include "numerics/packed_index.h"
#include "replication/hadamard.h"
#include "replication/hadamard_internal.h"

namespace {

// Williamson's array over four symmetric circulants (n = 4m, m odd). Each
// half holds entries 1 .. (m-1)/2 of its sequence; entry 0 is +1 and entry
// m-k equals entry k.
struct WilliamsonTable {
  int32_t order;
  int32_t m;
  const char* halves[4];
};

// One circulant S0 and six back-circulants S1..S6 of length m, each a
// hexadecimal string. Orders above 292 add four border rows and columns.
struct BackCirculantTable {
  int32_t order;
  int32_t m;
  const char* hex[7];
};

// Paley's second construction over GF(p^2) = GF(p)[t] / (t^2 + t + w).
struct FieldSquareTable {
  int32_t order;
  int32_t p;
  int32_t w;
};

// A 12 by 12 array of circulants of X1, X2, X3; code k > 0 is X_k, -k its
// negation.
struct TwelveBlockTable {
  int32_t order;
  int32_t m;
  const char* x[3];
  const int8_t (*codes)[12];
};

// Four border rows and columns around symmetric blocks P, Q, M and M' of
// order m, made from the hexadecimal sequences s1, s2 (m bits) and the
// triangular table T ((m/2)(m/2 + 1)/2 bits).
struct BorderedSymmetricTable {
  int32_t order;
  int32_t m;
  const char* s1;
  const char* s2;
  const char* t;
};

// Order 324: V1..V4 are bit strings of +1/-1 entries; V5 and V6 hold the
// selector values 0 and 1 as they stand.
struct Order324Table {
  int32_t order;
  const char* v[4];
  const char* v5;
  const char* v6;
};

// The Goethals-Seidel array over four circulants A, B, C, D of length m.
struct GoethalsSeidelTable {
  int32_t order;
  int32_t m;
  const char* seq[4];
};

// A Paley construction reaches 108, 124, 132, 148, 164, 180, 204, 220, 228
// and 252 before these tables are looked at; the tables are Hadamard all the
// same.
constexpr WilliamsonTable kWilliamson[] = {
    {52, 13,
     {"000010",
      "101001",
      "000111",
      "010011"}},
    {92, 23,
     {"01101100111",
      "10001000101",
      "11000110101",
      "11011101000"}},
    {100, 25,
     {"101111001011",
      "000011110010",
      "010110001001",
      "000101001111"}},
    {108, 27,
     {"0010001110000",
      "0110100001100",
      "0101110010001",
      "1110100010010"}},
    {116, 29,
     {"11101101000111",
      "10010010111011",
      "11000110010100",
      "01000110010111"}},
    {124, 31,
     {"101000111110101",
      "111100111010010",
      "101100100001100",
      "000111011010100"}},
    {132, 33,
     {"1100100010010000",
      "1100001010100110",
      "0110010100011110",
      "1001000011010111"}},
    {148, 37,
     {"001110100000100001",
      "111101000001100001",
      "000110110010101100",
      "001010101100010011"}},
    {156, 39,
     {"1100101000001001100",
      "1100110100010100100",
      "1110001001100001010",
      "0001101010000011101"}},
    {164, 41,
     {"01000111011010011111",
      "01000111011010011111",
      "10000101110110110001",
      "01111010001001001110"}},
    {172, 43,
     {"000110011110101110110",
      "101111110000101001101",
      "110101100101011110100",
      "100011110100100110000"}},
    {180, 45,
     {"1100111011010111110000",
      "0011000100101000001111",
      "1001111010101110010010",
      "1001111010101110010010"}},
    {204, 51,
     {"1110010011101101000111110",
      "0010110011011100001011111",
      "1010101000011001010010110",
      "1001110111010111100001000"}},
    {220, 55,
     {"010010101100101111101110011",
      "101101010011010000010001100",
      "110000110110011000010101111",
      "110000110110011000010101111"}},
    {228, 57,
     {"0001101001111011101100010111",
      "1110010110000100010011101000",
      "1010100011011010011100000100",
      "1010100011011010011100000100"}},
    {244, 61,
     {"100100110010101111001000001000",
      "100100110010101111001000001000",
      "000101011110001100101101000111",
      "111010100001110011010010111000"}},
    {252, 63,
     {"1110110101111010001000111000111",
      "1110110101111010001000111000111",
      "1011100110110010010110101110000",
      "0100011001001101101001010001111"}},
};

constexpr BackCirculantTable kBackCirculant[] = {
    {188, 47,
     {"A1218F143F22",
      "89F8511CF6F4",
      "92E088CB7522",
      "92E088348ADC",
      "12BB4FBBE2DA",
      "12BB4C441D26",
      "42431DD781BA"}},
    {236, 59,
     {"FBD33D17A2C4F78",
      "68B13DED17997BC",
      "3DE468BAE866840",
      "974EC21517997BC",
      "085985D5EF2345A",
      "085985D74589EF0",
      "085985D210DCBA6"}},
    {260, 65,
     {"F5938DEB8A13F26B8",
      "7593F21475EC726B8",
      "0A6C72140A13F26B8",
      "75938DEBF5EC0D940",
      "F593F2140A138D940",
      "7593F2140A138D940",
      "8A6C721475EC0D940"}},
    {268, 67,
     {"C261B70656D1248BE",
      "672D41E4B2B9FEABC",
      "1A32DF9556B5CFFA0",
      "78C4F0E357EE7E664",
      "666062054E3C37386",
      "17FCEB5AAA7ED3160",
      "0AA018ACB61F52C66"}},
    {292, 73,
     {"7AC8B1D09E42E344D78",
      "05374E2F61BD1CBB280",
      "E8D1E602EC6D0559ED8",
      "E8D1A6028C690148C58",
      "173B5FDA73AFE69D3A0",
      "EDE6A82D8DD019E2C58",
      "FAC8B1D09E42E344D78"}},
    {356, 88,
     {"769355FCE1D896CAA031E2",
      "2C6417D9CB52C6417D9CB5",
      "8F1802A6D2370E7FD592DC",
      "347BA2EF160347BA2EF162",
      "CB845D10E9FCB845D10E9D",
      "DA4D5FF387625B2A00C789",
      "96320BECE5A96320BECE5A"}},
    {404, 100,
     {"E73FD283D53646300B5F0AB26",
      "5A130D3CDE955684C34F37A55",
      "C9AA1E5A018C4D9578697F9CE",
      "E983711D832F7A60DC4760CBF",
      "167C8EE27CD0859F23B89F340",
      "9CFF4B0F54D918C02D3C2AC9B",
      "AD09869E6F4AAB4261A79BD2A"}},
    {436, 108,
     {"562292CC38227EA775B4CF1F760",
      "4D14EF8235D3713453BE08D74DC",
      "0DDF1E25B5DCAFC8838769288D4",
      "84F4B9F3A5E42213D2E7CE9790A",
      "7B0B460C5A1BDDEC2D1831686F5",
      "588A4B70E089FA9DD6D23C7DD81",
      "268A77C11AE9B89A29DF046BA6E"}},
    {596, 148,
     {"FF21396DD3DC793A354037B1A48B08E1B172A",
      "056F3EE5D1620C257F015BCFB9745883095FC",
      "A9D1B0E20A24B1BD80558B93C77D76D3909FE",
      "A992E31793D18E932B6A64B8C5E4F463A4CAF",
      "566D1CE86C2E716CD4959B473A1B0B9C5B350",
      "FC84E5B75F71E4E8D500DEC692282386C5CAB",
      "02B79F72E8B10612BF80ADE7DCBA2C4184AFE"}},
};

// X1, X2, X3 of each order.
constexpr int8_t kTwelveBlockCodesFirst[12][12] = {
    { 1,  1,  1,  2, -2, -3,  3,  3,  2, -3,  3,  3},
    { 1, -1,  2, -1, -2,  3, -3,  3, -2,  3,  3,  3},
    { 1, -2, -1,  1,  3, -3, -2,  2,  3,  3, -3,  3},
    { 2,  1, -1, -1, -3, -3, -3, -3, -3, -2, -2,  3},
    { 2,  3, -3, -3,  1,  1,  1, -3,  3,  2,  3,  2},
    { 2, -3,  3, -3,  1, -1, -3, -1,  3, -3,  2, -2},
    {-3,  3,  2, -2,  1,  3, -1,  1,  2, -3, -3,  3},
    { 3,  3,  3,  3, -3,  1, -1, -1,  3,  2, -2, -2},
    {-3,  3, -2, -2, -2, -3, -3,  3,  1,  1,  1, -3},
    { 3, -2, -3, -3, -3,  2,  2,  3,  1, -1, -3, -1},
    {-3, -2,  3, -3, -3, -2,  3, -2,  1,  3, -1,  1},
    { 3,  3,  3, -3,  3, -2,  2,  2, -3,  1, -1, -1},
};

constexpr int8_t kTwelveBlockCodesSecond[12][12] = {
    { 1,  1,  1,  1, -1, -3,  3,  2,  1, -3,  2,  2},
    { 1, -1,  1, -1, -1,  2, -2,  3, -1,  2,  3,  3},
    { 1, -1, -1,  1,  2, -2, -1,  1,  3,  2, -3,  3},
    { 1,  1, -1, -1, -2, -2, -2, -3, -3, -1, -1,  3},
    { 1,  2, -2, -2,  1,  1,  1, -3,  3,  1,  3,  1},
    { 1, -3,  2, -2,  1, -1, -3, -1,  2, -3,  1, -1},
    {-2,  3,  1, -1,  1,  3, -1,  1,  1, -3, -2,  2},
    { 3,  2,  3,  2, -3,  1, -1, -1,  2,  1, -1, -1},
    {-2,  3, -1, -1, -1, -3, -3,  2,  1,  1,  1, -2},
    { 2, -1, -3, -3, -3,  1,  1,  2,  1, -1, -2, -1},
    {-3, -1,  3, -3, -2, -1,  2, -1,  1,  2, -1,  1},
    { 3,  2,  2, -3,  3, -1,  1,  1, -2,  1, -1, -1},
};

constexpr TwelveBlockTable kTwelveBlock[] = {
    {372, 31,
     {"1111110001010110011010100011111",
      "1000001110101001100101011100000",
      "0110001011011110011110110100011"},
     kTwelveBlockCodesFirst},
    {612, 51,
     {"100011101101011100111110011001111100111010110111000",
      "111100010010100011000001100110000011000101001000111",
      "010010000101110101111100100100111110101110100001001"},
     kTwelveBlockCodesFirst},
    {732, 61,
     {"1100100110010101111001000001000000100000100111101010011001001",
      "0000101011110001100101101000111111000101101001100011110101000",
      "0111010100001110011010010111000000111010010110011100001010111"},
     kTwelveBlockCodesSecond},
    {756, 63,
     {"111101101011110100010001110001111110001110001000101111010110111",
      "010111001101100100101101011100000000111010110100100110110011101",
      "001000110010011011010010100011111111000101001011011001001100010"},
     kTwelveBlockCodesSecond},
};

constexpr BorderedSymmetricTable kBorderedSymmetric[] = {
    {412, 102,
     "DAA95559669596569965556AA4",
     "5A55A6666969AA6969999A55A4",
     "5B0C308925338C851DE29849B81AC2BABCB7434D4395B9E08A6E390BD4489432A7B3CEDAC8E5"
     "64D935C667903A74478F0D730A9DC2C709DB29E9153674D2496FC3A2FB6A201D10D07BBE9922"
     "48F27B78CA65D63477E89BC532A9B3F057828EBC6E2EAC2494E1A7C5864F678707892784380E"
     "FACA33351F08EDC08FAB1B86AEE9AC10B30F64D9D340BBC6237E1C9C99A8815DF408A3EADDF0"
     "8E358A9D30A9D58D62A753D58A90"
    },
    {604, 150,
     "D95AA969956659599A55A665659956696AA564",
     "555696A59A59A9A559AA655A6A65A65A969554",
     "5818A24BA3C404422388990E4E2C344D64B81D6150C00FFB09792E78A49D3632FCBE07D8E4C3"
     "9BD4A58EDA48BDD12E9FDC31E0F101BF97442F7A248E571A5098FB38639071BE02C0BA7E9934"
     "6ECB92B862A3CE985BC9E90DFAA0254A963FF0178AEB2A222597E581A230937394AEF2B2E04F"
     "14C9D10B236D54654F5098D21246EB51D91A2CE8DC1067C2BAA582833ED2AEA6083B2382E68B"
     "715A736EC493190A927395316D89AE1B845C88F2056B169A9EA539D3F2D9218581A77565F4D2"
     "08A9AE0071A8F40FFC69555A05A03F4BF0BFA9387E381E35DA97ACB772259439F262C32EB3CB"
     "0BCB34C68AF5D382DB18809FD6406F2F466B17235676254E24F23B3691322D6E8B45EE291D71"
     "1DE815EADDF4F90441AA52A15DF2FB60883EA05D2EE251DB88E968BB0DBA5B36B44CBC91CA67"
     "6AC4EA91B8B317B9C86BF913D80C636D32C3D458C1CBA669E9B061D30D0D3CD93E705A90EED3"
     "4A69174ADDA80BC7E1CB1E0657F40"
    },
};

constexpr GoethalsSeidelTable kGoethalsSeidel = {
    428, 107,
    {
     "1011111010011110111011001110100100011110100000110010111001010111011110111100"
     "0011010100000111101101111000010",
     "0110001111011110011001001010011111011011110111010100111010011000001011101110"
     "1101000110010001000011010000010",
     "0100001111011011110000010101100001110100001000101011000101100111110100001110"
     "1101000110010001000011010000010",
     "1001110000100001100110110101100000101011110111010100111010011000001011101110"
     "1101000110010001000011010000010",
    }};

constexpr FieldSquareTable kFieldSquare[] = {
    {340, 13, 2},
    {580, 17, 3},
    {724, 19, 2},
    {1060, 23, 7},
};

constexpr Order324Table kOrder324 = {
    324,
    {"0000101100111101", "0011101001100001", "0111010011000010", "1000010110011110"},
    "110100100110001111",
    "000101101100111000",
};

// Sequence of each block of Williamson's array, 1 = A .. 4 = D, negative
// when negated.
constexpr int8_t kWilliamsonBlocks[4][4] = {
    {1, 2, 3, 4},
    {-2, 1, -4, 3},
    {-3, 4, 1, -2},
    {-4, -3, 2, 1},
};

// Block codes of the back-circulant array: 0 is the circulant of S0, k and
// -k the back-circulant of Sk and its negation.
constexpr int8_t kBackCirculantBlocks[4][4] = {
    {0, 1, 2, 3},
    {-1, 0, 4, 5},
    {-2, -4, 0, 6},
    {-3, -5, -6, 0},
};
// The border of the orders above 292: the corner rows, the constant block
// values of border row r, and the first four entries of block row b.
constexpr int8_t kBackCirculantCorner[4][4] = {
    {1, 1, 1, 1},
    {1, -1, -1, 1},
    {-1, -1, 1, 1},
    {-1, 1, -1, 1},
};
constexpr int8_t kBackCirculantBorderBlocks[4][4] = {
    {1, 1, 1, 1},
    {-1, 1, -1, 1},
    {-1, 1, 1, -1},
    {-1, -1, 1, 1},
};
constexpr int8_t kBackCirculantBorderStart[4][4] = {
    {-1, -1, 1, -1},
    {-1, 1, 1, 1},
    {-1, 1, -1, -1},
    {1, 1, 1, -1},
};
constexpr int32_t kBackCirculantUnborderedLimit = 292;

// The bordered symmetric array: constant block values of border row r, the
// first four entries of block row b, and the block of block row b and block
// column c: 0 P, 1 Q, 2 M', 3 M, negative when negated.
constexpr int8_t kBorderedBlocks[4][4] = {
    {1, -1, -1, -1},
    {1, 1, 1, -1},
    {1, -1, 1, 1},
    {1, 1, -1, 1},
};
constexpr int8_t kBorderedStart[4][4] = {
    {1, 1, 1, 1},
    {1, -1, 1, -1},
    {1, -1, -1, 1},
    {1, 1, -1, -1},
};
constexpr int8_t kBorderedSelect[4][4] = {
    {0, 1, 2, 2},
    {-1, 0, -3, 3},
    {-3, 2, 0, -1},
    {-3, -2, 1, 0},
};

// Goethals-Seidel blocks: the sequence (0 = A .. 3 = D), its index form and
// its sign. Plain is the circulant X; Reversed is X R, entry
// X[(m - 1 - j - s) mod m]; TransposedReversed is X' R, entry X[(s + j + 1) mod m].
enum GoethalsSeidelForm : int8_t { Plain, Reversed, TransposedReversed };
struct GoethalsSeidelBlock {
  int8_t sequence;
  int8_t form;
  int8_t sign;
};
constexpr GoethalsSeidelBlock kGoethalsSeidelBlocks[4][4] = {
    {{0, Plain, 1}, {1, Reversed, 1}, {2, Reversed, 1}, {3, Reversed, 1}},
    {{1, Reversed, -1}, {0, Plain, 1}, {3, TransposedReversed, 1}, {2, TransposedReversed, -1}},
    {{2, Reversed, -1}, {3, TransposedReversed, -1}, {0, Plain, 1}, {1, TransposedReversed, 1}},
    {{3, Reversed, -1}, {2, TransposedReversed, 1}, {1, TransposedReversed, -1}, {0, Plain, 1}},
};

inline int8_t BitValue(const char* bits, int32_t i) { return bits[i] == '1' ? 1 : -1; }

inline int8_t HexBitValue(const char* hex, int32_t i) {
  const char digit = hex[i / 4];
  const int32_t value = digit <= '9' ? digit - '0' : digit - 'A' + 10;
  return ((value >> (3 - i % 4)) & 1) != 0 ? 1 : -1;
}

inline int32_t Magnitude(int32_t code) { return code < 0 ? -code : code; }
inline int32_t Sign(int32_t code) { return code < 0 ? -1 : 1; }

// Writes the circulant row s of x (length m), times sign, to out.
void CirculantBlock(const int8_t* x, int32_t m, int32_t s, int32_t sign, int32_t* out) {
  for (int32_t j = 0; j < m; ++j) out[j] = sign * x[ComputeModulo(j - s, m)];
}

int32_t PrepareWilliamson(HostAllocator* allocator, HadamardCache* cache) {
  const auto* table = static_cast<const WilliamsonTable*>(cache->sequences);
  const int32_t m = table->m;
  auto* full = static_cast<int8_t*>(HadamardAllocate(allocator, cache, 4 * int64_t{m}, 1));
  if (full == nullptr) return HadamardNoMemory;
  for (int32_t x = 0; x < 4; ++x) {
    int8_t* sequence = full + x * m;
    sequence[0] = 1;
    for (int32_t k = 1; k <= (m - 1) / 2; ++k) sequence[k] = sequence[m - k] = BitValue(table->halves[x], k - 1);
  }
  cache->firstAux = full;
  return 0;
}

void WilliamsonRow(const HadamardCache* cache, int32_t r, int32_t* out) {
  const int32_t m = static_cast<const WilliamsonTable*>(cache->sequences)->m;
  const int32_t b = r / m;
  const int32_t s = r % m;
  for (int32_t c = 0; c < 4; ++c) {
    const int32_t code = kWilliamsonBlocks[b][c];
    CirculantBlock(cache->firstAux + (Magnitude(code) - 1) * m, m, s, Sign(code), out + c * m);
  }
}

void BackCirculantRow(const HadamardCache* cache, int32_t r, int32_t* out) {
  const auto* table = static_cast<const BackCirculantTable*>(cache->sequences);
  const int32_t m = table->m;
  if (table->order > kBackCirculantUnborderedLimit) {
    if (r < 4) {
      for (int32_t j = 0; j < 4; ++j) out[j] = kBackCirculantCorner[r][j];
      for (int32_t c = 0; c < 4; ++c) {
        for (int32_t j = 0; j < m; ++j) out[4 + c * m + j] = kBackCirculantBorderBlocks[r][c];
      }
      return;
    }
    r -= 4;
    for (int32_t j = 0; j < 4; ++j) out[j] = kBackCirculantBorderStart[r / m][j];
    out += 4;
  }
  const int32_t b = r / m;
  const int32_t s = r % m;
  for (int32_t c = 0; c < 4; ++c) {
    const int32_t code = kBackCirculantBlocks[b][c];
    int32_t* block = out + c * m;
    if (code == 0) {
      for (int32_t j = 0; j < m; ++j) block[j] = HexBitValue(table->hex[0], ComputeModulo(j - s, m));
    } else {
      const char* hex = table->hex[Magnitude(code)];
      const int32_t sign = Sign(code);
      for (int32_t j = 0; j < m; ++j) block[j] = sign * HexBitValue(hex, (j + s) % m);
    }
  }
}

// The quadratic character of every element of GF(p^2): element a0 + a1 t is
// number a1 p + a0; +1 for the nonzero squares, -1 for the rest and for 0.
int32_t PrepareFieldSquare(HostAllocator* allocator, HadamardCache* cache) {
  const auto* table = static_cast<const FieldSquareTable*>(cache->sequences);
  const int32_t p = table->p;
  const int32_t q = p * p;
  auto* chi = static_cast<int8_t*>(HadamardAllocate(allocator, cache, q, 1));
  if (chi == nullptr) return HadamardNoMemory;
  for (int32_t e = 0; e < q; ++e) chi[e] = -1;
  for (int32_t a1 = 0; a1 < p; ++a1) {
    for (int32_t a0 = 0; a0 < p; ++a0) {
      if (a0 == 0 && a1 == 0) continue;
      // (a0 + a1 t)^2 with t^2 = -t - w.
      const int32_t s0 = ComputeModulo(a0 * a0 - table->w * a1 * a1, p);
      const int32_t s1 = ComputeModulo(2 * a0 * a1 - a1 * a1, p);
      chi[s1 * p + s0] = 1;
    }
  }
  cache->firstAux = chi;
  return 0;
}

// Entry (i, k), i != k, of the symmetric conference matrix of order q + 1:
// the border is +1, the core chi(x_(i-1) - x_(k-1)).
int32_t ConferenceEntry(const int8_t* chi, int32_t p, int32_t i, int32_t k) {
  if (i == 0 || k == 0) return 1;
  const int32_t a = i - 1;
  const int32_t b = k - 1;
  const int32_t d0 = ComputeModulo(a % p - b % p, p);
  const int32_t d1 = ComputeModulo(a / p - b / p, p);
  return chi[d1 * p + d0];
}

void FieldSquareRow(const HadamardCache* cache, int32_t r, int32_t* out) {
  const int32_t p = static_cast<const FieldSquareTable*>(cache->sequences)->p;
  const int32_t q = p * p;
  const int32_t i = r / 2;
  const int32_t sigma = r % 2 == 0 ? 1 : -1;
  for (int32_t k = 0; k <= q; ++k) {
    if (k == i) {
      out[2 * k] = sigma;
      out[2 * k + 1] = -1;
    } else {
      const int32_t c = ConferenceEntry(cache->firstAux, p, i, k);
      out[2 * k] = c;
      out[2 * k + 1] = sigma * c;
    }
  }
  out[1] = -out[1];  // makes row 0 all +1
}

int32_t PrepareTwelveBlock(HostAllocator* allocator, HadamardCache* cache) {
  const auto* table = static_cast<const TwelveBlockTable*>(cache->sequences);
  const int32_t m = table->m;
  int8_t** slots[3] = {&cache->firstAux, &cache->secondAux, &cache->thirdAux};
  for (int32_t k = 0; k < 3; ++k) {
    auto* x = static_cast<int8_t*>(HadamardAllocate(allocator, cache, m, 1));
    if (x == nullptr) return HadamardNoMemory;
    *slots[k] = x;
    for (int32_t j = 0; j < m; ++j) x[j] = BitValue(table->x[k], j);
  }
  return 0;
}

void TwelveBlockRow(const HadamardCache* cache, int32_t r, int32_t* out) {
  const auto* table = static_cast<const TwelveBlockTable*>(cache->sequences);
  const int8_t* x[3] = {cache->firstAux, cache->secondAux, cache->thirdAux};
  const int32_t m = table->m;
  const int32_t b = r / m;
  const int32_t s = r % m;
  for (int32_t c = 0; c < 12; ++c) {
    const int32_t code = table->codes[b][c];
    CirculantBlock(x[Magnitude(code) - 1], m, s, Sign(code), out + c * m);
  }
}

// Builds the symmetric matrices P (from s1) and Q (from s2) of order m and
// expands the triangular table T.
int32_t PrepareBorderedSymmetric(HostAllocator* allocator, HadamardCache* cache) {
  const auto* table = static_cast<const BorderedSymmetricTable*>(cache->sequences);
  const int32_t m = table->m;
  const int32_t h = m / 2;
  const int64_t triangle = PackedSize(h);
  // Each block goes into the record at once, so that a failure leaves
  // nothing the record does not know of.
  auto* p = static_cast<int8_t*>(HadamardAllocate(allocator, cache, int64_t{m} * m, 1));
  if (p == nullptr) return HadamardNoMemory;
  cache->firstAux = p;
  auto* q = static_cast<int8_t*>(HadamardAllocate(allocator, cache, int64_t{m} * m, 1));
  if (q == nullptr) return HadamardNoMemory;
  cache->secondAux = q;
  auto* t = static_cast<int8_t*>(HadamardAllocate(allocator, cache, triangle, 1));
  if (t == nullptr) return HadamardNoMemory;
  cache->thirdAux = t;

  for (int32_t j = 0; j < m; ++j) {
    p[j] = HexBitValue(table->s1, j);
    q[j] = HexBitValue(table->s2, j);
    p[m + j] = j < 2 ? p[j] : static_cast<int8_t>(-p[j]);
    q[m + j] = static_cast<int8_t>(-q[j]);
  }
  for (int32_t i = 2; i < m; ++i) {
    int8_t* pi = p + i * m;
    int8_t* qi = q + i * m;
    pi[0] = p[(i - 2) * m + m - 2];
    pi[1] = p[(i - 1) * m + m - 1];
    qi[0] = q[(i % 2) * m + i - 2];
    qi[1] = q[(i % 2) * m + i - 1];
    for (int32_t j = 2; j < m; ++j) {
      pi[j] = p[(i - 2) * m + j - 2];
      qi[j] = q[(i - 2) * m + j - 2];
    }
  }
  // The rows above are built in full first: the shifts read entries below
  // the diagonal that the symmetric fill then replaces.
  for (int32_t i = 0; i < m; ++i) {
    for (int32_t j = i + 1; j < m; ++j) {
      p[j * m + i] = p[i * m + j];
      q[j * m + i] = q[i * m + j];
    }
  }
  for (int32_t k = 0; k < triangle; ++k) t[k] = HexBitValue(table->t, k);
  return 0;
}

// Entry (s, j) of M: +1 on the diagonal; else, with a = j / 2 and
// b = s / 2, U[a][b] when a >= b and -U[b][a] otherwise, U[a][b] being
// T[a(a+1)/2 + b].
inline int32_t BorderedMEntry(const int8_t* t, int32_t s, int32_t j) {
  if (j == s) return 1;
  const int32_t a = j / 2;
  const int32_t b = s / 2;
  return a >= b ? t[RowStart(a) + b] : -t[RowStart(b) + a];
}

void BorderedSymmetricRow(const HadamardCache* cache, int32_t r, int32_t* out) {
  const int32_t m = static_cast<const BorderedSymmetricTable*>(cache->sequences)->m;
  if (r < 4) {
    for (int32_t j = 0; j < 4; ++j) out[j] = j == r ? 1 : -1;
    for (int32_t c = 0; c < 4; ++c) {
      for (int32_t j = 0; j < m; ++j) out[4 + c * m + j] = kBorderedBlocks[r][c];
    }
    return;
  }
  const int32_t b = (r - 4) / m;
  const int32_t s = (r - 4) % m;
  for (int32_t j = 0; j < 4; ++j) out[j] = kBorderedStart[b][j];
  for (int32_t c = 0; c < 4; ++c) {
    const int32_t code = kBorderedSelect[b][c];
    const int32_t sign = Sign(code);
    int32_t* block = out + 4 + c * m;
    switch (Magnitude(code)) {
      case 0:
        for (int32_t j = 0; j < m; ++j) block[j] = cache->firstAux[s * m + j];
        break;
      case 1:
        for (int32_t j = 0; j < m; ++j) block[j] = sign * cache->secondAux[s * m + j];
        break;
      case 2:
        for (int32_t j = 0; j < m; ++j) block[j] = sign * BorderedMEntry(cache->thirdAux, j, s);
        break;
      default:
        for (int32_t j = 0; j < m; ++j) block[j] = sign * BorderedMEntry(cache->thirdAux, s, j);
        break;
    }
  }
}

// Order 324 = 1 + 19 blocks of 17: row r >= 1 lies in block row
// i = (r - 1) / 17 at k = (r - 1) mod 17; block c of it is all +1 when c = i,
// else one of two 17 by 17 patterns chosen by a selector.
void Order324Row(int32_t r, int32_t* out) {
  const Order324Table& table = kOrder324;
  constexpr int32_t kBlock = 17;
  constexpr int32_t kBlocks = 19;
  if (r == 0) {
    for (int32_t j = 0; j < table.order; ++j) out[j] = 1;
    return;
  }
  const int32_t i = (r - 1) / kBlock;
  const int32_t k = (r - 1) % kBlock;
  const bool kOdd = k % 2 != 0;
  out[0] = 1;
  for (int32_t c = 0; c < kBlocks; ++c) {
    int32_t* block = out + 1 + c * kBlock;
    if (c == i) {
      for (int32_t j = 0; j < kBlock; ++j) block[j] = 1;
      continue;
    }
    int32_t beta;
    if (i == kBlocks - 1) {
      beta = c % 2;
    } else if (c == kBlocks - 1) {
      beta = (i + 1) % 2;
    } else {
      const char* selector = c % 2 != 0 ? table.v6 : table.v5;
      beta = selector[ComputeModulo(i - 2 * (c / 2), 18)] - '0';
    }
    if (k == kBlock - 1) {
      for (int32_t j = 0; j < kBlock - 1; ++j) block[j] = (j % 2 == 0) == (beta == 0) ? -1 : 1;
      block[kBlock - 1] = -1;
      continue;
    }
    const char* v = table.v[2 * beta + (kOdd ? 1 : 0)];
    for (int32_t j = 0; j < kBlock - 1; ++j) block[j] = BitValue(v, ComputeModulo(j - 2 * (k / 2), 16));
    block[kBlock - 1] = (kOdd == (beta == 0)) ? 1 : -1;
  }
}

void GoethalsSeidelRow(int32_t r, int32_t* out) {
  const GoethalsSeidelTable& table = kGoethalsSeidel;
  const int32_t m = table.m;
  const int32_t b = r / m;
  const int32_t s = r % m;
  for (int32_t c = 0; c < 4; ++c) {
    const GoethalsSeidelBlock& block = kGoethalsSeidelBlocks[b][c];
    const char* x = table.seq[block.sequence];
    for (int32_t j = 0; j < m; ++j) {
      int32_t index;
      if (block.form == Plain) {
        index = ComputeModulo(j - s, m);
      } else if (block.form == Reversed) {
        index = ComputeModulo(m - 1 - j - s, m);
      } else {
        index = (s + j + 1) % m;
      }
      out[c * m + j] = block.sign * BitValue(x, index);
    }
  }
}

template <typename Table, size_t Count>
const Table* TableOfOrder(const Table (&tables)[Count], int32_t n) {
  for (const Table& table : tables) {
    if (table.order == n) return &table;
  }
  return nullptr;
}

}  // namespace

int32_t FindStoredHadamard(int32_t n, const void** table) {
  const void* found = nullptr;
  int32_t construction = HadamardNone;
  if ((found = TableOfOrder(kWilliamson, n)) != nullptr) {
    construction = HadamardWilliamson;
  } else if ((found = TableOfOrder(kBackCirculant, n)) != nullptr) {
    construction = HadamardBackCirculant;
  } else if ((found = TableOfOrder(kFieldSquare, n)) != nullptr) {
    construction = HadamardPaleyTwoSquare;
  } else if ((found = TableOfOrder(kTwelveBlock, n)) != nullptr) {
    construction = HadamardTwelveBlock;
  } else if ((found = TableOfOrder(kBorderedSymmetric, n)) != nullptr) {
    construction = HadamardBorderedSymmetric;
  } else if (n == kOrder324.order) {
    found = &kOrder324;
    construction = HadamardOrder324;
  } else if (n == kGoethalsSeidel.order) {
    found = &kGoethalsSeidel;
    construction = HadamardGoethalsSeidel;
  }
  *table = found;
  return construction;
}

int32_t PrepareStoredHadamard(HostAllocator* allocator, HadamardCache* cache) {
  switch (cache->construction) {
    case HadamardWilliamson:
      return PrepareWilliamson(allocator, cache);
    case HadamardPaleyTwoSquare:
      return PrepareFieldSquare(allocator, cache);
    case HadamardTwelveBlock:
      return PrepareTwelveBlock(allocator, cache);
    case HadamardBorderedSymmetric:
      return PrepareBorderedSymmetric(allocator, cache);
    default:
      return 0;  // read straight from the stored table
  }
}

void BuildStoredHadamardRow(const HadamardCache* cache, int32_t r, int32_t* out) {
  switch (cache->construction) {
    case HadamardWilliamson:
      WilliamsonRow(cache, r, out);
      break;
    case HadamardBackCirculant:
      BackCirculantRow(cache, r, out);
      break;
    case HadamardPaleyTwoSquare:
      FieldSquareRow(cache, r, out);
      break;
    case HadamardTwelveBlock:
      TwelveBlockRow(cache, r, out);
      break;
    case HadamardBorderedSymmetric:
      BorderedSymmetricRow(cache, r, out);
      break;
    case HadamardOrder324:
      Order324Row(r, out);
      break;
    default:
      GoethalsSeidelRow(r, out);
      break;
  }
}
