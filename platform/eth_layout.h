// The Ethernet II header, 14 bytes, and its 802.1Q-tagged form, 18 bytes; multi-byte
// fields big-endian:
//   0  u8[6]  destination MAC
//   6  u8[6]  source MAC
//  12  u16    EtherType of the payload
// Tagged (EtherType 0x8100 at 12):
//  14  u16    tag control: priority in bits 13 to 15, VLAN id in bits 0 to 11
//  16  u16    EtherType of the payload
// The payload follows the header: at most 1500 bytes; a frame shorter than 60 bytes is
// padded to 60 (the frame check sequence is the driver's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/byteorder.h"

constexpr size_t kEthHeader = 14;
constexpr size_t kEthVlanHeader = 18;
constexpr size_t kEthDst = 0, kEthSrc = 6, kEthType = 12;
constexpr size_t kEthVlanTci = 14, kEthVlanType = 16;
constexpr size_t kEthPayloadMax = 1500;
constexpr size_t kEthFrameMax = kEthHeader + kEthPayloadMax;
constexpr size_t kEthFrameMin = 60;

constexpr uint16_t kEthTypeIp = 0x0800;
constexpr uint16_t kEthTypeArp = 0x0806;
constexpr uint16_t kEthTypeVlan = 0x8100;

constexpr uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline void eth_header_encode(uint8_t* frame, const uint8_t dst[6], const uint8_t src[6], uint16_t type) {
  std::memcpy(frame + kEthDst, dst, 6);
  std::memcpy(frame + kEthSrc, src, 6);
  put_be16(frame + kEthType, type);
}

// The tagged header with the tag control value `tci` as given.
inline void eth_vlan_header_encode(uint8_t* frame, const uint8_t dst[6], const uint8_t src[6], uint16_t tci,
                                   uint16_t type) {
  eth_header_encode(frame, dst, src, kEthTypeVlan);
  put_be16(frame + kEthVlanTci, tci);
  put_be16(frame + kEthVlanType, type);
}

// The tag control value of a priority (0 to 7) and a VLAN id (0 to 4095), each cut to
// its bits.
inline uint16_t eth_vlan_tci(int priority, int vid) {
  return static_cast<uint16_t>((vid & 0xFFF) + (priority & 7) * 8192);
}

inline uint16_t eth_type(const uint8_t* frame) { return get_be16(frame + kEthType); }
inline const uint8_t* eth_dst(const uint8_t* frame) { return frame + kEthDst; }
inline const uint8_t* eth_src(const uint8_t* frame) { return frame + kEthSrc; }
