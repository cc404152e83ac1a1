// fuzz-libs: web voicemail link linkstack vapi platform board
// DeMergeFile on fuzzed merged files in a fuzz board root. The first byte's bit 0 asks
// for the header's data length and CRC to be made to match, so inputs reach the entry
// table; bit 1 sets a board issue above 2. Scripts are recorded, never run.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <zlib.h>

#include "platform/boardfs.h"
#include "platform/byteorder.h"
#include "platform/globals.h"
#include "tests/fuzz/fuzz_rom_check.h"
#include "tests/fuzz/fuzz_root.h"
#include "tests/fuzz/fuzz_seam.h"
#include "web/web_rom.h"

namespace {

constexpr const char* kPath = "/home/http/fuzz.rom";

void setup() {
  fuzz_make_board_root("demerge");
  fuzz_instant_sleep();
  board_ops_mutable().shell = [](const char*) { return 0; };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1) return 0;
  std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) != 0 && file.size() >= 32) {
    auto* raw = reinterpret_cast<uint8_t*>(&file[0]);
    put_be32(raw + 24, static_cast<uint32_t>(file.size() - 32));
    put_be32(raw + 28, static_cast<uint32_t>(crc32(0, raw + 32, static_cast<uInt>(file.size() - 32))));
  }
  g_oBoardIssue = (data[0] & 2) != 0 ? 3 : 1;
  int fd = bfs_open(kPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (bfs_write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
  bfs_close(fd);
  int result = DeMergeFile("/home/http", kPath, 1);
  if (result != 1 && result != 0 && result != -2) std::abort();
  if (bfs_access(kPath, F_OK) == 0) std::abort();  // removed in every case
  fuzz_check_board_root_top();
  return 0;
}
