// A file pack: many small files in one. Every number is big-endian.
//
//   0  2  record count
//   2  .. records, one after another with no gap:
//          0  2      L: the name's length plus 4
//          2  4      data size
//          6  L - 4  the name, no terminator
//      2 + L  size   the content
//
// An end record ("zHtmlEnd.dat" of a web-page pack, "prompt.ver" of a prompt pack) is
// followed by exactly 200 bytes whatever its size field says, and ends the pack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byteorder.h"

constexpr size_t kPackCountSize = 2;
constexpr size_t kPackRecordHead = 6;  // L and the data size
constexpr uint32_t kPackEndRecordSize = 200;
constexpr const char* kPackHtmlEnd = "zHtmlEnd.dat";
constexpr const char* kPackPromptEnd = "prompt.ver";

struct PackRecordHead {
  uint16_t name_length_plus4;
  uint32_t size;
};

inline PackRecordHead pack_record_decode(const uint8_t* p) { return {get_be16(p), get_be32(p + 2)}; }

inline void pack_record_encode(const PackRecordHead& r, uint8_t* p) {
  put_be16(p, r.name_length_plus4);
  put_be32(p + 2, r.size);
}
