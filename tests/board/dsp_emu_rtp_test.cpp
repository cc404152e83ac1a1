// The emulated DSP's RTP and SRTP, driven by channel commands as the firmware's
// library sends them, over the internal link's loopback addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "board/board_opt.h"
#include "board/dsp_emu_rtp.h"
#include "board/dsp_emulator.h"
#include "board/srtp.h"
#include "platform/byteorder.h"
#include "tests/common/board_root.h"

namespace {

// Two digits make one byte. A single digit left at the end is dropped, and std::stoul throws on
// text that does not start as hex.
std::vector<uint8_t> hex(const char* h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoul(std::string(h + i, 2), nullptr, 16)));
  return out;
}

// Parameter words of a command from its bytes behind word 8 (little-endian words).
std::vector<uint16_t> words(const std::vector<uint8_t>& b) {
  // An odd last byte becomes a word of its own with a zero high byte: {1, 2, 3} gives 0x0201 and
  // 0x0003.
  std::vector<uint16_t> w;
  for (size_t i = 0; i + 1 < b.size(); i += 2) w.push_back(get_le16(&b[i]));
  if (b.size() % 2) w.push_back(b.back());
  return w;
}

// RFC 3711, B.3: the session keys of a master key and salt.
TEST(Srtp, KeyDerivationAnswersTheKnownVector) {
  SrtpContext c;
  // The temporaries from hex() live until the end of the full expression, so their data() pointers
  // hold for the length of the call.
  srtp_init(c, hex("E1F97A0D3E018BE0D64FA32C06DE4139").data(), hex("0EC675AD498AFEEBB6960B3AABE6").data());
  EXPECT_EQ(std::vector<uint8_t>(c.enc_key, c.enc_key + 16), hex("C61E7A93744F39EE10734AFE3FF7A087"));
  EXPECT_EQ(std::vector<uint8_t>(c.salt, c.salt + 14), hex("30CBBC08863D8C85D49DB34A9AE1"));
  EXPECT_EQ(std::vector<uint8_t>(c.auth_key, c.auth_key + 20), hex("CEE518CD1F5209C74600F8D3EB46D8F445A83CD5"));
}

TEST(Srtp, TakenUnderItsKeyRefusedUnderAnother) {
  const uint8_t key[16] = {1}, salt[14] = {2}, other[16] = {3};
  SrtpContext tx, rx, wrong;
  srtp_init(tx, key, salt);
  srtp_init(rx, key, salt);
  srtp_init(wrong, other, salt);
  std::vector<uint8_t> plain(12 + 160, 0x55);
  plain[0] = 0x80;
  put_be16(&plain[2], 7);
  std::vector<uint8_t> p = plain;
  ASSERT_TRUE(srtp_protect(tx, p));
  EXPECT_EQ(p.size(), plain.size() + 10);
  EXPECT_NE(std::vector<uint8_t>(p.begin(), p.begin() + 172), plain);
  std::vector<uint8_t> q = p;
  size_t len = q.size();
  // `q` and `len` are used again for the accepting call below, so a refusal must leave both
  // unchanged.
  EXPECT_FALSE(srtp_unprotect(wrong, q.data(), &len));
  EXPECT_EQ(q, p) << "a refused packet is left as it was";
  ASSERT_TRUE(srtp_unprotect(rx, q.data(), &len));
  EXPECT_EQ(std::vector<uint8_t>(q.begin(), q.begin() + static_cast<long>(len)), plain);
  // A protected packet has at least a 12-byte header and a 10-byte tag, 22 bytes together, so 15
  // must be refused on length alone.
  size_t short_len = 15;
  EXPECT_FALSE(srtp_unprotect(rx, q.data(), &short_len));
}

// Creates one DSP channel and a socket that plays the relay's host side. The channel sends nothing
// useful until connect() has given it addresses, payload type and interval, so tests call
// connect() before frame() or send_to_dsp(). The RTP state is process-wide and is reset before and
// after each test.
class DspRtp : public ::testing::Test {
 protected:
  void SetUp() override {
    dsp_rtp_reset();
    uint16_t status = 0;
    std::vector<uint16_t> data;
    ASSERT_TRUE(dsp_channel_supervisor(dev_, 0x0010, {2, 0}, &status, &data));
    ASSERT_EQ(status, 0);
    // The first reply word is the channel number that later commands are addressed to. at(0)
    // throws if the reply is empty.
    channel_ = data.at(0);
    // The relay's host side of stream 1 of channel 0, where the DSP sends.
    host_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kRelayLinkHost);
    a.sin_port = htons(50000);
    ASSERT_EQ(bind(host_, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    close(host_);
    dsp_rtp_reset();
  }
  void command(uint16_t fcode, const std::vector<uint8_t>& bytes) {
    // Starting from 9 makes a command that never sets its status fail the check.
    uint16_t status = 9;
    dsp_channel_command(dev_, channel_, 0, fcode, words(bytes), &status);
    ASSERT_EQ(status, 0) << std::hex << fcode;
  }
  // IP header: own address 10.10.10.246:8002 to 16.0.0.1:50000; voice on with payload
  // type 8 and SSRC 0xCAFE0001; 20 ms.
  void connect() {
    // Two bytes precede a 20-byte IP header and an 8-byte UDP header. Source and destination
    // address sit at 12 and 16 of the IP header, and the ports follow at 2 + 20 = 22 and at 24.
    // Fields are written in network order; words() and the DSP's little-endian words keep the
    // bytes in that order.
    std::vector<uint8_t> ip(2 + 20 + 8, 0);
    ip[2] = 0x45;
    put_be32(&ip[2 + 12], 0x0A0A0AF6);
    put_be32(&ip[2 + 16], kRelayInternal);
    put_be16(&ip[22], 8002);
    put_be16(&ip[24], 50000);
    command(0x9000, ip);
    // Byte 0 switches the voice on; from byte 2 follows an RTP header template, with the payload
    // type in its second byte and the SSRC at offset 8.
    std::vector<uint8_t> vop(2 + 12, 0);
    vop[0] = 1;
    vop[2] = 0x80;
    vop[3] = 8;
    put_be32(&vop[2 + 8], 0xCAFE0001);
    command(0x8000, vop);
    std::vector<uint8_t> opt(6, 0);
    // Shifting by 8 puts 20 into the second byte: the little-endian word 0x1400 is stored as 00
    // 14.
    put_le16(&opt[0], 20 << 8);
    command(0x8001, opt);
  }
  // The payload starts behind 12 bytes, and its length stands in bytes 10 and 11. The other
  // leading bytes carry `fill` too, so the test does not depend on their value.
  void frame(size_t n, uint8_t fill) {
    std::vector<uint8_t> b(12 + n, fill);
    put_le16(&b[10], static_cast<uint16_t>(n));
    command(0x9403, b);
  }
  std::vector<uint8_t> receive(int ms = 2000) {
    struct pollfd p = {host_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    std::vector<uint8_t> b(2048);
    ssize_t n = recv(host_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  // 8002 is the local port that connect() sets, and the source is the relay address host_ is bound
  // to.
  void send_to_dsp(const std::vector<uint8_t>& p) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kRelayLinkDsp);
    a.sin_port = htons(8002);
    ASSERT_EQ(sendto(host_, p.data(), p.size(), 0, reinterpret_cast<struct sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(p.size()));
  }
  DspDeviceState dev_;
  uint16_t channel_ = 0;
  int host_ = -1;
};

TEST_F(DspRtp, FramesGoOutAsRtpAndArrivalsAreCounted) {
  connect();
  EXPECT_EQ(dsp_rtp_counts(channel_).port, 8002);
  frame(160, 0x11);
  // One frame split over two commands: the first announces 240 bytes and brings 232, the second
  // brings the other 8. They must leave as one packet, with the seam between payload bytes 231 and
  // 232.
  std::vector<uint8_t> long_part(12 + 232, 0x22);
  put_le16(&long_part[10], 240);
  command(0x9402, long_part);
  command(0x9403, std::vector<uint8_t>(8, 0x33));
  // Declarators are initialised from left to right, so `a` is the first packet sent.
  std::vector<uint8_t> a = receive(), b = receive();
  ASSERT_EQ(a.size(), 12u + 160);
  EXPECT_EQ(a[0], 0x80);
  EXPECT_EQ(a[1], 8);
  EXPECT_EQ(get_be32(&a[8]), 0xCAFE0001u);
  EXPECT_EQ(a[12], 0x11);
  ASSERT_EQ(b.size(), 12u + 240);
  EXPECT_EQ(get_be16(&b[2]), get_be16(&a[2]) + 1);
  // The step is 160 although the second frame carries 240 bytes.
  EXPECT_EQ(get_be32(&b[4]), get_be32(&a[4]) + 160);
  EXPECT_EQ(b[12 + 231], 0x22);
  EXPECT_EQ(b[12 + 232], 0x33);

  std::vector<uint8_t> in(12 + 80, 0);
  in[0] = 0x80;
  // The bad packet goes between two good ones, so waiting for the second good one means the bad
  // one has been counted by then.
  send_to_dsp(in);
  send_to_dsp({1, 2, 3});
  send_to_dsp(in);
  ASSERT_TRUE(dsp_rtp_wait_rx(channel_, 2, 2000));
  EXPECT_EQ(dsp_rtp_counts(channel_).rx_bad, 1u);
  std::string mirrored = root_file("dev/dsp.channels");
  // The mirror file follows the counters with a delay, so it is read again for up to 50 * 20 ms =
  // 1 s.
  for (int i = 0; i < 50 && mirrored.find("rx=2") == std::string::npos; ++i) {
    usleep(20000);
    mirrored = root_file("dev/dsp.channels");
  }
  EXPECT_NE(mirrored.find("local=10.10.10.246:8002 remote=16.0.0.1:50000 pt=8 ssrc=0xcafe0001 interval=20 "
                          "enabled=1 srtp=0 rx=2 rx_bad=1 tx=2"),
            std::string::npos)
      << mirrored;
}

TEST_F(DspRtp, SrtpUnderTheChannelsKey) {
  connect();
  // The command's bytes hold the 16-byte master key at 24 and the 14-byte salt right behind it at
  // 40. The peer contexts below are made from the same bytes.
  std::vector<uint8_t> keyed(76, 0);
  for (int i = 0; i < 16; ++i) keyed[24 + i] = static_cast<uint8_t>(0xA0 + i);
  for (int i = 0; i < 14; ++i) keyed[40 + i] = static_cast<uint8_t>(0xB0 + i);
  command(0x8201, keyed);
  SrtpContext peer_rx, peer_tx, wrong;
  srtp_init(peer_rx, &keyed[24], &keyed[40]);
  srtp_init(peer_tx, &keyed[24], &keyed[40]);
  uint8_t other[16] = {9};
  // Same salt, different key: what this context protects is well formed and must fail on
  // authentication.
  srtp_init(wrong, other, &keyed[40]);

  frame(160, 0x44);
  std::vector<uint8_t> out = receive();
  ASSERT_EQ(out.size(), 12u + 160 + 10);
  size_t len = out.size();
  ASSERT_TRUE(srtp_unprotect(peer_rx, out.data(), &len));
  EXPECT_EQ(out[12], 0x44);

  std::vector<uint8_t> in(12 + 160, 0x55);
  in[0] = 0x80;
  std::vector<uint8_t> good = in, bad = in;
  ASSERT_TRUE(srtp_protect(peer_tx, good));
  ASSERT_TRUE(srtp_protect(wrong, bad));
  // The bad packet goes first, so rx_bad is settled once the good one has been counted.
  send_to_dsp(bad);
  send_to_dsp(good);
  ASSERT_TRUE(dsp_rtp_wait_rx(channel_, 1, 2000));
  EXPECT_EQ(dsp_rtp_counts(channel_).rx_bad, 1u);
  EXPECT_TRUE(dsp_rtp_counts(channel_).srtp);
  // The key never reaches the mirror.
  for (int i = 0; i < 50 && root_file("dev/dsp.channels").find("srtp=1") == std::string::npos; ++i) usleep(20000);
  std::string mirrored = root_file("dev/dsp.channels");
  EXPECT_NE(mirrored.find("srtp=1"), std::string::npos) << mirrored;
  // a0a1 is how the first two key bytes would look in a hex dump.
  EXPECT_EQ(mirrored.find("a0a1"), std::string::npos);
}

}  // namespace
