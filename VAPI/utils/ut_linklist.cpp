// Keyed list of (key, data) nodes. No lock of its own: the timer service guards its
// pending list with the service mutex.
#include <cstdio>

#include "VAPI/utils/ut.h"
#include "VAPI/utils/ut_containers.h"

namespace {
UtLinkNode* new_node(void* data, uint32_t key) {
  auto* node = static_cast<UtLinkNode*>(UT_Calloc(1, sizeof(UtLinkNode)));
  if (node == nullptr) {
    UT_ErrorLog(kVapiModUt, "Not enough memory");
    return nullptr;
  }
  node->key = key;
  node->data = data;
  return node;
}
}  // namespace

UtLinkList* UT_CreateLinkList() {
  return static_cast<UtLinkList*>(UT_Calloc(1, sizeof(UtLinkList)));
}

int UT_InsertNodeBeg(UtLinkList* list, void* data, uint32_t key) {
  if (list == nullptr) return kUtListFailed;
  UtLinkNode* node = new_node(data, key);
  if (node == nullptr) return kUtListFailed;
  node->next = list->head;
  list->head = node;
  if (list->tail == nullptr) list->tail = node;
  list->count++;
  return 0;
}

int UT_InsertNodeEnd(UtLinkList* list, void* data, uint32_t key) {
  if (list == nullptr) return kUtListFailed;
  UtLinkNode* node = new_node(data, key);
  if (node == nullptr) return kUtListFailed;
  if (list->tail == nullptr)
    list->head = node;
  else
    list->tail->next = node;
  list->tail = node;
  list->count++;
  return 0;
}

// At the front when the first key is at least the new one, at the end when the last is
// at most the new one, else behind the last node whose key is at most the new one.
// A node that could not be made is reported (255) wherever it was to go.
int UT_InsertNodeSorted(UtLinkList* list, void* data, uint32_t key) {
  if (list == nullptr) return kUtListFailed;
  if (list->head == nullptr || list->head->key >= key) return UT_InsertNodeBeg(list, data, key);
  if (list->tail->key <= key) return UT_InsertNodeEnd(list, data, key);
  UtLinkNode* after = list->head;
  while (after->next != nullptr && after->next->key <= key) after = after->next;
  UtLinkNode* node = new_node(data, key);
  if (node == nullptr) return kUtListFailed;
  node->next = after->next;
  after->next = node;
  list->count++;
  return 0;
}

void* UT_DeleteNodeByData(UtLinkList* list, void* data) {
  if (list == nullptr) return nullptr;
  UtLinkNode* prev = nullptr;
  for (UtLinkNode* n = list->head; n != nullptr; prev = n, n = n->next) {
    if (n->data != data) continue;
    if (prev == nullptr)
      list->head = n->next;
    else
      prev->next = n->next;
    if (list->tail == n) list->tail = prev;
    list->count--;
    UT_Free(n);
    return data;
  }
  return nullptr;
}

void* UT_delete_node_beg(UtLinkList* list) {
  if (list == nullptr) return nullptr;
  UtLinkNode* n = list->head;
  if (n == nullptr) {
    UT_TRACE(kVapiModUt, 4, "UT_delete_node_beg:Link LIST EMPTY!!!");
    return nullptr;
  }
  list->head = n->next;
  if (list->tail == n) list->tail = nullptr;
  list->count--;
  void* data = n->data;
  UT_Free(n);
  return data;
}

UtLinkNode* UT_GetListHead(UtLinkList* list) {
  if (list == nullptr) {
    UT_ErrorLog(kVapiModUt, "Linklist not initialise");
    return nullptr;
  }
  return list->head;
}

uint32_t UT_GetHeadKey(UtLinkList* list) {
  if (list == nullptr || list->head == nullptr) {
    UT_ErrorLog(kVapiModUt, "Linklist not initialise");
    return 0xFFFFFFFFu;
  }
  return list->head->key;
}

void UT_PrintList(UtLinkList* list) {
  if (list == nullptr) return;
  for (UtLinkNode* n = list->head; n != nullptr; n = n->next) std::printf("%u \r\n", n->key);
}
