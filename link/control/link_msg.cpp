#include "link/control/link_msg.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link/control/link.h"
#include "link/control/link_handlers.h"
#include "link/control/link_hooks.h"
#include "link/control/link_ie.h"
#include "link/control/link_state.h"
#include "link/control/link_text.h"
#include "link/stack/ptopt.h"
#include "link/stack/ptqueue.h"
#include "link/stack/pttlv.h"
#include "platform/byteorder.h"
#include "platform/globals.h"
#include "platform/trace.h"

namespace {

constexpr uint8_t kIeKeyMaterial = 85;
constexpr uint8_t kIeCounter72 = 72;
constexpr uint8_t kIeSlot96 = 96;
constexpr uint8_t kEnvelopeType = 5;   // a link message on "/msg/prottx"
constexpr uint8_t kEnvelopeUnicast = 1;

bool downloading() { return g_link_web_ops.get().downloading() == 1; }

// The link control's handlers whose own form takes no message.
void on_status_request(const LinkRxMsg&) { link_send_status(); }
void on_ready(const LinkRxMsg&) { link_set_ready(); }

constexpr LinkHandlers kLinkHandlers = {
    on_status_request, cmd_restart,  link_on_led_blink,  link_on_sysparam,
    link_on_upgrade,   link_on_durp_addr, link_on_keepalive, durk_restart,
    link_on_registered, on_ready,    link_on_mac_check,
};

std::string dotted(uint32_t host_order) { return link_ip_text(htonl(host_order)); }

// Marks the bytes of a message that no trace shows: the key material (element 85) of
// a connect order, from which the keys of its voice streams follow.
void mark_secrets(const uint8_t* msg, size_t size, std::vector<bool>* secret) {
  if (size <= kLmHead || msg[kLmType] != kTypeConnect) return;
  const uint8_t* payload = msg + kLmHead;
  uint16_t length = static_cast<uint16_t>(size - kLmHead);
  for (const uint8_t* e; (e = ie_find(payload, kIeKeyMaterial, length)) != nullptr;) {
    size_t value = static_cast<size_t>(e - msg) + 2;
    for (size_t i = value; i < value + e[1]; ++i) (*secret)[i] = true;
    length = static_cast<uint16_t>(length - (e + 2 + e[1] - payload));
    payload = e + 2 + e[1];
  }
}

// "\r\n%06ld <tag> " then the message bytes in hexadecimal, with a blank before the
// sequence, the type, the length and the payload; a secret byte shows as "**".
void trace_message(const char* tag, const uint8_t* msg, size_t size) {
  char head[48];
  int n = std::snprintf(head, sizeof head, "\r\n%06ld %s ", static_cast<long>(g_main_tick), tag);
  std::string text(head, n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<bool> secret(size, false);
  mark_secrets(msg, size, &secret);
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < size; ++i) {
    if (i == kLmSeq || i == kLmType || i == kLmLength || i == kLmHead) text += ' ';
    text += secret[i] ? '*' : kHex[msg[i] >> 4];
    text += secret[i] ? '*' : kHex[msg[i] & 15];
  }
  text += "\r\n";
  TraceWrite(text.data(), text.size());
}

// The slot of a received message, or -1 when its slot id is unknown.
int slot_of(const uint8_t* msg) {
  uint8_t type = msg[kLmType];
  if (type == kTypeRestart || type == kTypeDurkRestart || type == kLmTypeRegistration) return 0;
  int found = -1;
  for (int i = 0; i < kVoiceChannels && found < 0; ++i)
    if (get_host32(msg + kLmSlot) == g_slot_id[i]) found = i;
  if (std::memcmp(msg + kLmSlot, kLinkSlotAny, 4) == 0) return 0;
  return found;
}

bool parse_ipv4(const char* text, uint32_t* host_order) {
  uint32_t network_order;
  if (!link_parse_ip(text, &network_order)) return false;
  *host_order = ntohl(network_order);
  return true;
}

int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

HookTable<LinkHandlers> g_link_handlers(&kLinkHandlers);

// ---- Elements ----

const uint8_t* ie_find(const uint8_t* payload, uint8_t id, uint16_t length) {
  if (payload == nullptr) return nullptr;
  size_t offset = 0;
  while (offset < length) {
    uint8_t here = payload[offset];
    bool single = here >= kIeSingleByte;
    // A two-byte-headed element must lie inside the payload, its value included.
    if (!single && (offset + 2 > length || offset + 2 + payload[offset + 1] > length)) return nullptr;
    if (here == id) return payload + offset;
    offset += single ? 1 : payload[offset + 1] + 2u;
  }
  return nullptr;
}

const uint8_t* ie_find_end(const uint8_t* payload, uint8_t id, uint16_t length) {
  const uint8_t* e = ie_find(payload, id, length);
  if (e == nullptr) return nullptr;
  return e[0] >= kIeSingleByte ? e + 1 : e + e[1] + 2;
}

const uint8_t* ie_value(const uint8_t* payload, uint16_t length, uint8_t id, uint8_t width,
                        uint8_t* value_length) {
  const uint8_t* e = ie_find(payload, id, length);
  if (e == nullptr || id >= kIeSingleByte || e[1] < width) return nullptr;
  if (value_length != nullptr) *value_length = e[1];
  return e + 2;
}

// ---- Receive path ----

void link_receive(const uint8_t* queueMessage, size_t size) {
  const uint8_t* msg;
  uint16_t msg_size, body;
  uint32_t id, source;
  if (queueMessage == nullptr || size < kMsgHeader) return;
  if (ptMsgGetLength(queueMessage, &body) != 0 || kMsgHeader + body > size) return;
  if (ptMsgGetIdWordBlockPtr(queueMessage, &id, &source, &msg, &msg_size) != 0) return;
  if (msg == nullptr || msg_size < kLmHead) return;
  uint16_t payload_length = get_be16(msg + kLmLength);
  if (msg_size < kLmHead + payload_length) return;

  int slot = slot_of(msg);
  if (slot < 0) return;
  uint8_t type = msg[kLmType];
  // Once registered, only the call server the board registered with gives orders and
  // repeats its acknowledgement; the answer to a new registration request may come from
  // whoever serves it.
  bool open_answer = type == kLmTypeRegistration && g_reg_request_open;
  if (g_bregistered && !open_answer && source != g_reg_peer) {
    TracePrintf("\r\n%06ld C> type %u from %s dropped: not the call server %s\r\n",
                static_cast<long>(g_main_tick), type, dotted(source).c_str(), dotted(g_reg_peer).c_str());
    return;
  }
  bool quiet_type = type == kTypeRestart || type == kTypeDurkRestart;
  if (g_oTraceCmdEvt && (!quiet_type || g_oTraceMt))
    trace_message("C>", msg, kLmHead + payload_length);
  LinkRxMsg rx{static_cast<uint8_t>(slot), source, type, msg[kLmSeq], msg + kLmHead, payload_length};
  link_dispatch(rx);
}

void link_dispatch(const LinkRxMsg& msg) {
  const LinkHandlers& h = g_link_handlers.get();
  const LinkVoiceMailOps& vm = g_link_vm_ops.get();
  if (downloading()) {
    if (msg.type == kTypeKeepAlive) h.link_on_keepalive(msg);
    return;
  }
  LinkHandler handler = nullptr;
  switch (msg.type) {
    case 0: handler = h.link_send_status; break;
    case 1: handler = h.cmd_restart; break;
    case 2: handler = vm.vm_channel_audit; break;
    case 4: handler = h.link_on_led_blink; break;
    case 7: handler = h.link_on_sysparam; break;
    case 8: handler = h.link_on_upgrade; break;
    case 10: handler = h.link_on_durp_addr; break;
    case 29: handler = h.link_on_keepalive; break;
    case 30: handler = h.durk_restart; break;
    case 31: handler = h.link_on_registered; break;
    case 33:
      vm.vm_greeting_compat_hook(msg);
      vm.vm_report_all_greetings(msg);
      vm.vm_check_full(msg);
      handler = h.link_set_ready;
      break;
    case 34: handler = vm.vm_query_file; break;
    case 36: handler = vm.vm_delete_all_user_messages; break;
    case 39: handler = vm.vm_report_free_memory; break;
    case 66: handler = vm.vc_on_connect; break;
    case 67: handler = vm.vc_on_disconnect; break;
    case 73: handler = vm.vc_on_type73; break;
    case 112: handler = h.link_on_mac_check; break;
    case 144: handler = vm.nms_on_stat_request; break;
    case 145: handler = vm.Cmd_Line_Control; break;
    case 160: handler = vm.ann_play_phrase; break;
    case 161: handler = vm.vm_record_request; break;
    case 162: handler = vm.vm_record_stop; break;
    case 163: handler = vm.vm_play_request; break;
    case 164: handler = vm.vm_play_stop; break;
    case 165: handler = vm.vm_delete_request; break;
    case 167: handler = vm.vm_moh_play; break;
    case 168: handler = vm.vm_record_preamble_request; break;
    case 169: handler = vm.vm_record_preamble_stop; break;
    case 170: handler = vm.spbackup_request; break;
    case 171: handler = vm.vm_delete_station_messages; break;
    case 172: handler = vm.vm_update_message_info; break;
    case 173: handler = vm.ums_request_mail; break;
    case 174: handler = vm.ums_set_sender; break;
    case 175: handler = vm.vm_delete_all_greetings; break;
    case 176: handler = vm.vm_delete_all_messages_cmd; break;
    case 177: handler = vm.vm_delete_callee_messages; break;
    default: break;  // not handled (166 among them): dropped
  }
  if (handler != nullptr) handler(msg);
}

// ---- Senders ----

uint16_t link_build_dest_ie(uint8_t* buffer, const char* address, uint16_t port) {
  uint32_t ip;
  if (!parse_ipv4(address, &ip)) return 0;
  ptPutAddrTlvs(buffer, ip, port);
  if (g_bdhcp == 0 && g_bdirect == 1 && g_bremote == 0 && !str_durp_macaddr.get().empty()) {
    buffer[10] = kTlvMac;
    buffer[11] = 6;
    std::memcpy(buffer + 12, g_durp_mac.get().data(), 6);
    g_direct_mac_used = 1;
    return 18;
  }
  return 10;
}

int32_t link_send_message(uint32_t slot_id, uint8_t type, int32_t length, const uint8_t* payload,
                          const char* address) {
  uint16_t ie72 = g_ie72_value;
  size_t k72 = ie72 != 0 ? 4 : 0;
  size_t k96 = g_ie96_enabled ? 6 : 0;
  size_t own = length > 0 ? static_cast<size_t>(length) : 0;
  size_t total = own + k72 + k96;
  // What does not fit one message buffer could never fit the queue message either.
  if (kLmHead + total > kLinkMessageBuffer || (own > 0 && payload == nullptr)) return -1;
  if (address == nullptr && type != kLmTypeRegistration) return -1;

  uint8_t msg[kLinkMessageBuffer] = {};
  std::memcpy(msg + kLmSlot, &slot_id, 4);
  msg[kLmSeq] = g_link_seq;
  msg[kLmConst] = kLmConstValue;
  msg[kLmType] = type;
  put_be16(msg + kLmLength, static_cast<uint16_t>(total));
  IeWriter w(msg + kLmHead);
  if (k72) w.put(kIeCounter72, &ie72, 2);
  if (own > 0) std::memcpy(w.at, payload, own);
  w.at += own;
  if (k96) w.raw32(kIeSlot96, slot_id);
  uint16_t size = static_cast<uint16_t>(kLmHead + total);

  int32_t rc;
  if (address == nullptr) {
    rc = ptSendToGroup(g_prot_tx_q, 0, msg, size);
  } else {
    uint8_t dest[18];
    uint16_t dest_size = link_build_dest_ie(dest, address, kLinkPort);
    if (dest_size == 0) return -1;
    rc = ptMsgSendIdTwoBlocks(g_prot_tx_q, 0, kEnvelopeType, kEnvelopeUnicast, dest, dest_size, msg,
                              size);
  }
  if (g_oTraceCmdEvt) trace_message(address != nullptr ? "E>" : "E]", msg, size);
  return rc;
}

int32_t link_send_to_slot(uint8_t slot, uint8_t type, uint16_t length, const uint8_t* payload) {
  if (slot >= kVoiceChannels) return -1;
  return link_send_message(g_slot_id[slot], type, length, payload, str_durp_ipaddr.get().c_str());
}

void hexstr_to_mac(uint8_t out[6], const char* text) {
  std::memset(out, 0, 6);
  if (text == nullptr) return;
  size_t n = strnlen(text, 12);
  for (size_t i = 0; i < n; ++i)
    out[i / 2] = static_cast<uint8_t>(out[i / 2] | (hex_nibble(text[i]) << (i % 2 ? 0 : 4)));
}

bool link_direct_send_mac(uint32_t address, uint8_t macOut[6]) {
  uint32_t durp;
  if (g_direct_mac_used == 0) return false;
  if (!parse_ipv4(str_durp_ipaddr.get().c_str(), &durp) || durp != address) return false;
  std::memcpy(macOut, g_durp_mac.get().data(), 6);
  return true;
}
