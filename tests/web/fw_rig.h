// A clock the firmware-download tests drive: the seam's sleeps and waits move it
// forward by what they ask at once, so 30-second time-outs and minute-long schedules
// pass in moments. A test's peer either acts at each sleep or wait of the code under
// test (`on_wait`: lock-step, on the same thread), or runs on its own thread, for which
// every sleep also really lasts up to `real_cap_ns`.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "board/host.h"
#include "platform/ports.h"
#include "platform/seam.h"

namespace fwrig {

constexpr uint64_t kMs = 1000000ull;

struct DrivenClock {
  static std::atomic<uint64_t>& now() {
    static std::atomic<uint64_t> ns{0};
    return ns;
  }
  static std::function<void()>& on_wait() {
    static std::function<void()> f;
    return f;
  }
  static std::atomic<uint64_t>& real_cap_ns() {
    static std::atomic<uint64_t> cap{0};
    return cap;
  }
  static uint64_t base() {
    static const uint64_t b = board_host_mono_ns();
    return b;
  }
  static uint64_t mono() { return base() + now().load(); }
  static void step() {
    if (on_wait()) on_wait()();
  }
  static void sleep(uint64_t ns) {
    uint64_t real = std::min(ns, real_cap_ns().load());
    if (real > 0) {
      timespec ts{static_cast<time_t>(real / 1000000000ull), static_cast<long>(real % 1000000000ull)};
      nanosleep(&ts, nullptr);
    }
    step();
    now() += ns;
  }
  static int wait(pollfd* fds, size_t n, uint64_t ns) {
    step();
    int r = poll(fds, n, static_cast<int>(std::min(ns, real_cap_ns().load()) / kMs));
    if (r != 0) return r;
    now() += ns;
    step();
    return poll(fds, n, 0);
  }

  DrivenClock() : saved_(board()) {
    now() = 0;
    board_ops_mutable().mono_ns = mono;
    board_ops_mutable().sleep_ns = sleep;
    board_ops_mutable().wait_fds = wait;
  }
  ~DrivenClock() {
    on_wait() = nullptr;
    board_ops_mutable() = saved_;
  }
  DrivenClock(const DrivenClock&) = delete;
  DrivenClock& operator=(const DrivenClock&) = delete;
  // Milliseconds of the driven clock since the test began.
  static uint64_t ms() { return now().load() / kMs; }

 private:
  BoardOps saved_;
};

// Trace text of console port 0 since the last call.
inline std::string traces() {
  std::string out;
  char buf[kPortMaxMessage + 1];
  for (int n; (n = port_OutRead(0, buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace fwrig
