// The console in process: the serial line on a pty, the console ports and the line
// monitor's rounds (ConsoleRig), and a thread that serves input port 0 as "Maint_Task"
// does, one session per key. Texts typed and expected are written as the firmware
// writes them; the serial line's LF to CR LF is applied here.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>

#include "console/console.h"
#include "platform/config.h"
#include "platform/ports.h"
#include "platform/trace.h"
#include "tests/platform/lmon_rig.h"

// `text` as the serial line shows it (LF out becomes CR LF).
inline std::string on_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const std::string kLoginBanner =
    "\r\n#############################################\r\n"
    "     Halvane QORB 4.0Ha (27 OCT 2009)\r\n"
    "#############################################\r\n\r\n"
    "Enter Password: ";
const std::string kExitBanner = "\n\n\n\r Kavro System, QORB Maintenance Utility\n\r\t\t\a\a- 13:31:22, Sep 28 2009\n\r";
const std::string kPrompt = "\n\rmain> ";
const std::string kBadInput = "\r\n\a\a\t Bad input!\n\r";

// The console on a clock the test drives (ClockShift): an hour's idle limit passes at
// once, which is also how a session still open at the end of a test ends.
class ConsoleSession {
 public:
  ConsoleSession() {
    ConfigInit();
    console_install_hooks();
    rig_ = std::make_unique<ConsoleRig>(false);
    serve_ = std::thread([this] {
      while (!stop_) {
        char key;
        int rc = TraceGetChar(&key);
        if (rc == 0)
          mnt_Session();
        else
          usleep(2000);
      }
    });
  }
  ~ConsoleSession() {
    stop_ = true;
    clock_.add_ms(2 * kHourMs);  // a read in progress ends at the idle limit
    serve_.join();
    rig_.reset();
  }

  static constexpr uint64_t kHourMs = 3600u * 1000u;
  ClockShift& clock() { return clock_; }

  void type(const std::string& keys) { rig_->type(keys); }
  // What the line showed until `want` (as written by the firmware) came, or `ms` passed.
  std::string until(const std::string& want, int ms = 3000) { return rig_->pty.read_until(on_line(want), ms); }
  // Everything the line shows within `ms`.
  std::string quiet(int ms) { return rig_->pty.read_until("", ms); }
  // Signs in with `password` from the idle console; true at the "main>" prompt.
  bool sign_in(const std::string& password = "wombu") {
    type("\r");
    if (until("Enter Password: ").find("Enter Password: ") == std::string::npos) return false;
    type(password + "\r");
    return until(kPrompt).find(on_line(kPrompt)) != std::string::npos;
  }

 private:
  ClockShift clock_;  // first made, last gone: the threads below read it
  std::unique_ptr<ConsoleRig> rig_;
  std::atomic<bool> stop_{false};
  std::thread serve_;
};
