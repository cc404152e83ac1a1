// The merged ROM file: a 32-byte header, then entries, each a 36-byte header and its
// data, with no gap. Every number is big-endian; fields are read and written through
// the functions below, never by a cast over the buffer.
//
// MergedRomHeader                         MergedRomEntry
//   0  8  magic "KavroROM" (not checked)    0  4  tag "ZEPT"
//   8  2  reserved                          4  2  type, 0 to 12 (MergedRomEntryType)
//  10  1  revision: 0 board issues 0-2      6  2  compression: 1 gzip, else stored
//  11  1  reserved                          8  4  version characters (type 4)
//  12  4  reserved                         12 20  name, NUL-terminated in the field;
//  16  2  entry count                              bytes 28-31 carry numbers where
//  18  2  reserved                                 needed (below)
//  20  4  reserved                         32  4  size of the data that follows
//  24  4  data length: file size - 32
//  28  4  CRC-32 of bytes 32 to the end
//
// Name bytes 28-31: the uncompressed size (u32) in a compressed entry; in a type-7
// entry the block node's major and minor and the character node's major and minor
// (a major of 0: no such node). The name proper then has at most 15 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/byteorder.h"

constexpr size_t kRomHeaderSize = 32;
constexpr size_t kRomEntrySize = 36;
constexpr size_t kRomNameField = 20;
constexpr size_t kRomNameNumbers = 16;  // offset in the name field of the numbers
constexpr const char kRomMagic[8] = {'K', 'a', 'v', 'r', 'o', 'R', 'O', 'M'};
constexpr const char kRomEntryTag[4] = {'Z', 'E', 'P', 'T'};
constexpr uint16_t kRomGzip = 1;

enum MergedRomEntryType : uint16_t {
  kRomBootLoader = 0,    // flash from 0, after the boot-environment move
  kRomBootApp = 1,       // "bootapp.rom" in the directory
  kRomMsp = 2,           // refused
  kRomCsp = 3,           // refused
  kRomHtmlPack = 4,      // "QX47D%c%c%c%c.rom", unpacked into "/home/http"
  kRomAppImage = 5,      // the slot that is not running, then "/etc/autoload"
  kRomEtcFile = 6,       // "/etc/%s"
  kRomHomeFile = 7,      // "/home/%s" and its device nodes
  kRomKernel = 8,        // flash from 0x80000
  kRomScript = 9,        // "/home/http/execute.sh", run once, removed
  kRomArchive = 10,      // "/execute.tar"
  kRomThirdParty = 11,   // "/home/http/thirdparty.rom", read through, removed
  kRomArchiveGz = 12,    // "/execute.tgz"
  kRomLastType = 12,
};

struct MergedRomHeader {
  char magic[8];
  uint8_t revision;
  uint16_t count;
  uint32_t data_length;
  uint32_t crc;
};

struct MergedRomEntry {
  char tag[4];
  uint16_t type;
  uint16_t compression;
  char version[4];
  uint8_t name[kRomNameField];
  uint32_t size;
};

inline MergedRomHeader rom_header_decode(const uint8_t* p) {
  MergedRomHeader h{};
  std::memcpy(h.magic, p, 8);
  h.revision = p[10];
  h.count = get_be16(p + 16);
  h.data_length = get_be32(p + 24);
  h.crc = get_be32(p + 28);
  return h;
}

// Reserved fields are written 0.
inline void rom_header_encode(const MergedRomHeader& h, uint8_t* p) {
  std::memset(p, 0, kRomHeaderSize);
  std::memcpy(p, h.magic, 8);
  p[10] = h.revision;
  put_be16(p + 16, h.count);
  put_be32(p + 24, h.data_length);
  put_be32(p + 28, h.crc);
}

inline MergedRomEntry rom_entry_decode(const uint8_t* p) {
  MergedRomEntry e{};
  std::memcpy(e.tag, p, 4);
  e.type = get_be16(p + 4);
  e.compression = get_be16(p + 6);
  std::memcpy(e.version, p + 8, 4);
  std::memcpy(e.name, p + 12, kRomNameField);
  e.size = get_be32(p + 32);
  return e;
}

inline void rom_entry_encode(const MergedRomEntry& e, uint8_t* p) {
  std::memcpy(p, e.tag, 4);
  put_be16(p + 4, e.type);
  put_be16(p + 6, e.compression);
  std::memcpy(p + 8, e.version, 4);
  std::memcpy(p + 12, e.name, kRomNameField);
  put_be32(p + 32, e.size);
}

// The uncompressed size a compressed entry carries in its name field.
inline uint32_t rom_entry_unpacked_size(const uint8_t* name_field) { return get_be32(name_field + kRomNameNumbers); }
