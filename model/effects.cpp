// Effect records: sorted code lists, the effect order, the step's effect
// chain, the crossing of bar groups; see effects.h.
#include "model/effects.h"

#include <cstring>

#include "common/invariant.h"
#include "common/text_utils.h"
#include "model/effect_support.h"

namespace {

// Only a list that has never held a code starts at this capacity, and then it doubles to 20, 40
// and so on. A copied list starts at its exact count, so a copy of 3 codes grows to 6.
constexpr int32_t kFirstCodeCapacity = 10;

// The code order's key: codes of -2 and below first by decreasing value,
// then the rest by increasing value.
bool IsNegativeGroup(int32_t code) { return code <= FirstSpecialCode; }

// Special names share the continuous array and constructed effects share the crossed one, so their
// codes are sorted among the others there. Any role not named here falls to valueNesting, whose
// codes need a matching value entry; only role 4 supplies one.
CodeList* ListOfRole(Effect* effect, int32_t role) {
  switch (role) {
    case RoleContinuous:
    case RoleSpecialName: return &effect->continuous;
    case RoleCrossed:
    case RoleConstructed: return &effect->crossed;
    case RoleNesting: return &effect->nesting;
    default: return &effect->valueNesting;
  }
}

// Makes room for one more code (and, for role 4, one more value entry with
// the same capacity, so that the two arrays never disagree).
void ReserveCode(CodeList* list, ValueList* values) {
  CHECK_INVARIANT(values == nullptr || values->capacity == list->capacity);
  if (list->count < list->capacity) return;
  const int32_t capacity = list->capacity == 0 ? kFirstCodeCapacity : list->capacity * 2;
  // The first growth passes the null pointer of the zero-filled record. The result needs no test
  // here because a failed growth ends the step.
  list->codes = static_cast<int32_t*>(GrowEffectBlock(list->codes, int64_t{capacity} * sizeof(int32_t)));
  list->capacity = capacity;
  if (values != nullptr) {
    values->entries = static_cast<ValueEntry*>(GrowEffectBlock(values->entries, int64_t{capacity} * sizeof(ValueEntry)));
    values->capacity = capacity;
  }
}

// A new block holding `count` elements of `size` bytes from `from`.
void* CopyElements(const void* from, int32_t count, size_t size) {
  void* block = AllocateEffectBlock(static_cast<int64_t>(size) * count);
  std::memcpy(block, from, size * static_cast<size_t>(count));
  return block;
}

// An empty source leaves the target untouched, so the target must be a freshly zeroed list.
// Capacity equals count afterwards, and the next code added reallocates.
void CopyCodeList(CodeList* to, const CodeList* from) {
  if (from->count == 0) return;
  to->codes = static_cast<int32_t*>(CopyElements(from->codes, from->count, sizeof(int32_t)));
  to->count = to->capacity = from->count;
}

// Capacity is set to the count just as for the code list, which keeps the equal capacities that
// ReserveCode checks when a value-nesting code is added to the copy.
void CopyValues(ValueList* to, const ValueList* from) {
  if (from->count == 0) return;
  to->entries = static_cast<ValueEntry*>(CopyElements(from->entries, from->count, sizeof(ValueEntry)));
  to->count = to->capacity = from->count;
}

// Length decides before content, so {9} comes before {1, 2}. Codes are compared as plain integers,
// not in the code order: -3 is less than -2 here, although CodeSortsBefore puts -2 first.
int32_t CompareCodeLists(const CodeList& a, const CodeList& b) {
  if (a.count != b.count) return a.count < b.count ? -1 : 1;
  for (int32_t i = 0; i < a.count; ++i) {
    if (a.codes[i] != b.codes[i]) return a.codes[i] < b.codes[i] ? -1 : 1;
  }
  return 0;
}

bool HasCode(const CodeList& list, int32_t code) {
  for (int32_t i = 0; i < list.count; ++i) {
    if (list.codes[i] == code) return true;
  }
  return false;
}

// Only the plain nesting list is searched; codes in valueNesting do not count.
bool CrossedCodeAlsoNests(const Effect* e) {
  for (int32_t i = 0; i < e->crossed.count; ++i) {
    if (HasCode(e->nesting, e->crossed.codes[i])) return true;
  }
  return false;
}

void TraceCodes(const char* caption, int32_t captionLength, const CodeList& list) {
  TraceLineBuffer line{};
  TraceAppend(&line, caption, captionLength);
  for (int32_t i = 0; i < list.count; ++i) TraceAppendInt(&line, list.codes[i], 5);
  TraceFlush(&line);
}

}  // namespace

// Sorted codes run, for example, -2, -3, -10000000, -1, 0, 5. Equal codes give false in both
// directions, which lets AddVarToEffect place a kept repeat after the one already present.
bool CodeSortsBefore(int32_t a, int32_t b) {
  const bool negativeA = IsNegativeGroup(a);
  const bool negativeB = IsNegativeGroup(b);
  if (negativeA != negativeB) return negativeA;
  return negativeA ? a > b : a < b;
}

// Zero filling is what makes the record usable at once: empty lists, no label, mark 0 and the
// ordinary kind.
Effect* NewEffect() { return static_cast<Effect*>(AllocateEffectBlock(sizeof(Effect))); }

// Inserts in one pass: once the carried code sorts before the present one, the two are swapped and
// the displaced code is carried on to the end. Adding 2 to 0, 4, 7 puts 2 in the place of 4, then
// 4 in the place of 7, and appends 7. For role 4 the values move in step with their codes.
void AddVarToEffect(int32_t code, Effect* effect, int32_t role, const char* value, bool valueConflictIsError) {
  const bool withValue = role == RoleValueNesting;
  CodeList* list = ListOfRole(effect, role);
  ValueList* values = withValue ? &effect->values : nullptr;
  // Room is made before the scan so that the final append is within bounds; a repeat that is then
  // dropped may still have enlarged the arrays.
  ReserveCode(list, values);
  const bool dropsRepeats = role == RoleCrossed || role == RoleNesting || role == RoleValueNesting;

  ValueEntry carriedValue{};
  if (withValue) std::memcpy(carriedValue.value, value, EffectValueLength);
  int32_t carried = code;
  for (int32_t i = 0; i < list->count; ++i) {
    const int32_t present = list->codes[i];
    // A repeated constructed code is passed over whatever the role, so the new one lands behind
    // its equal.
    if (carried == present && carried <= FirstConstructedCode) continue;
    if (carried == present && dropsRepeats) {
      // In a sorted list a repeat is met before any larger code, so nothing has been displaced yet
      // and returning leaves the list intact. The comparison covers all 16 bytes, padding
      // included, and the value stored first stays in either case of conflict.
      if (withValue && std::memcmp(effect->values.entries[i].value, value, EffectValueLength) != 0) {
        if (valueConflictIsError) {
          HostPutMessage(MsgGroupEffects, MsgTwoNestedValues);
          SetEffectStatus(RcStatementError);
        } else {
          effect->mark = EffectMarkInvalid;
        }
      }
      return;
    }
    if (CodeSortsBefore(carried, present)) {
      list->codes[i] = carried;
      carried = present;
      if (withValue) {
        const ValueEntry held = effect->values.entries[i];
        effect->values.entries[i] = carriedValue;
        carriedValue = held;
      }
    }
  }
  list->codes[list->count] = carried;
  ++list->count;
  CHECK_INVARIANT(list->count < 2 || !CodeSortsBefore(list->codes[list->count - 1], list->codes[list->count - 2]));
  if (withValue) {
    effect->values.entries[effect->values.count] = carriedValue;
    ++effect->values.count;
    CHECK_INVARIANT(effect->values.count == list->count);
  }
}

// The lists decide in turn, then the nested values, then the kind; a later criterion counts only
// while all earlier ones are equal.
int32_t CompareEffects(const Effect* a, const Effect* b, int32_t inContrast, int32_t* result) {
  int32_t r = CompareCodeLists(a->continuous, b->continuous);
  if (r == 0) r = CompareCodeLists(a->crossed, b->crossed);
  if (r == 0) r = CompareCodeLists(a->nesting, b->nesting);
  if (r == 0) r = CompareCodeLists(a->valueNesting, b->valueNesting);
  if (r == 0 && a->values.count != b->values.count) r = a->values.count < b->values.count ? -1 : 1;
  for (int32_t i = 0; r == 0 && i < a->values.count; ++i) {
    const int64_t c = ComparePadded(a->values.entries[i].value, EffectValueLength, b->values.entries[i].value,
                                    EffectValueLength);
    r = static_cast<int32_t>(c);
  }
  if (r == 0) {
    bool marksDecide = false;
    if (a->kind == b->kind) {
      marksDecide = inContrast != 0;
    } else if (inContrast != 0 && b->kind == EffectResponse) {
      marksDecide = true;
    } else {
      // The difference of kinds is returned as it is, for example 0 - 3 = -3, so callers should
      // use the sign and not expect just -1, 0 or 1.
      r = a->kind - b->kind;
    }
    if (marksDecide && b->mark == EffectMarkClassDefault) r = a->mark >= EffectMarkClassDefault ? 1 : -1;
  }
  if (result != nullptr) *result = r;
  return r;
}

// Copies p's sorted lists whole, then inserts e's codes one at a time so that order and repeats
// follow AddVarToEffect. With continuous {0} and crossed {1} in p, and continuous {0} and crossed
// {1, 2} in e, the result has continuous {0, 0} and crossed {1, 2}. Neither input is changed, the
// label is not carried over, and the caller owns the result.
Effect* CrossEffects(const Effect* p, const Effect* e, bool valueConflictIsError) {
  Effect* c = NewEffect();
  CopyCodeList(&c->continuous, &p->continuous);
  CopyCodeList(&c->crossed, &p->crossed);
  CopyCodeList(&c->nesting, &p->nesting);
  CopyCodeList(&c->valueNesting, &p->valueNesting);
  CopyValues(&c->values, &p->values);
  c->kind = p->kind;
  for (int32_t i = 0; i < e->continuous.count; ++i) AddVarToEffect(e->continuous.codes[i], c, RoleContinuous, nullptr);
  // Constructed codes may pass through here under the crossed role: their repeats are kept because
  // AddVarToEffect tests the code before the role.
  for (int32_t i = 0; i < e->crossed.count; ++i) AddVarToEffect(e->crossed.codes[i], c, RoleCrossed, nullptr);
  for (int32_t i = 0; i < e->nesting.count; ++i) AddVarToEffect(e->nesting.codes[i], c, RoleNesting, nullptr);
  for (int32_t i = 0; i < e->valueNesting.count; ++i) {
    AddVarToEffect(e->valueNesting.codes[i], c, RoleValueNesting, e->values.entries[i].value, valueConflictIsError);
  }
  if (e->kind == EffectCrossedWithResponse || e->kind == EffectResponse) c->kind = e->kind;
  // The mark starts at 0 and p's mark is not copied, so a negative one can only come from a value
  // conflict in this crossing. When conflicts are errors the mark stays 0 and the effect is still
  // returned, so the caller has to look at the statement status.
  if (c->mark < 0 || CrossedCodeAlsoNests(c)) {
    if (EffectTraceOn()) {
      TraceText("CrossEffects: discarded effect");
      DumpEffect(c);
    }
    // The new effect is in no chain yet, hence the null head.
    FreeEffect(nullptr, c);
    return nullptr;
  }
  return c;
}

// Other holders of the pointer are not told, so an effect that statement lists still share must
// not be passed here.
void FreeEffect(Effect** head, Effect* effect) {
  if (effect == nullptr) return;
  if (head != nullptr) {
    // Walking the links rather than the records lets the first effect be removed like any other.
    // An effect not found in the chain is released all the same.
    for (Effect** link = head; *link != nullptr; link = &(*link)->next) {
      if (*link == effect) {
        *link = effect->next;
        break;
      }
    }
  }
  HostAllocator* main = MainAllocator();
  if (effect->continuous.capacity > 0) FreeBlock(main, effect->continuous.codes);
  if (effect->crossed.capacity > 0) FreeBlock(main, effect->crossed.codes);
  if (effect->nesting.capacity > 0) FreeBlock(main, effect->nesting.codes);
  if (effect->valueNesting.capacity > 0) FreeBlock(main, effect->valueNesting.codes);
  if (effect->values.capacity > 0) FreeBlock(main, effect->values.entries);
  if (effect->name != nullptr) FreeBlock(main, effect->name);
  FreeBlock(main, effect);
}

int32_t FreeBlock(HostAllocator* allocator, void* block) {
  if (block != nullptr) AllocatorFree(allocator, block, -1);
  return 0;
}

void DumpEffect(const Effect* effect) {
  TraceText("");
  TraceLineBuffer line{};
  TraceAppend(&line, "Effect ", 7);
  if (effect->name != nullptr) TraceAppend(&line, effect->name, effect->nameLength);
  TraceAppend(&line, ": ", 2);
  if (effect->kind == EffectAllParameters) TraceAppend(&line, "ALL_PARMS", 9);
  if (effect->kind == EffectResponse) TraceAppend(&line, "_RESPONSE_", 10);
  // The heading must go out before TraceCodes writes its own lines, and the flush also empties the
  // buffer for reuse by the values below.
  TraceFlush(&line);
  TraceCodes(" Cont  vars:", 12, effect->continuous);
  TraceCodes(" Cross vars:", 12, effect->crossed);
  TraceCodes(" Nest  vars:", 12, effect->nesting);
  TraceCodes(" Nestv vars:", 12, effect->valueNesting);
  TraceAppend(&line, " Nestv values:", 14);
  // The caption and 15 values take 14 + 15 * 16 = 254 of the 256 characters, so a 16th value is
  // split across two trace lines.
  for (int32_t i = 0; i < effect->values.count; ++i) TraceAppend(&line, effect->values.entries[i].value, EffectValueLength);
  TraceFlush(&line);
}
