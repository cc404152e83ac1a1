#include "link/stack/ptdup.h"

#include <new>

#include "link/stack/ptopt.h"
#include "platform/systime.h"

namespace {

struct ptDupEntry {
  uint32_t address;  // 0: free
  uint16_t port;
  uint16_t sequence;
  uint16_t checksum;
  uint64_t time_ms;  // monotonic time of the source's last packet
  ptDupEntry* next;
};

constexpr int kBuckets = 2;
constexpr uint16_t kPurgeEvery = 6;  // one bucket is purged on every sixth call

ptDupEntry g_bucket[kBuckets];  // each bucket's first entry, holding data itself
ptDupEntry g_pool[kDupPool];
ptDupEntry* g_free = nullptr;   // free list of the pool
uint16_t g_calls = 0;
uint16_t g_purged = 0;

bool in_pool(const ptDupEntry* e) { return e >= g_pool && e < g_pool + kDupPool; }

size_t g_chained = 0;  // entries behind the bucket heads, pool and heap

// The chained entry whose source was heard from longest ago, unlinked; NULL for none.
ptDupEntry* unlink_oldest() {
  ptDupEntry* before = nullptr;
  for (auto& head : g_bucket)
    for (ptDupEntry* p = &head; p->next != nullptr; p = p->next)
      if (before == nullptr || p->next->time_ms < before->next->time_ms) before = p;
  if (before == nullptr) return nullptr;
  ptDupEntry* e = before->next;
  before->next = e->next;
  *e = ptDupEntry{};
  return e;
}

// A fresh entry: from the pool, the heap, or, with kDupMaxSources held, the oldest
// source's, so that a flood of sources cannot grow the filter without end.
ptDupEntry* take_entry() {
  if (g_chained + kBuckets >= kDupMaxSources) return unlink_oldest();
  ++g_chained;
  if (g_free != nullptr) {
    ptDupEntry* e = g_free;
    g_free = e->next;
    *e = ptDupEntry{};
    return e;
  }
  return new (std::nothrow) ptDupEntry{};
}

void give_back(ptDupEntry* e) {
  --g_chained;
  if (in_pool(e)) {
    *e = ptDupEntry{};
    e->next = g_free;
    g_free = e;
  } else {
    delete e;
  }
}

int bucket_of(uint32_t address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  return (b[0] + b[1] + b[2] + b[3]) % kBuckets;
}

bool stale(const ptDupEntry& e, uint64_t now) { return now - e.time_ms > kDupWindowMs - 1; }

// An entry that is free, stale or of the same source is to be cleared; `repeat` is set
// when it holds the same packet.
bool matches(const ptDupEntry& e, uint64_t now, uint32_t address, uint16_t port, uint16_t seq,
             uint16_t checksum, int* repeat) {
  if (e.address == 0 || stale(e, now)) return true;
  if (e.address != address || e.port != port) return false;
  if (e.sequence == seq && e.checksum == checksum) *repeat = 1;
  return true;
}

void purge_chain(int bucket, uint64_t now) {
  ptDupEntry* prev = &g_bucket[bucket];
  while (ptDupEntry* e = prev->next) {
    if (e->address == 0 || stale(*e, now)) {
      prev->next = e->next;
      give_back(e);
    } else {
      prev = e;
    }
  }
}

void purge_step(int bucket, uint64_t now) {
  if (g_calls++ < kPurgeEvery - 1) return;
  g_calls = 0;
  g_purged = static_cast<uint16_t>((g_purged + 1) % kBuckets);
  if (g_purged != bucket) purge_chain(g_purged, now);
}

}  // namespace

void ptDupInit() {
  for (auto& head : g_bucket) {
    ptDupEntry* e = head.next;
    while (e != nullptr) {
      ptDupEntry* next = e->next;
      if (!in_pool(e)) delete e;
      e = next;
    }
    head = ptDupEntry{};
  }
  g_free = nullptr;
  for (size_t i = kDupPool; i-- > 0;) {
    g_pool[i] = ptDupEntry{};
    g_pool[i].next = g_free;
    g_free = &g_pool[i];
  }
  g_calls = 0;
  g_purged = 0;
  g_chained = 0;
}

void ptDupClose() {}

int ptDupCheck(uint32_t address, uint16_t port, uint16_t sequence, uint16_t checksum) {
  uint64_t now = sys_MonoMs();
  int repeat = 0;
  int b = bucket_of(address);
  purge_step(b, now);

  ptDupEntry& head = g_bucket[b];
  ptDupEntry* fill = nullptr;
  if (matches(head, now, address, port, sequence, checksum, &repeat)) {
    ptDupEntry* chain = head.next;
    head = ptDupEntry{};
    head.next = chain;
    fill = &head;
  }
  // The source's own entry, and free or stale ones, are cleared before a new entry is
  // taken, so the one that gives way is never the source's own.
  ptDupEntry* prev = &head;
  while (ptDupEntry* e = prev->next) {
    if (matches(*e, now, address, port, sequence, checksum, &repeat)) {
      prev->next = e->next;
      give_back(e);
    } else {
      prev = e;
    }
  }
  if (fill == nullptr) {
    fill = take_entry();
    if (fill == nullptr) return repeat;  // nothing can be remembered
    prev = &head;
    while (prev->next != nullptr) prev = prev->next;  // the oldest may have stood at the end
    prev->next = fill;
  }

  fill->address = address;
  fill->port = port;
  fill->sequence = sequence;
  fill->checksum = checksum;
  fill->time_ms = now;
  return repeat;
}

size_t ptDupSources() {
  size_t n = 0;
  for (const auto& head : g_bucket)
    for (const ptDupEntry* e = &head; e != nullptr; e = e->next) n += e->address != 0 ? 1 : 0;
  return n;
}
