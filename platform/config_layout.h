// The configuration store's image, as "/home/config1" and "/home/config2" hold it
// (8192 bytes, little-endian):
//
//   offset 0   u16   CRC-16 (ConfigCrc16 from 0) of bytes 2 to 8191
//   offset 2   u16   generation, valid from 4 to 65278; 65278 is followed by 4
//   offset 4         records back to back, ended by a byte 0 where the next record
//                    would begin; the 3 bytes behind the end byte are 0, the rest of
//                    the image 0xFF
//
// A record (unaligned), 4 + (name length + 1) + (value length + 1) bytes:
//
//   offset 0   u8    name length + 1
//   offset 1   u8    value length + 1
//   offset 2   u8    0
//   offset 3   u8    0
//   offset 4         name, NUL-terminated
//   then             value, NUL-terminated
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byteorder.h"

constexpr size_t kConfigImageSize = 8192;
constexpr size_t kConfigRecordsOffset = 4;
constexpr size_t kConfigRecordHead = 4;
constexpr size_t kConfigEndTail = 4;         // the end byte and the 3 bytes behind it
constexpr uint16_t kConfigGenFirst = 4;
constexpr uint16_t kConfigGenLast = 65278;

inline uint16_t config_image_crc(const uint8_t* image) { return get_le16(image); }
inline uint16_t config_image_generation(const uint8_t* image) { return get_le16(image + 2); }

// Bytes of the record at `p`.
inline size_t config_record_size(const uint8_t* p) {
  return kConfigRecordHead + p[0] + p[1];
}
inline const char* config_record_name(const uint8_t* p) {
  return reinterpret_cast<const char*>(p + kConfigRecordHead);
}
inline const char* config_record_value(const uint8_t* p) {
  return reinterpret_cast<const char*>(p + kConfigRecordHead + p[0]);
}
