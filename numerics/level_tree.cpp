// The level tree: insert, search, in-order walk and the two key comparisons
// that the levelization and the constructed effects pass to it.
//
// The insert is Knuth's Algorithm A (The Art of Computer Programming, vol. 3,
// 6.2.3): one descent that remembers the deepest node whose balance is not 0,
// then a second pass from that node down to the new one that sets the
// balances, and at most one single or double rotation. It keeps no path, so
// it needs no memory beyond the caller's node.
//
// A walk keeps an explicit stack of node pointers in a state record from the
// host's main allocator. The states of the walks in progress on a thread form
// a list keyed by their start nodes; the tree itself is never written by a
// walk.
#include "numerics/level_tree.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/invariant.h"
#include "host/module_access.h"

namespace {

constexpr int32_t kWalkStackDepth = 960;

struct TreeWalkState {
  LevelNode* start;
  TreeWalkState* next;  // the next walk in progress on this thread
  // The start node as the walk found it: a start node whose head differs on a
  // later call is a new node at a reused address, or a changed tree, and the
  // old walk is dropped rather than followed into freed nodes.
  LevelNode* savedLeft;
  LevelNode* savedRight;
  int16_t savedBalance;
  LevelNode* sentinel;  // always null: the bottom of the stack
  LevelNode* stack[kWalkStackDepth];
  LevelNode** top;      // the last entry pushed, or &sentinel when empty
};

thread_local TreeWalkState* walksInProgress;

// memcmp's order of two keys of `length` bytes. Level texts are short and
// met on every observation of a levelize pass, where the call of memcmp
// costs more than the compare: eight bytes at a time, read big-endian so
// that the words order as their bytes do.
int32_t CompareBytes(const unsigned char* a, const unsigned char* b, int32_t length) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; length >= 8; length -= 8, a += 8, b += 8) {
      uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    for (int32_t i = 0; i < length; ++i) {
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
  } else {
    const int diff = std::memcmp(a, b, static_cast<size_t>(length));
    return diff < 0 ? -1 : (diff > 0 ? 1 : 0);
  }
}

int32_t CompareBuiltIn(const void* first, const void* second, int32_t keyLength, int32_t keyOffset) {
  const unsigned char* a = static_cast<const unsigned char*>(first) + keyOffset;
  const unsigned char* b = static_cast<const unsigned char*>(second) + keyOffset;
  if (keyLength < 0) {
    double x;
    double y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    // Quiet comparisons: a missing value (a NaN) compares equal to anything
    // and raises no invalid-operation flag.
    if (std::isless(x, y)) return -1;
    return std::isgreater(x, y) ? 1 : 0;
  }
  return CompareBytes(a, b, keyLength);
}

inline int32_t CompareKeys(LevelKeyCompare compare, const void* first, const void* second, int32_t keyLength,
                           int32_t keyOffset) {
  return compare ? compare(first, second, keyLength, keyOffset)
                 : CompareBuiltIn(first, second, keyLength, keyOffset);
}

// The child link of `node` on `side` (-1 left, +1 right).
inline LevelNode** ChildLink(LevelNode* node, int side) { return side < 0 ? &node->left : &node->right; }

LevelNode* InvalidCompare() {
  HostDiagPrintf("ztrebld: invalid compare");
  return nullptr;
}

// The sign of the blank-padded comparison of two texts: the common part as
// unsigned bytes, then the first non-blank byte of the longer text's extra
// part. An empty text compares each byte of the other with the blank.
int32_t PaddedTextOrder(const unsigned char* a, size_t lengthA, const unsigned char* b, size_t lengthB) {
  size_t common = lengthA < lengthB ? lengthA : lengthB;
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (lengthA == lengthB) return 0;
  const unsigned char* longer = lengthA > lengthB ? a : b;
  size_t longerLength = lengthA > lengthB ? lengthA : lengthB;
  for (size_t i = common; i < longerLength; ++i) {
    if (longer[i] == ' ') continue;
    if (common == 0) {
      bool aIsEmpty = lengthA == 0;
      return (aIsEmpty ? longer[i] > ' ' : longer[i] < ' ') ? -1 : 1;
    }
    return lengthA > lengthB ? 1 : -1;
  }
  return 0;
}

TreeWalkState* FindWalk(const LevelNode* start) {
  for (TreeWalkState* state = walksInProgress; state; state = state->next) {
    if (state->start == start) return state;
  }
  return nullptr;
}

void ReleaseWalk(TreeWalkState* state) {
  TreeWalkState** link = &walksInProgress;
  while (*link != state) link = &(*link)->next;
  *link = state->next;
  ReleaseBlock(MainAllocator(), state, static_cast<int64_t>(sizeof(TreeWalkState)));
}

// Pushes `node` and every node on its chain of left children. A push beyond
// the stack's depth writes the diagnostic and empties the stack, which ends
// the walk.
void PushLeftChain(TreeWalkState* state, LevelNode* node) {
  for (; node; node = node->left) {
    if (state->top - &state->sentinel >= kWalkStackDepth) {
      HostDiagPrintf("ZTREORD: overflow stack");
      state->top = &state->sentinel;
      return;
    }
    *++state->top = node;
  }
}

TreeWalkState* BeginWalk(LevelNode* start) {
  constexpr int64_t size = static_cast<int64_t>(sizeof(TreeWalkState));
  auto* state = static_cast<TreeWalkState*>(TakeBlock(MainAllocator(), size));
  // A walk that cannot start must not pass for an empty tree, and ZTREORD
  // has no other answer: the step ends here.
  if (state == nullptr) HostEndProcedure(RcNoMemory, 0);
  state->start = start;
  state->savedLeft = start->left;
  state->savedRight = start->right;
  state->savedBalance = start->balance;
  state->sentinel = nullptr;
  state->top = &state->sentinel;
  state->next = walksInProgress;
  walksInProgress = state;
  PushLeftChain(state, start);
  return state;
}

}  // namespace

LevelNode* ztrebld(LevelTree* root, LevelNode* node, int32_t keyLength, int32_t keyOffset,
                   LevelKeyCompare compare) {
  if (!*root) {
    node->left = nullptr;
    node->right = nullptr;
    node->balance = 0;
    *root = node;
    return node;
  }

  // First pass: s is the last node passed whose balance is not 0, t its parent.
  LevelNode* t = nullptr;
  LevelNode* s = *root;
  for (LevelNode* p = *root;;) {
    int32_t order = CompareKeys(compare, node, p, keyLength, keyOffset);
    if (order == 0) return p;
    LevelNode** link = ChildLink(p, order < 0 ? -1 : 1);
    LevelNode* q = *link;
    if (!q) {
      node->left = nullptr;
      node->right = nullptr;
      node->balance = 0;
      *link = node;
      break;
    }
    if (q->balance != 0) {
      t = p;
      s = q;
    }
    p = q;
  }

  // Second pass: every node from s's child down to the new node leans towards
  // the side the new node went. A routine that now answers "equal", or leads
  // off the path, contradicts the first pass.
  int32_t sideOrder = CompareKeys(compare, node, s, keyLength, keyOffset);
  if (sideOrder == 0) return InvalidCompare();
  int a = sideOrder < 0 ? -1 : 1;
  LevelNode* r = *ChildLink(s, a);
  for (LevelNode* p = r; p != node;) {
    int32_t order = p ? CompareKeys(compare, node, p, keyLength, keyOffset) : 0;
    if (order == 0) return InvalidCompare();
    p->balance = static_cast<int16_t>(order < 0 ? -1 : 1);
    p = *ChildLink(p, order < 0 ? -1 : 1);
  }

  if (s->balance == 0) {
    s->balance = static_cast<int16_t>(a);
    return node;
  }
  if (s->balance == -a) {
    s->balance = 0;
    return node;
  }

  // s leaned towards the side that grew, so r stood before the new node.
  CHECK_INVARIANT(s->balance == a && r != node && (r->balance == a || r->balance == -a));
  LevelNode* top;
  if (r->balance == a) {
    top = r;
    *ChildLink(s, a) = *ChildLink(r, -a);
    *ChildLink(r, -a) = s;
    s->balance = 0;
    r->balance = 0;
  } else {
    LevelNode* x = *ChildLink(r, -a);
    *ChildLink(r, -a) = *ChildLink(x, a);
    *ChildLink(x, a) = r;
    *ChildLink(s, a) = *ChildLink(x, -a);
    *ChildLink(x, -a) = s;
    s->balance = static_cast<int16_t>(x->balance == a ? -a : 0);
    r->balance = static_cast<int16_t>(x->balance == -a ? a : 0);
    x->balance = 0;
    top = x;
  }
  if (!t) {
    *root = top;
  } else if (s == t->right) {
    t->right = top;
  } else {
    t->left = top;
  }
  return node;
}

LevelNode* FindTreeNode(const LevelTree* root, const void* keyRecord, int32_t keyLength, int32_t keyOffset,
                        LevelKeyCompare compare) {
  LevelNode* p = *root;
  while (p) {
    int32_t order = CompareKeys(compare, keyRecord, p, keyLength, keyOffset);
    if (order == 0) return p;
    p = order < 0 ? p->left : p->right;
  }
  return nullptr;
}

LevelNode* ZTREORD(LevelNode* start) {
  if (!start) return nullptr;
  TreeWalkState* state = FindWalk(start);
  if (state && (state->savedLeft != start->left || state->savedRight != start->right ||
                state->savedBalance != start->balance)) {
    ReleaseWalk(state);
    state = nullptr;
  }
  if (!state) {
    state = BeginWalk(start);
  } else {
    LevelNode* returned = *state->top--;
    PushLeftChain(state, returned->right);
  }
  if (state->top != &state->sentinel) return *state->top;
  ReleaseWalk(state);
  return nullptr;
}

int64_t ListTreeNodes(const LevelNode* root, LevelNode** out, int64_t capacity) {
  int64_t count = 0;
  const bool whole = VisitTreeNodes(const_cast<LevelNode*>(root), [&](LevelNode* node) {
    if (count < capacity) out[count] = node;
    ++count;
  });
  return whole ? count : -1;
}

void EndTreeTraversal(LevelNode* start) {
  if (!start) return;
  TreeWalkState* state = FindWalk(start);
  if (state) ReleaseWalk(state);
}

int32_t CompareIntKeys(const void* first, const void* second, int32_t keyLength, int32_t keyOffset) {
  const unsigned char* a = static_cast<const unsigned char*>(first) + keyOffset;
  const unsigned char* b = static_cast<const unsigned char*>(second) + keyOffset;
  for (int32_t i = 0; i < keyLength / 4; ++i) {
    int32_t x;
    int32_t y;
    std::memcpy(&x, a + 4 * i, sizeof x);
    std::memcpy(&y, b + 4 * i, sizeof y);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int32_t CompareStringKeys(const void* first, const void* second, int32_t, int32_t keyOffset) {
  const char* a = static_cast<const char*>(first) + keyOffset;
  const char* b = static_cast<const char*>(second) + keyOffset;
  return PaddedTextOrder(reinterpret_cast<const unsigned char*>(a), std::strlen(a),
                         reinterpret_cast<const unsigned char*>(b), std::strlen(b));
}
