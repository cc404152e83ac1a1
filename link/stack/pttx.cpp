/*
 * Builds the link packets and sends them, from requests the transmit thread reads off its queue or
 * from direct calls of ptPktSend. A reliable packet lives in a store entry with a retransmission
 * timer; any other is built in one static buffer and sent at once. ptPktOnAck ends the wait for a
 * packet, and ptPktRetransmitTimeout sends it again or gives it up. These three hold the transmit
 * lock and take the timer and store locks inside it, so an acknowledgement cannot free an entry
 * that is being sent.
 */
#include "link/stack/pttx.h"

#include <arpa/inet.h>
#include <atomic>
#include <initializer_list>
#include <cstring>
#include <mutex>
#include <netinet/in.h>

#include "link/stack/ptauth.h"
#include "link/stack/ptlinkmsg.h"
#include "link/stack/ptnat.h"
#include "link/stack/ptopt.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptrx.h"
#include "link/stack/ptstack.h"
#include "link/stack/ptstore.h"
#include "link/stack/ptthread.h"
#include "link/stack/pttimer.h"
#include "link/stack/pttlv.h"
#include "link/stack/ptwire.h"
#include "platform/sysevent.h"
#include "platform/thread_registry.h"

namespace {

std::mutex g_tx_lock;           // every send and every retransmission
uint16_t g_seq = 0;
alignas(PtSendDesc) uint8_t g_static[kTxStaticBuffer];  // unreliable packets
std::atomic<int> g_unicast{-1};  // copies of the receive side's sockets
std::atomic<int> g_multicast{-1};
ptQueueHandle g_prottx = -1;
PtStackThread g_tx;
std::atomic<PtRawSendFn> g_raw{nullptr};

constexpr uint32_t kAckIdFirst = 14, kAckIdLast = 17;

uint8_t class_of_other(uint8_t type, uint8_t queue) {
  if (queue == PROT_TX || queue == PROT_RX) return type <= 3 ? static_cast<uint8_t>(0x11 + type) : 0x10;
  return 0x00;
}

// The class and subtype byte of a message of `type` and `id` from `queue`; a byte with
// class or subtype 0 is not sent.
uint8_t class_byte(uint8_t type, uint32_t id, uint8_t queue) {
  bool q0 = queue == APP_MAIN, q5 = queue == PROT_RX;
  if (id == 1 || id == 3) {
    switch (type) {
      case 5: return 0x22;
      case 6: return 0x23;
      case 7: return 0x24;
      case 4: return 0x00;
      default: return class_of_other(type, queue);
    }
  }
  switch (type) {
    case 0: return id == 10 || id == 12 ? 0x31 : 0x01;
    case 1: return id >= 14 && id <= 17 ? 0x12 : id == 19 || id == 21 ? 0x32 : 0x02;
    case 2:
      // The asking queue counts as much as the id: type 2 with id 25 from APP_MAIN gives 0x53 and
      // is sent, while the same from APP_SUB1 gives 0x03, whose zero half makes ptPktSend return
      // -1.
      if (id == 23 || id == 24) return q0 ? 0x53 : 0x03;
      if (id == 25 || id == 26) return q0 || q5 ? 0x53 : 0x03;
      return id == 27 || id == 29 ? 0x33 : 0x03;
    case 3:
      if (id == 31 || id == 32) return q5 ? 0x54 : 0x04;
      if (id == 33 || id == 34) return q0 || q5 ? 0x54 : 0x04;
      return id == 35 || id == 37 ? 0x34 : 0x04;
    default:
      return 0x00;
  }
}

uint8_t node_byte(uint8_t queue) {
  return queue == APP_MAIN || queue == PROT_TX || queue == PROT_RX || queue == PROT_TMR ? kNodeBoard : 0x00;
}

// The key of a packet this board sends, with its final flags.
uint32_t send_key(uint8_t cls, uint8_t flags, const uint8_t* payload, uint16_t length, uint32_t choice) {
  uint32_t key = ptLocalIp();
  if (ptIsRemoteMode()) {
    bool elements = flags & kPktElements;
    // In remote mode a known mapped address replaces the local one, except in an element packet
    // whose payload begins with 1. A packet without elements that asks for the reach key while no
    // reach address is known keeps the local address; the mapped one is not tried.
    bool discovery = elements && length >= 1 && payload[0] == 1;
    if (!elements && (choice & kChoiceReachKey)) {
      if (ptNatGetReachAddr() != 0) key = ptNatGetReachAddr();
    } else if (!discovery && ptNatGetMappedIp() != 0) {
      key = ptNatGetMappedIp();
    }
  }
  // Classes 3 and 4, and class 1 acknowledgements with the short authentication flag, take fixed
  // keys whatever address was chosen above.
  uint8_t c = ptPktClass(cls);
  if (c == 3) return kAuthKeyClass3;
  if (c == 4) return kAuthKeyClass4;
  if (c == 1 && (flags & (kPktAck | kPktNack)) && (flags & kPktShortAuth)) return kAuthKeyClass1;
  return key;
}

// The destination of block 1: an IPv4 element of length 4 is required.
bool set_destination(PtSendDesc& d, const uint8_t* b1, uint16_t s1, uint8_t flags) {
  uint8_t n = 0;
  const uint8_t* ip = ptTlvValue(b1, s1, kTlvIpv4, 4, &n);
  if (ip == nullptr || n != 4) return false;
  std::memcpy(&d.address, ip, 4);
  const uint8_t* port = ptTlvValue(b1, s1, kTlvPort, 2, &n);
  if (port != nullptr && n == 2)
    std::memcpy(&d.port, port, 2);
  else
    d.port = flags & kPktGroup ? kLinkGroupPort : kLinkPort;
  const uint8_t* mac = ptTlvValue(b1, s1, kTlvMac, 6, &n);
  if (mac != nullptr && n == 6) {
    std::memcpy(d.mac, mac, 6);
    d.flags |= kDescMac;
  } else if (ptDirectMac(d.address, d.mac)) {
    d.flags |= kDescMac;
  }
  if (flags & kPktGroup) d.flags |= kDescGroup;
  return true;
}

// Enters a built reliable packet, starts its retransmission and sends it, unless
// another packet of its destination is outstanding: then its first sending waits for
// that one. The entry is listed before it is sent, so its acknowledgement finds it.
// False when the store refused it (nothing was sent).
bool queue_reliable(ptTxPacket* e) {
  e->tries = kTxTries;
  e->interval = kTxInterval;
  if (ptPktStoreAppend(e) != 0) return false;
  uint16_t seq = get_be16(e->packet() + kPktSeqAt);
  int32_t result = 0;
  int32_t handle = ptTimerStart(kTxInterval + kTxFirstExtra, kRetransmitIdTag | seq, e->ticket, -1,
                                ptPktRetransmitTimeout, kTimerFirstSend, &result);
  if (handle == kTimerNone) {
    // No timer would ever resend or release it: sent once, then let go.
    ptPktSendRaw(e->desc, e->packet());
    ptPktStoreRelease(e);
    return true;
  }
  if (result == kTimerBehind) {
    // If kTxTries were 2, a packet sent at once would go out once and then twice more as resends.
    // One that waits starts with 3 and sends nothing now, so its first three timeouts give the
    // same three sendings.
    e->tries = static_cast<uint16_t>(e->tries + 1);  // its first sending is one of the resends
    return true;
  }
  ptPktSendRaw(e->desc, e->packet());
  return true;
}

void tx_dispatch(const uint8_t* msg) {
  uint8_t queue = msg[0], type = msg[1];
  uint32_t id = 0;
  if (ptMsgGetId(msg, &id) != 0) return;
  bool app = queue <= APP_SUB3;
  // 0 is a real choice, a plain packet without acknowledgement, so the mark for not sending has to
  // be another value.
  uint8_t flags = 0xFF;  // not sent
  switch (type) {
    case 0:
    case 1:
      if (app && (id == 10 || id == 12 || id == 19 || id == 21)) flags = kPktReliable;
      if (type == 1 && queue == PROT_RX) {
        if (id == 14 || id == 16) flags = kPktAck;
        if (id == 15 || id == 17) flags = kPktNack;
      }
      break;
    case 2:
    case 3:
      if (app) {
        if (id == 23 && queue == APP_MAIN) flags = kPktEchoReq;
        if ((id == 24 || id == 25 || id == 33) && queue == APP_MAIN) flags = kPktElements | kPktReliable;
        if ((id == 26 || id == 34) && queue == APP_MAIN) flags = kPktElements | kPktGroup;
        if (id == 27 || id == 29 || id == 35 || id == 37) flags = 0;
      }
      if (type == 3 && queue == PROT_RX) {
        if (id == 31) flags = kPktEchoAns;
        if (id == 33) flags = kPktElements | kPktReliable;
        if (id == 34) flags = kPktElements | kPktGroup;
      }
      break;
    case 5:
      if (app && id == 1) flags = kPktReliable;
      if (app && id == 3) flags = kPktGroup;
      break;
    case 6:
    case 7:
      if (app && id == 1) flags = 0;
      if (app && id == 3) flags = kPktGroup;
      break;
    default:
      break;
  }
  if (flags != 0xFF) ptPktSend(msg, flags, 0);
}

void* tx_thread(void*) {
  thread_register("ptPktTxThread");
  g_tx.running = true;
  uint8_t msg[kQueueMsgMax];
  while (!g_tx.stop) {
    int n = ptMsgQReceive(g_prottx, msg, sizeof msg);
    if (n < static_cast<int>(kMsgHeader)) {
      // Without a whole header to read, the thread sleeps here until its queue wakes it.
      // ptStackThreadStop does so after setting the flag that the loop then tests.
      ptMsgQWait(g_prottx, kSysWaitForever);  // the next request, or the stop
      continue;
    }
    uint16_t body = 0;
    ptMsgGetLength(msg, &body);
    if (kMsgHeader + body > static_cast<size_t>(n)) continue;  // shorter than it says
    if (ptStackIsStopRequest(msg, n, PROT_TX)) break;
    tx_dispatch(msg);
  }
  g_tx.running = false;
  thread_unregister(0);
  return nullptr;
}

}  // namespace

uint16_t ptNextTxSeq() {
  ++g_seq;
  // 0xFFFF is kStoreFree, the state of an entry that is not entered, so no packet may have it as
  // its sequence.
  if (g_seq == 0xFFFF) g_seq = 0;
  return g_seq;
}

void ptPktSetRawSender(PtRawSendFn fn) { g_raw = fn; }

void ptPktSendRaw(const PtSendDesc& d, const uint8_t* packet) {
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(d.port);
  to.sin_addr.s_addr = htonl(d.address);
  // Read once, so the pointer tested is the one called even if ptPktSetRawSender changes it in
  // between.
  PtRawSendFn raw = g_raw;
  if ((d.flags & kDescMac) && !(d.flags & kDescGroup) && raw != nullptr) {
    raw(d.socket, 0, packet, d.length, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to, d.mac);
    return;
  }
  sendto(d.socket, packet, d.length, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
}

int32_t ptPktSend(const uint8_t* msg, uint8_t flags, uint32_t choice) {
  uint32_t id;
  const uint8_t *b1, *b2;
  uint16_t s1, s2;
  if (msg == nullptr || ptMsgGetIdTwoBlocksPtr(msg, &id, &b1, &s1, &b2, &s2) != 0) return -1;
  uint8_t queue = msg[0], type = msg[1];
  uint16_t ack = kPktNoAck;
  uint16_t length = s2;
  // For these ids a second block of two bytes is the sequence to acknowledge. It goes into the
  // header, and the packet carries no payload.
  if (id >= kAckIdFirst && id <= kAckIdLast && s2 == 2) {
    std::memcpy(&ack, b2, 2);
    length = 0;
  }
  if (length > kPktMaxPayload) return -1;
  uint8_t cls = class_byte(type, id, queue);
  if (ptPktClass(cls) == 0 || ptPktSubtype(cls) == 0) return -1;
  bool reliable = flags & kPktReliable;
  // The short form has to be settled before the header is encoded, since the flags are part of it
  // and send_key reads them too.
  if (ptPktClass(cls) == 3) flags |= kPktShortAuth;
  if (ptPktClass(cls) == 2 && length > kLmConst && b2[kLmConst] == kLmConstValue &&
      ptPktPeerVersion() >= kPeerVersionShortAuth)
    flags |= kPktShortAuth;

  std::lock_guard<std::mutex> guard(g_tx_lock);
  ptTxPacket* entry = nullptr;
  PtSendDesc* desc;
  uint8_t* packet;
  if (reliable) {
    entry = ptPktStoreAlloc(length);
    if (entry == nullptr) return -1;
    desc = &entry->desc;
    packet = entry->packet();
  } else {
    // One buffer serves every unreliable packet, which works only because the transmit lock is
    // held until the packet has been handed over.
    desc = reinterpret_cast<PtSendDesc*>(g_static);
    packet = g_static + sizeof(PtSendDesc);
  }
  *desc = PtSendDesc{};
  desc->length = static_cast<uint16_t>(length + kPktHeader);
  desc->socket = choice & kChoiceMulticast ? g_multicast : g_unicast;
  if (!set_destination(*desc, b1, s1, flags)) {
    if (entry != nullptr) ptPktStoreDiscard(entry);
    return -1;
  }
  PtPktHeader h{kPktVersion, node_byte(queue), cls, flags, length, ptNextTxSeq(), ack, 0, 0};
  ptPktHeaderEncode(packet, h);
  if (length > 0) std::memcpy(packet + kPktHeader, b2, length);
  // The order matters: the authentication code is computed over the packet with its checksum
  // already stored, and send_key looks at the first payload byte, which must be in place by then.
  put_be16(packet + kPktChecksumAt, ptPacketChecksum(packet, desc->length));
  uint32_t key = send_key(cls, flags, packet + kPktHeader, length, choice);
  put_be16(packet + kPktAuthAt, ptPacketAuthCode(packet, desc->length, key, !(flags & kPktShortAuth)));
  // On failure the store has reset the ring with the entry in it, so there is nothing left to
  // discard.
  if (reliable) return queue_reliable(entry) ? 0 : -1;
  ptPktSendRaw(*desc, packet);
  return 0;
}

void ptPktRetransmitTimeout(int32_t, uint32_t id, uint32_t ticket) {
  std::lock_guard<std::mutex> guard(g_tx_lock);
  ptTxPacket* e = ptPktStoreFind(ticket);
  if (e == nullptr) return;  // acknowledged, or the store was reset meanwhile
  const uint8_t* p = e->packet();
  if (e->tries == 0) {
    bool binding_request = (p[kPktFlagsAt] & kPktElements) && ptIsRemoteMode() &&
                           get_be16(p + kPktLengthAt) >= 2 && p[kPktHeader] == 1 && p[kPktHeader + 1] == 1;
    // Runs with the transmit lock held, so a ptPktSend from inside it on this thread would block
    // on itself.
    if (binding_request) ptNatOnRequestLost();
    ptPktStoreRelease(e);
    return;
  }
  // The resend's copy and timer stand before the packet leaves, so the next resend is
  // timed from this moment whatever the peer does meanwhile.
  ptTxPacket* copy = ptPktStoreCopy(e);
  // The copy replaces the entry with one try less and a longer interval, 150 becoming 160. It
  // keeps the id but has a new ticket, so an acknowledgement of the sequence still finds the
  // current timer. Without room for a copy or a timer, the packet goes out below one last time.
  if (copy != nullptr) {
    copy->tries = static_cast<uint16_t>(copy->tries - 1);
    copy->interval = static_cast<uint16_t>(copy->interval + kTxIntervalStep);
    int32_t result;
    if (ptTimerStart(copy->interval, id, copy->ticket, -1, ptPktRetransmitTimeout, kTimerResend, &result) ==
        kTimerNone)
      ptPktStoreRelease(copy);
  }
  ptPktSendRaw(e->desc, p);
  ptPktStoreRelease(e);
}

int32_t ptPktOnAck(uint16_t sequence, uint32_t address) {
  std::lock_guard<std::mutex> guard(g_tx_lock);
  return ptTimerStopByIdSeq(sequence, address);
}

int32_t ptPktTxStart(uint32_t) {
  int unicast = -1, multicast = -1;
  ptPktRxSockets(&unicast, &multicast);
  g_unicast = unicast;
  g_multicast = multicast;
  // The receive side must have its sockets open by now; without a unicast socket nothing is
  // started.
  if (unicast < 0) return -1;
  g_prottx = ptMsgQOpen(PROT_TX, kQueueReaderNb, 0);
  ptNatStopTimer();
  // Emptied before the thread exists that could enter a packet. Older timers then find no entry
  // for their tickets.
  ptPktStoreInit();
  return ptStackThreadStart(g_tx, tx_thread);
}

int32_t ptPktTxStop() {
  // Joined first, so the thread cannot enter another packet once the store is closed.
  ptStackThreadStop(g_tx, PROT_TX);
  g_unicast = g_multicast = -1;  // the receive side closes the sockets
  // The receive thread still runs retransmissions, each on a stored packet it holds
  // under the transmit lock: the store goes only between them.
  std::lock_guard<std::mutex> guard(g_tx_lock);
  ptPktStoreClose();
  return 0;
}

int32_t ptPktSetTos(uint8_t tos) {
  // IP_TOS is set from an int. A socket that is not open is skipped, and the result is 0 even when
  // setsockopt fails.
  int v = tos;
  for (int fd : {g_unicast.load(), g_multicast.load()})
    if (fd >= 0) setsockopt(fd, IPPROTO_IP, IP_TOS, &v, sizeof v);
  return 0;
}

uint16_t ptPktGetLocalPort() {
  struct sockaddr_in a {};
  socklen_t n = sizeof a;
  if (g_unicast < 0 || getsockname(g_unicast, reinterpret_cast<struct sockaddr*>(&a), &n) != 0) return 0xFFFF;
  // getsockname gives the port in network byte order, and it is returned that way. 0xFFFF above
  // stands for no socket or a failed call.
  return a.sin_port;
}
