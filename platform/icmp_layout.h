// The ICMP echo request and reply, 8 bytes of header and the data behind; multi-byte
// fields big-endian:
//   0  u8   type (8 request, 0 reply)
//   1  u8   code (0)
//   2  u16  checksum (RFC 1071 over the whole message with this field 0)
//   4  u16  identifier
//   6  u16  sequence number
//   8       data, returned unchanged by the reply
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byteorder.h"

constexpr size_t kIcmpType = 0, kIcmpCode = 1, kIcmpCheck = 2, kIcmpId = 4, kIcmpSeq = 6, kIcmpData = 8;
constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpEchoRequest = 8;

struct IcmpEcho {
  uint8_t type;
  uint16_t checksum;
  uint16_t id;
  uint16_t seq;
};

// The echo header, code 0.
inline void icmp_echo_encode(uint8_t* icmp, const IcmpEcho& e) {
  icmp[kIcmpType] = e.type;
  icmp[kIcmpCode] = 0;
  put_be16(icmp + kIcmpCheck, e.checksum);
  put_be16(icmp + kIcmpId, e.id);
  put_be16(icmp + kIcmpSeq, e.seq);
}

inline void icmp_set_checksum(uint8_t* icmp, uint16_t checksum) { put_be16(icmp + kIcmpCheck, checksum); }

inline IcmpEcho icmp_echo_decode(const uint8_t* icmp) {
  return IcmpEcho{icmp[kIcmpType], get_be16(icmp + kIcmpCheck), get_be16(icmp + kIcmpId), get_be16(icmp + kIcmpSeq)};
}
