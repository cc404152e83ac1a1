// The transmit side of the protocol stack: the thread "ptPktTxThread" turns the
// messages of "/msg/prottx" into link packets and sends them; the receive thread
// (acknowledgements) calls the send path directly. A reliable packet is kept in the
// store and resent on its timer until it is acknowledged, at most 4 times; one
// destination has one reliable packet outstanding at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct PtSendDesc;

// Socket choice of ptPktSend.
constexpr uint32_t kChoiceMulticast = 0x01;  // send from the multicast socket
constexpr uint32_t kChoiceReachKey = 0x08;   // key: the address the peer reaches us by

int32_t ptPktTxStart(uint32_t arg);  // -1 without the unicast socket, else the creation result
int32_t ptPktTxStop();               // 0
// Sends the queue message `msg` (id + two blocks: destination elements, payload) as a
// link packet with `flags`. 0 sent or queued behind another, -1 not sent. Any thread.
int32_t ptPktSend(const uint8_t* msg, uint8_t flags, uint32_t choice);
int32_t ptPktSetTos(uint8_t tos);    // IP_TOS of both sockets; 0
uint16_t ptPktGetLocalPort();        // the unicast socket's port, network order, or 0xFFFF
uint16_t ptNextTxSeq();              // 1, 2, ... 0xFFFE, 0, 1: never 0xFFFF

// Sending a complete frame to a known MAC ("eth0"), as the network library offers it:
// (socket, interface, buffer, length, flags, destination, address length, MAC) -> bytes
// sent or a negative code. Without one, every packet goes through its socket. The stack
// takes it at its start (ptstack.h); a test may change it while the stack runs.
using PtRawSendFn = int (*)(int socket, int interface, const void* buffer, size_t length, int flags,
                            const struct sockaddr* to, socklen_t to_length, const uint8_t* mac);
void ptPktSetRawSender(PtRawSendFn fn);

// ---- Lower layer ----
void ptPktSendRaw(const PtSendDesc& desc, const uint8_t* packet);
// Timer callback of a reliable packet; runs on the receive thread.
void ptPktRetransmitTimeout(int32_t handle, uint32_t id, uint32_t ticket);
// An acknowledgement of `sequence` from `address` (receive thread): its retransmission
// stops and its stored packet is released, under the transmit lock, so that no packet
// is released while the send path still sends it. 0, or -1 when none waits for it.
int32_t ptPktOnAck(uint16_t sequence, uint32_t address);
