// The console keeps the power-supply monitoring switch: the call server's system
// parameters set it through the console's table, and the link's power-supply reports
// go out only while it is on.
#include <gtest/gtest.h>

#include <algorithm>

#include "console/console.h"
#include "link/control/link.h"
#include "link/control/link_hooks.h"

namespace {

LinkRxMsg sysparam(uint8_t check) {
  static uint8_t payload[5];
  const uint8_t cabinet[5] = {127, 3, 6, 1, check};  // element 127: {6, 1, check}
  std::copy(cabinet, cabinet + 5, payload);
  return LinkRxMsg{0, 0x0A0A0A02, 7, 0, payload, sizeof payload};
}

TEST(ConsoleHooks, CabinetSwitchIsTheConsolesAndGatesThePowerSupplyReports) {
  console_install_hooks();
  const uint8_t report[3] = {'M', 'C', '7'};
  EXPECT_EQ(link_send_psu_report(3, report), 0);
  link_on_sysparam(sysparam(1));
  EXPECT_EQ(g_oCheckCabinet, 1);
  EXPECT_EQ(link_send_psu_report(3, report), 1);
  link_on_sysparam(sysparam(0));
  EXPECT_EQ(g_oCheckCabinet, 0);
  EXPECT_EQ(link_send_psu_report(3, report), 0);
  g_link_console_ops.install(nullptr);
}

}  // namespace
