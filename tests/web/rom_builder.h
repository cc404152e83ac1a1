// The tests' own writer of merged ROM files and file packs, written from the layout
// tables byte by byte (not through the firmware's encoders), so that a damaged file can
// be made field by field and writer and reader never share a mistake.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "board/host.h"

namespace rombuild {

using Bytes = std::string;

inline void be16(Bytes& b, unsigned v) {
  b += static_cast<char>(v >> 8 & 0xFF);
  b += static_cast<char>(v & 0xFF);
}
inline void be32(Bytes& b, uint32_t v) {
  be16(b, v >> 16);
  be16(b, v & 0xFFFF);
}

inline Bytes gzip(const Bytes& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Entry {
  uint16_t type = 6;
  Bytes data;
  Bytes name;                  // the 20-byte field: the name, NUL-padded
  bool gz = false;             // data stored as a gzip stream, its length at name bytes 16-19
  uint32_t unpacked = 0;       // with gz: the size claimed, 0 for the real one
  Bytes tag = "ZEPT";
  Bytes version = "0000";
  uint8_t numbers[4] = {0, 0, 0, 0};  // type 7 node numbers (not with gz)
  int64_t size = -1;           // the size field, -1 for the real one
};

struct Rom {
  Bytes magic = "KavroROM";
  uint8_t revision = 1;
  int count = -1;              // -1: the number of entries
  int64_t length_delta = 0;    // added to the real data length in the header
  bool bad_crc = false;
  std::vector<Entry> entries;

  Bytes build() const {
    Bytes body;
    for (const Entry& e : entries) {
      Bytes data = e.gz ? gzip(e.data) : e.data;
      Bytes name = e.name;
      name.resize(20, '\0');
      if (e.gz) {
        uint32_t u = e.unpacked ? e.unpacked : static_cast<uint32_t>(e.data.size());
        Bytes n;
        be32(n, u);
        name.replace(16, 4, n);
      } else if (e.type == 7) {
        for (int i = 0; i < 4; ++i) name[16 + i] = static_cast<char>(e.numbers[i]);
      }
      body += e.tag.substr(0, 4);
      be16(body, e.type);
      be16(body, e.gz ? 1 : 0);
      body += e.version.substr(0, 4);
      body += name;
      be32(body, e.size >= 0 ? static_cast<uint32_t>(e.size) : static_cast<uint32_t>(data.size()));
      body += data;
    }
    Bytes file = magic.substr(0, 8);
    be16(file, 0);
    file += static_cast<char>(revision);
    file += '\0';
    be32(file, 0);
    be16(file, count >= 0 ? static_cast<unsigned>(count) : static_cast<unsigned>(entries.size()));
    be16(file, 0);
    be32(file, 0);
    be32(file, static_cast<uint32_t>(static_cast<int64_t>(body.size()) + length_delta));
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    be32(file, bad_crc ? crc ^ 1 : crc);
    return file + body;
  }
};

struct Record {
  Bytes name;
  Bytes data;
  int64_t size = -1;           // the size field, -1 for the real one
};

inline Bytes pack(const std::vector<Record>& records, int count = -1) {
  Bytes b;
  be16(b, count >= 0 ? static_cast<unsigned>(count) : static_cast<unsigned>(records.size()));
  for (const Record& r : records) {
    be16(b, static_cast<unsigned>(r.name.size() + 4));
    be32(b, r.size >= 0 ? static_cast<uint32_t>(r.size) : static_cast<uint32_t>(r.data.size()));
    b += r.name + r.data;
  }
  return b;
}

// Files below the board root, by board path ("/etc/autoload").
inline bool put(const char* board_path, const Bytes& data) {
  std::string rel = board_path;
  std::string dir = board_host_file(rel.substr(0, rel.rfind('/')).c_str());
  std::string cmd = "mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) return false;
  return board_host_write_file(board_path, data);
}
inline bool exists(const char* board_path) {
  std::string text;
  return board_host_read_file(board_path, text);
}
inline Bytes get(const char* board_path) {
  std::string text;
  board_host_read_file(board_path, text);
  return text;
}

}  // namespace rombuild
