// The link packet on the wire: one UDP datagram of a 14-byte header and at most 1006
// payload bytes, all multi-byte fields big-endian.
//   0  u8   version (18 in every packet this board sends)
//   1  u8   source node: bits 4 to 6 node type, bits 0 to 3 number, bit 7 ignored
//   2  u8   class (bits 4 to 7) and subtype (bits 0 to 3)
//   3  u8   flags (kPkt...)
//   4  u16  payload length
//   6  u16  sequence
//   8  u16  acknowledged sequence (0xFFFF when nothing is acknowledged)
//  10  u16  checksum (ptPacketChecksum)
//  12  u16  authentication code (ptPacketAuthCode)
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byteorder.h"

constexpr size_t kPktHeader = 14;
constexpr size_t kPktVersionAt = 0;
constexpr size_t kPktNodeAt = 1;
constexpr size_t kPktClassAt = 2;
constexpr size_t kPktFlagsAt = 3;
constexpr size_t kPktLengthAt = 4;
constexpr size_t kPktSeqAt = 6;
constexpr size_t kPktAckAt = 8;
constexpr size_t kPktChecksumAt = 10;
constexpr size_t kPktAuthAt = 12;

// Flags.
constexpr uint8_t kPktAck = 0x01;        // acknowledgement (class 1)
constexpr uint8_t kPktNack = 0x02;       // negative acknowledgement (class 1)
constexpr uint8_t kPktReliable = 0x04;   // acknowledged, kept and resent by the sender
constexpr uint8_t kPktGroup = 0x08;      // sent to the multicast group
constexpr uint8_t kPktEchoReq = 0x10;    // echo request (class 5/3)
constexpr uint8_t kPktEchoAns = 0x20;    // echo answer (class 5/4)
constexpr uint8_t kPktElements = 0x40;   // payload: u8 kind, u8 code, elements
constexpr uint8_t kPktShortAuth = 0x80;  // the code covers the header and 9 payload bytes

constexpr uint16_t kPktNoAck = 0xFFFF;

struct PtPktHeader {
  uint8_t version;
  uint8_t node;
  uint8_t cls;      // class and subtype byte
  uint8_t flags;
  uint16_t length;  // payload length
  uint16_t seq;
  uint16_t ack;
  uint16_t checksum;
  uint16_t auth;
};

inline PtPktHeader ptPktHeaderDecode(const uint8_t* p) {
  return PtPktHeader{p[kPktVersionAt],          p[kPktNodeAt],          p[kPktClassAt],
                     p[kPktFlagsAt],            get_be16(p + kPktLengthAt), get_be16(p + kPktSeqAt),
                     get_be16(p + kPktAckAt),   get_be16(p + kPktChecksumAt),
                     get_be16(p + kPktAuthAt)};
}

inline void ptPktHeaderEncode(uint8_t* p, const PtPktHeader& h) {
  p[kPktVersionAt] = h.version;
  p[kPktNodeAt] = h.node;
  p[kPktClassAt] = h.cls;
  p[kPktFlagsAt] = h.flags;
  put_be16(p + kPktLengthAt, h.length);
  put_be16(p + kPktSeqAt, h.seq);
  put_be16(p + kPktAckAt, h.ack);
  put_be16(p + kPktChecksumAt, h.checksum);
  put_be16(p + kPktAuthAt, h.auth);
}

inline uint8_t ptPktClass(uint8_t cls) { return cls >> 4; }
inline uint8_t ptPktSubtype(uint8_t cls) { return cls & 0x0F; }
// Node checks compare type and number and ignore bit 7.
inline bool ptPktNodeIs(uint8_t node, uint8_t expected) { return (node & 0x7F) == (expected & 0x7F); }
