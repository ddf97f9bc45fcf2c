// The effect index: a threaded AVL tree of caller-owned nodes.
//
// Every node record begins with an AvlNode head; the caller's fields, its key
// among them, follow. A link is a child pointer (low bit 0) or a thread (low
// bit 1): a left thread holds the in-order predecessor with the low bit set,
// a right thread the in-order successor; the leftmost node's left link and
// the rightmost node's right link are the thread without target, the value 1.
// Nodes must therefore be at least 2-byte aligned. A node removed by the
// delete has both links 0.
//
// The tree is a root cell, one pointer-sized word holding the root node or 0.
// Inserts and the delete take the root cell; find, first and successor take
// the root node. No routine allocates or frees a node: a node that an insert
// does not link, or that the delete removes, is the caller's again.
//
// Keys lie at a caller-given offset within the node: a signed 32-bit integer,
// or a byte string of a caller-given length compared as unsigned bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct AvlNode {
  uintptr_t left;
  uintptr_t right;
  int16_t balance;  // height of the right subtree minus that of the left
};
static_assert(offsetof(AvlNode, left) == 0, "left link at 0");
static_assert(offsetof(AvlNode, right) == 8, "right link at 8");
static_assert(offsetof(AvlNode, balance) == 16, "balance at 16");
static_assert(sizeof(AvlNode) == 24, "caller fields may start at 24");

// Of the tree's routines the step calls none but through
// DedupVariableNumbers: they are library surface, kept with their tests.

// The new node when it was linked; the node already present when its key is
// equal (the new node is then left untouched).
AvlNode* InsertAvlNodeByInt(AvlNode** root, AvlNode* node, int32_t keyOffset);
AvlNode* InsertAvlNodeByBytes(AvlNode** root, AvlNode* node, int32_t keyOffset, int32_t keyLength);

// The node with the key, or null. `root` may be null.
AvlNode* FindAvlNodeByInt(AvlNode* root, const int32_t* key, int32_t keyOffset);
AvlNode* FindAvlNodeByBytes(AvlNode* root, const void* key, int32_t keyOffset, int32_t keyLength);

// Unlinks the node with the key and returns it with both links 0, or returns
// null when no node has the key (the tree is then unchanged). A caller that
// deletes from the tree it walks takes the successor before the delete.
AvlNode* DeleteAvlNodeByInt(AvlNode** root, const int32_t* key, int32_t keyOffset);

// The leftmost node of the tree below `root`; null for a null argument.
AvlNode* FindFirstAvlNode(AvlNode* root);

// The in-order successor of `node`; null after the rightmost node and for a
// null argument.
AvlNode* FindNextAvlNode(AvlNode* node);

// Drops the repeats from `numbers[0..count)`, keeping the first occurrence of
// each in its order, and returns the number kept; -1 when the work nodes
// cannot be allocated from the main allocator (message 625/60 has then been
// issued and the list is unchanged).
int32_t DedupVariableNumbers(int32_t* numbers, int32_t count);
