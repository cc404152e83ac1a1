// bench-libs: vapi platform board
// Host speech and boot downloads through the DSP library against the built-in DSP
// emulator, unpaced. Prints how many times real time eight connections play and record
// 20 ms G.711 frames at once (goal: at least 10), beside one connection alone, and the
// download rate of a 1 MiB boot image to a further DSP (which needs an "eth0"; as root
// the benchmark makes one in a network namespace of its own).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "VAPI/common/vapi/vapi.h"
#include "board/dsp_emu_speech.h"
#include "board/host.h"
#include "platform/byteorder.h"
#include "platform/platform_opt.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kChannels = kVoiceChannels;
constexpr unsigned kFrames = 1500;          // 30 s of speech per connection
constexpr unsigned kFrameBytes = 8 + 160;   // 20 ms of G.711
constexpr double kFrameSeconds = 0.020;
constexpr uint32_t kImageBytes = 1u << 20;

std::vector<uint8_t> frames(unsigned n) {
  std::vector<uint8_t> buf(n * kFrameBytes, 0xD5);
  for (unsigned i = 0; i < n; ++i) put_le16(&buf[i * kFrameBytes + 6], kFrameBytes - 8);
  return buf;
}

// Plays or records kFrames frames on each of `conns` connections at once; the multiple
// of real time.
double run(unsigned conns, bool play) {
  std::vector<uint8_t> buf = frames(kFrames);
  std::vector<std::vector<uint8_t>> rec(conns, std::vector<uint8_t>(kFrames * kFrameBytes + 1));
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  auto t0 = Clock::now();
  for (unsigned c = 0; c < conns; ++c)
    threads.emplace_back([&, c] {
      VapiStatus rc = play ? VAPI_StartPlaying(c, 0, 0, 1, 3600, buf.data(), static_cast<uint32_t>(buf.size()), nullptr)
                           : VAPI_StartRecording(c, 0, 0, 1, 3600, rec[c].data(), static_cast<uint32_t>(rec[c].size()),
                                                 nullptr, nullptr);
      if (rc != 0) ++failed;
    });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed.load() != 0) std::fprintf(stderr, "bench_hostspeech: %d requests failed\n", failed.load());
  return conns * kFrames * kFrameSeconds / seconds;
}

uint32_t byte_sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

// A 1 MiB image: code, and a checksum entry holding the sum the DSP computes.
std::vector<uint8_t> image() {
  std::vector<uint8_t> img(128 + kImageBytes + 44 + 4);
  for (uint32_t i = 0; i < kImageBytes; ++i) img[128 + i] = static_cast<uint8_t>(i * 13);
  put_le32(&img[20], kImageBytes);
  put_le32(&img[40], 0x08000000);
  uint32_t fat = 128 + kImageBytes;
  put_le32(&img[56], fat);
  put_le32(&img[fat + 4], 0x08100000);
  put_le32(&img[fat + 8], 4);
  std::memcpy(&img[fat + 12], "CHECKSUM", 8);
  for (uint32_t raise = 0; raise < 200; ++raise) {
    uint32_t sum = byte_sum(&img[128], kImageBytes) + raise;
    for (uint32_t k = 0; k <= 1020; ++k) {
      uint8_t b[4];
      put_le32(b, sum + k);
      if (byte_sum(b, 4) != k) continue;
      img[128] = static_cast<uint8_t>(img[128] + raise);
      std::memcpy(&img[fat + 44], b, 4);
      return img;
    }
  }
  return img;
}

}  // namespace

int main() {
  bool own_net = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 &&
                 std::system("ip link set lo up && ip link add eth0 type veth peer name eth0p") == 0;
  char root[] = "/tmp/qorb-bench-XXXXXX";
  if (mkdtemp(root) == nullptr || chdir(root) != 0) return 1;
  board_host_set_root(root);
  std::fflush(stdout);
  int out = dup(1);
  if (out < 0 || std::freopen("/dev/null", "w", stdout) == nullptr || VAPI_Init() != 0 ||
      VAPI_OpenDevice(0, nullptr) != 0) {
    std::fprintf(stderr, "bench_hostspeech: the library did not start against the emulated DSP\n");
    return 1;
  }
  for (uint32_t c = 0; c < kChannels; ++c)
    if (VAPI_CreateConnection(0, c, 2, static_cast<uint16_t>(c), 1, nullptr, nullptr) != 0) return 1;
  dsp_emu_speech_paced(false);
  double play1 = run(1, true), play8 = run(kChannels, true);
  double rec1 = run(1, false), rec8 = run(kChannels, false);

  double mib_s = 0, dl_s = 0;
  bool booted = false;
  if (own_net && VAPI_OpenDevice(1, nullptr) == 0 && VAPI_AssignBootMAC(1, nullptr) == 0) {
    std::vector<uint8_t> img = image();
    auto t0 = Clock::now();
    booted = VAPI_BootDevice(1, img.data(), static_cast<uint32_t>(img.size()), nullptr) == 0;
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    mib_s = kImageBytes / seconds / (1 << 20);
    dl_s = (kImageBytes / 1360.0 + 1) / seconds;
  }
  VAPI_Close();
  std::fflush(stdout);
  FILE* o = fdopen(out, "w");
  std::fprintf(o, "host speech, 20 ms G.711 frames, unpaced, as a multiple of real time (goal >= 10):\n");
  std::fprintf(o, "  playing:   1 connection %8.1f x   %u at once %8.1f x each\n", play1, kChannels, play8 / kChannels);
  std::fprintf(o, "  recording: 1 connection %8.1f x   %u at once %8.1f x each\n", rec1, kChannels, rec8 / kChannels);
  if (booted)
    std::fprintf(o, "boot download of a 1 MiB image in 1360-byte chunks: %.2f MiB/s (%.0f downloads/s)\n", mib_s, dl_s);
  else
    std::fprintf(o, "boot download: skipped (no eth0 for a further DSP, or the boot failed)\n");
  std::fclose(o);
  return 0;
}
