// Emulated "/dev/devgpio": the watchdog line and its supervision, four LEDs, the
// Ethernet link status and the board issue.
//
// Watchdog model: under application supervision (request 85) a line that does not
// toggle for 1 s resets the board; handed to the driver (84, also the state at power
// on) the driver keeps the board alive and never resets it.
//
// State is mirrored to dev/devgpio.state below the board root as key=value lines:
// watchdog (app or driver), kicks, level, led_record, led_play, led_full, led_link.
// The keys link (link status, default 1) and issue (board issue in hex, default 01)
// are read from the same file, so a test sets them there.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "board/board_opt.h"
#include "board/device.h"
#include "board/host.h"

namespace {

enum Led { kLedRecord, kLedPlay, kLedFull, kLedLink, kLedCount };

class DevGpio : public EmulatedDevice {
 public:
  DevGpio() : last_toggle_ns_(board_host_mono_ns()), mirror_due_ns_(last_toggle_ns_) {
    instance_ = this;
    std::atexit(stop_monitor);
    std::thread([this] { monitor(); }).detach();
  }

  // At the process's end the last state is mirrored and the monitor stops, before the
  // board's state it reads is gone.
  static void stop_monitor() {
    std::lock_guard<std::mutex> lock(instance_->lock_);
    if (instance_->dirty_) instance_->mirror();
    instance_->stopped_ = true;
    instance_->wake_.notify_all();
  }

  int ioctl(unsigned long request, void*) override {
    std::lock_guard<std::mutex> lock(lock_);
    switch (request) {
      case 80:
        return 0;
      case 81:
        return read_input("link", "1", 10) & 0xFF;
      case 82:
      case 83:
        set_level(request == 82);
        return 0;
      case 84:
        if (!app_supervision_) return 0;
        app_supervision_ = false;
        break;
      case 85:
        if (app_supervision_) return 0;
        app_supervision_ = true;
        last_toggle_ns_ = board_host_mono_ns();
        wake_.notify_all();  // the watchdog's deadline starts
        break;
      case 86: case 87: case 88: case 89: case 90: case 91: case 92: case 93: {
        static const Led kOrder[] = {kLedRecord, kLedPlay, kLedFull, kLedLink};
        int& led = leds_[kOrder[(request - 86) / 2]];
        int on = (request % 2) == 0;
        if (led == on) return 0;
        led = on;
        break;
      }
      case 94:
        return read_input("issue", "01", 16) & 0xFF;
      default:
        errno = EINVAL;
        return -1;
    }
    changed(kMirrorDelayNs);
    return 0;
  }

 private:
  // The state moved on: it is mirrored once `delay` has passed (or sooner, when an
  // earlier change is due sooner), by the next request after that or by the monitor.
  void changed(uint64_t delay) {
    uint64_t now = board_host_mono_ns();
    if (dirty_ && now >= mirror_due_ns_) {
      mirror();
      return;
    }
    if (!dirty_ || now + delay < mirror_due_ns_) {
      mirror_due_ns_ = now + delay;
      wake_.notify_all();  // the monitor writes it when it is due, if no request does first
    }
    dirty_ = true;
  }

  // Every drive of the line is a kick; only a change of level feeds the watchdog.
  void set_level(bool high) {
    ++kicks_;
    if (high != level_high_) {
      level_high_ = high;
      last_toggle_ns_ = board_host_mono_ns();
    }
    changed(kKickMirrorDelayNs);
  }

  int read_input(const char* key, const char* fallback, int base) {
    std::string text;
    board_host_read_file("dev/devgpio.state", text);
    return static_cast<int>(std::strtol(board_host_kv_get(text, key, fallback).c_str(), nullptr, base));
  }

  void mirror() {
    std::string old;
    board_host_read_file("dev/devgpio.state", old);
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "watchdog=%s\nkicks=%lu\nlevel=%d\nled_record=%d\nled_play=%d\nled_full=%d\n"
                  "led_link=%d\nlink=%s\nissue=%s\n",
                  app_supervision_ ? "app" : "driver", kicks_, level_high_ ? 1 : 0,
                  leds_[kLedRecord], leds_[kLedPlay], leds_[kLedFull], leds_[kLedLink],
                  board_host_kv_get(old, "link", "1").c_str(),
                  board_host_kv_get(old, "issue", "01").c_str());
    board_host_write_file("dev/devgpio.state", buf);
    dirty_ = false;
  }

  // Sleeps until the watchdog's deadline while the application supervises it, and at
  // most kKickMirrorDelayNs, so a change that no later request mirrored is written.
  void monitor() {
    pthread_setname_np(pthread_self(), "gpio_watchdog");
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      if (stopped_) return;
      uint64_t now = board_host_mono_ns();
      if (app_supervision_ && now - last_toggle_ns_ > kWatchdogPeriodNs) {
        mirror();
        board_host_restart("watchdog: line not toggled for 1 s");
      }
      if (dirty_ && now >= mirror_due_ns_) mirror();
      uint64_t next = now + kKickMirrorDelayNs;
      if (dirty_ && mirror_due_ns_ < next) next = mirror_due_ns_;
      if (app_supervision_ && last_toggle_ns_ + kWatchdogPeriodNs + 1 < next)
        next = last_toggle_ns_ + kWatchdogPeriodNs + 1;
      if (next > now) wake_.wait_for(lock, std::chrono::nanoseconds(next - now));
    }
  }

  std::mutex lock_;
  bool app_supervision_ = false;
  bool level_high_ = false;
  uint64_t last_toggle_ns_;
  unsigned long kicks_ = 0;
  int leds_[kLedCount] = {};
  bool dirty_ = true;
  uint64_t mirror_due_ns_;
  bool stopped_ = false;
  std::condition_variable wake_;  // the device lives as long as the process, and so does this
  static DevGpio* instance_;
};

DevGpio* DevGpio::instance_ = nullptr;

}  // namespace

// Its monitor thread runs until the process ends.
std::shared_ptr<EmulatedDevice> board_devgpio() { return board_device_instance<DevGpio>(); }
