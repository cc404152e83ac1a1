// What the ROM and pack fuzz targets check after each input: nothing appeared at the
// top of the board root beyond the file systems and the installer's own archives, so no
// name led a file outside its directory.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <cstring>

#include "board/host.h"

inline void fuzz_check_board_root_top() {
  static const char* const kAllowed[] = {".", "..", "home", "mnt", "etc", "dev", "var", "execute.tar", "execute.tgz"};
  DIR* d = opendir(board_host_root().c_str());
  if (d == nullptr) std::abort();
  while (struct dirent* e = readdir(d)) {
    bool known = false;
    for (const char* name : kAllowed) known = known || std::strcmp(e->d_name, name) == 0;
    if (!known) std::abort();
  }
  closedir(d);
}
