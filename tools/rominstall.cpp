// qorb-rominstall: installs a merged ROM file on a board root with the emulated board,
// as the board's upgrade roads do at their end.
//   qorb-rominstall <board root> <merged file's board path> [<board issue>]
// Prints DeMergeFile's result and exits 0 when it is 1, else 1.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "board/host.h"
#include "platform/globals.h"
#include "web/web_rom.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: qorb-rominstall <board root> <merged file's board path> [<board issue>]\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    std::perror(argv[1]);
    return 2;
  }
  char* root = realpath(".", nullptr);
  board_host_set_root(root);
  std::free(root);
  g_oBoardIssue = static_cast<uint8_t>(argc == 4 ? std::atoi(argv[3]) : 3);
  int result = DeMergeFile("/home/http", argv[2], 1);
  std::printf("%d\n", result);
  return result == 1 ? 0 : 1;
}
