// Byte operations of the network library and the frames it builds and recognises.
// The frames' layouts stand in their own headers (eth_layout.h, ipv4_layout.h,
// udp_layout.h, arp_layout.h, icmp_layout.h); the offered byte operations wrap
// platform/byteorder.h.
#include <cstring>

#include "platform/arp_layout.h"
#include "platform/byteorder.h"
#include "platform/eth_layout.h"
#include "platform/icmp_layout.h"
#include "platform/ipv4_layout.h"
#include "platform/netlib.h"
#include "platform/udp_layout.h"

namespace {

// Adds the bytes as big-endian 16-bit words on top of `sum` without folding, so one call's result
// can start the next, as net_udp_checksum does. A piece that another follows must have an even
// length, or the words after it would be out of step.
uint32_t sum_words(const uint8_t* data, size_t length, uint32_t sum) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += get_be16(data + i);
  // An odd last byte counts as the high half of a word whose low half is zero: 01 02 03 adds
  // 0x0102 and 0x0300.
  if (length % 2) sum += static_cast<uint32_t>(data[length - 1] << 8);
  return sum;
}

// Adds the carries above bit 15 back in until none are left, then inverts. One pass may not be
// enough: 0x1FFFF gives 0x10000, then 0x0001, and the result is 0xFFFE.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The IPv4 header for `payload` bytes behind it, checksum included.
void put_ip(uint8_t* ip, const NetIpHead& head, uint8_t protocol, size_t payload) {
  Ipv4Header h{};
  h.tos = head.tos;
  h.length = static_cast<uint16_t>(kIpHeader + payload);
  h.id = head.id;
  h.ttl = head.ttl;
  h.protocol = protocol;
  h.src = head.src_ip;
  h.dst = head.dst_ip;
  ipv4_header_encode(ip, h);
  // The checksum covers the encoded header, so it goes in last; a field changed after this step
  // would make it wrong.
  put_be16(ip + kIpCheck, net_checksum(ip, kIpHeader / 2));
}

}  // namespace

void net_fill(void* dst, uint8_t value, size_t n) { std::memset(dst, value, n); }

// memmove lets the two ranges overlap.
void net_copy(void* dst, const void* src, size_t n) { std::memmove(dst, src, n); }

// Copies at most size - 1 characters and ends them with a NUL: "abcdef" into 4 bytes leaves "abc"
// and returns 3. A size of 0 writes nothing, not even the NUL.
size_t net_strcpy(char* dst, const char* src, size_t size) {
  if (size == 0) return 0;
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return n;
}

void net_put_be32(uint8_t* p, size_t offset, uint32_t value) { put_be32(p + offset, value); }

void net_put_be16(uint8_t* p, size_t offset, uint16_t value) { put_be16(p + offset, value); }

uint32_t net_get_be32(const uint8_t* p, size_t offset) { return get_be32(p + offset); }

uint16_t net_get_be16(const uint8_t* p, size_t offset) { return get_be16(p + offset); }

uint32_t net_swap32(uint32_t value) { return swap32(value); }

uint16_t net_swap16(uint16_t value) { return swap16(value); }

// Counts in 16-bit words, not bytes.
uint16_t net_checksum(const uint8_t* data, size_t words) { return fold(sum_words(data, words * 2, 0)); }

// The sum of the pseudo header starts the sum of the datagram, so the addresses are covered too.
// To produce a checksum, the field in `udp` must be zero when this runs.
uint16_t net_udp_checksum(uint32_t source, uint32_t destination, const uint8_t* udp, size_t length) {
  uint8_t pseudo[kUdpPseudoHeader];
  udp_pseudo_header_encode(pseudo, source, destination, static_cast<uint16_t>(length));
  return fold(sum_words(udp, length, sum_words(pseudo, sizeof pseudo, 0)));
}

uint32_t net_broadcast_addr(uint32_t address, uint32_t mask) {
  if (mask == 0) return 0xFFFFFFFF;
  // Isolates the lowest set bit of the mask; one less than it sets the host bits. For 0xFFFFFF00
  // it is 0x100, which gives 0xFF.
  uint32_t lowest = mask & (~mask + 1);
  return (address & mask) | (lowest - 1);
}

long elapsed_ms(const struct timeval* start, const struct timeval* end) {
  // The microsecond part may be negative and then corrects the seconds: from 1.9 s to 2.1 s is
  // 1000 - 800 = 200 ms.
  return (end->tv_sec - start->tv_sec) * 1000L + (end->tv_usec - start->tv_usec) / 1000L;
}

// Links the node itself, without a copy, by walking the link pointers, so an empty list needs no
// special case. The node must not be in the list already: its `next` is cleared first, and it
// would end up pointing to itself.
void net_list_append(NetListNode** head, NetListNode* node) {
  node->next = nullptr;
  while (*head != nullptr) head = &(*head)->next;
  *head = node;
}

NetListNode* net_list_find(NetListNode* head, uint32_t key) {
  while (head != nullptr && head->key != key) head = head->next;
  return head;
}

// Builds the frame from the inside out, since the UDP checksum needs the payload in place. `frame`
// must have room for the three headers and the payload. A payload that is too long returns 0 and
// leaves the frame untouched.
size_t net_build_udp_frame(uint8_t* frame, const NetIpHead& ip, uint16_t src_port, uint16_t dst_port,
                           const void* payload, size_t length) {
  if (length > kUdpPayloadMax) return 0;
  uint8_t* udp = frame + kEthHeader + kIpHeader;
  size_t udp_length = kUdpHeader + length;
  std::memcpy(udp + kUdpHeader, payload, length);
  udp_header_encode(udp, src_port, dst_port, static_cast<uint16_t>(udp_length), 0);
  uint16_t check = net_udp_checksum(ip.src_ip, ip.dst_ip, udp, udp_length);
  // A zero in the UDP checksum field means that none was computed, so a computed zero is sent as
  // its ones' complement equal, 0xFFFF.
  udp_set_checksum(udp, check == 0 ? 0xFFFF : check);
  put_ip(frame + kEthHeader, ip, kProtoUdp, udp_length);
  eth_header_encode(frame, ip.dst_mac, ip.src_mac, kEthTypeIp);
  return kEthHeader + kIpHeader + udp_length;
}

size_t net_build_ping_frame(uint8_t* frame, const NetIpHead& ip, uint16_t sequence) {
  uint8_t* icmp = frame + kEthHeader + kIpHeader;
  size_t icmp_length = kIcmpData + kPingPayload;
  icmp_echo_encode(icmp, IcmpEcho{kIcmpEchoRequest, 0, kPingIdentifier, sequence});
  // The data runs from 'a' to 'w' and starts over after 23 bytes.
  for (size_t i = 0; i < kPingPayload; ++i) icmp[kIcmpData + i] = static_cast<uint8_t>('a' + i % 23);
  icmp_set_checksum(icmp, net_checksum(icmp, icmp_length / 2));
  // The caller's head is const, so a copy carries the sequence number as the IP identifier.
  NetIpHead head = ip;
  head.id = sequence;
  put_ip(frame + kEthHeader, head, kProtoIcmp, icmp_length);
  eth_header_encode(frame, ip.dst_mac, ip.src_mac, kEthTypeIp);
  return kEthHeader + kIpHeader + icmp_length;
}

size_t net_build_arp_request(uint8_t* frame, const uint8_t own_mac[6], uint32_t own_ip, uint32_t target) {
  // Clearing the whole frame first leaves zeros in the bytes that neither the header nor the body
  // fills.
  std::memset(frame, 0, kArpFrame);
  eth_header_encode(frame, kBroadcastMac, own_mac, kEthTypeArp);
  arp_body_encode(frame + kEthHeader, kArpOpRequest, own_mac, own_ip, kBroadcastMac, target);
  return kArpFrame;
}

ArpReplyKind net_arp_reply_kind(const uint8_t* frame, size_t length, uint32_t target, uint32_t own_ip,
                                bool no_proxy, uint8_t mac[6]) {
  if (length < kEthHeader + kArpBody || eth_type(frame) != kEthTypeArp) return kArpNotOurs;
  ArpBody arp = arp_body_decode(frame + kEthHeader);
  if (arp.op != kArpOpReply || arp.htype != kArpHwEthernet || arp.hlen != 6 || arp.plen != 4) return kArpNotOurs;
  // Tested before the target, so that a station answering with our own address is reported
  // whichever address was asked for.
  if (arp.spa == own_ip) return kArpClaimsOwnAddress;
  if (arp.spa != target || arp.tpa != own_ip) return kArpNotOurs;
  // With `no_proxy`, the sender named in the ARP body must also be the station that sent the
  // frame. `mac` is written only when the answer passes.
  if (no_proxy && std::memcmp(arp.sha, eth_src(frame), 6) != 0) return kArpNotOurs;
  std::memcpy(mac, arp.sha, 6);
  return kArpAnswer;
}

bool net_is_ping_reply(const uint8_t* frame, size_t length, const uint8_t own_mac[6],
                       const uint8_t target_mac[6], uint32_t target, uint16_t sequence) {
  // Makes sure that the shortest possible headers are there before any field is read. The IP
  // header states its own length, so the test below checks the frame again with that length before
  // the echo is decoded.
  if (length < kEthHeader + kIpHeader + kIcmpData) return false;
  const uint8_t* ip = frame + kEthHeader;
  size_t ip_header = ipv4_header_length(ip);
  if (std::memcmp(eth_dst(frame), own_mac, 6) != 0 || std::memcmp(eth_src(frame), target_mac, 6) != 0 ||
      eth_type(frame) != kEthTypeIp || ipv4_protocol(ip) != kProtoIcmp || ipv4_src(ip) != target ||
      ip_header < kIpHeader || length < kEthHeader + ip_header + kIcmpData)
    return false;
  IcmpEcho echo = icmp_echo_decode(ip + ip_header);
  return echo.type == kIcmpEchoReply && echo.id == kPingIdentifier && echo.seq == sequence;
}
