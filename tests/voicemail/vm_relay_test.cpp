// Packet relay control against a recording driver: the records each call hands to
// "/dev/devNetc", as the driver would read them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "link/control/link_state.h"
#include "platform/relay_layout.h"
#include "platform/seam.h"
#include "voicemail/vm_relay.h"

namespace {

// Checks what the relay functions send to the driver. The board's dev_ioctl is replaced by
// recording_ioctl, which copies each request's record into g_requests and then plays the driver's
// part. A test calls a va_relay function, picks the requests of one kind with of() and decodes
// their fields. The fixture sets the addresses and ports, initialises the relay and clears the
// list, so a test sees only what its own calls sent. va_relayConnect and va_relayAddMulticast take
// addresses and ports in network order, va_relaySetStreamKeys takes them in host order, and
// decoded records give host order.
struct Request {
  unsigned long request;
  std::vector<uint8_t> rec;
};

std::vector<Request> g_requests;
int g_refuse_keys = 0;  // installs (request 101 with an algorithm) refused from now on

// Gives the number of bytes to copy for a request; an unknown request yields 0 and is still
// recorded, with an empty record.
size_t record_size(unsigned long request) {
  switch (request) {
    case kRelayReqReset: return kRelayResetRec;
    case kRelayReqBind: return kRelayBindRec;
    case kRelayReqAddMcast: return kRelayMcastRec;
    case kRelayReqRemoveMcast: return kRelayMcastRemoveRec;
    case kRelayReqAttach: return kRelayAttachRec;
    case kRelayReqDetach: return kRelayDetachRec;
    case kRelayReqCipher: return kRelayCipherRec;
    case kRelayReqStreamKey: return kRelayKeyRec;
    default: return 0;
  }
}

int recording_ioctl(int, unsigned long request, void* arg) {
  const uint8_t* p = static_cast<const uint8_t*>(arg);
  // Copied before the cipher branch below writes its output into arg, and before a refusal, so
  // refused installs appear in the list too.
  g_requests.push_back({request, std::vector<uint8_t>(p, p + record_size(request))});
  // Only installs can be refused: a removal carries algorithm 0 and goes through, which lets the
  // relay clear the old key between two attempts.
  if (request == kRelayReqStreamKey && relay_key_decode(p).alg != 0 && g_refuse_keys > 0) {
    --g_refuse_keys;
    errno = EINVAL;
    return -1;
  }
  if (request == kRelayReqCipher) {  // the fake's cipher: each byte plus one
    uint8_t* q = static_cast<uint8_t*>(arg);
    for (uint32_t i = 0; i < get_host32(q + kRelayCipherLen); ++i) q[kRelayCipherOut + i] = q[kRelayCipherIn + i] + 1;
  }
  return 0;
}

std::vector<Request> of(unsigned long request) {
  std::vector<Request> out;
  for (const auto& r : g_requests)
    if (r.request == request) out.push_back(r);
  return out;
}

const uint32_t kOwn = 0x0A0A0AF6;  // 10.10.10.246
const uint8_t kOwnMac[6] = {2, 0x4b, 0x56, 0, 0, 1};
const uint8_t kPeerMac[6] = {2, 0, 0, 0, 0, 2};

class VmRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = board();
    board_ops_mutable().dev_ioctl = recording_ioctl;
    // The number is arbitrary, since recording_ioctl ignores the descriptor.
    g_relay_fd = 99;
    g_local_ip = htonl(kOwn);
    g_local_mac.set(mac_of(kOwnMac));
    g_rtp_dscp = 46;
    for (int c = 0; c < kVoiceChannels; ++c) {
      // Four ports per channel: channel 0 starts at 8002, channel 7 at 8030.
      g_rtp_ports[c][0] = htons(static_cast<uint16_t>(8002 + 4 * c));
      // Entry 1 stays zero; the zero-address test expects an RX of stream 2 to find no DSP-side
      // port.
      g_rtp_ports[c][1] = 0;
    }
    // Comes after the hook so that its reset and bind requests go to the recorder, and before the
    // clear so that they do not count in a test.
    va_relayInit(kVoiceChannels);
    g_requests.clear();
    g_refuse_keys = 0;
  }
  void TearDown() override {
    // Groups are left before the board is restored, so their removal requests still reach the
    // recorder.
    for (int c = 0; c < kVoiceChannels; ++c) va_relayRemoveMulticast(c);
    board_ops_mutable() = saved_;
  }
  BoardOps saved_;
};

TEST(VmRelayPorts, PortPlan) {
  // 50000 + 4*7 + 2 + 1 = 50031, the last host port of channel 7.
  EXPECT_EQ(relay_host_port(7, 1, 1), 50031);
  EXPECT_EQ(relay_dsp_port(0, 0, 0), 8002);
  // 8002 + 4*3 + 1 = 8015: the second argument adds one to the channel's first port.
  EXPECT_EQ(relay_dsp_port(3, 1, 0), 8015);
  EXPECT_EQ(relay_default_flags(), 0x10000001u);
  EXPECT_EQ(relay_dsp_channel_index(7), 15);
  // Channel 8 is the first past the end: its index is -1 and its context pointer null.
  EXPECT_EQ(relay_dsp_channel_index(8), -1);
  EXPECT_EQ(va_relayGetChannelCtx(8), nullptr);
}

TEST_F(VmRelay, InitResetsTheRelayAndBindsEveryChannelsSockets) {
  va_relayInit(kVoiceChannels);
  auto resets = of(kRelayReqReset);
  ASSERT_EQ(resets.size(), 1u);
  RelayResetRec r = relay_reset_decode(resets[0].rec.data());
  EXPECT_EQ(get_host32(resets[0].rec.data()), 2u);
  EXPECT_EQ(r.host_addr, 0x10000001u);
  EXPECT_EQ(r.host_first, 50000);
  EXPECT_EQ(r.host_last, 50031);
  EXPECT_EQ(r.dsp_addr, kOwn);
  EXPECT_EQ(r.dsp_first, 8002);
  EXPECT_EQ(r.dsp_last, 8033);
  auto binds = of(kRelayReqBind);
  // Eight channels with eight sockets each: two stream indexes, host and DSP side, RTP and RTCP.
  ASSERT_EQ(binds.size(), 64u);
  // Channel 2 (from the 17th): host RTP, host RTCP, DSP RTP, DSP RTCP of stream index 0, then index 1.
  struct Want {
    uint32_t addr;
    uint16_t port;
    uint32_t flags;
  } const want[] = {{0x10000001, 50008, 0}, {0x10000001, 50009, 0x10}, {kOwn, 8010, 0}, {kOwn, 8011, 0x10},
                    {0x10000001, 50010, 0}, {0x10000001, 50011, 0x10}, {kOwn, 8012, 0}, {kOwn, 8013, 0x10}};
  for (int i = 0; i < 8; ++i) {
    RelaySockRec b = relay_sock_decode(binds[16 + i].rec.data(), kRelayBindRec);
    EXPECT_EQ(b.ep1.addr, want[i].addr) << i;
    EXPECT_EQ(b.ep1.port, want[i].port) << i;
    EXPECT_EQ(b.flags, want[i].flags) << i;
    EXPECT_EQ(b.ep1.mac_len, 6);
    EXPECT_EQ(b.ep1.mac[5], 1);
    EXPECT_GE(b.sock, 0);
  }
  EXPECT_EQ(va_relayGetChannelCtx(2)->dirs, 4);
  EXPECT_EQ(g_stRelayMC[2].sock, -1);
}

TEST_F(VmRelay, RxAndTxAttachRecords) {
  RelayChannelCtx* ctx = va_relayGetChannelCtx(1);
  // RX needs no remote address, as its record joins the channel's host port to its DSP port, so
  // zeros are accepted here, unlike for TX.
  va_relayConnect(1, 0, 0, nullptr, 1, 1, 1);
  uint8_t mac[6];
  std::memcpy(mac, kPeerMac, 6);
  va_relayConnect(1, htonl(0x0A0A0A02), htons(4000), mac, 1, 2, 1);
  auto att = of(kRelayReqAttach);
  ASSERT_EQ(att.size(), 4u);
  RelayAttachRec rx = relay_attach_decode(att[0].rec.data());
  RelayAttachRec rxc = relay_attach_decode(att[1].rec.data());
  RelayAttachRec tx = relay_attach_decode(att[2].rec.data());
  RelayAttachRec txc = relay_attach_decode(att[3].rec.data());
  // RX uses the sockets in rtp and rtcp, with the host port in ep1 and the DSP port in ep2; TX
  // uses host_rtp and host_rtcp, with the DSP port in ep1 and the remote in ep2.
  EXPECT_EQ(rx.sock, ctx->rtp[0].sock);
  EXPECT_EQ(rx.kind, kRelayKindRemote);
  EXPECT_EQ(rx.rtcp, 0u);
  EXPECT_EQ(rx.ep1.addr, 0x10000001u);
  EXPECT_EQ(rx.ep1.port, 50004);
  EXPECT_EQ(rx.ep2.addr, kOwn);
  EXPECT_EQ(rx.ep2.port, 8006);
  EXPECT_EQ(0, std::memcmp(rx.ep2.mac, kOwnMac, 6));
  // The DSCP fills the upper six bits of the TOS byte, so 46 becomes 184.
  EXPECT_EQ(rx.tos, 46 * 4);
  EXPECT_EQ(rx.mark, 0x80);
  EXPECT_EQ(rxc.sock, ctx->rtcp[0].sock);
  EXPECT_EQ(rxc.rtcp, 1u);
  EXPECT_EQ(rxc.ep1.port, 50005);
  EXPECT_EQ(rxc.ep2.port, 8007);
  EXPECT_EQ(tx.sock, ctx->host_rtp[0].sock);
  EXPECT_EQ(tx.kind, kRelayKindDsp);
  EXPECT_EQ(tx.ep1.addr, kOwn);
  EXPECT_EQ(tx.ep1.port, 8006);
  EXPECT_EQ(tx.ep2.addr, 0x0A0A0A02u);
  EXPECT_EQ(tx.ep2.port, 4000);
  EXPECT_EQ(0, std::memcmp(tx.ep2.mac, kPeerMac, 6));
  EXPECT_EQ(txc.sock, ctx->host_rtcp[0].sock);
  EXPECT_EQ(txc.ep2.port, 4001);
  // The 4 is there since the init; RX adds 1 and TX adds 2, and the disconnect below takes both
  // off again.
  EXPECT_EQ(ctx->dirs, 4 | 3);
  EXPECT_EQ(ctx->rtp[0].tx, 1u);

  // A disconnect of both detaches the remote at the DSP-side address and the DSP
  // peer at the remote's.
  g_requests.clear();
  // The remote is passed as zero, so the address in the TX detach has to come from what the
  // connect stored.
  va_relayConnect(1, 0, 0, nullptr, 1, 3, 0);
  auto det = of(kRelayReqDetach);
  ASSERT_EQ(det.size(), 4u);
  // RTP and RTCP alternate, so records 0 and 2 are the RTP ones of RX and TX.
  RelayDetachRec d0 = relay_detach_decode(det[0].rec.data());
  RelayDetachRec d2 = relay_detach_decode(det[2].rec.data());
  EXPECT_EQ(d0.sock, ctx->rtp[0].sock);
  EXPECT_EQ(d0.addr, kOwn);
  EXPECT_EQ(d0.port, 8006);
  EXPECT_EQ(d2.sock, ctx->host_rtp[0].sock);
  EXPECT_EQ(d2.addr, 0x0A0A0A02u);
  EXPECT_EQ(d2.port, 4000);
  EXPECT_EQ(ctx->rtp[0].tx, 0u);
  EXPECT_EQ(ctx->rtp[0].dirs, 0u);
  EXPECT_EQ(ctx->dirs, 4);
}

TEST_F(VmRelay, ZeroAddressesSendNothingAndSayNullAddress) {
  struct Case {
    const char* name;
    int stream;
    int dir;
    uint32_t addr;
    uint16_t port;
    const char* text;
  } const cases[] = {
      {"TX to a zero remote", 1, 2, 0, 0, "[VP] va_relayAddDsp : fd="},
      {"RX of stream 2, which has no DSP-side port", 2, 1, 0, 0, "[VP] va_relayAddRemote : fd="},
  };
  for (const auto& c : cases) {
    g_requests.clear();
    testing::internal::CaptureStdout();
    va_relayConnect(0, c.addr, c.port, nullptr, c.stream, c.dir, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(of(kRelayReqAttach).empty()) << c.name << ": RTCP has no port beside none either";
    EXPECT_NE(out.find(c.text), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("null address:"), std::string::npos) << c.name;
  }
  g_requests.clear();
  va_relayConnect(0, 0, 0, nullptr, 3, 1, 1);  // no stream 3
  EXPECT_TRUE(g_requests.empty());
}

TEST_F(VmRelay, ChannelsOnOneGroupAndPortShareASocket) {
  const uint32_t group = htonl(0xEF010203);  // 239.1.2.3
  const uint8_t gmac[6] = {1, 0, 0x5E, 1, 2, 3};
  ASSERT_EQ(va_relayAddMulticast(0, group, htons(6000), gmac, 1, 0), 0);
  ASSERT_EQ(va_relayAddMulticast(3, group, htons(6000), gmac, 1, 0), 0);
  ASSERT_EQ(va_relayAddMulticast(4, group, htons(6002), gmac, 1, 0), 0);
  EXPECT_GE(g_stRelayMC[0].sock, 0);
  EXPECT_EQ(g_stRelayMC[3].sock, g_stRelayMC[0].sock);
  EXPECT_NE(g_stRelayMC[4].sock, g_stRelayMC[0].sock);
  auto adds = of(kRelayReqAddMcast);
  // Each join sends its own add request, even where channel 3 reuses channel 0's socket; only the
  // removal waits for the last sharer.
  ASSERT_EQ(adds.size(), 3u);
  RelaySockRec a = relay_sock_decode(adds[0].rec.data(), kRelayMcastRec);
  EXPECT_EQ(a.flags, 0u);
  EXPECT_EQ(a.ep1.addr, 0xEF010203u);
  EXPECT_EQ(a.ep1.port, 6000);
  EXPECT_EQ(0, std::memcmp(a.ep1.mac, gmac, 6));
  EXPECT_EQ(a.ep2.addr, 0u);

  // An RX attach of a multicast channel goes on the shared socket, RTP only.
  g_requests.clear();
  va_relayConnect(3, group, htons(6000), gmac, 1, 1, 1);
  auto att = of(kRelayReqAttach);
  ASSERT_EQ(att.size(), 1u);
  EXPECT_EQ(relay_attach_decode(att[0].rec.data()).sock, g_stRelayMC[0].sock);
  EXPECT_EQ(relay_attach_decode(att[0].rec.data()).ep1.port, 50012);

  // Removing one sharer leaves the other's relay in place; the last one removes it.
  g_requests.clear();
  // Kept aside because a removal sets the channel's own entry to -1.
  int shared = g_stRelayMC[0].sock;
  EXPECT_EQ(va_relayRemoveMulticast(0), 0);
  EXPECT_TRUE(of(kRelayReqRemoveMcast).empty());
  EXPECT_EQ(g_stRelayMC[0].sock, -1);
  EXPECT_EQ(g_stRelayMC[3].sock, shared);
  EXPECT_EQ(va_relayRemoveMulticast(3), 0);
  ASSERT_EQ(of(kRelayReqRemoveMcast).size(), 1u);
  EXPECT_EQ(relay_sock_decode(g_requests.back().rec.data(), kRelayMcastRemoveRec).sock, shared);
  EXPECT_EQ(g_stRelayMC[3].sock, -1);
  EXPECT_EQ(g_stRelayMC[3].group, 0u);
}

TEST_F(VmRelay, TxMulticastEntryNamesTheDspSidePort) {
  const uint8_t gmac[6] = {1, 0, 0x5E, 1, 2, 3};
  ASSERT_EQ(va_relayAddMulticast(2, htonl(0xEF010203), htons(7000), gmac, 2, 1), 0);
  RelaySockRec a = relay_sock_decode(g_requests.at(0).rec.data(), kRelayMcastRec);
  EXPECT_EQ(a.flags, 0x0Cu);
  EXPECT_EQ(a.ep2.addr, kOwn);
  // 8002 + 4*2 + 2 = 8012: stream 2 has the second pair of channel 2's four ports.
  EXPECT_EQ(a.ep2.port, 8012);
  EXPECT_EQ(0, std::memcmp(a.ep2.mac, kOwnMac, 6));
  g_requests.clear();
  va_relayRemoveMulticast(2);
  RelaySockRec r = relay_sock_decode(g_requests.at(0).rec.data(), kRelayMcastRemoveRec);
  EXPECT_EQ(r.flags, 0x0Cu);
  // The removal carries the DSP-side port in ep1, where the add had it in ep2.
  EXPECT_EQ(r.ep1.port, 8012);
}

TEST_F(VmRelay, StreamKeysInstallRemoveAndReplaceARefusedOne) {
  uint8_t material[32];
  for (int i = 0; i < 32; ++i) material[i] = static_cast<uint8_t>(0x40 + i);
  va_relaySetStreamKeys(5, 1, kOwn, 8022, 2, 0x0A0A0A07, material, 0x08);
  auto keys = of(kRelayReqStreamKey);
  // One call installs the key twice, for RTP on 8022 and for RTCP on 8023.
  ASSERT_EQ(keys.size(), 2u);
  RelayKeyRec k = relay_key_decode(keys[0].rec.data());
  EXPECT_EQ(k.op, 0u + 2);
  EXPECT_EQ(k.addr, kOwn);
  EXPECT_EQ(k.port, 8022);
  EXPECT_EQ(k.peer, 0x0A0A0A07u);
  EXPECT_EQ(k.alg, 0x10002u);
  EXPECT_EQ(k.key_len, 24u);
  EXPECT_EQ(0, std::memcmp(k.key, material, 24));
  // material[24] is 0x58, so a zero here shows that only the suite's 24 bytes were copied.
  EXPECT_EQ(k.key[24], 0);
  EXPECT_EQ(relay_key_decode(keys[1].rec.data()).port, 8023);
  EXPECT_EQ(g_relay_rx_keys[5].peer, 0x0A0A0A07u);

  // A refused install removes the key in place (both ports), then sends again.
  g_requests.clear();
  g_refuse_keys = 1;
  va_relaySetStreamKeys(5, 1, 0, 8022, 1, 0x0A0A0A08, material, 0);
  keys = of(kRelayReqStreamKey);
  // The refused install, two removals, then the new key on both ports: 1 + 2 + 2.
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(relay_key_decode(keys[0].rec.data()).op, 0u + 4);  // no address
  EXPECT_EQ(relay_key_decode(keys[0].rec.data()).alg, 0x8002u);
  EXPECT_EQ(relay_key_decode(keys[0].rec.data()).key_len, 8u);
  // The removals must name the old key's peer and address, not the new peer and the zero address
  // this call passed.
  for (int i : {1, 2}) {
    RelayKeyRec rm = relay_key_decode(keys[i].rec.data());
    EXPECT_EQ(rm.alg, 0u);
    EXPECT_EQ(rm.peer, 0x0A0A0A07u);
    EXPECT_EQ(rm.addr, kOwn);
  }
  EXPECT_EQ(relay_key_decode(keys[3].rec.data()).peer, 0x0A0A0A08u);
  EXPECT_EQ(relay_key_decode(keys[4].rec.data()).port, 8023);
  EXPECT_EQ(g_relay_rx_keys[5].peer, 0x0A0A0A08u);

  // Removal: TX has none installed and sends nothing; RX goes on both ports.
  g_requests.clear();
  // Direction 3 with suite 0 asks for removal both ways, and a null key pointer is accepted for
  // it.
  va_relaySetStreamKeys(5, 3, 0, 0, 0, 0, nullptr, 0);
  keys = of(kRelayReqStreamKey);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(relay_key_decode(keys[0].rec.data()).op, 0u);
  EXPECT_EQ(relay_key_decode(keys[0].rec.data()).alg, 0u);
  EXPECT_EQ(g_relay_rx_keys[5].peer, 0u);
}

TEST_F(VmRelay, CipherRecordPerSuite) {
  uint8_t key[32], iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  uint8_t buf[24];
  for (int i = 0; i < 24; ++i) buf[i] = static_cast<uint8_t>(i);
  struct Case {
    int suite;
    uint32_t alg;
    uint32_t key_len;
  } const cases[] = {{1, 0x8002, 8}, {2, 0x10002, 24}, {3, 0x100002, 16}, {4, 0x100002, 24}, {5, 0x100002, 32}};
  for (const auto& c : cases) {
    g_requests.clear();
    ASSERT_EQ(va_relaySetCipher(buf, buf, 24, key, iv, c.suite, 0), 0);
    // of() returns a temporary, so the record is copied out; a pointer straight into it would
    // dangle after this statement.
    const std::vector<uint8_t> kept = of(kRelayReqCipher).at(0).rec;
    const uint8_t* rec = kept.data();
    EXPECT_EQ(get_host32(rec + kRelayCipherOp), kRelayCipherDecrypt);
    EXPECT_EQ(get_host32(rec + kRelayCipherAlg), c.alg) << c.suite;
    EXPECT_EQ(get_host32(rec + kRelayCipherKeyLen), c.key_len) << c.suite;
    EXPECT_EQ(get_host32(rec + kRelayCipherLen), 24u);
    EXPECT_EQ(get_host32(rec + kRelayCipherIvLen), 8u);
    EXPECT_EQ(0, std::memcmp(rec + kRelayCipherIv, iv, 8));
    // key[i] is i, so for a suite shorter than 32 bytes one byte too many would be nonzero here.
    EXPECT_EQ(rec[kRelayCipherKey + c.key_len], 0) << "no key byte past the suite's length";
  }
  EXPECT_EQ(buf[0], 5);  // five passes of the fake's cipher, in place
  g_requests.clear();
  // Suite 6 lies past the last case above; it and a length of 2049 are both refused with -1 before
  // any request goes out.
  EXPECT_EQ(va_relaySetCipher(buf, buf, 24, key, iv, 6, 1), -1);
  EXPECT_EQ(va_relaySetCipher(buf, buf, 2049, key, iv, 2, 1), -1);
  EXPECT_TRUE(g_requests.empty());
  ASSERT_EQ(va_relaySetCipher(buf, buf, 8, key, iv, 1, 1), 0);
  EXPECT_EQ(get_host32(g_requests.at(0).rec.data() + kRelayCipherOp), kRelayCipherEncrypt);
}

}  // namespace
