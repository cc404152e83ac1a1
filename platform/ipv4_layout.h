// The IPv4 header without options, 20 bytes; multi-byte fields big-endian:
//   0  u8   version (4) in bits 4 to 7, header length in 32-bit words in bits 0 to 3
//   1  u8   type of service
//   2  u16  total length: header and payload
//   4  u16  identification
//   6  u16  flags and fragment offset
//   8  u8   time to live
//   9  u8   protocol of the payload
//  10  u16  header checksum (RFC 1071 over the header with this field 0)
//  12  u32  source address
//  16  u32  destination address
// A received header may be longer (options): its length stands in byte 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/byteorder.h"

constexpr size_t kIpHeader = 20;
constexpr size_t kIpVersionLength = 0, kIpTos = 1, kIpLength = 2, kIpId = 4, kIpFragment = 6, kIpTtl = 8,
                 kIpProto = 9, kIpCheck = 10, kIpSrc = 12, kIpDst = 16;
constexpr uint8_t kIpVersion4Plain = 0x45;  // version 4, five words: no options

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoUdp = 17;

struct Ipv4Header {
  uint8_t tos;
  uint16_t length;    // total length
  uint16_t id;
  uint8_t ttl;
  uint8_t protocol;
  uint16_t checksum;
  uint32_t src;       // addresses in host order
  uint32_t dst;
};

// A header without options, flags and fragment offset 0.
inline void ipv4_header_encode(uint8_t* ip, const Ipv4Header& h) {
  std::memset(ip, 0, kIpHeader);
  ip[kIpVersionLength] = kIpVersion4Plain;
  ip[kIpTos] = h.tos;
  put_be16(ip + kIpLength, h.length);
  put_be16(ip + kIpId, h.id);
  ip[kIpTtl] = h.ttl;
  ip[kIpProto] = h.protocol;
  put_be16(ip + kIpCheck, h.checksum);
  put_be32(ip + kIpSrc, h.src);
  put_be32(ip + kIpDst, h.dst);
}

inline size_t ipv4_header_length(const uint8_t* ip) { return static_cast<size_t>(ip[kIpVersionLength] & 0x0F) * 4; }
inline uint8_t ipv4_protocol(const uint8_t* ip) { return ip[kIpProto]; }
inline uint32_t ipv4_src(const uint8_t* ip) { return get_be32(ip + kIpSrc); }
inline uint32_t ipv4_dst(const uint8_t* ip) { return get_be32(ip + kIpDst); }
