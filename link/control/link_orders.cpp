// The call server's restart orders (type 1), its own restart (type 30), its addresses
// (type 10) and the check of its MAC (type 112), and the busy check before a restart.
// A hard restart stores its cause and lets the watchdog restart the board; a soft one
// starts the link control over inside the running process. Main thread.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "link/control/link.h"
#include "link/control/link_hooks.h"
#include "link/control/link_msg.h"
#include "link/control/link_state.h"
#include "link/control/link_text.h"
#include "link/stack/ptnat.h"
#include "link/stack/ptopt.h"
#include "link/stack/ptstack.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/gpio.h"
#include "platform/trace.h"

namespace {

constexpr uint8_t kIeTargetMac = 1;
constexpr uint8_t kIeOwnAddress = 2;
constexpr uint8_t kIeDurpMac = 35;
constexpr uint8_t kIeDurpAddress = 36;
constexpr uint8_t kIeDurpPort = 37;
constexpr uint8_t kIeDurpMask = 38;
constexpr uint8_t kIeDurpRouter = 39;
constexpr uint8_t kIeResetCount = 43;
constexpr uint8_t kIeForm = 45;
constexpr uint8_t kIeDefaultAddress = 51;
constexpr uint8_t kIeRouter = 56;
constexpr uint8_t kIeMacRange = 73;
constexpr uint8_t kIeDirectMac = 111;
constexpr uint8_t kFormByAddress = 2;

unsigned long host(uint32_t network_order) { return ntohl(network_order); }

// The 4-byte address of element `id`, when present.
bool address_of(const uint8_t* payload, uint16_t length, uint8_t id, uint32_t* out) {
  const uint8_t* v = ie_value(payload, length, id, 4);
  if (v == nullptr) return false;
  std::memcpy(out, v, 4);
  return true;
}

// Element 1, when present, must name this board.
bool for_this_board(const uint8_t* payload, uint16_t length) {
  const uint8_t* e = ie_find(payload, kIeTargetMac, length);
  return e == nullptr || (e[1] >= 6 && mac_of(e + 2) == g_local_mac.get());
}

bool by_address(const uint8_t* payload, uint16_t length) {
  const uint8_t* v = ie_value(payload, length, kIeForm, 1);
  return v != nullptr && v[0] == kFormByAddress;
}

// Element 36 names the call server the board knows.
bool names_this_call_server(const uint8_t* payload, uint16_t length) {
  uint32_t ip;
  return address_of(payload, length, kIeDurpAddress, &ip) && link_ip_text(ip) == str_durp_ipaddr.get().c_str();
}

// Element 35 names the call server's MAC the board knows.
bool names_this_call_server_mac(const uint8_t* payload, uint16_t length) {
  const uint8_t* v = ie_value(payload, length, kIeDurpMac, 6);
  return v != nullptr && link_mac_hex(v) == str_durp_macaddr.get().c_str();
}

// The new own address (element 2) and router (element 56) of an order, stored with
// their boot variables when they differ from those in use; true when one was written.
// An address the board cannot use is refused.
bool store_new_addresses(const uint8_t* payload, uint16_t length, bool trace_values) {
  bool wrote = false;
  uint32_t ip;
  if (address_of(payload, length, kIeOwnAddress, &ip)) {
    if (trace_values) TracePrintf("ipaddr[%lx], g_local_ip[%lx]\r\n", host(ip), host(g_local_ip.load()));
    if (ip != 0 && ip != g_local_ip) {
      if (link_ip_usable(ip)) {
        link_store_address("IF0IPADDRESS", "ipaddr", ip);
        wrote = true;
      } else {
        TracePrintf("restart order : own address %s refused\r\n", link_ip_text(ip).c_str());
      }
    }
  }
  if (address_of(payload, length, kIeRouter, &ip)) {
    if (trace_values) TracePrintf("router_ip[%lx], g_router_ip[%lx]\r\n", host(ip), host(g_router_ip.load()));
    if (ip != g_router_ip) {
      if (link_ip_usable(ip)) {
        link_store_address("IF0IPGATEWAY", "gatewayip", ip);
        wrote = true;
      } else {
        TracePrintf("restart order : router %s refused\r\n", link_ip_text(ip).c_str());
      }
    }
  }
  return wrote;
}

// A hard restart with its cause: the forced kicks around the commit, then the watchdog.
[[noreturn]] void hard_restart(const char* trace, const char* cause, bool address_changed) {
  TracePrintf("%s", trace);
  if (address_changed) ConfigSetParam("DIRECTSEND", "YES");
  ConfigSetParam("RESETCAUSE", cause);
  link_watchdog_restart(true, true, kRestartPauseMs);
}

[[noreturn]] void reset_channels_and_restart(const char* trace) {
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) g_link_vm_ops.get().vc_channel_reset(ch);
  hard_restart(trace, "11", false);
}

void start_discovery() {
  if (ptIsRemoteMode() && ptNatGetState() != kNatRunning) ptNatDiscoveryStart(0, ntohl(g_durk_ipaddr), kLinkPort);
}

// The link control starts over: settings read again, a registration request on the
// next tick with reset cause 1.
void soft_restart(const char* trace) {
  TracePrintf("%s", trace);
  net_link_init();
  g_reset_cause = 1;
  retry_cnt = 0;
  g_bready = 0;
  g_bunicast = 1;
  g_reg_countdown = 1;
  g_bregistered = 0;
  link_pre_registration_hook();
  std::memset(g_other_durp_mac, 0, sizeof g_other_durp_mac);
  start_discovery();
}

// The call server restarted: its slot is unassigned and the board registers again.
void durk_restart_tail(uint8_t slot, const char* trace) {
  g_slot_id[slot < kVoiceChannels ? slot : 0] = get_host32(kLinkSlotUnassigned);
  g_bunicast = 1;
  g_reg_countdown = (g_local_mac.get()[5] % 5) * kRegFirstStep + kRegFirstBase;
  g_reset_cause = 2;
  retry_cnt = 0;
  g_bregistered = 0;
  g_bready = 0;
  link_pre_registration_hook();
  TracePrintf("%s", trace);
  std::memset(g_other_durp_mac, 0, sizeof g_other_durp_mac);
  start_discovery();
}

bool default_address_asked(const uint8_t* payload, uint16_t length) {
  const uint8_t* v = ie_value(payload, length, kIeDefaultAddress, 1);
  return v != nullptr && v[0] == 1;
}

void store_default_address() {
  ConfigSetParam("IF0IPADDRESS", kDefaultOwnAddress);
  bootenv_set("ipaddr", kDefaultOwnAddress);
}

void durk_restart_by_address(const LinkRxMsg& msg) {
  const uint8_t* payload = msg.payload;
  uint16_t length = msg.length;
  uint32_t ip;
  if (!address_of(payload, length, kIeDurpAddress, &ip)) return;
  if (str_durp_ipaddr.get().empty())
    link_on_durp_addr(msg);
  else if (link_ip_text(ip) != str_durp_ipaddr.get().c_str())
    return;
  if (link_local_direct_fixed()) {
    bool wrote = false;
    if (default_address_asked(payload, length)) {
      store_default_address();
      wrote = true;
    }
    uint32_t router;
    if (address_of(payload, length, kIeRouter, &router) && router != g_router_ip) {
      if (link_ip_usable(router)) {
        link_store_address("IF0IPGATEWAY", "gatewayip", router);
        wrote = true;
      } else {
        TracePrintf("restart order : router %s refused\r\n", link_ip_text(router).c_str());
      }
    }
    if (wrote) hard_restart("durk_restart(IP) - reset\r\n", "22", true);
  }
  durk_restart_tail(msg.slot, "durk_restart(IP) - start registration\r\n");
}

void durk_restart_by_mac(const LinkRxMsg& msg) {
  const uint8_t* payload = msg.payload;
  uint16_t length = msg.length;
  if (ie_value(payload, length, kIeDurpMac, 6) == nullptr) return;
  if (!str_durp_macaddr.get().empty() && !names_this_call_server_mac(payload, length)) return;
  if (link_local_direct_fixed() && default_address_asked(payload, length)) {
    store_default_address();
    TracePrintf("durk_restart(mac) - default reset\r\n");
    hard_restart("durk_restart - RESET MAC\r\n", "22", true);
  }
  const uint8_t* count = ie_value(payload, length, kIeResetCount, 2);
  char seen[kLinkKeyBuffer];
  if (count == nullptr || ConfigGetParam("RESETCOUNT", seen, sizeof seen) != kConfigOk) return;
  char r[kResetCountText];
  std::snprintf(r, sizeof r, "%02x%02x", count[0], count[1]);
  if ((g_bready || g_bregistered) && std::strcmp(r, seen) == 0) return;  // this restart was seen
  TracePrintf("durk_restart(mac) - r[%s], c[%s]\r\n", r, seen);
  link_on_durp_addr(msg);
  std::memcpy(g_reset_cnt, r, sizeof g_reset_cnt);
  ConfigSetParam("RESETCOUNT", r);
  watchdog_kick(1);
  ConfigCommit();
  watchdog_kick(1);
  durk_restart_tail(msg.slot, "durk_restart(MAC) - start registration\r\n");
}

}  // namespace

int link_channels_busy() {
  const LinkVoiceMailOps& vm = g_link_vm_ops.get();
  for (uint8_t n = 0; n < kVoiceChannels; ++n) {
    uint32_t mail = vm.ums_state(n);
    int32_t conn = vm.chan_conn_id(n);
    if (conn >= 0 || mail != 0) {
      TracePrintf("%d] channel state(%d)(%d)\r\n", n, static_cast<int>(conn), static_cast<int>(mail));
      return 1;
    }
  }
  for (uint8_t j = 0; j < kSpBackupJobs; ++j) {
    uint32_t state = vm.spbackup_state(j);
    if (state != 0) {
      TracePrintf("%d] ftp clisock state(%d)\r\n", j, static_cast<int>(state));
      return 1;
    }
  }
  return 0;
}

void link_pre_registration_hook() {}

void cmd_restart(const LinkRxMsg& msg) {
  const uint8_t* payload = msg.payload;
  uint16_t length = msg.length;
  if (!for_this_board(payload, length)) return;
  if (by_address(payload, length)) {
    if (!names_this_call_server(payload, length)) return;
    if (link_local_direct_fixed() && store_new_addresses(payload, length, false))
      hard_restart("cmd_restart - RESET IP 1\r\n", "11", true);
    if (g_bready && link_channels_busy()) reset_channels_and_restart("cmd_restart - RESET IP 2\r\n");
    soft_restart("cmd_restart SR - RESET IP 3\r\n");
    return;
  }
  if (!names_this_call_server_mac(payload, length)) return;
  link_on_durp_addr(msg);
  if (link_local_direct_fixed() && store_new_addresses(payload, length, true))
    hard_restart("cmd_restart - RESET MAC 1\r\n", "11", true);
  if (g_bready && link_channels_busy()) reset_channels_and_restart("cmd_restart - RESET MAC 2\r\n");
  soft_restart("cmd_restart SR - RESET MAC 3\r\n");
}

void durk_restart(const LinkRxMsg& msg) {
  const uint8_t* range = ie_find(msg.payload, kIeMacRange, msg.length);
  uint8_t own = g_local_mac.get()[5];
  if (range != nullptr && (range[1] < 2 || own < range[2] || own > range[3])) return;
  if (by_address(msg.payload, msg.length))
    durk_restart_by_address(msg);
  else
    durk_restart_by_mac(msg);
}

void link_on_durp_addr(const LinkRxMsg& msg) {
  const uint8_t* payload = msg.payload;
  uint16_t length = msg.length;
  const uint8_t* mac = ie_value(payload, length, kIeDurpMac, 6);
  if (mac != nullptr && !link_mac_usable(mac)) {
    TracePrintf("link_on_durp_addr : call-server MAC refused\r\n");
  } else if (mac != nullptr) {
    std::string text = link_mac_hex(mac);
    AddressText known = str_durp_macaddr.get();
    TracePrintf("macaddr[%s], str_durp_macaddr[%s]\r\n", text.c_str(), known.c_str());
    if (text != known.c_str()) {
      str_durp_macaddr.set(AddressText::of(text.c_str()));
      ConfigSetParam("DURPMACADDRESS", text.c_str());
      g_durp_mac.set(mac_of(mac));
    }
    const uint8_t* direct = ie_value(payload, length, kIeDirectMac, 6);
    if (direct != nullptr && link_mac_usable(direct)) {
      g_durp_mac.set(mac_of(direct));
      ConfigSetParam("DURPDIRECTSENDMAC", link_mac_hex(direct).c_str());
    } else {
      ConfigSetParam("DURPDIRECTSENDMAC", "000000000000");
    }
  }
  uint32_t ip;
  if (address_of(payload, length, kIeDurpAddress, &ip)) {
    TracePrintf("ipaddr[%lx], g_durk_ipaddr[%lx]\r\n", host(ip), host(g_durk_ipaddr.load()));
    if (!link_ip_usable(ip)) {
      TracePrintf("link_on_durp_addr : call-server address refused\r\n");
    } else if (ip != g_durk_ipaddr) {
      std::string text = link_ip_text(ip);
      str_durp_ipaddr.set(AddressText::of(text.c_str()));
      ConfigSetParam("DURPIPADDRESS", text.c_str());
      g_durk_ipaddr = ip;
    }
  }
  const uint8_t* port = ie_value(payload, length, kIeDurpPort, 2);
  if (port != nullptr) {
    uint16_t p;
    std::memcpy(&p, port, 2);
    TracePrintf("durp_port[%d]\r\n", p);
  }
  if (address_of(payload, length, kIeDurpMask, &ip)) {
    if (link_mask_valid(ip)) {
      g_durp_netmask = ip;
      ConfigSetParam("DURPIPNETMASK", link_ip_text(ip).c_str());
      TracePrintf("durp_netmask[%lx]\r\n", host(ip));
    } else {
      TracePrintf("link_on_durp_addr : call-server netmask refused\r\n");
    }
  }
  if (address_of(payload, length, kIeDurpRouter, &ip)) TracePrintf("durp_routerip[%lx]\r\n", host(ip));
}

void link_on_mac_check(const LinkRxMsg& msg) {
  const uint8_t* e = ie_find(msg.payload, kIeTargetMac, msg.length);
  if (e == nullptr) return;
  if (e[1] != 6) {
    TracePrintf("check command!!\r\n");
    return;
  }
  if (!link_mac_usable(e + 2)) {
    TracePrintf("link_on_mac_check : call-server MAC refused\r\n");
    return;
  }
  std::string text = link_mac_hex(e + 2);
  if (text == str_durp_macaddr.get().c_str()) return;
  str_durp_macaddr.set(AddressText::of(text.c_str()));
  ConfigSetParam("DURPMACADDRESS", text.c_str());
  g_durp_mac.set(mac_of(e + 2));
  ConfigCommit();
  TracePrintf("\r\nchanged mac address => %s\r\n", text.c_str());
}
