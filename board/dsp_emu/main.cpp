// The DSP emulator as a program of its own: it serves dev/csme below a board root, so
// a board started on that root talks to it instead of its built-in emulator, and
// writes its log to the root's dev/dsp.log. Its knobs come from the command line:
//
//   qorb-dsp-emu ROOT [--version TEXT] [--silent FCODE]... [--status FCODE=STATUS]...
//                     [--delay MS] [--alert-file REL] [--unpaced 0|1] [--frames FAULT@AFTER]
//                     [--events BAD@EVERY] [--timing-file REL] [--knob-file REL]
//
// --version   the firmware version text it reports (query 0x0022)
// --silent    a function code it leaves unanswered (hexadecimal, e.g. 0x0022)
// --status    the status of its configuration replies to a function (both hexadecimal)
// --delay     every reply this many milliseconds later
// --alert-file  whenever the file REL below the root appears, an alert indication whose
//             value is the file's hexadecimal number; the file is then removed
// --unpaced  1: played frames answered and sent at once, off the packet clock; 0 paced
// --frames    played frames after the first AFTER of each playback: FAULT is a status
//             (hexadecimal) they are refused with, "silent" (played, never answered) or
//             "ok" (the default)
// --events    every EVERY-th speech event of a recording with a bad length: BAD is
//             "past" (beyond the event), "over" (800, held in full) or "ok"
// --timing-file  notes when each speech event left and each acknowledgement came
// --knob-file whenever the file REL below the root appears, its lines (each a knob and
//             its value, as on the command line) are applied; the file is then removed
// It runs until it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "board/dsp_emu_rtp.h"
#include "board/dsp_emu_stats.h"
#include "board/dsp_emulator.h"
#include "board/dsp_wire.h"
#include "board/host.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: qorb-dsp-emu ROOT [--version TEXT] [--silent FCODE]... [--status FCODE=STATUS]... "
               "[--delay MS] [--alert-file REL] [--unpaced 0|1] [--frames FAULT@AFTER] [--events BAD@EVERY] "
               "[--timing-file REL] [--knob-file REL]\n");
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

void watch_knob_file(std::string rel);

// "WHAT@N": the text before the '@' and the number after it.
bool at_pair(const std::string& value, std::string* what, unsigned long* n) {
  size_t at = value.find('@');
  if (at == std::string::npos) {
    *what = value;
    *n = 0;
    return true;
  }
  *what = value.substr(0, at);
  return number(value.c_str() + at + 1, 10, 1000000, n);
}

bool apply_knob(const std::string& knob, const char* value) {
  unsigned long fcode, status, ms;
  std::string what;
  if (knob == "--version") {
    dsp_emu_set_version(value);
  } else if (knob == "--silent" && number(value, 16, 0xFFFF, &fcode)) {
    dsp_emu_set_silent(static_cast<uint16_t>(fcode), true);
  } else if (knob == "--status" && std::strchr(value, '=') != nullptr) {
    std::string pair = value;
    std::string f = pair.substr(0, pair.find('=')), s = pair.substr(pair.find('=') + 1);
    if (!number(f.c_str(), 16, 0xFFFF, &fcode) || !number(s.c_str(), 16, 0xFFFF, &status)) return false;
    dsp_emu_set_status(static_cast<uint16_t>(fcode), static_cast<uint16_t>(status));
  } else if (knob == "--delay" && number(value, 10, 60000, &ms)) {
    dsp_emu_set_delay_ms(static_cast<uint32_t>(ms));
  } else if (knob == "--alert-file") {
    std::thread(watch_alert_file, std::string(value)).detach();
  } else if (knob == "--unpaced" && number(value, 10, 1, &ms)) {
    dsp_rtp_set_unpaced(ms == 1);
  } else if (knob == "--frames" && at_pair(value, &what, &ms)) {
    if (what == "ok")
      dsp_rtp_set_frame_fault(DspFrameFault::None, 0, 0);
    else if (what == "silent")
      dsp_rtp_set_frame_fault(DspFrameFault::Silent, 0, static_cast<unsigned>(ms));
    else if (number(what.c_str(), 16, 0xFFFF, &status) && status != 0)
      dsp_rtp_set_frame_fault(DspFrameFault::Status, static_cast<uint16_t>(status), static_cast<unsigned>(ms));
    else
      return false;
  } else if (knob == "--events" && at_pair(value, &what, &ms)) {
    if (what == "ok")
      dsp_rtp_set_bad_events(DspBadEvents::None, 0);
    else if ((what == "past" || what == "over") && ms > 0)
      dsp_rtp_set_bad_events(what == "past" ? DspBadEvents::PastEnd : DspBadEvents::Over720,
                             static_cast<unsigned>(ms));
    else
      return false;
  } else if (knob == "--timing-file") {
    dsp_rtp_set_timing_file(value);
  } else if (knob == "--knob-file") {
    std::thread(watch_knob_file, std::string(value)).detach();
  } else {
    return false;
  }
  return true;
}

// Applies the knobs of `rel` each time it appears below the root; a line it does not
// take is reported on standard error and passed over.
void watch_knob_file(std::string rel) {
  for (;;) {
    std::string text;
    if (board_host_read_file(rel.c_str(), text)) {
      std::remove(board_host_file(rel.c_str()).c_str());
      size_t from = 0;
      while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        from = end + 1;
        size_t space = line.find(' ');
        if (line.empty()) continue;
        if (space == std::string::npos || line.substr(0, space) == "--knob-file" ||
            !apply_knob(line.substr(0, space), line.c_str() + space + 1))
          std::fprintf(stderr, "qorb-dsp-emu: knob not taken: %s\n", line.c_str());
      }
    }
    usleep(20000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  board_host_set_root(argv[1]);
  for (int i = 2; i < argc; ++i) {
    std::string knob = argv[i];
    if (i + 1 >= argc) return usage();
    if (!apply_knob(knob, argv[++i])) return usage();
  }
  std::string path = board_host_file(kDspExternalSocket);
  dsp_emu_serve(path.c_str());
  std::perror(path.c_str());
  return 1;
}
