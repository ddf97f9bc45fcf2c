// The effect index: insert, find, delete and the in-order walk of a threaded
// AVL tree, and the de-duplication of variable-number lists built on it.
//
// The search path lives in a fixed array in each routine's frame: an AVL tree
// of n nodes is at most 1.4405 log2(n + 2) levels deep, fewer than 90 for any
// number of nodes that fits in memory. Comparisons are inline; a key length
// below 0 selects the 32-bit integer kind.
#include "numerics/effect_index.h"

#include <cstring>

#include "common/allocation.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "host/module_access.h"

namespace {

constexpr int kPathDepth = 90;
constexpr int32_t kIntKey = -1;
// Group 625: no memory to remove repeated variables from a list.
constexpr int32_t kMsgDedupNoMemory = 60;

inline bool IsThread(uintptr_t link) { return (link & 1) != 0; }
inline AvlNode* Target(uintptr_t link) { return reinterpret_cast<AvlNode*>(link & ~uintptr_t{1}); }
inline uintptr_t ChildOf(AvlNode* node) { return reinterpret_cast<uintptr_t>(node); }
inline uintptr_t ThreadTo(AvlNode* node) { return reinterpret_cast<uintptr_t>(node) | 1; }
// side 0 is the left link, 1 the right one.
inline uintptr_t& Link(AvlNode* node, int side) { return side ? node->right : node->left; }

inline int CompareKey(const void* key, const AvlNode* node, int32_t keyOffset, int32_t keyLength) {
  const unsigned char* nodeKey = reinterpret_cast<const unsigned char*>(node) + keyOffset;
  if (keyLength < 0) {
    int32_t a;
    int32_t b;
    std::memcpy(&a, key, sizeof a);
    std::memcpy(&b, nodeKey, sizeof b);
    return (a > b) - (a < b);
  }
  int diff = std::memcmp(key, nodeKey, static_cast<size_t>(keyLength));
  return (diff > 0) - (diff < 0);
}

// Rotates the child of `y` on side `d` up into y's place and returns it. The
// child's inner link moves under y; an inner thread becomes y's thread to it.
AvlNode* RotateSingle(AvlNode* y, int d) {
  AvlNode* c = Target(Link(y, d));
  uintptr_t inner = Link(c, !d);
  Link(y, d) = IsThread(inner) ? ThreadTo(c) : inner;
  Link(c, !d) = ChildOf(y);
  return c;
}

// Rotates the inner grandchild g of `y` (below y's child c on side `d`) up
// into y's place, with y and c as its children, and sets the three balances.
AvlNode* RotateDouble(AvlNode* y, int d) {
  AvlNode* c = Target(Link(y, d));
  AvlNode* g = Target(Link(c, !d));
  uintptr_t outer = Link(g, d);
  uintptr_t inner = Link(g, !d);
  Link(c, !d) = IsThread(outer) ? ThreadTo(g) : outer;
  Link(y, d) = IsThread(inner) ? ThreadTo(g) : inner;
  Link(g, !d) = ChildOf(y);
  Link(g, d) = ChildOf(c);
  int lean = d ? 1 : -1;
  y->balance = static_cast<int16_t>(g->balance == lean ? -lean : 0);
  c->balance = static_cast<int16_t>(g->balance == -lean ? lean : 0);
  g->balance = 0;
  return g;
}

// Puts `top` where path entry i was: in its parent's link, or in the root cell.
void ReplaceOnPath(AvlNode** root, AvlNode* const* path, const unsigned char* side, int i, AvlNode* top) {
  if (i == 0) {
    *root = top;
  } else {
    Link(path[i - 1], side[i - 1]) = ChildOf(top);
  }
}

AvlNode* InsertByKey(AvlNode** root, AvlNode* node, int32_t keyOffset, int32_t keyLength) {
  if (!*root) {
    node->left = 1;
    node->right = 1;
    node->balance = 0;
    *root = node;
    return node;
  }
  const void* key = reinterpret_cast<const unsigned char*>(node) + keyOffset;
  AvlNode* path[kPathDepth];
  unsigned char side[kPathDepth];
  int k = 0;
  AvlNode* p = *root;
  for (;;) {
    int order = CompareKey(key, p, keyOffset, keyLength);
    if (order == 0) return p;
    if (k == kPathDepth) return nullptr;  // only a corrupted tree is this deep
    int d = order > 0;
    path[k] = p;
    side[k++] = static_cast<unsigned char>(d);
    if (IsThread(Link(p, d))) break;
    p = Target(Link(p, d));
  }

  int d = side[k - 1];
  Link(node, d) = Link(p, d);
  Link(node, !d) = ThreadTo(p);
  node->balance = 0;
  Link(p, d) = ChildOf(node);

  for (int i = k - 1; i >= 0; --i) {
    AvlNode* y = path[i];
    int lean = side[i] ? 1 : -1;
    if (y->balance == 0) {
      y->balance = static_cast<int16_t>(lean);
      continue;
    }
    if (y->balance != lean) {
      y->balance = 0;
      break;
    }
    AvlNode* c = Target(Link(y, side[i]));
    // The child that grew has grown on one side.
    CHECK_INVARIANT(c->balance == lean || c->balance == -lean);
    AvlNode* top;
    if (c->balance == lean) {
      top = RotateSingle(y, side[i]);
      y->balance = 0;
      c->balance = 0;
    } else {
      top = RotateDouble(y, side[i]);
    }
    ReplaceOnPath(root, path, side, i, top);
    break;
  }
  return node;
}

AvlNode* FindByKey(AvlNode* root, const void* key, int32_t keyOffset, int32_t keyLength) {
  AvlNode* p = root;
  while (p) {
    int order = CompareKey(key, p, keyOffset, keyLength);
    if (order == 0) return p;
    uintptr_t link = Link(p, order > 0);
    if (IsThread(link)) return nullptr;
    p = Target(link);
  }
  return nullptr;
}

struct DedupNode {
  AvlNode head;
  int32_t number;
};

}  // namespace

AvlNode* InsertAvlNodeByInt(AvlNode** root, AvlNode* node, int32_t keyOffset) {
  return InsertByKey(root, node, keyOffset, kIntKey);
}

AvlNode* InsertAvlNodeByBytes(AvlNode** root, AvlNode* node, int32_t keyOffset, int32_t keyLength) {
  return InsertByKey(root, node, keyOffset, keyLength < 0 ? 0 : keyLength);
}

AvlNode* FindAvlNodeByInt(AvlNode* root, const int32_t* key, int32_t keyOffset) {
  return FindByKey(root, key, keyOffset, kIntKey);
}

AvlNode* FindAvlNodeByBytes(AvlNode* root, const void* key, int32_t keyOffset, int32_t keyLength) {
  return FindByKey(root, key, keyOffset, keyLength < 0 ? 0 : keyLength);
}

namespace {

// Takes out node p of at most one child, at depth k of the path: its child
// (or a thread) takes its link.
void UnlinkLeanNode(AvlNode** root, AvlNode* const* path, const unsigned char* side, int k, AvlNode* p) {
  const bool hasLeft = !IsThread(p->left);
  const bool hasRight = !IsThread(p->right);
  // The node's neighbour inside its only subtree, whose thread pointed at
  // the node, takes over the node's thread on the far side.
  uintptr_t replacement;
  if (hasLeft) {
    AvlNode* t = Target(p->left);
    while (!IsThread(t->right)) t = Target(t->right);
    t->right = p->right;
    replacement = p->left;
  } else if (hasRight) {
    AvlNode* t = Target(p->right);
    while (!IsThread(t->left)) t = Target(t->left);
    t->left = p->left;
    replacement = p->right;
  } else {
    replacement = k == 0 ? 0 : Link(p, side[k - 1]);
  }
  if (k == 0) {
    *root = reinterpret_cast<AvlNode*>(replacement);
  } else {
    Link(path[k - 1], side[k - 1]) = replacement;
  }
}

// Puts in place of node p of two children, at depth *k of the path, its
// in-order neighbour on the taller side (the predecessor when the balance
// is -1 or 0); the path is extended down to where the neighbour was. False
// (nothing changed) when the path would pass kPathDepth.
bool ReplaceByNeighbour(AvlNode** root, AvlNode** path, unsigned char* side, int* depth, AvlNode* p) {
  int k = *depth;
  const int e = p->balance > 0 ? 1 : 0;
  if (k == kPathDepth) return false;
  const int j = k;
  path[k] = p;
  side[k++] = static_cast<unsigned char>(e);
  AvlNode* r = Target(Link(p, e));
  while (!IsThread(Link(r, !e))) {
    if (k == kPathDepth) return false;
    path[k] = r;
    side[k++] = static_cast<unsigned char>(!e);
    r = Target(Link(r, !e));
  }
  // The neighbour on the far side, whose thread pointed at the node.
  AvlNode* far = Target(Link(p, !e));
  while (!IsThread(Link(far, e))) far = Target(Link(far, e));
  if (k - 1 == j) {
    Link(r, !e) = Link(p, !e);  // the node's own child keeps its e-side link
  } else {
    AvlNode* parent = path[k - 1];
    const uintptr_t own = Link(r, e);
    Link(parent, !e) = IsThread(own) ? ThreadTo(r) : own;
    Link(r, e) = Link(p, e);
    Link(r, !e) = Link(p, !e);
  }
  Link(far, e) = ThreadTo(r);
  r->balance = p->balance;
  ReplaceOnPath(root, path, side, j, r);
  path[j] = r;
  *depth = k;
  return true;
}

// Rebalances the path of depth k after a deletion below it: the side
// recorded on the path is the side that became one level lower.
void RebalanceAfterDeletion(AvlNode** root, AvlNode** path, const unsigned char* side, int k) {
  while (k > 0) {
    --k;
    AvlNode* y = path[k];
    const int shrunk = side[k] ? 1 : -1;
    if (y->balance == 0) {
      y->balance = static_cast<int16_t>(-shrunk);
      break;
    }
    if (y->balance == shrunk) {
      y->balance = 0;
      continue;
    }
    const int heavy = !side[k];
    CHECK_INVARIANT(y->balance == -shrunk);
    AvlNode* s = Target(Link(y, heavy));
    AvlNode* top;
    bool heightKept = false;
    if (s->balance == shrunk) {
      top = RotateDouble(y, heavy);
    } else {
      heightKept = s->balance == 0;
      top = RotateSingle(y, heavy);
      if (heightKept) {
        s->balance = static_cast<int16_t>(shrunk);  // y keeps its lean
      } else {
        y->balance = 0;
        s->balance = 0;
      }
    }
    ReplaceOnPath(root, path, side, k, top);
    if (heightKept) break;
  }
}

}  // namespace

AvlNode* DeleteAvlNodeByInt(AvlNode** root, const int32_t* key, int32_t keyOffset) {
  AvlNode* path[kPathDepth];
  unsigned char side[kPathDepth];  // on the path: the side taken below each node
  int k = 0;
  AvlNode* p = *root;
  if (!p) return nullptr;
  for (;;) {
    int order = CompareKey(key, p, keyOffset, kIntKey);
    if (order == 0) break;
    int d = order > 0;
    if (IsThread(Link(p, d)) || k == kPathDepth) return nullptr;
    path[k] = p;
    side[k++] = static_cast<unsigned char>(d);
    p = Target(Link(p, d));
  }
  if (IsThread(p->left) || IsThread(p->right)) {
    UnlinkLeanNode(root, path, side, k, p);
  } else if (!ReplaceByNeighbour(root, path, side, &k, p)) {
    return nullptr;
  }
  RebalanceAfterDeletion(root, path, side, k);
  p->left = 0;
  p->right = 0;
  return p;
}

AvlNode* FindFirstAvlNode(AvlNode* root) {
  if (!root) return nullptr;
  while (root->left != 0 && !IsThread(root->left)) root = Target(root->left);
  return root;
}

AvlNode* FindNextAvlNode(AvlNode* node) {
  if (!node) return nullptr;
  if (IsThread(node->right) || node->right == 0) return Target(node->right);
  AvlNode* next = Target(node->right);
  while (next->left != 0 && !IsThread(next->left)) next = Target(next->left);
  return next;
}

int32_t DedupVariableNumbers(int32_t* numbers, int32_t count) {
  if (count <= 0) return 0;
  const int64_t size = static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(DedupNode));
  auto* nodes = static_cast<DedupNode*>(TakeQuietBlock(MainAllocator(), size));
  if (!nodes) {
    HostPutMessage(MsgGroupSurveyCommon, kMsgDedupNoMemory);
    return -1;
  }
  AvlNode* root = nullptr;
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) {
    nodes[i].number = numbers[i];
    if (InsertAvlNodeByInt(&root, &nodes[i].head, static_cast<int32_t>(offsetof(DedupNode, number))) ==
        &nodes[i].head) {
      numbers[kept++] = numbers[i];
    }
  }
  ReleaseBlock(MainAllocator(), nodes, size);
  return kept;
}
