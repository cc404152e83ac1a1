// The RTP fixed header, 12 bytes, and its CSRC list; multi-byte fields big-endian:
//   0  u8    version in bits 6 and 7 (2), padding bit 5, extension bit 4, CSRC count
//            in bits 0 to 3
//   1  u8    marker bit 7, payload type in bits 0 to 6
//   2  u16   sequence number
//   4  u32   timestamp
//   8  u32   SSRC
//  12  u32…  the CSRCs, as many as the count
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byteorder.h"

constexpr size_t kRtpHeader = 12;
constexpr size_t kRtpFlags = 0, kRtpMarkerType = 1, kRtpSeq = 2, kRtpTimestamp = 4, kRtpSsrc = 8, kRtpCsrc = 12;
constexpr size_t kRtpCsrcSize = 4;

// Byte 0 of the values given, each within its bits.
inline uint8_t rtp_flags_encode(uint32_t version, uint32_t padding, uint32_t extension, uint32_t csrc_count) {
  return static_cast<uint8_t>(version << 6 | padding << 5 | extension << 4 | csrc_count);
}
inline uint8_t rtp_version(uint8_t flags) { return flags >> 6; }
inline uint8_t rtp_padding(uint8_t flags) { return flags >> 5 & 1; }
inline uint8_t rtp_extension(uint8_t flags) { return flags >> 4 & 1; }
inline uint8_t rtp_csrc_count(uint8_t flags) { return flags & 0x0F; }
inline uint8_t rtp_payload_type(uint8_t marker_type) { return marker_type & 0x7F; }
