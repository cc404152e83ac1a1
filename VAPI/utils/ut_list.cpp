// Intrusive singly linked list: a node is any record whose first word is its next
// pointer (the request record). Every operation holds the list's own semaphore.
#include "VAPI/utils/ut.h"
#include "VAPI/utils/ut_containers.h"

namespace {
// Links caller-owned records into a list without allocating nodes. next_of reads a record's first
// word as its link, and each UtList keeps both head and tail, so either end is reached without a
// walk. Operations check their pointers first, then hold a Locked guard until they return. Records
// are never freed here, and having one link word, a record can sit in only one list at a time.
void*& next_of(void* node) { return *static_cast<void**>(node); }

// The destructor posts on every return path, so early returns below need no unlock of their own.
struct Locked {
  explicit Locked(UtList* list) : list_(list) { UT_SemWait(list_->sem, UT_WAIT_FOREVER); }
  ~Locked() { UT_SemPost(list_->sem); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  UtList* list_;
};
}  // namespace

UtList* UT_CreateList() {
  auto* list = static_cast<UtList*>(UT_Calloc(1, sizeof(UtList)));
  if (list == nullptr) {
    UT_TRACE(kVapiModUt, 4, "Memory couldn't be alloted to linked list");
    return nullptr;
  }
  // A count of 1 makes the semaphore a lock. It is not recursive: code already holding it must not
  // call another operation on the same list.
  list->sem = UT_SemInit(1);
  if (list->sem == nullptr) {
    UT_ErrorLog(kVapiModUt, "UT_CreateList : SemInit failed so List can not be created");
    UT_Free(list);
    return nullptr;
  }
  return list;
}

void UT_AddToTail(UtList* list, void* node) {
  if (list == nullptr) {
    UT_ErrorLog(kVapiModUt, "UT_AddToTail: Adding to null list\n");
    return;
  }
  if (node == nullptr) {
    UT_TRACE(kVapiModUt, 4, "Node passed to UT_AddToTail is NULL");
    return;
  }
  Locked lock(list);
  // Clears any link left from earlier use; walks stop only at null.
  next_of(node) = nullptr;
  if (list->tail == nullptr)
    list->head = node;
  else
    next_of(list->tail) = node;
  list->tail = node;
}

void UT_AddToFront(UtList* list, void* node) {
  if (node == nullptr) {
    UT_TRACE(kVapiModUt, 4, "Node passed to UT_AddToFront is NULL");
    return;
  }
  if (list == nullptr) return;
  Locked lock(list);
  next_of(node) = list->head;
  list->head = node;
  if (list->tail == nullptr) list->tail = node;
}

void UT_RemoveNode(UtList* list, void* node) {
  if (node == nullptr) {
    UT_TRACE(kVapiModUt, 4, "Node passed to UT_RemoveNode was NULL");
    return;
  }
  if (list == nullptr) return;
  Locked lock(list);
  if (list->head == nullptr) {
    UT_TRACE(kVapiModUt, 4, "Linked list is EMPTY");
    return;
  }
  void* prev = nullptr;
  for (void* n = list->head; n != nullptr; prev = n, n = next_of(n)) {
    if (n != node) continue;
    if (prev == nullptr)
      list->head = next_of(n);
    else
      next_of(prev) = next_of(n);
    // Removing the sole record leaves prev null, so tail becomes null too, which UT_AddToTail
    // reads as empty.
    if (list->tail == n) list->tail = prev;
    return;
  }
}

void* UT_GetFront(UtList* list) {
  if (list == nullptr) {
    UT_TRACE(kVapiModUt, 4, "Pointer to linked list is NULL");
    return nullptr;
  }
  Locked lock(list);
  if (list->head == nullptr) UT_TRACE(kVapiModUt, 2, "Uninitialized link list");
  // The record stays linked; taking it off needs UT_RemoveNode.
  return list->head;
}

int UT_IsListEmpty(UtList* list) {
  if (list == nullptr) return 1;
  Locked lock(list);
  return list->head == nullptr ? 1 : 0;
}

// Frees only the list itself, not records still linked. No thread may be using the list by then.
void UT_DeleteList(UtList* list) {
  if (list == nullptr) return;
  UT_SemDestroy(list->sem);
  UT_Free(list);
}
