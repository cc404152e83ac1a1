// Containers of the DSP library's utility layer: an AVL tree keyed by a 32-bit id, an
// intrusive singly linked list, a sorted array of (key, value) pairs, and a keyed list.
// The first three lock a semaphore of their own inside every operation; the keyed list
// has no lock and is guarded by its user. Containers never free the data they hold.
#pragma once

#include <cstdint>

struct UtSem;

// ---- AVL tree ----
struct UtAvlNode {
  UtAvlNode* left;
  UtAvlNode* right;
  int8_t balance;       // height(right) - height(left): -1, 0, +1 between operations
  uint32_t key;
  void* data;
};
using UtAvlCompare = int32_t (*)(const UtAvlNode* a, const UtAvlNode* b);
struct UtAvlTree {
  UtAvlNode* root;
  UtAvlCompare compare;
  UtSem* sem;
};

UtAvlTree* UT_CreateAVLTree();                               // NULL on failure
int UT_AddToAVLTree(UtAvlTree* tree, uint32_t key, void* data);  // 0, -1 NULL, no memory or key present
int UT_RemoveFromAVLTree(UtAvlTree* tree, uint32_t key);     // 0 removed, -1 not there
void* UT_SearchAVLTree(UtAvlTree* tree, uint32_t key);       // the key's data or NULL
void UT_DestroyAVLTree(UtAvlTree* tree);                     // nodes and tree; the data stay
// Order of two nodes by key: below 0 when a's key is the smaller. Keys compare as
// unsigned numbers, so every 32-bit key has its one place.
int32_t UT_AVLCompare(const UtAvlNode* a, const UtAvlNode* b);

// ---- Intrusive list: a node is any record whose first word is its next pointer ----
struct UtList {
  void* head;
  void* tail;
  UtSem* sem;
};

UtList* UT_CreateList();                         // NULL on failure
void UT_AddToTail(UtList* list, void* node);     // the node's next becomes NULL
void UT_AddToFront(UtList* list, void* node);
void UT_RemoveNode(UtList* list, void* node);    // unlinks it when it is in the list
void* UT_GetFront(UtList* list);                 // first node, not unlinked; NULL none
int UT_IsListEmpty(UtList* list);                // 1 for NULL or empty, else 0
void UT_DeleteList(UtList* list);                // the header; nodes untouched

// ---- Sorted array of (key, value), ascending by unsigned key ----
constexpr uint32_t kUtArrayFreeKey = 0xFFFFFFFEu;  // key of a free entry
struct UtArrayPair {
  uint32_t key;
  void* value;
};
struct UtSortedArray {
  UtArrayPair* pairs;
  uint32_t capacity;
  uint32_t count;
  UtSem* sem;
};

UtSortedArray* UT_CreateSortedArray(uint32_t capacity);          // NULL on failure
int UT_AddElement(UtSortedArray* array, const UtArrayPair* pair);  // 0, -1 NULL or full
int UT_RemElement(UtSortedArray* array, const UtArrayPair* pair);  // 0, -1 key absent
// The entry of `key` (key first), or NULL; valid until the array next changes.
UtArrayPair* UT_SearchElement(uint32_t key, UtSortedArray* array);
void UT_DeleteSortedArray(UtSortedArray* array);
void UT_SortArray(UtSortedArray* array);         // stable bubble sort; caller holds the lock

// ---- Keyed list (no lock) ----
struct UtLinkNode {
  uint32_t key;
  void* data;
  UtLinkNode* next;
};
struct UtLinkList {
  UtLinkNode* head;
  UtLinkNode* tail;
  uint32_t count;
};
constexpr int kUtListFailed = 255;

UtLinkList* UT_CreateLinkList();                                  // zeroed, or NULL
int UT_InsertNodeBeg(UtLinkList* list, void* data, uint32_t key);  // 0, 255
int UT_InsertNodeEnd(UtLinkList* list, void* data, uint32_t key);  // 0, 255
int UT_InsertNodeSorted(UtLinkList* list, void* data, uint32_t key);  // 0, 255 NULL list
void* UT_DeleteNodeByData(UtLinkList* list, void* data);          // data when removed, else 0
void* UT_delete_node_beg(UtLinkList* list);                       // first node's data, 0 none
UtLinkNode* UT_GetListHead(UtLinkList* list);
uint32_t UT_GetHeadKey(UtLinkList* list);                         // 0xFFFFFFFF (-1) none
void UT_PrintList(UtLinkList* list);
