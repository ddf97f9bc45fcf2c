// The level tree: AVL shape after inserts, search, the in-order walk with its
// stack bound, and the two key comparisons.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "numerics/level_tree.h"
#include "tests/numerics_trees/trees_host_test.h"

namespace {

// A node as the levelization makes them: the head, then a key of two 32-bit
// level indexes, then data of the caller's.
struct PairNode {
  LevelNode head;
  int32_t key[2];
  int32_t payload;
};
constexpr int32_t kPairOffset = offsetof(PairNode, key);
constexpr int32_t kPairLength = 8;

struct TextNode {
  LevelNode head;
  char text[16];
};
constexpr int32_t kTextOffset = offsetof(TextNode, text);

struct DoubleNode {
  LevelNode head;
  double value;
};

// Height of the subtree; checks every balance against the heights.
int Height(const LevelNode* node, int* badBalances) {
  if (!node) return 0;
  int left = Height(node->left, badBalances);
  int right = Height(node->right, badBalances);
  if (node->balance != right - left || node->balance < -1 || node->balance > 1) ++*badBalances;
  return 1 + (left > right ? left : right);
}

void InOrder(LevelNode* node, std::vector<LevelNode*>* out) {
  if (!node) return;
  InOrder(node->left, out);
  out->push_back(node);
  InOrder(node->right, out);
}

std::vector<LevelNode*> Walk(LevelNode* start) {
  std::vector<LevelNode*> seen;
  for (LevelNode* n = ZTREORD(start); n; n = ZTREORD(start)) seen.push_back(n);
  return seen;
}

struct NodeHead {
  LevelNode* left;
  LevelNode* right;
  int16_t balance;
  bool operator==(const NodeHead&) const = default;
};

std::vector<NodeHead> Heads(const std::deque<PairNode>& nodes) {
  std::vector<NodeHead> heads;
  for (const PairNode& n : nodes) heads.push_back({n.head.left, n.head.right, n.head.balance});
  return heads;
}

class LevelTreeTest : public TreesHostTest {
 protected:
  // Inserts (a, b) and returns what ztrebld returned.
  PairNode* Insert(int32_t a, int32_t b) {
    PairNode& n = nodes.emplace_back();
    n.key[0] = a;
    n.key[1] = b;
    n.payload = static_cast<int32_t>(nodes.size());
    return reinterpret_cast<PairNode*>(ztrebld(&root, &n.head, kPairLength, kPairOffset, &CompareIntKeys));
  }
  void ExpectAvl() {
    int bad = 0;
    Height(root, &bad);
    EXPECT_EQ(bad, 0);
  }

  LevelTree root = nullptr;
  std::deque<PairNode> nodes;  // stable addresses
};

TEST_F(LevelTreeTest, RandomInsertsKeepTheAvlShapeAndTheWalkIsSorted) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int32_t> value(-40, 40);
  std::map<std::pair<int32_t, int32_t>, PairNode*> reference;
  for (int i = 0; i < 3000; ++i) {
    int32_t a = value(random);
    int32_t b = value(random);
    PairNode* got = Insert(a, b);
    auto [it, isNew] = reference.emplace(std::make_pair(a, b), &nodes.back());
    ASSERT_EQ(got, it->second) << "insert " << i;
    if (!isNew) {
      EXPECT_EQ(nodes.back().head.left, nullptr);
    }
  }
  ExpectAvl();

  std::vector<LevelNode*> expected;
  for (auto& [key, node] : reference) expected.push_back(&node->head);
  std::vector<LevelNode*> inOrder;
  InOrder(root, &inOrder);
  EXPECT_EQ(inOrder, expected);
  EXPECT_EQ(Walk(root), expected);
  EXPECT_EQ(LiveBlocks(), 0);

  for (auto& [key, node] : reference) {
    PairNode probe{};
    probe.key[0] = key.first;
    probe.key[1] = key.second;
    ASSERT_EQ(FindTreeNode(&root, &probe, kPairLength, kPairOffset, &CompareIntKeys), &node->head);
  }
  PairNode absent{};
  absent.key[0] = 41;
  EXPECT_EQ(FindTreeNode(&root, &absent, kPairLength, kPairOffset, &CompareIntKeys), nullptr);
}

TEST_F(LevelTreeTest, AscendingInsertsStayBalanced) {
  for (int32_t i = 0; i < 1023; ++i) Insert(i, 0);
  ExpectAvl();
  int bad = 0;
  // Keys 1..2^k - 1 inserted in ascending order make the perfect tree.
  EXPECT_EQ(Height(root, &bad), 10);
  EXPECT_EQ(Walk(root).size(), 1023u);
}

TEST_F(LevelTreeTest, FirstInsertMakesTheRootAndAnEqualKeyReturnsIt) {
  PairNode* first = Insert(7, 1);
  EXPECT_EQ(&first->head, root);
  EXPECT_EQ(root->left, nullptr);
  EXPECT_EQ(root->right, nullptr);
  EXPECT_EQ(root->balance, 0);
  Insert(3, 0);
  Insert(9, 9);
  std::vector<NodeHead> before = Heads(nodes);
  LevelNode* oldRoot = root;

  PairNode& repeat = nodes.emplace_back();
  repeat.head.left = reinterpret_cast<LevelNode*>(0x10);
  repeat.head.balance = 5;
  repeat.key[0] = 7;
  repeat.key[1] = 1;
  EXPECT_EQ(ztrebld(&root, &repeat.head, kPairLength, kPairOffset, &CompareIntKeys), &first->head);
  EXPECT_EQ(repeat.head.left, reinterpret_cast<LevelNode*>(0x10));
  EXPECT_EQ(repeat.head.balance, 5);
  nodes.pop_back();
  EXPECT_EQ(Heads(nodes), before);
  EXPECT_EQ(root, oldRoot);
}

TEST_F(LevelTreeTest, WalkOfOneNodeLeavesItAsItWas) {
  Insert(1, 1);
  EXPECT_EQ(ZTREORD(root), root);
  EXPECT_EQ(ZTREORD(root), nullptr);
  EXPECT_EQ(root->left, nullptr);
  EXPECT_EQ(root->right, nullptr);
  EXPECT_EQ(root->balance, 0);
  EXPECT_EQ(LiveBlocks(), 0);
  EXPECT_EQ(ZTREORD(nullptr), nullptr);
}

TEST_F(LevelTreeTest, WalkOfASubtreeReturnsOnlyThatSubtree) {
  for (int32_t i = 1; i <= 15; ++i) Insert(i, 0);  // perfect tree, root 8
  LevelNode* left = root->left;                     // the subtree of 1..7
  std::vector<int32_t> keys;
  for (LevelNode* n : Walk(left)) keys.push_back(reinterpret_cast<PairNode*>(n)->key[0]);
  EXPECT_EQ(keys, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(LevelTreeTest, AbandonedWalkStartsAfreshAfterEndTreeTraversal) {
  for (int32_t i = 10; i >= 1; --i) Insert(i, 0);
  std::vector<NodeHead> before = Heads(nodes);
  LevelNode* first = ZTREORD(root);
  ZTREORD(root);
  ZTREORD(root);
  EXPECT_EQ(LiveBlocks(), 1);
  EndTreeTraversal(root);
  EXPECT_EQ(LiveBlocks(), 0);
  EXPECT_EQ(Heads(nodes), before);
  EXPECT_EQ(ZTREORD(root), first);
  EndTreeTraversal(root);

  EndTreeTraversal(root);  // no walk in progress: nothing happens
  EndTreeTraversal(nullptr);
  EXPECT_EQ(Heads(nodes), before);
  EXPECT_EQ(LiveBlocks(), 0);
}

TEST_F(LevelTreeTest, SearchesAndInnerWalksStayCorrectDuringAWalk) {
  for (int32_t i = 1; i <= 31; ++i) Insert(i, 0);
  int32_t visited = 0;
  for (LevelNode* n = ZTREORD(root); n; n = ZTREORD(root)) {
    ++visited;
    PairNode probe{};
    probe.key[0] = 1;  // the leftmost key: its search passes the root's left link
    ASSERT_EQ(FindTreeNode(&root, &probe, kPairLength, kPairOffset, &CompareIntKeys), &nodes[0].head);
    // A walk of the node just returned, nested in the walk of the whole tree
    // (a walk is known by its start node, so the root itself is left out).
    if (n == root) continue;
    std::vector<LevelNode*> inner = Walk(n);
    std::vector<LevelNode*> expected;
    InOrder(n, &expected);
    ASSERT_EQ(inner, expected);
  }
  EXPECT_EQ(visited, 31);
  EXPECT_EQ(LiveBlocks(), 0);
}

TEST_F(LevelTreeTest, WalksOfTwoTreesInterleave) {
  LevelTree other = nullptr;
  std::deque<PairNode> otherNodes;
  for (int32_t i = 0; i < 20; ++i) {
    Insert(i, 0);
    PairNode& n = otherNodes.emplace_back();
    n.key[0] = 100 + i;
    ztrebld(&other, &n.head, kPairLength, kPairOffset, &CompareIntKeys);
  }
  for (int32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(reinterpret_cast<PairNode*>(ZTREORD(root))->key[0], i);
    EXPECT_EQ(reinterpret_cast<PairNode*>(ZTREORD(other))->key[0], 100 + i);
  }
  EXPECT_EQ(ZTREORD(root), nullptr);
  EXPECT_EQ(ZTREORD(other), nullptr);
}

// A chain of left children, deepest first: not an AVL tree, but the walk only
// follows links, and no AVL tree in memory is deep enough to reach the bound.
class WalkStackTest : public TreesHostTest {
 protected:
  LevelNode* Chain(size_t depth) {
    chain.assign(depth, LevelNode{});
    for (size_t i = 1; i < depth; ++i) chain[i].left = &chain[i - 1];
    return &chain[depth - 1];
  }
  std::vector<LevelNode> chain;
};

TEST_F(WalkStackTest, APathOf960NodesIsWalked) {
  LevelNode* top = Chain(960);
  std::vector<LevelNode*> seen = Walk(top);
  ASSERT_EQ(seen.size(), 960u);
  EXPECT_EQ(seen.front(), &chain[0]);
  EXPECT_EQ(seen.back(), top);
  EXPECT_TRUE(Diagnostics().empty());
}

TEST_F(WalkStackTest, APathOf961NodesOverflowsAndEndsTheWalk) {
  LevelNode* top = Chain(961);
  EXPECT_EQ(ZTREORD(top), nullptr);
  EXPECT_EQ(Diagnostics(), std::vector<std::string>{"ZTREORD: overflow stack"});
  EXPECT_EQ(LiveBlocks(), 0);
  EXPECT_EQ(top->left, &chain[959]);
}

TEST_F(WalkStackTest, OverflowInTheMiddleOfAWalk) {
  // The root's right child heads a left chain of 960: the root is popped
  // before the chain is pushed, so the stack never holds more than 960.
  LevelNode root{};
  root.right = Chain(960);
  std::vector<LevelNode*> seen = Walk(&root);
  EXPECT_EQ(seen.size(), 961u);
  EXPECT_TRUE(Diagnostics().empty());

  // The same chain as the right subtree of the start's left child: the start
  // node stays on the stack below it, 961 entries.
  LevelNode start{};
  LevelNode leftChild{};
  start.left = &leftChild;
  leftChild.right = root.right;
  EXPECT_EQ(ZTREORD(&start), &leftChild);
  EXPECT_EQ(ZTREORD(&start), nullptr);
  EXPECT_EQ(Diagnostics(), std::vector<std::string>{"ZTREORD: overflow stack"});
  EXPECT_EQ(LiveBlocks(), 0);
}

TEST_F(LevelTreeTest, WalkWithoutMemoryEndsTheStepInsteadOfLookingEmpty) {
  Insert(1, 0);
  Insert(2, 0);
  FailAllocationsAfter(0);
  try {
    ZTREORD(root);
    ADD_FAILURE() << "the walk went on without its state";
  } catch (const qax::EndProcedureSignal& end) {
    EXPECT_EQ(end.code, RcNoMemory);
  }
  EXPECT_EQ(NoMemoryReports(), 1);
  FailAllocationsAfter(-1);
  EXPECT_EQ(Walk(root).size(), 2u);
}

// Answers truthfully for the first `truthful` calls, then `lie` (0 for
// "equal", or the opposite of the truth).
int32_t callsLeft;
bool lieEqual;
int32_t LyingCompare(const void* first, const void* second, int32_t length, int32_t offset) {
  int32_t truth = CompareIntKeys(first, second, length, offset);
  if (callsLeft-- > 0) return truth;
  return lieEqual ? 0 : -truth;
}

TEST_F(LevelTreeTest, ContradictoryCompareIsReportedAndReturnsNull) {
  struct Case {
    const char* name;
    bool lieEqual;
    int32_t truthful;  // calls before the lie: the descent, and for the
                       // second case the comparison with the rebalance point
  };
  const Case cases[] = {
      {"equal in the second pass", true, 2},
      {"off the path in the second pass", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root = nullptr;
    nodes.clear();
    Insert(10, 0);
    Insert(20, 0);  // the root now leans right, with 20 below it
    PairNode& n = nodes.emplace_back();
    n.key[0] = 30;
    callsLeft = c.truthful;
    lieEqual = c.lieEqual;
    EXPECT_EQ(ztrebld(&root, &n.head, kPairLength, kPairOffset, &LyingCompare), nullptr);
    auto seen = Diagnostics();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "ztrebld: invalid compare");
  }
}

// A caller's order: descending by the first key.
int32_t Descending(const void* first, const void* second, int32_t length, int32_t offset) {
  return -CompareIntKeys(first, second, length, offset);
}

TEST_F(LevelTreeTest, TheCallersCompareDecidesTheOrder) {
  const int32_t keys[] = {5, 1, 9, 3, 7, 2, 8};
  for (int32_t k : keys) {
    PairNode& n = nodes.emplace_back();
    n.key[0] = k;
    ztrebld(&root, &n.head, 4, kPairOffset, &Descending);
  }
  ExpectAvl();
  std::vector<int32_t> order;
  for (LevelNode* n : Walk(root)) order.push_back(reinterpret_cast<PairNode*>(n)->key[0]);
  EXPECT_EQ(order, (std::vector<int32_t>{9, 8, 7, 5, 3, 2, 1}));
}

TEST_F(LevelTreeTest, BuiltInKeysWithoutACompareRoutine) {
  // Doubles (negative key length); a NaN compares equal to the node it meets.
  LevelTree doubles = nullptr;
  std::deque<DoubleNode> d;
  for (double v : {2.5, -1.0, 7.0, 0.0}) {
    d.emplace_back().value = v;
    ztrebld(&doubles, &d.back().head, -8, offsetof(DoubleNode, value), nullptr);
  }
  std::vector<double> seen;
  for (LevelNode* n : Walk(doubles)) seen.push_back(reinterpret_cast<DoubleNode*>(n)->value);
  EXPECT_EQ(seen, (std::vector<double>{-1.0, 0.0, 2.5, 7.0}));
  DoubleNode nan{};
  nan.value = std::nan("");
  EXPECT_EQ(ztrebld(&doubles, &nan.head, -8, offsetof(DoubleNode, value), nullptr), doubles);

  // Bytes (positive key length), unsigned: 0x80 orders after 0x7f.
  LevelTree bytes = nullptr;
  std::deque<TextNode> t;
  for (const char* s : {"\x80", "\x7f", "a"}) {
    std::strcpy(t.emplace_back().text, s);
    ztrebld(&bytes, &t.back().head, 1, kTextOffset, nullptr);
  }
  std::string order;
  for (LevelNode* n : Walk(bytes)) order += reinterpret_cast<TextNode*>(n)->text[0];
  EXPECT_EQ(order, "a\x7f\x80");
}

TEST_F(LevelTreeTest, BuiltInByteKeysOrderAsMemcmpAcrossWordBoundaries) {
  // Keys that differ in the first eight bytes, the second eight or the
  // tail only, with bytes on both sides of 0x80: the walk is memcmp's
  // order (std::string's), and every repeated key is one node.
  std::mt19937 random(7);
  const unsigned char alphabet[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
  for (int32_t length : {1, 7, 8, 9, 13, 16}) {
    LevelTree tree = nullptr;
    std::deque<TextNode> t;
    std::set<std::string> expected;
    for (int i = 0; i < 300; ++i) {
      TextNode& n = t.emplace_back();
      std::string key(static_cast<size_t>(length), '\x01');
      // Most keys share a prefix so that later bytes decide.
      const int32_t from = static_cast<int32_t>(random() % static_cast<uint32_t>(length));
      for (int32_t k = from; k < length; ++k) key[k] = static_cast<char>(alphabet[random() % 6]);
      std::memcpy(n.text, key.data(), key.size());
      expected.insert(key);
      ztrebld(&tree, &n.head, length, kTextOffset, nullptr);
    }
    std::vector<std::string> seen;
    for (LevelNode* n : Walk(tree)) seen.emplace_back(reinterpret_cast<TextNode*>(n)->text, static_cast<size_t>(length));
    EXPECT_EQ(seen, std::vector<std::string>(expected.begin(), expected.end())) << "length " << length;
  }
}

TEST(CompareIntKeys, FirstDifferingIntegerDecides) {
  struct Case {
    std::vector<int32_t> a, b;
    int32_t length;
    int32_t expected;
  };
  const Case cases[] = {
      {{1, 2}, {1, 2}, 8, 0},
      {{1, 2}, {1, 3}, 8, -1},
      {{2, 0}, {1, 9}, 8, 1},
      {{-1, 0}, {0, 0}, 8, -1},          // signed
      {{-2147483647 - 1}, {2147483647}, 4, -1},
      {{1, 5}, {1, 3}, 4, 0},            // only the first integer counted
      {{1, 5}, {1, 3}, 7, 0},            // 7 / 4 is one integer
      {{4}, {3}, 0, 0},                  // no integers
  };
  for (const Case& c : cases) {
    struct Node {
      LevelNode head;
      int32_t key[2];
    } x{}, y{};
    std::memcpy(x.key, c.a.data(), 4 * c.a.size());
    std::memcpy(y.key, c.b.data(), 4 * c.b.size());
    EXPECT_EQ(CompareIntKeys(&x, &y, c.length, offsetof(Node, key)), c.expected) << c.a[0] << " " << c.length;
  }
}

TEST(CompareStringKeys, TrailingBlanksDoNotCount) {
  struct Case {
    const char* a;
    const char* b;
    int32_t expected;
  };
  const Case cases[] = {
      {"ab", "ab  ", 0},  {"ab  ", "ab", 0}, {"ab", "abc", -1}, {"abc", "ab", 1},
      {"abd", "abc", 1},  {"", "   ", 0},    {"", "a", -1},     {"a", "", 1},
      {"\xe9", "z", 1},   // unsigned bytes
      {"B", "a", -1},     // case matters
  };
  for (const Case& c : cases) {
    TextNode x{}, y{};
    std::strcpy(x.text, c.a);
    std::strcpy(y.text, c.b);
    EXPECT_EQ(CompareStringKeys(&x, &y, 99, kTextOffset), c.expected) << "'" << c.a << "' vs '" << c.b << "'";
  }
}

TEST_F(LevelTreeTest, TextKeysThatDifferOnlyInTrailingBlanksAreOneLevel) {
  LevelTree texts = nullptr;
  std::deque<TextNode> t;
  for (const char* s : {"ab", "b", "a"}) {
    std::strcpy(t.emplace_back().text, s);
    ztrebld(&texts, &t.back().head, 0, kTextOffset, &CompareStringKeys);
  }
  TextNode padded{};
  std::strcpy(padded.text, "ab   ");
  EXPECT_EQ(ztrebld(&texts, &padded.head, 0, kTextOffset, &CompareStringKeys), &t[0].head);
  EXPECT_EQ(FindTreeNode(&texts, &padded, 0, kTextOffset, &CompareStringKeys), &t[0].head);
}

}  // namespace
