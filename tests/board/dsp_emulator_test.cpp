// The DSP socket of the emulated board and the emulated DSP behind it, driven at the
// seam with buffers laid out by hand: registration, the command log, replies, knobs,
// and an emulator in a process of its own at dev/csme.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board/dsp_emulator.h"
#include "board/host.h"
#include "platform/seam.h"
#include "tests/common/board_root.h"

namespace {

// Size of one command buffer: 8 header bytes and room for 1500 bytes of parameter words. Buffers
// travel at this full size however few words they use.
constexpr size_t kBuf = 1508;
const uint8_t kHost[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Builds the 24-byte socket address by hand. The protocol 0x889B stands at 2 in network order,
// while the interface index at 4 and the channel at 22 are little-endian; the destination MAC is
// at 8 and the sender's at 14. The default index 77 is the one register_dsp() registers.
std::vector<uint8_t> address(const uint8_t* dst, uint16_t channel, uint32_t if_index = 77) {
  std::vector<uint8_t> a(24, 0);
  put16(&a[0], 27);
  a[2] = 0x88;
  a[3] = 0x9B;
  for (int i = 0; i < 4; ++i) a[4 + i] = static_cast<uint8_t>(if_index >> (8 * i));
  std::memcpy(&a[8], dst, 6);
  std::memcpy(&a[14], kHost, 6);
  put16(&a[20], 1);
  put16(&a[22], channel);
  return a;
}

// `length` is given by the test and not derived from `words`, whose own count goes into bytes 6
// and 7. That lets a test send a buffer whose two lengths disagree.
struct Buffer {
  uint8_t index, length, cls, type;
  uint16_t fcode;
  std::vector<uint16_t> words;
};

// Sends the buffers as one datagram and returns the byte count or -1. `raw` gets its full size at
// once, because the iovecs point into its elements. The address is taken by value since msg_name
// needs writable storage.
ssize_t send_buffers(int fd, std::vector<uint8_t> addr, const std::vector<Buffer>& bufs) {
  std::vector<std::vector<uint8_t>> raw(bufs.size(), std::vector<uint8_t>(kBuf, 0));
  std::vector<struct iovec> iov(bufs.size());
  for (size_t i = 0; i < bufs.size(); ++i) {
    uint8_t* b = raw[i].data();
    b[0] = bufs[i].index;
    b[1] = bufs[i].length;
    b[2] = bufs[i].cls;
    b[3] = bufs[i].type;
    put16(b + 4, bufs[i].fcode);
    put16(b + 6, static_cast<uint16_t>(bufs[i].words.size()));
    for (size_t k = 0; k < bufs[i].words.size(); ++k) put16(b + 8 + 2 * k, bufs[i].words[k]);
    iov[i] = {b, kBuf};
  }
  struct msghdr mh {};
  mh.msg_name = addr.data();
  mh.msg_namelen = 24;
  mh.msg_iov = iov.data();
  mh.msg_iovlen = iov.size();
  return board().dsp_sendmsg(fd, &mh, 0x40);
}

// The record is 16 bytes: the device's MAC first and the interface index from byte 8. Passing
// another MAC registers a device the emulator does not answer for.
int register_dsp(int fd, const uint8_t* mac = kDspEmuMac) {
  uint8_t rec[16] = {};
  std::memcpy(rec, mac, 6);
  rec[8] = 77;
  return board().dsp_setsockopt(fd, 269, 1, rec, sizeof rec);
}

// `addr` and `count` are filled by the receive call itself; `bufs` is cut to the bytes that came,
// so its size is a multiple of kBuf when buffers arrive whole.
struct Packet {
  uint8_t addr[24];
  uint32_t count;
  std::vector<uint8_t> bufs;
};

// The next packet from the DSP within `ms`, or false.
bool receive(int fd, Packet& p, int ms = 2000) {
  struct pollfd pfd = {fd, POLLIN, 0};
  if (poll(&pfd, 1, ms) <= 0) return false;
  // Room for 11 buffers, the most one datagram carries here; a send of 12 is refused in the first
  // test.
  p.bufs.assign(11 * kBuf, 0);
  struct iovec iov[11];
  for (int i = 0; i < 11; ++i) iov[i] = {&p.bufs[i * kBuf], kBuf};
  // The driver writes the number of buffers straight to msg_control, with no cmsg header. The odd
  // starting value exposes a receive that never writes it.
  p.count = 0xDEAD;
  struct msghdr mh {};
  mh.msg_name = p.addr;
  mh.msg_namelen = sizeof p.addr;
  mh.msg_iov = iov;
  mh.msg_iovlen = 11;
  mh.msg_control = &p.count;
  ssize_t n = board().dsp_recvmsg(fd, &mh, 0x20);
  if (n <= 0) return false;
  p.bufs.resize(static_cast<size_t>(n));
  return true;
}

TEST(DspSocket, RefusesWhatTheDriverWouldRefuse) {
  EXPECT_EQ(board().dsp_socket(SOCK_DGRAM, 0x889B), -1);
  EXPECT_EQ(board().dsp_socket(SOCK_RAW, 0x0800), -1);
  int fd = board().dsp_socket(SOCK_RAW, 0x889B);
  ASSERT_GE(fd, 0);
  uint8_t rec[16] = {};
  // Each call breaks one thing: first the option number, then the record length, 12 instead of 16.
  EXPECT_EQ(board().dsp_setsockopt(fd, 1, 1, rec, 16), -1);
  EXPECT_EQ(board().dsp_setsockopt(fd, 269, 1, rec, 12), -1);
  std::vector<Buffer> twelve(12, Buffer{0, 10, 2, 0, 1, {0, 0, 0}});
  EXPECT_EQ(send_buffers(fd, address(kDspEmuMac, 0), twelve), -1);
  uint8_t small[100] = {};
  struct iovec iov = {small, sizeof small};
  std::vector<uint8_t> a = address(kDspEmuMac, 0);
  struct msghdr mh {};
  mh.msg_name = a.data();
  mh.msg_namelen = 24;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  EXPECT_EQ(board().dsp_sendmsg(fd, &mh, 0), -1);  // buffers go whole
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(board().dsp_close(fd), 0);
  // After the first close the descriptor no longer belongs to the DSP socket, so a second close
  // and a send must both fail.
  EXPECT_EQ(board().dsp_close(fd), -1);
  EXPECT_EQ(board().dsp_sendmsg(fd, &mh, 0), -1);
}

TEST(DspEmulator, RegisteredDeviceIsAnsweredPerCommand) {
  int fd = board().dsp_socket(SOCK_RAW, 0x889B);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(register_dsp(fd), 0);
  // The knobs are set before the command goes out, because the emulator answers on its own time
  // and would otherwise reply with the defaults.
  dsp_emu_set_status(0x0010, 0x0005);
  dsp_emu_set_reply_words(0x0010, {0x0021});
  // Three commands in one datagram: a configuration, a query and one of type 5. The replies come
  // back together in one datagram, in command order.
  ASSERT_EQ(send_buffers(fd, address(kDspEmuMac, 0xFFFF),
                         {{9, 12, 6, 0, 0x0010, {0, 2, 4, 0}}, {0, 10, 6, 1, 0x0702, {0, 0, 0}},
                          {0, 12, 2, 5, 0x9402, {0, 0, 0, 0}}}),
            3 * static_cast<ssize_t>(kBuf));
  Packet p;
  ASSERT_TRUE(receive(fd, p));
  EXPECT_EQ(p.count, 2u);  // the type 5 command gets no reply
  ASSERT_EQ(p.bufs.size(), 2 * kBuf);
  EXPECT_EQ(get16(p.addr), 27);
  EXPECT_EQ(p.addr[2], 0x88);
  EXPECT_EQ(p.addr[3], 0x9B);
  EXPECT_EQ(p.addr[4], 77);
  // The reply swaps the MACs: the host's is now the destination and the DSP's the source.
  EXPECT_EQ(std::memcmp(p.addr + 8, kHost, 6), 0);
  EXPECT_EQ(std::memcmp(p.addr + 14, kDspEmuMac, 6), 0);
  EXPECT_EQ(get16(p.addr + 20), 1);
  EXPECT_EQ(get16(p.addr + 22), 0xFFFF);
  const uint8_t* b = p.bufs.data();
  // Configuration reply: index kept, length 12 (status and a word), type 2, n = 3 words.
  const uint8_t first[] = {9, 12, 6, 2, 0x10, 0x00, 3, 0, 0, 0, 5, 0, 0x21, 0};
  // Behind the header the three words are 0, the status 5 set above, and the reply word 0x21, each
  // low byte first. The length byte follows as 6 + 2 * 3 = 12.
  EXPECT_EQ(std::memcmp(b, first, sizeof first), 0);
  const uint8_t second[] = {0, 8, 6, 4, 0x02, 0x07, 1, 0, 0, 0};  // query reply: type 4
  EXPECT_EQ(std::memcmp(b + kBuf, second, sizeof second), 0);
  auto log = dsp_emu_log();
  // The log has one entry per buffer, the unanswered one included; `position` is the buffer's
  // place in its datagram, from 0.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].words, (std::vector<uint16_t>{0, 2, 4, 0}));
  EXPECT_EQ(log[2].position, 2u);
  EXPECT_EQ(log[2].type, 5);
  auto regs = dsp_emu_registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].if_index, 77u);
  EXPECT_EQ(regs[0].no_ack, 0);
  board().dsp_close(fd);
}

TEST(DspEmulator, UnregisteredAndForeignDevicesGetNoReply) {
  int fd = board().dsp_socket(SOCK_RAW, 0x889B);
  const uint8_t other[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
  // The order makes two different drops: here nothing is registered yet, and below the device is
  // registered but its MAC is not the emulator's.
  ASSERT_EQ(send_buffers(fd, address(kDspEmuMac, 1), {{1, 10, 2, 0, 0x8001, {0, 0, 0}}}), 1508);
  ASSERT_EQ(register_dsp(fd, other), 0);
  ASSERT_EQ(send_buffers(fd, address(other, 1), {{1, 10, 2, 0, 0x8001, {0, 0, 0}}}), 1508);
  // Both drops are written to the log file once the emulator has handled them.
  std::string text;
  // The drop for the foreign MAC comes last, so once it is in the file the earlier one is there
  // too. The wait ends after about 3 s.
  for (int waited = 0; waited < 3000; waited += 10) {
    text = root_file("dev/dsp.log");
    if (text.find("drop: not for this DSP") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(text.find("drop: device not registered"), std::string::npos) << text;
  EXPECT_NE(text.find("drop: not for this DSP"), std::string::npos) << text;
  Packet p;
  EXPECT_FALSE(receive(fd, p, 300));
  // Dropped commands go to the file but not into the command log.
  EXPECT_TRUE(dsp_emu_log().empty());
  board().dsp_close(fd);
}

TEST(DspEmulator, SilenceDelayAndEvents) {
  int fd = board().dsp_socket(SOCK_RAW, 0x889B);
  ASSERT_EQ(register_dsp(fd), 0);
  dsp_emu_set_silent(0x8001, true);
  ASSERT_EQ(send_buffers(fd, address(kDspEmuMac, 1), {{1, 10, 2, 0, 0x8001, {0, 0, 0}}}), 1508);
  Packet p;
  EXPECT_FALSE(receive(fd, p, 300));
  ASSERT_TRUE(dsp_emu_wait_log(1, 1000));  // logged all the same
  // With a 400 ms delay nothing may arrive within the first 150 ms, and the reply must still come
  // afterwards.
  dsp_emu_set_delay_ms(400);
  ASSERT_EQ(send_buffers(fd, address(kDspEmuMac, 1), {{2, 10, 2, 0, 0x8006, {0, 0, 0}}}), 1508);
  EXPECT_FALSE(receive(fd, p, 150));
  ASSERT_TRUE(receive(fd, p, 3000));
  EXPECT_EQ(get16(&p.bufs[4]), 0x8006);
  dsp_emu_set_delay_ms(0);
  // An event answers no command: it arrives by itself with index 0 and type 3. The channel, 6, is
  // in the address, and the words are 0 followed by the two given here.
  ASSERT_TRUE(dsp_emu_send_event(6, 0x9333, {1, 2}));
  ASSERT_TRUE(receive(fd, p));
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(get16(p.addr + 22), 6);
  const uint8_t event[] = {0, 12, 2, 3, 0x33, 0x93, 3, 0, 0, 0, 1, 0, 2, 0};
  EXPECT_EQ(std::memcmp(p.bufs.data(), event, sizeof event), 0);
  board().dsp_close(fd);
}

TEST(DspEmulator, VersionQueriesAreAnsweredWithTheFirmwareText) {
  int fd = board().dsp_socket(SOCK_RAW, 0x889B);
  ASSERT_EQ(register_dsp(fd), 0);
  ASSERT_EQ(send_buffers(fd, address(kDspEmuMac, 0xFFFF), {{5, 8, 6, 1, 0x0022, {0}}}), 1508);
  Packet p;
  ASSERT_TRUE(receive(fd, p));
  const std::string text = kDspEmuVersion;
  const uint8_t* b = p.bufs.data();
  EXPECT_EQ(b[0], 5);
  // Word 0 of the reply stays in front of the text, so the text starts at byte 10 of the buffer
  // and the length byte is 8 more than the text's size.
  EXPECT_EQ(b[1], 8 + text.size());  // the text as parameter words, low byte first
  EXPECT_EQ(b[3], 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 10), text.size()), text);
  ASSERT_EQ(send_buffers(fd, address(kDspEmuMac, 0xFFFF), {{6, 8, 6, 1, 0x0025, {0}}}), 1508);
  ASSERT_TRUE(receive(fd, p));
  // Turns the same rule round: the length byte less 8 is the size of the text.
  std::string info(reinterpret_cast<const char*>(p.bufs.data() + 10), p.bufs[1] - 8);
  EXPECT_NE(info.find("\r" + text + "\r"), std::string::npos) << info;  // line 1, behind the header's line
  EXPECT_EQ(dsp_emu_device().version_queries, 1u);
  EXPECT_EQ(dsp_emu_device().info_queries, 1u);
  board().dsp_close(fd);
}

TEST(DspEmulator, HeldRepliesLeaveOnReleaseAndSilentCommandsStillAct) {
  int fd = board().dsp_socket(SOCK_RAW, 0x889B);
  ASSERT_EQ(register_dsp(fd), 0);
  dsp_emu_set_held(0x0701, true);
  ASSERT_EQ(send_buffers(fd, address(kDspEmuMac, 0xFFFF), {{42, 14, 6, 0, 0x0701, {0, 17, 0, 0}}}), 1508);
  ASSERT_TRUE(dsp_emu_wait_log(1, 2000));  // taken, and acted on, with its reply held
  Packet p;
  EXPECT_FALSE(receive(fd, p, 200));
  EXPECT_EQ(dsp_emu_device().mode_code, 17);
  // Lifting the hold does not send what is already held; the reply leaves on the release call,
  // which returns how many it let go.
  dsp_emu_set_held(0x0701, false);
  EXPECT_EQ(dsp_emu_release_held(), 1u);
  ASSERT_TRUE(receive(fd, p));
  EXPECT_EQ(p.bufs[0], 42);  // its own index
  EXPECT_EQ(get16(&p.bufs[4]), 0x0701);
  dsp_emu_set_silent(0x0424, true);
  ASSERT_EQ(send_buffers(fd, address(kDspEmuMac, 0xFFFF), {{43, 12, 6, 0, 0x0424, {0, 7, 1}}}), 1508);
  ASSERT_TRUE(dsp_emu_wait_log(2, 2000));
  // The reply was silenced, yet the timeslot is taken: silence affects the answer and not the
  // action.
  EXPECT_EQ(dsp_emu_device().timeslots, (std::set<unsigned>{7}));
  // A length byte counting fewer words than the buffer carries: only those are read.
  ASSERT_EQ(send_buffers(fd, address(kDspEmuMac, 0xFFFF), {{44, 8, 6, 0, 0x0701, {0, 17, 0, 0}}}), 1508);
  ASSERT_TRUE(receive(fd, p));
  EXPECT_EQ(get16(&p.bufs[8]), 0);   // word 0 is the command's byte 6
  // By the 6 + 2n seen in the replies, a length of 8 covers one word. The mode 17 in word 1 is
  // therefore not read, and the command lacks its parameter.
  EXPECT_EQ(get16(&p.bufs[10]), kDspStatusBadParams);
  board().dsp_close(fd);
}

TEST(DspEmulator, LogFileMasksKeyMaterial) {
  int fd = board().dsp_socket(SOCK_RAW, 0x889B);
  ASSERT_EQ(register_dsp(fd), 0);
  // A recognisable word stands in for the key, so a single search for c0de shows whether any of it
  // reached the file. Word 0 is set to 0 because the log prints it in clear.
  std::vector<uint16_t> words(39, 0xC0DE);
  words[0] = 0;
  ASSERT_EQ(send_buffers(fd, address(kDspEmuMac, 1), {{3, 84, 2, 0, 0x8201, words}}), 1508);
  ASSERT_TRUE(dsp_emu_wait_log(1, 2000));
  EXPECT_EQ(dsp_emu_log()[0].words, words);  // the test's own view is whole
  std::string text = root_file("dev/dsp.log");
  EXPECT_NE(text.find("fc=0x8201 n=39 words=0000 ****"), std::string::npos) << text;
  EXPECT_EQ(text.find("c0de"), std::string::npos) << text;
  board().dsp_close(fd);
}

// Waits until `done` holds, for at most `ms`; false when it never did.
template <typename Done>
bool within(int ms, Done done) {
  // The condition is tested before the first sleep and again after the last one, so `ms` of 0
  // still checks once. Only the sleeps are counted, so a slow condition makes the real wait
  // longer.
  for (int waited = 0; !done(); waited += 5) {
    if (waited >= ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A DSP that stops taking datagrams while the firmware keeps sending: its queue fills
// to its bound, in datagrams or in bytes, the rest is dropped and counted, and what it
// kept is handled in order once it takes datagrams again.
TEST(DspEmulator, ReceiveQueueIsBoundedWhileTheDspFallsBehind) {
  // A queued datagram counts 28 bytes besides its buffers: 28 + 1508 = 1536 with one buffer and 28
  // + 11 * 1508 = 16616 with eleven.
  const size_t len1 = 28 + kBuf, len11 = 28 + 11 * kBuf;
  struct Case {
    size_t buffers;  // per datagram
    size_t kept;     // what the bound lets in
  } cases[] = {{1, kDspEmuQueueMax}, {11, kDspEmuQueueBytesMax / len11}};
  ASSERT_LT(kDspEmuQueueMax * len1, kDspEmuQueueBytesMax);  // case 1 meets the count bound
  ASSERT_LT(kDspEmuQueueBytesMax / len11, kDspEmuQueueMax);  // case 2 the byte bound
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffers);
    // The queue counters, registrations and log outlive a socket, so each case starts from a
    // reset.
    dsp_emu_reset();
    dsp_emu_set_silent_all(true);  // nothing goes back to the sender
    int fd = board().dsp_socket(SOCK_RAW, 0x889B);
    ASSERT_EQ(register_dsp(fd), 0);
    // The registration must be handled before the stall. Left in the queue it would take one of
    // the places the counts below expect for commands.
    ASSERT_TRUE(within(5000, [] { return !dsp_emu_registrations().empty(); }));
    dsp_emu_set_stalled(true);
    // Well over the bound: of 3 * kept + 7 datagrams, 2 * kept + 7 have to be dropped.
    const size_t sent = 3 * c.kept + 7;
    for (size_t i = 0; i < sent; ++i) {
      // The index is a single byte and wraps after 255; the order check below casts in the same
      // way.
      std::vector<Buffer> bufs(c.buffers, Buffer{static_cast<uint8_t>(i), 10, 2, 0, 0x8001, {0, 0, 0}});
      ASSERT_EQ(send_buffers(fd, address(kDspEmuMac, 1), bufs), static_cast<ssize_t>(c.buffers * kBuf));
    }
    // `received` includes dropped datagrams, and the extra one is the registration.
    ASSERT_TRUE(within(10000, [&] { return dsp_emu_queue_stats().received == sent + 1; }));
    DspQueueStats q = dsp_emu_queue_stats();
    const size_t len = 28 + c.buffers * kBuf;
    EXPECT_EQ(q.dropped, sent - c.kept);
    EXPECT_EQ(q.peak, c.kept);
    EXPECT_EQ(q.peak_bytes, c.kept * len);
    EXPECT_LE(q.peak_bytes, kDspEmuQueueBytesMax);
    EXPECT_TRUE(dsp_emu_log().empty());
    dsp_emu_set_stalled(false);
    // The log counts buffers and not datagrams, hence the product; entry i * buffers is the first
    // buffer of datagram i. Matching indexes show that the oldest were kept and the newest
    // dropped.
    ASSERT_TRUE(dsp_emu_wait_log(c.kept * c.buffers, 10000));
    auto log = dsp_emu_log();
    ASSERT_EQ(log.size(), c.kept * c.buffers);
    for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(log[i * c.buffers].index, static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(dsp_emu_queue_stats().dropped, sent - c.kept);
    board().dsp_close(fd);
  }
}

TEST(DspEmulator, ExternalProcessAtDevCsmeServesTheBoard) {
  std::string path = board_host_file("dev/csme");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child becomes the DSP and stays in dsp_emu_serve. Should that return, _exit ends the child
  // without running the parent's exit handlers or the remaining tests.
  if (child == 0) {
    dsp_emu_serve(path.c_str());
    _exit(1);
  }
  struct stat st {};
  // Waits up to 3 s for the child to create its socket. `st` starts zeroed, so if the path never
  // appears the S_ISSOCK check fails.
  for (int i = 0; i < 300 && stat(path.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  int fd = board().dsp_socket(SOCK_RAW, 0x889B);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(register_dsp(fd), 0);
  ASSERT_EQ(send_buffers(fd, address(kDspEmuMac, 2), {{4, 10, 2, 0, 0x8092, {0, 0x0101, 0}}}), 1508);
  Packet p;
  ASSERT_TRUE(receive(fd, p));
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(get16(&p.bufs[4]), 0x8092);
  EXPECT_EQ(p.bufs[0], 4);
  EXPECT_TRUE(dsp_emu_log().empty());  // this process's own emulator saw nothing
  EXPECT_NE(root_file("dev/dsp.log").find("fc=0x8092"), std::string::npos);
  board().dsp_close(fd);
  // The child serves until it is killed; waitpid then reaps it so that no zombie is left.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
