// The effect index: threaded AVL shape after inserts and deletes, look-ups,
// the threaded walk, byte keys, and the de-duplication of number lists.
#include <climits>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "numerics/effect_index.h"
#include "tests/numerics_trees/trees_host_test.h"

namespace {

// The head comes first, so a pointer to it is also a pointer to the whole node; the casts back to
// IndexNode rest on this. The index itself finds a key through the byte offset passed with each
// call.
struct IndexNode {
  AvlNode head;
  int32_t key;
  unsigned char bytes[4];
};
constexpr int32_t kIntOffset = offsetof(IndexNode, key);
constexpr int32_t kBytesOffset = offsetof(IndexNode, bytes);

// Bit 0 of a link tells a thread from a child. Nodes are aligned to more than one byte, so a real
// address leaves that bit clear, and a bare 1 is a thread that leads nowhere.
bool IsThread(uintptr_t link) { return (link & 1) != 0; }
AvlNode* Child(uintptr_t link) { return reinterpret_cast<AvlNode*>(link); }
uintptr_t ThreadTo(const AvlNode* node) { return reinterpret_cast<uintptr_t>(node) | 1; }

// Walks the child links only; counts balances that disagree with the heights.
int Height(AvlNode* node, std::vector<AvlNode*>* inOrder, int* badBalances) {
  // A thread counts as an empty subtree. Following it as a child would climb back to a neighbour
  // and never finish.
  int left = IsThread(node->left) ? 0 : Height(Child(node->left), inOrder, badBalances);
  inOrder->push_back(node);
  int right = IsThread(node->right) ? 0 : Height(Child(node->right), inOrder, badBalances);
  // Balance is right height minus left height: a node with a lone left leaf has 0 - 1 = -1. The
  // stored value must match and stay within -1 to 1.
  if (node->balance != right - left || node->balance < -1 || node->balance > 1) ++*badBalances;
  return 1 + (left > right ? left : right);
}

// Every invariant of the index: AVL balances, ascending keys, each thread at
// the in-order neighbour (1 at both ends), and the threaded walk.
void ExpectValidIndex(AvlNode* root, const std::vector<int32_t>& expectedKeys) {
  std::vector<AvlNode*> inOrder;
  int bad = 0;
  // An empty tree skips the descent, which reads its node at once; the remaining checks then
  // compare empty lists.
  if (root) Height(root, &inOrder, &bad);
  EXPECT_EQ(bad, 0) << "balances";
  std::vector<int32_t> keys;
  for (AvlNode* n : inOrder) keys.push_back(reinterpret_cast<IndexNode*>(n)->key);
  // A failed ASSERT leaves this helper but not the test that called it, so a caller that loops has
  // to look for failures itself.
  ASSERT_EQ(keys, expectedKeys);
  for (size_t i = 0; i < inOrder.size(); ++i) {
    AvlNode* n = inOrder[i];
    if (IsThread(n->left)) {
      EXPECT_EQ(n->left, i == 0 ? 1 : ThreadTo(inOrder[i - 1])) << "left thread of " << keys[i];
    }
    if (IsThread(n->right)) {
      EXPECT_EQ(n->right, i + 1 == inOrder.size() ? 1 : ThreadTo(inOrder[i + 1])) << "right thread of " << keys[i];
    }
  }
  std::vector<AvlNode*> walked;
  for (AvlNode* n = FindFirstAvlNode(root); n; n = FindNextAvlNode(n)) {
    walked.push_back(n);
    // One node too many is enough to make the comparison below fail, and stopping there keeps
    // threads that form a cycle from hanging the test.
    if (walked.size() > inOrder.size()) break;
  }
  EXPECT_EQ(walked, inOrder) << "threaded walk";
}

class EffectIndexTest : public TreesHostTest {
 protected:
  // The node is stored before the index decides. On an equal key it stays in the deque unlinked,
  // and the returned pointer is the node that was already present.
  AvlNode* Insert(int32_t key) {
    IndexNode& n = nodes.emplace_back();
    n.key = key;
    return InsertAvlNodeByInt(&root, &n.head, kIntOffset);
  }
  AvlNode* Delete(int32_t key) { return DeleteAvlNodeByInt(&root, &key, kIntOffset); }
  int32_t KeyOf(const AvlNode* n) { return reinterpret_cast<const IndexNode*>(n)->key; }

  AvlNode* root = nullptr;
  // A deque, because emplace_back leaves earlier elements where they are. The tree links nodes by
  // address, which a growing vector would break.
  std::deque<IndexNode> nodes;
};

TEST_F(EffectIndexTest, FirstInsertIsTheRootWithBothThreadsEmpty) {
  AvlNode* n = Insert(5);
  EXPECT_EQ(root, n);
  EXPECT_EQ(n->left, 1u);
  EXPECT_EQ(n->right, 1u);
  EXPECT_EQ(n->balance, 0);
  EXPECT_EQ(FindFirstAvlNode(root), n);
  EXPECT_EQ(FindNextAvlNode(n), nullptr);
}

TEST_F(EffectIndexTest, NullArgumentsGiveNull) {
  int32_t key = 3;
  EXPECT_EQ(FindAvlNodeByInt(nullptr, &key, kIntOffset), nullptr);
  EXPECT_EQ(FindAvlNodeByBytes(nullptr, "abcd", kBytesOffset, 4), nullptr);
  EXPECT_EQ(FindFirstAvlNode(nullptr), nullptr);
  EXPECT_EQ(FindNextAvlNode(nullptr), nullptr);
  EXPECT_EQ(DeleteAvlNodeByInt(&root, &key, kIntOffset), nullptr);
}

TEST_F(EffectIndexTest, EqualKeyReturnsThePresentNodeAndChangesNothing) {
  for (int32_t k : {4, 2, 6, 1, 3}) Insert(k);
  std::vector<AvlNode> before;
  for (const IndexNode& n : nodes) before.push_back(n.head);
  AvlNode* present = FindAvlNodeByInt(root, &nodes[1].key, kIntOffset);

  IndexNode repeat{};
  // Marker values that linking a node would overwrite; finding them intact shows that a refused
  // node is not written to.
  repeat.head.left = 0x40;
  repeat.head.right = 0x80;
  repeat.head.balance = 9;
  repeat.key = 2;
  EXPECT_EQ(InsertAvlNodeByInt(&root, &repeat.head, kIntOffset), present);
  EXPECT_EQ(repeat.head.left, 0x40u);
  EXPECT_EQ(repeat.head.right, 0x80u);
  EXPECT_EQ(repeat.head.balance, 9);
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i].head.left, before[i].left);
    EXPECT_EQ(nodes[i].head.right, before[i].right);
    EXPECT_EQ(nodes[i].head.balance, before[i].balance);
  }
}

TEST_F(EffectIndexTest, DeleteOfTheOnlyNodeAndOfAnAbsentKey) {
  AvlNode* only = Insert(8);
  EXPECT_EQ(Delete(7), nullptr);
  EXPECT_EQ(root, only);
  EXPECT_EQ(only->left, 1u);
  EXPECT_EQ(Delete(8), only);
  EXPECT_EQ(root, nullptr);
  // A removed node has links of 0, unlike the 1 that a linked node carries where it has no
  // neighbour.
  EXPECT_EQ(only->left, 0u);
  EXPECT_EQ(only->right, 0u);
}

TEST_F(EffectIndexTest, TwoChildDeletePromotesTheNeighbourOnTheTallerSide) {
  struct Case {
    const char* name;
    std::vector<int32_t> inserts;
    int32_t newRoot;
    std::vector<int32_t> left;
  };
  // The first key inserted is the one deleted. No insertion order here triggers a rotation, so
  // that key is still the root with two children. In the last case 40 has a left side of height 3
  // and a right side of height 2, so its predecessor 30 moves up and 25 takes the place of 30.
  const Case cases[] = {
      {"balance 0: predecessor", {20, 10, 30}, 10, {10, 30}},
      {"balance -1: predecessor", {20, 10, 30, 5}, 10, {5, 10, 30}},
      {"balance +1: successor", {20, 10, 30, 40}, 30, {10, 30, 40}},
      {"successor deeper down", {20, 10, 40, 5, 30, 50, 35}, 30, {5, 10, 30, 35, 40, 50}},
      {"predecessor deeper down", {40, 20, 50, 10, 30, 60, 25}, 30, {10, 20, 25, 30, 50, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old root points into nodes, so it has to be dropped along with them before the next case
    // inserts.
    root = nullptr;
    nodes.clear();
    for (int32_t k : c.inserts) Insert(k);
    int32_t gone = c.inserts[0];
    AvlNode* removed = Delete(gone);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(KeyOf(removed), gone);
    EXPECT_EQ(removed->left, 0u);
    EXPECT_EQ(removed->right, 0u);
    EXPECT_EQ(KeyOf(root), c.newRoot);
    ExpectValidIndex(root, c.left);
  }
}

TEST_F(EffectIndexTest, RandomInsertsAndDeletesKeepEveryInvariant) {
  std::mt19937 random(77);
  // Just 121 possible keys over 2500 steps, so repeated inserts and deletes of absent keys both
  // come up often. About one step in three is a delete.
  std::uniform_int_distribution<int32_t> value(-60, 60);
  std::uniform_int_distribution<int> action(0, 2);
  std::map<int32_t, AvlNode*> reference;
  for (int step = 0; step < 2500; ++step) {
    int32_t k = value(random);
    if (action(random) == 0) {
      auto it = reference.find(k);
      AvlNode* removed = Delete(k);
      if (it == reference.end()) {
        ASSERT_EQ(removed, nullptr) << "step " << step;
      } else {
        // Compares addresses, not keys: a delete that copied a neighbour's key into the doomed
        // node and unlinked the neighbour would fail here.
        ASSERT_EQ(removed, it->second) << "step " << step;
        reference.erase(it);
      }
    } else {
      AvlNode* got = Insert(k);
      // emplace leaves an existing entry alone, so for a repeated key it->second is still the node
      // inserted first, and Insert must return that one.
      auto [it, isNew] = reference.emplace(k, got);
      ASSERT_EQ(got, it->second) << "step " << step;
      if (isNew) {
        ASSERT_EQ(got, &nodes.back().head);
      }
    }
    std::vector<int32_t> keys;
    for (auto& [key, node] : reference) keys.push_back(key);
    ExpectValidIndex(root, keys);
    // Stops at the first broken step; later steps would work on a damaged tree and bury the cause.
    if (HasFatalFailure() || HasNonfatalFailure()) FAIL() << "after step " << step;
  }
  for (auto& [key, node] : reference) EXPECT_EQ(FindAvlNodeByInt(root, &key, kIntOffset), node);
}

TEST_F(EffectIndexTest, ManyKeysWalkInSignedOrder) {
  // The extremes catch a comparison done by subtraction, since INT_MIN - 1 does not fit in an
  // int32_t. The ascending run that follows keeps loading the right side and so forces
  // rebalancing.
  std::vector<int32_t> keys = {0, -1, INT_MAX, INT_MIN, 1};
  for (int32_t k = 1000; k < 6000; k += 7) keys.push_back(k);
  for (int32_t k : keys) Insert(k);
  std::set<int32_t> sorted(keys.begin(), keys.end());
  ExpectValidIndex(root, std::vector<int32_t>(sorted.begin(), sorted.end()));
}

TEST_F(EffectIndexTest, ByteKeysCompareAsUnsignedBytes) {
  // 0x80 must sort after 0x7f, and 0xff last; read as signed chars they would be negative and come
  // first. The expected walk is therefore keys 4, 1, 2, 0, 3.
  const unsigned char keys[][4] = {
      {'a', 'b', 0x80, 0}, {'a', 'b', 0x7f, 0}, {'a', 'b', 0x7f, 1}, {0xff, 0, 0, 0}, {0, 0, 0, 0},
  };
  for (const auto& k : keys) {
    IndexNode& n = nodes.emplace_back();
    std::memcpy(n.bytes, k, 4);
    ASSERT_EQ(InsertAvlNodeByBytes(&root, &n.head, kBytesOffset, 4), &n.head);
  }
  std::vector<AvlNode*> walked;
  for (AvlNode* n = FindFirstAvlNode(root); n; n = FindNextAvlNode(n)) walked.push_back(n);
  const std::vector<AvlNode*> expected = {&nodes[4].head, &nodes[1].head, &nodes[2].head, &nodes[0].head,
                                          &nodes[3].head};
  EXPECT_EQ(walked, expected);

  EXPECT_EQ(FindAvlNodeByBytes(root, keys[2], kBytesOffset, 4), &nodes[2].head);
  const unsigned char absent[4] = {'a', 'b', 0x7f, 2};
  EXPECT_EQ(FindAvlNodeByBytes(root, absent, kBytesOffset, 4), nullptr);
  // Only the given length counts: a 3-byte key finds one of the two "ab\x7f".
  AvlNode* prefix = FindAvlNodeByBytes(root, absent, kBytesOffset, 3);
  // Both nodes match on three bytes, and which one is met first depends on the shape of the tree,
  // so either is accepted.
  EXPECT_TRUE(prefix == &nodes[1].head || prefix == &nodes[2].head);

  IndexNode repeat{};
  std::memcpy(repeat.bytes, keys[3], 4);
  EXPECT_EQ(InsertAvlNodeByBytes(&root, &repeat.head, kBytesOffset, 4), &nodes[3].head);
}

TEST_F(EffectIndexTest, DedupKeepsFirstOccurrencesInOrder) {
  struct Case {
    std::vector<int32_t> in;
    std::vector<int32_t> out;
  };
  // The list is compacted in place and the count kept is returned: 3 1 3 2 1 becomes 3 1 2 with a
  // result of 3. For the empty case data() may be null, with a length of 0.
  const Case cases[] = {
      {{}, {}},
      {{5}, {5}},
      {{3, 1, 3, 2, 1}, {3, 1, 2}},
      {{7, 7, 7, 7}, {7}},
      {{-2, 0, -2, 4, 0, -3}, {-2, 0, 4, -3}},
      {{9, 8, 7, 6}, {9, 8, 7, 6}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> list = c.in;
    int32_t kept = DedupVariableNumbers(list.data(), static_cast<int32_t>(list.size()));
    ASSERT_EQ(kept, static_cast<int32_t>(c.out.size()));
    list.resize(static_cast<size_t>(kept));
    EXPECT_EQ(list, c.out);
  }
  EXPECT_EQ(LiveBlocks(), 0);

  std::mt19937 random(5);
  std::uniform_int_distribution<int32_t> value(0, 400);
  // With 3000 draws from 401 values, at least 2599 entries are repeats. The set gives an
  // independent answer, as its insert reports whether a value is new.
  std::vector<int32_t> list(3000);
  for (int32_t& v : list) v = value(random);
  std::vector<int32_t> expected;
  std::set<int32_t> seen;
  for (int32_t v : list)
    if (seen.insert(v).second) expected.push_back(v);
  int32_t kept = DedupVariableNumbers(list.data(), static_cast<int32_t>(list.size()));
  list.resize(static_cast<size_t>(kept));
  EXPECT_EQ(list, expected);
}

TEST_F(EffectIndexTest, DedupWithoutMemoryReportsAndLeavesTheList) {
  FailAllocationsAfter(0);
  std::vector<int32_t> list = {1, 1, 2};
  // A result of -1 cannot be mistaken for a count. The repeated 1 must still be there, so nothing
  // may be moved before the memory is in hand.
  EXPECT_EQ(DedupVariableNumbers(list.data(), 3), -1);
  EXPECT_EQ(list, (std::vector<int32_t>{1, 1, 2}));
  EXPECT_EQ(Messages(), (std::vector<std::pair<int32_t, int32_t>>{{625, 60}}));
}

}  // namespace
