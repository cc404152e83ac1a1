// Sorted array of (key, value) pairs, ascending by unsigned key, with binary search.
// Free entries hold the key 0xFFFFFFFE, which sorts behind every key in use. Every
// operation holds the array's own semaphore.
#include "VAPI/utils/ut.h"
#include "VAPI/utils/ut_containers.h"

UtSortedArray* UT_CreateSortedArray(uint32_t capacity) {
  auto* array = static_cast<UtSortedArray*>(UT_Calloc(1, sizeof(UtSortedArray)));
  if (array == nullptr) return nullptr;
  array->pairs = static_cast<UtArrayPair*>(UT_Calloc(capacity ? capacity : 1, sizeof(UtArrayPair)));
  if (array->pairs == nullptr) {
    UT_Free(array);
    return nullptr;
  }
  array->sem = UT_SemInit(1);
  if (array->sem == nullptr) {
    UT_ErrorLog(kVapiModUt, "UT_CreateSortedArray : SemInit failed so array can not be created");
    UT_Free(array->pairs);
    UT_Free(array);
    return nullptr;
  }
  array->capacity = capacity;
  for (uint32_t i = 0; i < capacity; ++i) array->pairs[i].key = kUtArrayFreeKey;
  return array;
}

// Neighbours are exchanged only when the later key is strictly smaller, so equal keys
// keep their order.
void UT_SortArray(UtSortedArray* array) {
  if (array == nullptr || array->count < 2) return;
  for (uint32_t pass = 0; pass + 1 < array->count; ++pass) {
    bool swapped = false;
    for (uint32_t i = 0; i + 1 < array->count - pass; ++i) {
      if (array->pairs[i + 1].key < array->pairs[i].key) {
        UtArrayPair t = array->pairs[i];
        array->pairs[i] = array->pairs[i + 1];
        array->pairs[i + 1] = t;
        swapped = true;
      }
    }
    if (!swapped) break;
  }
}

int UT_AddElement(UtSortedArray* array, const UtArrayPair* pair) {
  if (array == nullptr || pair == nullptr) {
    UT_TRACE(kVapiModUt, 4, "Array passed for adding an element was NULL");
    return -1;
  }
  UT_SemWait(array->sem, UT_WAIT_FOREVER);
  if (array->count >= array->capacity) {
    UT_SemPost(array->sem);
    UT_TRACE(kVapiModUt, 4, "Array passed is already full");
    return -1;
  }
  array->pairs[array->count++] = *pair;
  UT_SortArray(array);
  UT_SemPost(array->sem);
  return 0;
}

int UT_RemElement(UtSortedArray* array, const UtArrayPair* pair) {
  if (array == nullptr || pair == nullptr) return -1;
  uint32_t key = pair->key;  // pair may point into the array itself
  UT_SemWait(array->sem, UT_WAIT_FOREVER);
  for (uint32_t i = 0; i < array->count; ++i) {
    if (array->pairs[i].key != key) continue;
    // The freed entry moves behind the entries in use, the rest keep their order
    // (also a key of 0xFFFFFFFF, which a sort would put behind the free key).
    for (uint32_t j = i; j + 1 < array->count; ++j) array->pairs[j] = array->pairs[j + 1];
    array->count--;
    array->pairs[array->count].key = kUtArrayFreeKey;
    array->pairs[array->count].value = nullptr;
    UT_SemPost(array->sem);
    return 0;
  }
  UT_SemPost(array->sem);
  UT_ErrorLog(kVapiModUt, "UT_RemElement: Element not found\n");
  return -1;
}

UtArrayPair* UT_SearchElement(uint32_t key, UtSortedArray* array) {
  UT_TRACE(kVapiModUt, 1, "UT_SearchElement Entry\n");
  if (array == nullptr) return nullptr;
  UT_SemWait(array->sem, UT_WAIT_FOREVER);
  if (array->count == 0) {
    UT_SemPost(array->sem);
    UT_TRACE(kVapiModUt, 1, "UT_SearchElement Exit - No Element in the List\n");
    return nullptr;
  }
  UtArrayPair* found = nullptr;
  uint32_t low = 0, high = array->count - 1;
  while (low <= high) {
    uint32_t middle = (low + high) / 2;
    if (array->pairs[middle].key == key) {
      found = &array->pairs[middle];
      break;
    }
    if (key < array->pairs[middle].key) {
      if (middle == 0) break;
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  UT_SemPost(array->sem);
  if (found != nullptr)
    UT_TRACE(kVapiModUt, 1, "UT_SearchElement Exit - SUCCESS\n");
  else
    UT_TRACE(kVapiModUt, 1, "UT_SearchElement Exit - Failure\n");
  return found;
}

void UT_DeleteSortedArray(UtSortedArray* array) {
  if (array == nullptr) return;
  UT_Free(array->pairs);
  UT_SemDestroy(array->sem);
  UT_Free(array);
}
