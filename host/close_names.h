// The names closest to a name that was not found: what the host's parser
// and the module's effect parser offer in place of an unknown variable.
//
// Names are compared without case. The distance is the number of edits
// that turn one name into the other: a character inserted, deleted or
// replaced, or two neighbours swapped, each counts 1. A written name of
// one character has no close names (every other one-letter name would
// be); a longer one counts a name as close within 1 edit up to 4
// characters, 2 up to 8 and 3 beyond, and a name that begins with the
// written one (api for api00) as close at that limit. Both sides include
// this header, so that a name gets the same offer in every statement; it
// allocates nothing.
#pragma once

#include <cstdint>

constexpr int32_t CloseNameLongest = 64;  // longer names are never close
constexpr int32_t CloseNameOffers = 3;    // how many names are offered

// The most edits at which a name is close to one of `length` characters.
inline int32_t CloseNameLimit(int32_t length) { return length <= 1 ? 0 : length <= 4 ? 1 : length <= 8 ? 2 : 3; }

inline char CloseNameFold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The edit distance of the two names, or limit + 1 when it is above
// `limit` (or a name is longer than CloseNameLongest).
inline int32_t CloseNameDistance(const char* a, int32_t aLength, const char* b, int32_t bLength, int32_t limit) {
  if (aLength > CloseNameLongest || bLength > CloseNameLongest) return limit + 1;
  const int32_t gap = aLength > bLength ? aLength - bLength : bLength - aLength;
  if (gap > limit) return limit + 1;
  // Rows i - 2, i - 1 and i of the table (the swap looks two rows back).
  int32_t rows[3][CloseNameLongest + 1];
  int32_t* before = rows[0];
  int32_t* previous = rows[1];
  int32_t* current = rows[2];
  for (int32_t j = 0; j <= bLength; ++j) previous[j] = j;
  for (int32_t i = 1; i <= aLength; ++i) {
    const char x = CloseNameFold(a[i - 1]);
    current[0] = i;
    for (int32_t j = 1; j <= bLength; ++j) {
      const char y = CloseNameFold(b[j - 1]);
      int32_t d = previous[j - 1] + (x == y ? 0 : 1);
      if (previous[j] + 1 < d) d = previous[j] + 1;
      if (current[j - 1] + 1 < d) d = current[j - 1] + 1;
      if (i > 1 && j > 1 && x == CloseNameFold(b[j - 2]) && CloseNameFold(a[i - 2]) == y && before[j - 2] + 1 < d) {
        d = before[j - 2] + 1;
      }
      current[j] = d;
    }
    int32_t* spare = before;
    before = previous;
    previous = current;
    current = spare;
  }
  return previous[bLength] > limit ? limit + 1 : previous[bLength];
}

// The best offers so far, nearest first; among equals the one met first.
struct CloseNames {
  int32_t count;
  int32_t numbers[CloseNameOffers];    // the caller's numbers of the names
  int32_t distances[CloseNameOffers];
};

// Offers the candidate `number` for the written name: kept when it is close
// and nearer than the last kept one.
inline void OfferCloseName(CloseNames* offers, const char* written, int32_t writtenLength, const char* candidate,
                           int32_t candidateLength, int32_t number) {
  const int32_t limit = CloseNameLimit(writtenLength);
  int32_t d = CloseNameDistance(written, writtenLength, candidate, candidateLength, limit);
  if (d > limit && candidateLength > writtenLength && writtenLength >= 2) {
    bool begins = true;
    for (int32_t k = 0; k < writtenLength && begins; ++k) {
      begins = CloseNameFold(written[k]) == CloseNameFold(candidate[k]);
    }
    if (begins) d = limit;
  }
  if (d > limit || d == 0) return;
  int32_t at = offers->count < CloseNameOffers ? offers->count : CloseNameOffers;
  while (at > 0 && offers->distances[at - 1] > d) --at;
  if (at >= CloseNameOffers) return;
  const int32_t last = offers->count < CloseNameOffers ? offers->count : CloseNameOffers - 1;
  for (int32_t k = last; k > at; --k) {
    offers->numbers[k] = offers->numbers[k - 1];
    offers->distances[k] = offers->distances[k - 1];
  }
  offers->numbers[at] = number;
  offers->distances[at] = d;
  if (offers->count < CloseNameOffers) ++offers->count;
}
