// The UDP header, 8 bytes, and the pseudo-header its checksum covers, 12 bytes;
// multi-byte fields big-endian:
//   0  u16  source port
//   2  u16  destination port
//   4  u16  length: header and payload
//   6  u16  checksum over the pseudo-header, the header (this field 0) and the payload,
//           an odd last byte padded with zero; 0 means none, so a computed 0 is sent as
//           0xFFFF
// Pseudo-header:
//   0  u32  source address
//   4  u32  destination address
//   8  u8   0
//   9  u8   protocol (17)
//  10  u16  UDP length
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byteorder.h"
#include "platform/ipv4_layout.h"

constexpr size_t kUdpHeader = 8;
constexpr size_t kUdpSrcPort = 0, kUdpDstPort = 2, kUdpLength = 4, kUdpCheck = 6;
constexpr size_t kUdpPseudoHeader = 12;

inline void udp_header_encode(uint8_t* udp, uint16_t src_port, uint16_t dst_port, uint16_t length,
                              uint16_t checksum) {
  put_be16(udp + kUdpSrcPort, src_port);
  put_be16(udp + kUdpDstPort, dst_port);
  put_be16(udp + kUdpLength, length);
  put_be16(udp + kUdpCheck, checksum);
}

inline void udp_set_checksum(uint8_t* udp, uint16_t checksum) { put_be16(udp + kUdpCheck, checksum); }

// Addresses in host order.
inline void udp_pseudo_header_encode(uint8_t pseudo[kUdpPseudoHeader], uint32_t src, uint32_t dst, uint16_t length) {
  put_be32(pseudo, src);
  put_be32(pseudo + 4, dst);
  pseudo[8] = 0;
  pseudo[9] = kProtoUdp;
  put_be16(pseudo + 10, length);
}
