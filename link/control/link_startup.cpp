// Link start-up: the link state's defaults, the settings of the store, the own address
// from the boot environment (fixed mode) or the interface (DHCP mode), DiffServ and the
// 802.1Q tag; then the protocol stack and the application's queues.
#include "link/control/link.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/control/link_handlers.h"
#include "link/control/link_hooks.h"
#include "link/control/link_msg.h"
#include "link/control/link_state.h"
#include "link/control/link_text.h"
#include "link/stack/ptnat.h"
#include "link/stack/ptopt.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptstack.h"
#include "link/stack/pttx.h"
#include "platform/boardfs.h"
#include "platform/bootenv.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/hooks.h"
#include "platform/gpio.h"
#include "platform/msgnum.h"
#include "platform/netlib.h"
#include "platform/seam.h"
#include "platform/systime.h"
#include "platform/trace.h"

namespace {

// Start-up runs in two stages: net_link_init resets the shared link state, loads the store,
// settles the own address and commits, and init_linkprot then hands address, MAC, mode and TOS to
// the protocol stack and opens the queues. The second stage needs the first, because it reads the
// state that the first one filled. Several loaders write their default back to the store when a
// key is missing or bad, so the store shows what is in use. The state keeps IPv4 addresses in
// network order and converts them where the stack wants host order.
constexpr size_t kPhbDigits = 6;

uint8_t rtp_dscp() { return g_rtp_dscp; }
// What the platform asks of the link.
const PlatformLinkOps kPlatformLinkOps = {link_ready, rtp_dscp};

void link_install() { g_platform_link_ops.install(&kPlatformLinkOps); }

// The boot environment's own address and MAC into the link state: the addresses when
// it could read them, the MAC always (cleared when it could not).
int take_boot_net() {
  int rc = GetLocalNetInfo();
  if (rc == 0) {
    g_local_ip = g_bootenv_local_net.ip;
    g_router_ip = g_bootenv_local_net.router_ip;
    g_netmask = g_bootenv_local_net.netmask;
  }
  g_local_mac.set(mac_of(g_bootenv_local_net.mac));
  return rc;
}

// The key `name` into `value` (kLinkKeyBuffer bytes); false when missing or too long.
bool get_key(const char* name, char* value) {
  if (ConfigGetParam(name, value, kLinkKeyBuffer) == kConfigOk) return true;
  // Callers may parse the buffer without looking at the result, as load_own_address_keys does, so
  // it must hold a defined, empty text.
  value[0] = '\0';
  return false;
}

// A missing key equals no text, so the caller's other branch is what an unset store gets.
bool key_is(const char* name, const char* want) {
  char value[kLinkKeyBuffer];
  return get_key(name, value) && std::strcmp(value, want) == 0;
}

std::string shadow_key(const char* key) { return std::string(key) + "_A"; }

// The entries point at the live state, so each loop over the table stores the values of that
// moment.
struct AddressKey {
  const char* key;
  std::atomic<uint32_t>* value;
  const char* boot_var;
};
const AddressKey kAddressKeys[] = {
    {"IF0IPADDRESS", &g_local_ip, "ipaddr"},
    {"IF0IPGATEWAY", &g_router_ip, "gatewayip"},
    {"IF0IPNETMASK", &g_netmask, "netmask"},
};

void load_reset_cause() {
  char value[kLinkKeyBuffer];
  if (!get_key("RESETCAUSE", value) || std::strcmp(value, "NO") == 0) return;
  // Only the first character counts: the "33" stored by keepalive_lost becomes 3, and a text that
  // starts with no digit becomes 0.
  g_reset_cause = value[0] >= '0' && value[0] <= '9' ? static_cast<uint8_t>(value[0] - '0') : 0;
  // Marks the cause as used, so a later start does not report it again. No commit is asked for
  // here; net_link_init commits at its end.
  ConfigSetParam("RESETCAUSE", "NO");
}

// True when the key was missing or bad and the store must be committed.
bool load_null_packet() {
  char value[kLinkKeyBuffer];
  // A missing key takes 21, just above the accepted range of 0 to 20, and so shares the path that
  // stores the default 5.
  uint32_t n = get_key("NULLPACKET", value) ? mnt_ParseMsgNumber(value) : 21;
  if (n <= 20) {
    g_null_packet = n;
    return false;
  }
  g_null_packet = 5;
  ConfigSetParam("NULLPACKET", "5");
  return true;
}

bool load_trace_switch() {
  char value[kLinkKeyBuffer];
  bool missing = !get_key("BTENABLE", value);
  if (missing) {
    std::strcpy(value, "YES");
    ConfigSetParam("BTENABLE", value);
  }
  // Only the exact text "YES" turns the trace on; a missing key was made "YES" above, so an unset
  // store traces.
  g_oTraceCmdEvt = std::strcmp(value, "YES") == 0 ? 1 : 0;
  return missing;
}

void load_modes() {
  char value[kLinkKeyBuffer];
  if (!get_key("IF0DHCP", value)) {
    std::strcpy(value, "FIXED");
    ConfigSetParam("IF0DHCP", value);
  }
  // Any text other than "FIXED" selects DHCP; a missing key has just become "FIXED".
  g_bdhcp = std::strcmp(value, "FIXED") == 0 ? 0 : 1;
  ConfigSetParam("IF0DHCP_A", g_bdhcp ? "Dynamic" : "Static");

  // Remote mode forces direct sending off and leaves its key alone. Any other IPMODE text is
  // rewritten to "LOCAL", and there direct sending stays on unless its key says "NO".
  if (key_is("IPMODE", "REMOTE")) {
    g_bremote = 1;
    g_bdirect = 0;
  } else {
    ConfigSetParam("IPMODE", "LOCAL");
    g_bremote = 0;
    if (key_is("SETDIRECTSENDING", "NO")) {
      g_bdirect = 0;
    } else {
      ConfigSetParam("SETDIRECTSENDING", "YES");
      g_bdirect = 1;
    }
  }
}

// The call server's address and MAC; a value that is no address or no MAC counts as
// missing.
void load_call_server() {
  char value[kLinkKeyBuffer];
  uint32_t address;
  str_durp_ipaddr.set(AddressText{});
  if (!get_key("DURPIPADDRESS", value) || !link_parse_ip(value, &address)) {
    // The default replaces the text in the same buffer and is parsed again, so the stored key, the
    // text and the binary address agree.
    std::strcpy(value, kDefaultDurpAddress);
    ConfigSetParam("DURPIPADDRESS", value);
    link_parse_ip(value, &address);
  }
  str_durp_ipaddr.set(AddressText::of(value));
  g_durk_ipaddr = address;

  // Zero-filled, so a missing or invalid text sets g_durp_mac to zeros together with an empty
  // address text.
  MacBytes mac{};
  if (get_key("DURPMACADDRESS", value) && link_mac_text_valid(value)) {
    str_durp_macaddr.set(AddressText::of(value));
    hexstr_to_mac(mac.data(), value);
  } else {
    str_durp_macaddr.set(AddressText{});
  }
  g_durp_mac.set(mac);
  get_key("DURPIPNETMASK", value);  // read; the acknowledgement sets the mask in use
}

// The boot environment wins over the store in fixed mode; the "_A" keys always show
// the values in use.
void load_own_address_keys() {
  for (const AddressKey& k : kAddressKeys) {
    char value[kLinkKeyBuffer];
    uint32_t stored;
    bool present = get_key(k.key, value);
    // The parse comes first, so `stored` is compared only once it has been set.
    bool differs = !link_parse_ip(value, &stored) || stored != *k.value;
    // In fixed mode a differing key is overwritten, along with its boot variable. In DHCP mode a
    // differing key is kept, and only a missing one is written.
    if (!present || (differs && !g_bdhcp)) link_store_address(k.key, k.boot_var, *k.value);
    link_store_address(shadow_key(k.key).c_str(), nullptr, *k.value);
  }
}

void load_vlan() {
  char value[kLinkKeyBuffer];
  // 0xFFFF stands for no tag and cannot clash with a real VLAN number, which has 12 bits. A text
  // without digits gives 0 from atoi and so still sets a tag.
  g_vlan_id = get_key("IF0VLANTAG", value) && value[0] != '\0' ? static_cast<uint16_t>(std::atoi(value)) : 0xFFFF;
  g_vlan_prio = get_key("IF0PRIORITYTAG", value) && value[0] != '\0' ? static_cast<uint8_t>(std::atoi(value)) : 0;
  if (g_vlan_id != 0xFFFF)
    netlib_set_vlan_tag(kNetIfEth0, g_vlan_prio, g_vlan_id);
  else
    netlib_clear_vlan_tag(kNetIfEth0);
}

// The voice connections' key material: settings of their own, 24 characters, else the
// factory values.
void load_default_keys() {
  struct {
    const char* setting;
    char* key;
  } const keys[] = {{kDefaultKey1Setting, g_default_key1}, {kDefaultKey2Setting, g_default_key2}};
  for (const auto& k : keys) {
    char value[kDefaultKeyLength + 2];
    // Any other length keeps the value that net_link_init copied in earlier. Only the characters
    // are copied, without a terminator.
    if (ConfigGetParam(k.setting, value, sizeof value) == kConfigOk && std::strlen(value) == kDefaultKeyLength)
      std::memcpy(k.key, value, kDefaultKeyLength);
  }
}

int set_tos(int tos) {
  int rc = netlib_set_ip_tos(tos);
  if (rc < 0) TracePrintf("Error!!! DIFFSERV Setting : err = %d, DSCP = 0x%02x\r\n", rc, tos);
  return rc;
}

// The TOS bits 7 to 2 from a text of six binary digits; false for any other text.
bool phb_bits(const char* key, uint8_t* tos) {
  char value[kLinkKeyBuffer];
  if (!get_key(key, value)) return false;
  uint8_t bits = 0;
  for (size_t i = 0; i < kPhbDigits; ++i) {
    // A short text ends the loop here, because its terminator is no digit; characters after the
    // sixth are not looked at. On false *tos is untouched.
    if (value[i] != '0' && value[i] != '1') return false;
    // The first digit ends up highest: "101110" gives 46, and the shift by two below makes it TOS
    // 184, or 0xB8.
    bits = static_cast<uint8_t>(bits << 1 | (value[i] - '0'));
  }
  *tos = static_cast<uint8_t>(bits << 2);
  return true;
}

std::string phb_digits(uint8_t d) {
  std::string text;
  // The reverse of phb_bits, with leading zeros kept because that needs all six digits: 10 becomes
  // "001010".
  for (int bit = 5; bit >= 0; --bit) text += (d >> bit) & 1 ? '1' : '0';
  return text;
}

bool is_af_class(uint8_t d) {
  // The twelve assured-forwarding code points, 8 times the class plus 2 times the drop precedence:
  // class 4 with precedence 3 gives 38.
  static const uint8_t kAf[] = {10, 12, 14, 18, 20, 22, 26, 28, 30, 34, 36, 38};
  for (uint8_t af : kAf)
    if (d == af) return true;
  return false;
}

// diffserv_load reads the RTP key of each pair; writing both here keeps the IF0 key equal to it.
void set_pair(const char* if0_key, const char* rtp_key, const char* value) {
  ConfigSetParam(if0_key, value);
  ConfigSetParam(rtp_key, value);
}

// DHCP mode: the interface's address, mask and router into the state.
int read_interface_address() {
  uint32_t ip = 0, mask = 0, router = 0;
  bool ok = get_my_ip_addr(&ip) != -1;
  // Each step runs only if the one before succeeded, but values already stored stay: a missing
  // gateway returns -1 with the new address and mask in place.
  if (ok) g_local_ip = ip;
  ok = ok && get_my_netmask_addr(&mask) != -1;
  if (ok) g_netmask = mask;
  ok = ok && get_my_gateway_addr(&router) != -1;
  if (!ok) {
    TracePrintf("\n\n\n\nDHCP failed\r\n");
    return -1;
  }
  g_router_ip = router;
  // Cleared first, so a failing GetLocalNetInfo leaves no old MAC behind. Only the MAC comes from
  // the boot environment here; the addresses stay those of the interface.
  g_local_mac.set(MacBytes{});
  if (GetLocalNetInfo() != 0) {
    std::printf("IOCTL_GET_IP fail!");
    return -1;
  }
  g_local_mac.set(mac_of(g_bootenv_local_net.mac));
  return 0;
}

void trace_own_address() {
  // Plain copies give the atomics' values bytes to point at. In network order the first dotted
  // number is the lowest byte, whatever the host's byte order.
  const uint32_t addresses[3] = {g_local_ip, g_router_ip, g_netmask};
  const auto* ip = reinterpret_cast<const uint8_t*>(&addresses[0]);
  const auto* router = reinterpret_cast<const uint8_t*>(&addresses[1]);
  const auto* mask = reinterpret_cast<const uint8_t*>(&addresses[2]);
  const MacBytes mac = g_local_mac.get();
  const uint8_t* m = mac.data();
  TracePrintf("ip address : %ld.%ld.%ld.%ld\r\n", long{ip[0]}, long{ip[1]}, long{ip[2]}, long{ip[3]});
  TracePrintf("router ip  : %ld.%ld.%ld.%ld\r\n", long{router[0]}, long{router[1]}, long{router[2]},
              long{router[3]});
  TracePrintf("netmask    : %ld.%ld.%ld.%ld\r\n", long{mask[0]}, long{mask[1]}, long{mask[2]}, long{mask[3]});
  TracePrintf("mac        : %02X:%02X:%02X:%02X:%02X:%02X\r\n", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// An interface request on "eth0"; the IPv4 address of the answer (network order).
int interface_request(const char* who, unsigned long request, uint32_t* out) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    TracePrintf("%s : ioctl Error %d\r\n", who, fd);
    return -1;
  }
  struct ifreq req {};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "eth0");
  // The answer is read through ifr_addr for the netmask request too, since both fields share a
  // union in struct ifreq.
  int rc = board().net_ioctl(fd, request, &req);
  close(fd);
  if (rc != 0) {
    TracePrintf("%s : ioctl Error %d\r\n", who, rc);
    return -1;
  }
  *out = reinterpret_cast<struct sockaddr_in*>(&req.ifr_addr)->sin_addr.s_addr;
  return 1;
}

[[noreturn]] void queue_failure_restart() {
  // Keeps the first three bytes of the own address and sets the last to 1, so host 57 gets host 1
  // of the same network as its router.
  g_router_ip = (g_local_ip & htonl(0xFFFFFF00)) | htonl(1);
  g_netmask = htonl(0xFFFFFF00);
  link_store_address("IF0IPNETMASK", "netmask", g_netmask);
  link_store_address("IF0IPGATEWAY", "gatewayip", g_router_ip);
  TracePrintf("init_linkprot : /msg/appmain cannot be opened, router and netmask reset\r\n");
  link_watchdog_restart(true, false, kRestartPauseMs);
}

}  // namespace

int net_link_init() {
  link_install();
  const LinkVoiceMailOps& vm = g_link_vm_ops.get();
  watchdog_kick_enabled = 1;
  // Gives 100 to 199 passes, until link_config_load below replaces it with a value taken from the
  // MAC.
  g_reg_countdown = std::rand() % 100 + 100;

  // The built-in keys must be in place before link_config_load, which replaces them only where a
  // setting of the right length exists.
  std::memcpy(g_default_key1, kDefaultKey1, kDefaultKeyLength);
  std::memcpy(g_default_key2, kDefaultKey2, kDefaultKeyLength);
  g_bdirect = 1;
  g_bregistered = g_bready = 0;
  g_reg_request_open = 0;
  retry_cnt = 0;
  g_reset_cause = g_link_seq = 0;
  g_ie72_value = 0;
  g_bremote = g_bdhcp = 0;
  g_mapped_ip = 0;
  g_mapped_port = 0;
  g_bunicast = 1;
  g_link_web_ops.get().downloading_clear();
  vm.vm_flags_clear();

  ConfigInit();
  // The mode is not known yet, so the result is ignored. link_config_load needs the MAC for its
  // countdown and the addresses to compare with the stored keys.
  take_boot_net();
  vm.spbackup_init_sessions();

  link_config_load();
  diffserv_load();

  std::memset(g_other_durp_mac, 0, sizeof g_other_durp_mac);
  gpio_leds_off();
  led_service_reset();

  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) {
    vm.vm_channel_flags_clear(ch);
    vm.vm_channel_init(ch);
    vm.ums_state_clear(ch);
  }
  for (uint8_t job = 0; job < kSpBackupJobs; ++job) vm.spbackup_state_clear(job);

  if (!g_bdhcp) {
    // Now that the mode is known to be fixed, the boot environment is the only source of the
    // address, and failing to read it ends the start.
    if (take_boot_net() == -1) {
      TracePrintf("GetLocalNetInfo fail\r\n");
      return -1;
    }
    for (const AddressKey& k : kAddressKeys) {
      link_store_address(k.key, k.boot_var, *k.value);
      link_store_address(shadow_key(k.key).c_str(), nullptr, *k.value);
    }
  } else {
    if (read_interface_address() == -1) return -1;
    // DHCP mode writes only the "_A" keys, so the configured addresses and the boot variables do
    // not take on leased values.
    for (const AddressKey& k : kAddressKeys) link_store_address(shadow_key(k.key).c_str(), nullptr, *k.value);
  }

  ConfigSetParam("IF0MAC", link_mac_colons(g_local_mac.get().data()).c_str());
  // Also carries out the changes for which no loader asked a commit, such as the used-up
  // RESETCAUSE.
  ConfigCommit();
  trace_own_address();
  return 0;
}

bool link_dhcp_mode() { return g_bdhcp != 0; }

void link_store_address(const char* key, const char* boot_var, uint32_t address) {
  std::string text = link_ip_text(address);
  ConfigSetParam(key, text.c_str());
  // A null boot_var changes the store alone, as the "_A" keys need.
  if (boot_var != nullptr) bootenv_set(boot_var, text.c_str());
}

void link_config_load() {
  bool commit = false;
  // Spreads the first requests of boards started together over five start values: a last MAC byte
  // of 23 gives 3 steps plus the base.
  g_reg_countdown = (g_local_mac.get()[5] % 5) * kRegFirstStep + kRegFirstBase;
  ConfigSetParam("IF0ENABLED", "YES");
  load_reset_cause();
  // The |= form runs each loader whatever the flag holds already; a short-circuit || would skip
  // loaders after the first true.
  commit |= load_null_packet();
  commit |= load_trace_switch();
  load_modes();
  load_call_server();
  load_own_address_keys();
  ConfigSetParam("IF0MAC", link_mac_colons(g_local_mac.get().data()).c_str());
  char value[kLinkKeyBuffer];
  // Only the key's presence matters; the value read is not used.
  if (ConfigGetParam("$PWVAL", value, sizeof value) == kConfigNotFound) commit = true;
  load_vlan();
  load_default_keys();
  if (commit) ConfigCommit();
}

int diffserv_load() {
  g_rtp_dscp = 0;
  uint8_t tos = 0;
  bool on = key_is("DIFFSERV_RTP", "ENABLED");
  if (on) {
    g_diffserv_on = 1;
    char phb[kLinkKeyBuffer];
    if (!get_key("PHBCLASS_RTP", phb)) return 0;
    // The AF and UD classes take their six digits from a key of their own. Bad digits or an
    // unknown class clear `on` and are treated like a disabled service.
    if (std::strcmp(phb, "PHB_DE") == 0)
      tos = 0;
    else if (std::strcmp(phb, "PHB_EF") == 0)
      tos = 0xB8;
    else if (std::strcmp(phb, "PHB_AF") == 0)
      on = phb_bits("PHBAF_RTP", &tos);
    else if (std::strcmp(phb, "PHB_UD") == 0)
      on = phb_bits("DSCPUD_RTP", &tos);
    else
      on = false;
  }
  if (!on) {
    g_diffserv_on = 0;
    // The disabled service still sets a mark: TOS 16, which makes g_rtp_dscp 4.
    tos = 16;
  }
  g_rtp_tos = tos;
  g_rtp_dscp = static_cast<uint8_t>(tos >> 2);
  return set_tos(tos);
}

// Writes the store only; the marking in use changes when diffserv_load next reads these keys. The
// value 255 means off.
int diffserv_store(uint8_t dscp) {
  if (dscp == 255) {
    set_pair("IF0DIFFSERV", "DIFFSERV_RTP", "DISABLED");
    return ConfigCommit();
  }
  set_pair("IF0DIFFSERV", "DIFFSERV_RTP", "ENABLED");
  // A value above 63 is cut to its low six bits, so 200 becomes 8.
  uint8_t d = dscp & 0xC0 ? static_cast<uint8_t>(dscp & 63) : dscp;
  if (d == 0) {
    set_pair("IF0PHBCLASS", "PHBCLASS_RTP", "PHB_DE");
  } else if (is_af_class(d)) {
    set_pair("IF0PHBCLASS", "PHBCLASS_RTP", "PHB_AF");
    set_pair("IF0PHBAF", "PHBAF_RTP", phb_digits(d).c_str());
  } else if (d == 46) {
    set_pair("IF0PHBCLASS", "PHBCLASS_RTP", "PHB_EF");
  } else {
    set_pair("IF0PHBCLASS", "PHBCLASS_RTP", "PHB_UD");
    set_pair("IF0DSCPUD", "DSCPUD_RTP", phb_digits(d).c_str());
  }
  return ConfigCommit();
}

int get_my_ip_addr(uint32_t* out) { return interface_request("get_my_ip_addr", SIOCGIFADDR, out); }

int get_my_netmask_addr(uint32_t* out) { return interface_request("get_my_netmask_addr", SIOCGIFNETMASK, out); }

// The board's driver answers a request of its own with the default gateway; here the
// routing table's default route on "eth0" gives it.
int get_my_gateway_addr(uint32_t* out) {
  // The callback has no captures, so the result travels through `arg`; `found` is separate so that
  // no gateway value has to mean "none".
  struct Find {
    uint32_t gateway;
    bool found;
  } find = {0, false};
  netlib_for_each_route(
      [](const NetRoute* r, void* arg) {
        auto* f = static_cast<Find*>(arg);
        // Destination 0 is the default route, and RTF_GATEWAY leaves out a default route that has
        // no next hop.
        if (std::strcmp(r->device, "eth0") != 0 || r->destination.sin_addr.s_addr != 0 ||
            !(r->flags & RTF_GATEWAY))
          return 0;
        f->gateway = r->gateway.sin_addr.s_addr;
        f->found = true;
        return 1;
      },
      &find);
  if (!find.found) {
    TracePrintf("%s : ioctl Error %d\r\n", "get_my_gateway_addr", -1);
    return -1;
  }
  *out = find.gateway;
  return 1;
}

int init_linkprot() {
  PtStackConfig stack{g_bremote ? kStackRemoteMode : 0, ntohl(g_local_ip), {}, link_direct_send_mac,
                      netlib_udp_sendto_raw};
  // The initializer left local_mac zeroed, so it must be filled before the stack starts with this
  // configuration.
  std::memcpy(stack.local_mac, g_local_mac.get().data(), 6);
  if (ptLinkProtInitialize(stack) != 0) {
    TracePrintf("init_linkprot : protocol stack start failed%s\r\n", g_bremote ? " - remote mode" : "");
    // A stack that did not start took its queue table down; the application's queues
    // still open, so the board runs on without receiving.
    ptMsgQTableInit();
  }
  g_app_main_q = ptMsgQOpen(APP_MAIN, kQueueReaderNb, 0);
  // Without its receive queue the main loop would get no messages, so this does not return but
  // restarts with router and mask reset.
  if (g_app_main_q == -1) queue_failure_restart();
  g_prot_tx_q = ptMsgQOpen(PROT_TX, kQueueWriter, 0);
  std::memset(g_link_rx_buf, 0, sizeof g_link_rx_buf);
  ptPktSetTos(g_rtp_tos);
  // Starting discovery now lets the first registration countdown overlap with it;
  // link_registration_timer then looks at its state.
  if (ptIsRemoteMode()) ptNatDiscoveryStart(0, ntohl(g_durk_ipaddr), kLinkPort);
  // vc_mcast_join uses this socket for voice groups, while the link's own group is joined on the
  // stack's multicast socket.
  g_voice_sock = socket(AF_INET, SOCK_DGRAM, 0);
  TracePrintf("\r\n==============================\r\n");
  TracePrintf("MsgQ_id[APP_MAIN] : %d\r\n", static_cast<int>(g_app_main_q));
  TracePrintf("MsgQ_id[PROT_TX]  : %d\r\n", static_cast<int>(g_prot_tx_q));
  TracePrintf("==============================\r\n\r\n");
  g_link_vm_ops.get().prompt_load_versions();
  return 0;
}

// ---- Offered, not called ----

void LINK_SetParam() {
  char value[kLinkKeyBuffer];
  g_reg_countdown = g_bremote ? 10 : 20;
  if (!get_key("RESETCOUNT", value)) ConfigSetParam("RESETCOUNT", "0000");
  if (key_is("SETDIRECTSENDING", "NO")) g_bdirect = 0;
  g_bdhcp = key_is("IF0DHCP", "DHCP") ? 1 : 0;
  load_call_server();
  uint32_t mask;
  // A missing or invalid mask leaves g_durp_netmask as it was.
  if (get_key("DURPIPNETMASK", value) && link_parse_ip(value, &mask)) g_durp_netmask = mask;
  for (const AddressKey& k : kAddressKeys) {
    uint32_t stored;
    if (!get_key(k.key, value) || !link_parse_ip(value, &stored) || stored != *k.value)
      link_store_address(k.key, k.boot_var, *k.value);
  }
  ConfigCommit();
  TracePrintf("LINK_SetParam : durp ip[%s], durp mac[%s]\r\n", str_durp_ipaddr.get().c_str(),
              str_durp_macaddr.get().c_str());
}

int rc_get_durk_ip(uint8_t out[4]) {
  FILE* f = bfs_fopen("/etc/rc", "r");
  if (f == nullptr) return -1;
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const char* word = line + std::strspn(line, " \t");
    const char* durk = std::strstr(word, "durk");
    const char* ip = durk != nullptr ? std::strstr(durk, "durkip") : nullptr;
    // Only lines whose first non-blank character is '#' count. "durkip" has six characters, so a
    // length of at least 7 keeps ip + 7, one past the separator, inside the text or on its
    // terminator.
    if (word[0] != '#' || ip == nullptr || std::strlen(ip) < 7) continue;
    char text[kAddressText] = {};
    std::sscanf(ip + 7, "%19s", text);
    uint32_t address;
    if (link_parse_ip(text, &address)) std::memcpy(out, &address, 4);
  }
  // The last matching line wins. When none matches, `out` is unchanged and the result is still
  // that of fclose, so 0 does not prove that an address was found.
  return std::fclose(f);
}

// Reads bytes 4 and 5, so the caller must provide at least six bytes.
uint16_t ie_get_be16_at4(const uint8_t* p) { return get_be16(p + 4); }
