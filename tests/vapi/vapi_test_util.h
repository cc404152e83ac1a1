// Helpers of the library's tests: the text traced to console port 0, and waiting for a
// condition another thread brings about.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/ports.h"

// Everything queued on output port 0 since the last call.
inline std::string read_port0() {
  std::string all;
  char buf[kPortMaxMessage];
  int n;
  while ((n = port_OutRead(0, buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

// True as soon as done() is; false when it is not after `ms`.
template <typename F>
bool eventually(F done, int ms = 3000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}
