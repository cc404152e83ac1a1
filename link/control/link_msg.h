// Link messages between the board and the call server, their elements, the receive
// path of the application (slot id to voice channel, then the handler of the type) and
// the senders every subsystem uses. The message's layout is the stack's (ptlinkmsg.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/stack/ptlinkmsg.h"

constexpr size_t kLinkMessageBuffer = 1024;

// Message types the link control itself sends or looks at (the registration's is the
// stack's kLmTypeRegistration).
constexpr uint8_t kTypeStatus = 0;       // status report, and the call server's request for it
constexpr uint8_t kTypeRestart = 1;      // the call server's restart order
constexpr uint8_t kTypeVersions = 1;     // the board's version and power-supply reports
constexpr uint8_t kTypeLinkStatus = 7;   // the board's Ethernet link status
constexpr uint8_t kTypeKeepAlive = 29;
constexpr uint8_t kTypeDurkRestart = 30;  // the call server restarted
constexpr uint8_t kTypeConnect = 66;      // a voice connection's order
constexpr uint8_t kLinkSlotAny[4] = {0xAA, 0xBB, 0xCC, 0xDD};      // always slot 0
constexpr uint8_t kLinkSlotUnassigned[4] = {0xFE, 0xFE, 0xFE, 0xFE};

// One received link message as its handler sees it: the handler reads `length` bytes
// of `payload` and nothing around them.
struct LinkRxMsg {
  uint8_t slot;            // the voice channel 0 to 7 of its slot id
  uint32_t source;         // the sender's IPv4 address, host order
  uint8_t type;
  uint8_t sequence;
  const uint8_t* payload;
  uint16_t length;
};

// ---- Senders (any thread) ----
// Wraps the payload in a link message for `slot_id` (its four bytes as held) and hands
// it to the transmit queue: to the call server `address` port 5588, or, only for type
// 31 with no address, to the multicast group. 0 sent, -1 refused (too long, no reader,
// queue full, an address that is not dotted IPv4).
int32_t link_send_message(uint32_t slot_id, uint8_t type, int32_t length, const uint8_t* payload,
                          const char* address);
// The same for slot `slot` (0 to 7) and the call server's address; -1 for another slot.
int32_t link_send_to_slot(uint8_t slot, uint8_t type, uint16_t length, const uint8_t* payload);

// ---- Elements (any thread) ----
// First element whose id byte is `id`, or NULL; an element that runs past `length`
// counts as absent.
const uint8_t* ie_find(const uint8_t* payload, uint8_t id, uint16_t length);
// The same, pointing just past the found element.
const uint8_t* ie_find_end(const uint8_t* payload, uint8_t id, uint16_t length);
// The value of element `id` when it holds at least `width` bytes, else NULL (an
// element too short for its reader counts as absent); `value_length` may be NULL.
const uint8_t* ie_value(const uint8_t* payload, uint16_t length, uint8_t id, uint8_t width,
                        uint8_t* value_length = nullptr);

// ---- Receive path (main thread) ----
// One message taken from "/msg/appmain" (`size` bytes received; the stack's envelope
// with the sender's address, ptrx.h): a message shorter than it says is dropped, its
// slot id is matched to a voice channel and the handler of its type is called. While
// registered, a message other than a registration acknowledgement that does not come
// from the registered call server is dropped with a trace.
void link_receive(const uint8_t* queueMessage, size_t size);
// Calls the handlers of the message's type: the link control's own (link_handlers.h)
// or the voice-mail engine's (link_hooks.h).
void link_dispatch(const LinkRxMsg& msg);

// ---- Helpers ----
// Block 1 of an addressed envelope: {2, 4, IPv4} {7, 2, port} in host byte order, and
// {1, 6, call-server MAC} in direct sending. 10 or 18; 0 when `address` is not dotted IPv4.
uint16_t link_build_dest_ie(uint8_t* buffer, const char* address, uint16_t port);
// 12 hexadecimal digits (either case) to six bytes; a character that is no digit counts 0.
void hexstr_to_mac(uint8_t out[6], const char* text);
// Asked by the stack's transmit thread for a destination without a MAC (`address` in
// host order): the call server's MAC once it has gone to the stack since the last
// registration request. True found, false not.
bool link_direct_send_mac(uint32_t address, uint8_t macOut[6]);
