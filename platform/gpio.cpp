/*
 * Drives the board's lamps and watchdog line through argument-less ioctls on one GPIO device,
 * whose descriptor gpio_open stores for the other functions. Kicks alternate the watchdog line
 * under a lock, while the enable and disable calls pass control between application and driver.
 * The two LED services are stepped by repeated calls: each call advances a counter, and the
 * counter's range selects the lamps, so the calling rate sets the blink speed.
 */
#include "platform/gpio.h"

#include <fcntl.h>
#include <mutex>

#include "platform/globals.h"
#include "platform/hooks.h"
#include "platform/platform_opt.h"
#include "platform/seam.h"
#include "platform/systime.h"
#include "platform/trace.h"

namespace {

enum GpioRequest : unsigned long {
  kGpioInit = 80,
  kGpioLinkStatus = 81,
  kGpioWatchdogHigh = 82,
  kGpioWatchdogLow = 83,
  kGpioWatchdogToDriver = 84,
  kGpioWatchdogToApp = 85,
  kGpioRecordOn = kGpioLampRecordOn,  // 86 to 91: the engine's lamp requests (gpio.h)
  kGpioRecordOff = kGpioLampRecordOff,
  kGpioPlayOn = kGpioLampPlayOn,
  kGpioPlayOff = kGpioLampPlayOff,
  kGpioFullOn = kGpioLampFullOn,
  kGpioFullOff = kGpioLampFullOff,
  kGpioLinkOn = 92,
  kGpioLinkOff = 93,
  kGpioBoardIssue = 94,
};

std::atomic<int> g_gpio_fd{-1};

// The main loop and the back-up thread both kick: the count and the line level it
// chooses change together under this lock, so the line follows the count's parity.
std::mutex g_kick_lock;
uint32_t g_kick_count = 0;

// LED phases (main thread only).
uint8_t g_blink_count = 0;
uint8_t g_chase_count = 0;
uint8_t g_ready_count = 0;
uint8_t g_ready_shown = 0;

int gpio_ioctl(unsigned long request) { return board().dev_ioctl(g_gpio_fd, request, nullptr); }

void gpio_ioctl2(unsigned long first, unsigned long second) {
  gpio_ioctl(first);
  gpio_ioctl(second);
}

}  // namespace

std::atomic<uint8_t> g_led_blink{0};
std::atomic<uint8_t> g_led_blink_req{0};

int gpio_open() {
  int fd = board().dev_open("/dev/devgpio", O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    TracePrintf("GPIO device file open fail !!!\r\n");
    return fd;
  }
  // Stored before the init request, because gpio_ioctl takes the descriptor from here.
  g_gpio_fd = fd;
  gpio_ioctl(kGpioInit);
  return fd;
}

int gpio_get_link_status() { return gpio_ioctl(kGpioLinkStatus) & 0xFF; }

uint8_t gpio_get_board_issue() {
  uint8_t issue = static_cast<uint8_t>(gpio_ioctl(kGpioBoardIssue) & 0xFF);
  TracePrintf("\r\n** board issue : %02X **\r\n", issue);
  return issue;
}

void gpio_leds_off() {
  gpio_ioctl2(kGpioPlayOff, kGpioRecordOff);
  gpio_ioctl2(kGpioLinkOff, kGpioFullOff);
}

void gpio_two_leds_off() {
  if (g_led_blink) gpio_ioctl2(kGpioPlayOff, kGpioRecordOff);
}

void watchdog_kick(int force) {
  // Unforced kicks pass only while the service tick is a multiple of 5, so a tick that has stopped
  // at, say, 7 blocks them. A forced kick skips both conditions.
  if (!force && !(watchdog_kick_enabled && g_service_tick % 5 == 0)) return;
  std::lock_guard<std::mutex> lock(g_kick_lock);
  ++g_kick_count;
  // The first kick makes the count 1 and drives the line low, the second high. The alternation
  // survives the 32-bit wrap, since 4294967295 is odd and 0 is even.
  gpio_ioctl(g_kick_count % 2 ? kGpioWatchdogLow : kGpioWatchdogHigh);
}

void watchdog_disable() {
  // Cleared first, so that later unforced kicks are already refused when the driver takes over.
  watchdog_kick_enabled = 0;
  gpio_ioctl(kGpioWatchdogToDriver);
}

void watchdog_enable() {
  watchdog_kick_enabled = 1;
  gpio_ioctl(kGpioWatchdogToApp);
}

void watchdog_high() {
  TracePrintf("watchdog_high\r\n");
  watchdog_kick_enabled = 0;
  gpio_ioctl(kGpioWatchdogHigh);
}

void watchdog_line_high() { gpio_ioctl(kGpioWatchdogHigh); }

void watchdog_line_low() { gpio_ioctl(kGpioWatchdogLow); }

void gpio_lamp(GpioLampRequest request) { gpio_ioctl(request); }

uint32_t watchdog_kick_count() {
  std::lock_guard<std::mutex> lock(g_kick_lock);
  return g_kick_count;
}

void watchdog_wait_restart() {
  watchdog_enable();
  // watchdog_enable has just set this flag along with the hand-over to the application; clearing
  // it again stops unforced kicks while this thread waits forever.
  watchdog_kick_enabled = 0;
  for (;;) msleep(10);
}

void dsp_down_alarm() {
  // The loop below never returns and does not kick, so the watchdog goes to the driver first.
  watchdog_disable();
  for (unsigned wake = 0;; ++wake) {
    bool on = wake % 2 == 1;  // first all off, then all on
    gpio_ioctl2(on ? kGpioLinkOn : kGpioLinkOff, on ? kGpioFullOn : kGpioFullOff);
    gpio_ioctl2(on ? kGpioPlayOn : kGpioPlayOff, on ? kGpioRecordOn : kGpioRecordOff);
    if (wake % 2 == 0) TracePrintf(" #### WARNNING, DSP IS IN DOWN STATE!!! CHECK BOARD!!! ####\r\n");
    msleep(kAlarmStepMs);
  }
}

void led_service_a() {
  if (g_led_blink) {
    ++g_blink_count;
    // Were kBlinkHalf 10, calls 1 to 10 would light both lamps, 11 to 20 clear them and 21 only
    // reset the count, a period of 21 calls.
    if (g_blink_count <= kBlinkHalf)
      gpio_ioctl2(kGpioPlayOn, kGpioRecordOn);
    else if (g_blink_count <= 2 * kBlinkHalf)
      gpio_ioctl2(kGpioPlayOff, kGpioRecordOff);
    else
      g_blink_count = 0;
    return;
  }
  // Handled only once blinking has stopped: clears both lamps a single time, so later calls leave
  // them to other users.
  if (g_led_blink_req == 1) {
    gpio_ioctl2(kGpioPlayOff, kGpioRecordOff);
    g_led_blink_req = 0;
    g_blink_count = 0;
  }
}

void led_service_b() {
  if (g_platform_link_ops.get().link_ready()) {
    // On the first ready call the chase's lamps are cleared, and the full lamp with them, so its
    // check must follow. The flag holds until led_service_reset, so a link drop alone does not
    // repeat this.
    if (!g_ready_shown) {
      g_ready_shown = 1;
      gpio_leds_off();
      g_platform_vm_ops.get().vm_check_full_led();
    }
    ++g_ready_count;
    if (g_ready_count <= kReadyHalf)
      gpio_ioctl(kGpioLinkOn);
    else if (g_ready_count <= 2 * kReadyHalf)
      gpio_ioctl(kGpioLinkOff);
    else
      g_ready_count = 0;
    return;
  }
  // The lit lamp moves from link to full, play and record, each step switching off its
  // predecessor. The counter has 8 bits, so 4 * kChaseStep must stay below 255 for the reset
  // branch to be reached.
  ++g_chase_count;
  if (g_chase_count <= kChaseStep)
    gpio_ioctl2(kGpioRecordOff, kGpioLinkOn);
  else if (g_chase_count <= 2 * kChaseStep)
    gpio_ioctl2(kGpioLinkOff, kGpioFullOn);
  else if (g_chase_count <= 3 * kChaseStep)
    gpio_ioctl2(kGpioFullOff, kGpioPlayOn);
  else if (g_chase_count <= 4 * kChaseStep)
    gpio_ioctl2(kGpioPlayOff, kGpioRecordOn);
  else
    g_chase_count = 0;
}

void led_service_reset() {
  g_chase_count = 0;
  g_ready_count = 0;
  g_ready_shown = 0;
}
