// Effect records: sorted code lists, the effect order, the step's effect
// chain, the crossing of bar groups; see effects.h.
#include "model/effects.h"

#include <cstring>

#include "common/text_utils.h"
#include "model/effect_names.h"
#include "model/effect_parser.h"
#include "model/effect_support.h"

namespace {

constexpr int32_t kFirstCodeCapacity = 10;
constexpr char kContrastKeyword[] = "CONTRAST";
constexpr char kEffectKeyword[] = "EFFECT";

// The code order's key: codes of -2 and below first by decreasing value,
// then the rest by increasing value.
bool IsNegativeGroup(int32_t code) { return code <= FirstSpecialCode; }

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
  if (list->count < list->capacity) return;
  const int32_t capacity = list->capacity == 0 ? kFirstCodeCapacity : list->capacity * 2;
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

void CopyCodeList(CodeList* to, const CodeList* from) {
  if (from->count == 0) return;
  to->codes = static_cast<int32_t*>(CopyElements(from->codes, from->count, sizeof(int32_t)));
  to->count = to->capacity = from->count;
}

void CopyValues(ValueList* to, const ValueList* from) {
  if (from->count == 0) return;
  to->entries = static_cast<ValueEntry*>(CopyElements(from->entries, from->count, sizeof(ValueEntry)));
  to->count = to->capacity = from->count;
}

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

bool CrossedCodeAlsoNests(const Effect* e) {
  for (int32_t i = 0; i < e->crossed.count; ++i) {
    if (HasCode(e->nesting, e->crossed.codes[i])) return true;
  }
  return false;
}

bool StepHasEffectStatement() {
  for (const StatementRecord* s = CurrentProcedureState()->firstStatement; s != nullptr; s = s->next) {
    if (GetTrimmedLength(s->name, 6) == 6 && CompareNamesNoCase(s->name, 6, kEffectKeyword, 6, 0) == 0) return true;
  }
  return false;
}

void TracePointer(const char* caption, int32_t captionLength, const void* pointer) {
  TraceLineBuffer line{};
  TraceAppend(&line, caption, captionLength);
  char hex[16];
  uintptr_t value = reinterpret_cast<uintptr_t>(pointer);
  int32_t n = 0;
  do {
    hex[n++] = "0123456789ABCDEF"[value & 15];
    value >>= 4;
  } while (value != 0);
  for (int32_t pad = n; pad < 12; ++pad) TraceAppend(&line, " ", 1);
  while (n > 0) TraceAppend(&line, &hex[--n], 1);
  TraceFlush(&line);
}

#define TRACE_TEXT(text) TraceEffectLine(text, static_cast<int32_t>(sizeof(text) - 1))

void TraceCodes(const char* caption, int32_t captionLength, const CodeList& list) {
  TraceLineBuffer line{};
  TraceAppend(&line, caption, captionLength);
  for (int32_t i = 0; i < list.count; ++i) TraceAppendInt(&line, list.codes[i], 5);
  TraceFlush(&line);
}

// Frees the effects of a private chain.
void FreeChain(Effect* head) {
  while (head != nullptr) {
    Effect* next = head->next;
    FreeEffect(nullptr, head);
    head = next;
  }
}

}  // namespace

bool CodeSortsBefore(int32_t a, int32_t b) {
  const bool negativeA = IsNegativeGroup(a);
  const bool negativeB = IsNegativeGroup(b);
  if (negativeA != negativeB) return negativeA;
  return negativeA ? a > b : a < b;
}

Effect* NewEffect() { return static_cast<Effect*>(AllocateEffectBlock(sizeof(Effect))); }

void AddVarToEffect(int32_t code, Effect* effect, int32_t role, const char* value) {
  const bool withValue = role == RoleValueNesting;
  CodeList* list = ListOfRole(effect, role);
  ValueList* values = withValue ? &effect->values : nullptr;
  ReserveCode(list, values);
  const bool dropsRepeats = role == RoleCrossed || role == RoleNesting || role == RoleValueNesting;

  ValueEntry carriedValue{};
  if (withValue) std::memcpy(carriedValue.value, value, EffectValueLength);
  int32_t carried = code;
  for (int32_t i = 0; i < list->count; ++i) {
    const int32_t present = list->codes[i];
    if (carried == present && carried <= FirstConstructedCode) continue;
    if (carried == present && dropsRepeats) {
      if (withValue && std::memcmp(effect->values.entries[i].value, value, EffectValueLength) != 0) {
        const EffectParseState* parse = CurrentEffectParse();
        if (parse != nullptr && parse->lastAction == ActionNestedValue) {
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
  if (withValue) {
    effect->values.entries[effect->values.count] = carriedValue;
    ++effect->values.count;
  }
}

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
      r = a->kind - b->kind;
    }
    if (marksDecide && b->mark == EffectMarkClassDefault) r = a->mark >= EffectMarkClassDefault ? 1 : -1;
  }
  if (result != nullptr) *result = r;
  return r;
}

namespace {

// The index of a step's effect chain, so that an effect list of n terms
// costs about n searches of a table rather than n walks of the chain: each
// effect of the chain by the hash of its lists and values, in a table of
// open addressing at most half full, with its place in the chain. Effects
// that CompareEffects takes as equal have equal lists and values, so they
// share a hash.
struct EffectIndexSlot {
  Effect* effect;  // null: empty
  uint32_t order;  // the effect's place in the chain, from 0
  uint32_t hash;
};
struct EffectIndex {
  uint32_t mask;
  uint32_t count;  // the effects of the chain, all indexed
  EffectIndexSlot* slots;
};

constexpr uint32_t kFirstIndexSlots = 64;

uint64_t HashWords(uint64_t h, const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

uint32_t HashEffect(const Effect* e) {
  uint64_t h = 0xcbf29ce484222325ull;
  const CodeList* lists[] = {&e->continuous, &e->crossed, &e->nesting, &e->valueNesting};
  for (const CodeList* list : lists) {
    h = HashWords(h, &list->count, sizeof list->count);
    if (list->count > 0) h = HashWords(h, list->codes, sizeof(int32_t) * static_cast<size_t>(list->count));
  }
  h = HashWords(h, &e->values.count, sizeof e->values.count);
  for (int32_t i = 0; i < e->values.count; ++i) h = HashWords(h, e->values.entries[i].value, EffectValueLength);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Places an effect in the table (which has room).
void PlaceInIndex(EffectIndex* index, Effect* e, uint32_t order, uint32_t hash) {
  uint32_t slot = hash & index->mask;
  while (index->slots[slot].effect != nullptr) slot = (slot + 1) & index->mask;
  index->slots[slot] = {e, order, hash};
}

// Adds the chain's next effect, growing the table; a table that cannot
// grow ends the step (1016).
void AddToIndex(EffectIndex** root, Effect* e, uint32_t hash) {
  EffectIndex* index = *root;
  if (index == nullptr) {
    index = static_cast<EffectIndex*>(AllocateEffectBlock(sizeof(EffectIndex)));
    index->mask = kFirstIndexSlots - 1;
    index->slots = static_cast<EffectIndexSlot*>(AllocateEffectBlock(sizeof(EffectIndexSlot) * kFirstIndexSlots));
    *root = index;
  }
  if (2 * (index->count + 1) > index->mask + 1) {
    const uint32_t slots = 2 * (index->mask + 1);
    EffectIndexSlot* old = index->slots;
    const uint32_t oldSlots = index->mask + 1;
    index->slots = static_cast<EffectIndexSlot*>(AllocateEffectBlock(sizeof(EffectIndexSlot) * int64_t{slots}));
    index->mask = slots - 1;
    for (uint32_t k = 0; k < oldSlots; ++k) {
      if (old[k].effect != nullptr) PlaceInIndex(index, old[k].effect, old[k].order, old[k].hash);
    }
    FreeBlock(MainAllocator(), old);
  }
  PlaceInIndex(index, e, index->count, hash);
  ++index->count;
}

// The first effect of the chain that is equal to `a`, as the walk of the
// chain would find it, or null; *order is its place.
Effect* FindInIndex(const EffectIndex* index, const Effect* a, uint32_t hash, int32_t inContrast, uint32_t* order) {
  Effect* first = nullptr;
  if (index == nullptr) return nullptr;
  for (uint32_t slot = hash & index->mask; index->slots[slot].effect != nullptr; slot = (slot + 1) & index->mask) {
    const EffectIndexSlot& s = index->slots[slot];
    if (s.hash != hash || (first != nullptr && s.order >= *order)) continue;
    if (CompareEffects(a, s.effect, inContrast, nullptr) == 0) {
      first = s.effect;
      *order = s.order;
    }
  }
  return first;
}

}  // namespace

int32_t ADDEFF(Effect** current, Effect** head, Effect*** tail, Effect** found, void** indexRoot, double* count,
               int32_t mode) {
  ProcedureState* state = CurrentProcedureState();
  EffectParseState* parse = state->effectParse;
  Effect* a = *current;
  const int32_t inContrast =
      state->currentStatement != nullptr && StatementNameBegins(state->currentStatement, kContrastKeyword, 8);
  const bool trace = EffectTraceOn();
  if (trace) {
    TRACE_TEXT("");
    TracePointer("ADDEFF: Current effect ptr = *efa    = ", 39, a);
    TracePointer("ADDEFF: Head ptr           = *efhead = ", 39, *head);
    TracePointer("ADDEFF: Tail ptr           = *eftail = ", 39, *tail);
    TRACE_TEXT("ADDEFF: Search the effect chain:");
  }

  Effect* equal = nullptr;
  *count = 1.0;
  // The step's chain is searched through its index (and walked only for
  // the trace, which shows each effect passed).
  auto** index = reinterpret_cast<EffectIndex**>(indexRoot);
  const uint32_t hash = index != nullptr ? HashEffect(a) : 0;
  if (index != nullptr && !trace) {
    uint32_t order = 0;
    equal = FindInIndex(*index, a, hash, inContrast, &order);
    *count += equal != nullptr ? order : (*index != nullptr ? (*index)->count : 0);
  } else {
    for (Effect* e = *head; e != nullptr; e = e->next) {
      if (trace) DumpEffect(e);
      if (CompareEffects(a, e, inContrast, nullptr) == 0) {
        equal = e;
        break;
      }
      *count += 1.0;
    }
  }

  if (equal == nullptr) {
    if (*count >= EffectCountLimit) {
      HostPutMessage(MsgGroupEffects, MsgEffectCountLimit, ArgInt(EffectCountLimit));
      HostEndProcedure(RcOutputFailure, 0);
    }
    if (trace) {
      TRACE_TEXT("    New effect -- add it to the effect chain");
      DumpEffect(a);
    }
    if (mode == ListNeedsExistingEffects && EffectVariableCount(a) > 0) {
      const StatementRecord* s = state->currentStatement;
      HostPutMessage(MsgGroupEffects, parse->defaultList == ClassificationList ? MsgClassEffectNotInModel : MsgEffectNotInModel,
                     ArgText(s->name, StatementNameLength(s)));
      OptionEntry* list = StepListEntry(parse->defaultList);
      if (list != nullptr && list->list.count > parse->listStart) list->list.count = parse->listStart;
      FreeEffect(nullptr, a);
      *current = nullptr;
      SetEffectStatus(RcStatementError);
      return -1;
    }
  }

  if (parse->needEffectStatement != 0 && a->continuous.count > 0 && a->kind == EffectOrdinary &&
      !StepHasEffectStatement()) {
    HostPutMessage(MsgGroupEffects, MsgNeedsEffectStatement);
    FreeEffect(nullptr, a);
    *current = nullptr;
    SetEffectStatus(RcStatementError);
    parse->barHead = nullptr;
    parse->barTail = &parse->barHead;
    return -1;
  }

  if (equal != nullptr) {
    if (trace) {
      TRACE_TEXT("Duplicate");
      DumpEffect(equal);
    }
    *found = equal;
    return 0;
  }
  if (parse->atLevel != 0 && EffectVariableCount(a) > parse->atLevel) {
    *found = nullptr;
    return 0;
  }
  if (mode == ListLooksUpOnly) {
    *found = a;
    return 1;
  }
  a->next = nullptr;
  **tail = a;
  *tail = &a->next;
  if (index != nullptr) AddToIndex(index, a, hash);
  *count += 1.0;
  *found = a;
  return 1;
}

Effect* CrossEffects(const Effect* p, const Effect* e) {
  Effect* c = NewEffect();
  CopyCodeList(&c->continuous, &p->continuous);
  CopyCodeList(&c->crossed, &p->crossed);
  CopyCodeList(&c->nesting, &p->nesting);
  CopyCodeList(&c->valueNesting, &p->valueNesting);
  CopyValues(&c->values, &p->values);
  c->kind = p->kind;
  for (int32_t i = 0; i < e->continuous.count; ++i) AddVarToEffect(e->continuous.codes[i], c, RoleContinuous, nullptr);
  for (int32_t i = 0; i < e->crossed.count; ++i) AddVarToEffect(e->crossed.codes[i], c, RoleCrossed, nullptr);
  for (int32_t i = 0; i < e->nesting.count; ++i) AddVarToEffect(e->nesting.codes[i], c, RoleNesting, nullptr);
  for (int32_t i = 0; i < e->valueNesting.count; ++i) {
    AddVarToEffect(e->valueNesting.codes[i], c, RoleValueNesting, e->values.entries[i].value);
  }
  if (e->kind == EffectCrossedWithResponse || e->kind == EffectResponse) c->kind = e->kind;
  if (c->mark < 0 || CrossedCodeAlsoNests(c)) {
    if (EffectTraceOn()) {
      TRACE_TEXT("CrossEffects: discarded effect");
      DumpEffect(c);
    }
    FreeEffect(nullptr, c);
    return nullptr;
  }
  return c;
}

int32_t AddBarEffects() {
  ProcedureState* state = CurrentProcedureState();
  EffectParseState* parse = state->effectParse;
  if (parse->barHead == nullptr) {
    HostDiagPrintf("AddBarEffects: barhead is null");
    return 0;
  }
  // The group's terms leave the bar list at once, so that no failure below
  // leaves a term in two lists.
  Effect* pending = parse->barHead;
  parse->barHead = nullptr;
  parse->barTail = &parse->barHead;

  Effect* local = nullptr;
  Effect** localTail = &local;
  double localCount = 0;
  Effect* found = nullptr;
  bool failed = false;
  int32_t made = 0;  // effects in the local chain

  while (pending != nullptr && !failed) {
    Effect* e = pending;
    pending = e->next;
    e->next = nullptr;
    // The tail cell is the last effect's link, which is its first field.
    Effect* lastBefore = localTail == &local ? nullptr : reinterpret_cast<Effect*>(localTail);
    Effect* cell = e;
    const int32_t r = ADDEFF(&cell, &local, &localTail, &found, nullptr, &localCount, ListDefinesEffects);
    if (r < 0) {
      failed = true;
      break;
    }
    if (r == 1) ++made;
    // Cross every effect made before e with e; the crossings go after e.
    for (Effect* p = lastBefore != nullptr ? local : nullptr; p != nullptr; p = p->next) {
      Effect* crossing = CrossEffects(p, e);
      // A crossing past the '@' order is dropped before the duplicate search
      // when that search could only drop it too.
      if (crossing != nullptr && parse->atLevel != 0 && EffectVariableCount(crossing) > parse->atLevel &&
          (parse->needEffectStatement == 0 || crossing->continuous.count == 0)) {
        FreeEffect(nullptr, crossing);
        crossing = nullptr;
      }
      if (crossing != nullptr) {
        Effect* crossingCell = crossing;
        Effect* crossingFound = nullptr;
        const int32_t rc =
            ADDEFF(&crossingCell, &local, &localTail, &crossingFound, nullptr, &localCount, ListDefinesEffects);
        if (rc < 0) {
          failed = true;
          break;
        }
        if (rc == 0) FreeEffect(nullptr, crossing);
        if (rc == 1) ++made;
      }
      if (made > BarExpansionLimit) {
        HostPutMessage(MsgGroupEffects, MsgBarExpansionLimit, ArgInt(BarExpansionLimit));
        SetEffectStatus(RcStatementError);
        failed = true;
        break;
      }
      if (p == lastBefore) break;
    }
    if (r == 0) FreeEffect(nullptr, e);
  }
  if (failed) {
    FreeChain(pending);
    FreeChain(local);
    return -1;
  }

  for (Effect* x = local; x != nullptr;) {
    Effect* next = x->next;
    Effect* cell = x;
    const int32_t r = ADDEFF(&cell, &parse->effectHead, &parse->effectTail, &parse->currentEffect,
                             &parse->effectIndex, &parse->effectCount, parse->listMode);
    if (r < 0) {
      FreeChain(next);
      parse->currentEffect = nullptr;
      return -1;
    }
    Effect* chosen = parse->currentEffect;
    if (r == 1) {
      BuildParsedEffectName(x);
    } else if (chosen != nullptr && chosen->kind == EffectResponse) {
      BuildParsedEffectName(chosen);
    }
    if (chosen != nullptr) {
      AttachEffectToStatement(state->currentStatement, state->effectListSelector, chosen);
      if (EffectTraceOn() && chosen->name != nullptr) {
        TraceLineBuffer line{};
        TraceAppend(&line, chosen->name, chosen->nameLength);
        for (int32_t pad = chosen->nameLength; pad < 50; ++pad) TraceAppend(&line, " ", 1);
        TraceFlush(&line);
      }
    }
    if (r == 0) FreeEffect(nullptr, x);
    if (EffectStatus() != 0) {
      FreeChain(next);
      parse->currentEffect = nullptr;
      return -1;
    }
    x = next;
  }
  parse->currentEffect = nullptr;
  return 0;
}

void FreeEffect(Effect** head, Effect* effect) {
  if (effect == nullptr) return;
  if (head != nullptr) {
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
  TRACE_TEXT("");
  TraceLineBuffer line{};
  TraceAppend(&line, "Effect ", 7);
  if (effect->name != nullptr) TraceAppend(&line, effect->name, effect->nameLength);
  TraceAppend(&line, ": ", 2);
  if (effect->kind == EffectAllParameters) TraceAppend(&line, "ALL_PARMS", 9);
  if (effect->kind == EffectResponse) TraceAppend(&line, "_RESPONSE_", 10);
  TraceFlush(&line);
  TraceCodes(" Cont  vars:", 12, effect->continuous);
  TraceCodes(" Cross vars:", 12, effect->crossed);
  TraceCodes(" Nest  vars:", 12, effect->nesting);
  TraceCodes(" Nestv vars:", 12, effect->valueNesting);
  TraceAppend(&line, " Nestv values:", 14);
  for (int32_t i = 0; i < effect->values.count; ++i) TraceAppend(&line, effect->values.entries[i].value, EffectValueLength);
  TraceFlush(&line);
}
