// The DSP emulator as a program of its own: it serves dev/csme below a board root, so
// a board started on that root talks to it instead of its built-in emulator, and
// writes its log to the root's dev/dsp.log. Its knobs come from the command line:
//
//   qorb-dsp-emu ROOT [--version TEXT] [--silent FCODE]... [--status FCODE=STATUS]...
//                     [--delay MS] [--alert-file REL]
//
// --version   the firmware version text it reports (query 0x0022)
// --silent    a function code it leaves unanswered (hexadecimal, e.g. 0x0022)
// --status    the status of its configuration replies to a function (both hexadecimal)
// --delay     every reply this many milliseconds later
// --alert-file  whenever the file REL below the root appears, an alert indication whose
//             value is the file's hexadecimal number; the file is then removed
// It runs until it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "board/dsp_emu_stats.h"
#include "board/dsp_emulator.h"
#include "board/dsp_wire.h"
#include "board/host.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: qorb-dsp-emu ROOT [--version TEXT] [--silent FCODE]... [--status FCODE=STATUS]... "
               "[--delay MS] [--alert-file REL]\n");
  return 2;
}

// A number of the command line: the whole text, at most `max`.
bool number(const char* text, int base, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, base);
  if (end == text || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// Sends an alert each time `rel` appears below the root.
void watch_alert_file(std::string rel) {
  for (;;) {
    std::string text;
    if (board_host_read_file(rel.c_str(), text)) {
      unsigned long value = std::strtoul(text.c_str(), nullptr, 16);
      std::remove(board_host_file(rel.c_str()).c_str());
      dsp_emu_send_alert(static_cast<uint16_t>(value));
    }
    usleep(50000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  board_host_set_root(argv[1]);
  for (int i = 2; i < argc; ++i) {
    std::string knob = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    unsigned long fcode, status, ms;
    if (knob == "--version") {
      dsp_emu_set_version(value);
    } else if (knob == "--silent" && number(value, 16, 0xFFFF, &fcode)) {
      dsp_emu_set_silent(static_cast<uint16_t>(fcode), true);
    } else if (knob == "--status" && std::strchr(value, '=') != nullptr) {
      std::string pair = value;
      std::string f = pair.substr(0, pair.find('=')), s = pair.substr(pair.find('=') + 1);
      if (!number(f.c_str(), 16, 0xFFFF, &fcode) || !number(s.c_str(), 16, 0xFFFF, &status)) return usage();
      dsp_emu_set_status(static_cast<uint16_t>(fcode), static_cast<uint16_t>(status));
    } else if (knob == "--delay" && number(value, 10, 60000, &ms)) {
      dsp_emu_set_delay_ms(static_cast<uint32_t>(ms));
    } else if (knob == "--alert-file") {
      std::thread(watch_alert_file, std::string(value)).detach();
    } else {
      return usage();
    }
  }
  std::string path = board_host_file(kDspExternalSocket);
  dsp_emu_serve(path.c_str());
  std::perror(path.c_str());
  return 1;
}
