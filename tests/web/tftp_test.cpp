// The TFTP client against a lock-step peer on loopback that acts at each 10 ms poll of
// the client, on a driven clock: the read request, blocks with their CRC, the last
// block, losses brought back by the resends at 7.5, 15 and 22.5 s, the failure at 30 s,
// damaged, duplicate and foreign packets, error packets and the block number's wrap.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/ports.h"
#include "web/web.h"
#include "web/web_rom.h"
#include "tests/web/fw_rig.h"
#include "web/web_opt.h"
#include "web/web_tftp.h"

namespace {

using namespace fwrig;
using Bytes = std::string;

int udp_at(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip << ":" << port;
  return fd;
}

uint32_t crc_of(const Bytes& d) {
  return _TftpCrc32(0, reinterpret_cast<const uint8_t*>(d.data()), d.size());
}

Bytes be16(uint16_t v) { return Bytes{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
Bytes be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v)); }

struct Got {
  uint64_t ms;
  bool on_request_port;
  Bytes data;
};

// The server: read requests on 127.0.0.1:69, data from a port of its own; one block
// sent per acknowledgement, with faults chosen by block number.
struct Peer {
  int req = udp_at("127.0.0.1", kTftpServerPort);
  int data = udp_at("127.0.0.1", 0);
  int other_port = udp_at("127.0.0.1", 0);  // a wrong TID
  int other_addr = udp_at("127.0.0.2", 0);  // a wrong address
  Bytes file;
  sockaddr_in board{};
  std::vector<Got> got;
  int ignore_requests = 0;          // requests left unanswered first
  std::set<uint32_t> lose;          // blocks not sent the first time they are due
  std::set<uint32_t> bad_crc;       // blocks sent first with a wrong CRC
  std::set<uint32_t> dup;           // blocks sent twice
  std::set<uint32_t> foreign;       // blocks sent first from a wrong port and address
  Bytes error;                      // answer to the request, when set
  bool silent = false;
  std::map<uint32_t, int> sent;
  uint32_t last = 0;                // the highest block sent
  uint32_t pending_dup = 0;         // sent again once its acknowledgement comes

  ~Peer() {
    for (int fd : {req, data, other_port, other_addr}) close(fd);
  }
  size_t blocks() const { return file.size() / kTftpBlock + 1; }
  Bytes block_packet(uint32_t n, bool good = true) const {
    Bytes d = file.substr(std::min(file.size(), (n - 1) * kTftpBlock), kTftpBlock);
    return be16(3) + be16(static_cast<uint16_t>(n)) + be32(crc_of(d) ^ (good ? 0u : 1u)) + d;
  }
  void to_board(int fd, const Bytes& p) {
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&board), sizeof board);
  }
  void send_block(uint32_t n) {
    if (n > blocks()) return;
    last = n;
    int times = sent[n]++;
    if (times == 0 && lose.count(n)) return;
    if (times == 0 && foreign.count(n)) {
      // Before the first block only the address counts, then the port as well.
      to_board(n == 1 ? other_addr : other_port, block_packet(n, n != 3));
      return to_board(data, block_packet(n));
    }
    if (times == 0 && bad_crc.count(n)) return to_board(data, block_packet(n, false));
    to_board(data, block_packet(n));
    if (times == 0 && dup.count(n)) pending_dup = n;
  }
  void read(int fd, bool on_req) {
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    for (ssize_t n; (n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl)) > 0; fl = sizeof from) {
      board = from;
      Bytes p(buf, static_cast<size_t>(n));
      got.push_back({DrivenClock::ms(), on_req, p});
      if (silent) continue;
      uint16_t op = get_be16(reinterpret_cast<const uint8_t*>(p.data()));
      if (op == 1) {
        if (ignore_requests > 0) {
          --ignore_requests;
        } else if (!error.empty()) {
          to_board(data, error);
        } else {
          last = 0;
          send_block(1);
        }
      } else if (op == 4 && p.size() == 4) {
        // The block after the one acknowledged: the last sent, or (a repeated
        // acknowledgement) the one before it; block numbers wrap after 65535.
        uint16_t acked = get_be16(reinterpret_cast<const uint8_t*>(p.data()) + 2);
        if (pending_dup != 0 && acked == static_cast<uint16_t>(pending_dup)) {
          // The block once more, as a server whose acknowledgement crossed its resend.
          to_board(data, block_packet(pending_dup));
          pending_dup = 0;
          continue;
        }
        uint32_t after = static_cast<uint16_t>(last) == acked ? last : last - 1;
        send_block(after + 1);
      }
    }
  }
  void step() {
    read(req, true);
    read(data, false);
  }
  // The packets of one opcode that reached the peer.
  std::vector<Got> of(uint16_t op) const {
    std::vector<Got> out;
    for (const Got& g : got)
      if (g.data.size() >= 2 && get_be16(reinterpret_cast<const uint8_t*>(g.data.data())) == op) out.push_back(g);
    return out;
  }
};

Bytes pattern(size_t n, int seed = 0) {
  Bytes d(n, '\0');
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>((i * 7 + i / 509 + static_cast<size_t>(seed)) & 0xFF);
  return d;
}

class Tftp : public ::testing::Test {
 protected:
  void SetUp() override {
    port_OutInit();
    port_OutOpen(0, 0, 1 << 16, 0);
    DrivenClock::on_wait() = [this] { peer.step(); };
  }
  void TearDown() override { port_OutClose(0); }
  // Reads the whole file with the CRC client; the bytes, and the context's last state.
  Bytes read_all(int* state = nullptr, int* error = nullptr) {
    TftpContext* c = TftpOpen(htonl(INADDR_LOOPBACK), "47K");
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return "";
    Bytes out;
    uint8_t buf[kTftpReadMax];
    for (int n; (n = TftpReadWithCRC(c, buf, sizeof buf)) > 0;) out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    int st = TftpStatus(c, error);
    if (state != nullptr) *state = st;
    TftpClose(c);
    peer.step();  // what was sent last
    return out;
  }
  DrivenClock clock;
  Peer peer;
};

TEST(TftpCrc, IsTheUnreflectedCrc32WithoutInversion) {
  const char* check = "123456789";
  EXPECT_EQ(_TftpCrc32(0, reinterpret_cast<const uint8_t*>(check), 9), 0x89A1897Fu);
  // Continued from a value, as the client feeds it.
  uint32_t part = _TftpCrc32(0, reinterpret_cast<const uint8_t*>(check), 4);
  EXPECT_EQ(_TftpCrc32(part, reinterpret_cast<const uint8_t*>(check) + 4, 5), 0x89A1897Fu);
}

TEST_F(Tftp, ReadsAFileBlockByBlockFromTheServersNewPort) {
  peer.file = pattern(3 * 512 + 100);
  int state = 0;
  EXPECT_EQ(read_all(&state), peer.file);
  EXPECT_EQ(state, kTftpLastBlock);
  auto reqs = peer.of(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].on_request_port);
  EXPECT_EQ(reqs[0].data, Bytes("\0\x01" "47K\0octet\0", 12));
  std::vector<Bytes> acks;
  for (const Got& g : peer.of(4)) {
    EXPECT_FALSE(g.on_request_port);  // acknowledgements go to the port the data came from
    acks.push_back(g.data);
  }
  EXPECT_EQ(acks, (std::vector<Bytes>{be16(4) + be16(1), be16(4) + be16(2), be16(4) + be16(3), be16(4) + be16(4)}));
  std::string t = traces();
  EXPECT_NE(t.find("Tftp - received block 1\r\n"), std::string::npos);
  EXPECT_NE(t.find("Tftp - received last block\r\n"), std::string::npos);
}

TEST_F(Tftp, AFileOfWholeBlocksEndsWithAnEmptyBlock) {
  peer.file = pattern(2 * 512);
  int state = 0;
  EXPECT_EQ(read_all(&state), peer.file);
  EXPECT_EQ(state, kTftpLastBlock);
  auto data_acks = peer.of(4);
  ASSERT_EQ(data_acks.size(), 3u);
  EXPECT_EQ(data_acks.back().data, be16(4) + be16(3));
  EXPECT_EQ(peer.block_packet(3).size(), 8u);
}

TEST_F(Tftp, ASilentServerGetsTheRequestAgainAt7_5_15_And22_5sAndFailsAt30s) {
  peer.silent = true;
  int state = 0, error = 0;
  EXPECT_EQ(read_all(&state, &error), "");
  EXPECT_EQ(state, kTftpError);
  EXPECT_EQ(error, kTftpErrTimeout);
  std::vector<uint64_t> at;
  for (const Got& g : peer.of(1)) at.push_back(g.ms);
  EXPECT_EQ(at, (std::vector<uint64_t>{0, 7500, 15000, 22500}));
  auto errors = peer.of(5);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].data, Bytes("\0\x05\0\0\0\0", 6));
  EXPECT_EQ(errors[0].ms, 30000u);
  EXPECT_NE(traces().find("TftpRead failed\r\n"), std::string::npos);
}

TEST_F(Tftp, LossesAreBroughtBackByTheResends) {
  peer.file = pattern(4 * 512 + 1);
  peer.ignore_requests = 1;  // the first request is lost
  peer.lose = {3};           // and the third block
  EXPECT_EQ(read_all(), peer.file);
  auto reqs = peer.of(1);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].ms, 7500u);
  // Block 2's acknowledgement goes again 7.5 s after it was first sent.
  std::vector<Got> ack2;
  for (const Got& g : peer.of(4))
    if (g.data == be16(4) + be16(2)) ack2.push_back(g);
  ASSERT_EQ(ack2.size(), 2u);
  EXPECT_EQ(ack2[1].ms - ack2[0].ms, 7500u);
}

TEST_F(Tftp, ABadCrcIsNotAcknowledgedAndTheIntactResendIsTaken) {
  peer.file = pattern(3 * 512 + 7);
  peer.bad_crc = {2};
  EXPECT_EQ(read_all(), peer.file);
  int acks_of_2 = 0, acks_of_1 = 0;
  for (const Got& g : peer.of(4)) {
    acks_of_1 += g.data == be16(4) + be16(1);
    acks_of_2 += g.data == be16(4) + be16(2);
  }
  EXPECT_EQ(acks_of_2, 1);  // only the intact block
  EXPECT_EQ(acks_of_1, 2);  // the resend that brought it
  EXPECT_NE(traces().find("Tftp - bad CRC data received #2 \r\n"), std::string::npos);
}

TEST_F(Tftp, ADuplicateIsAcknowledgedAgainAtTheNextQuietPoll) {
  peer.file = pattern(3 * 512 + 3);
  peer.dup = {1};
  EXPECT_EQ(read_all(), peer.file);
  std::vector<Bytes> acks;
  std::vector<uint64_t> at;
  for (const Got& g : peer.of(4)) {
    acks.push_back(g.data);
    at.push_back(g.ms);
  }
  // Block 1 came again while block 2 was awaited: acknowledged again at the poll after.
  EXPECT_EQ(acks, (std::vector<Bytes>{be16(4) + be16(1), be16(4) + be16(1), be16(4) + be16(2), be16(4) + be16(3),
                                      be16(4) + be16(4)}));
  ASSERT_EQ(at.size(), 5u);
  EXPECT_EQ(at[1] - at[0], 20u);
  std::string t = traces();
  EXPECT_NE(t.find("Tftp - duplicate block 1 rcvd\r\n"), std::string::npos);
  EXPECT_NE(t.find("Tftp - re-acking block 1\r\n"), std::string::npos);
}

TEST_F(Tftp, PacketsFromAnotherPortOrAddressAreIgnored) {
  peer.file = pattern(3 * 512 + 9);
  // Each block first from a wrong sender: block 1 from 127.0.0.2, blocks 2 and 3 from
  // the right address but another port once the transfer's port is known (block 3
  // even with a bad CRC, which must not be looked at), then from the server.
  peer.foreign = {1, 2, 3};
  EXPECT_EQ(read_all(), peer.file);
  std::vector<Bytes> acks;
  for (const Got& g : peer.of(4)) acks.push_back(g.data);
  EXPECT_EQ(acks, (std::vector<Bytes>{be16(4) + be16(1), be16(4) + be16(2), be16(4) + be16(3), be16(4) + be16(4)}));
  std::string t = traces();
  EXPECT_NE(t.find("Tftp - packet from 127.0.0.2:"), std::string::npos);
  EXPECT_NE(t.find("Tftp - packet from 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(t.find("bad CRC"), std::string::npos);
}

TEST_F(Tftp, AnErrorPacketEndsTheTransferWithItsCode) {
  peer.error = be16(5) + be16(1) + Bytes("File not found\0", 15);
  int state = 0, error = 0;
  EXPECT_EQ(read_all(&state, &error), "");
  EXPECT_EQ(state, kTftpError);
  EXPECT_EQ(error, 1);
  EXPECT_NE(traces().find("Tftp - file not found\r\n"), std::string::npos);
}

TEST_F(Tftp, TheBlockNumberWrapsFrom65535To0) {
  peer.file = pattern(65537u * 512u + 20u, 5);
  TftpContext* c = TftpOpen(htonl(INADDR_LOOPBACK), "47K");
  ASSERT_NE(c, nullptr);
  uint8_t buf[kTftpReadMax];
  size_t at = 0;
  bool same = true;
  for (int n; (n = TftpReadWithCRC(c, buf, sizeof buf)) > 0; at += static_cast<size_t>(n)) {
    same = same && std::memcmp(buf, peer.file.data() + at, static_cast<size_t>(n)) == 0;
    if ((at / 512) % 4096 == 0) traces();  // keep the trace port from filling
  }
  EXPECT_EQ(at, peer.file.size());
  EXPECT_TRUE(same);
  EXPECT_EQ(TftpStatus(c, nullptr), kTftpLastBlock);
  TftpClose(c);
  peer.step();
  auto acks = peer.of(4);
  ASSERT_GE(acks.size(), 3u);
  EXPECT_EQ(acks[65534].data, be16(4) + be16(65535));
  EXPECT_EQ(acks[65535].data, be16(4) + be16(0));
  EXPECT_EQ(acks.back().data, be16(4) + be16(2));
}

TEST_F(Tftp, AnAcceptedImageIsAnnouncedFiveTimes10msApart) {
  peer.file = pattern(10);
  TftpContext* c = TftpOpen(htonl(INADDR_LOOPBACK), "47K");
  ASSERT_NE(c, nullptr);
  uint8_t buf[kTftpReadMax];
  EXPECT_EQ(TftpReadWithCRC(c, buf, sizeof buf), 10);
  EXPECT_EQ(TftpReadWithCRC(c, buf, sizeof buf), 0);
  peer.step();
  peer.got.clear();
  uint64_t start = DrivenClock::ms();
  TftpUpgradeOK(c);
  TftpClose(c);
  peer.step();
  auto sent = peer.of(4);
  ASSERT_EQ(sent.size(), 5u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].data, Bytes("\0\x04\0\0\xFF\xFF", 6));
    EXPECT_EQ(sent[i].ms, start + 10 * i);
    EXPECT_FALSE(sent[i].on_request_port);
  }
}

TEST_F(Tftp, OpenRefusesBadNamesAndAddresses) {
  EXPECT_EQ(TftpOpen(htonl(INADDR_LOOPBACK), ""), nullptr);
  EXPECT_EQ(TftpOpen(htonl(INADDR_LOOPBACK), nullptr), nullptr);
  EXPECT_EQ(TftpOpen(htonl(INADDR_LOOPBACK), std::string(64, 'a').c_str()), nullptr);
  EXPECT_EQ(TftpOpen(0, "47K"), nullptr);
  EXPECT_EQ(TftpOpen(0xFFFFFFFFu, "47K"), nullptr);
  TftpContext* c = TftpOpen(htonl(INADDR_LOOPBACK), std::string(63, 'a').c_str());
  ASSERT_NE(c, nullptr);
  uint8_t small[1500];
  EXPECT_EQ(TftpReadWithCRC(c, small, sizeof small), 0);  // the buffer must exceed 1500 bytes
  TftpClose(c);
  EXPECT_EQ(peer.of(1).size(), 0u);  // not yet read by the peer
  peer.step();
  ASSERT_EQ(peer.of(1).size(), 1u);
  EXPECT_EQ(peer.of(1)[0].data.size(), 2u + 63 + 1 + 6);
}

// The download thread's attempts, without its restart.
class TftpDownload : public Tftp {
 protected:
  void SetUp() override {
    Tftp::SetUp();
    ConfigInit();
    ConfigSetParam("UPGRADE", "YES");
    ConfigSetParam("UPGR_MODE", "FIXED");
    ConfigSetParam("UPGR_SERV", "127.0.0.1");
    ConfigSetParam("UPGR_FILENAME", "47K_test");
    g_bRevisionMismatch = 0;
  }
  static std::string key(const char* name) {
    char v[128] = {};
    return ConfigGetParam(name, v, sizeof v) == kConfigOk ? v : "<none>";
  }
};

TEST_F(TftpDownload, TenFailedAttempts30sApartEndTheThreadWithoutARestart) {
  peer.silent = true;
  EXPECT_EQ(tftp_download_run(), 0);
  std::vector<uint64_t> first;
  for (const Got& g : peer.of(1)) {
    EXPECT_EQ(g.data, Bytes("\0\x01" "47K_test\0octet\0", 17));
    if (first.empty() || g.ms - first.back() > 30000) first.push_back(g.ms);
  }
  ASSERT_EQ(first.size(), 10u);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], 60000u * i) << i;
  EXPECT_EQ(g_bDownloading, 0);
  EXPECT_EQ(key("UPGRADE"), "YES");
  EXPECT_EQ(key("UPGR_FILENAME"), "47K_test");
}

TEST_F(TftpDownload, ARevisionMismatchEndsAfterTheFirstAttempt) {
  peer.file = Bytes("KavroROM", 8) + Bytes(24, '\0');  // revision 0, no entries
  g_oBoardIssue = 3;
  EXPECT_EQ(tftp_download_run(), -2);
  g_oBoardIssue = 0;
  EXPECT_EQ(peer.of(1).size(), 1u);
  EXPECT_EQ(g_bDownloading, 0);
  EXPECT_EQ(key("UPGRADE"), "YES");
  // No image-accepted packet: only the one block's acknowledgement.
  EXPECT_EQ(peer.of(4).size(), 1u);
}

TEST_F(TftpDownload, AnImageNameThatCannotBeAFileStartsNoTransfer) {
  for (const char* name : {"../47K", "a/b", "x\ry", "0123456789012345678901234567890123456789012345678901234567890123"}) {
    ConfigSetParam("UPGR_FILENAME", name);
    EXPECT_EQ(tftp_download_run(), -1) << name;
  }
  peer.step();
  EXPECT_TRUE(peer.got.empty());
  EXPECT_EQ(g_bDownloading, 0);
}

// The plain client and a refusal against the real server of Debian's tftpd-hpa, run in
// the test's own network namespace on port 69, on the real clock.
class TftpHpa : public ::testing::Test {
 protected:
  void SetUp() override {
    port_OutInit();
    port_OutOpen(0, 0, 1 << 16, 0);
    dir_ = board_host_file("tftp-root");
    mkdir(dir_.c_str(), 0755);
    server_ = fork();
    if (server_ == 0) {
      // Any address: with loopback alone its name lookup finds no 127.0.0.1.
      execl("/usr/sbin/in.tftpd", "in.tftpd", "--foreground", "--listen", "--address", ":69", "--secure",
            dir_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once its port is taken.
    for (int i = 0; i < 200; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kTftpServerPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      close(fd);
      if (rc != 0) return;
      usleep(10000);
    }
    FAIL() << "in.tftpd did not start";
  }
  void TearDown() override {
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    port_OutClose(0);
  }
  void put(const char* name, const Bytes& data) {
    FILE* f = std::fopen((dir_ + "/" + name).c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    chmod((dir_ + "/" + name).c_str(), 0644);
  }
  std::string dir_;
  pid_t server_ = -1;
};

TEST_F(TftpHpa, ThePlainClientReadsAFile) {
  Bytes file = pattern(5 * 512 + 77, 3);
  put("plain.bin", file);
  TftpContext* c = TftpOpen(htonl(INADDR_LOOPBACK), "plain.bin");
  ASSERT_NE(c, nullptr);
  Bytes got;
  uint8_t buf[kTftpReadMax];
  for (int n; (n = TftpRead(c, buf, sizeof buf)) > 0;) got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  EXPECT_EQ(TftpStatus(c, nullptr), kTftpLastBlock);
  TftpClose(c);
  EXPECT_EQ(got, file);
}

TEST_F(TftpHpa, AMissingFileIsRefusedWithCode1) {
  TftpContext* c = TftpOpen(htonl(INADDR_LOOPBACK), "47K");
  ASSERT_NE(c, nullptr);
  uint8_t buf[kTftpReadMax];
  EXPECT_EQ(TftpReadWithCRC(c, buf, sizeof buf), 0);
  int error = 0;
  EXPECT_EQ(TftpStatus(c, &error), kTftpError);
  EXPECT_EQ(error, 1);
  TftpClose(c);
  EXPECT_NE(traces().find("Tftp - file not found\r\n"), std::string::npos);
}

}  // namespace
