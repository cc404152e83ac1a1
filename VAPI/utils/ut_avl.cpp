// AVL tree keyed by a 32-bit id. Every operation holds the tree's own semaphore.
#include "VAPI/utils/ut.h"
#include "VAPI/utils/ut_containers.h"

namespace {

// Rotations keep each balance exact whatever the children's balances were, so the same
// two serve insertion, deletion and the double rotations.
UtAvlNode* rotate_left(UtAvlNode* n) {
  UtAvlNode* r = n->right;
  n->right = r->left;
  r->left = n;
  int nb = n->balance - 1 - (r->balance > 0 ? r->balance : 0);
  int rb = r->balance - 1 + (nb < 0 ? nb : 0);
  n->balance = static_cast<int8_t>(nb);
  r->balance = static_cast<int8_t>(rb);
  return r;
}

UtAvlNode* rotate_right(UtAvlNode* n) {
  UtAvlNode* l = n->left;
  n->left = l->right;
  l->right = n;
  int nb = n->balance + 1 - (l->balance < 0 ? l->balance : 0);
  int lb = l->balance + 1 + (nb > 0 ? nb : 0);
  n->balance = static_cast<int8_t>(nb);
  l->balance = static_cast<int8_t>(lb);
  return l;
}

// Repairs a balance of +2 or -2 at n: a single rotation when the heavy child leans the
// same way (or not at all), else a double one.
UtAvlNode* rebalance(UtAvlNode* n) {
  if (n->balance > 1) {
    if (n->right->balance < 0) n->right = rotate_right(n->right);
    return rotate_left(n);
  }
  if (n->left->balance > 0) n->left = rotate_left(n->left);
  return rotate_right(n);
}

// UT_AVLInsert: true when the subtree grew in height.
bool avl_insert(UtAvlTree* tree, UtAvlNode*& n, UtAvlNode* fresh, bool& present) {
  if (n == nullptr) {
    n = fresh;
    return true;
  }
  int32_t c = tree->compare(fresh, n);
  if (c == 0) {
    present = true;
    return false;
  }
  bool left = c < 0;
  if (!avl_insert(tree, left ? n->left : n->right, fresh, present)) return false;
  n->balance = static_cast<int8_t>(n->balance + (left ? -1 : 1));
  if (n->balance == 0) return false;
  if (n->balance == 1 || n->balance == -1) return true;
  n = rebalance(n);
  return false;
}

// One side of n lost height: adjust and repair. True when n's subtree shrank.
bool shrunk_side(UtAvlNode*& n, bool left_side) {
  n->balance = static_cast<int8_t>(n->balance + (left_side ? 1 : -1));
  if (n->balance == 0) return true;
  if (n->balance == 1 || n->balance == -1) return false;
  n = rebalance(n);
  return n->balance == 0;
}

// Takes the leftmost (or rightmost) node out of the subtree n into `out`.
bool take_extreme(UtAvlNode*& n, bool leftmost, UtAvlNode*& out) {
  UtAvlNode*& next = leftmost ? n->left : n->right;
  if (next == nullptr) {
    out = n;
    n = leftmost ? n->right : n->left;
    return true;
  }
  if (!take_extreme(next, leftmost, out)) return false;
  return shrunk_side(n, leftmost);
}

// UT_AVLRemoveRoot: replaces the node n by a child, or by its in-order successor when
// its balance is 0 or positive, else by its predecessor. True when the height shrank.
bool avl_remove_root(UtAvlNode*& n) {
  UtAvlNode* old = n;
  if (old->left == nullptr || old->right == nullptr) {
    n = old->left != nullptr ? old->left : old->right;
    return true;
  }
  bool from_right = old->balance >= 0;
  UtAvlNode* repl = nullptr;
  bool shrank = take_extreme(from_right ? old->right : old->left, from_right, repl);
  repl->left = old->left;
  repl->right = old->right;
  repl->balance = old->balance;
  n = repl;
  return shrank ? shrunk_side(n, !from_right) : false;
}

// UT_AVLDelete: true when the subtree shrank; `found` gets the unlinked node.
bool avl_delete(UtAvlTree* tree, UtAvlNode*& n, const UtAvlNode& probe, UtAvlNode*& found) {
  if (n == nullptr) return false;
  int32_t c = tree->compare(&probe, n);
  if (c == 0) {
    found = n;
    return avl_remove_root(n);
  }
  bool left = c < 0;
  if (!avl_delete(tree, left ? n->left : n->right, probe, found)) return false;
  return shrunk_side(n, left);
}

void free_nodes(UtAvlNode* n) {
  while (n != nullptr) {
    free_nodes(n->left);
    UtAvlNode* right = n->right;
    UT_Free(n);
    n = right;
  }
}

}  // namespace

int32_t UT_AVLCompare(const UtAvlNode* a, const UtAvlNode* b) {
  return a->key < b->key ? -1 : (a->key > b->key ? 1 : 0);
}

UtAvlTree* UT_CreateAVLTree() {
  auto* tree = static_cast<UtAvlTree*>(UT_Calloc(1, sizeof(UtAvlTree)));
  if (tree == nullptr) return nullptr;
  tree->compare = UT_AVLCompare;
  tree->sem = UT_SemInit(1);
  if (tree->sem == nullptr) {
    UT_ErrorLog(kVapiModUt, "UT_CreateAVLTree : SemInit failed so tree can not be created");
    UT_Free(tree);
    return nullptr;
  }
  return tree;
}

int UT_AddToAVLTree(UtAvlTree* tree, uint32_t key, void* data) {
  if (tree == nullptr) return -1;
  auto* node = static_cast<UtAvlNode*>(UT_Calloc(1, sizeof(UtAvlNode)));
  if (node == nullptr) return -1;
  node->key = key;
  node->data = data;
  bool present = false;
  UT_SemWait(tree->sem, UT_WAIT_FOREVER);
  avl_insert(tree, tree->root, node, present);
  UT_SemPost(tree->sem);
  if (present) {
    UT_Free(node);
    UT_TRACE(kVapiModUt, 4, "The key =% d is already present in the AVL Tree\n", static_cast<int>(key));
    return -1;
  }
  return 0;
}

int UT_RemoveFromAVLTree(UtAvlTree* tree, uint32_t key) {
  if (tree == nullptr) {
    UT_TRACE(kVapiModUt, 4, "Tree Pointer passed is invalid\n");
    return -1;
  }
  UtAvlNode probe{};
  probe.key = key;
  UtAvlNode* found = nullptr;
  UT_SemWait(tree->sem, UT_WAIT_FOREVER);
  avl_delete(tree, tree->root, probe, found);
  UT_SemPost(tree->sem);
  if (found == nullptr) {
    UT_TRACE(kVapiModUt, 4, "The key =% d is not present in the AVL Tree.\n", static_cast<int>(key));
    return -1;
  }
  UT_Free(found);
  return 0;
}

void* UT_SearchAVLTree(UtAvlTree* tree, uint32_t key) {
  if (tree == nullptr) {
    UT_TRACE(kVapiModUt, 4, "Tree Pointer passed is invalid\n");
    return nullptr;
  }
  UtAvlNode probe{};
  probe.key = key;
  void* data = nullptr;
  UT_SemWait(tree->sem, UT_WAIT_FOREVER);
  for (UtAvlNode* n = tree->root; n != nullptr;) {
    int32_t c = tree->compare(&probe, n);
    if (c == 0) {
      data = n->data;
      break;
    }
    n = c < 0 ? n->left : n->right;
  }
  UT_SemPost(tree->sem);
  return data;
}

void UT_DestroyAVLTree(UtAvlTree* tree) {
  if (tree == nullptr) {
    UT_TRACE(kVapiModUt, 4, "The pointer of AVL tree passed to free memoryis NULL");
    return;
  }
  UT_SemWait(tree->sem, UT_WAIT_FOREVER);
  free_nodes(tree->root);
  tree->root = nullptr;
  UT_SemPost(tree->sem);
  UT_SemDestroy(tree->sem);
  UT_Free(tree);
}
