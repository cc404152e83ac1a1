#include "platform/gpio.h"

#include <atomic>
#include <fcntl.h>

#include "platform/globals.h"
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
  kGpioBoardIssue = 94,
};

std::atomic<int> g_gpio_fd{-1};
std::atomic<uint32_t> g_kick_count{0};  // kicked from the main and the back-up thread

int gpio_ioctl(unsigned long request) { return board().dev_ioctl(g_gpio_fd, request, nullptr); }

}  // namespace

int gpio_open() {
  int fd = board().dev_open("/dev/devgpio", O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    TracePrintf("GPIO device file open fail !!!\r\n");
    return fd;
  }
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

void watchdog_kick(int force) {
  if (!force && !(watchdog_kick_enabled && g_service_tick % 5 == 0)) return;
  uint32_t count = g_kick_count.fetch_add(1) + 1;
  gpio_ioctl(count % 2 ? kGpioWatchdogLow : kGpioWatchdogHigh);
}

void watchdog_disable() {
  watchdog_kick_enabled = 0;
  gpio_ioctl(kGpioWatchdogToDriver);
}

void watchdog_enable() {
  watchdog_kick_enabled = 1;
  gpio_ioctl(kGpioWatchdogToApp);
}

uint32_t watchdog_kick_count() { return g_kick_count; }

void watchdog_wait_restart() {
  watchdog_enable();
  watchdog_kick_enabled = 0;
  for (;;) msleep(10);
}
