// The board's reports to the call server, all on slot 0 at the call server's address:
// the status report (type 0), the version report and the power-supply report (type 1).
#include <cstring>

#include "link/control/link.h"
#include "link/control/link_hooks.h"
#include "link/control/link_ie.h"
#include "link/control/link_msg.h"
#include "link/control/link_state.h"
#include "link/stack/ptopt.h"
#include "platform/byteorder.h"
#include "platform/gpio.h"

namespace {

constexpr uint16_t kStatusLength = 159;
constexpr uint16_t kVersionLength = 26;
constexpr uint16_t kRtpPortBase = 8002;
constexpr uint8_t kPsuMaxData = 252;

// Element 15: per prompt set its nation code and four version characters (characters
// 1, 2, 7, 8, 9 and 10 of its version code), then its calling code big-endian.
uint8_t* put_prompt_versions(uint8_t* at) {
  const LinkVoiceMailOps& vm = g_link_vm_ops.get();
  vm.prompt_load_versions();
  at[0] = 15;
  at[1] = 8 * kPromptSets;
  uint8_t* r = at + 2;
  static const int kChars[6] = {0, 1, 6, 7, 8, 9};
  for (uint8_t set = 0; set < kPromptSets; ++set, r += 8) {
    PromptSetVersion version = vm.prompt_version(set);
    size_t n = strnlen(version.code, kPromptVersionText);
    for (int i = 0; i < 6; ++i)
      r[i] = static_cast<size_t>(kChars[i]) < n ? static_cast<uint8_t>(version.code[kChars[i]]) : 0;
    put_be16(r + 6, version.ccode);
  }
  return r;
}

// Element 23 or 24: {channel 1 to 8, port, 0xFF, 0xFF} for the eight channels.
uint8_t* put_ports(uint8_t* at, uint8_t id, uint16_t first) {
  at[0] = id;
  at[1] = 5 * kVoiceChannels;
  uint8_t* r = at + 2;
  for (int ch = 0; ch < kVoiceChannels; ++ch, r += 5) {
    r[0] = static_cast<uint8_t>(ch + 1);
    put_be16(r + 1, static_cast<uint16_t>(first + 4 * ch));
    r[3] = r[4] = 0xFF;
  }
  return r;
}

}  // namespace

void link_send_status() {
  const LinkVoiceMailOps& vm = g_link_vm_ops.get();
  uint8_t payload[kStatusLength];
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) {
    uint8_t be[2];
    put_be16(be, static_cast<uint16_t>(kRtpPortBase + 4 * ch));
    uint16_t port;
    std::memcpy(&port, be, 2);
    vm.rtp_port_set(ch, port);
  }
  IeWriter w(payload);
  w.byte(6, 7);
  w.at = put_ports(w.at, 23, kRtpPortBase);
  w.at = put_ports(w.at, 24, kRtpPortBase + 1);
  w.put(1, g_local_mac.get().data(), 6);
  w.raw32(2, g_local_ip);
  w.be16(7, kLinkPort);
  w.byte(8, 8);
  w.version(kFirmwareVersion);
  w.put(55, kFirmwareDate, static_cast<uint8_t>(std::strlen(kFirmwareDate)));
  w.byte(67, 8);
  w.at = put_prompt_versions(w.at);
  uint8_t status = static_cast<uint8_t>(gpio_get_link_status());
  g_link_status = status;
  w.byte(57, status);
  link_send_message(g_slot_id[0], kTypeStatus, w.size(), payload, str_durp_ipaddr.get().c_str());
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch)
    if (vm.chan_conn_id(ch) >= 0) vm.destroy_port_connection(ch);
}

void link_send_versions() {
  uint8_t payload[kVersionLength];
  put_prompt_versions(payload);
  link_send_message(g_slot_id[0], kTypeVersions, kVersionLength, payload, str_durp_ipaddr.get().c_str());
}

int link_send_psu_report(uint8_t n, const uint8_t* data) {
  if (n > kPsuMaxData || (n > 0 && data == nullptr)) return 0;
  // Element 127 holding element 7 with the monitor's data.
  uint8_t inner[256] = {};
  IeWriter report(inner);
  report.put(7, data, n);
  uint8_t buffer[258] = {};
  IeWriter w(buffer);
  w.put(127, inner, static_cast<uint8_t>(report.size()));
  if (g_link_console_ops.get().check_cabinet() == 0) return 0;
  link_send_message(g_slot_id[0], kTypeVersions, w.size(), buffer, str_durp_ipaddr.get().c_str());
  return 1;
}
