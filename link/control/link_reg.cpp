// The link control's main-loop pass, registration with the call server (countdown,
// retries, multicast fallback, the request and its acknowledgement) and the keep-alive
// supervision both ways. Main thread, except link_send_registration (also the console).
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

#include "link/control/link.h"
#include "link/control/link_hooks.h"
#include "link/control/link_ie.h"
#include "link/control/link_msg.h"
#include "link/control/link_state.h"
#include "link/control/link_text.h"
#include "link/stack/ptnat.h"
#include "link/stack/ptopt.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptstack.h"
#include "platform/byteorder.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/gpio.h"
#include "platform/systime.h"
#include "platform/trace.h"

namespace {

// Each pass of the main loop takes at most one queued message, advances a service tick and, unless
// a download runs, goes to the timed service or the registration countdown and then to the
// keep-alive supervision. When the countdown runs out, a request goes out and the registered and
// ready flags fall; the acknowledgement raises the first again and link_set_ready the second. All
// of this shares global counters and flags, so time is measured in passes, and a silent peer ends
// in a restart through the watchdog.
constexpr uint8_t kIeSender = 117;
constexpr uint8_t kPollEcho = 0xAA;
constexpr uint8_t kResetCauseRegistered = 99;

bool downloading() { return g_link_web_ops.get().downloading() != 0; }

struct SenderTexts {
  char email[kSenderText];
  char domain[kSenderText];
};

SenderTexts sender_defaults() {
  SenderTexts s{};
  std::snprintf(s.email, sizeof s.email, "%s", kDefaultSenderEmail);
  std::snprintf(s.domain, sizeof s.domain, "%s", kDefaultSenderDomain);
  return s;
}

// The sender texts of a call-server element value (link_set_sender's rule); false for
// a text with control characters.
bool parse_sender(const uint8_t* value, uint8_t length, SenderTexts* out) {
  *out = sender_defaults();
  // An empty element, or one starting with a zero byte, is valid and keeps the defaults already in
  // *out.
  if (length == 0 || value[0] == 0) return true;
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(value, 0, length));
  // A text that fills the whole element loses its last character to the terminator.
  size_t n = zero != nullptr ? static_cast<size_t>(zero - value) : length - 1u;
  // The buffer below is zero-filled, so copying at most kSenderText - 1 bytes leaves it terminated
  // for strchr.
  if (n > kSenderText - 1) n = kSenderText - 1;
  for (size_t i = 0; i < n; ++i)
    if (value[i] < 0x20 || value[i] == 0x7F) return false;
  char email[kSenderText] = {};
  std::memcpy(email, value, n);
  // Without an '@' there is no domain to take: the text is dropped, both defaults stay and the
  // call still succeeds.
  const char* at = std::strchr(email, '@');
  if (at == nullptr) return true;
  std::memcpy(out->email, email, kSenderText);
  std::snprintf(out->domain, sizeof out->domain, "%s", at + 1);
  return true;
}

void store_sender(const SenderTexts& s, const char* how) {
  g_link_vm_ops.get().sender_set(s.email, s.domain);
  if (how != nullptr && g_oTraceUms)
    TracePrintf("%s : sender e-mail addr[%s], domain_name[%s]\r\n", how, s.email, s.domain);
}

void take_sender(const uint8_t* payload, uint16_t length) {
  // A missing element brings the defaults back, while a refused one leaves the stored texts as
  // they were.
  const uint8_t* e = ie_find(payload, kIeSender, length);
  if (e == nullptr) {
    store_sender(sender_defaults(), "default");
    return;
  }
  SenderTexts s;
  if (parse_sender(e + 2, e[1], &s))
    store_sender(s, "set");
  else
    TracePrintf("sender e-mail addr refused: control characters\r\n");
}

// Keeps the keep-alive loss's cause for the next start, then restarts.
[[noreturn]] void keepalive_lost(const char* trace, uint32_t pause_ms) {
  TracePrintf("%s", trace);
  ConfigSetParam("RESETCAUSE", "33");
  link_watchdog_restart(true, false, pause_ms);
}

}  // namespace

void link_poll() {
  if (watchdog_kick_enabled) watchdog_kick(0);
  int n = ptMsgQReceive(g_app_main_q, g_link_rx_buf, sizeof g_link_rx_buf);
  if (n > 0) {
    link_receive(g_link_rx_buf, static_cast<size_t>(n));
    std::memset(g_link_rx_buf, 0, sizeof g_link_rx_buf);
  }
  // The tick also advances during a download, so a periodic service whose multiple falls inside it
  // waits for the next multiple.
  ++g_service_tick;
  if (!downloading()) {
    // Registered but not yet ready still runs the countdown, so an acknowledgement that
    // link_set_ready does not follow in time leads to a new request.
    if (g_bregistered && g_bready)
      link_timed_service();
    else if (g_link_up != 0)
      link_registration_timer();
    process_polling();
  }
  led_service_b();
}

void link_registration_timer() {
  if (--g_reg_countdown > 0) return;
  g_ie72_value = 0;
  g_link_seq = 0;
  g_bunicast = 1;
  // This short wait holds for the early returns while NAT discovery is under way; a request that
  // does go out sets a longer-term value below.
  g_reg_countdown = kRegNatStep;
  if (ptIsRemoteMode()) {
    switch (ptNatGetState()) {
      case kNatIdle:
        ptNatDiscoveryStart(0, ntohl(g_durk_ipaddr), kLinkPort);
        return;
      case kNatRunning:
        return;
      case kNatDone:
        uint32_t ip;
        uint16_t port;
        ptNatGetMappedAddr(&ip, &port);
        g_mapped_ip = ip;
        g_mapped_port = port;
        g_server_mapped = ptNatServerMapped();
        break;
      case kNatFailed:
        // A failed discovery starts again, but the request still goes out; the zero address makes
        // link_send_registration leave out the mapped elements.
        g_mapped_ip = 0;
        g_mapped_port = 0;
        ptNatDiscoveryStart(0, ntohl(g_durk_ipaddr), kLinkPort);
        break;
      default:
        break;
    }
  }
  if (g_bremote || !g_bdirect) {
    g_bunicast = 1;
    g_reg_countdown = kRegRetryPlain;
  } else {
    // The cycle has three steps: count 1 sends unicast, counts 2 and 3 send without a unicast
    // address, and 3 wraps to 0. The waits are kRegRetryBase plus one, two and three times
    // kRegRetryStep.
    ++retry_cnt;
    g_reg_countdown = kRegRetryBase + kRegRetryStep * static_cast<int32_t>(retry_cnt);
    g_bunicast = retry_cnt <= 1 ? 1 : 0;
    if (retry_cnt > 2) retry_cnt = 0;
  }
  g_direct_mac_used = 0;
  if (g_oTraceCmdEvt)
    TracePrintf("\r\nretry_cnt[%d], g_bunicast[%d]\r\n", static_cast<int>(retry_cnt), static_cast<int>(g_bunicast));
  link_send_registration(g_bunicast, g_reset_cause);
  // With these cleared, link_on_registered takes the next acknowledgement as a first one and does
  // not compare its element 36.
  g_bregistered = 0;
  g_bready = 0;
}

void link_send_registration(uint8_t unicast, uint8_t resetCause) {
  uint8_t payload[96];
  IeWriter w(payload);
  w.put(1, g_local_mac.get().data(), 6);
  w.raw32(2, g_local_ip);
  w.byte(6, 7);
  w.be16(7, kLinkPort);
  w.byte(8, 8);
  w.byte(27, 0);
  const uint8_t intervals[4] = {1, 20, 2, 20};
  w.put(44, intervals, 4);
  w.byte(50, resetCause);
  w.byte(67, 8);
  w.version(kFirmwareVersion);
  if (g_bremote) {
    w.byte(63, 2);
  } else {
    // Bit 0 means direct sending is off and bit 1 means DHCP: direct with DHCP gives 2, neither
    // direct nor fixed gives 3.
    uint32_t flags = (g_bdirect != 1 ? 1u : 0u) | (g_bdhcp == 1 ? 2u : 0u);
    w.be32(14, flags);
  }
  if ((g_bremote || !g_bdirect) && ptIsRemoteMode() && g_mapped_ip != 0) {
    w.be32(76, g_mapped_ip);
    w.be16(77, g_mapped_port);
    w.byte(9, g_server_mapped == 1 ? 1 : 0);
  }
  w.byte(86, 25);
  w.raw32(36, g_durk_ipaddr);
  w.raw32(56, g_router_ip);
  // Group 0 drops and rejoins the link's own group and sleeps after each step, so the caller
  // blocks for both pauses before the request leaves.
  vc_mcast_join(0);
  uint32_t unassigned;
  std::memcpy(&unassigned, kLinkSlotUnassigned, 4);
  AddressText durp = str_durp_ipaddr.get();
  // Raised before the send: when the console calls this, the main thread could otherwise handle
  // the answer first and the flag would stay open.
  g_reg_request_open = 1;
  link_send_message(unassigned, kLmTypeRegistration, w.size(), payload, unicast ? durp.c_str() : nullptr);
}

void link_on_registered(const LinkRxMsg& msg) {
  const uint8_t* payload = msg.payload;
  uint16_t length = msg.length;
  if (link_channels_busy()) {
    for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) g_link_vm_ops.get().vc_channel_reset(ch);
    TracePrintf("QORB restarted!!\r\n");
    link_watchdog_restart(false, true, kRestartPauseMs);
  }
  const uint8_t* mac = ie_find(payload, 1, length);
  // An acknowledgement without element 1 is accepted; one that is too short or names another MAC
  // is dropped before it changes any state.
  if (mac != nullptr && (mac[1] < 6 || mac_of(mac + 2) != g_local_mac.get())) return;
  uint16_t ie72 = 0;
  const uint8_t* v72 = ie_value(payload, length, 72, 2);
  if (v72 != nullptr) std::memcpy(&ie72, v72, 2);
  take_sender(payload, length);
  g_reset_cause = kResetCauseRegistered;
  // A repeat must name the call server in use in element 36, or the sequence, slot and peer stay
  // unchanged. The sender texts and reset cause have been taken by then.
  if (g_bregistered) {
    const uint8_t* v36 = ie_value(payload, length, 36, 4);
    uint32_t named;
    if (v36 == nullptr) return;
    std::memcpy(&named, v36, 4);
    if (link_ip_text(named) != str_durp_ipaddr.get().c_str()) return;
  }
  // Repeated acknowledgements each add to it; it stops at its largest value.
  int32_t countdown = g_reg_countdown;
  // The room is tested before adding because signed overflow is undefined. The added passes are
  // the time left for link_set_ready.
  g_reg_countdown = countdown > INT32_MAX - kRegAfterAck ? INT32_MAX : countdown + kRegAfterAck;
  g_link_seq = msg.sequence;
  g_bregistered = 1;
  g_reg_request_open = 0;
  g_ie72_value = ie72;
  g_reg_peer = msg.source;
  parse_callid_set(msg.slot, length, payload);
}

bool link_set_sender(const uint8_t* value, uint8_t length) {
  SenderTexts s;
  if (!parse_sender(value, length, &s)) return false;
  store_sender(s, nullptr);
  return true;
}

void process_polling() {
  // Zero means off; link_on_keepalive sets 1 at each poll from the peer, and this counts the
  // passes since. While it counts, the board sends no polls of its own.
  if (g_poll_watch != 0) {
    ++g_poll_watch;
    if (g_poll_watch > kPollWatchLimit) keepalive_lost("process_polling(1)\r\n", kRestartPauseShortMs);
    return;
  }
  if (!g_bremote || !g_bready) return;
  ++g_keepalive_count;
  if (g_keepalive_count % kKeepAliveEvery != 0) return;
  // The limit is tested only at multiples of kKeepAliveEvery: with an interval of 10 and a limit
  // of 25, the loss would show at 30.
  if (g_keepalive_count > kKeepAliveLimit) keepalive_lost("process_polling(2)\r\n", kRestartPauseMs);
  link_send_keepalive();
}

void link_on_keepalive(const LinkRxMsg& msg) {
  // An empty payload reads as 0 and so counts as a poll to answer, not as the echo of the board's
  // own poll.
  uint8_t first = msg.length > 0 ? msg.payload[0] : 0;
  if (first == kPollEcho) {
    g_keepalive_count = 0;
    return;
  }
  link_send_keepalive_reply(msg.slot);
  g_poll_watch = 1;
}

void link_send_keepalive() {
  const uint8_t poll[3] = {kPollEcho, 1, 1};
  link_send_to_slot(0, kTypeKeepAlive, sizeof poll, poll);
}

void link_send_keepalive_reply(uint8_t slot) { link_send_to_slot(slot, kTypeKeepAlive, 0, nullptr); }

void link_set_ready() {
  g_bready = 1;
  g_poll_watch = 0;
}

bool link_ready() { return g_bregistered && g_bready; }

void link_watchdog_restart(bool commit, bool forced_kick, uint32_t pause_ms) {
  if (forced_kick) watchdog_kick(1);
  // The store is written before the pause, since callers such as keepalive_lost, declared
  // noreturn, rely on control not coming back.
  if (commit) ConfigCommit();
  if (forced_kick) watchdog_kick(1);
  msleep(pause_ms);
  watchdog_wait_restart();
}
