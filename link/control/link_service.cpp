// Services of the link control beside registration: the timed service of the main
// loop once the link is ready (LED service, link-status reports, the router's MAC, the
// statistics reports), the Ethernet link event, and the multicast memberships.
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "link/control/link.h"
#include "link/control/link_hooks.h"
#include "link/control/link_msg.h"
#include "link/control/link_state.h"
#include "link/stack/ptopt.h"
#include "link/stack/ptrx.h"
#include "platform/globals.h"
#include "platform/gpio.h"
#include "platform/netlib.h"
#include "platform/systime.h"
#include "platform/trace.h"

namespace {

constexpr uint8_t kStatPacket = 1;
constexpr uint8_t kStatVoice = 2;
constexpr uint16_t kStatTimerPerPeriod = 10;

// Drops and adds again the membership of `group` (network order) on the interface of
// the own address; the results are not used.
void rejoin(int socket, uint32_t group) {
  struct ip_mreq m {};
  m.imr_multiaddr.s_addr = group;
  m.imr_interface.s_addr = g_local_ip;
  setsockopt(socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
  msleep(kDropPauseMs);
  setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  msleep(kAddPauseMs);
}

int stack_multicast_socket() {
  int unicast = -1, multicast = -1;
  ptPktRxSockets(&unicast, &multicast);
  return multicast;
}

void report_link_status_change() {
  uint8_t status = static_cast<uint8_t>(gpio_get_link_status());
  if (status == g_link_status) return;
  g_link_status = status;
  link_send_to_slot(0, kTypeLinkStatus, 1, &status);
}

// The router's MAC again; the watchdog goes to its driver around the blocking ARP
// exchange.
void check_router_mac() {
  watchdog_disable();
  struct sockaddr_in router {};
  router.sin_family = AF_INET;
  router.sin_addr.s_addr = g_router_ip;
  uint8_t mac[6] = {};
  int rc = netlib_arp_resolve(kNetIfEth0, &router, mac, kArpWait, kRouterArpTimeoutMs);
  if (rc != 0) {
    TracePrintf("\r\n%06ld M> timed service - failed to gethwaddress [%d]\r\n", static_cast<long>(g_main_tick), rc);
  } else if (mac_of(mac) != g_router_mac.get()) {
    g_router_mac.set(mac_of(mac));
    TracePrintf("\r\n%06ld M> timed service - rt mac changed %02x:%02x:%02x:%02x:%02x:%02x\r\n",
                static_cast<long>(g_main_tick), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  }
  watchdog_enable();
}

void voice_counters(const LinkVoiceMailOps& vm, uint8_t slot, uint32_t mask) {
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) {
    if (!(mask & (0x80000000u >> ch)) || vm.chan_conn_id(ch) < 0) continue;
    if (g_oTraceNms) TracePrintf("accmulateVoicestat(port(%d) index(%d))\r\n", ch, slot);
    vm.nms_update_voice_counters(ch, slot);
  }
}

// One 67-tick step of the call server's statistics requests.
void statistics_step() {
  const LinkVoiceMailOps& vm = g_link_vm_ops.get();
  vm.nms_flush_alerts();
  for (uint8_t slot = 0; slot < kNmsStatSlots; ++slot) {
    NmsStatData s = vm.nms_stat(slot);
    if (!s.in_use) continue;
    vm.nms_stat_timer_set(slot, --s.timer);
    if (s.timer != 0) continue;
    if (s.type == kStatPacket) {
      vm.nms_read_netdev_stats();
      vm.nms_send_packet_report(slot);
    } else if (s.type == kStatVoice) {
      voice_counters(vm, slot, s.channel_mask);
      vm.nms_send_voice_report(slot);
    }
    vm.nms_stat_timer_set(slot, static_cast<uint16_t>(s.period * kStatTimerPerPeriod));
    // Each report adds to the slot's count: read it again.
    s = vm.nms_stat(slot);
    if (s.reports_sent >= s.count) vm.nms_clear_stat_slot(slot);
  }
}

}  // namespace

void link_timed_service() {
  led_service_a();
  uint32_t tick = g_service_tick;
  if (tick % kLinkStatusEvery == 0) report_link_status_change();
  if (g_router_ip != 0 && tick % kRouterCheckEvery == 0) check_router_mac();
  if (tick % kNmsEvery == 0) statistics_step();
}

int link_on_link_change(uint8_t up) {
  g_link_up = up;
  if (up != 0 && !g_main_exit) {
    link_mcast_rejoin();
    link_send_keepalive_reply(0);
  }
  return TracePrintf("L> detect link status  %d\r\n", up);
}

void link_report_link_status() {
  uint8_t status = static_cast<uint8_t>(gpio_get_link_status());
  g_link_status = status;
  if (status == 1) link_send_to_slot(0, kTypeLinkStatus, 1, &status);
}

void link_mcast_rejoin() { rejoin(stack_multicast_socket(), inet_addr(kLinkGroup)); }

void vc_mcast_join(uint32_t group) {
  if (group == 0)
    link_mcast_rejoin();
  else
    rejoin(g_voice_sock, group);
}
