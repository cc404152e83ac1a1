/*
 * Runs the protocol's timers from one list in order of expiry, so that the poll looks only at the
 * head. ptTimerStart takes a record from the pool, or from the heap once the pool is empty, and
 * insert places it; the poll fires due records and frees them. One mutex guards the list, the pool
 * and the handle counter. It is not held while a callback runs or while the packet store is
 * called, which lets a callback start and stop timers itself.
 */
#include "link/stack/pttimer.h"

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <new>

#include "link/stack/ptopt.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptstore.h"
#include "platform/seam.h"
#include "platform/systime.h"

namespace {

struct ptTimerRec {
  int32_t handle;
  uint64_t start_us;   // monotonic
  uint64_t expiry_us;
  uint32_t id;
  uint32_t arg;
  int32_t queue;       // queue handle for the expiry message, -1 none
  PtTimerCallback callback;
  bool retransmit;     // a retransmission timer, grouped by `dest`
  uint32_t dest;       // its packet's destination address
  ptTimerRec* next;
};

ptTimerRec g_pool[kTimerPool];
ptTimerRec* g_pool_free = nullptr;
ptTimerRec* g_head = nullptr;
uint32_t g_counter = 0;
std::atomic<bool> g_initialised{false};
std::mutex g_lock;
ptQueueHandle g_queue[kQueueCount];

uint64_t now_us() { return board().mono_ns() / 1000; }

bool in_pool(const ptTimerRec* t) { return t >= g_pool && t < g_pool + kTimerPool; }

ptTimerRec* alloc_rec() {
  ptTimerRec* t = g_pool_free;
  if (t != nullptr)
    g_pool_free = t->next;
  else
    t = new (std::nothrow) ptTimerRec;
  if (t != nullptr) *t = ptTimerRec{};
  return t;
}

void free_rec(ptTimerRec* t) {
  if (in_pool(t)) {
    t->next = g_pool_free;
    g_pool_free = t;
  } else {
    delete t;
  }
}

// When the counter reaches the bit pattern of kTimerNone it goes back to 0, so no valid handle
// equals the failure value.
int32_t next_handle() {
  ++g_counter;
  if (static_cast<int32_t>(g_counter) == kTimerNone) g_counter = 0;
  return static_cast<int32_t>(g_counter);
}

bool same_dest(const ptTimerRec* a, const ptTimerRec* b) {
  return a->retransmit && b->retransmit && a->dest == b->dest;
}

// Places `t` by its expiry (behind equal ones); see the modes in the header.
int32_t insert(ptTimerRec* t, int32_t mode) {
  int32_t result = mode == kTimerPlain ? 1 : mode == kTimerFirstSend ? 3 : mode == kTimerResend ? 5 : 0;
  if (result == 0) return 0;
  bool grouped = mode != kTimerPlain && t->retransmit;
  ptTimerRec* last_same = nullptr;
  ptTimerRec *chain = nullptr, *chain_tail = nullptr;
  ptTimerRec** link = &g_head;
  while (*link != nullptr && (*link)->expiry_us <= t->expiry_us) {
    ptTimerRec* cur = *link;
    // Say A for destination X is due at 1000, B for Y at 1100, and t for X would be due at 1200.
    // As a first send t takes A's 1000 and lands between A and B, with result 2. As a resend it
    // makes A leave its place and take 1200, and the list becomes B, t, A, with result 4.
    if (grouped && same_dest(cur, t)) {
      if (mode == kTimerFirstSend) {
        result = kTimerBehind;
        last_same = cur;
      } else {
        result = 4;
        *link = cur->next;
        cur->start_us = t->start_us;
        cur->expiry_us = t->expiry_us;
        cur->next = nullptr;
        if (chain_tail != nullptr)
          chain_tail->next = cur;
        else
          chain = cur;
        chain_tail = cur;
        continue;
      }
    }
    link = &cur->next;
  }
  if (last_same != nullptr) {
    t->start_us = last_same->start_us;
    t->expiry_us = last_same->expiry_us;
    t->next = last_same->next;
    last_same->next = t;
    return result;
  }
  ptTimerRec* tail = t;
  // The pulled timers keep their order among themselves and share the expiry of t, so the list
  // stays sorted.
  if (chain != nullptr) {
    t->next = chain;
    tail = chain_tail;
  }
  tail->next = *link;
  *link = t;
  return result;
}

ptTimerRec* unlink_handle(int32_t handle) {
  for (ptTimerRec** link = &g_head; *link != nullptr; link = &(*link)->next)
    if ((*link)->handle == handle) {
      ptTimerRec* t = *link;
      *link = t->next;
      return t;
    }
  return nullptr;
}

void fire(const ptTimerRec& t, std::unique_lock<std::mutex>& lock) {
  if (t.queue != -1) {
    ptMsgSend3Words(t.queue, PROT_TMR, 1, static_cast<uint32_t>(t.handle), t.id, t.arg);
  } else if (t.callback != nullptr) {
    // The retransmission callback starts a new timer, which locks this mutex again; holding it
    // here would block the thread on itself. The caller passes a copy of the record because the
    // list may change meanwhile.
    lock.unlock();
    t.callback(t.handle, t.id, t.arg);
    lock.lock();
  }
}

// The link that holds the retransmission timer of `sequence` (it points to NULL when
// there is none).
ptTimerRec** find_sequence(uint16_t sequence) {
  uint32_t id = kRetransmitIdTag | sequence;
  ptTimerRec** link = &g_head;
  while (*link != nullptr && (*link)->id != id) link = &(*link)->next;
  return link;
}

void remove_all() {
  while (g_head != nullptr) {
    ptTimerRec* t = g_head;
    g_head = t->next;
    free_rec(t);
  }
}

}  // namespace

int32_t ptTimerInit() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_initialised) return 0;
  g_head = nullptr;
  g_pool_free = nullptr;
  for (size_t i = kTimerPool; i-- > 0;) {
    g_pool[i].next = g_pool_free;
    g_pool_free = &g_pool[i];
  }
  // Queues not opened below stay at -1, so a timer aimed at one of them is refused unless it has a
  // callback.
  for (auto& q : g_queue) q = -1;
  for (int32_t q : {PROT_RX, PROT_TX, APP_MAIN, APP_SUB1}) g_queue[q] = ptMsgQOpen(q, kQueueWriter, 0);
  g_initialised = true;
  return 0;
}

void ptTimerShutdown() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_initialised) return;
  g_initialised = false;
  remove_all();
}

int32_t ptTimerRemoveAll() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_initialised) return -1;
  remove_all();
  return 0;
}

int32_t ptTimerStart(uint32_t ms, uint32_t id, uint32_t arg, int32_t queue, PtTimerCallback callback,
                     int32_t mode, int32_t* result) {
  if (result != nullptr) *result = 0;
  bool retransmit = (id & 0xFFFF0000) == kRetransmitIdTag && arg != 0 && arg != 0xFFFFFFFF;
  uint32_t dest = 0;
  // Looked up before the timer lock is taken, so that this lock and the store's are not held
  // together.
  if (retransmit) ptPktStoreDestination(arg, &dest);
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_initialised) return kTimerNone;
  int32_t queue_handle = queue >= 0 && queue < kQueueCount ? g_queue[queue] : -1;
  if (queue_handle == -1 && callback == nullptr) return kTimerNone;
  if (mode < kTimerPlain || mode > kTimerResend) return kTimerNone;
  ptTimerRec* t = alloc_rec();
  if (t == nullptr) return kTimerNone;
  t->id = id;
  t->arg = arg;
  t->queue = queue_handle;
  t->callback = callback;
  t->retransmit = retransmit;
  t->dest = dest;
  t->start_us = now_us();
  t->expiry_us = t->start_us + static_cast<uint64_t>(ms) * 1000;
  t->handle = next_handle();
  int32_t r = insert(t, mode);
  if (result != nullptr) *result = r;
  if (r == 0) {
    free_rec(t);
    return kTimerNone;
  }
  ptMsgQWake(PROT_RX);  // a receive thread idle without timers now has one to run
  return t->handle;
}

bool ptTimerAnyPending() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_initialised && g_head != nullptr;
}

// A timer whose callback is running is still on the list: stopping it then returns 0, but the
// callback goes on.
int32_t ptTimerStop(int32_t handle) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_initialised || g_head == nullptr) return -1;
  ptTimerRec* t = unlink_handle(handle);
  if (t == nullptr) return -1;
  free_rec(t);
  return 0;
}

int32_t ptTimerStopByIdSeq(uint16_t sequence, uint32_t) {
  uint32_t ticket = 0;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_initialised) return -1;
    ptTimerRec** link = find_sequence(sequence);
    ptTimerRec* t = *link;
    if (t == nullptr) return -1;
    ticket = t->arg;
    bool was_head = link == &g_head;
    *link = t->next;
    uint64_t now = now_us();
    // The follower is already at the front in this case and needs no move. Its due time becomes
    // now, so the next poll sends it without waiting out the rest of its interval.
    if (was_head) {
      if (g_head != nullptr && same_dest(g_head, t)) g_head->expiry_us = now;
    } else if (*link != nullptr && same_dest(*link, t)) {
      // The run of its destination right behind it goes to the front, due now.
      ptTimerRec* first = *link;
      ptTimerRec* last = first;
      first->expiry_us = now;
      while (last->next != nullptr && same_dest(last->next, t)) {
        last = last->next;
        last->expiry_us = now;
      }
      *link = last->next;
      last->next = g_head;
      g_head = first;
    }
    free_rec(t);
  }
  ptPktStoreFreeTicket(ticket);
  return 0;
}

int32_t ptTimerRestartById(uint16_t sequence) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_initialised) return -1;
  ptTimerRec** link = find_sequence(sequence);
  ptTimerRec* t = *link;
  if (t == nullptr) return -1;
  if (link != &g_head) {
    *link = t->next;
    t->next = g_head;
    g_head = t;
  }
  uint64_t now = now_us();
  // The earlier of now and the next timer's expiry keeps the list sorted: at 1000, with the next
  // timer due at 900, it gets 900; with the next due at 1200, it gets 1000.
  t->expiry_us = t->next != nullptr && t->next->expiry_us < now ? t->next->expiry_us : now;
  return 0;
}

void ptTimerPoll() {
  if (!g_initialised) return;
  std::unique_lock<std::mutex> lock(g_lock);
  // Read once, so timers that callbacks start for later do not keep the loop going.
  uint64_t now = now_us();
  while (g_head != nullptr && g_head->expiry_us <= now) {
    ptTimerRec copy = *g_head;
    fire(copy, lock);
    // The record stayed on the list during the callback, where a resend may have pulled it behind
    // its new timer or another call may have removed it. It is therefore looked up by its handle,
    // not taken from the head.
    ptTimerRec* t = unlink_handle(copy.handle);
    if (t != nullptr) free_rec(t);
  }
}

void ptSleepMs(uint32_t ms) { msleep(ms); }
