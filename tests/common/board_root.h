// Helpers for tests that look at the board root.
#pragma once

#include <string>
#include <unistd.h>

#include "board/host.h"

// Contents of the file `rel` below the board root, "" when it cannot be read.
inline std::string root_file(const char* rel) {
  std::string text;
  board_host_read_file(rel, text);
  return text;
}

// The value of `key` in the key=value file `rel` as soon as it reads `want`, else what
// it reads after `ms`: for state that an emulated device mirrors there in the background.
inline std::string root_value_within(const char* rel, const char* key, const std::string& want,
                                     int ms = 5000) {
  std::string value;
  for (int waited = 0;; waited += 10) {
    value = board_host_kv_get(root_file(rel), key, "?");
    if (value == want || waited >= ms) return value;
    usleep(10000);
  }
}
