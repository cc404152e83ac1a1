// Node registration: the one registration this board holds, the answers to other
// nodes' requests and the hand-over of answers addressed to this board. Receive thread.
#include "link/stack/ptreg.h"

#include <arpa/inet.h>
#include <cstring>

#include "link/stack/ptopt.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptrx.h"
#include "link/stack/ptstack.h"
#include "link/stack/pttlv.h"
#include "link/stack/pttx.h"
#include "link/stack/ptwire.h"
#include "platform/byteorder.h"

namespace {

// Parses a received registration body into a Request and sends requests and answers down separate
// paths. Requests are answered from or applied to the single record `g_reg`, or passed to the
// application while its link flag is set; answers only go to the application. Outgoing bodies are
// built by ptBuildRegisterMsg and leave through ptSendRegisterMsg. An answer that quotes the
// record has to be built after a register has stored the peer and before a release or unregister
// clears it. The small element helpers and the accessors of the record close the file.
constexpr uint8_t kVersionMajor = 1;
constexpr uint8_t kVersionMinor = 1;
constexpr uint8_t kNodeByte = kNodeBoard;  // the node byte of the link header's source node
// The counter wraps from here to 1, so it never yields 0, the sequence that means no registration.
constexpr uint16_t kSeqCounterLast = 65520;
// The values total 26 bytes; with seven 2-byte element headers the identity part of a body takes
// 40.
constexpr uint8_t kIdentityLength[7] = {2, 2, 6, 4, 2, 6, 4};  // tags 49 to 55
// A built body needs 45 bytes: kind and code 2, identity 40, tail 3.
constexpr size_t kBodyMax = 64;

// A nonzero `seq` alone marks the record as held; the peer fields may keep old values while it is
// 0. `link_flag` and `counter` belong to the board rather than the peer and outlive a release.
struct Registration {
  uint16_t seq = 0;        // 0: none held
  uint16_t node = 0;       // the peer's node word
  uint8_t mac[6] = {};
  uint32_t ip = 0;
  uint8_t link_flag = 0;
  uint16_t counter = 1;
};

Registration g_reg;

bool is_request(uint8_t code) {
  return code == kRegDiscover || code == kRegRegister || code == kRegRelease || code == kRegUnregister ||
         code == kRegQuery || code == kRegApp;
}

bool is_answer(uint8_t code) {
  return code == kRegDiscoverAns || code == kRegRegisterAns || code == kRegReleaseAns ||
         code == kRegUnregisterAns || code == kRegQueryAns || code == kRegAppAns;
}

// Expects host order: the top four bits 1110 cover 0xE0000000 to 0xEFFFFFFF, the IPv4 multicast
// range.
bool is_group(uint32_t address) { return (address >> 28) == 0xE; }

// The loose test of a node word: zero, the own word, or a wildcard match.
bool node_matches_loosely(uint16_t word) {
  if (word == 0 || word == ptGetVersionWord()) return true;
  // Splits the word as ptGetVersionWord packs it. A zero field matches anything; a nonzero version
  // field matches when it shares a bit with the board's value. 0x0D00 has major 3 and minor 1 and
  // passes (3 & 1 = 1), while 0x0900 has major 2 and fails (2 & 1 = 0).
  uint8_t low = word & 0xFF, high = word >> 8;
  uint8_t major_field = (high >> 2) & 7, minor_field = high & 3;
  return (low == 0 || low == kNodeByte) && (major_field == 0 || (major_field & kVersionMajor)) &&
         (minor_field == 0 || (minor_field & kVersionMinor));
}

// All three target elements must be present even in the loose test, where zero values are
// accepted: a missing element is not a wildcard.
bool target_is_me(const PtRegIdentity& id, bool strict) {
  if (!id.have[1] || !id.have[2] || !id.have[3]) return false;
  static const uint8_t kZeroMac[6] = {};
  bool own_mac = std::memcmp(id.target_mac, ptLocalMac(), 6) == 0;
  if (strict) return id.target_ip == ptLocalIp() && own_mac && id.target_node == ptGetVersionWord();
  return (id.target_ip == 0 || id.target_ip == ptLocalIp()) &&
         (own_mac || std::memcmp(id.target_mac, kZeroMac, 6) == 0) && node_matches_loosely(id.target_node);
}

struct Request {
  uint8_t code;
  PtRegIdentity id;
  uint8_t tail;  // the request's element 17 (0 when missing)
};

// Succeeds on kind and code alone, so missing identity elements show only in `have` and callers
// must check them. On false `r` is not filled in and must not be read.
bool parse(const uint8_t* payload, uint16_t n, Request* r) {
  if (n < 2 || payload[0] != kRegKind) return false;
  r->code = payload[1];
  const uint8_t* elements = payload + 2;
  int32_t length = n - 2;
  ptGetRegisterTlvs(elements, static_cast<size_t>(length), &r->id);
  // Searches the whole list from its start, not from the offset ptGetRegisterTlvs returns, so the
  // tail is found even when identity reading stopped early.
  const uint8_t* tail = ptTlvValue(elements, length, kRegTagRequestTail, 1);
  r->tail = tail != nullptr ? tail[0] : 0;
  return true;
}

// Compares sequence and IPv4 address only; a peer whose MAC or node word changed still counts as
// the same one.
bool is_current_peer(const PtRegIdentity& id) { return g_reg.seq == id.seq && g_reg.ip == id.sender_ip; }

// Leaves `link_flag` and `counter` alone, so later sequences continue instead of starting over.
void clear_registration() {
  g_reg.seq = 0;
  g_reg.node = 0;
  std::memset(g_reg.mac, 0, 6);
  g_reg.ip = 0;
}

// Answers `r` with `code`, naming the sequence and target given.
int32_t answer(const Request& r, uint8_t code, uint16_t seq, uint16_t node, const uint8_t* mac, uint32_t ip,
               bool accepted) {
  uint8_t body[kBodyMax];
  size_t n = ptBuildRegisterMsg(body, 0, code, seq, node, mac, ip, accepted ? 1 : 0);
  // The unicast destination is the sender address in the body's element 55, not the packet's
  // source address.
  if (r.tail != 0) return ptSendRegisterMsg(body, static_cast<uint16_t>(n), r.id.sender_ip, kLinkPort, 0);
  return ptSendRegisterMsg(body, static_cast<uint16_t>(n), ntohl(inet_addr(kLinkGroup)), kLinkGroupPort, 0);
}

// Quotes the record as it stands at the call, so it must run before clear_registration.
int32_t answer_stored(const Request& r, uint8_t code, bool accepted) {
  return answer(r, code, g_reg.seq, g_reg.node, g_reg.mac, g_reg.ip, accepted);
}

// Names the requester itself as target, which lets a refusal go out without touching or revealing
// the registration held.
int32_t answer_requester(const Request& r, uint8_t code, uint16_t seq, bool accepted) {
  return answer(r, code, seq, r.id.sender_node, r.id.sender_mac, r.id.sender_ip, accepted);
}

// Returns -1 without delivering when the target is not exactly this board or nobody reads
// APP_MAIN. The id tells the application whether the packet came by group or unicast.
int32_t forward(const ptRxSlot* s, uint8_t type, uint32_t id_plain, uint32_t id_group, const Request& r) {
  if (!target_is_me(r.id, true) || !ptMsgQHasReader(APP_MAIN)) return -1;
  uint32_t id = (s->packet[kPktFlagsAt] & kPktGroup) ? id_group : id_plain;
  return ptPktRxDeliver(s, type, id, s->packet + kPktHeader, ptPktRxPayloadLength(s));
}

// Discovery comes first because it alone accepts a loosely named target. The application code
// comes next, since forward makes the strict test itself; every code after that has to name this
// board exactly.
int32_t on_request(const ptRxSlot* s, const Request& r) {
  if (!r.id.complete()) return -1;  // left open: the requester repeats as it sees fit
  if (r.code == kRegDiscover) {
    if (!target_is_me(r.id, false)) return -1;
    // With nothing held, a request with sequence 0 is accepted. With sequence 7 held, sequence 0
    // is refused, and 7 is accepted only from the address held.
    bool consistent = g_reg.seq == r.id.seq && (r.id.seq == 0 || g_reg.ip == r.id.sender_ip);
    return answer_requester(r, kRegDiscoverAns, 0, consistent);
  }
  // With the link flag clear the request counts as handled (0) and is dropped without an answer.
  if (r.code == kRegApp) return g_reg.link_flag ? forward(s, 2, 20, 21, r) : 0;
  if (!target_is_me(r.id, true)) return -1;
  switch (r.code) {
    case kRegRegister:
      // A second node is refused while another holds the registration. The same peer may register
      // again, which refreshes its node word and MAC.
      if (g_reg.seq != 0 && !is_current_peer(r.id)) return answer_requester(r, kRegRegisterAns, r.id.seq, false);
      ptSetServerAddr(r.id.sender_node, r.id.sender_mac, r.id.sender_ip);
      // Must precede the answer, which reads the sequence back from the record.
      g_reg.seq = r.id.seq;
      return answer_stored(r, kRegRegisterAns, true);
    case kRegRelease: {
      if (!is_current_peer(r.id)) return answer_requester(r, kRegReleaseAns, r.id.seq, false);
      // Sent before clearing, or the answer would name sequence 0 and a zero target. The record is
      // cleared even when sending fails; the caller then gets the send result.
      int32_t rc = answer_stored(r, kRegReleaseAns, true);
      clear_registration();
      return rc;
    }
    case kRegUnregister: {
      // The application decides here; the record stays held until something else changes it.
      if (g_reg.link_flag) return forward(s, 2, 20, 21, r);
      if (!is_current_peer(r.id)) return -1;
      int32_t rc = answer_stored(r, kRegUnregisterAns, false);
      clear_registration();
      return rc;
    }
    case kRegQuery:
      if (g_reg.link_flag) return forward(s, 2, 20, 21, r);
      if (is_current_peer(r.id)) return -1;
      return answer_stored(r, kRegQueryAns, true);
    default:
      return -1;
  }
}

// Appends 40 bytes at `*n` and advances it. `v` is reused because each ptPutTlv copies its value
// at once; a NULL `target_mac` becomes zeros.
void put_identity(uint8_t* buffer, size_t* n, uint16_t seq, uint16_t target_node, const uint8_t* target_mac,
                  uint32_t target_ip) {
  uint8_t v[6];
  put_be16(v, seq);
  *n += ptPutTlv(buffer + *n, 49, 2, v);
  put_be16(v, target_node);
  *n += ptPutTlv(buffer + *n, 50, 2, v);
  *n += ptPutTlv(buffer + *n, 51, 6, target_mac);
  put_be32(v, target_ip);
  *n += ptPutTlv(buffer + *n, 52, 4, v);
  put_be16(v, ptGetVersionWord());
  *n += ptPutTlv(buffer + *n, 53, 2, v);
  *n += ptPutTlv(buffer + *n, 54, 6, ptLocalMac());
  put_be32(v, ptLocalIp());
  *n += ptPutTlv(buffer + *n, 55, 4, v);
}

// Only `request` equal to 1 selects the request code, the same test ptBuildRegisterMsg uses for
// the tail, so code and tail always agree.
size_t build_from_held(uint8_t* buffer, uint8_t request_code, uint8_t answer_code, uint16_t seq,
                       uint8_t accepted, uint8_t request) {
  return ptBuildRegisterMsg(buffer, request, request == 1 ? request_code : answer_code, seq, g_reg.node, g_reg.mac,
                            g_reg.ip, accepted);
}

}  // namespace

bool PtRegIdentity::complete() const {
  for (bool h : have)
    if (!h) return false;
  return true;
}

// Elements may come in any order, since the tag selects the field; a repeated tag overwrites the
// earlier value and uses up one of the seven rounds. A foreign tag, normally the tail, ends the
// reading and the offset points at it: 40 after a full identity.
size_t ptGetRegisterTlvs(const uint8_t* elements, size_t length, PtRegIdentity* out) {
  *out = PtRegIdentity{};
  size_t off = 0;
  for (int count = 0; count < 7 && off + 2 <= length; ++count) {
    uint8_t tag = elements[off], n = elements[off + 1];
    if (tag < kRegTagSeq || tag > kRegTagSeq + 6) break;
    if (off + 2 + n > length) break;  // runs past the body: missing, and so is what follows
    const uint8_t* v = elements + off + 2;
    int i = tag - kRegTagSeq;
    off += 2 + n;
    // Skipped only after `off` has moved on, so one element of wrong length does not hide those
    // behind it. The check also keeps the fixed-size reads below inside the value.
    if (n != kIdentityLength[i]) continue;
    out->have[i] = true;
    switch (i) {
      case 0: out->seq = get_be16(v); break;
      case 1: out->target_node = get_be16(v); break;
      case 2: std::memcpy(out->target_mac, v, 6); break;
      case 3: out->target_ip = get_be32(v); break;
      case 4: out->sender_node = get_be16(v); break;
      case 5: std::memcpy(out->sender_mac, v, 6); break;
      default: out->sender_ip = get_be32(v); break;
    }
  }
  return off;
}

// Also clears the link flag and puts the counter back to 1, so the first ptNextSeq afterwards
// gives 2.
void ptPeerIdentityInit() { g_reg = Registration{}; }

// Requests need all seven identity elements; answers only need the three target elements that
// forward checks.
int32_t ptPktOnRegisterMsg(const ptRxSlot* s) {
  Request r;
  if (s == nullptr || !parse(s->packet + kPktHeader, ptPktRxPayloadLength(s), &r)) return -1;
  if (r.code < kRegDiscover || r.code > kRegAppAns) return -1;
  if (is_request(r.code)) return on_request(s, r);
  if (is_answer(r.code)) return forward(s, 3, 28, 29, r);
  return -1;
}

int ptPktIsForMe(const uint8_t* body, uint16_t length, uint8_t strict) {
  Request r;
  if (body == nullptr || !parse(body, length, &r)) return 0;
  return target_is_me(r.id, strict != 0) ? 1 : 0;
}

// The code decides message type and id, so a code in neither list is rejected before anything is
// built. `dest` must be in host order for the group test.
int32_t ptSendRegisterMsg(const uint8_t* body, uint16_t length, uint32_t dest, uint16_t port, uint8_t from_app) {
  if (body == nullptr || length < 2 || body[0] != kRegKind) return -1;
  uint8_t code = body[1];
  bool group = is_group(dest);
  uint8_t type;
  uint32_t id;
  if (is_request(code)) {
    type = 2;
    id = group ? 26 : 25;
  } else if (is_answer(code)) {
    type = 3;
    id = group ? 34 : 33;
  } else {
    return -1;
  }
  uint8_t tlv[kAddrTlvs];
  ptPutAddrTlvs(tlv, dest, port);
  uint8_t msg[kQueueMsgMax];
  // Comes before the header because it yields the body length: both block sizes plus 12, for the
  // id (4) and two block headers of 4. Zero means the message would not fit.
  uint16_t n = ptMsgPutIdTwoBlocks(msg, id, tlv, kAddrTlvs, body, length);
  if (n == 0) return -1;
  ptMsgSetHeader(msg, from_app ? APP_MAIN : PROT_RX, type, n);
  // Only unicast packets are flagged reliable; a group has no single receiver.
  uint8_t flags = kPktElements | (group ? 0 : kPktReliable);
  return ptPktSend(msg, flags, 0);
}

// The caller provides at least 45 bytes; nothing here checks the buffer.
size_t ptBuildRegisterMsg(uint8_t* buffer, uint8_t request, uint8_t code, uint16_t seq, uint16_t target_node,
                          const uint8_t* target_mac, uint32_t target_ip, uint8_t accepted) {
  size_t n = 0;
  buffer[n++] = kRegKind;
  buffer[n++] = code;
  put_identity(buffer, &n, seq, target_node, target_mac, target_ip);
  // The value is inverted for both tails. In a request, `accepted` 1 therefore writes 0 and asks
  // for a group answer, while 0 writes 1 and asks for unicast.
  uint8_t tail = accepted == 1 ? 0 : 1;
  n += ptPutTlv(buffer + n, request == 1 ? kRegTagRequestTail : kRegTagAnswerTail, 1, &tail);
  return n;
}

size_t ptBuildRegMsg17(uint8_t* b, uint8_t accepted, uint8_t request) {
  return build_from_held(b, kRegDiscover, kRegDiscoverAns, 0, accepted, request);
}
size_t ptBuildRegMsg33(uint8_t* b, uint8_t accepted, uint8_t request) {
  return build_from_held(b, kRegRegister, kRegRegisterAns, g_reg.seq, accepted, request);
}
size_t ptBuildRegMsg34(uint8_t* b, uint8_t accepted, uint8_t request) {
  return build_from_held(b, kRegRelease, kRegReleaseAns, g_reg.seq, accepted, request);
}
size_t ptBuildRegMsg34b(uint8_t* b, uint8_t accepted, uint8_t request) { return ptBuildRegMsg34(b, accepted, request); }
size_t ptBuildRegMsg65(uint8_t* b, uint8_t accepted, uint8_t request) {
  return build_from_held(b, kRegUnregister, kRegUnregisterAns, g_reg.seq, accepted, request);
}
size_t ptBuildRegMsg66(uint8_t* b, uint8_t accepted, uint8_t request) {
  return build_from_held(b, kRegQuery, kRegQueryAns, g_reg.seq, accepted, request);
}

// Writes `length` + 2 bytes unchecked, so the buffer must have room for them.
size_t ptPutTlv(uint8_t* buffer, uint8_t tag, uint8_t length, const void* value) {
  buffer[0] = tag;
  buffer[1] = length;
  if (value != nullptr)
    std::memcpy(buffer + 2, value, length);
  else
    std::memset(buffer + 2, 0, length);
  return static_cast<size_t>(length) + 2;
}

size_t ptGetTlv(const uint8_t* element, size_t available, uint8_t* tag, uint8_t* length, void* value,
                size_t capacity) {
  if (element == nullptr || available < 2) return 0;
  uint8_t n = element[1];
  // Both limits are tested before any output is written, so a failed call leaves the outputs
  // unchanged. `capacity` applies even when `value` is NULL. An empty element returns 2, which
  // keeps 0 free for failure.
  if (available < static_cast<size_t>(n) + 2 || n > capacity) return 0;
  if (tag != nullptr) *tag = element[0];
  if (length != nullptr) *length = n;
  if (value != nullptr) std::memcpy(value, element + 2, n);
  return static_cast<size_t>(n) + 2;
}

// A tag that is found but whose value exceeds `capacity` gives -1 as well, just like a missing
// one.
int32_t ptFindTlvCopy(const uint8_t* list, int32_t length, uint8_t tag, uint8_t* value_length, void* value,
                      size_t capacity) {
  int32_t off = ptFindTlvOffset(list, length, tag);
  if (off < 0) return -1;
  if (ptGetTlv(list + off, static_cast<size_t>(length - off), nullptr, value_length, value, capacity) == 0) return -1;
  return off;
}

// Options 65 to 69 are looked for and nothing found is used.
int32_t ptScanOptionTlvs(const uint8_t* list, int32_t length) { return list == nullptr || length <= 0 ? 0 : -1; }
int32_t ptScanOptionTlvs2(const uint8_t*, int32_t, uint8_t*) { return 0; }

uint8_t ptGetVersionMajor() { return kVersionMajor; }
uint8_t ptGetVersionMinor() { return kVersionMinor; }
uint8_t ptGetConst40() { return kNodeByte; }
// Version 1.1 gives 1 << 2 | 1 = 5, the high byte of the node word.
uint8_t ptGetVersionBits() { return static_cast<uint8_t>(((kVersionMajor & 7) << 2) | (kVersionMinor & 3)); }
uint16_t ptGetVersionWord() { return static_cast<uint16_t>(ptGetVersionBits() << 8 | ptGetConst40()); }

// A nonzero value marks the registration as held, 0 as free; the peer fields are not touched.
void ptSetSeq(uint16_t seq) { g_reg.seq = seq; }
uint16_t ptGetSeq() { return g_reg.seq; }
// Steps first and then returns, so the result equals what ptGetSeqCounter reports until the next
// step.
uint16_t ptIncSeqCounter() {
  g_reg.counter = g_reg.counter >= kSeqCounterLast ? 1 : static_cast<uint16_t>(g_reg.counter + 1);
  return g_reg.counter;
}
uint16_t ptGetSeqCounter() { return g_reg.counter; }
void ptNextSeq() { g_reg.seq = ptIncSeqCounter(); }
// Stores the peer's node word, which answers built from the record carry as target (element 50);
// it is not a port number.
void ptSetServerPort(uint16_t node_word) { g_reg.node = node_word; }
uint16_t ptGetServerPort() { return g_reg.node; }
void ptSetServerMac(const uint8_t* mac) {
  if (mac != nullptr)
    std::memcpy(g_reg.mac, mac, 6);
  else
    std::memset(g_reg.mac, 0, 6);
}
void ptGetServerMac(uint8_t mac[6]) { std::memcpy(mac, g_reg.mac, 6); }
void ptSetServerIp(uint32_t address) { g_reg.ip = address; }
uint32_t ptGetServerIp() { return g_reg.ip; }
// Does not set the sequence: until ptSetSeq or ptNextSeq stores a nonzero one, the record still
// counts as free.
void ptSetServerAddr(uint16_t node_word, const uint8_t* mac, uint32_t address) {
  ptSetServerPort(node_word);
  ptSetServerMac(mac);
  ptSetServerIp(address);
}
// Each output may be NULL when the caller does not need it.
void ptGetServerAddr(uint16_t* node_word, uint8_t mac[6], uint32_t* address) {
  if (node_word != nullptr) *node_word = g_reg.node;
  if (mac != nullptr) std::memcpy(mac, g_reg.mac, 6);
  if (address != nullptr) *address = g_reg.ip;
}
// Any nonzero value sends unregister, query and application requests to APP_MAIN instead of having
// them handled here.
void ptSetLinkFlag(uint8_t on) { g_reg.link_flag = on; }
uint8_t ptGetLinkFlag() { return g_reg.link_flag; }
