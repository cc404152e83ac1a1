// The ARP body for IPv4 over Ethernet, 28 bytes behind the Ethernet header (EtherType
// 0x0806); multi-byte fields big-endian:
//   0  u16    hardware type (1 Ethernet)
//   2  u16    protocol type (0x0800 IPv4)
//   4  u8     hardware address length (6)
//   5  u8     protocol address length (4)
//   6  u16    operation (1 request, 2 reply)
//   8  u8[6]  sender MAC
//  14  u32    sender address
//  18  u8[6]  target MAC
//  24  u32    target address
// A request frame is padded with zeros to the smallest Ethernet frame, 60 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/byteorder.h"
#include "platform/eth_layout.h"

constexpr size_t kArpBody = 28;
constexpr size_t kArpFrame = kEthFrameMin;
constexpr size_t kArpHtype = 0, kArpPtype = 2, kArpHlen = 4, kArpPlen = 5, kArpOp = 6, kArpSha = 8,
                 kArpSpa = 14, kArpTha = 18, kArpTpa = 24;
constexpr uint16_t kArpHwEthernet = 1;
constexpr uint16_t kArpOpRequest = 1;
constexpr uint16_t kArpOpReply = 2;

struct ArpBody {
  uint16_t htype;
  uint16_t ptype;
  uint8_t hlen;
  uint8_t plen;
  uint16_t op;
  uint8_t sha[6];
  uint32_t spa;    // addresses in host order
  uint8_t tha[6];
  uint32_t tpa;
};

// An IPv4-over-Ethernet body of operation `op`.
inline void arp_body_encode(uint8_t* arp, uint16_t op, const uint8_t sha[6], uint32_t spa, const uint8_t tha[6],
                            uint32_t tpa) {
  put_be16(arp + kArpHtype, kArpHwEthernet);
  put_be16(arp + kArpPtype, kEthTypeIp);
  arp[kArpHlen] = 6;
  arp[kArpPlen] = 4;
  put_be16(arp + kArpOp, op);
  std::memcpy(arp + kArpSha, sha, 6);
  put_be32(arp + kArpSpa, spa);
  std::memcpy(arp + kArpTha, tha, 6);
  put_be32(arp + kArpTpa, tpa);
}

inline ArpBody arp_body_decode(const uint8_t* arp) {
  ArpBody b{};
  b.htype = get_be16(arp + kArpHtype);
  b.ptype = get_be16(arp + kArpPtype);
  b.hlen = arp[kArpHlen];
  b.plen = arp[kArpPlen];
  b.op = get_be16(arp + kArpOp);
  std::memcpy(b.sha, arp + kArpSha, 6);
  b.spa = get_be32(arp + kArpSpa);
  std::memcpy(b.tha, arp + kArpTha, 6);
  b.tpa = get_be32(arp + kArpTpa);
  return b;
}
