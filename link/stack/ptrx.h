// The receive side of the protocol stack: the thread "ptPktRxThread" waits on the
// stack's two UDP sockets (port 5588 and the group 239.20.19.50 port 6254), checks each
// datagram, acknowledges reliable packets, drops repeats and routes every packet class
// to "/msg/appmain" or to the stack's own handlers. It also serves "/msg/protrx" and
// runs the protocol timers. It writes no trace: a rejected datagram is dropped silently.
//
// What reaches "/msg/appmain" is a ptQueueMsg from queue 5 in the id + word + block
// layout: the id and type tell the packet's kind, the word is the IPv4 address (host
// order) the datagram came from, and the block is the link message (or the payload of
// another packet class). With a payload of at most 1006 bytes it stays within 1024.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "link/stack/ptopt.h"

// The one receive slot: a datagram and where it came from.
struct ptRxSlot {
  int socket;                   // the socket it came in on, -1 free
  struct sockaddr_in source;
  uint32_t address_length;
  uint8_t packet[kPktRxBuffer]; // header, then payload
  int32_t length;               // bytes received, -1 free
};

int32_t ptPktRxStart(uint32_t arg);  // -1 when a socket cannot be opened, else the creation result
int32_t ptPktRxStop();               // 0
void ptPktRxSockets(int* unicast, int* multicast);  // for the transmit side
uint8_t ptPktPeerVersion();          // version byte of the call server's last link message
void ptPktRxClearPeerVersion();

// ---- Lower layer (the receive thread; also driven directly by tests) ----
// Opens the queues the processing writes to, without sockets or thread.
void ptPktRxOpenQueues();
// Checks, acknowledges and dispatches one received datagram. 0 dispatched, -1 dropped.
int32_t ptPktRxProcess(ptRxSlot* slot);
// 1 when length, checksum and authentication code are right for the slot's packet.
int ptPktHeaderCheck(const ptRxSlot* slot);
// The payload's length as far as it was received.
uint16_t ptPktRxPayloadLength(const ptRxSlot* slot);
// Writes `data` to "/msg/appmain" as `type` and `id` with the slot's source address,
// as every packet handed to the application goes. 0, or -1 not sent.
int32_t ptPktRxDeliver(const ptRxSlot* slot, uint8_t type, uint32_t id, const uint8_t* data, uint16_t n);
// The key a received packet is checked with (host order, k1 the high byte).
uint32_t ptPktRxKey(const uint8_t* packet, size_t length, uint32_t source);
