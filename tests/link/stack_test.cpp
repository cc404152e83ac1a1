// The protocol stack with its real threads and sockets, in the test's own network
// namespace: the board at 10.10.10.246, the test as the call server at 10.10.10.2
// (both on loopback). The stack's timers run on a monotonic clock the test drives, so
// the retransmission schedule is checked to the millisecond without timed waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <sched.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "link/control/link_msg.h"
#include "link/control/link_state.h"
#include "link/stack/ptauth.h"
#include "link/stack/ptopt.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptstack.h"
#include "link/stack/ptstore.h"
#include "link/stack/pttimer.h"
#include "link/stack/pttx.h"
#include "link/stack/ptwire.h"
#include "platform/seam.h"
#include "tests/link/link_values.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::atomic<uint64_t> g_now_ns{1000000000000ull};
uint64_t test_clock() { return g_now_ns; }

constexpr const char* kBoardIp = "10.10.10.246";
constexpr const char* kPeerIp = "10.10.10.2";
const uint8_t kBoardMac[6] = {2, 0, 0, 0, 0, 0x46};

uint32_t host_ip(const char* text) { return ntohl(inet_addr(text)); }

struct Rx {
  Bytes data;
  sockaddr_in from{};
  PtPktHeader h{};
  Bytes payload() const { return Bytes(data.begin() + kPktHeader, data.end()); }
  // Both check fields as the board's own rules compute them, keyed by its address.
  bool checks_out() const {
    bool short_form = h.flags & kPktShortAuth;
    uint32_t key = ptPktClass(h.cls) == 1 && short_form ? kAuthKeyClass1 : ntohl(from.sin_addr.s_addr);
    return ptPacketChecksum(data.data(), data.size()) == h.checksum &&
           ptPacketAuthCode(data.data(), data.size(), key, !short_form) == h.auth;
  }
};

Bytes packet(uint8_t cls, uint8_t flags, uint16_t seq, const Bytes& payload, uint16_t ack = kPktNoAck,
             uint8_t node = kNodeCallServer) {
  Bytes p(kPktHeader + payload.size());
  PtPktHeader h{kPktVersion, node, cls, flags, static_cast<uint16_t>(payload.size()), seq, ack, 0, 0};
  ptPktHeaderEncode(p.data(), h);
  if (!payload.empty()) std::memcpy(p.data() + kPktHeader, payload.data(), payload.size());
  put_be16(p.data() + kPktChecksumAt, ptPacketChecksum(p.data(), p.size()));
  uint32_t key = ptPktClass(cls) == 1 && (flags & kPktShortAuth) ? kAuthKeyClass1 : host_ip(kPeerIp);
  put_be16(p.data() + kPktAuthAt, ptPacketAuthCode(p.data(), p.size(), key, !(flags & kPktShortAuth)));
  return p;
}

Bytes link_message(uint8_t type, const Bytes& payload, uint8_t constant = 2) {
  const uint8_t head[] = {0xAA, 0xBB, 0xCC, 0xDD, 0, constant, type, static_cast<uint8_t>(payload.size() >> 8),
                          static_cast<uint8_t>(payload.size())};
  Bytes m(sizeof head + payload.size());
  std::copy(head, head + sizeof head, m.begin());
  std::copy(payload.begin(), payload.end(), m.begin() + sizeof head);
  return m;
}

class Stack : public ::testing::Test {
 protected:
  void SetUp() override {
    // A network of its own even when the program runs outside the test launcher.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.10.10.246/32 dev lo && "
                          "ip addr add 10.10.10.2/32 dev lo && ip addr add 10.10.10.3/32 dev lo && "
                          "ip route add 224.0.0.0/4 dev lo"),
              0);
    saved_ = board_ops_mutable();
    board_ops_mutable().mono_ns = test_clock;
    g_local_ip = inet_addr(kBoardIp);
    g_local_mac.set(mac_of(kBoardMac));
    PtStackConfig config{0, ntohl(g_local_ip), {}, link_direct_send_mac, nullptr};
    std::memcpy(config.local_mac, kBoardMac, 6);
    ASSERT_EQ(ptLinkProtInitialize(config), 0);
    g_app_main_q = ptMsgQOpen(APP_MAIN, kQueueReaderNb, 0);
    g_prot_tx_q = ptMsgQOpen(PROT_TX, kQueueWriter, 0);
    ASSERT_GE(g_app_main_q, 0);
    peer_ = bound_socket(kPeerIp, 5588);
  }
  void TearDown() override {
    ptLinkProtShutdown();
    board_ops_mutable() = saved_;
    for (int fd : {peer_, other_})
      if (fd >= 0) close(fd);
  }

  static int bound_socket(const char* ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(ip);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // The next packet at `fd` within `ms` of real time.
  static bool receive(int fd, Rx* out, int ms = 1000) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[2048];
    socklen_t n = sizeof out->from;
    ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&out->from), &n);
    if (got < static_cast<ssize_t>(kPktHeader)) return false;
    out->data.assign(buf, buf + got);
    out->h = ptPktHeaderDecode(buf);
    return true;
  }
  bool receive(Rx* out, int ms = 1000) { return receive(peer_, out, ms); }
  // Nothing arrives for a while (long enough for several passes of the receive loop).
  bool silent(int fd = -1) {
    Rx rx;
    return !receive(fd < 0 ? peer_ : fd, &rx, 150);
  }

  void send(const Bytes& p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5588);
    to.sin_addr.s_addr = inet_addr(kBoardIp);
    sendto(peer_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void ack(const Rx& rx, bool positive = true) {
    send(packet(0x12, positive ? kPktAck : kPktNack, ++peer_seq_, {}, rx.h.seq));
  }

  static void advance(uint64_t ms) { g_now_ns += ms * 1000000ull; }

  // Messages that reached "/msg/appmain": (type, id, block), each with the sender's
  // address (the peer's here). The receive thread handles the datagrams of one socket
  // in order, so what it handed on before a marker sent behind them is all there is:
  // the marker is a class-3 packet of another node, which touches no state.
  struct Delivered {
    uint8_t type;
    uint32_t id;
    Bytes block;
  };
  std::vector<Delivered> delivered() {
    const Bytes mark = {0x4D, 0x4B, static_cast<uint8_t>(++marks_)};
    Bytes p = packet(0x31, kPktShortAuth, ++peer_seq_, mark, kPktNoAck, kNodeBoard);
    put_be16(p.data() + kPktAuthAt, ptPacketAuthCode(p.data(), p.size(), kAuthKeyClass3, false));
    send(p);
    std::vector<Delivered> out;
    uint8_t buf[1024];
    for (int waited_ms = 0; waited_ms < 5000;) {
      if (ptMsgQReceive(g_app_main_q, buf, sizeof buf) <= 0) {
        usleep(2000);
        waited_ms += 2;
        continue;
      }
      uint32_t id, source;
      const uint8_t* b;
      uint16_t n;
      EXPECT_EQ(ptMsgGetIdWordBlockPtr(buf, &id, &source, &b, &n), 0);
      EXPECT_EQ(buf[0], PROT_RX);
      EXPECT_EQ(source, host_ip(kPeerIp));
      Bytes block = b ? Bytes(b, b + n) : Bytes{};
      if (id == 10 && block == mark) return out;
      out.push_back({buf[1], id, block});
    }
    ADD_FAILURE() << "the marker did not come through";
    return out;
  }

  BoardOps saved_{};
  int peer_ = -1;
  int other_ = -1;
  uint16_t peer_seq_ = 100;
  uint8_t marks_ = 0;
};

TEST_F(Stack, BoardMessageLeavesAsReliablePacketWithItsFields) {
  const uint8_t payload[] = {0xAA, 1, 1};
  ASSERT_EQ(link_send_to_slot(0, 29, 3, payload), 0);
  Rx rx;
  ASSERT_TRUE(receive(&rx));
  EXPECT_EQ(rx.h.version, kPktVersion);
  EXPECT_EQ(rx.h.node, kNodeBoard);
  EXPECT_EQ(rx.h.cls, 0x22);
  EXPECT_EQ(rx.h.flags, kPktReliable);
  EXPECT_EQ(rx.h.seq, 1);  // the first packet after the start
  EXPECT_EQ(rx.h.ack, kPktNoAck);
  EXPECT_EQ(ntohs(rx.from.sin_port), 5588);
  EXPECT_EQ(rx.from.sin_addr.s_addr, inet_addr(kBoardIp));
  EXPECT_TRUE(rx.checks_out());
  EXPECT_EQ(rx.payload(), (Bytes{0, 0, 0, 0, 0, 2, 29, 0, 3, 0xAA, 1, 1}));
  ack(rx);
  EXPECT_TRUE(silent());
}

TEST_F(Stack, ShortCodesOnceTheCallServerSpeaksVersion18) {
  send(packet(0x21, 0, ++peer_seq_, link_message(29, {})));  // unreliable link message
  ASSERT_EQ(delivered().size(), 1u);
  ASSERT_EQ(link_send_to_slot(0, 29, 0, nullptr), 0);
  Rx rx;
  ASSERT_TRUE(receive(&rx));
  EXPECT_EQ(rx.h.flags, kPktReliable | kPktShortAuth);
  EXPECT_TRUE(rx.checks_out());
}

TEST_F(Stack, UnacknowledgedPacketIsResentOnScheduleThenDropped) {
  ASSERT_EQ(link_send_to_slot(0, 29, 0, nullptr), 0);
  Rx first;
  ASSERT_TRUE(receive(&first));
  // Resends 200, 360, 530 and 710 ms after the first sending; given up at 900. The time
  // of day jumps back and forth meanwhile, as when the call server sets the clock.
  timeval now{};
  board().get_time_of_day(&now);
  const int64_t jumps[] = {-3600, 7200, -86400, 3600};
  uint64_t at = 0;
  int i = 0;
  for (uint64_t due : {200u, 360u, 530u, 710u}) {
    timeval t = now;
    t.tv_sec += jumps[i++];
    board().set_time_of_day(&t);
    advance(due - 1 - at);
    EXPECT_TRUE(silent()) << "early before " << due;
    advance(1);
    at = due;
    Rx again;
    ASSERT_TRUE(receive(&again)) << "resend at " << due;
    EXPECT_EQ(again.data, first.data);  // the same packet, the same sequence
  }
  board().set_time_of_day(&now);
  advance(900 - at);
  EXPECT_TRUE(silent());
  advance(5000);
  EXPECT_TRUE(silent());
}

TEST_F(Stack, OneReliablePacketPerDestinationAtATime) {
  ASSERT_EQ(link_send_to_slot(0, 29, 0, nullptr), 0);  // seq 1
  ASSERT_EQ(link_send_to_slot(0, 39, 0, nullptr), 0);  // seq 2, same destination
  other_ = bound_socket("10.10.10.3", 5588);
  ASSERT_EQ(link_send_message(0, 39, 0, nullptr, "10.10.10.3"), 0);  // seq 3, another one
  Rx a, c;
  ASSERT_TRUE(receive(&a));
  EXPECT_EQ(a.h.seq, 1);
  ASSERT_TRUE(receive(other_, &c));
  EXPECT_EQ(c.h.seq, 3);  // not held back by the first destination
  EXPECT_TRUE(silent());
  // The first one's resend does not let the second out.
  advance(200);
  Rx resend;
  ASSERT_TRUE(receive(&resend));
  EXPECT_EQ(resend.h.seq, 1);
  EXPECT_TRUE(silent());
  // Its acknowledgement does, at once.
  ack(resend);
  Rx b;
  ASSERT_TRUE(receive(&b));
  EXPECT_EQ(b.h.seq, 2);
  EXPECT_EQ(b.payload()[6], 39);
  EXPECT_TRUE(silent());
  // The second runs its own schedule from there: resent 160 ms later.
  advance(159);
  EXPECT_TRUE(silent());
  advance(1);
  Rx b2;
  ASSERT_TRUE(receive(&b2));
  EXPECT_EQ(b2.h.seq, 2);
}

TEST_F(Stack, WaitingPacketGoesWhenTheFirstIsGivenUp) {
  ASSERT_EQ(link_send_to_slot(0, 29, 0, nullptr), 0);
  ASSERT_EQ(link_send_to_slot(0, 39, 0, nullptr), 0);
  std::vector<uint16_t> seqs;
  Rx rx;
  while (receive(&rx, 150)) seqs.push_back(rx.h.seq);
  for (uint64_t step : {200u, 160u, 170u, 180u, 190u}) {
    advance(step);
    while (receive(&rx, 150)) seqs.push_back(rx.h.seq);
  }
  EXPECT_EQ(seqs, (std::vector<uint16_t>{1, 1, 1, 1, 1, 2}));
}

TEST_F(Stack, NegativeAcknowledgementBringsTheResendAtOnce) {
  ASSERT_EQ(link_send_to_slot(0, 29, 0, nullptr), 0);
  Rx rx;
  ASSERT_TRUE(receive(&rx));
  ack(rx, false);
  Rx again;
  ASSERT_TRUE(receive(&again));  // without the clock moving
  EXPECT_EQ(again.h.seq, rx.h.seq);
  ack(again);
  advance(5000);
  EXPECT_TRUE(silent());
}

// An acknowledgement that comes while the board is still sending the packet it names
// (one that guessed the next sequence) waits until the sending is over: the packet is
// not released beneath the send path. The sending goes through the raw sender here
// (direct sending to the call server's MAC), where the test holds it.
int g_peer_fd = -1;
std::atomic<int> g_raw_sends{0};
std::atomic<bool> g_released_while_sending{false};
std::atomic<bool> g_sending_over{false};
std::atomic<uint32_t> g_held_ticket{0};
// The held packet still entered in the store (asked under the store's lock).
bool held_packet_entered() {
  uint32_t address;
  return ptPktStoreDestination(g_held_ticket, &address);
}
int hold_sending(int, int, const void* buffer, size_t, int, const sockaddr*, socklen_t, const uint8_t*) {
  const auto* sent = static_cast<const uint8_t*>(buffer);
  const auto* entry = reinterpret_cast<const ptTxPacket*>(sent) - 1;
  if (g_raw_sends++ > 0) return 0;
  g_held_ticket = entry->ticket;  // the send path holds the transmit lock: the entry stays
  Bytes ack = packet(0x12, kPktAck, 7, {}, get_be16(sent + kPktSeqAt));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5588);
  to.sin_addr.s_addr = inet_addr(kBoardIp);
  sendto(g_peer_fd, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  for (int i = 0; i < 30 && __atomic_load_n(&entry->held, __ATOMIC_RELAXED); ++i) usleep(5000);
  g_released_while_sending = __atomic_load_n(&entry->held, __ATOMIC_RELAXED) == 0;
  g_sending_over = true;
  return 0;
}

TEST_F(Stack, AcknowledgementWaitsForTheSendingOfItsPacket) {
  g_peer_fd = peer_;
  str_durp_macaddr.set(AddressText::of("020000000002"));
  set_durp_mac_from_text();
  ptPktSetRawSender(hold_sending);
  ASSERT_EQ(link_send_to_slot(0, 29, 0, nullptr), 0);
  for (int i = 0; i < 400 && !g_sending_over; ++i) usleep(5000);
  ASSERT_TRUE(g_sending_over);
  EXPECT_FALSE(g_released_while_sending);
  // Once the sending is over the acknowledgement is taken: no resend follows.
  for (int i = 0; i < 400 && held_packet_entered(); ++i) usleep(5000);
  EXPECT_FALSE(held_packet_entered());
  advance(1000);
  usleep(150000);
  EXPECT_EQ(g_raw_sends, 1);
  ptPktSetRawSender(nullptr);
  str_durp_macaddr.set(AddressText{});
}

TEST_F(Stack, RegistrationWithoutAddressGoesToTheGroup) {
  int group = bound_socket("0.0.0.0", 6254);
  ip_mreq m{};
  m.imr_multiaddr.s_addr = inet_addr("239.20.19.50");
  m.imr_interface.s_addr = inet_addr(kPeerIp);
  ASSERT_EQ(setsockopt(group, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
  uint32_t unassigned;
  std::memcpy(&unassigned, kLinkSlotUnassigned, 4);
  ASSERT_EQ(link_send_message(unassigned, 31, 0, nullptr, nullptr), 0);
  Rx rx;
  ASSERT_TRUE(receive(group, &rx));
  EXPECT_EQ(rx.h.cls, 0x22);
  EXPECT_EQ(rx.h.flags, kPktGroup);
  EXPECT_TRUE(rx.checks_out());
  EXPECT_EQ(rx.payload()[6], 31);
  close(group);
}

TEST_F(Stack, ReceivedPacketsReachTheApplicationByClass) {
  const Bytes msg = link_message(66, {1, 2, 3});
  struct Case {
    const char* what;
    uint8_t cls, flags, node;
    Bytes payload;
    bool delivered;
    uint8_t type;
    uint32_t id;
  } cases[] = {
      {"link message", 0x21, kPktReliable, kNodeCallServer, msg, true, 4, 2},
      {"link message, unreliable", 0x21, 0, kNodeCallServer, msg, true, 4, 2},
      {"node bit 7 ignored", 0x21, 0, kNodeCallServer | 0x80, msg, true, 4, 2},
      {"link message of another node", 0x21, 0, 0x25, msg, false, 0, 0},
      {"class 2/2", 0x22, 0, kNodeCallServer, msg, false, 0, 0},
      {"class 2/3", 0x23, 0, kNodeCallServer, msg, true, 6, 2},
      {"class 2/4", 0x24, 0, kNodeCallServer, msg, true, 7, 2},
      {"class 2/5", 0x25, 0, kNodeCallServer, msg, false, 0, 0},
      {"class 3 from the call server", 0x32, kPktShortAuth, kNodeCallServer, msg, false, 0, 0},
      {"class 3/2 from another node", 0x32, kPktShortAuth, kNodeBoard, msg, true, 1, 14},
      {"class 3/4 from another node", 0x34, kPktShortAuth, kNodeBoard, msg, true, 3, 30},
      {"class 0", 0x01, 0, kNodeCallServer, msg, false, 0, 0},
      {"class 4", 0x41, 0, kNodeCallServer, msg, false, 0, 0},
      {"class 6", 0x61, 0, kNodeCallServer, msg, false, 0, 0},
      {"echo answer", 0x54, kPktEchoAns, kNodeCallServer, {9, 9}, true, 3, 26},
      {"discovery message outside remote mode", 0x53, kPktElements, kNodeCallServer, {1, 1}, false, 0, 0},
      {"element body without kind", 0x53, kPktElements, kNodeCallServer, {}, false, 0, 0},
  };
  for (const auto& c : cases) {
    Bytes p = packet(c.cls, c.flags, ++peer_seq_, c.payload, kPktNoAck, c.node);
    if (ptPktClass(c.cls) == 3) {  // class 3 is keyed by its class value
      put_be16(p.data() + kPktAuthAt, ptPacketAuthCode(p.data(), p.size(), kAuthKeyClass3, false));
    }
    if (ptPktClass(c.cls) == 4) {
      put_be16(p.data() + kPktAuthAt, ptPacketAuthCode(p.data(), p.size(), kAuthKeyClass4, true));
    }
    send(p);
    auto got = delivered();
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u) << c.what;
    if (c.delivered) {
      EXPECT_EQ(got[0].type, c.type) << c.what;
      EXPECT_EQ(got[0].id, c.id) << c.what;
      EXPECT_EQ(got[0].block, c.payload) << c.what;
    }
  }
}

TEST_F(Stack, BundleBecomesOneMessageEach) {
  Bytes inner;
  for (uint8_t i = 0; i < 5; ++i) {
    Bytes m = link_message(160, {i});
    inner.insert(inner.end(), m.begin(), m.end());
  }
  send(packet(0x21, kPktReliable, ++peer_seq_, link_message(28, inner)));
  auto got = delivered();
  ASSERT_EQ(got.size(), 5u);
  for (uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].type, 4);
    EXPECT_EQ(got[i].block, link_message(160, {i}));
  }
  // A bundle that says it holds more than 1006 bytes yields none.
  Bytes big = link_message(28, inner);
  put_be16(big.data() + kLmLength, 1000);
  send(packet(0x21, 0, ++peer_seq_, big));
  EXPECT_TRUE(delivered().empty());
}

TEST_F(Stack, RepeatIsAcknowledgedAgainButDeliveredOnce) {
  Bytes p = packet(0x21, kPktReliable, ++peer_seq_, link_message(66, {7}));
  for (int i = 0; i < 2; ++i) {
    send(p);
    Rx rx;
    ASSERT_TRUE(receive(&rx));
    EXPECT_EQ(rx.h.cls, 0x12);
    EXPECT_EQ(rx.h.flags, kPktAck);
    EXPECT_EQ(rx.h.ack, peer_seq_);
    EXPECT_TRUE(rx.checks_out());
  }
  EXPECT_EQ(delivered().size(), 1u);
  // More than 2999 ms later the same packet is new again.
  advance(3000);
  send(p);
  Rx rx;
  ASSERT_TRUE(receive(&rx));
  EXPECT_EQ(delivered().size(), 1u);
}

}  // namespace
