#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "board/host.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/gpio.h"
#include "platform/ports.h"
#include "platform/startup.h"
#include "platform/systime.h"
#include "tests/common/board_root.h"
#include "tests/common/serial_pty.h"

namespace {

long state_value(const char* key) {
  return std::strtol(board_host_kv_get(root_file("dev/devgpio.state"), key, "-1").c_str(), nullptr, 10);
}

TEST(WatchdogBackup, KicksAtMost49TimesPerStall) {
  gpio_open();
  watchdog_kick_enabled = 1;
  WatchdogBackup b;
  b.last_tick = 7;
  int kicks = 0;
  for (int i = 0; i < 60; ++i) kicks += watchdog_backup_step(b, 7);
  EXPECT_EQ(kicks, 49);
  // The loop moves again, then stalls again: a fresh 49.
  EXPECT_FALSE(watchdog_backup_step(b, 8));
  kicks = 0;
  for (int i = 0; i < 60; ++i) kicks += watchdog_backup_step(b, 8);
  EXPECT_EQ(kicks, 49);
  // Not while kicking is not allowed.
  watchdog_kick_enabled = 0;
  EXPECT_FALSE(watchdog_backup_step(b, 9));
  EXPECT_FALSE(watchdog_backup_step(b, 9));
}

TEST(WatchdogKick, ToggleRule) {
  gpio_open();
  struct Case {
    uint32_t tick;
    uint8_t enabled;
    int force;
    bool kicks;
  } cases[] = {{10, 1, 0, true}, {11, 1, 0, false}, {10, 0, 0, false}, {11, 0, 1, true}};
  for (const auto& c : cases) {
    g_service_tick = c.tick;
    watchdog_kick_enabled = c.enabled;
    uint32_t before = watchdog_kick_count();
    watchdog_kick(c.force);
    EXPECT_EQ(watchdog_kick_count() - before, c.kicks ? 1u : 0u) << c.tick;
  }
}

TEST(Startup, ExitOrderHandsWatchdogToDriver) {
  port_OutInit();
  ASSERT_EQ(port_OutOpen(0, 0, 4096, 1), 0);
  gpio_open();
  watchdog_enable();
  g_main_exit = 0;
  app_exit();
  EXPECT_EQ(g_main_exit, 1);
  EXPECT_EQ(watchdog_kick_enabled, 0);
  char buf[kPortMaxMessage];
  int n = port_OutRead(0, buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "\r\nexit main app...\r\n");
  EXPECT_EQ(root_value_within("dev/devgpio.state", "watchdog", "driver"), "driver");
  port_OutClose(0);
}

// The whole chain: a main loop that stands still under application supervision gets
// the back-up kicks for about 5 s, then the watchdog resets the board.
TEST(StartupDeathTest, StalledMainLoopEndsInWatchdogReset) {
  SerialPty pty;
  EXPECT_EXIT(
      {
        gpio_open();
        watchdog_enable();
        _StartUartThreadTcpTrace();
        for (;;) msleep(1000);  // g_service_tick never moves
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_NE(root_file("var/restarts.log").find("watchdog"), std::string::npos);
  EXPECT_EQ(state_value("kicks"), 49);
}

TEST(StartupDeathTest, HandedToDriverTheWatchdogNeverResets) {
  EXPECT_EXIT(
      {
        gpio_open();
        watchdog_disable();
        msleep(1600);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(root_file("var/restarts.log"), "");
}

// The network start failed: fixed mode is committed, the configured addresses (or the
// fallbacks where one is missing, does not parse or is 0.0.0.0) and the boot server go
// into the boot environment through its device, and the watchdog restarts the board.
TEST(StartupDeathTest, NetworkFailureStoresFallbackAddressesAndRestarts) {
  struct Case {
    bool dhcp;
    const char* address;  // nullptr: key missing
    const char* gateway;
    const char* netmask;
    const char* want_address;
    const char* want_gateway;
    const char* want_netmask;
  } cases[] = {
      {true, nullptr, "10.1.2.1", "", "10.10.10.246", "10.1.2.1", "255.255.255.0"},
      {false, "0.0.0.0", "gate", "255.255.0.0", "10.10.10.246", "10.10.10.1", "255.255.0.0"},
      {false, "192.168.5.9", "192.168.5.1", "10.10.10.123456789012345678901234", "192.168.5.9", "192.168.5.1",
       "255.255.255.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_address);
    board_host_write_file("dev/bootenv", "ipaddr=1.1.1.1\nnetmask=1.1.1.1\ngatewayip=1.1.1.1\nserverip=1.1.1.1\n");
    unlink(board_host_file("var/restarts.log").c_str());
    ConfigClearAll();
    ConfigSetParam("IF0DHCP", c.dhcp ? "DHCP" : "FIXED");
    if (c.address) ConfigSetParam("IF0IPADDRESS", c.address);
    ConfigSetParam("IF0IPGATEWAY", c.gateway);
    ConfigSetParam("IF0IPNETMASK", c.netmask);
    ConfigCommit();
    EXPECT_EXIT(
        {
          gpio_open();
          watchdog_disable();
          bootenv_dev_open();
          startup_network_failure(c.dhcp);
        },
        ::testing::ExitedWithCode(3), "");
    std::string env = root_file("dev/bootenv");
    EXPECT_EQ(board_host_kv_get(env, "ipaddr", ""), c.want_address);
    EXPECT_EQ(board_host_kv_get(env, "gatewayip", ""), c.want_gateway);
    EXPECT_EQ(board_host_kv_get(env, "netmask", ""), c.want_netmask);
    EXPECT_EQ(board_host_kv_get(env, "serverip", ""), kBootServerAddress);
    EXPECT_NE(root_file("var/restarts.log").find("watchdog"), std::string::npos);
    ConfigInit();  // what the restarted board loads
    char mode[16] = "";
    EXPECT_EQ(ConfigGetParam("IF0DHCP", mode, sizeof mode), 0);
    EXPECT_STREQ(mode, "FIXED");
  }
}

}  // namespace
