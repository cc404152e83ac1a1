// A board root of its own for a fuzz target, made at start and removed at exit.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "board/host.h"

inline void fuzz_make_board_root(const char* name) {
  static std::string root;
  root = std::string("/tmp/qorb-fuzz-") + name + "-XXXXXX";
  if (mkdtemp(&root[0]) == nullptr || chdir(root.c_str()) != 0) std::abort();
  board_host_set_root(root.c_str());
  std::atexit([] {
    std::string cmd = "rm -rf " + root;
    if (std::system(cmd.c_str()) != 0) return;
  });
}
