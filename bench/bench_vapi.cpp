// bench-libs: vapi platform board
// Blocking DSP library operations through the request engine, the transport and the
// built-in DSP emulator. Prints the operations per second of one caller and of eight
// callers at once (one connection each, as the eight voice channels), and the library's
// added latency per request: from the call to the moment its command goes to the DSP
// socket, plus from the moment the reply comes off the socket to the call's return
// (median and 99th percentile), beside the whole round trip.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "VAPI/common/vapi/vapi.h"
#include "VAPI/dmgr/dmgr.h"
#include "board/host.h"
#include "platform/platform_opt.h"
#include "platform/seam.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kChannels = kVoiceChannels;
constexpr double kRunSeconds = 2.0;
constexpr int kSamples = 5000;

// The moments the socket saw the last command leave and the last reply arrive.
std::atomic<int64_t> g_sent_ns{0};
std::atomic<int64_t> g_received_ns{0};
ssize_t (*g_sendmsg)(int, const struct msghdr*, int);
ssize_t (*g_recvmsg)(int, struct msghdr*, int);

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

ssize_t timed_sendmsg(int fd, const struct msghdr* msg, int flags) {
  g_sent_ns = now_ns();
  return g_sendmsg(fd, msg, flags);
}
ssize_t timed_recvmsg(int fd, struct msghdr* msg, int flags) {
  ssize_t n = g_recvmsg(fd, msg, flags);
  if (n > 0) g_received_ns = now_ns();
  return n;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

bool start() {
  const uint8_t board_mac[6] = {0x02, 0, 0x0A, 0x0A, 0x0A, 0xF6}, dsp_mac[6] = {0, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
  if (VAPI_Init() != 0 || VAPI_OpenDevice(0, nullptr) != 0) return false;
  if (VAPI_SetEthMac(0, 1, board_mac, dsp_mac, nullptr) != 0) return false;
  VapiDeviceIpAddr rec{};
  rec.ucNumOfSrcIpAddrs = 1;
  rec.auiIpAddrs[0] = ip4(10, 10, 10, 246);
  if (VAPI_SetDeviceIPAddr(0, &rec, nullptr) != 0) return false;
  for (uint32_t ch = 0; ch < kChannels; ++ch) {
    VapiConnIpParams p{ip4(16, 0, 0, 1), static_cast<uint16_t>(50000 + 4 * ch), ip4(10, 10, 10, 246),
                       static_cast<uint16_t>(8002 + 4 * ch)};
    if (VAPI_CreateConnection(0, ch, 2, static_cast<uint16_t>(ch), 1, nullptr, nullptr) != 0 ||
        VAPI_SetConnIpParams(ch, &p, nullptr) != 0 || VAPI_EnableConnection(ch, nullptr) != 0)
      return false;
  }
  return true;
}

// Blocking SSRC changes (one command and its reply each) by `callers` threads, one
// connection each, for a while; the operations per second.
double throughput(unsigned callers) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (unsigned c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      uint32_t ssrc = c << 24;
      while (!stop.load()) {
        if (VAPI_SetRtpSsrcHeader(c, ++ssrc, nullptr) == 0)
          ++done;
        else
          ++failed;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(kRunSeconds));
  stop = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed.load() != 0) std::fprintf(stderr, "bench_vapi: %ld operations failed\n", failed.load());
  return static_cast<double>(done.load()) / seconds;
}

}  // namespace

int main() {
  // The board root is the working directory: a fresh one, not the caller's.
  char root[] = "/tmp/qorb-bench-XXXXXX";
  if (mkdtemp(root) == nullptr || chdir(root) != 0) return 1;
  board_host_set_root(root);
  BoardOps& ops = board_ops_mutable();
  g_sendmsg = ops.dsp_sendmsg;
  g_recvmsg = ops.dsp_recvmsg;
  ops.dsp_sendmsg = timed_sendmsg;
  ops.dsp_recvmsg = timed_recvmsg;
  // The library's banner and traces go nowhere; the figures go to standard output.
  std::fflush(stdout);
  int out = dup(1);
  if (out < 0 || std::freopen("/dev/null", "w", stdout) == nullptr || !start()) {
    std::fprintf(stderr, "bench_vapi: the library did not start against the emulated DSP\n");
    return 1;
  }
  double one = throughput(1);
  double eight = throughput(kChannels);

  // Latency: one caller, nothing else on the socket, so each call's send and reply are
  // the last the socket saw when it returns.
  std::vector<double> whole, added;
  for (int i = 0; i < kSamples; ++i) {
    int64_t t0 = now_ns();
    if (VAPI_SetRtpSsrcHeader(0, static_cast<uint32_t>(i), nullptr) != 0) continue;
    int64_t t1 = now_ns();
    whole.push_back(static_cast<double>(t1 - t0) / 1000.0);
    added.push_back(static_cast<double>((g_sent_ns - t0) + (t1 - g_received_ns)) / 1000.0);
  }
  for (uint32_t ch = 0; ch < kChannels; ++ch) VAPI_DestroyConnection(ch, nullptr);
  VAPI_Close();
  std::fflush(stdout);
  if (dup2(out, 1) < 0 || whole.empty()) return 1;

  std::printf("DSP library, blocking operations against the emulated DSP (SSRC change: one command each)\n");
  std::printf("  one caller:     %.0f operations/s\n", one);
  std::printf("  eight callers:  %.0f operations/s (one connection each)\n", eight);
  std::printf("  round trip:     median %.1f us, 99th percentile %.1f us (%zu samples)\n", percentile(whole, 0.5),
               percentile(whole, 0.99), whole.size());
  std::printf("  library's part: median %.1f us, 99th percentile %.1f us (call to socket, socket to return)\n",
               percentile(added, 0.5), percentile(added, 0.99));
  std::string cmd = std::string("rm -rf ") + root;
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
