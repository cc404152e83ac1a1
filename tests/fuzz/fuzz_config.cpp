// fuzz-libs: platform board
// The configuration store's image files as a damaged or hostile flash may hold them.
// Whatever the two files hold, the load never reads past an image, leaves two valid
// files behind, and gives a store whose every record can be read and which commits.
//
// Input: one byte of flags, then the bytes of file 1 and file 2 (half each). Flag bit 0
// (file 1) and bit 1 (file 2) make the file 8192 bytes with a right CRC, so the loader's
// record walk is reached; bit 2 leaves file 2 out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "board/host.h"
#include "tests/fuzz/fuzz_root.h"
#include "platform/config.h"

namespace {

void put_image(const char* rel, const uint8_t* data, size_t size, bool fix) {
  std::string img(reinterpret_cast<const char*>(data), size);
  if (fix) {
    img.resize(8192, '\xFF');
    uint16_t crc = ConfigCrc16(0, reinterpret_cast<const uint8_t*>(img.data()) + 2, 8190);
    img[0] = static_cast<char>(crc & 0xFF);
    img[1] = static_cast<char>(crc >> 8);
  }
  board_host_write_file(rel, img);
}

bool valid_file(const char* rel) {
  std::string f;
  if (!board_host_read_file(rel, f) || f.size() != 8192) return false;
  uint16_t crc = ConfigCrc16(0, reinterpret_cast<const uint8_t*>(f.data()) + 2, 8190);
  uint16_t stored = static_cast<uint16_t>(static_cast<uint8_t>(f[0]) | static_cast<uint8_t>(f[1]) << 8);
  return crc == stored;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_make_board_root("config");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t flags = data[0];
  size_t half = (size - 1) / 2;
  put_image("home/config1", data + 1, half, flags & 1);
  unlink(board_host_file("home/config2").c_str());
  if (!(flags & 4)) put_image("home/config2", data + 1 + half, size - 1 - half, flags & 2);
  ConfigInit();
  if (!valid_file("home/config1") || !valid_file("home/config2")) std::abort();
  char name[128], value[300];
  for (int i = 1; ConfigGetParamName(i, name, sizeof name) == kConfigOk; ++i) {
    if (ConfigGetParam(name, value, sizeof value) != kConfigOk) std::abort();
  }
  int rc = ConfigSetParam("FUZZ", "1");
  if (rc == kConfigOk) {
    if (ConfigCommit() != 0) std::abort();
    ConfigInit();
    if (ConfigGetParam("FUZZ", value, sizeof value) != kConfigOk || std::strcmp(value, "1") != 0) std::abort();
  } else if (rc != kConfigNoRoom) {
    std::abort();
  }
  return 0;
}
