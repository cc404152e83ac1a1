// The settings a registration acknowledgement brings: slot ids, the call server's
// address, MAC and masks, the board's own address and router, further networks and the
// call server's reset count. Main thread.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "link/control/link.h"
#include "link/control/link_msg.h"
#include "link/control/link_state.h"
#include "link/control/link_text.h"
#include "platform/config.h"
#include "platform/netlib.h"
#include "platform/trace.h"

namespace {

// Applies a registration acknowledgement, a run of {id, length, value} elements, to the link's
// globals and the parameter store. `parse_callid_set` first turns away an unfamiliar call server,
// then walks the payload and hands each element to `apply`, which calls a take_ function or stores
// the value itself; unknown ids are ignored. A `Walk` carries what has to wait for the end of the
// payload: the netmask choice and the restart. A changed own address, router or netmask ends in a
// restart that commits the store; otherwise the store is committed here and a status report
// follows.
void refused(uint8_t id) { TracePrintf("parse_callid_set : element %u refused\r\n", id); }

// The payload stays reachable so that one element's handler can look up another, as 35 does with
// 111. The flags only go from false to true, so a later element cannot cancel a restart.
struct Walk {
  const uint8_t* payload;
  uint16_t length;
  bool restart = false;
  bool got_submask = false;
  bool got_netmask = false;
};

// Copies the first four bytes in the order received. A shorter value fails without a trace line,
// and a null `form` skips the check. A value that fails `form` has already been written to `out`,
// so use `out` only after true.
bool get_address(const uint8_t* v, uint8_t n, uint8_t id, uint32_t* out, bool (*form)(uint32_t)) {
  if (n < 4) return false;
  std::memcpy(out, v, 4);
  if (form != nullptr && !form(*out)) {
    refused(id);
    return false;
  }
  return true;
}

void take_own_address(Walk& w, const uint8_t* v, uint8_t n) {
  uint32_t ip;
  if (!link_local_direct_fixed() || n < 4) return;
  std::memcpy(&ip, v, 4);
  // Without the comparison, each acknowledgement that repeats the current address would restart
  // the board again.
  if (ip == 0 || ip == g_local_ip) return;
  if (!link_ip_usable(ip)) return refused(2);
  link_store_address("IF0IPADDRESS", "ipaddr", ip);
  TracePrintf("parse_callid_set : g_local_ip[%lx]\r\n", static_cast<unsigned long>(ntohl(ip)));
  g_local_ip = ip;
  w.restart = true;
}

void take_router(Walk& w, const uint8_t* v, uint8_t n) {
  uint32_t ip;
  if (!link_local_direct_fixed() || n < 4) return;
  std::memcpy(&ip, v, 4);
  if (ip == g_router_ip) return;
  if (!link_ip_usable(ip)) return refused(56);
  g_router_ip = ip;
  link_store_address("IF0IPGATEWAY", "gatewayip", ip);
  TracePrintf("parse_callid_set : g_router_ip[%lx]\r\n", static_cast<unsigned long>(ntohl(ip)));
  w.restart = true;
}

void take_slot_ids(const uint8_t* v, uint8_t n) {
  // Entries are five bytes: the first is skipped, the next four are the id, and the entry's
  // position picks the slot. With n = 12, 12 / 5 gives two entries, read at offsets 1 and 6, and
  // the last two bytes are ignored.
  for (int k = 0; k < n / 5 && k < kVoiceChannels; ++k) g_slot_id[k] = get_host32(v + 5 * k + 1);
}

void take_call_server_mac(const Walk& w, const uint8_t* v, uint8_t n) {
  if (n < 6) return;
  if (!link_mac_usable(v)) return refused(35);
  std::string text = link_mac_hex(v);
  if (text != str_durp_macaddr.get().c_str()) {
    ConfigSetParam("RESETCOUNT", "0000");
    str_durp_macaddr.set(AddressText::of(text.c_str()));
    ConfigSetParam("DURPMACADDRESS", text.c_str());
    g_durp_mac.set(mac_of(v));
  }
  const uint8_t* direct = ie_value(w.payload, w.length, 111, 6);
  if (direct != nullptr && !link_mac_usable(direct)) {
    refused(111);
    direct = nullptr;
  }
  if (direct != nullptr) {
    // Element 111 takes the place of 35's address in `g_durp_mac`, while the DURPMACADDRESS text
    // stays that of element 35.
    g_durp_mac.set(mac_of(direct));
    ConfigSetParam("DURPDIRECTSENDMAC", link_mac_hex(direct).c_str());
  } else {
    ConfigSetParam("DURPDIRECTSENDMAC", "000000000000");
  }
}

void take_call_server_address(const uint8_t* v, uint8_t n) {
  uint32_t ip;
  if (!get_address(v, n, 36, &ip, link_ip_usable)) return;
  std::string text = link_ip_text(ip);
  str_durp_ipaddr.set(AddressText::of(text.c_str()));
  ConfigSetParam("DURPIPADDRESS", text.c_str());
  g_durk_ipaddr = ip;
  // The all-ones mask makes this a route to that single host.
  if (link_local_direct()) netlib_add_if_route(kNetIfEth0, ntohl(ip), 0xFFFFFFFF);
}

void take_reset_count(const uint8_t* v, uint8_t n) {
  if (n < 2) return;
  std::snprintf(g_reset_cnt, sizeof g_reset_cnt, "%02x%02x", v[0], v[1]);
  ConfigSetParam("RESETCOUNT", g_reset_cnt);
  TracePrintf("parse_callid_set : g_reset_cnt : %s\r\n", g_reset_cnt);
}

void apply(Walk& w, uint8_t id, const uint8_t* v, uint8_t n) {
  uint32_t a;
  switch (id) {
    case 2: take_own_address(w, v, n); break;
    case 3: take_slot_ids(v, n); break;
    case 4:
      if (get_address(v, n, id, &a, link_mask_valid)) {
        g_durp_submask = a;
        w.got_submask = true;
      }
      break;
    case 5: if (get_address(v, n, id, &a, nullptr)) g_durp_subnet = a; break;
    case 99: if (get_address(v, n, id, &a, nullptr)) g_extra_subnet = a; break;
    case 100: if (get_address(v, n, id, &a, link_mask_valid)) g_extra_submask = a; break;
    case 35: take_call_server_mac(w, v, n); break;
    case 36: take_call_server_address(v, n); break;
    case 38:
      if (get_address(v, n, id, &a, link_mask_valid)) {
        g_durp_netmask = a;
        ConfigSetParam("DURPIPNETMASK", link_ip_text(a).c_str());
        w.got_netmask = true;
      }
      break;
    case 56: take_router(w, v, n); break;
    case 43: take_reset_count(v, n); break;
    case 18: if (n >= 2) g_ie18_value = get_host16(v); break;
    default: break;
  }
}

// The own netmask in local direct fixed mode: element 4's mask when elements 4 and 5
// name the board's own network, else element 38's. Only a mask this acknowledgement
// brought is applied: one that is missing leaves the netmask as it is.
void take_netmask(Walk& w) {
  uint32_t m;
  if (w.got_submask && (g_durp_submask & g_local_ip) == (g_durp_submask & g_durp_subnet))
    m = g_durp_submask;
  else if (w.got_netmask)
    m = g_durp_netmask;
  else
    return;
  if (m == g_netmask) return;
  g_netmask = m;
  link_store_address("IF0IPNETMASK", "netmask", m);
  TracePrintf("netmask != g_netmask[%lx]\r\n", static_cast<unsigned long>(ntohl(m)));
  w.restart = true;
}

}  // namespace

void parse_callid_set(uint8_t, uint16_t length, const uint8_t* payload) {
  const uint8_t* mac = ie_value(payload, length, 35, 6);
  const uint8_t* ip = ie_value(payload, length, 36, 4);
  // Both MAC and address must differ from the current ones. Only the last refused MAC is
  // remembered, so two unfamiliar servers answering in turn are refused each time. The return
  // comes before the walk, so no setting has changed.
  if (mac != nullptr && ip != nullptr && mac_of(mac) != g_durp_mac.get() && get_host32(ip) != g_durk_ipaddr &&
      std::memcmp(mac, g_other_durp_mac, 6) != 0) {
    // Another call server: refused once, taken when it answers again.
    std::memcpy(g_other_durp_mac, mac, 6);
    g_reg_countdown = kRegOtherServer;
    g_bready = g_bregistered = 0;
    return;
  }

  // Every element read as {id, length, value}, in payload order.
  Walk w{payload, length};
  for (size_t off = 0; off + 2 <= length;) {
    uint8_t id = payload[off], n = payload[off + 1];
    // An element running past the end stops the walk, but those before it stay applied: with
    // length 10, off 6 and n 3, 11 > 10 breaks. A zero n still advances by two.
    if (off + 2 + n > length) break;
    apply(w, id, payload + off + 2, n);
    off += 2u + n;
  }
  if (link_local_direct_fixed()) take_netmask(w);

  if (w.restart) {
    TracePrintf("reboot: parse_callid_set\r\n");
    // Does not return, so the status report below is skipped; passing true for commit keeps the
    // values stored during the walk.
    link_watchdog_restart(true, false, kRestartPauseMs);
  }
  if (ie_find(payload, 96, length) != nullptr) g_ie96_enabled = 1;
  ConfigCommit();
  link_send_status();
  char count[kLinkKeyBuffer] = {};
  ConfigGetParam("RESETCOUNT", count, sizeof count);
  TracePrintf("reset count -> %s\r\n", count);
}
