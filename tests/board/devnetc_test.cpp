// The emulated packet relay over loopback in the test's own namespace: the board's own
// address is 127.0.0.5, a peer stands at 127.0.0.9 and the DSP at the internal link's
// address. Records go in as the firmware's relay control builds them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "board/board_opt.h"
#include "board/devnetc.h"
#include "board/host.h"
#include "platform/relay_layout.h"
#include "tests/common/board_root.h"

namespace {

const uint32_t kOwn = 0x7F000005;
const uint32_t kPeer = 0x7F000009;

// The caller owns the returned descriptor. A failed bind is reported by EXPECT but the descriptor
// still comes back, so the test runs on with a socket that hears nothing. Port 0 with address 0
// skips the bind.
int udp_at(uint32_t addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  if (port != 0 || addr != 0) EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0) << port;
  return fd;
}

// ASSERT_EQ here ends this helper, not the calling test. A full count from sendto means the kernel
// took the datagram, not that the relay has handled it.
void send_to(int fd, uint32_t addr, uint16_t port, const std::vector<uint8_t>& data) {
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<struct sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(data.size()));
}

// The next datagram within 2 s, with its source; empty when none came.
std::vector<uint8_t> receive(int fd, uint32_t* from = nullptr, uint16_t* from_port = nullptr, int ms = 2000) {
  // Polling first turns a missing packet into an empty vector instead of a blocked test. On a
  // timeout `from` and `from_port` are not written, so they still hold what an earlier call left
  // there.
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return {};
  std::vector<uint8_t> b(2048);
  struct sockaddr_in a {};
  socklen_t len = sizeof a;
  ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<struct sockaddr*>(&a), &len);
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (from) *from = ntohl(a.sin_addr.s_addr);
  if (from_port) *from_port = ntohs(a.sin_port);
  return b;
}

// A packet depends on `seq` alone, so a receiver can be checked by comparing whole vectors with
// rtp(seq). The timestamp is 160 per packet: seq 2 gives 320.
std::vector<uint8_t> rtp(uint16_t seq) {
  std::vector<uint8_t> p(12 + 160, 0xFF);
  p[0] = 0x80;
  p[1] = 0;
  put_be16(&p[2], seq);
  put_be32(&p[4], 160u * seq);
  put_be32(&p[8], 0x11223344);
  return p;
}

// The port records carry a MAC, so a length of 6 and a last byte of 1 are filled in. ep(0, 0)
// yields the endpoint without an address that the refusal test needs.
RelayEndpoint ep(uint32_t addr, uint16_t port) {
  RelayEndpoint e;
  e.addr = addr;
  e.port = port;
  e.mac_len = 6;
  e.mac[5] = 1;
  return e;
}

class DevNetc : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = board_dev_open("/dev/devNetc", 0);
    ASSERT_GE(dev_, 0);
    // The reset record sets the two port ranges that later binds are checked against: 50000 to
    // 50031 on the internal address and 8002 to 8033 on the board's own, 32 ports each. Port 9000
    // in the refusal test lies outside both.
    RelayResetRec r;
    r.host_addr = kRelayInternal;
    r.host_first = 50000;
    r.host_last = 50031;
    r.dsp_addr = kOwn;
    r.dsp_first = 8002;
    r.dsp_last = 8033;
    uint8_t rec[kRelayResetRec];
    relay_reset_encode(r, rec);
    ASSERT_EQ(board_dev_ioctl(dev_, kRelayReqReset, rec), 0);
  }
  // GoogleTest runs this even after a failed ASSERT, so a descriptor pushed into fds_ is closed
  // however the test ends.
  void TearDown() override {
    for (int fd : fds_) close(fd);
    board_dev_close(dev_);
  }
  // The socket gets no address here. Bind and attach records name it by its descriptor, and the
  // address travels in the record. The fixture closes it.
  int sock() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    fds_.push_back(fd);
    return fd;
  }
  // Returns 0 or the errno, so a test can tell EINVAL from EBADF or EEXIST. errno is cleared so
  // that no earlier call's value shows through. The const_cast matters for the cipher request,
  // whose result comes back in the same record; its callers pass writable storage.
  int request(unsigned long req, const void* rec) {
    errno = 0;
    return board_dev_ioctl(dev_, req, const_cast<void*>(rec)) == 0 ? 0 : errno;
  }
  int bind_relay(int fd, uint32_t addr, uint16_t port, uint32_t flags = 0) {
    RelaySockRec r;
    r.sock = fd;
    r.flags = flags;
    r.ep1 = ep(addr, port);
    uint8_t rec[kRelayBindRec];
    relay_sock_encode(r, rec, sizeof rec);
    return request(kRelayReqBind, rec);
  }
  int attach(int fd, RelayEndpoint e1, RelayEndpoint e2, uint32_t kind, uint8_t tos = 0) {
    RelayAttachRec a;
    a.sock = fd;
    a.ep1 = e1;
    a.ep2 = e2;
    a.tos = tos;
    a.kind = kind;
    uint8_t rec[kRelayAttachRec];
    relay_attach_encode(a, rec);
    return request(kRelayReqAttach, rec);
  }
  int dev_ = -1;
  std::vector<int> fds_;
};

TEST_F(DevNetc, BadRecordsAreRefused) {
  int fd = sock();
  uint8_t rec[kRelayCipherRec] = {};
  EXPECT_EQ(request(2, rec), EINVAL) << "no such request";
  EXPECT_EQ(request(kRelayReqReset, rec), EINVAL) << "reset without its version word";
  EXPECT_EQ(bind_relay(fd, kOwn, 9000), EINVAL) << "a port outside the DSP-side range";
  EXPECT_EQ(bind_relay(fd, 0x0A000001, 8002), EINVAL) << "neither the internal nor the DSP's address";
  EXPECT_EQ(bind_relay(fd, kOwn, 8002, 0x20), EINVAL) << "unknown flags";
  EXPECT_EQ(bind_relay(12345, kOwn, 8002), EBADF) << "not a socket";
  // This bind has to succeed first: the second bind, the attach cases and the detach below must
  // fail on their own fields and not because the socket is unknown to the relay.
  ASSERT_EQ(bind_relay(fd, kOwn, 8002), 0);
  EXPECT_EQ(bind_relay(fd, kOwn, 8002), EINVAL) << "the same socket twice";
  EXPECT_EQ(attach(fd, ep(kRelayInternal, 50000), ep(kOwn, 8002), 3), EINVAL) << "unknown kind";
  EXPECT_EQ(attach(fd, ep(kRelayInternal, 50000), ep(0, 0), kRelayKindRemote), EINVAL) << "no address";
  EXPECT_EQ(attach(fd, ep(kOwn, 8002), ep(kPeer, 4000), kRelayKindDsp), EINVAL) << "a DSP peer on the DSP side";
  RelayDetachRec d;
  d.sock = fd;
  d.addr = kPeer;
  d.port = 4000;
  uint8_t drec[kRelayDetachRec];
  relay_detach_encode(d, drec);
  EXPECT_EQ(request(kRelayReqDetach, drec), ENOENT) << "no such peer";
  // Called directly because a null record is expected to give -1; no particular errno is demanded.
  EXPECT_EQ(board_dev_ioctl(dev_, kRelayReqBind, nullptr), -1);
}

TEST_F(DevNetc, ForwardsBothWaysAndLeavesTheDspSidePortFree) {
  int host = sock(), dsp_side = sock(), host_c = sock(), dsp_c = sock();
  ASSERT_EQ(bind_relay(host, kRelayInternal, 50000), 0);
  ASSERT_EQ(bind_relay(host_c, kRelayInternal, 50001, kRelayFlagRtcp), 0);
  ASSERT_EQ(bind_relay(dsp_side, kOwn, 8002), 0);
  ASSERT_EQ(bind_relay(dsp_c, kOwn, 8003, kRelayFlagRtcp), 0);
  ASSERT_EQ(attach(dsp_side, ep(kRelayInternal, 50000), ep(kOwn, 8002), kRelayKindRemote), 0);
  ASSERT_EQ(attach(host, ep(kOwn, 8002), ep(kPeer, 4000), kRelayKindDsp, 0xB8), 0);

  int dsp = udp_at(kRelayLinkDsp, 8002);
  int peer = udp_at(kPeer, 4000);
  fds_.push_back(dsp);
  fds_.push_back(peer);

  // RX: from the network to the DSP, from the stream's host-side port.
  send_to(peer, kOwn, 8002, rtp(1));
  uint32_t from = 0;
  uint16_t from_port = 0;
  EXPECT_EQ(receive(dsp, &from, &from_port), rtp(1));
  EXPECT_EQ(from, kRelayLinkHost);
  EXPECT_EQ(from_port, 50000);

  // TX: what the DSP sends to the host-side port goes to the peer from the DSP side.
  send_to(dsp, kRelayLinkHost, 50000, rtp(2));
  EXPECT_EQ(receive(peer, &from, &from_port), rtp(2));
  EXPECT_EQ(from, kOwn);
  EXPECT_EQ(from_port, 8002);

  // The firmware may still bind a socket of its own to the DSP-side port.
  int own = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kOwn);
  a.sin_port = htons(8002);
  EXPECT_EQ(bind(own, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  close(own);

  // Garbage at a relay port is counted and dropped; what has no peer is dropped too.
  RelayEmuStats before = relay_emu_stats();
  // Three bytes are too few for the 12-byte RTP header. The next packet is well formed but goes to
  // 8003, which is bound and has no attachment. Both count as received and as dropped, hence 2 and
  // 2.
  send_to(peer, kOwn, 8002, {1, 2, 3});
  send_to(peer, kOwn, 8003, rtp(3));
  // The 300 ms of silence also give the relay time to count both packets before the second
  // snapshot is taken.
  EXPECT_TRUE(receive(dsp, nullptr, nullptr, 300).empty());
  RelayEmuStats after = relay_emu_stats();
  EXPECT_EQ(after.rx - before.rx, 2u);
  EXPECT_EQ(after.drop - before.drop, 2u);

  // The files are flushed before reading so that they hold the current counters. No traffic
  // follows the snapshot in `after`, so the totals in relay_stat must equal it.
  relay_emu_flush_files();
  std::string ports = root_file("proc/driver/relay_ports");
  EXPECT_NE(ports.find("\n\r"), std::string::npos);
  EXPECT_NE(ports.find("50000: rtp  host"), std::string::npos) << ports;
  EXPECT_NE(ports.find(" 8002: rtp  dsp   127.0.0.5 remote 16.0.0.1:50000>127.0.0.5:8002"), std::string::npos)
      << ports;
  // The TOS was attached as 0xB8 and is printed in decimal: 11 * 16 + 8 = 184.
  EXPECT_NE(ports.find("dsp 127.0.0.5:8002>127.0.0.9:4000 tos=184"), std::string::npos) << ports;
  std::string stat = root_file("proc/driver/relay_stat");
  // ssrc and mc start at 9 so that the zeros expected below must have come from the file.
  unsigned long rx = 0, tx = 0, drop = 0, ssrc = 9, mc = 9;
  size_t at = stat.find("TOTAL PACKETS:");
  ASSERT_NE(at, std::string::npos) << stat;
  // The label is 14 characters long; 15 also steps over the character behind the colon.
  ASSERT_EQ(std::sscanf(stat.c_str() + at + 15, " %lu %lu %lu %lu %lu", &rx, &tx, &drop, &ssrc, &mc), 5);
  EXPECT_EQ(rx, after.rx);
  EXPECT_EQ(tx, after.tx);
  EXPECT_EQ(drop, after.drop);
  EXPECT_EQ(ssrc, 0u);
  EXPECT_EQ(mc, 0u);
}

TEST_F(DevNetc, StreamKeysShowWithoutTheirBytes) {
  RelayKeyRec k;
  k.op = 0;
  k.addr = kOwn;
  k.port = 8002;
  k.peer = kPeer;
  k.alg = kRelayAlg3Des;
  k.key_len = 24;
  std::memset(k.key, 0xA5, 24);
  uint8_t rec[kRelayKeyRec];
  relay_key_encode(k, rec);
  ASSERT_EQ(request(kRelayReqStreamKey, rec), 0);
  EXPECT_EQ(request(kRelayReqStreamKey, rec), EEXIST) << "the port's old key goes first";
  std::string crypt = root_file("proc/driver/relay_crypt");
  EXPECT_NE(crypt.find(" rx   8002 127.0.0.5        127.0.0.9        0x010002  24 bytes"), std::string::npos)
      << crypt;
  // The key is 24 times 0xA5, so a hex dump in either case would show up here. The table may give
  // the length but not the bytes.
  EXPECT_EQ(crypt.find("a5"), std::string::npos);
  EXPECT_EQ(crypt.find("A5"), std::string::npos);
  // Algorithm 0 takes the key away. Doing it twice gives ENOENT, as there is nothing left to
  // remove.
  k.alg = 0;
  relay_key_encode(k, rec);
  ASSERT_EQ(request(kRelayReqStreamKey, rec), 0);
  EXPECT_EQ(request(kRelayReqStreamKey, rec), ENOENT);
  EXPECT_EQ(root_file("proc/driver/relay_crypt").find("8002"), std::string::npos);
}

// The 22 bytes fill no whole number of blocks, neither 8-byte DES nor 16-byte AES ones, so the
// round trip also covers the partial block at the end.
TEST_F(DevNetc, CipherRoundTripsPerAlgorithm) {
  struct Case {
    uint32_t alg;
    uint32_t key_len;
  } const cases[] = {{kRelayAlgDes, 8}, {kRelayAlg3Des, 24}, {kRelayAlgAes, 16}, {kRelayAlgAes, 24}, {kRelayAlgAes, 32}};
  std::vector<uint8_t> rec(kRelayCipherRec);
  for (const auto& c : cases) {
    // Clearing the record in each round keeps the previous key and output out of the next case and
    // leaves the IV bytes at zero.
    std::fill(rec.begin(), rec.end(), 0);
    put_host32(&rec[kRelayCipherOp], kRelayCipherEncrypt);
    put_host32(&rec[kRelayCipherAlg], c.alg);
    for (int i = 0; i < 22; ++i) rec[kRelayCipherIn + i] = static_cast<uint8_t>(i);
    put_host32(&rec[kRelayCipherLen], 22);
    for (uint32_t i = 0; i < c.key_len; ++i) rec[kRelayCipherKey + i] = static_cast<uint8_t>(0x30 + i);
    put_host32(&rec[kRelayCipherKeyLen], c.key_len);
    put_host32(&rec[kRelayCipherIvLen], 8);
    ASSERT_EQ(request(kRelayReqCipher, rec.data()), 0) << c.alg << "/" << c.key_len;
    std::vector<uint8_t> sealed(rec.begin() + kRelayCipherOut, rec.begin() + kRelayCipherOut + 22);
    EXPECT_NE(sealed, std::vector<uint8_t>(rec.begin() + kRelayCipherIn, rec.begin() + kRelayCipherIn + 22));
    // The sealed bytes become the input while key and lengths stay in the record. The output area
    // still holds the sealed text, so a decrypt that did nothing would fail the comparison.
    std::copy(sealed.begin(), sealed.end(), rec.begin() + kRelayCipherIn);
    put_host32(&rec[kRelayCipherOp], kRelayCipherDecrypt);
    ASSERT_EQ(request(kRelayReqCipher, rec.data()), 0);
    for (int i = 0; i < 22; ++i) EXPECT_EQ(rec[kRelayCipherOut + i], i) << c.alg << "/" << c.key_len;
  }
  put_host32(&rec[kRelayCipherKeyLen], 12);
  EXPECT_EQ(request(kRelayReqCipher, rec.data()), EINVAL) << "a key length the algorithm has not";
  // The key length goes back to one AES accepts, which leaves the data length of 2049 as the
  // reason for the refusal.
  put_host32(&rec[kRelayCipherKeyLen], 16);
  put_host32(&rec[kRelayCipherLen], 2049);
  EXPECT_EQ(request(kRelayReqCipher, rec.data()), EINVAL);
}

}  // namespace
