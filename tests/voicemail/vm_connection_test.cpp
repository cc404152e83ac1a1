// Voice connections in process: the DSP start-up against the built-in emulated DSP,
// the emulated relay, and a peer on loopback. The board's own address is 127.0.0.5,
// the peer 127.0.0.9; the connect and disconnect orders come as the link hands them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "VAPI/common/vapi/vapi.h"
#include "board/board_opt.h"
#include "board/devnetc.h"
#include "board/dsp_emu_rtp.h"
#include "board/dsp_emulator.h"
#include "board/srtp.h"
#include "link/control/link_state.h"
#include "platform/byteorder.h"
#include "platform/gpio.h"
#include "platform/ports.h"
#include "platform/relay_layout.h"
#include "tests/common/board_root.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_connection.h"
#include "voicemail/vm_dsp_start.h"
#include "voicemail/vm_mcast.h"
#include "voicemail/vm_passthru.h"
#include "voicemail/vm_play.h"
#include "voicemail/vm_record.h"
#include "VAPI/utils/ut.h"
#include "platform/boardfs.h"
#include "voicemail/vm_store_layout.h"
#include "voicemail/vm_relay.h"
#include "voicemail/vm_speech.h"
#include "voicemail/voicemail.h"

namespace {

// Addresses are kept in host order and converted where a socket or g_local_ip needs them. Linux
// answers on the whole 127 network over loopback, so neither address has to be configured.
const uint32_t kOwn = 0x7F000005;
const uint32_t kPeer = 0x7F000009;
const uint8_t kOwnMac[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, 0x01};
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

// One element: id, length, value. The length is a single byte, so a value may have 255 bytes at
// most.
std::vector<uint8_t> ie(uint8_t id, std::vector<uint8_t> v) {
  std::vector<uint8_t> out = {id, static_cast<uint8_t>(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}
std::vector<uint8_t> be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A connect order for stream 1 to the peer's port; `extra` elements follow.
std::vector<uint8_t> connect_order(uint8_t dir, uint16_t port, std::vector<uint8_t> extra = {},
                                   uint32_t remote = kPeer) {
  // Element 26 carries the stream and the direction, where 1 is RX, 2 is TX and 3 both. The SSRC
  // is made from the port, so each order can be told apart on the wire: port 4000 gives
  // 0xCAFE0FA0.
  return cat({ie(1, std::vector<uint8_t>(kPeerMac, kPeerMac + 6)), ie(2, be32(remote)), ie(23, be16(port)),
              ie(26, {1, dir}), ie(27, {8}), ie(44, {1}), ie(82, be32(0xCAFE0000u + port)), extra});
}

// Binding to the peer's address matters for sending too: datagrams then leave with that source
// address.
int udp_at(uint32_t addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// An empty result means that nothing arrived in time; from_port is left untouched in that case.
// The buffer is larger than the packets used here, so none is cut short.
std::vector<uint8_t> receive(int fd, uint16_t* from_port = nullptr, int ms = 2000) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return {};
  std::vector<uint8_t> b(2048);
  struct sockaddr_in a {};
  socklen_t len = sizeof a;
  ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<struct sockaddr*>(&a), &len);
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (from_port) *from_port = ntohs(a.sin_port);
  return b;
}

void send_to(int fd, uint16_t port, const std::vector<uint8_t>& data) {
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kOwn);
  a.sin_port = htons(port);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
}

// A version 2 header of 12 bytes and 160 bytes of payload. Only the first byte, the sequence
// number and the SSRC are set; the other header bytes keep the 0xFF of the fill, so the timestamp
// is the same in each packet.
std::vector<uint8_t> rtp(uint16_t seq, uint32_t ssrc = 0x5150) {
  std::vector<uint8_t> p(12 + 160, 0xFF);
  p[0] = 0x80;
  put_be16(&p[2], seq);
  put_be32(&p[8], ssrc);
  return p;
}

class VcConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    port_OutInit();
    ASSERT_EQ(port_OutOpen(0, 0, 1u << 20, 1), 0);
    dsp_emu_reset();
    // The local address is held in network order, and the mask below puts the board and the peer
    // in the same network.
    g_local_ip = htonl(kOwn);
    g_netmask = inet_addr("255.0.0.0");
    g_local_mac.set(mac_of(kOwnMac));
    g_rtp_dscp = 46;
    g_bremote = 0;
    g_null_packet = 5;
    // The group table is global and one of the tests fills it, so it is emptied before each test.
    for (auto& g : g_mcast_groups) g = 0;
    gpio_open();
    std::memcpy(g_default_key1, kDefaultKey1, kDefaultKeyLength);  // as the link's start-up copies them
    std::memcpy(g_default_key2, kDefaultKey2, kDefaultKeyLength);
    vm_install_hooks();
    VAINIT();
    ASSERT_GE(g_relay_fd, 0);
    for (uint8_t c = 0; c < kVoiceChannels; ++c) {
      vm_channel_init(c);
      // Channel c uses port 8002 + 4 * c, stored in network order: 8010 for channel 2 and 8030 for
      // channel 7. The port numbers in the tests follow from this.
      vm_rtp_port_set(c, htons(static_cast<uint16_t>(8002 + 4 * c)));
      g_connected_rxtx[c][0] = 0;
    }
  }
  void TearDown() override {
    // Connections a test left open are destroyed while the VAPI and the port are still open, since
    // taking them down needs both.
    for (uint8_t c = 0; c < kVoiceChannels; ++c)
      if (g_chan_conn_id[c] >= 0) destroy_port_connection(c);
    VAPI_Close();
    port_OutClose(0);
  }
  static void order66(uint8_t ch, const std::vector<uint8_t>& p) { vc_on_connect(ch, p.data(), uint16_t(p.size())); }
  // A disconnect order consists of element 26 alone, here for stream 1 and the given direction.
  static void order67(uint8_t ch, uint8_t dir) {
    std::vector<uint8_t> p = ie(26, {1, dir});
    vc_on_disconnect(ch, p.data(), uint16_t(p.size()));
  }
  // The emulated DSP's channel of a connection (one connection at a time here).
  static DspChannelState only_channel(uint16_t* number = nullptr) {
    DspDeviceState d = dsp_emu_device();
    EXPECT_EQ(d.channels.size(), 1u);
    // Returns an empty state after the failed check, since begin() of an empty map must not be
    // dereferenced.
    if (d.channels.empty()) return {};
    if (number) *number = d.channels.begin()->first;
    return d.channels.begin()->second;
  }
  // Counts messages in the emulator's log by function code. The tests compare the count before and
  // after an order; 0x0010 is seen when a channel is created and 0x0011 when it is destroyed.
  static size_t count_fcode(uint16_t fcode) {
    size_t n = 0;
    for (const auto& e : dsp_emu_log()) n += e.fcode == fcode;
    return n;
  }
  // Row 9 with the interval ends a connect order, after the connection's enabling.
  static bool stopped_by_row9(const DspChannelState& ch) {
    auto it = ch.last.find(0x8001);
    // The first parameter word holds the interval of 20 in its high byte and 0x39 in its low byte,
    // 0x1439 together. Starting the voice sends the same word with 0x33 instead.
    return it != ch.last.end() && !it->second.empty() && it->second[0] == 20 * 256 + 0x39;
  }
  static std::string ports() {
    // The listing is a file written out by the emulated relay; without the flush it could still
    // show the ports from before the last order.
    relay_emu_flush_files();
    return root_file("proc/driver/relay_ports");
  }
};

TEST_F(VcConnection, TxOrderProgramsTheDspAndTheRelay) {
  order66(2, connect_order(2, 4000));
  uint16_t number = 0;
  DspChannelState ch = only_channel(&number);
  // Two bytes come before the 20-byte IP header and the 8-byte UDP header, which makes 30. The
  // source address is thus at 2 + 12, the destination at 2 + 16, and the UDP ports at 22 and 24.
  ASSERT_GE(ch.ip_header.size(), 30u);
  EXPECT_EQ(get_be32(&ch.ip_header[2 + 12]), kOwn);
  // For a single peer the DSP sends to the relay's internal address and not to the peer itself;
  // the relay passes the packets on.
  EXPECT_EQ(get_be32(&ch.ip_header[2 + 16]), kRelayInternal);
  EXPECT_EQ(get_be16(&ch.ip_header[22]), 8010);
  EXPECT_EQ(get_be16(&ch.ip_header[24]), 50008);
  EXPECT_EQ(ch.payload_type, 8);
  EXPECT_EQ(ch.ssrc, 0xCAFE0000u + 4000);
  EXPECT_EQ(ch.packet_interval, 20);
  EXPECT_NE(ch.voice_op, 0) << "the connection is enabled";
  EXPECT_EQ(ch.timeslot, 2);
  ASSERT_TRUE(ch.last.count(0x8001));
  EXPECT_EQ(ch.last[0x8001][0], 20 * 256 + 0x39) << "row 9 last: voice stopped until a playback starts it";
  EXPECT_EQ(g_connected_rxtx[2][0], 2);
  EXPECT_EQ(g_chan_conn_id[2], 2);
  // The relay's entry joins the board's port 8010 to the peer. Its tos of 184 is the DSCP value 46
  // set in SetUp, shifted left by two bits.
  EXPECT_NE(ports().find("dsp 127.0.0.5:8010>127.0.0.9:4000 tos=184 mac=02:00:00:00:00:09"), std::string::npos)
      << ports();

  // Frames from the speech-data senders reach the peer as RTP from the DSP-side port.
  int peer = udp_at(kPeer, 4000);
  {
    // The command template of a row is shared, so the lock has to cover both setting the parameter
    // and sending the row; otherwise another thread's value could go out on this channel. The
    // block ends to let the lock go.
    auto lock = passthru_row_lock(kRowVoiceStart);  // as a playback starts the voice
    tmpl_set_param(g_passthru_tmpl[kRowVoiceStart], 0, 20 * 256 + 0x33);
    Set_PassThru_Cmd(2, kRowVoiceStart);
  }
  EXPECT_TRUE(only_channel().enabled());
  PlayFrame& f = g_play_frames[2];
  std::memset(f.data, 0x5D, 160);
  f.length = 160;
  vm_dsp_play_packet(2, 160);
  uint16_t from = 0;
  std::vector<uint8_t> got = receive(peer, &from);
  close(peer);
  ASSERT_EQ(got.size(), 12u + 160);
  EXPECT_EQ(from, 8010);
  EXPECT_EQ(got[1], 8);
  EXPECT_EQ(get_be32(&got[8]), 0xCAFE0000u + 4000);
  EXPECT_EQ(got[12], 0x5D);

  // A TX order on a connected channel tears it down, waits, and creates it again.
  size_t created = count_fcode(0x0010), destroyed = count_fcode(0x0011);
  order66(2, connect_order(2, 4002));
  EXPECT_EQ(count_fcode(0x0010), created + 1);
  EXPECT_EQ(count_fcode(0x0011), destroyed + 1);
  EXPECT_EQ(only_channel().ssrc, 0xCAFE0000u + 4002);
  EXPECT_EQ(g_voice_channels[2].remote_port, 4002) << "the remote outlives the reset";

  // Type 73 changes nothing; neither does an order without element 26 or of stream 3.
  size_t logged = dsp_emu_log().size();
  // From here on four orders must have no effect: the unchanged length of the DSP log, checked at
  // the end, shows that not one message was sent for them.
  std::vector<uint8_t> t73 = cat({ie(26, {1, 1}), ie(44, {1}), ie(27, {0})});
  vc_on_type73(2, t73.data(), uint16_t(t73.size()));
  std::vector<uint8_t> no26 = cat({ie(2, be32(kPeer)), ie(23, be16(4000))});
  order66(2, no26);
  std::vector<uint8_t> s3 = cat({ie(26, {3, 2}), ie(2, be32(kPeer))});
  order66(2, s3);
  // Element 26 with its stream but no direction byte counts as unusable, and the order is dropped.
  std::vector<uint8_t> short26 = cat({ie(26, {1})});
  order66(2, short26);
  EXPECT_EQ(dsp_emu_log().size(), logged);
}

TEST_F(VcConnection, RxReachesTheDspAndDisconnectBothRemovesAll) {
  order66(1, connect_order(2, 4000));
  // In local mode one direction replaces the other, so the state becomes 1 and not 3, the value
  // for both.
  order66(1, connect_order(1, 4000));
  EXPECT_EQ(g_connected_rxtx[1][0], 1) << "an RX order takes the TX connection down";
  uint16_t number = 0;
  only_channel(&number);
  int peer = udp_at(kPeer, 4000);
  // Channel 1 listens at 8002 + 4 = 8006.
  send_to(peer, 8006, rtp(1));
  send_to(peer, 8006, rtp(2));
  EXPECT_TRUE(dsp_rtp_wait_rx(number, 2, 3000)) << dsp_rtp_counts(number).rx;
  // Garbage at the relay port is counted and dropped.
  RelayEmuStats before = relay_emu_stats();
  // Two bytes are less than an RTP header. The relay works on its own time, so the loop gives its
  // drop counter up to one second to move.
  send_to(peer, 8006, {0x00, 0x01});
  for (int i = 0; i < 100 && relay_emu_stats().drop == before.drop; ++i) usleep(10000);
  EXPECT_EQ(relay_emu_stats().drop, before.drop + 1);
  close(peer);
  order66(1, connect_order(2, 4000));
  EXPECT_EQ(g_connected_rxtx[1][0], 2);
  g_connected_rxtx[1][0] = 3;  // both, as a board that took RX beside TX
  // Taking down both directions has to clear the connection id, the DSP's channel and the relay's
  // entries towards the peer and towards the DSP; the checks below go through all of these.
  order67(1, 3);
  EXPECT_EQ(g_connected_rxtx[1][0], 0);
  EXPECT_EQ(g_chan_conn_id[1], -1);
  EXPECT_TRUE(dsp_emu_device().channels.empty());
  EXPECT_EQ(ports().find(">127.0.0.9"), std::string::npos) << ports();
  EXPECT_EQ(ports().find("remote 16.0.0.1:50004"), std::string::npos) << ports();
}

TEST_F(VcConnection, NullPacketsOnlyInRemoteModeWhenRxFindsTx) {
  int peer = udp_at(kPeer, 4100);
  // Replaces SetUp's 5, so that the number of packets received proves that the setting is used.
  g_null_packet = 3;
  order66(3, connect_order(2, 4100));
  order66(3, connect_order(1, 4100));
  EXPECT_TRUE(receive(peer, nullptr, 200).empty()) << "local mode sends none";
  g_bremote = 1;
  // The TX order comes first because the null packets are sent when an RX order finds a TX
  // connection in place.
  order66(3, connect_order(2, 4100));
  order66(3, connect_order(1, 4100));
  uint16_t frame_bytes = g_voice_channels[3].frame_bytes;
  for (int i = 0; i < 3; ++i) {
    uint16_t from = 0;
    std::vector<uint8_t> p = receive(peer, &from);
    // The RTP header and one byte of payload. The packets come from the channel's own port, 8002 +
    // 4 * 3 = 8014.
    ASSERT_EQ(p.size(), 13u) << i;
    EXPECT_EQ(from, 8014);
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1], 0x13);
    // Numbering starts at 0 and the timestamp grows by 160 a packet: 0, 160, 320.
    EXPECT_EQ(get_be16(&p[2]), i);
    EXPECT_EQ(get_be32(&p[4]), static_cast<uint32_t>(i) * 160u) << frame_bytes;
    EXPECT_EQ(get_be32(&p[8]), 0xCAFE0000u + 4100);
    EXPECT_EQ(p[12], 0x36);
  }
  EXPECT_TRUE(receive(peer, nullptr, 200).empty()) << "NULLPACKET of them";
  close(peer);
}

TEST_F(VcConnection, MulticastGroupsEnterOnceAndA21stStopsBeforeEnabling) {
  order66(4, connect_order(1, 6000, {}, 0xEF010203));
  // The first group goes into entry 1, and entries hold addresses in network order. Entry 0 is not
  // used, which is also why the filling loop below starts at 1.
  EXPECT_EQ(g_mcast_groups[1], htonl(0xEF010203));
  EXPECT_TRUE(stopped_by_row9(only_channel())) << "the order ran to its end";
  EXPECT_GE(g_stRelayMC[4].sock, 0);
  order66(4, connect_order(1, 6000, {}, 0xEF010203));
  int entered = 0;
  // The same group was ordered twice and must still take up one entry.
  for (uint32_t g : g_mcast_groups) entered += g == htonl(0xEF010203);
  EXPECT_EQ(entered, 1);
  order67(4, 1);
  for (uint32_t i = 1; i < kMcastGroups; ++i) g_mcast_groups[i] = htonl(0xEF100000 + i);  // full
  order66(4, connect_order(1, 6000, {}, 0xEF020304));
  // With the table full the order ends partway: the DSP channel has been created, but the last
  // command of a complete order is missing and the direction is not recorded as connected.
  EXPECT_FALSE(stopped_by_row9(only_channel())) << "the 21st group stops the order before enabling";
  EXPECT_EQ(g_connected_rxtx[4][0], 0);
}

TEST_F(VcConnection, SrtpInTheDspBySelectorTextOrUnwrappedMaterial) {
  vc_load_srtp_keys();
  // Each matching log entry overwrites the one before, so the last remains. The first word of the
  // message is skipped before the rest is turned into bytes.
  auto row54 = [] {  // the last one sent
    std::vector<uint8_t> last;
    for (const auto& e : dsp_emu_log())
      if (e.fcode == 0x8201) last = dsp_param_bytes(std::vector<uint16_t>(e.words.begin() + 1, e.words.end()), 0);
    return last;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> ie85;
    bool with85;
  } const cases[] = {{"by selector", {}, false}, {"second default text", {}, true}, {"unwrapped", {}, true}};
  for (int k = 0; k < 3; ++k) {
    const Case& c = cases[k];
    std::vector<uint8_t> material(24);
    std::vector<uint8_t> sec = cat({ie(86, {0x10}), ie(83, be32(kPeer))});
    uint8_t want_key[16], want_salt[14];
    if (k == 0) {
      // The selector is the sum of both addresses modulo 10, plus 1. 0x7F000005 + 0x7F000009 is
      // 4261412878, which leaves 8 and so gives 9: the key is entry 9 of the table and the salt
      // comes from the entry after it.
      int sel = static_cast<int>((kOwn + kPeer) % 10) + 1;
      std::memcpy(want_key, g_srtp_key_table[sel], 16);
      std::memcpy(want_salt, g_srtp_key_table[sel + 1], 14);
    } else if (k == 1) {
      sec = cat({sec, ie(85, {})});
      std::memcpy(want_key, kDefaultKey2, 16);
      // Key and salt overlap: from 24 bytes of material the key takes bytes 0 to 15 and the salt
      // bytes 8 to 21. The unwrapped case below divides its material in the same way.
      std::memcpy(want_salt, kDefaultKey2 + 8, 14);
    } else {
      // The test encrypts known material under the first default key, as a sender would. The board
      // has to decrypt element 85 to arrive at the same key and salt.
      for (int i = 0; i < 24; ++i) material[i] = static_cast<uint8_t>(0x61 + i);
      std::vector<uint8_t> wrapped(24);
      ASSERT_EQ(relay_emu_cipher(kRelayCipherEncrypt, kRelayAlg3Des, material.data(), 24,
                                 reinterpret_cast<const uint8_t*>(kDefaultKey1), 24,
                                 reinterpret_cast<const uint8_t*>(kDefaultKey1), wrapped.data()),
                0);
      sec = cat({sec, ie(85, wrapped)});
      std::memcpy(want_key, material.data(), 16);
      std::memcpy(want_salt, material.data() + 8, 14);
    }
    order66(5, connect_order(1, 4200, sec));
    // In the parameter bytes the RX key lies at 24 to 39 and the salt at 40 to 53, so at least 54
    // bytes are needed before they are compared.
    std::vector<uint8_t> b = row54();
    ASSERT_GE(b.size(), 54u) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 24, b.begin() + 40), std::vector<uint8_t>(want_key, want_key + 16))
        << c.name;
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.begin() + 54), std::vector<uint8_t>(want_salt, want_salt + 14))
        << c.name;
    EXPECT_EQ(g_srtp_dirs[5], 1) << c.name;
    // The peer's SRTP under the expected key is taken, under another refused.
    uint16_t number = 0;
    only_channel(&number);
    SrtpContext good, bad;
    srtp_init(good, want_key, want_salt);
    uint8_t other[16] = {7};
    srtp_init(bad, other, want_salt);
    std::vector<uint8_t> p1 = rtp(1), p2 = rtp(2);
    // The packet under the wrong key differs from the good one in key and sequence number but uses
    // the same salt, so it is the key that has to make the DSP refuse it.
    srtp_protect(bad, p1);
    srtp_protect(good, p2);
    int peer = udp_at(kPeer, 4200);
    send_to(peer, 8022, p1);
    send_to(peer, 8022, p2);
    EXPECT_TRUE(dsp_rtp_wait_rx(number, 1, 3000)) << c.name;
    // The two counters need not move together; the refused packet gets up to a second of its own
    // to be counted.
    for (int i = 0; i < 100 && dsp_rtp_counts(number).rx_bad < 1; ++i) usleep(10000);
    EXPECT_EQ(dsp_rtp_counts(number).rx_bad, 1u) << c.name;
    close(peer);
    g_connected_rxtx[5][0] = 1;
    // The disconnect must also clear the SRTP direction. It leaves the channel free, so the next
    // case starts without a connection.
    order67(5, 1);
    EXPECT_EQ(g_srtp_dirs[5], 0);
  }
}

TEST_F(VcConnection, ShortKeyMaterialIgnoresTheOrder) {
  size_t logged = dsp_emu_log().size();
  // Element 85 holds 16 bytes here and 8 in the relay form below, less than the 24 of a full key.
  // Both orders must be dropped before anything is set up: no DSP message, no connection id and no
  // relay key.
  std::vector<uint8_t> sec = cat({ie(86, {0x10}), ie(83, be32(kPeer)), ie(85, std::vector<uint8_t>(16, 1))});
  order66(6, connect_order(1, 4300, sec));
  std::vector<uint8_t> relay_sec = cat({ie(86, {0x01}), ie(83, be32(kPeer)), ie(84, {2}), ie(85, std::vector<uint8_t>(8, 1))});
  order66(6, connect_order(2, 4300, relay_sec));
  EXPECT_EQ(dsp_emu_log().size(), logged);
  EXPECT_EQ(g_chan_conn_id[6], -1);
  EXPECT_EQ(g_relay_rx_keys[6].peer, 0u);
}

TEST_F(VcConnection, RelayKeysPerDirectionRemovedByTheDisconnect) {
  std::vector<uint8_t> sec = cat({ie(86, {0x01}), ie(83, be32(0x7F000011)), ie(84, {2})});
  order66(7, connect_order(2, 4400, sec));
  order66(7, connect_order(1, 4400, sec));
  relay_emu_flush_files();
  std::string crypt = root_file("proc/driver/relay_crypt");
  // The RX key is entered under the board's own port, 8002 + 4 * 7 = 8030, and the TX key under
  // the peer's port 4400 as well as the next one, 4401.
  EXPECT_NE(crypt.find(" rx   8030 127.0.0.5        127.0.0.17       0x010002  24 bytes"), std::string::npos) << crypt;
  EXPECT_NE(crypt.find(" tx   4400 127.0.0.9        127.0.0.17"), std::string::npos) << crypt;
  EXPECT_NE(crypt.find(" tx   4401 "), std::string::npos) << crypt;
  EXPECT_EQ(g_relay_rx_keys[7].peer, 0x7F000011u);
  // The RX order replaced the TX connection, so the state says RX alone. Setting it to both makes
  // the disconnect remove the keys of both directions.
  g_connected_rxtx[7][0] = 3;
  order67(7, 3);
  relay_emu_flush_files();
  crypt = root_file("proc/driver/relay_crypt");
  EXPECT_EQ(crypt.find("127.0.0.17"), std::string::npos) << crypt;
}

// A playback's start of voice and one 160-byte frame on the channel.
void play_one_frame(uint8_t ch, uint8_t fill) {
  {
    // The block lets the row go before the frame is sent; the lock is needed just for setting and
    // sending the start command.
    auto lock = passthru_row_lock(kRowVoiceStart);
    tmpl_set_param(g_passthru_tmpl[kRowVoiceStart], 0, 20 * 256 + 0x33);
    Set_PassThru_Cmd(ch, kRowVoiceStart);
  }
  PlayFrame& f = g_play_frames[ch];
  std::memset(f.data, fill, 160);
  f.length = 160;
  vm_dsp_play_packet(ch, 160);
}

TEST_F(VcConnection, FramesReachThePeerUnderSrtpAndAGroup) {
  vc_load_srtp_keys();
  int peer = udp_at(kPeer, 4500);
  order66(6, connect_order(2, 4500, cat({ie(86, {0x10}), ie(83, be32(kPeer))})));
  play_one_frame(6, 0x6A);
  uint16_t from = 0;
  std::vector<uint8_t> got = receive(peer, &from);
  // Twelve bytes of header, 160 of payload and a 10-byte authentication tag at the end.
  ASSERT_EQ(got.size(), 12u + 160 + 10) << "SRTP adds its tag";
  EXPECT_EQ(from, 8026);
  int sel = static_cast<int>((kOwn + kPeer) % 10) + 1;
  SrtpContext rx;
  // The test derives the key from the selector on its own, so unprotecting the packet shows that
  // both ends choose the same table entries.
  srtp_init(rx, g_srtp_key_table[sel], g_srtp_key_table[sel + 1]);
  size_t len = got.size();
  // Decrypts in place and shortens len by the tag. The payload byte checked below is therefore
  // plain voice again.
  ASSERT_TRUE(srtp_unprotect(rx, got.data(), &len));
  EXPECT_EQ(get_be32(&got[8]), 0xCAFE0000u + 4500);
  EXPECT_EQ(got[1], 8);
  EXPECT_EQ(got[12], 0x6A);
  close(peer);
  g_connected_rxtx[6][0] = 2;
  order67(6, 2);

  // To a group: the DSP sends to it, the relay from the DSP-side port (loopback
  // carries multicast in this test's own namespace).
  ASSERT_EQ(system("ip link set lo multicast on"), 0);
  int member = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(member, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a {};
  // The address stays zero, so the socket takes datagrams sent to any address, the group's
  // included. It is bound before the order is given, so the frame is not missed.
  a.sin_family = AF_INET;
  a.sin_port = htons(6100);
  ASSERT_EQ(bind(member, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  struct ip_mreq m {};
  m.imr_multiaddr.s_addr = htonl(0xEF010204);
  // Names the interface by the board's address, so the membership is made on loopback and not on
  // whichever interface the routing table would choose.
  m.imr_interface.s_addr = htonl(kOwn);
  ASSERT_EQ(setsockopt(member, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
  order66(6, connect_order(2, 6100, {}, 0xEF010204));
  EXPECT_EQ(get_be32(&only_channel().ip_header[2 + 16]), 0xEF010204u) << "the DSP sends to the group itself";
  play_one_frame(6, 0x6B);
  got = receive(member, &from);
  close(member);
  ASSERT_EQ(got.size(), 12u + 160);
  // The group gets packets from the same port as a single peer would, 8002 + 4 * 6 = 8026.
  EXPECT_EQ(from, 8026);
  EXPECT_EQ(got[12], 0x6B);
  EXPECT_GE(relay_emu_stats().mc_gen, 1u);
}

// Voice over the real path: the peer's RTP through the relay to the emulated DSP,
// which hands it to the recording as speech-data events; a playback's frames from the
// DSP through the relay to the peer, paced, none lost.
std::vector<uint8_t> marked(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The remainder by 255 keeps values between 0 and 254, so 0xFF, the fill used for silence,
  // cannot appear in marked data. The i / 199 term shifts the pattern along, so a lost or doubled
  // block does not line up again.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 13 + seed + i / 199) % 255);
  return v;
}

TEST_F(VcConnection, ARecordingTakesThePeersRtpInOrder) {
  board_host_write_file("dev/nand1.kb", "100000");
  board_host_write_file("dev/nand2.kb", "90000");
  order66(4, connect_order(1, 4300));
  // The last two bytes are the message number, high byte first; 50 leads to the file 50.usr.
  std::vector<uint8_t> ref = {1, 0, 50};
  vm_record_request(4, ref.data(), uint16_t(ref.size()));
  ASSERT_EQ(g_voice_channels[4].recording, 1);
  int peer = udp_at(kPeer, 4300);
  std::vector<uint8_t> sent;
  const int kPackets = 30;
  for (int i = 0; i < kPackets; ++i) {
    std::vector<uint8_t> p = rtp(uint16_t(100 + i));
    std::vector<uint8_t> v = marked(160, uint8_t(i));
    // Writes the marked voice over the fill, behind the 12-byte header.
    std::copy(v.begin(), v.end(), p.begin() + 12);
    sent.insert(sent.end(), v.begin(), v.end());
    send_to(peer, 8018, p);
    // A short gap between packets keeps the 30 of them from arriving as one burst.
    usleep(2000);
  }
  close(peer);
  // One post of the record semaphore per stored event, after its initial count of 1.
  for (int i = 0; i <= kPackets; ++i) ASSERT_EQ(UT_SemWait(g_voice_channels[4].record_sem, 3000), 0) << i;
  vm_record_stop(4, nullptr, 0);
  std::string file;
  ASSERT_TRUE(board_host_read_file("mnt/nand1/msg/50.usr", file));
  // Contents are compared before the size, so a lost packet is reported at the first byte that
  // differs. The bound on the file's size keeps a short file from being read past its end.
  for (size_t i = 0; i < sent.size() && kUserMessageHeader + i < file.size(); ++i)
    ASSERT_EQ(uint8_t(file[kUserMessageHeader + i]), sent[i]) << i;
  ASSERT_EQ(file.size(), kUserMessageHeader + sent.size());
}

TEST_F(VcConnection, AnRxOrderDuringARecordingRebuildsTheConnectionAndItGoesOn) {
  board_host_write_file("dev/nand1.kb", "100000");
  board_host_write_file("dev/nand2.kb", "90000");
  order66(4, connect_order(1, 4300));
  std::vector<uint8_t> ref = {1, 0, 51};
  vm_record_request(4, ref.data(), uint16_t(ref.size()));
  int peer = udp_at(kPeer, 4300);
  std::vector<uint8_t> sent;
  // Sends a run of packets and then waits for as many posts of the record semaphore, so all of
  // them are stored when it returns. An ASSERT in here leaves the lambda, not the test.
  auto send_some = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      std::vector<uint8_t> p = rtp(uint16_t(200 + i));
      std::vector<uint8_t> v = marked(160, uint8_t(40 + i));
      std::copy(v.begin(), v.end(), p.begin() + 12);
      sent.insert(sent.end(), v.begin(), v.end());
      send_to(peer, 8018, p);
      usleep(2000);
    }
    for (int i = 0; i < count; ++i) ASSERT_EQ(UT_SemWait(g_voice_channels[4].record_sem, 3000), 0) << i;
  };
  // The semaphore starts at 1. Taking that count first makes each later wait stand for exactly one
  // stored packet.
  ASSERT_EQ(UT_SemWait(g_voice_channels[4].record_sem, 3000), 0);  // its initial count
  send_some(0, 10);
  size_t created = count_fcode(0x0010);
  // Nothing is in flight at this point, as send_some waited for its ten packets. The rebuild
  // therefore cannot lose voice, and the file must hold all 20.
  order66(4, connect_order(1, 4300));
  EXPECT_EQ(count_fcode(0x0010), created + 1) << "the connection is made anew";
  EXPECT_EQ(g_voice_channels[4].recording, 1);
  send_some(10, 10);
  close(peer);
  vm_record_stop(4, nullptr, 0);
  std::string file;
  ASSERT_TRUE(board_host_read_file("mnt/nand1/msg/51.usr", file));
  ASSERT_EQ(file.size(), kUserMessageHeader + sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(uint8_t(file[kUserMessageHeader + i]), sent[i]) << i;
}

TEST_F(VcConnection, APlaybacksFramesReachThePeerPacedAndComplete) {
  int peer = udp_at(kPeer, 4400);
  order66(5, connect_order(2, 4400));
  // Sixty full frames and 50 bytes more, 9650 bytes in all, so that the last frame is a partial
  // one that has to be filled up.
  std::vector<uint8_t> body = marked(160 * 60 + 50, 7);
  std::vector<uint8_t> file(kUserMessageHeader, 0);
  // Six bytes include the terminator. The word "empty" means that no preamble is played before the
  // message.
  std::memcpy(&file[kUmhPreamble], "empty", 6);
  file.insert(file.end(), body.begin(), body.end());
  ASSERT_TRUE(board_host_write_file("mnt/nand1/msg/60.usr", std::string(file.begin(), file.end())));
  std::vector<uint8_t> ref = {1, 0, 60};
  vm_play_request(5, ref.data(), uint16_t(ref.size()));
  std::vector<uint8_t> got;
  std::vector<uint16_t> seqs;
  // The playback has no fixed end seen from the peer, so 1.5 seconds without a packet are taken as
  // its end.
  for (;;) {
    std::vector<uint8_t> p = receive(peer, nullptr, 1500);
    if (p.empty()) break;
    ASSERT_EQ(p.size(), 12u + 160);
    EXPECT_EQ(get_be32(&p[8]), 0xCAFE0000u + 4400);
    EXPECT_EQ(p[1] & 0x7F, 8);
    seqs.push_back(get_be16(&p[2]));
    got.insert(got.end(), p.begin() + 12, p.end());
  }
  close(peer);
  ASSERT_EQ(seqs.size(), 61u + 10u) << "every frame and the 10 of silence";
  // The cast to 16 bits keeps the difference at 1 when the sequence number wraps from 65535 to 0.
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(uint16_t(seqs[i] - seqs[i - 1]), 1) << i;
  std::vector<uint8_t> want = body;
  // 71 frames are 11360 bytes: the 9650 of the message, 110 of fill in the partial frame and ten
  // frames of 160 silent bytes.
  want.resize(160 * 71, 0xFF);
  EXPECT_EQ(got, want);
  // Collects the finished play thread before TearDown takes the connection and the DSP away.
  reap_play_threads();
}

TEST(VcInterval, DefaultsAndAtMost30) {
  g_g711_interval = 20;
  g_lbr_interval = 60;
  EXPECT_EQ(vc_packet_interval(1, 4, true), 30);
  EXPECT_EQ(vc_packet_interval(1, 0, true), 20);
  EXPECT_EQ(vc_packet_interval(0, 0, true), 20);
  EXPECT_EQ(vc_packet_interval(0, 18, false), 30) << "a low-bit-rate default of 60 gives 30";
  // The interval is global; 30 is set so that later tests do not run with the 60 used here.
  g_lbr_interval = 30;
}

}  // namespace
