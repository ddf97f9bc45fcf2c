// The level tree: a height-balanced (AVL) search tree of caller-owned nodes.
//
// Every node record begins with a LevelNode head; the caller's own fields,
// its key among them, follow the head. Links are plain pointers, null for no
// child. The tree itself is a root cell, one pointer, null when empty. The
// routines never allocate a node: the caller makes each node (usually in a
// pool of its own), and an insert that finds an equal key leaves the new node
// unlinked and the caller's to reuse.
//
// Keys are compared by a routine of the caller's, or, without one, by one of
// two built-in kinds chosen by the key length: negative, a double at the key
// offset (an unordered pair counts as equal); positive, that many bytes at the
// offset compared as unsigned bytes.
//
// The in-order walk ZTREORD keeps its state outside the tree, keyed by the
// start node, so that searches, and walks of other subtrees of the same tree,
// stay correct while a walk is in progress. A walk is begun, continued and
// ended on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct LevelNode {
  LevelNode* left;
  LevelNode* right;
  int16_t balance;  // height of the right subtree minus that of the left
};
static_assert(offsetof(LevelNode, left) == 0, "left child at 0");
static_assert(offsetof(LevelNode, right) == 8, "right child at 8");
static_assert(offsetof(LevelNode, balance) == 16, "balance at 16");
static_assert(sizeof(LevelNode) == 24, "caller fields may start at 24");

// The root cell of a level tree.
using LevelTree = LevelNode*;

// compare(first, second, key length, key offset): negative when first's key
// orders before second's. `first` is the node being inserted or the key
// record of a search; `second` is a node of the tree.
using LevelKeyCompare = int32_t (*)(const void* first, const void* second, int32_t keyLength, int32_t keyOffset);

// Links `node` into the tree and returns it, or returns the node already in
// the tree whose key compares equal (then `node` is untouched and unlinked).
// Null when the compare routine contradicted its own earlier answers; the
// diagnostic "ztrebld: invalid compare" has then been written and the tree is
// no longer to be trusted. The caller fills only its own fields of `node`.
LevelNode* ztrebld(LevelTree* root, LevelNode* node, int32_t keyLength, int32_t keyOffset,
                   LevelKeyCompare compare);

// The node whose key compares equal to the key record's, or null. The key
// record is laid out like a node: its key lies at `keyOffset`.
LevelNode* FindTreeNode(const LevelTree* root, const void* keyRecord, int32_t keyLength, int32_t keyOffset,
                        LevelKeyCompare compare);

// One step of the in-order walk of the subtree rooted at `start`: the first
// call returns the subtree's smallest node, each later call on the same start
// node the next one, and null once all have been returned, which ends the
// walk. A null start node returns null. The walk state comes from the host's
// main allocator; when it cannot be had the shortage is reported and the step
// ends with 1016. A path deeper than 960 nodes writes "ZTREORD: overflow
// stack" and ends the walk. The tree must not be changed during a walk.
LevelNode* ZTREORD(LevelNode* start);

// The nodes of the tree rooted at `root`, in key order, into out[0..capacity)
// (those past the capacity are counted, not written); the count of all of
// them, or -1 when a path is deeper than kListedTreeDepth nodes (an AVL tree
// that memory can hold never is). Reads the tree alone and allocates
// nothing, so it is the way to read a whole tree that many variables each
// have: a walk of ZTREORD takes a state from the host.
constexpr int32_t kListedTreeDepth = 128;
int64_t ListTreeNodes(const LevelNode* root, LevelNode** out, int64_t capacity);

// Calls visit(node) for every node of the tree rooted at `root`, in key
// order; allocates nothing, as ListTreeNodes. False, after the nodes of
// the shallower paths, when a path is deeper than kListedTreeDepth nodes.
template <typename Visit>
bool VisitTreeNodes(LevelNode* root, Visit visit) {
  // An AVL tree of n nodes is at most 1.45 log2(n + 2) deep: 93 for 2^64.
  LevelNode* path[kListedTreeDepth];
  int32_t depth = 0;
  LevelNode* node = root;
  while (node != nullptr || depth > 0) {
    for (; node != nullptr; node = node->left) {
      if (depth == kListedTreeDepth) return false;
      path[depth++] = node;
    }
    node = path[--depth];
    visit(node);
    node = node->right;
  }
  return true;
}

// Abandons the walk in progress at `start` and frees its state; does nothing
// when no walk is in progress there. A caller that stops reading before
// ZTREORD returned null calls it, so that the next walk starts afresh.
void EndTreeTraversal(LevelNode* start);

// keyLength / 4 signed 32-bit integers at the offset, compared in order:
// -1, 0 or 1.
int32_t CompareIntKeys(const void* first, const void* second, int32_t keyLength, int32_t keyOffset);

// Null-terminated texts at the offset, compared with trailing blanks ignored:
// -1, 0 or 1. The key length is not used.
int32_t CompareStringKeys(const void* first, const void* second, int32_t keyLength, int32_t keyOffset);
