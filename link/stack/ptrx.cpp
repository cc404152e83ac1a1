/*
 * Runs the receive path of the stack on one thread, which sleeps in select on the unicast socket,
 * the group socket, the record listener and its own queue. A datagram is read into the single
 * slot, checked, acknowledged if it asks for that, tested for a repeat and routed by class to the
 * application queue, the transmit queue, the timers or the discovery and registration handlers.
 * Sockets, queues and the repeat table must exist before the thread starts, and the thread must
 * stop before they are closed.
 */
#include "link/stack/ptrx.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/stack/ptauth.h"
#include "link/stack/ptdup.h"
#include "link/stack/ptlinkmsg.h"
#include "link/stack/ptnat.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptreg.h"
#include "link/stack/ptrku.h"
#include "link/stack/ptstack.h"
#include "link/stack/ptthread.h"
#include "link/stack/pttimer.h"
#include "link/stack/pttlv.h"
#include "link/stack/pttx.h"
#include "link/stack/ptwire.h"
#include "platform/systime.h"
#include "platform/thread_registry.h"

namespace {

constexpr uint8_t kKindDiscovery = 1;
constexpr uint8_t kKindRegistration = 2;
constexpr uint8_t kAddrTlvIpAt = 4;  // IPv4 inside the value of a 10-byte address element

int g_unicast = -1;
int g_multicast = -1;
ptQueueHandle g_protrx = -1;   // reader
ptQueueHandle g_prottx = -1;   // writers
ptQueueHandle g_appmain = -1;
ptQueueHandle g_appsub1 = -1;
ptRxSlot g_slot;
std::atomic<uint8_t> g_peer_version{0};
PtStackThread g_rx;

uint32_t source_ip(const ptRxSlot* s) { return ntohl(s->source.sin_addr.s_addr); }
uint16_t source_port(const ptRxSlot* s) { return ntohs(s->source.sin_port); }

// The payload's length as far as it was received.
uint16_t payload_length(const ptRxSlot* s) {
  // The slot must hold at least a header, or the subtraction below wraps. The smaller length wins:
  // 100 declared and 60 received give 60. send_ack needs this because it also answers packets
  // whose length check failed.
  uint16_t declared = get_be16(s->packet + kPktLengthAt);
  size_t got = static_cast<size_t>(s->length) - kPktHeader;
  return declared < got ? declared : static_cast<uint16_t>(got);
}

// The IPv4 address of the address element `tag` among a discovery message's elements.
bool element_address(const uint8_t* payload, uint16_t length, uint8_t tag, uint32_t* address) {
  // The elements start after two leading bytes, and this guard keeps length - 2 from going
  // negative. The 8 passed to ptTlvValue covers bytes 4 to 7 of the value, where the address lies.
  if (length < 2) return false;
  const uint8_t* v = ptTlvValue(payload + 2, length - 2, tag, kAddrTlvIpAt + 4);
  if (v == nullptr) return false;
  *address = get_be32(v + kAddrTlvIpAt);
  return true;
}

// A group packet must be for this board: a registration answer names its MAC.
bool target_check(const ptRxSlot* s) {
  const uint8_t* p = s->packet;
  if (source_ip(s) == ptLocalIp() && p[kPktClassAt] == 0x22) return false;
  const uint8_t* payload = p + kPktHeader;
  size_t got = static_cast<size_t>(s->length) - kPktHeader;
  if (got <= kLmType || payload[kLmType] != kLmTypeRegistration) return true;
  if (got < kLmHead) return false;
  size_t elements = get_be16(payload + kLmLength);
  // The declared length is cut to what arrived, so the search stays inside the datagram. A
  // registration message without a MAC element is refused like one naming another board.
  if (elements > got - kLmHead) elements = got - kLmHead;
  const uint8_t* mac = ptTlvValue(payload + kLmHead, static_cast<int32_t>(elements), kTlvMac, 6);
  return mac != nullptr && std::memcmp(mac, ptLocalMac(), 6) == 0;
}

// Answers the packet in the slot with id 14 (accepted) or 15 (refused). The answer carries the
// address and port the packet came from, then its two-byte sequence number.
void send_ack(const ptRxSlot* s, bool positive) {
  PtPktHeader h = ptPktHeaderDecode(s->packet);
  uint8_t tlv[kAddrTlvs];
  ptPutAddrTlvs(tlv, source_ip(s), source_port(s));
  uint8_t msg[64];
  uint16_t n = ptMsgPutIdTwoBlocks(msg, positive ? 14 : 15, tlv, kAddrTlvs, &h.seq, 2);
  ptMsgSetHeader(msg, PROT_RX, 1, n);
  uint8_t flags = positive ? kPktAck : kPktNack;
  uint32_t choice = s->socket == g_multicast ? kChoiceMulticast : 0;
  const uint8_t* payload = s->packet + kPktHeader;
  uint16_t length = payload_length(s);
  uint32_t reach;
  // A packet with short authentication is answered with the same. Otherwise a discovery message in
  // remote mode, from version 18 up, can name a reach address under tag 2; one that differs from
  // the board's own also sets kChoiceReachKey.
  if (h.flags & kPktShortAuth) {
    flags |= kPktShortAuth;
  } else if (ptIsRemoteMode() && h.version > 17 && (h.flags & kPktElements) && length >= 1 &&
             payload[0] == kKindDiscovery && element_address(payload, length, 2, &reach)) {
    ptNatSetReachAddr(reach);
    if (reach != ptLocalIp()) choice |= kChoiceReachKey;
  }
  ptPktSend(msg, flags, choice);
}

// The application's envelope carries the sender's address with the data, so the link
// control knows whom an order came from.
int32_t deliver(const ptRxSlot* s, uint8_t type, uint32_t id, const uint8_t* data, uint16_t n) {
  return ptMsgSendIdWordBlock(g_appmain, PROT_RX, type, id, source_ip(s), data, n) == 0 ? 0 : -1;
}

// A type-28 message carries whole link messages: each goes on by itself. Nothing
// outside the outer message, nor outside what was received, is read.
int32_t split_bundle(const ptRxSlot* s, const uint8_t* payload, uint16_t length, uint32_t id) {
  // The length field leaves out the link head, so the head is added: a field of 40 gives a total
  // of 40 + kLmHead.
  size_t total = get_be16(payload + kLmLength) + kLmHead;
  if (total > kPktMaxPayload || total > length) return -1;
  size_t offset = kLmHead;
  uint32_t count = 0;
  while (offset < total) {
    if (total - offset < kLmHead) break;
    size_t n = get_be16(payload + offset + kLmLength) + kLmHead;
    // A bad inner length ends the walk, since the start of the next message can no longer be
    // found. Messages already delivered stay delivered, and the result is still 0.
    if (n > kPktMaxPayload || n > total - offset) break;
    deliver(s, 4, id, payload + offset, static_cast<uint16_t>(n));
    if (++count % kBundlePauseEvery == 0) ptSleepMs(kBundlePauseMs);
    offset += n;
  }
  return 0;
}

// Takes packets only for the call server node and only while the application queue has a reader.
// Subtypes 1, 3 and 4 become message types 4, 6 and 7, with id 4 for a group packet and 2 for a
// direct one; only subtype 1 is split as a bundle.
int32_t on_link_class(const ptRxSlot* s, const PtPktHeader& h, const uint8_t* payload, uint16_t length) {
  uint8_t sub = ptPktSubtype(h.cls);
  uint32_t id = h.flags & kPktGroup ? 4 : 2;
  if (sub != 1 && sub != 3 && sub != 4) return -1;
  if (!ptPktNodeIs(h.node, kNodeCallServer) || !ptMsgQHasReader(APP_MAIN)) return -1;
  if (sub == 3 || sub == 4) return deliver(s, sub == 3 ? 6 : 7, id, payload, length);
  if (length >= kLmHead && payload[kLmType] == kLmTypeBundle) return split_bundle(s, payload, length, id);
  return deliver(s, 4, id, payload, length);
}

// Echo requests and answers are settled by their flags before the first payload byte is read as an
// element kind. A request goes to the transmit queue with the sender's address elements ahead of
// its payload. Discovery outside remote mode is refused.
int32_t on_element_class(const ptRxSlot* s, const PtPktHeader& h, const uint8_t* payload, uint16_t length) {
  uint8_t sub = ptPktSubtype(h.cls);
  if (sub != 3 && sub != 4) return -1;
  if (sub == 3 && (h.flags & kPktEchoReq)) {
    uint8_t tlv[kAddrTlvs];
    ptPutAddrTlvs(tlv, source_ip(s), source_port(s));
    return ptMsgSendIdTwoBlocks(g_prottx, PROT_RX, 3, 31, tlv, kAddrTlvs, payload, length) == 0 ? 0 : -1;
  }
  if (sub == 4 && (h.flags & kPktEchoAns)) return deliver(s, 3, 26, payload, length);
  if (!(h.flags & kPktElements) || length < 1) return -1;
  if (payload[0] == kKindDiscovery && ptIsRemoteMode()) return ptPktOnNatMsg(s);  // 5/4 stops its timer
  if (payload[0] == kKindRegistration) return ptPktOnRegisterMsg(s);
  return -1;
}

int32_t dispatch_class(const ptRxSlot* s, const PtPktHeader& h) {
  const uint8_t* payload = s->packet + kPktHeader;
  // The declared length needs no cutting here, because ptPktHeaderCheck has already required it to
  // match the received bytes exactly.
  uint16_t length = h.length;
  uint8_t sub = ptPktSubtype(h.cls);
  switch (ptPktClass(h.cls)) {
    case 1:
      if (sub != 2) return -1;
      // An acknowledgement is matched by number and source address, while a refusal restarts the
      // timer by number alone. With both flags set, the acknowledgement wins.
      if (h.flags & kPktAck) return ptPktOnAck(h.ack, source_ip(s));
      if (h.flags & kPktNack) return ptTimerRestartById(h.ack);
      return -1;
    case 2:
      return on_link_class(s, h, payload, length);
    case 3: {
      static const uint32_t kIds[] = {10, 14, 22, 30};
      // The node test is the reverse of class 2: the call server node is refused here. The subtype
      // picks type and id, so subtype 3 is delivered as type 2 with id 22.
      if (sub < 1 || sub > 4 || ptPktNodeIs(h.node, kNodeCallServer) || !ptMsgQHasReader(APP_MAIN)) return -1;
      return deliver(s, static_cast<uint8_t>(sub - 1), kIds[sub - 1], payload, length);
    }
    case 5:
      return on_element_class(s, h, payload, length);
    default:
      return -1;  // classes 0, 4 and above 5
  }
}

void receive_one(int fd) {
  if (g_slot.length != -1) return;  // the slot is taken
  g_slot.address_length = sizeof g_slot.source;
  socklen_t n = sizeof g_slot.source;
  ssize_t got = recvfrom(fd, g_slot.packet, sizeof g_slot.packet, 0,
                         reinterpret_cast<struct sockaddr*>(&g_slot.source), &n);
  // Failed reads (-1) and datagrams shorter than a header end here, so later code can subtract
  // kPktHeader without wrapping.
  if (got >= static_cast<ssize_t>(kPktHeader) && got <= static_cast<ssize_t>(kPktRxBuffer)) {
    g_slot.socket = fd;
    g_slot.length = static_cast<int32_t>(got);
    ptPktRxProcess(&g_slot);
  }
  g_slot.length = -1;
  g_slot.socket = -1;
}

// One message of "/msg/protrx": only the stop request means anything (types 1 to 3
// are not used); true for it.
bool poll_queue() {
  ptMsgQWaitClear(g_protrx);
  uint8_t msg[kQueueMsgMax];
  int n = ptMsgQReceive(g_protrx, msg, sizeof msg);
  return ptStackIsStopRequest(msg, n, PROT_RX);
}

// A stop reaches the loop in two ways: the flag tested at the top, and the request in the queue,
// which also wakes a select that has no timeout.
void* rx_thread(void*) {
  thread_register("ptPktRxThread");
  g_rx.running = true;
  uint32_t busy = 0;
  while (!g_rx.stop) {
    // While a record connection is served the listener stays out: a connection
    // waiting in its backlog would keep it readable, and select would never wait.
    int listener = ptRkuServing() ? -1 : ptRkuListenSocket();
    fd_set set;
    FD_ZERO(&set);
    int top = -1;
    for (int fd : {g_unicast, g_multicast, listener, ptMsgQWaitFd(g_protrx)})
      if (fd >= 0) {
        FD_SET(fd, &set);
        if (fd > top) top = fd;
      }
    // Passes come every kRxSelectMs while a protocol timer waits to fire, or while the
    // listener is left out (the pass takes it back once the connection ended); else
    // nothing is timed, and the thread sleeps until a datagram, a connection or a queue
    // message comes (a timer started elsewhere sends one). A wait that long counts as
    // the idle pass it stands for.
    bool timed = ptTimerAnyPending() || (listener < 0 && ptRkuListenSocket() >= 0);
    struct timeval tv {0, static_cast<suseconds_t>(kRxSelectMs * 1000)};
    uint64_t since = sys_MonoMs();
    int ready = select(top + 1, &set, nullptr, nullptr, timed ? &tv : nullptr);
    if (ready > 0 && busy > 0 && sys_MonoMs() - since >= kRxSelectMs) --busy;
    // The sets are undefined after a failed select, so they are read only on a positive result. A
    // failure counts as an idle pass.
    if (ready > 0) {
      for (int fd : {g_unicast, g_multicast})
        if (fd >= 0 && FD_ISSET(fd, &set)) {
          receive_one(fd);
          ++busy;
        }
      if (listener >= 0 && FD_ISSET(listener, &set)) ptRkuAccept(listener);
      // The count rises with each datagram socket served and falls with idle passes. Beyond
      // kRxBusyPackets the thread sleeps once and counts afresh, so steady traffic cannot hold the
      // processor without a break.
      if (busy > kRxBusyPackets) {
        busy = 0;
        ptSleepMs(kRxBusyPauseMs);
      }
    } else if (busy > 0) {
      --busy;
    }
    if (poll_queue()) break;
    ptTimerPoll();
  }
  g_rx.running = false;
  thread_unregister(0);
  return nullptr;
}

int open_unicast(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ptLocalIp());
  // The board's own address is tried first. If that bind fails, for example because no interface
  // carries the address, the socket takes datagrams on all addresses instead.
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
  }
  // select can report a datagram that the kernel then discards for a bad checksum; a blocking read
  // would then hold up the timers and the stop request.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

struct ip_mreq group_request() {
  struct ip_mreq m {};
  inet_pton(AF_INET, kLinkGroup, &m.imr_multiaddr);
  m.imr_interface.s_addr = htonl(ptLocalIp());
  return m;
}

int open_multicast() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int on = 1;
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(kLinkGroupPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  struct ip_mreq m = group_request();
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    close(fd);
    return -1;
  }
  // Keeps group packets sent through this socket from being delivered back to this host.
  unsigned char loop = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  return fd;
}

void close_sockets() {
  if (g_unicast >= 0) close(g_unicast);
  if (g_multicast >= 0) {
    struct ip_mreq m = group_request();
    setsockopt(g_multicast, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
    close(g_multicast);
  }
  g_unicast = g_multicast = -1;
}

}  // namespace

void ptPktRxOpenQueues() {
  g_protrx = ptMsgQOpen(PROT_RX, kQueueReaderNb, 0);
  g_prottx = ptMsgQOpen(PROT_TX, kQueueWriter, 0);
  g_appmain = ptMsgQOpen(APP_MAIN, kQueueWriter, 0);
  g_appsub1 = ptMsgQOpen(APP_SUB1, kQueueWriter, 0);
  // Static storage starts with length 0, which receive_one takes for an occupied slot; without
  // this no datagram would be read.
  g_slot.length = -1;
  g_slot.socket = -1;
}

uint16_t ptPktRxPayloadLength(const ptRxSlot* s) { return payload_length(s); }

int32_t ptPktRxDeliver(const ptRxSlot* s, uint8_t type, uint32_t id, const uint8_t* data, uint16_t n) {
  return deliver(s, type, id, data, n);
}

uint8_t ptPktPeerVersion() { return g_peer_version; }
void ptPktRxClearPeerVersion() { g_peer_version = 0; }

void ptPktRxSockets(int* unicast, int* multicast) {
  *unicast = g_unicast;
  *multicast = g_multicast;
}

// The class decides first: short acknowledgements and classes 3 and 4 have fixed keys. A discovery
// message uses the address it reports under tag 1, which can differ from the datagram's source
// behind address translation; other packets use the source.
uint32_t ptPktRxKey(const uint8_t* p, size_t length, uint32_t source) {
  if (p == nullptr || length < kPktHeader) return source;
  uint8_t cls = ptPktClass(p[kPktClassAt]), flags = p[kPktFlagsAt];
  if (cls == 1 && (flags & (kPktAck | kPktNack)) && (flags & kPktShortAuth)) return kAuthKeyClass1;
  if (cls == 3) return kAuthKeyClass3;
  if (cls == 4) return kAuthKeyClass4;
  uint32_t reported;
  size_t got = length - kPktHeader;
  size_t declared = get_be16(p + kPktLengthAt);
  uint16_t n = static_cast<uint16_t>(declared < got ? declared : got);
  const uint8_t* payload = p + kPktHeader;
  if (cls == 5 && (flags & kPktElements) && n >= 1 && payload[0] == kKindDiscovery &&
      element_address(payload, n, 1, &reported))
    return reported;
  return source;
}

int ptPktHeaderCheck(const ptRxSlot* s) {
  const uint8_t* p = s->packet;
  size_t n = static_cast<size_t>(s->length);
  // One byte too few or too many fails. This test comes first so that the checksum and the code
  // run over a length the slot really holds.
  if (s->length < static_cast<int32_t>(kPktHeader) || get_be16(p + kPktLengthAt) + kPktHeader != n) return 0;
  if (ptPacketChecksum(p, n) != get_be16(p + kPktChecksumAt)) return 0;
  uint32_t key = ptPktRxKey(p, n, source_ip(s));
  bool full = !(p[kPktFlagsAt] & kPktShortAuth);
  return ptPacketAuthCode(p, n, key, full) == get_be16(p + kPktAuthAt) ? 1 : 0;
}

int32_t ptPktRxProcess(ptRxSlot* s) {
  if (s == nullptr || s->length < static_cast<int32_t>(kPktHeader) || s->length > static_cast<int32_t>(kPktRxBuffer))
    return -1;
  uint8_t flags = s->packet[kPktFlagsAt];
  // Tested before anything is answered, so a registration answer meant for another board draws
  // neither acknowledgement nor refusal from this one.
  if ((flags & kPktGroup) && !target_check(s)) return -1;
  bool valid = ptPktHeaderCheck(s) == 1;
  PtPktHeader h = ptPktHeaderDecode(s->packet);
  if (!valid) {
    if (flags & kPktReliable) send_ack(s, false);
    return -1;
  }
  if (h.cls == 0x21 && !(flags & kPktGroup)) g_peer_version = h.version;
  if (flags & kPktReliable) {
    send_ack(s, true);  // before the repeat test: a repeat is acknowledged again
    if (ptDupCheck(s->source.sin_addr.s_addr, s->source.sin_port, h.seq, h.checksum) == 1) return -1;
  }
  return dispatch_class(s, h);
}

int32_t ptPktRxStart(uint32_t) {
  g_unicast = open_unicast(kLinkPort);
  if (g_unicast < 0) return -1;
  g_multicast = open_multicast();
  if (g_multicast < 0) {
    close_sockets();
    return -1;
  }
  ptPktRxOpenQueues();
  ptDupInit();
  return ptStackThreadStart(g_rx, rx_thread);
}

int32_t ptPktRxStop() {
  ptStackThreadStop(g_rx, PROT_RX);
  close_sockets();
  g_protrx = g_prottx = g_appmain = g_appsub1 = -1;
  ptDupClose();
  return 0;
}
