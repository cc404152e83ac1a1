// The generic transport layer and the CSME transport against the emulated DSP, over
// the board's DSP socket: what GTL_Write hands the driver, and what the receive
// thread makes of what the DSP sends back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "VAPI/transport/gtl.h"
#include "VAPI/transport/teth.h"
#include "VAPI/utils/ut.h"
#include "board/dsp_emulator.h"
#include "platform/ports.h"
#include "platform/seam.h"
#include "tests/vapi/vapi_test_util.h"

namespace {

// Exercises the transport at two levels. The fixture tests start the whole layer with on_message
// as callback, write messages or have the emulated DSP send some, and compare the DSP's log and
// the received messages with expected bytes. The callback copies messages into g_rx under g_lock;
// a test waits there for a function code and then takes the whole list, so what is left in g_rx
// shows which messages did or did not come. The remaining tests call the buffer builder, packet
// reader, MAC table and message dump directly, without the layer running.
struct Received {
  uint32_t dev;
  GtlMsg hdr;
  std::vector<uint8_t> payload;
};

// Held for every access to g_rx, because the callback fills the list while the test's own thread
// waits on it or empties it.
std::mutex g_lock;
std::condition_variable g_cv;
std::vector<Received> g_rx;

// Copies the payload bytes as well as the record. The copied hdr still holds the caller's payload
// pointer, so tests must read Received::payload and not hdr.pucPayload. A null payload becomes an
// empty vector.
void on_message(uint32_t dev, GtlMsg* m) {
  Received r{dev, *m, {}};
  if (m->pucPayload) r.payload.assign(m->pucPayload, m->pucPayload + m->uiByteLen);
  std::lock_guard<std::mutex> lock(g_lock);
  g_rx.push_back(std::move(r));
  g_cv.notify_all();
}

// Waits for the message whose first command has `fcode`; everything before it stays in
// g_rx. False when it did not come.
bool wait_for_fcode(uint16_t fcode, int ms = 3000) {
  std::unique_lock<std::mutex> lock(g_lock);
  // The condition is tested before the first wait, so a message that came before this call counts
  // too.
  return g_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    // The function code sits in payload bytes 4 and 5, so a payload under 6 bytes is passed over
    // instead of read out of range.
    for (const auto& r : g_rx)
      if (r.payload.size() >= 6 && get_le16(&r.payload[4]) == fcode) return true;
    return false;
  });
}

// Swapping empties g_rx under the lock, so a later wait_for_fcode cannot be satisfied by a message
// already taken.
std::vector<Received> take_rx() {
  std::lock_guard<std::mutex> lock(g_lock);
  std::vector<Received> out;
  out.swap(g_rx);
  return out;
}

// eth1 as the board shows it to any socket.
void eth1(uint8_t mac[6], int* index) {
  // The socket serves only as a descriptor for the two ioctl calls and carries no data. Results go
  // out through pointers because ASSERT_EQ needs a function that returns void, and a failed one
  // ends this helper but not the calling test.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq req {};
  std::strcpy(req.ifr_name, "eth1");
  ASSERT_EQ(board().net_ioctl(fd, SIOCGIFHWADDR, &req), 0);
  std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  ASSERT_EQ(board().net_ioctl(fd, SIOCGIFINDEX, &req), 0);
  *index = req.ifr_ifindex;
  close(fd);
}


class Transport : public ::testing::Test {
 protected:
  // Discards what an earlier test left in g_rx before the callback is installed, since tests
  // assert exact message counts.
  void SetUp() override {
    take_rx();
    ASSERT_EQ(GTL_Init(on_message), 0);
  }
  void TearDown() override { EXPECT_EQ(GTL_Shutdown(), 0); }
  // Returns only once the emulator lists a registration, so what a test writes or has the DSP send
  // next finds both ends connected.
  void open_dsp() {
    ASSERT_EQ(GTL_Open(0), 0);
    ASSERT_TRUE(eventually([] { return !dsp_emu_registrations().empty(); }));
  }
};

TEST_F(Transport, DevicesAreConfiguredAndDspZeroRegisters) {
  // SetUp has already started the layer, so a second start is refused and the first stays in
  // force.
  EXPECT_EQ(GTL_Init(on_message), GTL_ERR_ALREADY_INIT);
  uint8_t buf[kGtlAddrInfoSize] = {};
  GtlDeviceInfo info{};
  // The caller supplies the address buffer. Each query overwrites it, so the checks through csme
  // must come before device 5 is queried into the same bytes.
  info.pvAddrBuf = buf;
  ASSERT_EQ(GTL_QueryInterface(0, &info), 0);
  EXPECT_EQ(info.ucItfType, 0);
  EXPECT_EQ(info.ucDevType, 0);
  EXPECT_EQ(info.ucModel, 0);
  EXPECT_EQ(info.usMaxChannels, 400);
  auto* csme = reinterpret_cast<CsmeAddrInfo*>(buf);
  uint8_t mac[6];
  int index = 0;
  eth1(mac, &index);
  EXPECT_EQ(std::memcmp(csme->aucHostMac, mac, 6), 0);
  EXPECT_STREQ(csme->pcIfName, "eth1");
  EXPECT_EQ(csme->uiAckRequired, 1u);
  ASSERT_EQ(GTL_QueryInterface(5, &info), 0);  // no eth0 here: the default host MAC stays
  const uint8_t kDefault[6] = {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA};
  EXPECT_EQ(std::memcmp(reinterpret_cast<CsmeAddrInfo*>(buf)->aucHostMac, kDefault, 6), 0);
  EXPECT_EQ(GTL_QueryInterface(10, &info), GTL_ERR_INVALID_DEVID);
  // Device 0 was accepted above with the same info, so only the missing address buffer can cause
  // this error.
  info.pvAddrBuf = nullptr;
  EXPECT_EQ(GTL_QueryInterface(0, &info), GTL_ERR_NULL_POINTER);

  Msg msg = host_msg(0xFFFF, {config(0x0013, {4, 0})});
  // Device 3 is configured but not open, device 12 does not exist, and the two give different
  // errors.
  EXPECT_EQ(GTL_Write(3, &msg.m), GTL_ERR_NOT_OPEN);
  EXPECT_EQ(GTL_Write(12, &msg.m), GTL_ERR_INVALID_DEVID);
  // Device 0 is not open yet either, so this also fixes the order of the checks: the null message
  // is reported ahead of the missing open.
  EXPECT_EQ(GTL_Write(0, nullptr), GTL_ERR_NULL_POINTER);
  EXPECT_EQ(GTL_Close(0), GTL_ERR_NOT_OPEN);
  open_dsp();
  EXPECT_EQ(GTL_Open(0), GTL_ERR_ALREADY_OPEN);
  auto regs = dsp_emu_registrations();
  // Exactly one entry: the refused second open must not have registered again.
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(std::memcmp(regs[0].mac, kDspEmuMac, 6), 0);
  EXPECT_EQ(regs[0].if_index, static_cast<uint32_t>(index));
  EXPECT_EQ(regs[0].no_ack, 0);  // the row wants acknowledged delivery
  EXPECT_EQ(GTL_Reset(0), 0);
  EXPECT_EQ(GTL_Close(0), 0);
  // The same message as before the open: closing brings back the not-open error.
  EXPECT_EQ(GTL_Write(0, &msg.m), GTL_ERR_NOT_OPEN);
}

TEST_F(Transport, WrittenMessageArrivesAsBuffersAndItsReplyComesBack) {
  open_dsp();
  // Gives the second command a status other than zero, so that its reply can be told from a
  // default one.
  dsp_emu_set_status(0x8006, 5);
  // The braces hold length, index, type, class, function code and parameter words. Lengths 14 and
  // 10 are not multiples of four, so both commands need padding.
  Msg msg = host_msg(3, {{14, 7, 0, 2, 0x8001, {0x1479, 0x7C00, 4}}, {10, 0, 0, 2, 0x8006, {0x9007}}});
  // 14 is padded to 16 and 10 to 12, and 4 zero bytes follow: 16 + 12 + 4 = 32.
  ASSERT_EQ(msg.m.uiByteLen, 32u);
  ASSERT_EQ(GTL_Write(0, &msg.m), 0);
  // One log entry per command, not per write: each command travels in its own buffer.
  ASSERT_TRUE(dsp_emu_wait_log(2, 3000));
  auto log = dsp_emu_log();
  ASSERT_EQ(log.size(), 2u);
  uint8_t mac[6];
  int index = 0;
  eth1(mac, &index);
  for (const auto& e : log) {
    // Both buffers carry the same message number, so the two commands went out as one message.
    EXPECT_EQ(e.message, 1u);
    EXPECT_EQ(std::memcmp(e.dst, kDspEmuMac, 6), 0);
    EXPECT_EQ(std::memcmp(e.src, mac, 6), 0);
    EXPECT_EQ(e.if_index, static_cast<uint32_t>(index));
    EXPECT_EQ(e.kind, 1);
    EXPECT_EQ(e.channel, 3);
  }
  EXPECT_EQ(log[0].index, 7);
  EXPECT_EQ(log[0].length, 14);
  EXPECT_EQ(log[0].cls, 2);
  EXPECT_EQ(log[0].type, 0);
  EXPECT_EQ(log[0].fcode, 0x8001);
  // The word count covers the padded command after its 6-byte header: (16 - 6) / 2 = 5, which is
  // the zero word at offset 6, three parameters and one word of padding.
  EXPECT_EQ(log[0].words, (std::vector<uint16_t>{0, 0x1479, 0x7C00, 4, 0}));  // n = 5
  EXPECT_EQ(log[1].length, 10);
  EXPECT_EQ(log[1].words, (std::vector<uint16_t>{0, 0x9007, 0}));  // n = 3

  ASSERT_TRUE(wait_for_fcode(0x8001));
  auto rx = take_rx();
  ASSERT_EQ(rx.size(), 1u);
  const Received& r = rx[0];
  EXPECT_EQ(r.dev, 0u);
  EXPECT_EQ(r.hdr.usFlags, 3);
  EXPECT_EQ(r.hdr.usMspChnl, 3);
  // The 4 zero bytes close a reply of several commands; a reply with a single command comes
  // without them, as the 12-byte payloads in the other tests show.
  EXPECT_EQ(r.hdr.usLength, 28);  // 12 + 12 + the 4 zero bytes
  ASSERT_EQ(r.payload.size(), 28u);
  // The reply repeats the command's index 7 and function code, has type 2, and carries the status
  // in the word at offset 8.
  const uint8_t first[] = {10, 7, 2, 2, 0x01, 0x80, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&r.payload[0], first, sizeof first), 0);
  const uint8_t second[] = {10, 0, 2, 2, 0x06, 0x80, 0, 0, 5, 0};  // the status the test set
  // The second reply starts at offset 12 because the first one's 10 bytes are rounded up to a
  // multiple of four.
  EXPECT_EQ(std::memcmp(&r.payload[12], second, sizeof second), 0);
}

TEST_F(Transport, QueryGetsItsDataAndUnansweredTypeGetsNothing) {
  open_dsp();
  dsp_emu_set_reply_words(0x0022, {0x4142, 0x4344});
  // Written ahead of the query, so that an answer to it would be expected in g_rx by the time the
  // query's reply is there.
  Msg ack = host_msg(2, {{12, 0, 5, 2, 0x9402, {0, 0}}});  // type 5: the DSP does not answer
  ASSERT_EQ(GTL_Write(0, &ack.m), 0);
  Msg query = host_msg(0xFFFF, {{8, 1, 1, 6, 0x0022, {}}}, 0);  // as a synchronous command: no trailing bytes
  ASSERT_EQ(GTL_Write(0, &query.m), 0);
  ASSERT_TRUE(wait_for_fcode(0x0022));
  auto rx = take_rx();
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].hdr.usMspChnl, 0xFFFF);
  ASSERT_EQ(rx[0].payload.size(), 12u);
  // Length 12 is the 8-byte header plus two data words. The words are little-endian, so 0x4142
  // arrives as 0x42, 0x41.
  const uint8_t reply[] = {12, 1, 4, 6, 0x22, 0x00, 0, 0, 0x42, 0x41, 0x44, 0x43};
  EXPECT_EQ(std::memcmp(rx[0].payload.data(), reply, sizeof reply), 0);
  auto log = dsp_emu_log();
  // Both commands reached the DSP, so the single reply is not due to a lost write.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].type, 5);
  EXPECT_EQ(log[1].words, (std::vector<uint16_t>{0}));  // 8 bytes: n = 1
}

TEST_F(Transport, DeviceOrderMassAssignGoesToEveryDevice) {
  open_dsp();
  // Device order puts index and length first, then class and type: 1, 0, 4, 27. The function code
  // 0x1234 is still little-endian and the data follows at offset 6.
  std::unique_ptr<uint8_t[]> p(new uint8_t[10]{1, 0, 4, 27, 0x34, 0x12, 0x11, 0x22, 0x33, 0x44});
  GtlMsg m{kGtlMsgBoot, 10, 0xFFFF, 0, 10, p.get()};
  ASSERT_EQ(GTL_Write(0, &m), 0);
  ASSERT_TRUE(dsp_emu_wait_log(1, 3000));
  auto e = dsp_emu_log()[0];
  const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The device's own MAC is replaced by the broadcast address for this command.
  EXPECT_EQ(std::memcmp(e.dst, all, 6), 0);
  EXPECT_EQ(e.index, 1);
  EXPECT_EQ(e.length, 0);
  EXPECT_EQ(e.cls, 4);
  EXPECT_EQ(e.type, 27);
  EXPECT_EQ(e.fcode, 0x1234);
  EXPECT_EQ(e.words, (std::vector<uint16_t>{0x1122, 0x3344}));  // each word byte-swapped
  ASSERT_TRUE(wait_for_fcode(0x1234));
  auto rx = take_rx();
  EXPECT_EQ(rx[0].hdr.usFlags, 2);  // a boot loader reply: device order
  // Just the 6-byte header: device-order replies are neither padded to four bytes nor closed with
  // zeros.
  EXPECT_EQ(rx[0].payload.size(), 6u);
  EXPECT_EQ(rx[0].payload[0], 1);   // index first
  EXPECT_EQ(rx[0].payload[2], 4);   // then length, class
}

TEST_F(Transport, UnsolicitedEventReachesTheCallback) {
  open_dsp();
  // Nothing was written before this, so the message cannot be a reply.
  ASSERT_TRUE(dsp_emu_send_event(4, 0x9333, {1}));
  ASSERT_TRUE(wait_for_fcode(0x9333));
  auto rx = take_rx();
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].hdr.usFlags, 3);
  EXPECT_EQ(rx[0].hdr.usMspChnl, 4);
  ASSERT_EQ(rx[0].payload.size(), 12u);
  EXPECT_EQ(rx[0].payload[2], 3);  // indication
  EXPECT_EQ(rx[0].payload[3], 2);
  EXPECT_EQ(get_le16(&rx[0].payload[8]), 1);
}

// Messages written back to back from several threads are all carried and answered:
// no queue between the firmware and the DSP overflows or loses one.
TEST_F(Transport, BurstsFromSeveralThreadsAreAnsweredWhole) {
  open_dsp();
  // Each message gets its own function code, 0x4000 + t * 100 + i, from 0x4000 to 0x418F. Message
  // 5 of thread 2 is 0x40CD, and (0x40CD - 0x4000) / 100 gives back thread 2.
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &failed] {
      for (int i = 0; i < kEach; ++i) {
        Msg m = host_msg(static_cast<uint16_t>(t), {config(static_cast<uint16_t>(0x4000 + t * kEach + i), {1})});
        if (GTL_Write(0, &m.m) != 0) failed++;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  // The writers being done does not mean the replies are in, so the count is polled under the lock
  // for up to ten seconds.
  EXPECT_TRUE(eventually([] {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_rx.size() == kThreads * kEach;
  }, 10000));
  std::vector<bool> seen(kThreads * kEach, false);
  for (const auto& r : take_rx()) {
    uint16_t fc = get_le16(&r.payload[4]);
    ASSERT_GE(fc, 0x4000);
    ASSERT_LT(fc, 0x4000 + kThreads * kEach);
    // The writer used its thread number as channel, so this shows that a reply kept the channel of
    // its own command.
    EXPECT_EQ(r.hdr.usMspChnl, (fc - 0x4000) / kEach);
    seen[fc - 0x4000] = true;
  }
  // With exactly 400 messages received and 400 different codes seen, none is missing and none came
  // twice.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach);
}

// Malformed packets from the DSP are dropped or cut, never read beyond what arrived;
// the receive thread goes on with the next packet.
TEST_F(Transport, MalformedRepliesAreRefusedOrCut) {
  open_dsp();
  struct Case {
    DspMalformed kind;
    bool delivered;
  } cases[] = {
      {DspMalformed::CountZero, false},        {DspMalformed::CountTooBig, false},
      {DspMalformed::CountBeyondData, false},  {DspMalformed::LengthBelowHeader, false},
      {DspMalformed::UnknownSource, false},    {DspMalformed::BadKind, false},
      {DspMalformed::Truncated, false},        {DspMalformed::WordsOverflow, true},
  };
  // Codes run from 0x1001 to 0x1008, where bit 0x2000 is clear, so setting it gives the good
  // message a code of its own, such as 0x3001 beside 0x1001.
  uint16_t fc = 0x1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Must precede the spoilt write, whose reply is the one to be malformed.
    dsp_emu_push_malformed(c.kind);
    Msg spoilt = host_msg(1, {config(++fc, {0xAAAA})});
    Msg good = host_msg(1, {config(static_cast<uint16_t>(fc | 0x2000), {0xBBBB})});
    ASSERT_EQ(GTL_Write(0, &spoilt.m), 0);
    ASSERT_EQ(GTL_Write(0, &good.m), 0);
    // The good message is written second, so its reply marks the point where the spoilt one has
    // been delivered or dropped and the list can be counted.
    ASSERT_TRUE(wait_for_fcode(static_cast<uint16_t>(fc | 0x2000)));
    auto rx = take_rx();
    ASSERT_EQ(rx.size(), c.delivered ? 2u : 1u);
    if (c.delivered) {  // words beyond the command's length are cut
      EXPECT_EQ(rx[0].hdr.usLength, 12);
      ASSERT_EQ(rx[0].payload.size(), 12u);
      EXPECT_EQ(get_le16(&rx[0].payload[4]), fc);
    }
  }
}

TEST_F(Transport, OtherKindsArriveWithoutTheValidBit) {
  open_dsp();
  for (uint16_t kind : {2, 3}) {
    // The raw packet is the encoded address, the buffer count at offset 24 and one buffer from
    // offset 28.
    std::vector<uint8_t> p(28 + kCsmeBufLen, 0);
    CsmeSockAddr a{};
    a.usFamily = 27;
    std::memcpy(a.aucSrcMac, kDspEmuMac, 6);
    a.usKind = kind;
    a.usMspChnl = 9;
    csme_addr_encode(a, p.data());
    put_le32(&p[24], 1);
    csme_buf_hdr_encode({0, 10, 2, 2, static_cast<uint16_t>(0x7000 + kind), 3}, &p[28]);
    ASSERT_TRUE(dsp_emu_send_raw(p.data(), p.size()));
    ASSERT_TRUE(wait_for_fcode(static_cast<uint16_t>(0x7000 + kind)));
    auto rx = take_rx();
    ASSERT_EQ(rx.size(), 1u);
    // A class 2 reply of kind 1 has flags 3; here the bit of value 2 is missing for both kinds,
    // and kind 3 lacks the bit of value 1 as well.
    EXPECT_EQ(rx[0].hdr.usFlags, kind == 2 ? 1 : 0);
    EXPECT_EQ(rx[0].hdr.usMspChnl, 9);
  }
}

TEST_F(Transport, MessagesTheBuffersCannotCarryAreRefusedWhole) {
  open_dsp();
  // One command takes one buffer and a message holds at most 11, so twelve commands are one too
  // many.
  std::vector<Cmd> twelve(12, config(0x8002, {0x30}));
  Msg too_many = host_msg(1, twelve);
  EXPECT_EQ(GTL_Write(0, &too_many.m), GTL_ERR_ITF_FAILED);
  std::vector<Cmd> eleven(11, config(0x8002, {0x30}));
  Msg just_fits = host_msg(1, eleven);
  EXPECT_EQ(GTL_Write(0, &just_fits.m), 0);
  ASSERT_TRUE(dsp_emu_wait_log(11, 3000));
  EXPECT_EQ(dsp_emu_log().front().message, 1u);  // the twelve never went out
  GtlMsg no_payload{kGtlMsgCommand, 8, 1, 0, 8, nullptr};
  EXPECT_EQ(GTL_Write(0, &no_payload), GTL_ERR_ITF_FAILED);
}

TEST(TethBuffers, SendWalkFollowsTheLengthBytesWithinTheMessage) {
  CsmeSockAddr handle{};
  handle.usFamily = 27;
  // A nonzero byte_len cuts the built payload to that size. The word count is then limited by the
  // message while the length byte goes out as it stands: length 20 in 12 bytes gives (12 - 6) / 2
  // = 3 words. Length 10 in 10 bytes still gives 3, as the missing padding is counted but not
  // read. The 4 trailing zero bytes yield no buffer.
  struct Case {
    const char* name;
    std::vector<Cmd> cmds;
    uint32_t trailing;
    uint32_t byte_len;  // 0: as built
    VapiStatus rc;
    std::vector<std::pair<uint8_t, uint16_t>> bufs;  // length byte, word count
  } cases[] = {
      {"two commands and 4 zero bytes", {config(1, {1, 2, 3}), config(2, {4})}, 4, 0, 0, {{14, 5}, {10, 3}}},
      {"padding beyond the byte length", {config(1, {1})}, 0, 10, 0, {{10, 3}}},
      {"synchronous command, odd count", {config(0x22, {1})}, 0, 12, 0, {{10, 3}}},
      {"first length beyond the message", {{20, 0, 0, 2, 3, {1, 2}}}, 0, 12, 0, {{20, 3}}},
      {"command shorter than its header", {{4, 0, 0, 2, 3, {}}}, 4, 0, TETH_ERR_BAD_MSG, {}},
      {"message shorter than a header", {{8, 0, 0, 2, 3, {}}}, 0, 5, TETH_ERR_BAD_MSG, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Msg m = host_msg(2, c.cmds, c.trailing);
    if (c.byte_len) {
      // A payload of exactly the byte length: nothing beyond it may be read.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[c.byte_len]);
      std::memcpy(exact.get(), m.p.get(), c.byte_len);
      // This frees the payload as built, so the message's pointer has to be set to the new block
      // before use.
      m.p = std::move(exact);
      m.m.pucPayload = m.p.get();
      m.m.uiByteLen = c.byte_len;
    }
    auto out = std::make_unique<TethTxBuffers>();
    std::memset(out.get(), 0, sizeof *out);
    EXPECT_EQ(TETH_BuildBuffers(handle, &m.m, *out), c.rc);
    if (c.rc != 0) continue;
    ASSERT_EQ(out->count, c.bufs.size());
    for (size_t i = 0; i < c.bufs.size(); ++i) {
      CsmeBufHdr h = csme_buf_hdr_decode(out->bufs[i]);
      EXPECT_EQ(h.ucLength, c.bufs[i].first);
      EXPECT_EQ(h.usWords, c.bufs[i].second);
      EXPECT_EQ(h.ucClass, 2);
    }
    EXPECT_EQ(get_le16(out->addr + 22), 2);  // the message's MSP channel
  }
  // Device order: at least its 6-byte header, at most one buffer.
  for (uint32_t len : {5u, 1508u}) {
    // 5 bytes is one short of the header. 1508 bytes is 6 + 2 * 751, one word more than the 750 a
    // buffer carries.
    std::unique_ptr<uint8_t[]> p(new uint8_t[len]());
    GtlMsg m{kGtlMsgBoot, static_cast<uint16_t>(len), 0xFFFF, 0, len, p.get()};
    auto out = std::make_unique<TethTxBuffers>();
    EXPECT_EQ(TETH_BuildBuffers(handle, &m, *out), TETH_ERR_BAD_MSG) << len;
  }
}

TEST(TethReceive, PacketsAreCheckedAgainstWhatArrived) {
  const uint8_t kDev[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
  // Replies are matched by source MAC, so the device must be in the table before packets from it
  // are accepted.
  ASSERT_EQ(add_eth_deviceId(kDev, 0), 0);
  auto packet = [&](uint16_t kind, const std::vector<CsmeBufHdr>& bufs) {
    std::vector<uint8_t> p(kCsmeAddrLen + bufs.size() * kCsmeBufLen, 0);
    CsmeSockAddr a{};
    std::memcpy(a.aucSrcMac, kDev, 6);
    a.usKind = kind;
    csme_addr_encode(a, p.data());
    for (size_t i = 0; i < bufs.size(); ++i) {
      csme_buf_hdr_encode(bufs[i], &p[kCsmeAddrLen + i * kCsmeBufLen]);
      // Fills every word slot whatever usWords says, so a word that was really copied reads 0x5A5A
      // and one that was cut reads 0.
      for (unsigned w = 0; w < kCsmeMaxWords; ++w) put_le16(&p[kCsmeAddrLen + i * kCsmeBufLen + 8 + 2 * w], 0x5A5A);
    }
    return p;
  };
  // Expected lengths follow the class. Class 2 uses the length byte rounded up to four, plus 4
  // zero bytes for several commands: 12 + 16 + 4 = 32. Class 4 uses the word count: 6 + 2 * 5 =
  // 16. With a cut of 28 bytes, 20 remain after the 8-byte buffer header, so 100 claimed words
  // shrink to 10 and the length is 26.
  struct Case {
    const char* name;
    uint16_t kind;
    std::vector<CsmeBufHdr> bufs;
    int32_t count;           // the driver's count word
    size_t cut;              // bytes of buffers received; 0 all
    int length;              // -1: dropped
    uint16_t flags;
  } cases[] = {
      {"class 2 reply", 1, {{0, 10, 2, 2, 1, 3}}, 1, 0, 12, 3},
      {"boot loader reply", 1, {{0, 0, 4, 2, 1, 5}}, 1, 0, 16, 2},
      {"two commands", 1, {{0, 10, 2, 2, 1, 3}, {0, 14, 2, 2, 2, 5}}, 2, 0, 32, 3},
      {"count 0", 1, {{0, 10, 2, 2, 1, 3}}, 0, 0, -1, 0},
      {"count 12", 1, {{0, 10, 2, 2, 1, 3}}, 12, 0, -1, 0},
      {"count above the buffers received", 1, {{0, 10, 2, 2, 1, 3}}, 2, 0, -1, 0},
      {"header cut", 1, {{0, 10, 2, 2, 1, 3}}, 1, 7, -1, 0},
      {"length below the header", 1, {{0, 6, 2, 2, 1, 0}}, 1, 0, -1, 0},
      {"words beyond the length", 1, {{0, 10, 2, 2, 1, 0xFFFF}}, 1, 0, 12, 3},
      {"words beyond what arrived", 1, {{0, 40, 2, 2, 1, 17}}, 1, 20, 40, 3},
      {"boot words beyond the buffer", 1, {{0, 0, 4, 2, 1, 0xFFFF}}, 1, 0, 6 + 2 * 750, 2},
      {"boot words beyond what arrived", 1, {{0, 0, 4, 2, 1, 100}}, 1, 8 + 20, 26, 2},
      {"kind 7", 7, {{0, 10, 2, 2, 1, 3}}, 1, 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p = packet(c.kind, c.bufs);
    size_t received = c.cut ? c.cut : p.size() - kCsmeAddrLen;
    // The received bytes alone, so that a read beyond them is caught.
    std::unique_ptr<uint8_t[]> bufs(new uint8_t[received]);
    std::memcpy(bufs.get(), p.data() + kCsmeAddrLen, received);
    // Starts at a value that is not the device's id, so the later check for 0 proves it was
    // written.
    uint32_t dev = 99;
    GtlMsg* m = TETH_BuildMsg(p.data(), c.count, bufs.get(), received, &dev);
    if (c.length < 0) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(dev, 0u);
    EXPECT_EQ(m->usFlags, c.flags);
    EXPECT_EQ(m->uiByteLen, static_cast<uint32_t>(c.length));
    EXPECT_EQ(m->usLength, c.length);
    if (c.name == std::string("words beyond what arrived")) {
      // Of the 20 bytes received 8 are header, which leaves 6 words. The message keeps its
      // announced 40 bytes, with zeros where nothing arrived.
      EXPECT_EQ(get_le16(m->pucPayload + 6 + 2 * 5), 0x5A5A);  // the 6th word arrived
      EXPECT_EQ(get_le16(m->pucPayload + 6 + 2 * 6), 0);       // the 7th did not
    }
    // A built message belongs to the caller, who must release it.
    TETH_FreeMsg(m);
  }
  const uint8_t stranger[6] = {0x02, 0, 0, 0, 0, 1};
  std::vector<uint8_t> p = packet(1, {{0, 10, 2, 2, 1, 3}});
  // Overwrites the source MAC, at offset 14 of the encoded address. The packet is otherwise the
  // accepted class 2 reply, so the unknown sender alone makes it fail.
  std::memcpy(&p[14], stranger, 6);
  EXPECT_EQ(TETH_BuildMsg(p.data(), 1, p.data() + kCsmeAddrLen, kCsmeBufLen, nullptr), nullptr);
  // The MAC table outlives a test, so it is emptied for the tests that follow.
  TETH_FreeDeviceIds();
}

TEST(TethMacTable, MacsOfOneBucketKeepTheirOwnIds) {
  const uint8_t a[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
  const uint8_t b[6] = {0x99, 0x88, 0x22, 0x33, 0x44, 0x56};  // differs in bytes 0 and 1 only
  const uint8_t c[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x57};
  ASSERT_EQ(add_eth_deviceId(a, 1), 0);
  ASSERT_EQ(add_eth_deviceId(b, 2), 0);
  // Adding a known MAC reports success but does not change its id, so a caller cannot renumber a
  // device this way.
  ASSERT_EQ(add_eth_deviceId(a, 3), 0);  // known already: keeps id 1
  uint32_t id = 0;
  EXPECT_EQ(eth_deviceId_lookup(a, &id), 0);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(eth_deviceId_lookup(b, &id), 0);
  EXPECT_EQ(id, 2u);
  // Differs from the first MAC only in its last byte and was not added: a lookup must match all
  // six bytes.
  EXPECT_EQ(eth_deviceId_lookup(c, &id), TETH_ERR_UNKNOWN_MAC);
  TETH_FreeDeviceIds();
  EXPECT_EQ(eth_deviceId_lookup(a, &id), TETH_ERR_UNKNOWN_MAC);
}

// Runs without the fixture, so no GTL_Init is in effect here; this relies on each fixture test
// having shut the layer down.
TEST(TethOpen, RefusedBeforeTheTransportStarts) {
  CsmeAddrInfo info{};
  void* handle = nullptr;
  EXPECT_EQ(TETH_Open(0, &info, &handle, 0), TETH_ERR_NOT_STARTED);
  EXPECT_EQ(TETH_Shutdown(), TETH_ERR_NOT_STARTED);
}


TEST(GtlPrintMsg, DumpsAtMostThirtyBytesAndNoKeys) {
  port_OutInit();
  ASSERT_EQ(port_OutOpen(0, 0, 65536, 1), 0);
  // At this level the dump is written to the port; the text read back below depends on it.
  VapiTraceLevels[kVapiModGtl] = 1;
  std::vector<uint8_t> p(100, 0xAB);
  p[0] = 96;
  put_le16(&p[4], 0x8001);
  GtlMsg m{kGtlMsgCommand, 8, 1, 0, 8, p.data()};
  GTL_PrintMsg(&m);
  std::string eight = read_port0();
  EXPECT_NE(eight.find("msg_id:0003, param1:0008, param2:0001, param3:0000"), std::string::npos);
  // Bytes are printed in hex without a leading zero, so 96 shows as 0x60 and the low byte of the
  // function code as 0x1.
  EXPECT_NE(eight.find("0x60 0xab 0xab 0xab 0x1 0x80 0xab 0xab \r\n\r\n"), std::string::npos) << eight;
  m.uiByteLen = 100;
  GTL_PrintMsg(&m);
  // The port has been read since the first dump, so the count below covers the second one alone.
  std::string thirty = read_port0();
  size_t shown = 0;
  for (size_t at = 0; (at = thirty.find("0xab", at)) != std::string::npos; at += 4) ++shown;
  EXPECT_EQ(shown, 30u - 3);  // length byte and function code are not 0xab
  put_le16(&p[4], 0x8201);   // the key command: its parameters are masked
  GTL_PrintMsg(&m);
  std::string keyed = read_port0();
  EXPECT_EQ(keyed.find("0xab 0xab 0xab"), keyed.find("0xab"));  // only bytes 1 to 3 show
  size_t masked = 0;
  for (size_t at = 0; (at = keyed.find("xx ", at)) != std::string::npos; at += 3) ++masked;
  // The dump stops at 30 bytes and masking starts after the 8-byte command header, which leaves 22
  // masked bytes.
  EXPECT_EQ(masked, 30u - 8);
  port_OutClose(0);
}

}  // namespace
