// NAT address discovery: the board's own discovery (a binding request to the call
// server, its response, error, timer and loss) and the answers to other nodes'
// binding requests. State under g_lock; sends always happen outside it.
#include "link/stack/ptnat.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>

#include "link/stack/ptopt.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptreg.h"
#include "link/stack/ptrx.h"
#include "link/stack/ptstack.h"
#include "link/stack/pttimer.h"
#include "link/stack/pttlv.h"
#include "link/stack/pttx.h"
#include "link/stack/ptwire.h"
#include "platform/byteorder.h"

namespace {

// One zero byte, the family, two bytes of port and four of address; with tag and length the
// element takes 10 bytes.
constexpr uint8_t kAddrTlvLength = 8;   // value of an address element
constexpr uint8_t kFamilyIpv4 = 1;
constexpr uint32_t kRequestId = 24;     // binding request: type 2 from queue 0
constexpr uint32_t kAnswerId = 32;      // response or error: type 3 from queue 5
constexpr uint32_t kEventAnswer = 27;   // events: from the receive side
constexpr uint32_t kEventLost = 32;     //         from the timer and the loss path
constexpr uint8_t kNatFlags = kPktElements | kPktReliable;
// The largest body is a response with five address elements, 2 + 5 * 10 = 52 bytes. The builders
// do not check the room, so a new element has to fit here.
constexpr size_t kBodyMax = 64;

// Both fields are in host order. Values from a socket address are converted in source_of, and the
// element writers put them into wire order.
struct Addr {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator!=(const Addr& o) const { return ip != o.ip || port != o.port; }
};

// `state` is the outcome of the whole discovery, `stage` that of its steps, and `index` names the
// step now running or is kNatStageNone. A step counts as running when all three agree, which
// stage_running_locked tests.
struct NatState {
  uint32_t state = kNatOff;
  uint32_t stage[kNatStages] = {1, 1, 1, 1, 1};
  uint8_t index = kNatStageNone;
  uint8_t level = 0;
  uint16_t error = 0;
  Addr mapped;
  // "own" is the address the peer wrote into its message, "source" the one the packet came from. A
  // difference means that the address was translated on the way.
  Addr requester_own, requester_source;
  Addr responder_own, responder_source;
  Addr alternate;
  Addr request_to;          // where the board's running request went
  uint16_t request_change = 0;
  uint8_t events = 0;
  int32_t timer = kTimerNone;
};

std::mutex g_lock;
NatState g_nat;
// Atomic, so it can be read and set without g_lock.
std::atomic<uint32_t> g_reach{0};
std::atomic<uint32_t> g_mapped_ip{0};  // copy of g_nat.mapped.ip for the send path

// An event to the application, made under the lock and sent after it.
struct Event {
  bool due = false;
  uint8_t queue = 0;
  uint32_t id = 0;
  Addr addr;
};

// The caller holds g_lock. Going through here keeps the copy for the send path equal to the mapped
// address.
void set_mapped(const Addr& a) {
  g_nat.mapped = a;
  g_mapped_ip = a.ip;
}

// The caller holds g_lock and has already set the final mapped address, because the event takes a
// copy of it. With events switched off the result is not due and send_event drops it.
Event event_of(uint8_t queue, uint32_t id) {
  Event e;
  e.due = g_nat.events != 0;
  e.queue = queue;
  e.id = id;
  e.addr = g_nat.mapped;
  return e;
}

void send_event(const Event& e) {
  // Without a reader on the application's queue the event is dropped rather than left to pile up.
  if (!e.due || !ptMsgQHasReader(APP_MAIN)) return;
  uint8_t tlv[kAddrTlvs];
  ptPutEventTlvs(tlv, e.addr.ip, e.addr.port);
  ptMsgSendIdTwoBlocks(ptMsgQOpen(APP_MAIN, kQueueWriter, 0), e.queue, 3, e.id, tlv, kAddrTlvs, nullptr, 0);
}

// Stops the kept timer; caller holds g_lock.
void stop_timer_locked() {
  if (g_nat.timer != kTimerNone) ptTimerStop(g_nat.timer);
  g_nat.timer = kTimerNone;
}

// The current stage failed for good: caller holds g_lock.
Event fail_locked(uint32_t stage_state, uint8_t queue, uint32_t event_id) {
  // The index is used before it is reset, as it says which stage gets the result. Clearing the
  // mapped address before event_of makes the event carry address 0 and port 0.
  if (g_nat.index < kNatStages) g_nat.stage[g_nat.index] = stage_state;
  g_nat.index = kNatStageNone;
  g_nat.state = kNatFailed;
  set_mapped(Addr{});
  return event_of(queue, event_id);
}

bool stage_running_locked() {
  return g_nat.state == kNatRunning && g_nat.index < kNatStages && g_nat.stage[g_nat.index] == kNatRunning;
}

Addr own_address() {
  uint16_t port = ptPktGetLocalPort();
  // A local port of 0xFFFF is replaced by kLinkPort, which is already in host order; any other
  // value is converted from network order.
  return Addr{ptLocalIp(), static_cast<uint16_t>(port == 0xFFFF ? kLinkPort : ntohs(port))};
}

// Sends a discovery body (a queue message of `queue`, `type`, `id`) to dest.
int32_t send_body(uint8_t queue, uint8_t type, uint32_t id, const Addr& dest, const uint8_t* body, size_t n,
                  uint8_t from_multicast) {
  // A length of 0 is how ptNatBuildResponse refuses to build a body, so nothing is sent and the
  // caller gets -1.
  if (n == 0) return -1;
  uint8_t tlv[kAddrTlvs];
  ptPutAddrTlvs(tlv, dest.ip, dest.port);
  uint8_t msg[kQueueMsgMax];
  if (ptMsgPutIdTwoBlocks(msg, id, tlv, kAddrTlvs, body, static_cast<uint16_t>(n)) == 0) return -1;
  ptMsgSetHeader(msg, queue, type, static_cast<uint16_t>(kAddrTlvs + n + 12));
  return ptPktSend(msg, kNatFlags, from_multicast ? kChoiceMulticast : 0);
}

// The elements of a received discovery body, after its kind and code.
struct Body {
  // Points into the packet of the receive slot, so a Body must not outlive that slot.
  const uint8_t* elements;
  int32_t length;
  uint8_t code;
};

bool body_of(const ptRxSlot* s, Body* b) {
  const uint8_t* payload = s->packet + kPktHeader;
  uint16_t n = ptPktRxPayloadLength(s);
  // Kind and code must both be present; the element list after them may be empty.
  if (n < 2 || payload[0] != kNatKind) return false;
  b->elements = payload + 2;
  b->length = n - 2;
  b->code = payload[1];
  return true;
}

Addr source_of(const ptRxSlot* s) { return Addr{ntohl(s->source.sin_addr.s_addr), ntohs(s->source.sin_port)}; }

bool get_addr(const Body& b, uint8_t tag, Addr* a) { return ptGetAddrTlv(b.elements, b.length, tag, &a->ip, &a->port); }

// Answers another node's binding request. The addresses are stored and the alternate copied under
// the lock; the reply is chosen and sent after it is released. Faults found on the way are
// collected in `bits`, so one error message reports them together.
int32_t on_request(const ptRxSlot* s, const Body& b) {
  Addr src = source_of(s), own, reached, response;
  uint16_t bits = 0, change = 0;
  Addr alternate;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (get_addr(b, kNatTagSource, &own)) {
      g_nat.requester_own = own;
      g_nat.requester_source = src;
    } else {
      // Clearing both makes them equal, so ptNatRequesterMapped then reports 0.
      g_nat.requester_own = g_nat.requester_source = Addr{};
      bits |= kNatErrNoSource;
    }
    if (!get_addr(b, kNatTagDest, &reached)) reached = Addr{};
    // The destination the requester wrote is the address under which it reached this board; 0 when
    // the element is missing.
    g_reach = reached.ip;
    alternate = g_nat.alternate;
  }
  // A response address of 0 is treated like a missing element. One that names this board, or a
  // request from the board's own address, is refused, as the board would be answering itself.
  if (get_addr(b, kNatTagRespAddr, &response) && response.ip != 0) {
    if (response.ip == ptLocalIp() || src.ip == ptLocalIp()) bits |= kNatErrBadRequest;
  } else {
    response = Addr{};
  }
  bool has_change = ptGetChangeFlagsTlv(b.elements, b.length, &change);
  if (has_change && change >= 4) {
    bits |= kNatErrBadRequest;
  } else if (has_change && (change & kNatChangeIp) && alternate.ip == 0) {
    // Answering from another address needs a second responder, so without a configured alternate
    // the requester gets an error.
    bits |= kNatErrNoAlternate;
  }
  if (bits != 0) return ptNatSendError(src.ip, src.port, bits, 0);
  bool change_ip = change & kNatChangeIp, change_port = change & kNatChangePort;
  if (response.ip != 0) {
    // A request with a response address may already be a forwarded one; passing it on again would
    // replace the address the answer has to go to.
    if (change_ip) return ptNatSendError(src.ip, src.port, kNatErrBadRequest, 0);
    return ptNatSendResponse(response.ip, response.port, src.ip, src.port, alternate.ip, kLinkGroupPort,
                             response.ip, response.port, change_port ? 1 : 0);
  }
  // The original source travels as the response address, and the change-address bit is removed
  // because a node running this code refuses it together with a response address. A request with
  // both bits set is forwarded with the port bit alone.
  if (change_ip)  // the alternate responder answers it from its own address
    return ptNatSendRequest(alternate.ip, alternate.port, src.ip, src.port,
                            static_cast<uint16_t>(change & ~kNatChangeIp), 0);
  // When a port change is asked for, the last argument makes send_body pass kChoiceMulticast to
  // the packet sender.
  return ptNatSendResponse(src.ip, src.port, src.ip, src.port, alternate.ip, kLinkGroupPort, 0, 0,
                           change_port ? 1 : 0);
}

// Filled in under g_lock and acted on afterwards: ptNatSendRequest takes the same non-recursive
// mutex and would deadlock inside the block.
struct Next {
  bool send = false;
  Addr to;
};

// Moves the discovery on by one answer. At level 0 the answer to stage 0 completes it. At level 1
// that answer starts stage 4, a second request asking for a changed port, and the answer to stage
// 4 completes it. An answer without source, mapped or alternate address fails the running stage.
int32_t on_response(const ptRxSlot* s, const Body& b) {
  Addr own, reached, mapped, alt, echo;
  Event ev;
  Next next;
  int32_t rc = 0;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Taken before anything is stored, so that a late answer can still update the responder and
    // reach addresses without touching the stages.
    bool running = stage_running_locked();
    bool bad = false;
    if (get_addr(b, kNatTagSource, &own)) {
      g_nat.responder_own = own;
      g_nat.responder_source = source_of(s);
    } else {
      g_nat.responder_own = g_nat.responder_source = Addr{};
      bad = true;
    }
    if (!get_addr(b, kNatTagDest, &reached)) reached = Addr{};
    g_reach = reached.ip;
    bool has_mapped = get_addr(b, kNatTagMapped, &mapped);
    if (!has_mapped || !get_addr(b, kNatTagAlternate, &alt)) bad = true;
    get_addr(b, kNatTagRespEcho, &echo);  // read, not used
    if (!running) return 0;               // only the stored addresses change
    if (!bad && g_nat.level == 0) {
      if (g_nat.index == 0) {
        set_mapped(mapped);
        g_nat.stage[0] = kNatDone;
        g_nat.index = kNatStageNone;
        g_nat.state = kNatDone;
        ev = event_of(PROT_RX, kEventAnswer);
      } else {
        bad = true;
      }
    } else if (!bad && g_nat.level == 1) {
      if (g_nat.index == 0) {
        set_mapped(mapped);
        g_nat.stage[0] = kNatDone;
        // Stage 4 is marked running before its request goes out, because ptNatSendRequest starts a
        // timer only for a running stage and builds the timer id from this index.
        g_nat.index = 4;
        g_nat.stage[4] = kNatRunning;
        next.send = true;
        // The second request goes to where the answer came from, not to the address the responder
        // claims for itself.
        next.to = source_of(s);
      } else if (g_nat.index == 4) {
        // The mapped address learned in stage 0 is kept; the one in this second answer is not
        // stored.
        g_nat.stage[4] = kNatDone;
        g_nat.index = kNatStageNone;
        g_nat.state = kNatDone;
        ev = event_of(PROT_RX, kEventAnswer);
      } else {
        bad = true;
      }
    }
    if (bad) {
      ev = fail_locked(kNatStageError, PROT_RX, kEventAnswer);
      rc = -1;
    }
  }
  // An event that was never filled in is not due, so this call does nothing while stage 4 is still
  // ahead.
  send_event(ev);
  if (next.send && ptNatSendRequest(next.to.ip, next.to.port, 0, 0, kNatChangePort, 0) != 0) {
    std::lock_guard<std::mutex> guard(g_lock);
    // The lock was free during the send, so the stage may have ended meanwhile; the index is
    // tested again before the failure is recorded. This failure clears the mapped address, unlike
    // a timeout of stage 4.
    if (g_nat.index == 4) ev = fail_locked(kNatStageError, PROT_RX, kEventAnswer);
    send_event(ev);  // a queue write, no packet
  }
  return rc;
}

int32_t on_error(const ptRxSlot* s, const Body& b) {
  Addr own, reached;
  uint16_t bits = 0;
  Event ev;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!get_addr(b, kNatTagSource, &own)) {
      g_nat.responder_own = g_nat.responder_source = Addr{};
      return -1;
    }
    g_nat.responder_own = own;
    g_nat.responder_source = source_of(s);
    if (!get_addr(b, kNatTagDest, &reached)) reached = Addr{};
    g_reach = reached.ip;
    // Without an error element the stage is left as it is, though the responder and reach
    // addresses above have been updated.
    if (!ptGetErrorTlv(b.elements, b.length, &bits)) return -1;
    g_nat.error = bits;
    ev = fail_locked(kNatStageError, PROT_RX, kEventAnswer);
  }
  send_event(ev);
  return 0;
}

}  // namespace

// ---- Elements ----

size_t ptPutAddrTlv(uint8_t* buffer, uint8_t tag, uint32_t address, uint16_t port) {
  // The caller provides 10 bytes. Port 5000 is 0x1388, so the element begins with the tag, then 08
  // 00 01 13 88, followed by the four address bytes.
  buffer[0] = tag;
  buffer[1] = kAddrTlvLength;
  buffer[2] = 0;
  buffer[3] = kFamilyIpv4;
  put_be16(buffer + 4, port);
  put_be32(buffer + 6, address);
  return 10;
}

bool ptGetAddrTlv(const uint8_t* elements, int32_t length, uint8_t tag, uint32_t* address, uint16_t* port) {
  uint8_t n = 0;
  const uint8_t* v = ptTlvValue(elements, length, tag, kAddrTlvLength, &n);
  // The length must be exactly 8. The value's first two bytes are skipped, and the outputs are
  // written only on success, so callers reset them themselves.
  if (v == nullptr || n != kAddrTlvLength) return false;
  *port = get_be16(v + 2);
  *address = get_be32(v + 4);
  return true;
}

// Takes 4 bytes: tag, length 2 and the flags in wire order.
size_t ptPutChangeFlagsTlv(uint8_t* buffer, uint16_t flags) {
  buffer[0] = kNatTagChange;
  buffer[1] = 2;
  put_be16(buffer + 2, flags);
  return 4;
}

bool ptGetChangeFlagsTlv(const uint8_t* elements, int32_t length, uint16_t* flags) {
  const uint8_t* v = ptTlvValue(elements, length, kNatTagChange, 2);
  if (v == nullptr) return false;
  *flags = get_be16(v);
  return true;
}

size_t ptPutErrorTlv(uint8_t* buffer, uint16_t bits) {
  buffer[0] = kNatTagErrorCode;
  buffer[1] = 2;
  put_be16(buffer + 2, bits);
  return 4;
}

bool ptGetErrorTlv(const uint8_t* elements, int32_t length, uint16_t* bits) {
  const uint8_t* v = ptTlvValue(elements, length, kNatTagErrorCode, 2);
  if (v == nullptr) return false;
  *bits = get_be16(v);
  return true;
}

size_t ptPutEventTlvs(uint8_t* buffer, uint32_t address, uint16_t port) { return ptPutAddrTlvs(buffer, address, port); }

// Source and destination elements are put in unconditionally; a zero response address or zero
// change flags leave their element out. The longest request is 2 + 30 + 4 = 36 bytes.
size_t ptNatBuildRequest(uint8_t* buffer, uint32_t dest, uint16_t dest_port, uint32_t response,
                         uint16_t response_port, uint16_t change) {
  Addr own = own_address();
  size_t n = 0;
  buffer[n++] = kNatKind;
  buffer[n++] = kNatRequest;
  n += ptPutAddrTlv(buffer + n, kNatTagSource, own.ip, own.port);
  n += ptPutAddrTlv(buffer + n, kNatTagDest, dest, dest_port);
  if (response != 0) n += ptPutAddrTlv(buffer + n, kNatTagRespAddr, response, response_port);
  if (change != 0) n += ptPutChangeFlagsTlv(buffer + n, change);
  return n;
}

size_t ptNatBuildResponse(uint8_t* buffer, uint32_t dest, uint16_t dest_port, uint32_t mapped,
                          uint16_t mapped_port, uint32_t alternate, uint16_t alternate_port,
                          uint32_t response, uint16_t response_port) {
  // A response without a mapped address would tell the requester nothing, so none is built;
  // send_body turns the 0 into -1.
  if (mapped == 0) return 0;
  Addr own = own_address();
  size_t n = 0;
  buffer[n++] = kNatKind;
  buffer[n++] = kNatResponse;
  n += ptPutAddrTlv(buffer + n, kNatTagSource, own.ip, own.port);
  n += ptPutAddrTlv(buffer + n, kNatTagDest, dest, dest_port);
  n += ptPutAddrTlv(buffer + n, kNatTagMapped, mapped, mapped_port);
  n += ptPutAddrTlv(buffer + n, kNatTagAlternate, alternate, alternate_port);
  if (response != 0) n += ptPutAddrTlv(buffer + n, kNatTagRespEcho, response, response_port);
  return n;
}

// The length is fixed: 2 bytes of kind and code, two address elements and the error element make
// 26.
size_t ptNatBuildError(uint8_t* buffer, uint32_t dest, uint16_t dest_port, uint16_t bits) {
  Addr own = own_address();
  size_t n = 0;
  buffer[n++] = kNatKind;
  buffer[n++] = kNatError;
  n += ptPutAddrTlv(buffer + n, kNatTagSource, own.ip, own.port);
  n += ptPutAddrTlv(buffer + n, kNatTagDest, dest, dest_port);
  n += ptPutErrorTlv(buffer + n, bits);
  return n;
}

// ---- Senders ----

int32_t ptNatSendRequest(uint32_t server, uint16_t server_port, uint32_t response, uint16_t response_port,
                         uint16_t change, uint8_t from_multicast) {
  // Unknown change bits are refused, and so is a change of address together with a response
  // address, the pair on_request rejects as well.
  if ((change & ~(kNatChangeIp | kNatChangePort)) != 0) return -1;
  if ((change & kNatChangeIp) && response != 0) return -1;
  uint8_t body[kBodyMax];
  size_t n = ptNatBuildRequest(body, server, server_port, response, response_port, change);
  bool own = response == 0;  // the board's own discovery: its answer is awaited
  if (own) {
    // Noted before the packet leaves, because the answer can arrive before send_body returns and
    // ptPktOnNatMsg compares its source with these fields.
    std::lock_guard<std::mutex> guard(g_lock);
    g_nat.request_to = Addr{server, server_port};
    g_nat.request_change = change;
  }
  if (send_body(APP_MAIN, 2, kRequestId, Addr{server, server_port}, body, n, from_multicast) != 0) return -1;
  // A request forwarded for another node is answered to that node, so no timer is started here.
  if (!own) return 0;
  std::lock_guard<std::mutex> guard(g_lock);
  // The earlier timer is stopped first, so at most one is kept for the discovery.
  stop_timer_locked();
  if (!stage_running_locked()) return 0;  // answered already
  uint32_t ms = change & kNatChangeIp ? kNatRequestChangeIpMs : kNatRequestMs;
  // The id records which step the timer belongs to: level 1, stage 4 gives 0x10004.
  // ptNatRequestTimeout compares it with the current step.
  uint32_t id = (static_cast<uint32_t>(g_nat.level) << 16) | g_nat.index;
  int32_t result = 0;
  g_nat.timer = ptTimerStart(ms, id, 0, -1, ptNatRequestTimeout, kTimerPlain, &result);
  return 0;
}

int32_t ptNatSendResponse(uint32_t dest, uint16_t dest_port, uint32_t mapped, uint16_t mapped_port,
                          uint32_t alternate, uint16_t alternate_port, uint32_t response,
                          uint16_t response_port, uint8_t from_multicast) {
  uint8_t body[kBodyMax];
  size_t n = ptNatBuildResponse(body, dest, dest_port, mapped, mapped_port, alternate, alternate_port, response,
                                response_port);
  // The return value tells whether the packet was accepted for sending; no timer watches over
  // answers.
  return send_body(PROT_RX, 3, kAnswerId, Addr{dest, dest_port}, body, n, from_multicast);
}

int32_t ptNatSendError(uint32_t dest, uint16_t dest_port, uint16_t bits, uint8_t from_multicast) {
  uint8_t body[kBodyMax];
  size_t n = ptNatBuildError(body, dest, dest_port, bits);
  return send_body(PROT_RX, 3, kAnswerId, Addr{dest, dest_port}, body, n, from_multicast);
}

// ---- State ----

void ptNatStateInit() {
  // Everything is forgotten, including the alternate server and the events switch, so those have
  // to be set again afterwards.
  std::lock_guard<std::mutex> guard(g_lock);
  g_nat = NatState{};  // the timers were all removed: no handle is kept
  g_nat.state = ptIsRemoteMode() ? kNatIdle : kNatOff;
  g_mapped_ip = 0;
  g_reach = 0;
}

void ptNatInit() {
  ptPktRxClearPeerVersion();
  ptNatStateInit();
  ptPeerIdentityInit();
}

// Just the timer is stopped; the last result can still be read.
void ptNatClose() { ptNatStopTimer(); }

// Starts a discovery in remote mode at level 0, 1 or 2, and not while another is running. Returns
// 0 once the first request is on its way; the outcome follows through the state and, if enabled,
// an event.
int32_t ptNatDiscoveryStart(uint8_t level, uint32_t server, uint16_t port) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!ptIsRemoteMode() || level >= 3) return -1;
    if (g_nat.state != kNatIdle && g_nat.state != kNatDone && g_nat.state != kNatFailed) return -1;
    for (uint8_t i = 0; i < kNatStages; ++i) {
      // Level 0 needs stage 0, level 1 stages 0 and 4, level 2 all of them; the rest are marked
      // skipped.
      bool todo = i == 0 || level == 2 || (level == 1 && i == 4);
      g_nat.stage[i] = todo ? kNatStageToDo : kNatStageSkipped;
    }
    g_nat.level = level;
    g_nat.index = 0;
    // Set before the request is sent, since an answer is ignored and no timer is started unless
    // the stage is running.
    g_nat.stage[0] = kNatRunning;
    g_nat.state = kNatRunning;
    g_nat.error = 0;
  }
  // Called without g_lock, which ptNatSendRequest takes itself.
  if (ptNatSendRequest(server, port, 0, 0, 0, 0) == 0) return 0;
  std::lock_guard<std::mutex> guard(g_lock);
  // The caller learns of this failure from the return value, so no event is made; the earlier
  // mapped address also stays, which fail_locked would have cleared.
  g_nat.stage[0] = kNatStageError;
  g_nat.index = kNatStageNone;
  g_nat.state = kNatFailed;
  return -1;
}

uint32_t ptNatGetState() {
  if (!ptIsRemoteMode()) return kNatOff;
  std::lock_guard<std::mutex> guard(g_lock);
  return g_nat.state;
}

namespace {
// The caller holds g_lock. A result stands after success and after failure alike, so a return of 0
// from the getters does not by itself mean that an address was found.
bool result_stands() { return ptIsRemoteMode() && (g_nat.state == kNatDone || g_nat.state == kNatFailed); }

// The caller holds g_lock. Null outputs are skipped, and the others are written even when the
// result is -1.
int32_t get_pair(const Addr& own, const Addr& source, uint32_t* a, uint16_t* ap, uint32_t* b, uint16_t* bp) {
  if (a) *a = own.ip;
  if (ap) *ap = own.port;
  if (b) *b = source.ip;
  if (bp) *bp = source.port;
  return result_stands() ? 0 : -1;
}
}  // namespace

int32_t ptNatGetMappedAddr(uint32_t* address, uint16_t* port) {
  std::lock_guard<std::mutex> guard(g_lock);
  // Written whether or not a result stands, so the return value has to be checked; after a failed
  // stage the address is 0.
  if (address != nullptr) *address = g_nat.mapped.ip;
  if (port != nullptr) *port = g_nat.mapped.port;
  return result_stands() ? 0 : -1;
}

uint8_t ptNatServerMapped() {
  std::lock_guard<std::mutex> guard(g_lock);
  // 0 also covers the case where no responder is known, since both addresses are then zero.
  return g_nat.responder_own != g_nat.responder_source ? 1 : 0;
}

uint8_t ptNatRequesterMapped() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_nat.requester_own != g_nat.requester_source ? 1 : 0;
}

int32_t ptNatGetRequestAddrs(uint32_t* own, uint16_t* own_port, uint32_t* source, uint16_t* source_port) {
  std::lock_guard<std::mutex> guard(g_lock);
  return get_pair(g_nat.requester_own, g_nat.requester_source, own, own_port, source, source_port);
}

int32_t ptNatGetResponseAddrs(uint32_t* own, uint16_t* own_port, uint32_t* source, uint16_t* source_port) {
  std::lock_guard<std::mutex> guard(g_lock);
  return get_pair(g_nat.responder_own, g_nat.responder_source, own, own_port, source, source_port);
}

uint8_t ptNatGetLevel() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_nat.level;
}

uint32_t ptNatGetStageState(uint8_t stage) {
  std::lock_guard<std::mutex> guard(g_lock);
  // kNatStageNone asks for the state of the whole discovery; any other number beyond the stages
  // gives 1.
  if (stage < kNatStages) return g_nat.stage[stage];
  return stage == kNatStageNone ? g_nat.state : 1;
}

uint16_t ptNatGetErrorCode() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_nat.error;
}

void ptSetRemoteModeState(uint8_t on) {
  std::lock_guard<std::mutex> guard(g_lock);
  // Setting the mode it already has changes nothing, so a running discovery or a finished result
  // is not reset to idle.
  if ((on != 0) == (ptIsRemoteMode() != 0)) return;
  g_nat.state = on ? kNatIdle : kNatOff;
  ptSetRemoteMode(on ? kStackRemoteMode : 0);
}

void ptNatSetMappedAddr(uint32_t address, uint16_t port) {
  // Replaces the address by hand without touching the discovery state, so ptNatGetMappedAddr may
  // still return -1 while the send path already uses the copy.
  std::lock_guard<std::mutex> guard(g_lock);
  set_mapped(Addr{address, port});
}

void ptNatSetAltServer(uint32_t address, uint16_t port) {
  std::lock_guard<std::mutex> guard(g_lock);
  // An address of 0 means no alternate; requests for a change of address are then answered with an
  // error.
  g_nat.alternate = Addr{address, port};
}

void ptNatSetEventsEnabled(uint8_t on) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_nat.events = on;
}

// ---- Receive side, timer and loss ----

int32_t ptPktOnNatMsg(const ptRxSlot* s) {
  // Entry for received discovery messages. While a discovery runs, an answer has to come from the
  // address the request went to, otherwise it is dropped with -1 before it can stop the timer or
  // change a stage. The lock is released before the handlers are called, because they take it
  // themselves.
  Body b;
  if (s == nullptr || !body_of(s, &b)) return -1;
  if (b.code == kNatResponse || b.code == kNatError || ptPktSubtype(s->packet[kPktClassAt]) == 4) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_nat.state == kNatRunning) {
      Addr from = source_of(s);
      // A change-port answer comes from the responder's other port.
      bool port_may_differ = g_nat.request_change & kNatChangePort;
      if (from.ip != g_nat.request_to.ip || (!port_may_differ && from.port != g_nat.request_to.port)) return -1;
    }
    // Comes after the source check, so a packet from elsewhere leaves the wait for the real answer
    // running.
    if (ptPktSubtype(s->packet[kPktClassAt]) == 4) stop_timer_locked();
  }
  switch (b.code) {
    case kNatRequest: return on_request(s, b);
    case kNatResponse: return on_response(s, b);
    case kNatError: return on_error(s, b);
    default: return -1;
  }
}

void ptNatStopTimer() {
  std::lock_guard<std::mutex> guard(g_lock);
  stop_timer_locked();
}

void ptNatRequestTimeout(int32_t handle, uint32_t id, uint32_t) {
  Event ev;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Only the handle of this very timer is cleared; a newer timer may have been stored since, and
    // its handle is still needed to stop it.
    if (g_nat.timer == handle) g_nat.timer = kTimerNone;
    // A timer set for stage 0 of level 1 has id 0x10000; once stage 4 runs, the expected id is
    // 0x10004 and the late call does nothing.
    if (id != ((static_cast<uint32_t>(g_nat.level) << 16) | g_nat.index)) return;  // stale
    if (!stage_running_locked()) return;
    if (g_nat.index == 0) {
      // Without an answer to stage 0 there is no mapped address, so the whole discovery fails.
      ev = fail_locked(kNatStageNoAnswer, PROT_TX, kEventLost);
    } else if (g_nat.level == 1 && g_nat.index == 4) {
      g_nat.stage[4] = kNatStageNoAnswer;  // the mapped address of stage 0 stands
      g_nat.index = kNatStageNone;
      g_nat.state = kNatDone;
      ev = event_of(PROT_TX, kEventLost);
    }
  }
  send_event(ev);
}

// Called when the request itself is given up as lost. It ends the stage as a timeout does, but
// marks stage 4 with an error instead of no answer; the discovery still counts as done with the
// address from stage 0.
void ptNatOnRequestLost() {
  Event ev;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Stopped first, so that the same request is not also reported by the timer.
    stop_timer_locked();
    if (!stage_running_locked()) return;
    if (g_nat.index == 0) {
      ev = fail_locked(kNatStageNoAnswer, PROT_TX, kEventLost);
    } else if (g_nat.level == 1 && g_nat.index == 4) {
      g_nat.stage[4] = kNatStageError;
      g_nat.index = kNatStageNone;
      g_nat.state = kNatDone;
      ev = event_of(PROT_TX, kEventLost);
    }
  }
  send_event(ev);
}

void ptNatSetReachAddr(uint32_t address) { g_reach = address; }
uint32_t ptNatGetReachAddr() { return g_reach; }
// Reads the atomic copy without g_lock, so the send path does not wait for a discovery step in
// progress.
uint32_t ptNatGetMappedIp() { return g_mapped_ip; }
