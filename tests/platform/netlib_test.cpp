/*
 * Checks a network library in two ways: its frame builders and settings calls with no peer, then
 * its ARP, ping, raw UDP, route and interface calls against a live one. For the live part a
 * fixture joins the test's network namespace by a veth pair to a second one, so a test acts as the
 * board and watches or answers through sockets on the peer's side. A capture socket must be open
 * before the call it observes, since it holds nothing sent earlier. Addresses passed to the
 * library as plain integers are in host byte order, those inside socket structures in network
 * order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/route.h>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "board/host.h"
#include "platform/hooks.h"
#include "platform/netlib.h"
#include "platform/seam.h"
#include "tests/common/board_root.h"
#include "tests/common/scoped_ops.h"
#include "tests/platform/peer_net.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "0800" gives 0x08, 0x00. A lone digit at the end is dropped
// silently, and an empty string gives an empty vector.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct sockaddr_in inet(const char* ip, uint16_t port = 0) {
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(ip);
  return a;
}

uint32_t host(const char* ip) { return ntohl(inet_addr(ip)); }

const uint8_t kBoardMac[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x02};

// Fixes the board-to-peer direction, so expected frames differ only by what a test passes in.
// Addresses and id are in host order here; the builders write them big-endian, as 0a0a0af6 in the
// expected bytes shows.
NetIpHead golden_head(uint8_t tos, uint8_t ttl, uint16_t id) {
  NetIpHead h{};
  std::memcpy(h.dst_mac, kPeerMac, 6);
  std::memcpy(h.src_mac, kBoardMac, 6);
  h.src_ip = host("10.10.10.246");
  h.dst_ip = host("10.10.10.2");
  h.tos = tos;
  h.ttl = ttl;
  h.id = id;
  return h;
}

// Frames laid out by hand (checksums worked out apart from this code).
TEST(NetFrames, GoldenBytes) {
  uint8_t frame[kEthFrameMax];
  // Ethernet takes 14 bytes, IP 20 and UDP 8, so "hello" makes 42 + 5 = 47. The IP length field is
  // 0x0021, or 20 + 8 + 5 = 33. The builder adds no padding up to Ethernet's 60-byte minimum.
  size_t n = net_build_udp_frame(frame, golden_head(0xB8, 5, 1), 5588, 7000, "hello", 5);
  EXPECT_EQ(Bytes(frame, frame + n),
            from_hex("020000000002020000000001080045b800210001000005118c080a0a0af60a0a0a0215d41b58000d61ca68656c6c6f"));
  // A datagram whose checksum works out to 0 carries 0xFFFF: 0 would mean "none".
  const uint8_t zero_sum[2] = {0xA5, 0xA2};
  // Pseudo-header, ports and lengths add up to 0x5A5D, and 0x5A5D + 0xA5A2 = 0xFFFF, whose
  // complement is 0. Changing a port, address or length in this call would lose that effect.
  n = net_build_udp_frame(frame, golden_head(0xB8, 5, 1), 5588, 7000, zero_sum, 2);
  EXPECT_EQ(Bytes(frame, frame + n),
            from_hex("020000000002020000000001080045b8001e0001000005118c0b0a0a0af60a0a0a0215d41b58000affffa5a2"));
  // The head carries id 0, yet the expected bytes hold 0007 both as IP identification and as ICMP
  // sequence: the builder takes both from its last argument.
  n = net_build_ping_frame(frame, golden_head(0xB8, 128, 0), 7);
  EXPECT_EQ(Bytes(frame, frame + n),
            from_hex("020000000002020000000001080045b8003c00070000800110f70a0a0af60a0a0a02080057faf55a0007"
                     "6162636465666768696a6b6c6d6e6f7071727374757677616263646566676869"));
  // The ARP frame is padded: 14 + 28 bytes of content, then 18 zeros, to make 60. The target
  // hardware address inside the ARP body is all ones, like the Ethernet destination.
  n = net_build_arp_request(frame, kBoardMac, host("10.10.10.246"), host("10.10.10.77"));
  EXPECT_EQ(Bytes(frame, frame + n),
            from_hex("ffffffffffff020000000001080600010800060400010200000000010a0a0af6ffffffffffff0a0a0a4d"
                     "000000000000000000000000000000000000"));
  // Payloads that do not fit one frame are refused.
  std::string big(kUdpPayloadMax + 1, 'x');
  // A refusal is a length of 0. With one byte less the 42 header bytes and the payload fill
  // kEthFrameMax exactly.
  EXPECT_EQ(net_build_udp_frame(frame, golden_head(0, 128, 1), 1, 2, big.data(), big.size()), 0u);
  EXPECT_EQ(net_build_udp_frame(frame, golden_head(0, 128, 1), 1, 2, big.data(), big.size() - 1), kEthFrameMax);
}

TEST(NetFrames, ChecksumsAndAddresses) {
  const uint8_t rfc1071[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The count is in 16-bit words, so 4 covers all 8 bytes. The words add up to 0x2DDF0; folding
  // the carry gives 0xDDF2, and the complement is 0x220D.
  EXPECT_EQ(net_checksum(rfc1071, 4), 0x220d);
  // A receiver's check over a whole datagram comes to 0, odd length included.
  uint8_t frame[kEthFrameMax];
  size_t n = net_build_udp_frame(frame, golden_head(0, 64, 9), 1000, 2000, "odd", 3);
  // UDP starts at 14 + 20 = 34, leaving 8 + 3 = 11 bytes. Summing them together with the stored
  // checksum gives 0xFFFF, so the complement is 0.
  EXPECT_EQ(net_udp_checksum(host("10.10.10.246"), host("10.10.10.2"), frame + 34, n - 34), 0);
  EXPECT_EQ(net_checksum(frame + 14, 10), 0);
  struct {
    const char* address;
    const char* mask;
    const char* broadcast;
  } cases[] = {{"10.10.10.246", "255.255.255.0", "10.10.10.255"},
               {"172.16.5.4", "255.255.240.0", "172.16.15.255"},
               {"1.2.3.4", "255.255.255.255", "1.2.3.4"},
               {"1.2.3.4", "0.0.0.0", "255.255.255.255"}};
  for (const auto& c : cases) EXPECT_EQ(net_broadcast_addr(host(c.address), host(c.mask)), host(c.broadcast)) << c.address;
  struct timeval a = {10, 900000}, b = {12, 100000};
  // The microseconds run backwards here, so the difference has to borrow: 2000 ms - 800 ms = 1200
  // ms.
  EXPECT_EQ(elapsed_ms(&a, &b), 1200);
}

// 802.1Q tag and kernel settings go where the board's driver and kernel would act.
TEST(NetSettings, VlanTagTosAndIgmp) {
  // The tag is the priority shifted left by 13 plus the VID: 5 * 8192 + 100 = 41060. The next call
  // gives 7 * 8192 + 4095 = 61439.
  EXPECT_EQ(netlib_set_vlan_tag(kNetIfEth0, 5, 100), 0);
  EXPECT_EQ(netlib_set_vlan_tag(kNetIfWan0, 7, 0x1FFF), 0);  // VID cut to 12 bits
  EXPECT_EQ(netlib_set_vlan_tag(kNetIfEth1, 1, 1), -1);
  std::string state = root_file("dev/eth0.state");
  EXPECT_EQ(board_host_kv_get(state, "eth0.vlan_tag", ""), "41060");
  EXPECT_EQ(board_host_kv_get(state, "wan0.vlan_tag", ""), "61439");
  EXPECT_EQ(netlib_clear_vlan_tag(kNetIfEth0), 0);
  // The value is cut to one byte: 0x1B8 becomes 0xB8, which is the 184 read back below.
  EXPECT_EQ(netlib_set_ip_tos(0x1B8), 0);
  EXPECT_EQ(netlib_set_igmp_version(2), 0);
  state = root_file("dev/eth0.state");
  EXPECT_EQ(board_host_kv_get(state, "eth0.vlan_tag", ""), "none");
  EXPECT_EQ(board_host_kv_get(state, "ip_tos", ""), "184");
  EXPECT_EQ(board_host_kv_get(state, "sysctl.3.5.17", ""), "2");
  board_ops_mutable().sysctl_write = [](const int*, int, const void*, size_t) { return -1; };
  EXPECT_EQ(netlib_set_ip_tos(0), -ENOENT);
}

// Googletest builds a new fixture for each test, so eth0 with its addresses, routes and MAC is
// made afresh, and a test may change them without undoing it. The helpers rely on SetUp having
// filled in the MACs and the index.
class NetLib : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a machine where the namespaces cannot
    // be made reports a skip and not a failure.
    if (!net_.ok()) GTEST_SKIP() << "no network namespaces here";
    ASSERT_TRUE(net_.mac(true, peer_mac_, &peer_index_));
    ASSERT_TRUE(net_.mac(false, board_mac_));
  }

  // A packet socket on the peer's "eth0" that sees every frame.
  int peer_capture(uint16_t protocol = ETH_P_ALL) {
    // Non-blocking is required: next_frame reads until recv finds nothing, and a blocking socket
    // would hang there past any time limit.
    int fd = net_.peer_socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(protocol));
    struct sockaddr_ll at {};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(protocol);
    at.sll_ifindex = peer_index_;
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&at), sizeof at), 0);
    return fd;
  }

  // The next frame on `fd` that `want` takes, within `ms`; empty when none.
  template <typename Want>
  static Bytes next_frame(int fd, Want want, int ms = 500) {
    // Empties the queue before each wait of up to 5 ms. Frames that `want` turns down are used up,
    // so a later call cannot find them. A pass counts as 5 ms even when poll returns early, which
    // makes `ms` an upper bound on the waiting.
    for (int waited = 0; waited < ms; waited += 5) {
      uint8_t buf[2048];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        Bytes f(buf, buf + n);
        if (want(f)) return f;
      }
      struct pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, 5);
    }
    return {};
  }

  void peer_send(int fd, const Bytes& frame) {
    struct sockaddr_ll to {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = peer_index_;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, frame.data(), 6);
    ASSERT_EQ(sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(frame.size()));
  }

  // An ARP reply laid out by hand, to the board.
  Bytes arp_reply(const uint8_t* eth_src, const uint8_t* sender_mac, const char* sender_ip, const char* target_ip) {
    // The Ethernet source and the ARP sender MAC are separate arguments because a proxy reply is
    // one where they differ. After the 14-byte header come opcode 2 at bytes 20-21, the sender at
    // 22-31 and the target at 32-41.
    Bytes f(board_mac_, board_mac_ + 6);
    f.insert(f.end(), eth_src, eth_src + 6);
    Bytes body = from_hex("0806" "0001" "0800" "06" "04" "0002");
    f.insert(f.end(), body.begin(), body.end());
    f.insert(f.end(), sender_mac, sender_mac + 6);
    uint32_t spa = inet_addr(sender_ip), tpa = inet_addr(target_ip);
    f.insert(f.end(), reinterpret_cast<uint8_t*>(&spa), reinterpret_cast<uint8_t*>(&spa) + 4);
    f.insert(f.end(), board_mac_, board_mac_ + 6);
    f.insert(f.end(), reinterpret_cast<uint8_t*>(&tpa), reinterpret_cast<uint8_t*>(&tpa) + 4);
    f.resize(60, 0);
    return f;
  }

  static bool is_arp_request_for(const Bytes& f, const char* ip) {
    uint32_t want = inet_addr(ip);
    // Bytes 12-13 are the EtherType, 21 the low byte of the opcode (1 is a request) and 38-41 the
    // target address. The size test comes first because 14 + 28 = 42 bytes are read into.
    return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 1 && std::memcmp(&f[38], &want, 4) == 0;
  }

  PeerNet net_;
  uint8_t peer_mac_[6] = {};
  uint8_t board_mac_[6] = {};
  // Belongs to the peer's namespace, where eth0 may have another number than on the board's side,
  // so it fits only sockets made there.
  int peer_index_ = 0;
};

TEST_F(NetLib, ArpResolvesThePeerAndTheOwnAddressAtOnce) {
  struct sockaddr_in peer = inet("10.10.10.2");
  uint8_t mac[6] = {};
  int cap = peer_capture(ETH_P_ARP);
  ASSERT_EQ(netlib_arp_resolve(kNetIfEth0, &peer, mac, kArpWait, 100), 0);
  EXPECT_EQ(Bytes(mac, mac + 6), Bytes(peer_mac_, peer_mac_ + 6));
  // The request on the wire is the board's own broadcast for the target.
  Bytes request = next_frame(cap, [](const Bytes& f) { return is_arp_request_for(f, "10.10.10.2"); });
  uint8_t want[kArpFrame];
  net_build_arp_request(want, board_mac_, host("10.10.10.246"), host("10.10.10.2"));
  EXPECT_EQ(request, Bytes(want, want + kArpFrame));
  // Cleared so that the second answer cannot pass on bytes left by the first.
  std::memset(mac, 0, 6);
  ASSERT_EQ(netlib_arp_resolve(kNetIfEth0, &peer, mac, kArpWait | kArpNoProxy, 100), 0);  // a true answer
  EXPECT_EQ(Bytes(mac, mac + 6), Bytes(peer_mac_, peer_mac_ + 6));
  EXPECT_EQ(netlib_arp_resolve(kNetIfEth0, &peer, nullptr, kArpSend, 100), 0);  // sent, not waited for
  EXPECT_FALSE(next_frame(cap, [](const Bytes& f) { return is_arp_request_for(f, "10.10.10.2"); }).empty());

  struct sockaddr_in own = inet("10.10.10.246");
  ASSERT_EQ(netlib_arp_resolve(kNetIfEth0, &own, mac, kArpWait, 100), 0);
  EXPECT_EQ(Bytes(mac, mac + 6), Bytes(board_mac_, board_mac_ + 6));
  // The own address must be answered without asking the network, so silence is the proof. The
  // filter passes over requests for the peer still waiting in the socket.
  EXPECT_TRUE(next_frame(cap, [](const Bytes& f) { return is_arp_request_for(f, "10.10.10.246"); }, 100).empty());
  close(cap);
}

// A responder in the peers' namespace answers the board's request for 10.10.10.77 with
// replies laid out by hand.
TEST_F(NetLib, ArpRepliesThatCountAndThoseThatDoNot) {
  // The accepted proxy case expects this MAC although the frame comes from the peer's, so the
  // result must be taken from the ARP body and not from the Ethernet header.
  const uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x77};
  struct Case {
    const char* what;
    int flags;
    Bytes reply;
    int rc;
    bool warning;
  } cases[] = {
      {"true reply", kArpWait | kArpNoProxy, arp_reply(other, other, "10.10.10.77", "10.10.10.246"), 0, false},
      {"proxy reply, accepted", kArpWait, arp_reply(peer_mac_, other, "10.10.10.77", "10.10.10.246"), 0, false},
      {"proxy reply, refused", kArpWait | kArpNoProxy, arp_reply(peer_mac_, other, "10.10.10.77", "10.10.10.246"),
       -E2BIG, false},
      {"sender claims the board's address", kArpWait, arp_reply(other, other, "10.10.10.246", "10.10.10.246"),
       -E2BIG, true},
      {"reply to somebody else", kArpWait, arp_reply(other, other, "10.10.10.77", "10.10.10.99"), -E2BIG, false},
  };
  int fd = peer_capture(ETH_P_ARP);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The socket is already bound, so the request is queued even if the resolver runs before this
    // thread does. The 1000 ms wait outlasts the resolver's 300 ms, yet it ends by itself, so the
    // join cannot hang when no request comes.
    std::thread responder([&] {
      if (!next_frame(fd, [](const Bytes& f) { return is_arp_request_for(f, "10.10.10.77"); }, 1000).empty())
        peer_send(fd, c.reply);
    });
    testing::internal::CaptureStdout();
    uint8_t mac[6] = {};
    struct sockaddr_in target = inet("10.10.10.77");
    EXPECT_EQ(netlib_arp_resolve(kNetIfEth0, &target, mac, c.flags, 300), c.rc);
    // The warning may still sit in stdio's buffer; without the flush it could be missed in this
    // case's text.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    responder.join();
    if (c.rc == 0) {
      EXPECT_EQ(Bytes(mac, mac + 6), Bytes(other, other + 6));
    }
    EXPECT_EQ(out.find("**** somebody use my ip address! ****") != std::string::npos, c.warning) << out;
  }
  close(fd);
}

TEST_F(NetLib, ArpSilenceAndBadArguments) {
  struct sockaddr_in nobody = inet("10.10.10.77");
  uint8_t mac[6];
  // -E2BIG is what a time-out returns, the same code the refused replies end in. The errno names
  // in these tests tell failures apart and do not carry their usual meaning.
  EXPECT_EQ(netlib_arp_resolve(kNetIfEth0, &nobody, mac, kArpWait, 100), -E2BIG);
  EXPECT_EQ(netlib_arp_resolve(kNetIfEth0, &nobody, mac, kArpWait, 0), -E2BIG);  // 0 counts as 1 ms
  EXPECT_EQ(netlib_arp_resolve(kNetIfEth0, &nobody, mac, 0, 100), -1);
  EXPECT_EQ(netlib_arp_resolve(kNetIfEth0, nullptr, mac, kArpWait, 100), -1);
  // A null buffer is an error when waiting for an answer, though a call with kArpSend alone
  // accepts it.
  EXPECT_EQ(netlib_arp_resolve(kNetIfEth0, &nobody, nullptr, kArpWait, 100), -ENOENT);
  EXPECT_EQ(netlib_arp_resolve(kNetIfEth1, &nobody, mac, kArpWait, 100), -EINTR);
  EXPECT_EQ(netlib_arp_resolve(kNetIfWan0, &nobody, mac, kArpWait, 100), -EIO);  // no wan0 here
}

// DSCP fills the upper six bits of the TOS byte, so 46 appears on the wire as 46 * 4 = 184, or
// 0xB8.
uint8_t dscp_ef() { return 46; }

TEST_F(NetLib, PingThePeer) {
  ScopedOps<PlatformLinkOps> link(g_platform_link_ops);
  link->rtp_dscp = dscp_ef;
  int cap = peer_capture(ETH_P_IP);
  struct sockaddr_in peer = inet("10.10.10.2");
  ASSERT_EQ(netlib_ping(kNetIfEth0, &peer, 500, 0), 0);
  ASSERT_EQ(netlib_ping(kNetIfEth0, &peer, 500, 1), 0);
  // Byte 23 is the IP protocol (1 is ICMP) and byte 34 the ICMP type (8 is an echo request), so
  // replies and other IP traffic are passed over.
  auto is_echo = [](const Bytes& f) { return f.size() >= 42 && f[23] == 1 && f[34] == 8; };
  Bytes first = next_frame(cap, is_echo), second = next_frame(cap, is_echo);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(first[15], 46 << 2);  // TOS from the link's DSCP
  EXPECT_EQ(first[22], 128);      // TTL
  uint16_t seq1 = static_cast<uint16_t>(first[40] << 8 | first[41]);
  EXPECT_EQ(static_cast<uint16_t>(first[18] << 8 | first[19]), seq1);  // identification = sequence
  EXPECT_EQ(static_cast<uint16_t>(second[40] << 8 | second[41]), seq1 + 1);
  // The payload is 32 bytes, "a" to "w" and then "a" to "i". The frame is 42 + 32 = 74 bytes,
  // above the minimum, so no padding follows the text.
  EXPECT_EQ(std::string(first.begin() + 42, first.end()), "abcdefghijklmnopqrstuvwabcdefghi");
  close(cap);

  struct sockaddr_in nobody = inet("10.10.10.77");
  // The codes tell the stages apart: -4 when nobody answers ARP for the address, and -6 below when
  // the peer answers ARP but its kernel has been told to ignore echoes. That setting comes last
  // because it silences the peer for the rest of the test.
  EXPECT_EQ(netlib_ping(kNetIfEth0, &nobody, 100, 0), -4);
  EXPECT_EQ(netlib_ping(kNetIfEth1, &peer, 100, 0), -2);
  EXPECT_EQ(netlib_ping(kNetIfEth0, nullptr, 100, 0), -1);
  ASSERT_TRUE(net_.peer_run("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"));
  EXPECT_EQ(netlib_ping(kNetIfEth0, &peer, 200, 0), -6);
}

TEST_F(NetLib, RawUdpReachesThePeerWithGoodChecksums) {
  // An ordinary UDP socket makes the peer's kernel the judge: it drops a datagram with a wrong IP
  // or UDP checksum, so delivery proves both.
  int rx = net_.peer_socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in peer = inet("10.10.10.2", 7000);
  ASSERT_EQ(bind(rx, reinterpret_cast<struct sockaddr*>(&peer), sizeof peer), 0);
  int cap = peer_capture(ETH_P_IP);
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in own = inet("10.10.10.246", 5588);
  ASSERT_EQ(bind(tx, reinterpret_cast<struct sockaddr*>(&own), sizeof own), 0);
  // Set on the socket and not passed to the call: the raw path has to read both back, as it does
  // the source port 5588, and put them into its own headers.
  int tos = 0xB8, ttl = 5;
  setsockopt(tx, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  setsockopt(tx, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  const auto* to = reinterpret_cast<const struct sockaddr*>(&peer);

  std::string big(kUdpPayloadMax, 'b');
  for (const std::string& payload : {std::string("hello"), std::string("odd"), big}) {
    ASSERT_EQ(netlib_udp_sendto_raw(tx, kNetIfEth0, payload.data(), payload.size(), 0, to, sizeof peer, peer_mac_),
              static_cast<int>(payload.size()));
    char got[2048];
    struct sockaddr_in from {};
    socklen_t len = sizeof from;
    struct pollfd p = {rx, POLLIN, 0};
    // The time limit turns a dropped datagram into a failure; the blocking recvfrom alone would
    // wait for ever.
    ASSERT_EQ(poll(&p, 1, 1000), 1) << "the peer's kernel dropped the datagram";
    ssize_t n = recvfrom(rx, got, sizeof got, 0, reinterpret_cast<struct sockaddr*>(&from), &len);
    EXPECT_EQ(std::string(got, static_cast<size_t>(n)), payload);
    EXPECT_EQ(from.sin_addr.s_addr, own.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, own.sin_port);
  }
  auto is_udp = [](const Bytes& f) { return f.size() >= 42 && f[12] == 8 && f[13] == 0 && f[23] == 17; };
  Bytes f1 = next_frame(cap, is_udp), f2 = next_frame(cap, is_udp);
  ASSERT_FALSE(f1.empty());
  ASSERT_FALSE(f2.empty());
  EXPECT_EQ(f1[15], 0xB8);  // the socket's TOS and TTL
  EXPECT_EQ(f1[22], 5);
  EXPECT_EQ(Bytes(f1.begin() + 6, f1.begin() + 12), Bytes(board_mac_, board_mac_ + 6));
  EXPECT_EQ((f2[18] << 8 | f2[19]) - (f1[18] << 8 | f1[19]), 1);  // the interface's identification counter

  EXPECT_EQ(netlib_udp_sendto_raw(tx, kNetIfEth0, big.data(), big.size() + 1, 0, to, sizeof peer, peer_mac_),
            -EMSGSIZE);
  EXPECT_EQ(netlib_udp_sendto_raw(tx, 3, "x", 1, 0, to, sizeof peer, peer_mac_), -E2BIG);
  EXPECT_EQ(netlib_udp_sendto_raw(tx, kNetIfWan0, "x", 1, 0, to, sizeof peer, peer_mac_), -ENOEXEC);
  EXPECT_EQ(netlib_udp_sendto_raw(tx, kNetIfEth0, "x", 1, 0, nullptr, 0, peer_mac_), -EINVAL);
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(netlib_udp_sendto_raw(tcp, kNetIfEth0, "x", 1, 0, to, sizeof peer, peer_mac_), -1);
  close(tcp);

  // To the interface's own address: the ordinary socket.
  int local = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in self = inet("10.10.10.246", 5600);
  ASSERT_EQ(bind(local, reinterpret_cast<struct sockaddr*>(&self), sizeof self), 0);
  // The peer's MAC is passed even here. Sent as a raw frame the datagram would go out to the peer
  // and not reach `local`, so its arrival shows that the MAC was ignored.
  EXPECT_EQ(netlib_udp_sendto_raw(tx, kNetIfEth0, "me", 2, 0, reinterpret_cast<struct sockaddr*>(&self), sizeof self,
                                  peer_mac_),
            2);
  char got[8];
  struct pollfd p = {local, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_EQ(recv(local, got, sizeof got, 0), 2);
  for (int fd : {rx, cap, tx, local}) close(fd);
}

TEST_F(NetLib, RoutesAndTheNeighbourCache) {
  // Index -1 asks for the number of routes. Other indexes fill in one route and return the index,
  // or -1 past the end.
  int before = get_route(-1, nullptr);
  ASSERT_GE(before, 1);  // the subnet of eth0
  ASSERT_EQ(netlib_add_if_route(kNetIfEth0, host("10.20.0.0"), host("255.255.0.0")), 0);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  // The gateway must lie in eth0's subnet for the kernel to accept the route, but nobody has to
  // live at 10.10.10.1.
  ASSERT_EQ(netlib_add_route(s, "eth0", host("10.30.0.0"), host("10.10.10.1"), host("255.255.0.0")), 0);
  ASSERT_EQ(get_route(-1, nullptr), before + 2);
  NetRoute found{};
  bool subnet = false, via = false;
  for (int i = 0; i < before + 2; ++i) {
    NetRoute r;
    ASSERT_EQ(get_route(i, &r), i);
    // Routes are found by destination, since their place in the table is not fixed. This one is
    // also kept in `found` as the pattern for the deletion.
    if (r.destination.sin_addr.s_addr == inet_addr("10.20.0.0")) {
      subnet = r.mask.sin_addr.s_addr == inet_addr("255.255.0.0") && std::string(r.device) == "eth0" &&
               !(r.flags & RTF_GATEWAY);
      found = r;
    }
    if (r.destination.sin_addr.s_addr == inet_addr("10.30.0.0"))
      via = r.gateway.sin_addr.s_addr == inet_addr("10.10.10.1") && (r.flags & RTF_GATEWAY);
  }
  EXPECT_TRUE(subnet);
  EXPECT_TRUE(via);
  // A failed lookup must leave `found` as it was, because the next call deletes the route it
  // describes.
  EXPECT_EQ(get_route(before + 2, &found), -1);
  EXPECT_EQ(netlib_del_route(s, &found), 0);
  EXPECT_EQ(get_route(-1, nullptr), before + 1);
  EXPECT_EQ(netlib_del_route(s, &found), -ESRCH);

  // After the kernel itself talked to the peer, its neighbour cache knows the MAC.
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in peer = inet("10.10.10.2", 9);
  // Nobody needs to listen on port 9; sending is enough to make the kernel resolve the peer's MAC.
  sendto(u, "x", 1, 0, reinterpret_cast<struct sockaddr*>(&peer), sizeof peer);
  uint8_t mac[6] = {};
  // Resolution runs in the background, so the lookup is repeated for up to 50 * 10 ms, half a
  // second. If it never succeeds, `mac` stays zero and the comparison fails.
  for (int i = 0; i < 50 && netlib_arp_cache_lookup(kNetIfEth0, host("10.10.10.2"), mac) != 0; ++i) usleep(10000);
  EXPECT_EQ(Bytes(mac, mac + 6), Bytes(peer_mac_, peer_mac_ + 6));
  const uint8_t nobody[4] = {10, 10, 10, 77};
  EXPECT_EQ(arp_table_getentry(nobody, mac), -1);
  close(u);
  close(s);
}

TEST_F(NetLib, InterfaceConfiguration) {
  uint8_t mac[6];
  uint32_t address = 0;
  ASSERT_EQ(netlib_get_if_addr(kNetIfEth0, mac, &address), 0);
  EXPECT_EQ(address, host("10.10.10.246"));
  EXPECT_EQ(netlib_get_if_addr(kNetIfWan0, mac, &address), -ENOEXEC);
  const uint8_t new_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x12, 0x34};
  ASSERT_EQ(netlib_set_if_config(kNetIfEth0, host("10.10.10.200"), host("255.255.255.0"), host("10.10.10.1"), new_mac),
            0);
  uint8_t now[6];
  ASSERT_TRUE(net_.mac(false, now));
  EXPECT_EQ(Bytes(now, now + 6), Bytes(new_mac, new_mac + 6));
  bool default_route = false;
  for (int i = 0, n = get_route(-1, nullptr); i < n; ++i) {
    NetRoute r;
    get_route(i, &r);
    // A default route has destination 0, and |= keeps an early match while the rest of the table
    // is read.
    default_route |= r.destination.sin_addr.s_addr == 0 && r.gateway.sin_addr.s_addr == inet_addr("10.10.10.1");
  }
  EXPECT_TRUE(default_route);
  // The peer now reaches the board at its new address.
  struct sockaddr_in peer = inet("10.10.10.2");
  uint8_t peer_mac[6];
  // Success needs the peer's reply to come back, so it covers the new address and the new MAC
  // together.
  EXPECT_EQ(netlib_ping(kNetIfEth0, &peer, 500, 0), 0);
  EXPECT_EQ(netlib_arp_resolve(kNetIfEth0, &peer, peer_mac, kArpWait, 100), 0);
  EXPECT_EQ(netlib_set_if_config(kNetIfEth1, 0, 0, 0, nullptr), -1);
}

}  // namespace
