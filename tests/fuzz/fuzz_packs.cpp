// fuzz-libs: web voicemail link linkstack vapi platform board
// The three pack readers on fuzzed packs in a fuzz board root; the first byte chooses
// the reader (web pages, prompt set 1 to 3, greeting list 1 to 3).
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>

#include "platform/boardfs.h"
#include "tests/fuzz/fuzz_rom_check.h"
#include "tests/fuzz/fuzz_root.h"
#include "tests/fuzz/fuzz_seam.h"
#include "web/web_pack.h"

namespace {

constexpr const char* kPath = "/home/http/fuzz.pack";

void setup() {
  fuzz_make_board_root("packs");
  fuzz_instant_sleep();
  for (const char* dir : {"/mnt/nand1/ppt", "/mnt/nand1/ppt/1", "/mnt/nand1/ppt/2", "/mnt/nand1/ppt/3"})
    bfs_mkdir(dir, 0755);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1) return 0;
  int fd = bfs_open(kPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (bfs_write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  bfs_close(fd);
  int which = data[0] % 7;
  int result = which == 0 ? _ExtractHtmlPack(kPath)
               : which <= 3 ? _ExtractPromptPack(which, kPath)
                            : _ExtractSgPack(27 + which, kPath);
  if (result != 0 && result != 1) std::abort();
  if (which != 0 && bfs_access(kPath, F_OK) == 0) std::abort();  // removed in every case
  fuzz_check_board_root_top();
  return 0;
}
