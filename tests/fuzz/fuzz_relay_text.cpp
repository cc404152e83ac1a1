// fuzz-libs: console web voicemail link linkstack vapi platform board
// The relay driver's texts as the console reads them: a packet snapshot's dump text
// (header words, "packet:" and hex) through the capture decoder with each decoding
// choice, the port table with a port argument, and the totals. Lengths in the packet
// may lie and the hex may stop anywhere; nothing may crash or read past the text.
//
// The first byte chooses: bits 0-1 the reader (0 and 3 the capture, 1 the port table,
// 2 the totals), bit 2 decode, bits 3-4 the packet type, bit 5 RTCP. For the port
// table the text's first line is the argument.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/mnt_diag.h"
#include "platform/line.h"
#include "platform/ports.h"
#include "platform/seam.h"

namespace {

constexpr int kLine = kLineVirtualFirst;

int no_getc(char*, void*) { return 0; }
int any_write(const char*, size_t n, void*, LineDriver*) { return static_cast<int>(n); }
int any_putc(char, void*) { return 1; }

void drain() {
  char buf[kPortMaxMessage];
  while (port_OutRead(0, buf) > 0) {
  }
}

void set_up() {
  board_ops_mutable().sleep_ns = [](uint64_t) { drain(); };
  port_OutInit();
  port_InInit();
  if (port_OutOpen(0, kLine, 65536, 0) != 0) std::abort();
  if (line_Register(kLine, no_getc, any_putc, nullptr, any_write, nullptr, nullptr, nullptr, 0) == nullptr)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  if (size == 0) return 0;
  uint8_t choice = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // a text ends at its first NUL, as the file reader gives it
  switch (choice & 3) {
    case 1: {
      size_t nl = text.find('\n');
      std::string arg = text.substr(0, nl == std::string::npos ? 0 : nl);
      mnt_ShowRelayPorts(text.c_str(), arg.c_str());
      break;
    }
    case 2:
      mnt_ShowRelayStat(text.c_str());
      break;
    default: {
      CaptureView view;
      view.decode = (choice & 4) != 0;
      view.type = (choice >> 3) & 3;
      view.rtcp = (choice & 0x20) != 0;
      mnt_ShowCapture(text.c_str(), view);
    }
  }
  drain();
  return 0;
}
