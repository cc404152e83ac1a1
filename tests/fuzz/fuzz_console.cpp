// fuzz-libs: console web voicemail link linkstack vapi platform board
// Console keys of any kind into a whole console session: the sign-in, the "main>"
// interpreter with every command and the network dialog, key by key. The seam's
// restart and reboot end the input (the board would restart), the shell and priority
// entries record nothing, and every pause returns at once. Nothing may crash, overrun or
// hang; the session must end when the keys run out.
//
// The first byte's bit 0 signs in first with the factory password; the rest are keys
// (at most what input port 0 holds).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/host.h"
#include "console/console.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/hooks.h"
#include "platform/line.h"
#include "platform/ports.h"
#include "platform/seam.h"

namespace {

constexpr int kLine = kLineVirtualFirst;
constexpr size_t kMaxKeys = 1000;  // input port 0 holds 1024

struct Restarted {};

std::string g_keys;
size_t g_pos = 0;

int keys_getc(char* c, void*) {
  if (g_pos >= g_keys.size()) return 0;
  *c = g_keys[g_pos++];
  return 1;
}
int keys_write(const char*, size_t n, void*, LineDriver*) { return static_cast<int>(n); }
int keys_putc(char, void*) { return 1; }

void drain_echo() {
  char buf[kPortMaxMessage];
  while (port_OutRead(0, buf) > 0) {
  }
}

// Every key is queued before the session starts; a pause of the session means it waits
// for more, which never come: the port closes, as a line that went away.
void no_sleep(uint64_t) {
  drain_echo();
  port_InClose(0);
}

std::string g_root;
void remove_root() { std::system(("rm -rf " + g_root).c_str()); }

void set_up() {
  char dir[] = "/tmp/qorb-fuzz-console-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  g_root = dir;
  board_host_set_root(dir);
  std::atexit(remove_root);
  BoardOps& ops = board_ops_mutable();
  ops.sleep_ns = no_sleep;
  // A wait for the next key is a pause as well.
  ops.wait_fds = [](struct pollfd*, size_t, uint64_t) {
    no_sleep(0);
    return 1;
  };
  ops.restart = [](const char*) { throw Restarted{}; };
  ops.reboot = []() -> int { throw Restarted{}; };
  ops.shell = [](const char*) { return 0; };
  ops.set_priority = [](int, int) { return 0; };
  ConfigInit();
  console_install_hooks();
  g_platform_console_ops.get().mnt_MapMemory();  // "mr" and "mw" reach their windows
  port_OutInit();
  port_InInit();
  if (port_OutOpen(0, kLine, 65536, 0) != 0) std::abort();
  if (line_Register(kLine, keys_getc, keys_putc, nullptr, keys_write, nullptr, nullptr, nullptr, 0) == nullptr)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  if (size == 0) return 0;
  g_keys.assign((data[0] & 1) ? "\rwombu\r" : "\r");
  g_keys.append(reinterpret_cast<const char*>(data + 1), size - 1 < kMaxKeys ? size - 1 : kMaxKeys);
  g_pos = 0;
  if (port_InOpen(0, kLine, 1024, 0) != 0) std::abort();
  while (port_InFeed(0) == 1) {
  }
  char first;
  if (port_InGetc(0, &first) == 0) {  // the key that starts the session
    try {
      mnt_Session();
      if (mnt_IsTaskActive()) std::abort();  // every end of a session ends it
    } catch (const Restarted&) {
      mnt_SetTaskActive("Maint_Task", 0);  // the board would have restarted
      port_InRelease(0);
    }
  }
  mnt_NetDialogClear();
  port_InClose(0);
  drain_echo();
  return 0;
}
