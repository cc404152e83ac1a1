// Helpers for tests that look at the board root.
#pragma once

#include <string>

#include "board/host.h"

// Contents of the file `rel` below the board root, "" when it cannot be read.
inline std::string root_file(const char* rel) {
  std::string text;
  board_host_read_file(rel, text);
  return text;
}
