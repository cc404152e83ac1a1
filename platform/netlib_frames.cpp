// Byte operations of the network library and the frames it builds and recognises.
// Every field goes through the explicit big-endian store and load of
// platform/byteorder.h, which the library's offered byte operations wrap.
#include <cstring>

#include "platform/byteorder.h"
#include "platform/netlib.h"

namespace {

constexpr uint16_t kEthTypeIp = 0x0800;
constexpr uint16_t kEthTypeArp = 0x0806;
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoUdp = 17;
constexpr size_t kArpBody = 28;
constexpr uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Ethernet header offsets.
constexpr size_t kEthDst = 0, kEthSrc = 6, kEthType = 12;
// IPv4 header offsets, from the start of the IP header.
constexpr size_t kIpTos = 1, kIpLength = 2, kIpId = 4, kIpTtl = 8, kIpProto = 9, kIpCheck = 10,
                 kIpSrc = 12, kIpDst = 16;
// ARP body offsets, from the start of the ARP body.
constexpr size_t kArpHtype = 0, kArpPtype = 2, kArpHlen = 4, kArpPlen = 5, kArpOp = 6, kArpSha = 8,
                 kArpSpa = 14, kArpTha = 18, kArpTpa = 24;
// ICMP offsets, from the start of the ICMP message.
constexpr size_t kIcmpType = 0, kIcmpCheck = 2, kIcmpId = 4, kIcmpSeq = 6, kIcmpData = 8;

uint32_t sum_words(const uint8_t* data, size_t length, uint32_t sum) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2) sum += static_cast<uint32_t>(data[length - 1] << 8);
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put_eth(uint8_t* frame, const uint8_t* dst, const uint8_t* src, uint16_t type) {
  std::memcpy(frame + kEthDst, dst, 6);
  std::memcpy(frame + kEthSrc, src, 6);
  put_be16(frame + kEthType, type);
}

// The IPv4 header for `payload` bytes behind it, checksum included.
void put_ip(uint8_t* ip, const NetIpHead& head, uint8_t protocol, size_t payload) {
  std::memset(ip, 0, kIpHeader);
  ip[0] = 0x45;
  ip[kIpTos] = head.tos;
  put_be16(ip + kIpLength, static_cast<uint16_t>(kIpHeader + payload));
  put_be16(ip + kIpId, head.id);
  ip[kIpTtl] = head.ttl;
  ip[kIpProto] = protocol;
  put_be32(ip + kIpSrc, head.src_ip);
  put_be32(ip + kIpDst, head.dst_ip);
  put_be16(ip + kIpCheck, net_checksum(ip, kIpHeader / 2));
}

}  // namespace

void net_fill(void* dst, uint8_t value, size_t n) { std::memset(dst, value, n); }

void net_copy(void* dst, const void* src, size_t n) { std::memmove(dst, src, n); }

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

uint16_t net_checksum(const uint8_t* data, size_t words) { return fold(sum_words(data, words * 2, 0)); }

uint16_t net_udp_checksum(uint32_t source, uint32_t destination, const uint8_t* udp, size_t length) {
  uint8_t pseudo[12];
  put_be32(pseudo, source);
  put_be32(pseudo + 4, destination);
  pseudo[8] = 0;
  pseudo[9] = kProtoUdp;
  put_be16(pseudo + 10, static_cast<uint16_t>(length));
  return fold(sum_words(udp, length, sum_words(pseudo, sizeof pseudo, 0)));
}

uint32_t net_broadcast_addr(uint32_t address, uint32_t mask) {
  if (mask == 0) return 0xFFFFFFFF;
  uint32_t lowest = mask & (~mask + 1);
  return (address & mask) | (lowest - 1);
}

long elapsed_ms(const struct timeval* start, const struct timeval* end) {
  return (end->tv_sec - start->tv_sec) * 1000L + (end->tv_usec - start->tv_usec) / 1000L;
}

void net_list_append(NetListNode** head, NetListNode* node) {
  node->next = nullptr;
  while (*head != nullptr) head = &(*head)->next;
  *head = node;
}

NetListNode* net_list_find(NetListNode* head, uint32_t key) {
  while (head != nullptr && head->key != key) head = head->next;
  return head;
}

size_t net_build_udp_frame(uint8_t* frame, const NetIpHead& ip, uint16_t src_port, uint16_t dst_port,
                           const void* payload, size_t length) {
  if (length > kUdpPayloadMax) return 0;
  uint8_t* udp = frame + kEthHeader + kIpHeader;
  size_t udp_length = kUdpHeader + length;
  std::memcpy(udp + kUdpHeader, payload, length);
  put_be16(udp, src_port);
  put_be16(udp + 2, dst_port);
  put_be16(udp + 4, static_cast<uint16_t>(udp_length));
  put_be16(udp + 6, 0);
  uint16_t check = net_udp_checksum(ip.src_ip, ip.dst_ip, udp, udp_length);
  put_be16(udp + 6, check == 0 ? 0xFFFF : check);
  put_ip(frame + kEthHeader, ip, kProtoUdp, udp_length);
  put_eth(frame, ip.dst_mac, ip.src_mac, kEthTypeIp);
  return kEthHeader + kIpHeader + udp_length;
}

size_t net_build_ping_frame(uint8_t* frame, const NetIpHead& ip, uint16_t sequence) {
  uint8_t* icmp = frame + kEthHeader + kIpHeader;
  size_t icmp_length = kIcmpData + kPingPayload;
  std::memset(icmp, 0, kIcmpData);
  icmp[kIcmpType] = 8;
  put_be16(icmp + kIcmpId, kPingIdentifier);
  put_be16(icmp + kIcmpSeq, sequence);
  for (size_t i = 0; i < kPingPayload; ++i) icmp[kIcmpData + i] = static_cast<uint8_t>('a' + i % 23);
  put_be16(icmp + kIcmpCheck, net_checksum(icmp, icmp_length / 2));
  NetIpHead head = ip;
  head.id = sequence;
  put_ip(frame + kEthHeader, head, kProtoIcmp, icmp_length);
  put_eth(frame, ip.dst_mac, ip.src_mac, kEthTypeIp);
  return kEthHeader + kIpHeader + icmp_length;
}

size_t net_build_arp_request(uint8_t* frame, const uint8_t own_mac[6], uint32_t own_ip, uint32_t target) {
  std::memset(frame, 0, kArpFrame);
  put_eth(frame, kBroadcastMac, own_mac, kEthTypeArp);
  uint8_t* arp = frame + kEthHeader;
  put_be16(arp + kArpHtype, 1);
  put_be16(arp + kArpPtype, kEthTypeIp);
  arp[kArpHlen] = 6;
  arp[kArpPlen] = 4;
  put_be16(arp + kArpOp, 1);
  std::memcpy(arp + kArpSha, own_mac, 6);
  put_be32(arp + kArpSpa, own_ip);
  std::memcpy(arp + kArpTha, kBroadcastMac, 6);
  put_be32(arp + kArpTpa, target);
  return kArpFrame;
}

ArpReplyKind net_arp_reply_kind(const uint8_t* frame, size_t length, uint32_t target, uint32_t own_ip,
                                bool no_proxy, uint8_t mac[6]) {
  if (length < kEthHeader + kArpBody || get_be16(frame + kEthType) != kEthTypeArp) return kArpNotOurs;
  const uint8_t* arp = frame + kEthHeader;
  if (get_be16(arp + kArpOp) != 2 || get_be16(arp + kArpHtype) != 1 || arp[kArpHlen] != 6 ||
      arp[kArpPlen] != 4)
    return kArpNotOurs;
  uint32_t sender = get_be32(arp + kArpSpa);
  if (sender == own_ip) return kArpClaimsOwnAddress;
  if (sender != target || get_be32(arp + kArpTpa) != own_ip) return kArpNotOurs;
  if (no_proxy && std::memcmp(arp + kArpSha, frame + kEthSrc, 6) != 0) return kArpNotOurs;
  std::memcpy(mac, arp + kArpSha, 6);
  return kArpAnswer;
}

bool net_is_ping_reply(const uint8_t* frame, size_t length, const uint8_t own_mac[6],
                       const uint8_t target_mac[6], uint32_t target, uint16_t sequence) {
  if (length < kEthHeader + kIpHeader + kIcmpData) return false;
  const uint8_t* ip = frame + kEthHeader;
  size_t ip_header = static_cast<size_t>(ip[0] & 0x0F) * 4;
  if (std::memcmp(frame + kEthDst, own_mac, 6) != 0 || std::memcmp(frame + kEthSrc, target_mac, 6) != 0 ||
      get_be16(frame + kEthType) != kEthTypeIp || ip[kIpProto] != kProtoIcmp ||
      get_be32(ip + kIpSrc) != target || ip_header < kIpHeader ||
      length < kEthHeader + ip_header + kIcmpData)
    return false;
  const uint8_t* icmp = ip + ip_header;
  return icmp[kIcmpType] == 0 && get_be16(icmp + kIcmpId) == kPingIdentifier &&
         get_be16(icmp + kIcmpSeq) == sequence;
}
