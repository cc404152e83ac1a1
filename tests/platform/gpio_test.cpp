#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board/host.h"
#include "platform/globals.h"
#include "platform/gpio.h"
#include "platform/hooks.h"
#include "platform/ports.h"
#include "platform/seam.h"
#include "platform/systime.h"
#include "tests/common/board_root.h"
#include "tests/common/scoped_ops.h"

namespace {

// Records the requests made of the board's devices, from any thread, passing them on
// to the device.
class IoctlRecorder {
 public:
  IoctlRecorder() {
    real_ = board().dev_ioctl;
    board_ops_mutable().dev_ioctl = record;
    std::lock_guard<std::mutex> lock(lock_);
    seen().clear();
  }
  ~IoctlRecorder() { board_ops_mutable().dev_ioctl = real_; }
  std::vector<unsigned long> take() {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<unsigned long> out;
    out.swap(seen());
    return out;
  }

 private:
  static std::vector<unsigned long>& seen() {
    static std::vector<unsigned long> requests;
    return requests;
  }
  static int record(int fd, unsigned long request, void* arg) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      seen().push_back(request);
    }
    return real_(fd, request, arg);
  }
  static int (*real_)(int, unsigned long, void*);
  static std::mutex lock_;
};
int (*IoctlRecorder::real_)(int, unsigned long, void*) = nullptr;
std::mutex IoctlRecorder::lock_;

std::vector<unsigned long> repeat(std::vector<unsigned long> pair, int times) {
  std::vector<unsigned long> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), pair.begin(), pair.end());
  return out;
}

std::vector<unsigned long> operator+(std::vector<unsigned long> a, const std::vector<unsigned long>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The device mirrors its state to the board root every 100 ms: `key` once it reads
// `want`, or what it reads after a few seconds.
std::string led_state(const char* key, const std::string& want) {
  return root_value_within("dev/devgpio.state", key, want);
}

struct LinkReady {
  static bool ready() { return true; }
  static void check_full() { ++full_checks; }
  static int full_checks;
};
int LinkReady::full_checks = 0;

class LedServices : public ::testing::Test {
 protected:
  void SetUp() override {
    gpio_open();
    led_service_reset();
  }
};

// Before registration the four LEDs chase: link, store-full, play, record, 25 ticks
// each, with one idle tick after each round.
TEST_F(LedServices, ChaseBeforeRegistration) {
  IoctlRecorder rec;
  for (int tick = 0; tick < 102; ++tick) led_service_b();
  EXPECT_EQ(rec.take(), repeat({87, 92}, 25) + repeat({93, 90}, 25) + repeat({91, 88}, 25) +
                            repeat({89, 86}, 25) + repeat({87, 92}, 1));
  EXPECT_EQ(led_state("led_link", "1"), "1");
  EXPECT_EQ(led_state("led_record", "0"), "0");
  EXPECT_EQ(led_state("led_full", "0"), "0");
  EXPECT_EQ(led_state("led_play", "0"), "0");
}

// Registered and ready: all LEDs off and the store-full check once, then the link LED
// blinks with a 51-tick period.
TEST_F(LedServices, LinkLedBlinksOnceRegistered) {
  ScopedOps<PlatformLinkOps> link(g_platform_link_ops);
  ScopedOps<PlatformVoiceMailOps> vm(g_platform_vm_ops);
  link->link_ready = LinkReady::ready;
  vm->vm_check_full_led = LinkReady::check_full;
  LinkReady::full_checks = 0;
  IoctlRecorder rec;
  for (int tick = 0; tick < 103; ++tick) led_service_b();
  const std::vector<unsigned long> all_off = {89, 87, 93, 91};
  EXPECT_EQ(rec.take(), all_off + repeat({92}, 25) + repeat({93}, 25) + repeat({92}, 25) + repeat({93}, 25) +
                            repeat({92}, 1));
  EXPECT_EQ(LinkReady::full_checks, 1);
}

TEST_F(LedServices, BlinkAndItsEnd) {
  IoctlRecorder rec;
  g_led_blink = 1;
  g_led_blink_req = 1;
  for (int tick = 0; tick < 111; ++tick) led_service_a();
  EXPECT_EQ(rec.take(), repeat({88, 86}, 50) + repeat({89, 87}, 50) + repeat({88, 86}, 10));
  // The request ends while the LEDs are on: both off on the next tick, then quiet.
  g_led_blink = 0;
  for (int tick = 0; tick < 5; ++tick) led_service_a();
  EXPECT_EQ(rec.take(), (std::vector<unsigned long>{89, 87}));
  EXPECT_EQ(g_led_blink_req, 0);
  gpio_two_leds_off();  // no blink requested: nothing
  g_led_blink = 1;
  gpio_two_leds_off();
  EXPECT_EQ(rec.take(), (std::vector<unsigned long>{89, 87}));
  g_led_blink = 0;
}

// The main loop and the back-up thread kick at the same time: no kick is lost and the
// line ends at the level the count's parity gives.
TEST(Watchdog, KickCountSafeBetweenTwoThreads) {
  gpio_open();
  const uint32_t before = watchdog_kick_count();
  auto kicker = [] {
    for (int i = 0; i < 5000; ++i) watchdog_kick(1);
  };
  std::thread a(kicker), b(kicker);
  a.join();
  b.join();
  uint32_t count = watchdog_kick_count();
  EXPECT_EQ(count - before, 10000u);
  EXPECT_EQ(led_state("kicks", std::to_string(count)), std::to_string(count));
  EXPECT_EQ(led_state("level", count % 2 ? "0" : "1"), count % 2 ? "0" : "1");
}

TEST(Watchdog, ModeRequests) {
  gpio_open();
  IoctlRecorder rec;
  watchdog_enable();
  EXPECT_EQ(watchdog_kick_enabled, 1);
  watchdog_disable();
  EXPECT_EQ(watchdog_kick_enabled, 0);
  watchdog_enable();
  watchdog_high();
  EXPECT_EQ(watchdog_kick_enabled, 0);
  gpio_leds_off();
  EXPECT_EQ(rec.take(), (std::vector<unsigned long>{85, 84, 85, 82, 89, 87, 93, 91}));
}

// Every restart goes through the one helper: whatever the watchdog's mode before, it
// resets the board about 1 s after the kicks stop.
TEST(WatchdogDeathTest, RestartHelperRestartsFromTheDriversHands) {
  EXPECT_EXIT(
      {
        gpio_open();
        watchdog_disable();  // handed to the driver, as at start-up
        watchdog_wait_restart();
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_NE(root_file("var/restarts.log").find("watchdog"), std::string::npos);
}

// Runs the DSP alarm for 1.6 s after application supervision was on; ends with 0 when
// the LEDs flashed, the warning repeated and the watchdog stayed with the driver.
[[noreturn]] void run_dsp_alarm() {
  port_OutInit();
  port_OutOpen(0, 0, 16384, 1);
  gpio_open();
  watchdog_enable();
  IoctlRecorder rec;
  std::thread([] { dsp_down_alarm(); }).detach();
  msleep(1600);
  std::vector<unsigned long> seen = rec.take();
  std::string text;
  char buf[kPortMaxMessage];
  for (int n; (n = port_OutRead(0, buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  const std::string warning = " #### WARNNING, DSP IS IN DOWN STATE!!! CHECK BOARD!!! ####\r\n";
  const std::vector<unsigned long> want = {84, 93, 91, 89, 87, 92, 90, 88, 86, 93, 91, 89, 87};
  bool leds = seen.size() >= want.size() && std::equal(want.begin(), want.end(), seen.begin());
  bool traced = text.find(warning + warning) != std::string::npos;
  bool with_driver = board_host_kv_get(root_file("dev/devgpio.state"), "watchdog", "") == "driver";
  _exit(leds && traced && with_driver ? 0 : 1);  // the alarm thread still runs: no exit handlers
}

// The DSP alarm keeps the watchdog with the driver, so it waits for a person: no reset.
TEST(WatchdogDeathTest, DspAlarmNeverRestarts) {
  EXPECT_EXIT(run_dsp_alarm(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(root_file("var/restarts.log"), "");
}

}  // namespace
