// Link start-up and the main-loop pass until the link control lands: configuration
// loaded, kicking allowed, the service tick advanced.
#include "link/link.h"

#include "platform/config.h"
#include "platform/globals.h"
#include "platform/gpio.h"

int net_link_init() {
  watchdog_kick_enabled = 1;
  ConfigInit();
  ConfigCommit();
  return 0;
}

bool link_dhcp_mode() { return false; }

void init_linkprot() {}

void link_poll() {
  watchdog_kick(0);
  ++g_service_tick;
}
