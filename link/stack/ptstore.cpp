/*
 * Keeps the reliable packets that may have to be sent again. ptPktStoreAlloc takes room at the
 * ring's write position, or from the heap when the ring has none, and the caller builds its packet
 * there. ptPktStoreAppend then gives the entry a ticket and links it; a release unlinks it and
 * lets the read position move on. Two lists, one for the ring and one for the heap, hold the
 * entered entries. One mutex guards the ring positions, the lists and the ticket counter, so the
 * helpers that touch them run with it held.
 */
#include "link/stack/ptstore.h"

#include <algorithm>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "link/stack/ptopt.h"

namespace {

struct List {
  ptTxPacket* head = nullptr;
  ptTxPacket* tail = nullptr;
};

// The ring: entries from the read position r up to the write position w, wrapping at
// the end e (the arena's last byte). The write position never catches up with r.
alignas(ptTxPacket) uint8_t g_arena[kStoreRingBytes];
constexpr size_t kStart = 0;
constexpr size_t kEnd = kStoreRingBytes - 1;
constexpr size_t kTailMark = 16;  // zeroed bytes where the ring wrapped
size_t g_read = 0;
size_t g_write = 0;
List g_ring;
List g_heap;
uint32_t g_tickets = 0;
std::mutex g_lock;

ptTxPacket* at(size_t offset) { return reinterpret_cast<ptTxPacket*>(g_arena + offset); }

bool in_ring(const void* p) {
  auto* b = static_cast<const uint8_t*>(p);
  return b >= g_arena && b < g_arena + kStoreRingBytes;
}

// An entry holds 0 before it is entered, and ptTimerStart takes neither 0 nor 0xFFFFFFFF as a
// ticket, so both are skipped.
uint32_t next_ticket() {
  do ++g_tickets;
  while (g_tickets == 0 || g_tickets == 0xFFFFFFFF);
  return g_tickets;
}

// An entry whose fields look like a packet's (the ring and heap checks use it).
bool sane(const ptTxPacket* e) {
  return e->size >= kStoreMinEntry && e->size <= kStoreMaxEntry && e->interval >= kTxInterval &&
         e->interval <= kTxInterval + kTxFirstExtra;
}

// g_tickets is left running, so a timer that still holds a ticket from before the reset finds no
// entry instead of a new one.
void ring_reset() {
  std::memset(g_arena, 0, sizeof g_arena);
  g_read = g_write = kStart;
  g_ring = List{};
}

void heap_free_all(const ptTxPacket* except) {
  ptTxPacket* e = g_heap.head;
  g_heap = List{};
  while (e != nullptr) {
    ptTxPacket* next = e->next;
    if (e != except) std::free(e);
    e = next;
  }
}

// Takes n bytes at the write position, or at the start when the end is too near. With kEnd at 999,
// the read position at 400 and the write position at 904, 88 bytes fit (95 > 88) and move it to
// 992. 96 bytes do not, so they go to offset 0 and the write position becomes 96. The comparisons
// are strict because equal positions mean an empty ring, and a full one must not look the same.
bool ring_reserve(size_t n, size_t* offset) {
  if (g_read > g_write) {
    if (g_read - g_write <= n) return false;
    *offset = g_write;
    g_write += n;
    return true;
  }
  if (kEnd - g_write > n) {
    *offset = g_write;
    g_write += n;
    return true;
  }
  if (g_read - kStart <= n) return false;
  // ring_reclaim takes these zeros for the end of the entries. A real entry cannot look like this,
  // since its size field near the start is not zero.
  if (g_write != kEnd) std::memset(g_arena + g_write, 0, std::min(kEnd - g_write, kTailMark));
  // An empty ring has nothing left before the end, so the read position moves to the start with
  // the new entry.
  if (g_read == g_write) g_read = kStart;
  *offset = kStart;
  g_write = kStart + n;
  return true;
}

bool all_zero(size_t offset, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (g_arena[offset + i] != 0) return false;
  return true;
}

// Advances the read position over every free entry it finds there. (Stopping at the
// entry just freed would leave the free entries behind it waiting for a release that
// may never come: a full ring freed out of order would stay full for good.)
void ring_reclaim() {
  while (g_read != g_write) {
    const ptTxPacket* e = at(g_read);
    // The size check also stops the advance at bytes that are no entry, whose size could send the
    // read position anywhere.
    if (e->held || e->size < kStoreMinEntry || e->size > kStoreMaxEntry) return;
    if (g_read < g_write) {
      if (g_read + e->size > g_write) return;
      g_read += e->size;
    } else {
      if (g_read + e->size > kEnd) return;
      g_read += e->size;
      size_t left = kEnd - g_read;
      // A wrap happens only when the room left was no larger than the entry wanted. A rest above
      // the largest entry size therefore holds another entry, and its bytes need no look.
      if (left < kStoreMinEntry || (left <= kStoreMaxEntry && all_zero(g_read, std::min(left, kTailMark))))
        g_read = kStart;
    }
  }
}

// Unlinks `e`; false when its links disagree with the list's head and tail.
bool unlink(List& list, ptTxPacket* e) {
  if (e->prev == nullptr && e->next == nullptr) {
    if (list.head != e || list.tail != e) return false;
    list = List{};
    return true;
  }
  if (e->prev == nullptr) {
    if (list.head != e) return false;
    list.head = e->next;
    e->next->prev = nullptr;
  } else if (e->next == nullptr) {
    if (list.tail != e) return false;
    list.tail = e->prev;
    e->prev->next = nullptr;
  } else {
    e->prev->next = e->next;
    e->next->prev = e->prev;
  }
  e->prev = e->next = nullptr;
  return true;
}

void link_tail(List& list, ptTxPacket* e) {
  e->prev = list.tail;
  e->next = nullptr;
  if (list.tail != nullptr) list.tail->next = e;
  list.tail = e;
  if (list.head == nullptr) list.head = e;
}

ptTxPacket* new_entry(size_t n, bool ring_first) {
  size_t offset;
  void* mem = nullptr;
  if (ring_first && ring_reserve(n, &offset)) mem = g_arena + offset;
  if (mem == nullptr) mem = std::malloc(n);
  if (mem == nullptr) return nullptr;
  auto* e = new (mem) ptTxPacket();
  e->state = kStoreFree;
  e->size = static_cast<uint16_t>(n);
  // Held from here on, before it is entered, so ring_reclaim cannot pass over a packet that is
  // still being built.
  e->held = 1;
  return e;
}

int32_t append_locked(ptTxPacket* e) {
  e->state = get_be16(e->packet() + kPktSeqAt);
  e->ticket = next_ticket();
  if (in_ring(e)) {
    if (g_ring.head != nullptr && g_ring.tail == nullptr) {
      ring_reset();  // a damaged list: every ring packet goes, this one with them
      return -1;
    }
    link_tail(g_ring, e);
  } else {
    if (g_heap.head != nullptr && g_heap.tail == nullptr) heap_free_all(e);
    link_tail(g_heap, e);
  }
  return 0;
}

int32_t release_locked(ptTxPacket* e) {
  if (!e->held) return 1;  // already free
  e->state = kStoreFree;
  e->held = 0;
  e->ticket = 0;
  if (in_ring(e)) {
    if (!unlink(g_ring, e)) {
      if (sane(e)) ring_reset();
      return 1;
    }
    ring_reclaim();
    return 1;
  }
  // When the links disagree, the whole heap list is freed but e is spared, because the next line
  // frees it.
  if (!unlink(g_heap, e)) heap_free_all(e);
  std::free(e);
  return 1;
}

ptTxPacket* find_locked(uint32_t ticket) {
  if (ticket == 0) return nullptr;
  for (const List* list : {&g_ring, &g_heap})
    for (ptTxPacket* e = list->head; e != nullptr; e = e->next)
      if (e->ticket == ticket) return e;
  return nullptr;
}

}  // namespace

void ptPktStoreInit() {
  std::lock_guard<std::mutex> guard(g_lock);
  ring_reset();
  heap_free_all(nullptr);
}

void ptPktStoreClose() { ptPktStoreInit(); }

ptTxPacket* ptPktStoreAlloc(uint16_t payload) {
  if (payload > kStoreMaxPayload) return nullptr;
  std::lock_guard<std::mutex> guard(g_lock);
  return new_entry(store_entry_size(payload), true);
}

int32_t ptPktStoreDiscard(ptTxPacket* e) {
  if (e == nullptr) return -1;
  std::lock_guard<std::mutex> guard(g_lock);
  e->held = 0;
  e->state = kStoreFree;
  e->prev = e->next = nullptr;
  if (in_ring(e))
    ring_reclaim();
  else
    std::free(e);
  return 0;
}

int32_t ptPktStoreAppend(ptTxPacket* e) {
  if (e == nullptr) return -1;
  std::lock_guard<std::mutex> guard(g_lock);
  return append_locked(e);
}

ptTxPacket* ptPktStoreCopy(ptTxPacket* e) {
  if (e == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(g_lock);
  uint16_t payload = get_be16(e->packet() + kPktLengthAt);
  if (payload > kStoreMaxPayload) return nullptr;
  size_t n = store_entry_size(payload);
  // A ring list with a head but no tail would make append_locked reset the ring, perhaps with the
  // source entry in it, so the copy then goes to the heap.
  bool ring_ok = !(g_ring.head != nullptr && g_ring.tail == nullptr);
  ptTxPacket* copy = new_entry(n, ring_ok);
  if (copy == nullptr) return nullptr;
  copy->tries = e->tries;
  copy->interval = e->interval;
  copy->desc = e->desc;
  std::memcpy(copy->packet(), e->packet(), kPktHeader + payload);
  if (append_locked(copy) != 0) return nullptr;
  return copy;
}

int32_t ptPktStoreRelease(ptTxPacket* e) {
  if (e == nullptr) return 1;
  std::lock_guard<std::mutex> guard(g_lock);
  return release_locked(e);
}

int32_t ptPktStoreFree(ptTxPacket* e) { return ptPktStoreRelease(e); }

ptTxPacket* ptPktStoreFind(uint32_t ticket) {
  std::lock_guard<std::mutex> guard(g_lock);
  return find_locked(ticket);
}

int32_t ptPktStoreFreeTicket(uint32_t ticket) {
  std::lock_guard<std::mutex> guard(g_lock);
  ptTxPacket* e = find_locked(ticket);
  if (e == nullptr) return 0;
  return release_locked(e);
}

bool ptPktStoreDestination(uint32_t ticket, uint32_t* address) {
  std::lock_guard<std::mutex> guard(g_lock);
  ptTxPacket* e = find_locked(ticket);
  if (e == nullptr) return false;
  *address = e->desc.address;
  return true;
}

bool ptPktStoreIsRing(const ptTxPacket* e) { return in_ring(e); }
