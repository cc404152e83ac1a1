// fuzz-libs: voicemail link linkstack vapi platform board
// A prompt set's version file of any content: the version code is always ten
// characters with "-" at the sixth, the language a known one or 255, and its name one
// of the table's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "platform/boardfs.h"
#include "tests/fuzz/fuzz_root.h"
#include "voicemail/vm_prompt.h"
#include "voicemail/voicemail.h"

namespace {
bool setup() {
  fuzz_make_board_root("prompt_version");
  prompt_make_dirs();
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size > 64) return 0;
  int fd = bfs_open("/mnt/nand1/ppt/2/prompt.ver", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (bfs_write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  bfs_close(fd);
  prompt_load_versions();
  char code[kPromptVersionCode + 8];
  std::memset(code, 0x5A, sizeof code);
  prompt_read_version_code(1, code);
  if (code[5] != '-' || code[kPromptVersionCode - 1] != '\0') std::abort();
  char loaded[kPromptVersionCode];
  prompt_set_version(1, loaded);
  if (std::strncmp(loaded, code, kPromptVersionCode) != 0) std::abort();
  uint8_t language = prompt_set_language(2);
  uint8_t expect_language = 255;
  uint16_t ccode = 0;
  if (!prompt_nation_lookup(code, &expect_language, &ccode)) expect_language = 255;
  if (language != expect_language) std::abort();
  char name[kLanguageName];
  prompt_set_language_name(1, name);
  if (std::memchr(name, 0, sizeof name) == nullptr) std::abort();
  return 0;
}
