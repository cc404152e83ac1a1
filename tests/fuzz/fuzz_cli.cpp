// fuzz-libs: platform board
// Console keys of any kind into the line editor (through a line, input port 0 and the
// echo on output port 0) and into the remote credential reader: every line stays within
// its buffers and splits into at most 20 non-empty arguments without blanks.
//
// The first byte chooses the reader and its switches: bit 0 mask, bit 1 lower-casing,
// bit 2 history, bit 3 the credential reader, bits 4 to 7 the network dialog's step
// (mod 10, 0 none); the rest are the keys.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "board/host.h"
#include "platform/cli.h"
#include "platform/hooks.h"
#include "platform/globals.h"
#include "platform/line.h"
#include "platform/ports.h"
#include "platform/seam.h"
#include "platform/tcpline.h"

namespace {

constexpr int kLine = kLineVirtualFirst;

struct Keys {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};
Keys g_keys;

// The line the keys come from: -1 once they are used up, which the credential reader
// takes for a line error.
int keys_getc(char* c, void*) {
  if (g_keys.pos >= g_keys.size) return -1;
  *c = static_cast<char>(g_keys.data[g_keys.pos++]);
  return 1;
}
int keys_write(const char*, size_t n, void*, LineDriver*) { return static_cast<int>(n); }
int keys_putc(char, void*) { return 1; }

void drain_echo() {
  char buf[kPortMaxMessage];
  while (port_OutRead(0, buf) > 0) {
  }
}

// While the editor waits for a key, the next keys arrive and its echo is taken away;
// once the keys are used up its clock moves on, a 1 ms poll being a 10 ms tick, so its
// time-out ends the input.
std::atomic<uint64_t> g_now{1000000000ull};
uint64_t fake_now() { return g_now; }
void fake_sleep(uint64_t ns) {
  drain_echo();
  int fed = 0;
  while (fed < 8 && port_InFeed(0) == 1) ++fed;
  if (fed == 0) g_now += ns * 10;
}

std::string g_root;
void remove_root() { std::system(("rm -rf " + g_root).c_str()); }

CmdHistory g_history{};

void check(const ConsoleCmdLine& line) {
  if (line.argc > kCliMaxArgs) std::abort();
  if (line.raw_length >= kCliRawSize || strnlen(line.raw, kCliRawSize) != line.raw_length) std::abort();
  if (strnlen(line.buffer, sizeof line.buffer) > kCliLineMax) std::abort();
  for (uint32_t i = 0; i < kCliMaxArgs; ++i) {
    const char* a = line.argv[i];
    if (a < line.buffer || a > line.buffer + kCliLineMax) std::abort();
    if (i >= line.argc) continue;
    if (*a == '\0') std::abort();
    for (; *a; ++a)
      if (*a == ' ' || (*a >= 9 && *a <= 13)) std::abort();
  }
}

void set_up() {
  char dir[] = "/tmp/qorb-fuzz-cli-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  g_root = dir;
  board_host_set_root(dir);
  std::atexit(remove_root);
  board_ops_mutable().mono_ns = fake_now;
  board_ops_mutable().sleep_ns = fake_sleep;
  // A wait for the next key is a 1 ms poll here: the keys come while it waits.
  board_ops_mutable().wait_fds = [](struct pollfd*, size_t, uint64_t) {
    fake_sleep(1000000ull);
    return 1;
  };
  port_OutInit();
  port_InInit();
  if (port_OutOpen(0, kLine, 65536, 0) != 0 || port_InOpen(0, kLine, 1024, 0) != 0) std::abort();
  if (line_Register(kLine, keys_getc, keys_putc, nullptr, keys_write, nullptr, nullptr, nullptr, 0) ==
      nullptr)
    std::abort();
  hist_Init(&g_history, "\n\rmain> ", 10);
  static PlatformConsoleOps console = g_platform_console_ops.defaults();
  console.mnt_NetDialogKey = [](int key) { return key % 3; };
  g_platform_console_ops.install(&console);
}

// Reads lines until the keys are used up.
void edit(int mask, int lowercase, CmdHistory* history) {
  ConsoleCmdLine line;
  for (;;) {
    int rc = cli_ReadLine(0, 0, mask, lowercase, &line, 1, history);
    drain_echo();
    if (rc == kCliTimedOut) return;
    if (rc != 0) std::abort();
    check(line);
  }
}

void read_credentials(int mask, int lowercase) {
  ConsoleCmdLine line;
  for (;;) {
    int rc = lmon_ReadPassword(kLine, mask, lowercase, &line, nullptr);
    if (rc == 0) check(line);
    if (rc == kCliPortClosed) return;
    if (rc != 0 && rc != -1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  if (size == 0) return 0;
  uint8_t flags = data[0];
  g_keys = {data + 1, size - 1, 0};
  g_dwNetDialogStep = (flags >> 4) % 10;
  hist_Clear(&g_history);
  int mask = flags & 1, lowercase = (flags >> 1) & 1;
  if (flags & 8)
    read_credentials(mask, lowercase);
  else
    edit(mask, lowercase, (flags & 4) ? &g_history : nullptr);
  g_dwNetDialogStep = 0;
  port_InFlush(0);
  return 0;
}
