#include "voicemail/vm_prompt.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "platform/boardfs.h"
#include "platform/trace.h"
#include "voicemail/vm_console.h"

namespace {

// A file shorter than ten characters gives a code that ends where the file does.
void read_code(int index, char* out, const char* fallback) {
  char path[64];
  std::snprintf(path, sizeof path, "/mnt/nand1/ppt/%d/prompt.ver", index + 1);
  int fd = index >= 0 && index <= 2 ? bfs_open(path, O_RDONLY) : -1;
  if (fd < 0) {
    std::snprintf(out, kPromptVersionCode, "%s", fallback);
    return;
  }
  char code[kPromptVersionCode] = {};
  ssize_t n = bfs_read(fd, code, kPromptVersionCode - 1);
  bfs_close(fd);
  if (n < 0) n = 0;
  code[5] = '-';
  code[kPromptVersionCode - 1] = '\0';
  std::memcpy(out, code, kPromptVersionCode);
}

}  // namespace

void prompt_read_version_code(int index, char* out) { read_code(index, out, "NOXXXX-PPT"); }
void prompt_read_version(int index, char* out) { read_code(index, out, "NO PROMPT"); }

void con_prompt_versions() {
  char v[3][kPromptVersionCode];
  for (int i = 0; i < 3; ++i) prompt_read_version(i, v[i]);
  TracePrintf(" 1st Prompt Version : %s\r\n", v[0]);
  TracePrintf(" 2nd Prompt Version : %s\r\n", v[1]);
  TracePrintf(" 3rd Prompt Version : %s\r\n\r\n", v[2]);
}
