// Link start-up and the main-loop pass until the link control lands: configuration
// loaded, kicking allowed; the protocol stack runs on the address of "eth0", and each
// pass hands at most one received link message to the dispatcher.
#include "link/link.h"

#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/link_msg.h"
#include "link/link_state.h"
#include "link/ptqueue.h"
#include "link/ptstack.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/gpio.h"
#include "platform/seam.h"
#include "platform/trace.h"

namespace {
// Own address and MAC of "eth0", where it has them.
void read_own_address() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  struct ifreq req {};
  std::strncpy(req.ifr_name, "eth0", IFNAMSIZ - 1);
  if (board().net_ioctl(fd, SIOCGIFADDR, &req) == 0)
    g_local_ip = reinterpret_cast<struct sockaddr_in*>(&req.ifr_addr)->sin_addr.s_addr;
  if (board().net_ioctl(fd, SIOCGIFHWADDR, &req) == 0) std::memcpy(g_local_mac, req.ifr_hwaddr.sa_data, 6);
  close(fd);
}
}  // namespace

int net_link_init() {
  watchdog_kick_enabled = 1;
  ConfigInit();
  ConfigCommit();
  return 0;
}

bool link_dhcp_mode() { return false; }

void init_linkprot() {
  read_own_address();
  if (ptLinkProtInitialize(0) != 0) TracePrintf("init_linkprot : protocol stack start failed\r\n");
  g_app_main_q = ptMsgQOpen(APP_MAIN, kQueueReaderNb, 0);
  g_prot_tx_q = ptMsgQOpen(PROT_TX, kQueueWriter, 0);
  std::memset(g_link_rx_buf, 0, sizeof g_link_rx_buf);
}

void link_poll() {
  watchdog_kick(0);
  int n = ptMsgQReceive(g_app_main_q, g_link_rx_buf, sizeof g_link_rx_buf);
  if (n > 0) {
    link_receive(g_link_rx_buf, static_cast<size_t>(n));
    std::memset(g_link_rx_buf, 0, sizeof g_link_rx_buf);
  }
  ++g_service_tick;
}
