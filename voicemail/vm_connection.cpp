// Voice connections (voicemail/vm_connection.h): the connect and disconnect orders,
// the DSP connection's life, SRTP and relay keys, multicast and null packets.
#include "voicemail/vm_connection.h"
#include "voicemail/vm_nms.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "VAPI/common/vapi/vapi.h"
#include "VAPI/utils/ut.h"
#include "link/control/link.h"
#include "link/control/link_state.h"
#include "platform/byteorder.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/gpio.h"
#include "platform/netlib.h"
#include "platform/seam.h"
#include "platform/systime.h"
#include "platform/trace.h"
#include "platform/vmfile.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_mcast.h"
#include "voicemail/vm_passthru.h"
#include "voicemail/vm_play.h"
#include "voicemail/vm_record.h"
#include "voicemail/vm_relay.h"
#include "voicemail/vm_request.h"
#include "voicemail/vm_speech.h"

// Element 0 holds the connected directions as bits, 1 for receive and 2 for transmit, so 3 means
// both.
std::atomic<uint8_t> g_connected_rxtx[kVoiceChannels][2] = {};
// A set flag makes create_port_connection install the redirects. g_ud_active records that this
// happened, so the teardown still undoes them if the flag was cleared in between.
std::atomic<uint8_t> g_ud_trace[kVoiceChannels] = {};
// Nonzero adds the packet redirect to the traced channel. Bit 0x80 marks it as installed and is
// dropped again at the teardown.
std::atomic<uint8_t> g_spu_trace[kVoiceChannels] = {};
std::atomic<uint8_t> g_ud_active[kVoiceChannels] = {};
uint8_t g_srtp_key_table[kSrtpKeyEntries][kSrtpKeyBytes] = {};

namespace {

constexpr uint8_t kInfo = 1;
constexpr uint8_t kError = 7;
constexpr uint32_t kDevice = 0;
constexpr uint16_t kVoipConnection = 2;
constexpr int32_t kAlreadyDone = -68012;  // the library's "nothing to do": taken as success
constexpr uint8_t kRx = 1, kTx = 2;
constexpr uint32_t kConnectPauseMs = 30;
constexpr uint32_t kResetPauseMs = 200;
constexpr uint64_t kNullPacketGapNs = 50000;
constexpr size_t kDspKeyMaterial = 22;     // master key bytes 0-15, salt bytes 8-21
constexpr size_t kRow54Key = 32, kRow54Salt = 48;
constexpr unsigned kRowRedirectOn[] = {0, 2}, kRowRedirectOff[] = {1, 3};
const uint8_t kDspPeerMac[6] = {0, 0, 0, 0, 0, 1};

bool lib_ok(VapiStatus s) { return s == 0 || s == kAlreadyDone; }

bool srtp_keys_loaded = false;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits into 16 bytes; false for anything else.
bool parse_key(const char* text, uint8_t out[kSrtpKeyBytes]) {
  // The exact length is checked first, so the pair loop cannot read past the terminator.
  if (std::strlen(text) != 2 * kSrtpKeyBytes) return false;
  for (unsigned i = 0; i < kSrtpKeyBytes; ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    // The bytes before a bad digit are already written, so after a false result `out` may be half
    // filled and the caller must overwrite it.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The security an order asks for, worked out before anything changes.
struct Security {
  int selector = 0;                       // DSP keys: 0 none
  uint8_t key[16] = {}, salt[14] = {};
  bool relay = false;                     // relay stream keys to install
  bool relay_clear_rx = false;
  int suite = 0;
  uint32_t peer = 0;                      // IE 83, host order
  uint8_t material[256] = {};
  uint8_t flags = 0;
};

// The first default key text as the cipher of `suite` takes it.
void unwrap_key(int suite, uint8_t out[kSuite5KeyLength]) {
  std::memcpy(out, g_default_key1, kDefaultKeyLength);
  // Suite 5 takes a longer key, so the text starts over from its beginning to fill the rest. For
  // other suites the bytes after kDefaultKeyLength stay unset.
  if (suite == 5) std::memcpy(out + kDefaultKeyLength, g_default_key1, kSuite5KeyLength - kDefaultKeyLength);
}

// The order's key material into `out`: IE 85's bytes unwrapped with `suite`, or the
// second default key text when IE 85 is empty (or, when `absent_default`, missing).
// Its length, or -1 when there is none or the unwrap failed.
int key_material(const uint8_t* ie85, uint8_t n, bool absent_default, int suite, uint8_t* out) {
  if (ie85 == nullptr && !absent_default) return -1;
  // A missing element and an empty one differ: an empty one selects the default text for both
  // callers, a missing one only when `absent_default` is set.
  if (ie85 == nullptr || n == 0) {
    std::memcpy(out, g_default_key2, kDefaultKeyLength);
    return kDefaultKeyLength;
  }
  // `out` needs room for 255 bytes, the largest `n`; both callers pass 256. The unwrap then works
  // in place, so after a failure the content of `out` is not usable.
  std::memcpy(out, ie85, n);
  uint8_t key[kSuite5KeyLength];
  unwrap_key(suite, key);
  if (va_relaySetCipher(out, out, n, key, key, suite, 0) != 0) return -1;
  return n;
}

// Step 5's decisions; false when the order must be ignored (its trace printed).
bool plan_security(uint8_t channel, uint8_t dir, const uint8_t* p, uint16_t len, Security& s) {
  const uint8_t* flags = ie_value(p, len, 86, 1);
  // Without IE 86 the order is valid and simply carries no security. Otherwise 0x10 with IE 83
  // selects DSP keys, and low bits of 1 without 0x10 or 0x04 select relay keys if IEs 83 and 84
  // are present. Thus 0x11 leads to DSP keys, 0x01 to relay keys and 0x05 to none.
  if (flags == nullptr) return true;
  s.flags = *flags;
  const uint8_t* peer = ie_value(p, len, 83, 4);
  uint8_t n85 = 0;
  const uint8_t* ie85 = ie_value(p, len, 85, 0, &n85);
  const uint8_t* remote = ie_value(p, len, 2, 4);
  if ((s.flags & 0x10) && peer != nullptr) {
    vc_load_srtp_keys();
    s.selector = 1;
    if (ie85 == nullptr) {
      // Adding gives the same sum when the two addresses are swapped, so two ends using this rule
      // choose the same entry. A sum ending in 6 gives selector 7: key from entry 7, salt from
      // entry 8. The highest selector is 10, so the table must reach entry 11.
      uint32_t sum = ntohl(g_local_ip.load()) + (remote ? get_be32(remote) : 0);
      s.selector = static_cast<int>(sum % 10) + 1;
      std::memcpy(s.key, g_srtp_key_table[s.selector], 16);
      std::memcpy(s.salt, g_srtp_key_table[s.selector + 1], 14);
    } else {
      uint8_t m[256];
      int got = key_material(ie85, n85, false, 2, m);
      // The salt starts at byte 8 and takes 14 bytes, so it ends at 22; less material would leave
      // it partly unset. The -1 of a failed unwrap is caught here too, as the comparison is
      // signed.
      if (got < static_cast<int>(kDspKeyMaterial)) {
        TracePrintf("\r\n%06ld V> SRTP key material of %d bytes on channel[%d]: order ignored\r\n",
                    static_cast<long>(g_main_tick.load()), got, channel);
        return false;
      }
      std::memcpy(s.key, m, 16);
      std::memcpy(s.salt, m + 8, 14);
    }
    if (g_oTraceCmdEvt) TracePrintf("SRTP -> key = %d\r\n", s.selector);
    return true;
  }
  const uint8_t* suite = ie_value(p, len, 84, 1);
  if ((s.flags & 0x10) || (s.flags & 0x04) || peer == nullptr || suite == nullptr) return true;
  if ((s.flags & 0x03) != 1) return true;
  s.suite = *suite;
  s.peer = get_be32(peer);
  int got = key_material(ie85, n85, true, s.suite, s.material);
  // The cast keeps the comparison signed, so that -1 counts as too short and not as a huge length.
  if (got < static_cast<int>(relay_stream_key_len(s.suite))) {
    TracePrintf("\r\n%06ld V> relay key material of %d bytes on channel[%d]: order ignored\r\n",
                static_cast<long>(g_main_tick.load()), got, channel);
    return false;
  }
  s.relay = true;
  const VoiceChannel& c = g_voice_channels[channel];
  // Taken from the channel as it stands before vc_on_connect takes the old connection down: a
  // receive order during a running user message recording must first drop the old stream keys.
  s.relay_clear_rx = dir == kRx && c.recording && c.fd > 0 && c.state == 2 && c.kind == 1;
  return true;
}

bool recording_user_message(const VoiceChannel& c) { return c.fd > 0 && c.state == 2 && c.kind == 1; }

// Voice off and the connection down (step 4's "take the connection down").
void take_down(uint8_t channel) {
  // Voice goes off while the connection still exists. The id is tested because the order may
  // arrive on a channel that has none.
  vm_dsp_cmd40_off(channel);
  vm_dsp_cmd7(channel);
  if (g_chan_conn_id[channel] >= 0) destroy_port_connection(channel);
}

bool is_multicast(uint32_t addr_host) { return ((addr_host >> 24) & 0xEF) == 0xEF; }

uint16_t dsp_side_port(uint8_t channel) {
  // The stored port is in network order, and 0 means none is set; the relay's own DSP port for the
  // channel is used then.
  uint16_t p = ntohs(g_rtp_ports[channel][0].load());
  return p != 0 ? p : relay_dsp_port(channel, 0, 0);
}

}  // namespace

void vc_load_srtp_keys() {
  if (srtp_keys_loaded) return;
  // Entry 0 is left alone, since selector 0 stands for no keys.
  for (unsigned i = 1; i < kSrtpKeyEntries; ++i) {
    char name[16], value[40] = "";
    std::snprintf(name, sizeof name, "%s%u", kSrtpKeySettingPrefix, i);
    // A missing setting and a malformed one both fall back to the entry's default, which also
    // overwrites what a failed parse left behind.
    if (ConfigGetParam(name, value, sizeof value) != 0 || !parse_key(value, g_srtp_key_table[i]))
      parse_key(kSrtpKeyDefaults[i], g_srtp_key_table[i]);
  }
  srtp_keys_loaded = true;
}

uint8_t vc_packet_interval(uint8_t interval, uint8_t payload_type, bool given) {
  uint8_t ms;
  // A given interval counts only as zero or nonzero; its size is not used. An order with 10 and
  // payload type 0 gets 20 ms, one with payload type 4 gets 30. Absent or zero takes the
  // configured value, capped at 30, so a setting of 40 yields 30.
  if (given && interval != 0)
    ms = payload_type == 4 ? 30 : 20;
  else
    ms = (payload_type == 0 || payload_type == 8) ? g_g711_interval.load() : g_lbr_interval.load();
  return ms > 30 ? 30 : ms;
}

int CreatePOTSEndPointPort(uint8_t channel, uint32_t device, uint8_t async, uint16_t type) {
  SRequest req{};
  NewRequestId(&req, nullptr, async);
  ResultNode* node = nullptr;
  // The node is tied to the request id before the library call, so a result that comes in during
  // the call can be matched. Success collects it by that id and failure discards it.
  AddResNode(&node, channel, 0, req.uiReqId, nullptr);
  UT_TRACE(kVapiModUsr, kInfo, "CreatePOTSEndPoint :ENTRY\n");
  UT_TRACE(kVapiModUsr, kInfo, "Creating uiConId=%u on uiDevId=%u, TimeSlot_durp[%d]\n", channel, device, channel);
  UT_TRACE(kVapiModUsr, kInfo, "**********ENABLE_REG_EVT_CBK\n");
  VapiStatus r = VAPI_CreateConnection(device, channel, type, channel, 1, &req, nullptr);
  if (lib_ok(r)) {
    CheckResult_PEP(channel, 0, 0, nullptr, 0, req.uiReqId);
    UT_TRACE(kVapiModUsr, kInfo, "CreatePOTSEndPointPort :EXIT with SUCCESS\n");
    return channel;
  }
  UT_TRACE(kVapiModUsr, kError, "CreatePOTSEndPoint : Unable to create connection\n");
  vm_result_discard(req.uiReqId);
  UT_TRACE(kVapiModUsr, kInfo, "CreatePOTSEndPoint :EXIT with FAILURE\n");
  return -1;
}

void create_port_connection(uint8_t channel) {
  int id = CreatePOTSEndPointPort(channel, kDevice, 0, kVoipConnection);
  // On failure this stores -1, the value the teardown paths test for before they touch a
  // connection.
  g_chan_conn_id[channel] = id;
  if (id < 0) {
    UT_TRACE(kVapiModUsr, kError, "%%%%%%%%%%%%%%%%%%%%%%%%%%Unable to Create Connection\n");
  } else {
    UT_TRACE(kVapiModUsr, kInfo, "Create Connection[%d]=%d\n", channel, id);
    UT_TRACE(kVapiModUsr, kInfo, "VAPI_RegisterEventCallback >>> ###########\n");
    VAPI_RegisterEventCallback(static_cast<uint32_t>(id), 0, nullptr);
  }
  UT_TRACE(kVapiModUsr, kInfo, "Channels Created[%d]=%d $$$$$$$$$$$$$$$$$$$$$$$$$$\n", channel, id);
  if (!g_ud_trace[channel]) return;
  Set_PassThru_Cmd(channel, kRowVoiceOff);
  Set_PassThru_Redirect(g_redirect_index);
  for (unsigned row : kRowRedirectOn) Set_PassThru_Cmd(channel, row);
  UT_TRACE(kVapiModUsr, kInfo, "UD_TDM_REDIRECT_CSMENCAPS >>> \r\n");
  if (g_spu_trace[channel] != 0) {
    Set_PassThru_Cmd(channel, 55);
    Set_PassThru_Cmd(channel, 57);
    UT_TRACE(kVapiModUsr, kInfo, "UD_PACKET_REDIRECT_CSMENCAPS >>> \r\n");
    for (unsigned row : {59u, 60u, 61u}) {
      // Rows are shared by the channels, so the lock is held from setting the parameter until the
      // row is sent; otherwise another channel's teardown could put its 0 in between.
      auto lock = passthru_row_lock(row);
      tmpl_set_param(g_passthru_tmpl[row], 0, 1);
      Set_PassThru_Cmd(channel, row);
    }
    g_spu_trace[channel] = static_cast<uint8_t>(g_spu_trace[channel] | 0x80);
  }
  Set_PassThru_Cmd(channel, 62);
  Set_PassThru_Cmd(channel, 6);
  g_ud_active[channel] = 1;
}

void destroy_port_connection(uint8_t channel) {
  nms_connection_ended(channel);
  // Either flag is enough, so redirects installed at creation are removed even when tracing has
  // been switched off since.
  if (g_ud_trace[channel] || g_ud_active[channel] == 1) {
    g_ud_active[channel] = 0;
    for (unsigned row : kRowRedirectOff) Set_PassThru_Cmd(channel, row);
    UT_TRACE(kVapiModUsr, 6, "UD_TDM_REDIRECT >>> DISABLE\r\n");
    if (g_spu_trace[channel] != 0) {
      Set_PassThru_Cmd(channel, 56);
      Set_PassThru_Cmd(channel, 58);
      UT_TRACE(kVapiModUsr, 6, "UD_PACKET_REDIRECT >>> DISABLE\r\n");
      for (unsigned row : {59u, 60u, 61u}) {
        auto lock = passthru_row_lock(row);
        tmpl_set_param(g_passthru_tmpl[row], 0, 0);
        Set_PassThru_Cmd(channel, row);
      }
      // Keeps the low four bits and drops the installed mark: 0x81 becomes 0x01, and the next
      // connection installs the packet redirect again.
      g_spu_trace[channel] = static_cast<uint8_t>(g_spu_trace[channel] & 0x0F);
    }
    Set_PassThru_Cmd(channel, 63);
  }
  va_relayRemoveMulticast(channel);
  // The callers in this file make sure the id is not negative; -1 would turn into a huge unsigned
  // id here.
  uint32_t id = static_cast<uint32_t>(g_chan_conn_id[channel].load());
  if (g_conn_enabled[channel] == 1) VAPI_DisableConnection(id, nullptr);
  VapiStatus r = VAPI_DestroyConnection(id, nullptr);
  if (!lib_ok(r))
    UT_TRACE(kVapiModUsr, kInfo, "Unable to destroy connection\n");
  else
    UT_TRACE(kVapiModUsr, kInfo, "############################ Port=%d, Connection %d Destroyed \n", channel,
             static_cast<int>(id));
  // Cleared even if the library refused to destroy, so the next connect order creates a new
  // connection. The SRTP directions go too, so a caller that needs them afterwards must read them
  // before.
  g_srtp_dirs[channel] = 0;
  g_chan_conn_id[channel] = -1;
  g_conn_enabled[channel] = 0;
}

int vc_enable_connection(uint8_t channel) {
  VapiStatus r = VAPI_EnableConnection(static_cast<uint32_t>(g_chan_conn_id[channel].load()), nullptr);
  if (!lib_ok(r)) UT_TRACE(kVapiModUsr, kInfo, "VAPI_EnableConnection Failed\n");
  return r;
}

int vc_channel_reset(uint8_t channel) {
  // Returns 0 when there is no connection to reset; the channel record is then left untouched.
  if (channel >= kVoiceChannels || g_chan_conn_id[channel] < 0) return 0;
  if (g_oTraceCmdEvt)
    TracePrintf("\r\n%06ld M> re-connect without disconnect(destroy & create)[%d]!!\r\n",
                static_cast<long>(g_main_tick.load()), channel);
  // A running playback's thread ends; a recording's part block is written first.
  vm_play_end_quiet(channel);
  vm_record_end_quiet(channel, false);
  // Play and record have ended by now, and the DSP commands still need the connection, so they go
  // out before it is destroyed. The record is reset last because that forgets the file.
  vm_dsp_cmd40_off(channel);
  vm_dsp_cmd7(channel);
  g_connected_rxtx[channel][0] = 0;
  g_connected_rxtx[channel][1] = 0;
  destroy_port_connection(channel);
  vm_channel_reset(channel);
  msleep(kResetPauseMs);
  return 1;
}

void vc_resolve_remote_mac(uint8_t direction, uint32_t remote, uint8_t out[6]) {
  // Only transmit needs a destination address; for receive `out` keeps what the caller put there.
  if (direction != kTx) return;
  // Address resolution can block for a while, so the watchdog is off meanwhile, and both ways out
  // below must switch it on again.
  watchdog_disable();
  uint32_t own = g_local_ip, mask = g_netmask;
  bool on_link = (own & mask) == (remote & mask);
  // The additional subnets count as on the link only while g_bremote is 0 and g_bdirect is set.
  if (!on_link && g_bremote == 0 && g_bdirect != 0)
    on_link = (remote & g_extra_submask) == (g_extra_subnet & g_extra_submask) ||
              (remote & g_durp_netmask) == (g_durk_ipaddr & g_durp_netmask);
  bool first_failed = false;
  struct sockaddr_in target {};
  target.sin_family = AF_INET;
  if (on_link) {
    target.sin_addr.s_addr = remote;
    int r = netlib_arp_resolve(kNetIfEth0, &target, out, kArpNoProxy, 100);
    if (r == 0) {
      watchdog_enable();
      return;
    }
    TracePrintf("\r\n%06ld F> failed gethwaddress 1st - [%d]\r\n", static_cast<long>(g_main_tick.load()), r);
    first_failed = true;
  }
  // Reached for a remote off the link and for one on it that did not answer. A cached router
  // address saves a further query.
  MacBytes cached = g_router_mac.get();
  if (cached != MacBytes{}) {
    std::memcpy(out, cached.data(), 6);
  } else {
    // Without a router the remote itself is asked once more, this time with the waiting mode. If
    // that fails as well, `out` stays unchanged, which in vc_on_connect means all zero.
    target.sin_addr.s_addr = g_router_ip != 0 ? g_router_ip.load() : remote;
    uint8_t mac[6] = {};
    int r = netlib_arp_resolve(kNetIfEth0, &target, mac, kArpWait, 100);
    if (r == 0) {
      std::memcpy(out, mac, 6);
      g_router_mac.set(mac_of(mac));
    } else {
      TracePrintf(first_failed ? "\r\n%06ld F> failed gethwaddress 2nd - [%d]\r\n"
                               : "\r\n%06ld F> failed gethwaddress 3rd - [%d]\r\n",
                  static_cast<long>(g_main_tick.load()), r);
    }
  }
  watchdog_enable();
}

void vc_send_null_packets(uint8_t channel) {
  const VoiceChannel& c = g_voice_channels[channel];
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    TracePrintf("socket err[%d]", channel);
    return;
  }
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = g_local_ip;
  // Binding to the DSP's port makes the packets leave with the source port that the channel's
  // voice uses.
  a.sin_port = htons(dsp_side_port(channel));
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    // If the own address cannot be bound, the same port is tried on all interfaces before giving
    // up.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      std::perror("bind");
      TracePrintf("bind err[%d]", channel);
      return;
    }
  }
  // With a non-blocking socket a full send buffer makes sendto fail and ends the loop, where it
  // would otherwise stall the order.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(c.remote_addr);
  to.sin_port = htons(c.remote_port);
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (uint32_t i = 0; i < g_null_packet; ++i) {
    // A 12-byte RTP header and one payload byte: 0x80 is version 2 with no options, 0x13 is
    // payload type 19 with the marker clear.
    uint8_t p[13];
    p[0] = 0x80;
    p[1] = 0x13;
    put_be16(p + 2, seq);
    put_be32(p + 4, ts);
    put_be32(p + 8, c.tx_ssrc);
    p[12] = 0x36;
    if (sendto(fd, p, sizeof p, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) < 0) {
      TracePrintf("send err[%d]\r\n", channel);
      break;
    }
    seq++;
    // frame_bytes still comes from an earlier order, since vc_on_connect sets the new value later.
    // With 160 bytes the timestamps run 0, 160, 320 while the sequence runs 0, 1, 2.
    ts += c.frame_bytes;
    board().sleep_ns(kNullPacketGapNs);
  }
  close(fd);
}

void vc_passthru_conn_cmds(int selector, int32_t connection, uint8_t direction) {
  (void)direction;
  if (selector == 0) return;
  // Row 54 carries the key and salt, so vc_on_connect must have written them into its template
  // before this call.
  for (unsigned row : {7u, 53u, 54u}) Set_PassThru_Cmd_ConID(connection, row);
}

void vc_on_connect(uint8_t channel, const uint8_t* p, uint16_t len) {
  if (channel >= kVoiceChannels) return;
  msleep(kConnectPauseMs);
  const uint8_t* sd = ie_value(p, len, 26, 2);
  // Streams count from 1 and are used below as `stream - 1`, so 0 must not pass. Direction 3,
  // which a disconnect accepts, is refused here.
  if (sd == nullptr || (sd[0] != 1 && sd[0] != 2)) return;
  uint8_t stream = sd[0], dir = sd[1];
  if (dir != kRx && dir != kTx) return;
  VoiceChannel& c = g_voice_channels[channel];
  const uint8_t* v;
  uint8_t mac[6] = {};
  bool have_mac = (v = ie_value(p, len, 1, 6)) != nullptr;
  if (have_mac) std::memcpy(mac, v, 6);
  // Two forms are kept: remote_net goes to the DSP, the relay and address resolution, while
  // `remote` serves the comparisons and the channel record.
  uint32_t remote_net = (v = ie_value(p, len, 2, 4)) ? get_host32(v) : 0;  // network order as it stands
  uint32_t remote = ntohl(remote_net);
  uint16_t port = (v = ie_value(p, len, 23, 2)) ? get_be16(v) : 0;
  ie_value(p, len, 24, 2);
  ie_find(p, 25, len);
  uint8_t pt = (v = ie_value(p, len, 27, 1)) ? *v : g_codec.load();
  const uint8_t* ie44 = ie_value(p, len, 44, 1);
  uint8_t interval = vc_packet_interval(ie44 ? *ie44 : 0, pt, ie44 != nullptr);
  uint32_t ssrc = (v = ie_value(p, len, 82, 4)) ? get_be32(v) : 0;
  if (!have_mac) vc_resolve_remote_mac(dir, remote_net, mac);
  if (g_oTraceCmdEvt)
    TracePrintf("%02X:%02X:%02X:%02X:%02X:%02X\r\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  Security sec;
  // Decided before anything is taken down, so an order with unusable key material leaves the
  // running connection as it was.
  if (!plan_security(channel, dir, p, len, sec)) return;

  // A repeated order on an SRTP channel that adds no direction.
  uint8_t connected = g_connected_rxtx[channel][0];
  // With only transmit connected, a receive order adds a direction and goes on, while a second
  // transmit order to the same remote stops at the next test. With both connected, neither adds
  // anything.
  bool adds_other = (dir == kRx && connected == kTx) || (dir == kTx && connected == kRx);
  if (g_srtp_dirs[channel] != 0 && (remote == c.remote_addr || port == c.remote_port) && !adds_other) return;

  bool taken_down = false;
  if (dir == kTx) {
    // Kept after the reset, which clears the channel's remote: the null packets of a
    // later RX order go to it.
    taken_down = vc_channel_reset(channel) == 1;
    c.tx_ssrc = ssrc;
    c.remote_addr = remote;
    c.remote_port = port;
  } else {
    // An idle channel and one recording a user message both get a new connection, and the
    // recording itself is not ended. A recording of another kind keeps the connection it has.
    if (!c.recording) {
      TracePrintf("\r\n%06ld V> destroy for double channel[%d]!! DIR[%d]\r\n", static_cast<long>(g_main_tick.load()),
                  channel, connected);
      take_down(channel);
      taken_down = true;
    } else if (recording_user_message(c)) {
      if (g_oTraceCmdEvt)
        TracePrintf("\r\n%06ld V> destroy for double RX channel[%d]!!\r\n", static_cast<long>(g_main_tick.load()),
                    channel);
      take_down(channel);
      taken_down = true;
    }
    if (g_oTraceCmdEvt)
      TracePrintf("\r\n%06ld V> g_connected_rxtx[%d][0] = %d\r\n", static_cast<long>(g_main_tick.load()), channel,
                  g_connected_rxtx[channel][0].load());
    // Transmit and receive do not share the connection here: a receive order displaces an earlier
    // transmit. taken_down prevents a second teardown.
    if (g_connected_rxtx[channel][0] & kTx) {
      if (g_oTraceCmdEvt)
        TracePrintf("\r\n%06ld V> destroy tx channel [%d]!!\r\n", static_cast<long>(g_main_tick.load()), channel);
      if (!taken_down) take_down(channel);
      g_connected_rxtx[channel][0] = static_cast<uint8_t>(g_connected_rxtx[channel][0] & ~kTx);
      if (g_bremote) {
        if (g_oTraceCmdEvt) TracePrintf("send null packets!!\r\n");
        vc_send_null_packets(channel);
      }
    }
  }

  // Security (step 5).
  if (sec.selector != 0) {
    auto lock = passthru_row_lock(54);
    // Key and salt lie next to each other in the row, at bytes 32 to 47 and 48 to 61. They are
    // only stored here and sent later through vc_passthru_conn_cmds, once the connection exists.
    std::memcpy(g_passthru_tmpl[54].payload + kRow54Key, sec.key, 16);
    std::memcpy(g_passthru_tmpl[54].payload + kRow54Salt, sec.salt, 14);
  }
  if (sec.relay) {
    if (sec.relay_clear_rx) {
      TracePrintf("destroy ipsec for double RX channel[%d]!!\r\n", channel);
      va_relaySetStreamKeys(channel, kRx, 0, 0, 0, 0, nullptr, 0);
    }
    // A received stream is identified by the own address and the channel's DSP port, a sent one by
    // the remote's address and port.
    uint32_t addr = dir == kRx ? ntohl(g_local_ip.load()) : remote;
    uint16_t kport = dir == kRx ? relay_dsp_port(channel, 0, stream - 1) : port;
    va_relaySetStreamKeys(channel, dir, addr, kport, sec.suite, sec.peer, sec.material, sec.flags);
  }

  c.packet_interval = interval;
  // The division comes first: 20 ms gives 160 bytes and 30 ms gives 240, while 25 would count as
  // 20.
  c.frame_bytes = static_cast<uint16_t>(interval / 10 * 80);
  c.payload_type = pt;
  // After a teardown the id is -1 and a new connection is made; a channel that kept its connection
  // goes on with it.
  if (g_chan_conn_id[channel] < 0) create_port_connection(channel);
  int32_t conn = g_chan_conn_id[channel];
  uint32_t id = static_cast<uint32_t>(conn);

  bool mcast = is_multicast(remote);
  if (mcast) {
    if (dir == kRx) vc_mcast_join(remote_net);
    mac[0] = 0x01;
    mac[1] = 0x00;
    mac[2] = 0x5E;
    mac[3] = static_cast<uint8_t>(remote >> 16);
    mac[4] = static_cast<uint8_t>(remote >> 8);
    mac[5] = static_cast<uint8_t>(remote);
    va_relayAddMulticast(channel, remote_net, htons(port), mac, dir, stream - 1);
  }
  // Multicast transmit bypasses this relay path, because the DSP is pointed straight at the group
  // below.
  if (!(dir == kTx && mcast)) va_relayConnect(channel, remote_net, htons(port), mac, stream, dir, 1);

  g_conn_enabled[channel] = 1;
  VapiConnIpParams ipp{};
  if (dir == kTx && mcast) {
    ipp.uiDestIpAddr = remote_net;
    ipp.usDestUdpPort = htons(port);
  } else {
    // In the other cases the DSP sends to the relay's host port, and the real remote is known only
    // to the relay.
    ipp.uiDestIpAddr = htonl(relay_default_flags());
    ipp.usDestUdpPort = htons(relay_host_port(channel, 0, stream - 1));
  }
  ipp.uiSrcIpAddr = g_local_ip;
  ipp.usSrcUdpPort = htons(relay_dsp_port(channel, 0, stream - 1));
  if (!lib_ok(VAPI_SetConnIpParams(id, &ipp, nullptr)))
    UT_TRACE(kVapiModUsr, kInfo, "Error in sending Commands thru VAPI_SetConnIpParams  for channel\n");

  if (dir == kTx) {
    // A playback still running ends the order here, so codec, interval, keys and the connected bit
    // stay as they were.
    if (c.playing) return;
    // All zero means no address was found. The resolved address is only tested here; the DSP
    // receives the own address and the fixed peer.
    if (mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]) {
      MacBytes own = g_local_mac.get();
      VAPI_SetEthMac(id, 0, own.data(), kDspPeerMac, nullptr);
    }
  }
  if (!lib_ok(VAPI_SetPayloadType(id, pt, pt, 0, nullptr)))
    UT_TRACE(kVapiModUsr, kInfo, "Error in VAPI_SetPayloadType #######################\n");
  if (!lib_ok(VAPI_SetCodecType(id, pt, nullptr)))
    UT_TRACE(kVapiModUsr, kInfo, "Error in VAPI_SetCodecType ########################\n");
  if (dir == kTx) {
    bool ok = lib_ok(VAPI_SetPacketInterval(id, interval, nullptr));
    // The call stands before `&& ok` so that the SSRC is set even when the interval was refused.
    ok = lib_ok(VAPI_SetRtpSsrcHeader(id, ssrc, nullptr)) && ok;
    if (!ok) UT_TRACE(kVapiModUsr, kInfo, "Error in VAPI_SetPacketInterval ########################\n");
  }
  // Each direction is keyed once per connection. destroy_port_connection clears the bits, so a
  // rebuilt connection gets its keys again.
  if (sec.selector != 0 && !(g_srtp_dirs[channel] & dir)) {
    g_srtp_dirs[channel] = static_cast<uint8_t>(g_srtp_dirs[channel] | dir);
    vc_passthru_conn_cmds(sec.selector, conn, dir);
  }
  Set_PassThru_Cmd(channel, 11);
  Set_PassThru_Cmd(channel, 35);
  if (dir == kRx && mcast && vc_mcast_group_add(remote_net) == 0) return;
  vc_enable_connection(channel);
  {
    auto lock = passthru_row_lock(kRowVoiceStopSrtp);
    // The interval goes into the high byte: 20 ms gives 0x1439 and 30 ms gives 0x1E39. The lock
    // covers the send as well, since the next channel may use another interval.
    tmpl_set_param(g_passthru_tmpl[kRowVoiceStopSrtp], 0, static_cast<uint16_t>(interval * 256 + 0x39));
    Set_PassThru_Cmd(channel, kRowVoiceStopSrtp);
  }
  // A recording that survived the teardown above needs voice switched on again on the new
  // connection.
  if (dir == kRx && recording_user_message(c)) enable_channel_voice_io(channel);
  // Set last, so an order that returned early does not count as connected.
  g_connected_rxtx[channel][0] = static_cast<uint8_t>(g_connected_rxtx[channel][0] | dir);
  (void)taken_down;
}

void vc_on_disconnect(uint8_t channel, const uint8_t* p, uint16_t len) {
  if (channel >= kVoiceChannels) return;
  VoiceChannel& c = g_voice_channels[channel];
  // Read at the start because destroy_port_connection clears the directions, and the final clear
  // still depends on them.
  bool srtp = g_srtp_dirs[channel] != 0;
  const uint8_t* sd = ie_value(p, len, 26, 2);
  uint8_t stream = sd ? sd[0] : 0, dir = sd ? sd[1] : 0;
  if (sd != nullptr) {
    // Direction 3 ends both, so it runs this block and the next. Without SRTP only a running
    // operation is stopped; with SRTP voice is switched off even if nothing runs.
    if (dir == 1 || dir == 3) {
      if (!srtp && c.recording == 1) {
        vm_record_end_quiet(channel, false);
        vm_dsp_cmd40_off_normal(channel);
        vm_dsp_stop_voice(channel);
      } else if (srtp) {
        vm_record_end_quiet(channel, false);
        TracePrintf("reset SRTP data mode === RX\r\n");
        vm_dsp_cmd40_off(channel);
        vm_dsp_cmd7(channel);
      }
    }
    if (dir == 2 || dir == 3) {
      if (!srtp && c.playing == 1) {
        vm_play_end_quiet(channel);
        vm_dsp_cmd40_off_normal(channel);
        vm_dsp_stop_voice(channel);
      } else if (srtp) {
        vm_play_end_quiet(channel);
        TracePrintf("reset SRTP data mode === TX\r\n");
        vm_dsp_cmd40_off(channel);
        vm_dsp_cmd7(channel);
      }
    }
    // The connection goes only with its last direction: from 3, a disconnect of 1 leaves 2 and
    // keeps it, and a following 2 leaves 0 and destroys it.
    g_connected_rxtx[channel][0] = static_cast<uint8_t>(g_connected_rxtx[channel][0] & ~dir);
    if (g_connected_rxtx[channel][0] == 0 && g_chan_conn_id[channel] >= 0) destroy_port_connection(channel);
  }
  // Without IE 26 stream and direction are 0, and these relay calls are still made.
  va_relayConnect(channel, 0, 0, nullptr, stream, dir, 0);
  va_relaySetStreamKeys(channel, dir, 0, 0, 0, 0, nullptr, 0);
  // The file fields survive this clear. Without SRTP the channel record is not cleared here.
  if (srtp) vm_channel_clear(channel);
}

void vc_on_type73(uint8_t channel, const uint8_t* p, uint16_t len) {
  (void)channel;
  ie_find(p, 26, len);
  ie_find(p, 44, len);
  ie_find(p, 27, len);
}
