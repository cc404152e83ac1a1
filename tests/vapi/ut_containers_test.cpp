/*
 * Exercises the AVL tree, intrusive list, sorted pair array and keyed linked list through their
 * UT_ functions, then reads the containers' own fields to see that links, counts and order still
 * hold. Stored values are mostly small numbers dressed as pointers, so a lookup can be compared
 * without allocating anything. The helpers that walk a container take no lock, so the threaded
 * tests join their workers before calling them. Most tests build and release their own container,
 * and the random tree test compares against a std::map that receives the same operations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "VAPI/utils/ut.h"
#include "VAPI/utils/ut_containers.h"

namespace {

// Height of the subtree; checks order, stored balances and the AVL bound on the way.
int check_avl(const UtAvlNode* n, int64_t lo, int64_t hi, size_t& nodes) {
  // An empty subtree counts as height 0, so a leaf has height 1 and must store balance 0.
  if (n == nullptr) return 0;
  // Both bounds are exclusive and 64-bit. Starting from -1 and 2^33 lets the extreme keys 0 and
  // 0xFFFFFFFF pass, which 32-bit bounds could not express.
  EXPECT_GT(static_cast<int64_t>(n->key), lo);
  EXPECT_LT(static_cast<int64_t>(n->key), hi);
  int l = check_avl(n->left, lo, n->key, nodes);
  int r = check_avl(n->right, n->key, hi, nodes);
  EXPECT_EQ(n->balance, r - l) << "key " << n->key;
  EXPECT_LE(std::abs(r - l), 1) << "key " << n->key;
  ++nodes;
  return 1 + std::max(l, r);
}

// Runs the full invariant check from the root, so a call that ignores the result still verifies
// the tree. The walk is recursive and unlocked: no other thread may be changing the tree.
int tree_height(UtAvlTree* t, size_t* count = nullptr) {
  size_t nodes = 0;
  int h = check_avl(t->root, -1, int64_t{1} << 33, nodes);
  if (count) *count = nodes;
  return h;
}

// Turns a number into a pointer that is compared but never dereferenced. Avoid tag(0) as a stored
// value, since it equals the nullptr that a failed search returns.
void* tag(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST(UtAvlTree, AscendingInsertStaysBalanced) {
  UtAvlTree* t = UT_CreateAVLTree();
  ASSERT_NE(t, nullptr);
  for (uint32_t k = 1; k <= 7; ++k) ASSERT_EQ(UT_AddToAVLTree(t, k, tag(k * 10)), 0);
  EXPECT_EQ(tree_height(t), 3);
  // Ascending keys are the worst case for an unbalanced tree, which would become a chain of height
  // 7. With rotations, 4 ends at the root with 2 and 6 below it, giving height 3.
  EXPECT_EQ(t->root->key, 4u);
  for (uint32_t k = 1; k <= 7; ++k) EXPECT_EQ(UT_SearchAVLTree(t, k), tag(k * 10));
  EXPECT_EQ(UT_SearchAVLTree(t, 8), nullptr);
  UT_DestroyAVLTree(t);
}

TEST(UtAvlTree, RootRemovalTakesSuccessorOrOnlyChild) {
  // Key 2 is the root in each case. With two children its successor 3 moves up; with a single
  // child, left or right, that child takes the place.
  struct Case {
    std::vector<uint32_t> keys;
    uint32_t new_root;
  } cases[] = {{{2, 1, 3}, 3}, {{2, 1}, 1}, {{2, 3}, 3}};
  for (const auto& c : cases) {
    UtAvlTree* t = UT_CreateAVLTree();
    for (uint32_t k : c.keys) ASSERT_EQ(UT_AddToAVLTree(t, k, tag(k)), 0);
    EXPECT_EQ(UT_RemoveFromAVLTree(t, 2), 0);
    ASSERT_NE(t->root, nullptr);
    EXPECT_EQ(t->root->key, c.new_root);
    EXPECT_EQ(UT_SearchAVLTree(t, 2), nullptr);
    tree_height(t);
    UT_DestroyAVLTree(t);
  }
}

TEST(UtAvlTree, DuplicateAndAbsentKeysChangeNothing) {
  UtAvlTree* t = UT_CreateAVLTree();
  ASSERT_EQ(UT_AddToAVLTree(t, 5, tag(1)), 0);
  // A second insert of key 5 is refused rather than overwriting, so the search below must still
  // give the first value, tag(1).
  EXPECT_EQ(UT_AddToAVLTree(t, 5, tag(2)), -1);
  EXPECT_EQ(UT_SearchAVLTree(t, 5), tag(1));
  EXPECT_EQ(UT_RemoveFromAVLTree(t, 6), -1);
  EXPECT_EQ(UT_SearchAVLTree(t, 5), tag(1));
  EXPECT_EQ(UT_AddToAVLTree(nullptr, 1, tag(1)), -1);
  EXPECT_EQ(UT_SearchAVLTree(nullptr, 1), nullptr);
  UT_DestroyAVLTree(t);
}

// Keys that a signed difference would order in a circle (the waiter keys of the
// synchronous commands reach 0xFFFFFFFF) each keep their place.
TEST(UtAvlTree, KeysAcrossTheSignBitAreFound) {
  UtAvlTree* t = UT_CreateAVLTree();
  const uint32_t keys[] = {0x00000001, 0x7F000000, 0xFF000000, 0x80000000, 0xFFFFFFFF, 0, 0x00FF9402};
  // The 1ull makes the sum 64-bit: 0xFFFFFFFF becomes 0x100000000 instead of wrapping to 0, and
  // key 0 becomes 1. With a 64-bit uintptr_t no stored value can then look like a failed search.
  for (uint32_t k : keys) ASSERT_EQ(UT_AddToAVLTree(t, k, tag(k + 1ull)), 0) << k;
  for (uint32_t k : keys) EXPECT_EQ(UT_SearchAVLTree(t, k), tag(k + 1ull)) << k;
  tree_height(t);
  UT_DestroyAVLTree(t);
}

TEST(UtAvlTree, RandomInsertsAndRemovalsKeepTheInvariants) {
  // The fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
  std::mt19937 rng(7);
  UtAvlTree* t = UT_CreateAVLTree();
  std::map<uint32_t, uintptr_t> model;
  for (int step = 0; step < 4000; ++step) {
    // Only 300 distinct keys over 4000 steps makes duplicates and absent keys frequent; about two
    // steps in three insert.
    uint32_t key = rng() % 300;
    if (rng() % 3 != 0) {
      int rc = UT_AddToAVLTree(t, key, tag(step + 1));
      EXPECT_EQ(rc, model.count(key) ? -1 : 0);
      // emplace leaves an existing entry alone, just as the tree refuses a duplicate. It must
      // follow the comparison above, which asks whether the key was there before this step.
      model.emplace(key, step + 1);
    } else {
      EXPECT_EQ(UT_RemoveFromAVLTree(t, key), model.erase(key) ? 0 : -1);
    }
    if (step % 200 == 0) {
      size_t n = 0;
      int h = tree_height(t, &n);
      EXPECT_EQ(n, model.size());
      EXPECT_LE(h, 12);  // an AVL tree of 300 keys is at most about 1.44 log2(n) high
    }
  }
  for (const auto& kv : model) EXPECT_EQ(UT_SearchAVLTree(t, kv.first), tag(kv.second));
  UT_DestroyAVLTree(t);
}

// Writer w uses only keys w * 1000 to w * 1000 + 199. As the ranges do not overlap, the final
// content does not depend on how the threads interleave, though they share nodes and rotations.
TEST(UtAvlTree, ConcurrentWritersEachSeeTheirOwnKeys) {
  UtAvlTree* t = UT_CreateAVLTree();
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < 4; ++w) {
    threads.emplace_back([t, w] {
      for (uint32_t round = 0; round < 3; ++round) {
        // From the second round on all 200 keys are already present, so these inserts are refused
        // as duplicates; return codes are therefore not checked here.
        for (uint32_t i = 0; i < 200; ++i) UT_AddToAVLTree(t, w * 1000 + i, tag(w + 1));
        for (uint32_t i = 0; i < 200; i += 2) UT_RemoveFromAVLTree(t, w * 1000 + i);
        for (uint32_t i = 0; i < 200; i += 2) UT_AddToAVLTree(t, w * 1000 + i, tag(w + 1));
      }
      // Each round ends with all 200 keys present. Dropping the odd ones leaves 100 for each
      // writer, 400 in total.
      for (uint32_t i = 1; i < 200; i += 2) UT_RemoveFromAVLTree(t, w * 1000 + i);
    });
  }
  for (auto& th : threads) th.join();
  size_t n = 0;
  tree_height(t, &n);
  EXPECT_EQ(n, 4u * 100);
  for (uint32_t w = 0; w < 4; ++w)
    for (uint32_t i = 0; i < 200; ++i)
      EXPECT_EQ(UT_SearchAVLTree(t, w * 1000 + i), i % 2 == 0 ? tag(w + 1) : nullptr);
  UT_DestroyAVLTree(t);
}

// The list links elements through next, so the storage stays with the caller and must outlive its
// time in the list. Keep next as the first member: the list functions do not know this type.
struct Node {
  Node* next;
  int id;
};

std::vector<int> ids(UtList* l) {
  std::vector<int> out;
  for (auto* n = static_cast<Node*>(l->head); n != nullptr; n = n->next) out.push_back(n->id);
  return out;
}

TEST(UtList, HeadAndTailFollowEveryRemoval) {
  UtList* l = UT_CreateList();
  ASSERT_NE(l, nullptr);
  // d starts with a stale link to a. If appending kept it, the list would run 1, 2, 4, 1 and so
  // on, and ids would never end.
  Node a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3}, d{&a, 4}, stranger{nullptr, 9};
  EXPECT_EQ(UT_IsListEmpty(l), 1);
  EXPECT_EQ(UT_GetFront(l), nullptr);
  UT_AddToTail(l, &a);
  UT_AddToTail(l, &b);
  UT_AddToTail(l, &c);
  EXPECT_EQ(ids(l), (std::vector<int>{1, 2, 3}));
  UT_RemoveNode(l, &stranger);  // not in the list: nothing changes
  EXPECT_EQ(ids(l), (std::vector<int>{1, 2, 3}));
  UT_RemoveNode(l, &c);  // the tail
  UT_AddToTail(l, &d);   // its next pointer is reset
  EXPECT_EQ(ids(l), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(d.next, nullptr);
  UT_RemoveNode(l, &a);  // the head
  EXPECT_EQ(UT_GetFront(l), &b);
  UT_RemoveNode(l, &b);
  UT_RemoveNode(l, &d);
  EXPECT_EQ(UT_IsListEmpty(l), 1);
  EXPECT_EQ(l->tail, nullptr);
  // Adding at the front of an empty list must set the tail as well, or a later append would have
  // nothing to link behind.
  UT_AddToFront(l, &c);
  EXPECT_EQ(l->tail, &c);
  EXPECT_EQ(UT_IsListEmpty(nullptr), 1);
  // c lives on the stack and is still linked here, so deleting the list must not free its nodes.
  UT_DeleteList(l);
}

TEST(UtSortedArray, CapacityAbsentKeyAndOrder) {
  UtSortedArray* a = UT_CreateSortedArray(2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(UT_SearchElement(1, a), nullptr);  // empty
  UtArrayPair p9{9, tag(9)}, p3{3, tag(3)}, p5{5, tag(5)};
  EXPECT_EQ(UT_AddElement(a, &p9), 0);
  EXPECT_EQ(UT_AddElement(a, &p3), 0);
  EXPECT_EQ(UT_AddElement(a, &p5), -1);  // full
  EXPECT_EQ(a->pairs[0].key, 3u);
  EXPECT_EQ(UT_RemElement(a, &p5), -1);  // absent
  EXPECT_EQ(a->count, 2u);
  ASSERT_NE(UT_SearchElement(9, a), nullptr);
  // The argument aliases a slot of the array being changed, so removal cannot count on the pair
  // staying the same while entries move.
  EXPECT_EQ(UT_RemElement(a, UT_SearchElement(9, a)), 0);  // a pair inside the array
  EXPECT_EQ(UT_AddElement(a, &p5), 0);
  EXPECT_EQ(UT_SearchElement(5, a)->value, tag(5));
  EXPECT_EQ(UT_SearchElement(9, a), nullptr);
  EXPECT_EQ(UT_SearchElement(0, a), nullptr);  // below the first key
  UT_DeleteSortedArray(a);
}

TEST(UtSortedArray, RemovalCompactsAndFreesTheLastEntry) {
  UtSortedArray* a = UT_CreateSortedArray(4);
  for (uint32_t k : {9u, 3u, 0xFFFFFFFFu, 5u}) {
    UtArrayPair p{k, tag(k + 1ull)};
    ASSERT_EQ(UT_AddElement(a, &p), 0);
  }
  // The value is null although tag(6) was stored with key 5: removal matches on the key alone.
  UtArrayPair p5{5, nullptr};
  ASSERT_EQ(UT_RemElement(a, &p5), 0);
  ASSERT_EQ(a->count, 3u);
  EXPECT_EQ(a->pairs[0].key, 3u);
  EXPECT_EQ(a->pairs[1].key, 9u);
  EXPECT_EQ(a->pairs[2].key, 0xFFFFFFFFu);  // a key above the free mark survives
  // Before the removal the keys were 3, 5, 9, 0xFFFFFFFF. The last two move down one place and the
  // vacated fourth slot gets the free mark.
  EXPECT_EQ(a->pairs[3].key, kUtArrayFreeKey);
  for (uint32_t k : {3u, 9u, 0xFFFFFFFFu}) EXPECT_EQ(UT_SearchElement(k, a)->value, tag(k + 1ull));
  UT_DeleteSortedArray(a);
}

// Queue and device array are used from several threads at once: each operation must
// hold the container's own lock.
TEST(UtContainers, ListAndArrayStayWholeUnderConcurrentUse) {
  UtList* list = UT_CreateList();
  // 400 is kThreads * kEach, so no insert can fail for lack of room even when all threads hold all
  // their keys.
  UtSortedArray* array = UT_CreateSortedArray(400);
  constexpr int kThreads = 4, kEach = 100;
  // Sized in full before any thread starts: the list keeps addresses of these nodes, and a vector
  // that grew would move them.
  std::vector<std::vector<Node>> nodes(kThreads, std::vector<Node>(kEach));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < kEach; ++i) {
          nodes[t][i].id = t * kEach + i;
          UT_AddToTail(list, &nodes[t][i]);
          UtArrayPair p{static_cast<uint32_t>(t * kEach + i), &nodes[t][i]};
          UT_AddElement(array, &p);
        }
        for (int i = 0; i < kEach; ++i) {
          UT_RemoveNode(list, &nodes[t][i]);
          UtArrayPair p{static_cast<uint32_t>(t * kEach + i), nullptr};
          UT_RemElement(array, &p);
        }
      }
      // After the rounds a thread has nothing left in either container. This pass puts back its
      // even positions, 50 per thread; since kEach is even, the resulting ids are even too.
      for (int i = 0; i < kEach; i += 2) {
        UT_AddToTail(list, &nodes[t][i]);
        UtArrayPair p{static_cast<uint32_t>(t * kEach + i), &nodes[t][i]};
        UT_AddElement(array, &p);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> in_list = ids(list);
  EXPECT_EQ(in_list.size(), static_cast<size_t>(kThreads * kEach / 2));
  // The order in the list depends on thread timing, so only the set of ids can be checked: 0, 2, 4
  // up to 398.
  std::sort(in_list.begin(), in_list.end());
  for (size_t i = 0; i < in_list.size(); ++i) EXPECT_EQ(in_list[i], static_cast<int>(2 * i));
  ASSERT_EQ(array->count, static_cast<uint32_t>(kThreads * kEach / 2));
  // Written as i + 1 < count because count is unsigned and count - 1 would wrap on an empty array.
  for (uint32_t i = 0; i + 1 < array->count; ++i) EXPECT_LT(array->pairs[i].key, array->pairs[i + 1].key);
  for (int k = 0; k < kThreads * kEach; ++k) {
    UtArrayPair* p = UT_SearchElement(static_cast<uint32_t>(k), array);
    EXPECT_EQ(p != nullptr, k % 2 == 0) << k;
  }
  UT_DeleteList(list);
  UT_DeleteSortedArray(array);
}

std::vector<uintptr_t> data_order(UtLinkList* l) {
  std::vector<uintptr_t> out;
  for (UtLinkNode* n = l->head; n != nullptr; n = n->next) out.push_back(reinterpret_cast<uintptr_t>(n->data));
  return out;
}

TEST(UtLinkList, SortedInsertionPlacesTies) {
  // A key equal to the head's goes in front of it, while other ties go behind their equals. With a
  // single node, both head and tail, the front rule wins, as the second 5 of the first case shows.
  struct Case {
    std::vector<uint32_t> keys;  // inserted in order, data = position + 1
    std::vector<uintptr_t> expected;
  } cases[] = {
      {{5, 5, 5}, {3, 2, 1}},     // each ties with the first key: front
      {{3, 5, 7, 5}, {1, 2, 4, 3}},  // behind the existing 5
      {{7, 3, 5}, {2, 3, 1}},
      {{1, 9, 9}, {1, 2, 3}},     // ties with the last: end
  };
  for (const auto& c : cases) {
    UtLinkList* l = UT_CreateLinkList();
    for (size_t i = 0; i < c.keys.size(); ++i) ASSERT_EQ(UT_InsertNodeSorted(l, tag(i + 1), c.keys[i]), 0);
    EXPECT_EQ(data_order(l), c.expected);
    EXPECT_EQ(l->count, c.keys.size());
    // Draining relies on non-null data: a node holding nullptr would look like the end of the
    // list.
    while (UT_delete_node_beg(l) != nullptr) {
    }
    EXPECT_EQ(l->count, 0u);
    EXPECT_EQ(l->tail, nullptr);
    UT_Free(l);
  }
}

TEST(UtLinkList, DeleteByDataRemovesTheFirstMatchOnly) {
  UtLinkList* l = UT_CreateLinkList();
  UT_InsertNodeEnd(l, tag(1), 10);
  UT_InsertNodeEnd(l, tag(2), 20);
  UT_InsertNodeEnd(l, tag(1), 30);
  // The data are 1, 2, 1 under keys 10, 20, 30. A head key of 20 afterwards proves that the first
  // match went, not the one at the tail.
  EXPECT_EQ(UT_DeleteNodeByData(l, tag(1)), tag(1));
  EXPECT_EQ(UT_GetHeadKey(l), 20u);
  EXPECT_EQ(UT_DeleteNodeByData(l, tag(1)), tag(1));  // now the tail
  EXPECT_EQ(l->tail->key, 20u);
  EXPECT_EQ(UT_DeleteNodeByData(l, tag(7)), nullptr);
  EXPECT_EQ(l->count, 1u);
  EXPECT_EQ(UT_delete_node_beg(l), tag(2));
  EXPECT_EQ(UT_delete_node_beg(l), nullptr);
  // An empty list answers 0xFFFFFFFF, so a head node with that key could not be told from no node.
  EXPECT_EQ(UT_GetHeadKey(l), 0xFFFFFFFFu);
  EXPECT_EQ(UT_InsertNodeBeg(nullptr, tag(1), 1), kUtListFailed);
  UT_Free(l);
}

}  // namespace
