// bench-libs: web voicemail link linkstack vapi platform board
// ROM installation: DeMergeFile of a merged file with one compressed type-5 entry of
// 32 MiB of mu-law-like audio, beside "gzip -dc | cksum" on the same gzip stream. The
// installer's pauses (10 us after each 16 KiB piece) stay; on a host each lasts longer
// than asked, so their measured time is printed and taken out for the third ratio.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "board/host.h"
#include "platform/seam.h"
#include "web/web_rom.h"

namespace {

constexpr size_t kAudio = 32u << 20;

std::atomic<uint64_t> g_pause_ns{0};
std::atomic<uint64_t> g_pauses{0};
void (*g_sleep)(uint64_t) = nullptr;

void timed_sleep(uint64_t ns) {
  uint64_t start = board().mono_ns();
  g_sleep(ns);
  g_pause_ns += board().mono_ns() - start;
  ++g_pauses;
}

// G.711 mu-law of a linear sample.
uint8_t mulaw(int sample) {
  const int bias = 0x84;
  int sign = sample < 0 ? 0x80 : 0;
  if (sample < 0) sample = -sample;
  if (sample > 32635) sample = 32635;
  sample += bias;
  int exponent = 7;
  for (int mask = 0x4000; (sample & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
  int mantissa = sample >> (exponent + 3) & 0x0F;
  return static_cast<uint8_t>(~(sign | exponent << 4 | mantissa));
}

// Speech-like audio: a few drifting tones with noise, in syllables and pauses.
std::string audio() {
  std::string out(kAudio, '\0');
  uint32_t seed = 12345;
  for (size_t i = 0; i < kAudio; ++i) {
    seed = seed * 1103515245u + 12345u;
    double t = static_cast<double>(i) / 8000.0;
    double envelope = std::fabs(std::sin(t * 3.1)) * (std::fmod(t, 2.0) < 1.5 ? 1.0 : 0.05);
    double v = std::sin(t * 2 * M_PI * (180 + 40 * std::sin(t))) * 6000 + std::sin(t * 2 * M_PI * 720) * 2500 +
               (static_cast<int>(seed >> 16 & 0x3FF) - 512) * 3.0;
    out[i] = static_cast<char>(mulaw(static_cast<int>(v * envelope)));
  }
  return out;
}

double seconds_of(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

int main() {
  char root[] = "/tmp/qorb-bench-rom-XXXXXX";
  if (mkdtemp(root) == nullptr || chdir(root) != 0) return 1;
  board_host_set_root(root);
  BoardOps& ops = board_ops_mutable();
  g_sleep = ops.sleep_ns;
  ops.sleep_ns = timed_sleep;

  if (!board_host_write_file("home/audio.raw", audio())) return 1;
  static MergeFileSpec spec{};
  spec.revision = 1;
  spec.output = "/home/bench.rom";
  spec.count = 1;
  spec.entries[0] = MergeEntrySpec{"/home/audio.raw", 5, true, {0, 0, 0, 0}, nullptr, {0, 0, 0, 0}};
  if (MakeMergeFile(spec, "/home") != 1) return 1;
  std::string rom;
  board_host_read_file("home/bench.rom", rom);
  board_host_write_file("home/stream.gz", rom.substr(32 + 36));

  g_pause_ns = 0;
  g_pauses = 0;
  uint64_t start = board().mono_ns();
  int result = DeMergeFile("/home/http", "/home/bench.rom", 1);
  uint64_t demerge_ns = board().mono_ns() - start;
  uint64_t pause_ns = g_pause_ns.load();
  std::string installed;
  board_host_read_file("home/_main_app1.rom", installed);
  if (result != 1 || installed.size() != kAudio) {
    std::fprintf(stderr, "bench_rom: the installation failed (%d)\n", result);
    return 1;
  }

  std::string cmd = "gzip -dc '" + std::string(root) + "/home/stream.gz' | cksum > /dev/null";
  start = board().mono_ns();
  if (std::system(cmd.c_str()) != 0) return 1;
  uint64_t gzip_ns = board().mono_ns() - start;

  double mb = static_cast<double>(kAudio) / 1e6;
  double demerge_rate = mb / seconds_of(demerge_ns);
  double net_rate = mb / seconds_of(demerge_ns - pause_ns);
  double gzip_rate = mb / seconds_of(gzip_ns);
  std::printf("bench_rom: 32 MiB mu-law entry, gzip stream %zu bytes\n", rom.size() - 68);
  std::printf("  DeMergeFile            %8.1f MB/s\n", demerge_rate);
  std::printf("  gzip -dc | cksum       %8.1f MB/s\n", gzip_rate);
  std::printf("  ratio                  %8.2f\n", demerge_rate / gzip_rate);
  std::printf("  pauses                 %8.3f s in %llu pauses (%.1f us each)\n", seconds_of(pause_ns),
              static_cast<unsigned long long>(g_pauses.load()),
              g_pauses ? static_cast<double>(pause_ns) / 1e3 / static_cast<double>(g_pauses.load()) : 0.0);
  std::printf("  ratio without pauses   %8.2f (goal at least 0.8)\n", net_rate / gzip_rate);
  std::string rm = std::string("rm -rf ") + root;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
