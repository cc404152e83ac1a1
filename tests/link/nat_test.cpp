// NAT discovery and node registration with the stack's real threads and sockets in
// remote mode, in the test's own network namespace: the board at 10.10.10.246, the
// call server at 10.10.10.2, another node at 10.10.10.3 (all on loopback). The stack's
// timers run on a clock the test drives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "link/control/link_handlers.h"
#include "link/control/link_msg.h"
#include "link/control/link_state.h"
#include "link/stack/ptauth.h"
#include "link/stack/ptnat.h"
#include "link/stack/ptopt.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptreg.h"
#include "link/stack/ptstack.h"
#include "link/stack/ptwire.h"
#include "platform/seam.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::atomic<uint64_t> g_now_ns{1000000000000ull};
uint64_t test_clock() { return g_now_ns; }

constexpr const char* kBoardIp = "10.10.10.246";
constexpr const char* kPeerIp = "10.10.10.2";
constexpr const char* kOtherIp = "10.10.10.3";
const uint8_t kBoardMac[6] = {2, 0, 0, 0, 0, 0x46};
const uint8_t kPeerMac[6] = {2, 0, 0, 0, 0, 0x02};

uint32_t host_ip(const char* text) { return ntohl(inet_addr(text)); }

Bytes addr_tlv(uint8_t tag, uint32_t ip, uint16_t port) {
  Bytes e(10);
  ptPutAddrTlv(e.data(), tag, ip, port);
  return e;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A packet of `cls` from the node at `from`, keyed as that node keys it.
Bytes packet(uint8_t cls, uint8_t flags, uint16_t seq, const Bytes& payload, const char* from,
             uint16_t ack = kPktNoAck) {
  Bytes p(kPktHeader + payload.size());
  PtPktHeader h{kPktVersion, kNodeCallServer, cls, flags, static_cast<uint16_t>(payload.size()), seq, ack, 0, 0};
  ptPktHeaderEncode(p.data(), h);
  std::copy(payload.begin(), payload.end(), p.begin() + kPktHeader);
  put_be16(p.data() + kPktChecksumAt, ptPacketChecksum(p.data(), p.size()));
  put_be16(p.data() + kPktAuthAt, ptPacketAuthCode(p.data(), p.size(), host_ip(from), true));
  return p;
}

class Remote : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.10.10.246/32 dev lo && "
                          "ip addr add 10.10.10.2/32 dev lo && ip addr add 10.10.10.3/32 dev lo && "
                          "ip route add 224.0.0.0/4 dev lo"),
              0);
    saved_ = board_ops_mutable();
    board_ops_mutable().mono_ns = test_clock;
    g_local_ip = inet_addr(kBoardIp);
    PtStackConfig config{kStackRemoteMode, host_ip(kBoardIp), {}, nullptr, nullptr};
    std::memcpy(config.local_mac, kBoardMac, 6);
    ASSERT_EQ(ptLinkProtInitialize(config), 0);
    g_app_main_q = ptMsgQOpen(APP_MAIN, kQueueReaderNb, 0);
    ASSERT_GE(g_app_main_q, 0);
    peer_ = bound(kPeerIp);
    other_ = bound(kOtherIp);
  }
  void TearDown() override {
    ptLinkProtShutdown();
    board_ops_mutable() = saved_;
    close(peer_);
    close(other_);
  }

  static int bound(const char* ip) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5588);
    a.sin_addr.s_addr = inet_addr(ip);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  static void send_to_board(int fd, const Bytes& p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5588);
    to.sin_addr.s_addr = inet_addr(kBoardIp);
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The board's next packet at `fd` that passes `want`, within a second.
  template <class Want>
  static bool next(int fd, Bytes* out, Want want) {
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = 0; i < 5; ++i) {
      uint8_t buf[2048];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < static_cast<ssize_t>(kPktHeader)) continue;
      out->assign(buf, buf + n);
      if (want(*out)) return true;
      --i;  // another packet: keep looking
    }
    return false;
  }
  static bool is_ack_of(const Bytes& p, uint16_t seq) { return p[kPktClassAt] == 0x12 && get_be16(&p[kPktAckAt]) == seq; }
  static bool is_binding_request(const Bytes& p) {
    return p[kPktClassAt] == 0x53 && p.size() >= kPktHeader + 2 && p[kPktHeader] == 1 && p[kPktHeader + 1] == 1;
  }
  // Sends a reliable packet and waits for its acknowledgement: then the receive thread
  // has handled it (it handles one socket's datagrams in order, each whole).
  void handled(int fd, uint8_t cls, const Bytes& payload, const char* from) {
    uint16_t seq = ++seq_;
    send_to_board(fd, packet(cls, kPktElements | kPktReliable, seq, payload, from));
    Bytes ack;
    ASSERT_TRUE(next(fd, &ack, [&](const Bytes& p) { return is_ack_of(p, seq); }));
    // The handling follows the acknowledgement on the same thread: a second packet
    // behind it, acknowledged in turn, shows it done.
    uint16_t marker = ++seq_;
    send_to_board(fd, packet(0x21, kPktReliable, marker, Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0, 2, 166, 0, 0}, from));
    ASSERT_TRUE(next(fd, &ack, [&](const Bytes& p) { return is_ack_of(p, marker); }));
  }
  void start_and_take_request() {
    ASSERT_EQ(ptNatDiscoveryStart(0, host_ip(kPeerIp), 5588), 0);
    Bytes req;
    ASSERT_TRUE(next(peer_, &req, is_binding_request));
    request_seq_ = get_be16(&req[kPktSeqAt]);
    send_to_board(peer_, packet(0x12, kPktAck, ++seq_, {}, kPeerIp, request_seq_));
  }
  Bytes response(const char* from, uint32_t mapped) {
    return cat({{1, 2}, addr_tlv(1, host_ip(from), 5588), addr_tlv(2, mapped, 40000), addr_tlv(129, mapped, 40000),
                addr_tlv(130, 0, 6254)});
  }
  static void advance(uint64_t ms) { g_now_ns += ms * 1000000ull; }
  static bool eventually(uint32_t want) {
    for (int i = 0; i < 100; ++i) {
      if (ptNatGetState() == want) return true;
      usleep(5000);
    }
    return false;
  }

  BoardOps saved_{};
  int peer_ = -1, other_ = -1;
  uint16_t seq_ = 300;
  uint16_t request_seq_ = 0;
};

TEST_F(Remote, StartIsRefusedWhileRunningAndOutsideRemoteMode) {
  EXPECT_EQ(ptNatGetState(), kNatIdle);
  start_and_take_request();
  EXPECT_EQ(ptNatGetState(), kNatRunning);
  EXPECT_EQ(ptNatDiscoveryStart(0, host_ip(kPeerIp), 5588), -1);
  EXPECT_EQ(ptNatDiscoveryStart(3, host_ip(kPeerIp), 5588), -1);
  ptSetRemoteModeState(0);
  EXPECT_EQ(ptNatGetState(), kNatOff);
  EXPECT_EQ(ptNatDiscoveryStart(0, host_ip(kPeerIp), 5588), -1);
  uint32_t ip = 1;
  uint16_t port = 1;
  EXPECT_EQ(ptNatGetMappedAddr(&ip, &port), -1);
  ptSetRemoteModeState(1);
  EXPECT_EQ(ptNatGetState(), kNatIdle);
}

// Another sender's response, naming itself in element 1 so that it passes the checks,
// neither stops the timer nor sets the mapped address; the call server's does.
TEST_F(Remote, AnswerOfAnotherSenderCountsForNothingWhileDiscoveryRuns) {
  start_and_take_request();
  handled(other_, 0x54, response(kOtherIp, host_ip("192.0.2.99")), kOtherIp);
  uint8_t error[] = {1, 3};
  handled(other_, 0x54, cat({Bytes(error, error + 2), addr_tlv(1, host_ip(kOtherIp), 5588),
                             addr_tlv(2, host_ip(kBoardIp), 5588), {132, 2, 0, 4}}),
          kOtherIp);
  EXPECT_EQ(ptNatGetState(), kNatRunning);
  EXPECT_EQ(ptNatGetMappedIp(), 0u);
  // Its timer still runs: the request fails at 4000 ms.
  advance(3999);
  usleep(100000);
  EXPECT_EQ(ptNatGetState(), kNatRunning);
  advance(1);
  EXPECT_TRUE(eventually(kNatFailed));
  EXPECT_EQ(ptNatGetStageState(0), kNatStageNoAnswer);

  start_and_take_request();
  handled(peer_, 0x54, response(kPeerIp, host_ip("192.0.2.77")), kPeerIp);
  EXPECT_EQ(ptNatGetState(), kNatDone);
  uint32_t ip = 0;
  uint16_t port = 0;
  EXPECT_EQ(ptNatGetMappedAddr(&ip, &port), 0);
  EXPECT_EQ(ip, host_ip("192.0.2.77"));
  EXPECT_EQ(port, 40000);
  EXPECT_EQ(ptNatGetMappedIp(), host_ip("192.0.2.77"));
  EXPECT_EQ(ptNatServerMapped(), 0);
  // Done: the timer was stopped by the answer.
  advance(10000);
  usleep(100000);
  EXPECT_EQ(ptNatGetState(), kNatDone);
}

TEST_F(Remote, FailureAfterSuccessClearsTheMappedAddress) {
  start_and_take_request();
  handled(peer_, 0x54, response(kPeerIp, host_ip("192.0.2.77")), kPeerIp);
  ASSERT_EQ(ptNatGetState(), kNatDone);
  start_and_take_request();  // again from done
  handled(peer_, 0x54, cat({{1, 3}, addr_tlv(1, host_ip(kPeerIp), 5588), addr_tlv(2, host_ip(kBoardIp), 5588),
                            {132, 2, 0, 4}}),
          kPeerIp);
  EXPECT_EQ(ptNatGetState(), kNatFailed);
  EXPECT_EQ(ptNatGetErrorCode(), 4);
  EXPECT_EQ(ptNatGetStageState(0), kNatStageError);
  uint32_t ip = 1;
  uint16_t port = 1;
  EXPECT_EQ(ptNatGetMappedAddr(&ip, &port), 0);
  EXPECT_EQ(ip, 0u);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(ptNatGetMappedIp(), 0u);
}

// The discovery state is read by the main thread while the receive thread answers:
// under ThreadSanitizer this shows the one lock at work.
TEST_F(Remote, GettersRaceTheAnswers) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    uint32_t ip;
    uint16_t port;
    while (!stop) {
      ptNatGetState();
      ptNatGetMappedAddr(&ip, &port);
      ptNatServerMapped();
    }
  });
  for (int i = 0; i < 5; ++i) {
    start_and_take_request();
    handled(peer_, 0x54, response(kPeerIp, host_ip("192.0.2.77") + i), kPeerIp);
    EXPECT_EQ(ptNatGetMappedIp(), host_ip("192.0.2.77") + i);
  }
  stop = true;
  reader.join();
}

// Handlers that count what reaches them: the registration answer must reach none.
std::atomic<int> g_handled{0};
void count_handler(const LinkRxMsg&) { ++g_handled; }
const LinkHandlers kCounting{count_handler, count_handler, count_handler, count_handler,
                             count_handler, count_handler, count_handler, count_handler,
                             count_handler, count_handler, count_handler};

Bytes registration_answer(uint8_t code, const uint8_t* target_mac) {
  uint8_t body[64];
  size_t n = ptBuildRegisterMsg(body, 0, code, 7, ptGetVersionWord(), target_mac, host_ip(kBoardIp), 1);
  return Bytes(body, body + n);
}

TEST_F(Remote, RegistrationAnswerForTheBoardReachesTheApplicationOnly) {
  // ptBuildRegisterMsg names this board as sender; the peer sends it as its own.
  const struct {
    uint8_t flags;
    const uint8_t* mac;
    uint32_t id;  // 0: not handed on
  } cases[] = {
      {kPktElements | kPktReliable, kBoardMac, 28},
      {kPktElements | kPktReliable | kPktGroup, kBoardMac, 29},
      {kPktElements | kPktReliable, kPeerMac, 0},  // for another board
  };
  g_link_handlers.install(&kCounting);
  for (const auto& c : cases) {
    Bytes body = registration_answer(36, c.mac);
    uint16_t seq = ++seq_;
    send_to_board(peer_, packet(0x54, c.flags, seq, body, kPeerIp));
    Bytes ack;
    ASSERT_TRUE(next(peer_, &ack, [&](const Bytes& p) { return is_ack_of(p, seq); }));
    uint8_t msg[1024];
    int n = -1;
    for (int i = 0; i < 100 && (n = ptMsgQReceive(g_app_main_q, msg, sizeof msg)) <= 0; ++i) usleep(2000);
    if (c.id == 0) {
      EXPECT_LE(n, 0);
      continue;
    }
    ASSERT_GT(n, 0);
    uint32_t id, source;
    const uint8_t* block;
    uint16_t size;
    ASSERT_EQ(ptMsgGetIdWordBlockPtr(msg, &id, &source, &block, &size), 0);
    EXPECT_EQ(msg[1], 3);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(source, host_ip(kPeerIp));
    EXPECT_EQ(Bytes(block, block + size), body);
    link_receive(msg, static_cast<size_t>(n));
  }
  g_link_handlers.install(nullptr);
  EXPECT_EQ(g_handled, 0);
}

}  // namespace
