// A board root for the upload engine's tests: the stores' and "/home"'s directories,
// free space that the test sets per directory, WAV files built from their layout, and
// an upload fed to the engine's callback in the web server's pieces.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board/host.h"
#include "platform/byteorder.h"
#include "platform/seam.h"
#include "web/http.h"
#include "web/web.h"
#include "web/web_download.h"
#include "web/web_pages.h"

namespace engine {

inline std::string path_of(const std::string& rel) { return board_host_file(rel.c_str()); }

inline void put(const std::string& rel, const std::string& data) {
  std::string path = path_of(rel);
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

inline bool exists(const std::string& rel) {
  struct stat st {};
  return stat(path_of(rel).c_str(), &st) == 0;
}

inline std::string content(const std::string& rel) {
  std::string text;
  board_host_read_file(rel.c_str(), text);
  return text;
}

inline long size_of(const std::string& rel) {
  struct stat st {};
  return stat(path_of(rel).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Free kilobytes per board directory, as statfs reports them while the test runs.
inline std::map<std::string, uint64_t>& free_kb() {
  static std::map<std::string, uint64_t> m;
  return m;
}
inline int (*&real_statfs())(const char*, struct statfs*) {
  static int (*f)(const char*, struct statfs*) = nullptr;
  return f;
}
inline int fake_statfs(const char* path, struct statfs* out) {
  int rc = real_statfs()(path, out);
  auto it = free_kb().find(path);
  if (rc == 0 && it != free_kb().end()) {
    out->f_bsize = 1024;
    out->f_bfree = out->f_bavail = it->second;
  }
  return rc;
}

// A chunk: id, little-endian size, content.
inline std::string chunk(const char* id, const std::string& body, uint32_t size_field = UINT32_MAX) {
  uint8_t size[4];
  put_le32(size, size_field == UINT32_MAX ? static_cast<uint32_t>(body.size()) : size_field);
  return std::string(id, 4) + std::string(reinterpret_cast<char*>(size), 4) + body;
}
inline std::string fmt_body(uint16_t tag = 7, uint32_t rate = 8000, uint32_t byte_rate = 8000, uint16_t bits = 8) {
  uint8_t b[18] = {};
  put_le16(b, tag);
  put_le16(b + 2, 1);
  put_le32(b + 4, rate);
  put_le32(b + 8, byte_rate);
  put_le16(b + 12, 1);
  put_le16(b + 14, bits);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}
// "RIFF", its size (the rest's length unless given), "WAVE" and the chunks.
inline std::string riff(const std::string& chunks, uint32_t size_field = UINT32_MAX) {
  uint8_t size[4];
  put_le32(size, size_field == UINT32_MAX ? static_cast<uint32_t>(chunks.size() + 4) : size_field);
  return "RIFF" + std::string(reinterpret_cast<char*>(size), 4) + "WAVE" + chunks;
}
inline std::string audio(size_t n, int seed = 0) {
  std::string a(n, '\0');
  for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) + i / 509) & 0xFF);
  return a;
}
// A G.711 mu-law WAV file as a mail attachment carries it.
inline std::string wav(const std::string& samples) {
  return riff(chunk("fmt ", fmt_body()) + chunk("fact", std::string(4, '\0')) + chunk("data", samples));
}

// Feeds `data` to the callback as the web server does: pieces of 1024 bytes while more
// follows, the rest as the last piece (of `last` bytes at most, so that a last piece
// may be empty). The results of every call.
inline std::vector<int> upload(int has_type, int type, const char* name, const std::string& data,
                               size_t last = 1024) {
  std::vector<int> rcs;
  size_t off = 0;
  uint8_t flags = kHttpPieceFirst;
  char file_name[kHttpPathSize];  // the server's storage of the upload's name
  std::snprintf(file_name, sizeof file_name, "%s", name);
  while (data.size() - off > last) {
    rcs.push_back(_HttpFileUploadCb(has_type, type, file_name, flags,
                                    reinterpret_cast<const uint8_t*>(data.data() + off), 1024));
    off += 1024;
    flags = 0;
  }
  rcs.push_back(_HttpFileUploadCb(has_type, type, file_name, flags | kHttpPieceLast,
                                  reinterpret_cast<const uint8_t*>(data.data() + off),
                                  static_cast<int>(data.size() - off)));
  return rcs;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home/http/", "mnt/nand1/msg/", "mnt/nand2/", "mnt/nand1/ppt/1/", "mnt/nand1/ppt/2/",
                          "mnt/nand1/ppt/3/"})
      put(std::string(d) + ".keep", "");
    real_statfs() = board().statfs;
    board_ops_mutable().statfs = fake_statfs;
    free_kb() = {{"/home/http", 100000}, {"/mnt/nand1/msg", 100000}, {"/mnt/nand2", 50000}};
    g_bDownloading = 0;
    g_iContentLength = 0;
  }
  void TearDown() override {
    web_download_release_leftovers();
    g_bDownloading = 0;
    board_ops_mutable().statfs = real_statfs();
  }
};

}  // namespace engine
