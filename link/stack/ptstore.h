// The unacknowledged-packet store: every reliable link packet is built in an entry
// here and stays until it is acknowledged or given up. Entries come from a ring arena
// used first in first out, then from the heap; they are freed in any order, and the
// ring's read position advances only over freed entries. Timers name an entry by its
// ticket, never by its address, so a reset of the store leaves them nothing to touch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/stack/ptwire.h"

// What the send path needs to put one packet on the wire.
struct PtSendDesc {
  int32_t socket;    // unicast or multicast socket
  uint32_t address;  // destination IPv4, host order
  uint16_t port;     // destination port, host order
  uint8_t mac[6];    // destination MAC when known
  uint16_t flags;    // kDescMac, kDescGroup
  uint16_t length;   // packet length: payload + 14
};
constexpr uint16_t kDescMac = 0x01;
constexpr uint16_t kDescGroup = 0x02;

constexpr uint16_t kStoreFree = 0xFFFF;

// One entry, followed in memory by its packet (header and payload).
struct ptTxPacket {
  uint16_t state;     // kStoreFree, or the packet's sequence while entered
  uint16_t size;      // entry size in bytes
  uint16_t tries;     // resends left
  uint16_t interval;  // ms: 150 at the first send, +10 per resend
  ptTxPacket* prev;
  ptTxPacket* next;
  uint32_t ticket;    // name of the entry while entered, 0 before
  uint8_t held;       // allocated and not yet freed
  PtSendDesc desc;
  uint8_t* packet() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// Entry sizes: payload + the entry's own bytes, rounded for the entry's alignment.
constexpr size_t kStoreAlign = alignof(ptTxPacket);
constexpr size_t store_entry_size(size_t payload) {
  return (payload + sizeof(ptTxPacket) + kPktHeader + kStoreAlign - 1) / kStoreAlign * kStoreAlign;
}
constexpr size_t kStoreMinEntry = store_entry_size(0);
constexpr size_t kStoreMaxEntry = store_entry_size(1024);

void ptPktStoreInit();   // empty ring and heap list
void ptPktStoreClose();  // drops every entry
// A free entry for `payload` bytes (state kStoreFree), from the ring, else the heap;
// NULL when neither has room or the payload is above 1024 bytes.
ptTxPacket* ptPktStoreAlloc(uint16_t payload);
int32_t ptPktStoreDiscard(ptTxPacket* entry);   // back without being entered; 0 or -1
// Enters a built packet: state := its sequence, a ticket, linked at the tail. 0 or -1.
int32_t ptPktStoreAppend(ptTxPacket* entry);
// A copy entered at the write end (ring, else heap) with the same state and a new
// ticket, or NULL.
ptTxPacket* ptPktStoreCopy(ptTxPacket* entry);
int32_t ptPktStoreRelease(ptTxPacket* entry);   // 1: free, unlinked, space reclaimed
int32_t ptPktStoreFree(ptTxPacket* entry);      // the same

// ---- By ticket (timers and acknowledgements) ----
// The entered entry of `ticket`, or NULL. The caller must keep other threads from
// freeing it meanwhile: entered packets are released under the transmit lock, which
// the retransmission holds.
ptTxPacket* ptPktStoreFind(uint32_t ticket);
int32_t ptPktStoreFreeTicket(uint32_t ticket);  // 1 freed, 0 none
bool ptPktStoreDestination(uint32_t ticket, uint32_t* address);  // its descriptor's address
bool ptPktStoreIsRing(const ptTxPacket* entry);                  // lies in the ring arena
