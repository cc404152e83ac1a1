// The named queues and the System V shim beneath them. Each test runs in an IPC
// namespace of its own, so the keys 100 to 105 start unused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

#include "link/stack/mq_shim.h"
#include "link/stack/ptqueue.h"
#include "link/stack/pttlv.h"

namespace {

// Exercises two queue layers against the kernel's real queues: the mq_ calls, which map names to
// System V queues, and the ptMsgQ calls above them, which add handles, a reader requirement and a
// size limit. Messages go in through one call and come back through its counterpart, so order,
// limits and refusals show in what is read. The QueueMessage tests open no queue; they build or
// parse a message in a local buffer. Expected failures are checked by return value and, where the
// layer reports one, by errno or the printed text.
std::string captured(void (*fn)()) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Asks the kernel directly, which works because the id mq_open returns is the System V queue id
// itself. If msgctl fails, the test is marked failed but goes on with a zeroed record.
msqid_ds queue_state(int32_t id) {
  msqid_ds ds{};
  EXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0);
  return ds;
}

// The header takes 4 bytes and its length field counts the body alone: "early" gives length 5 in a
// message of 9 bytes.
std::vector<uint8_t> message(uint8_t queue, uint8_t type, const std::string& body) {
  std::vector<uint8_t> m(4 + body.size());
  ptMsgSetHeader(m.data(), queue, type, static_cast<uint16_t>(body.size()));
  std::memcpy(m.data() + 4, body.data(), body.size());
  return m;
}

TEST(MqShim, UnknownNameFailsWithItsText) {
  std::string out = captured([] { EXPECT_EQ(mq_open("/msg/appsub3", 0, 0, nullptr), -1); });
  EXPECT_EQ(out, "Error1 : mq_open(invalid key or name)\n");
  EXPECT_EQ(mq_NameToKey("/msg/appsub3"), -1);
  EXPECT_EQ(mq_NameToKey("/msg/protrx"), 105);
}

TEST(MqShim, FirstQueueOfFreshNamespaceHasIdZeroAndWorks) {
  // The shim's table must not take id 0 for "no queue".
  int32_t id = mq_open("/msg/appmain", 0, 0, nullptr);
  // Holds only in a fresh IPC namespace, where the kernel numbers its first queue 0.
  ASSERT_EQ(id, 0);
  const uint8_t text[] = "hello";
  ASSERT_EQ(mq_send(id, text, sizeof text, 16), 0);
  uint8_t buf[64];
  // The size is 6, as the terminating zero travels too; the string comparison below relies on it.
  EXPECT_EQ(mq_receive(id, buf, sizeof buf, nullptr), static_cast<int32_t>(sizeof text));
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "hello");
}

TEST(MqShim, CreatedPrivateWithByteLimitOfEachOpen) {
  // {0, 8, 1024, 0} gives 8192 bytes (below the host's own limit, so no privilege is
  // needed to set it); each later open sets its own limit again.
  MqAttr small{0, 8, 1024, 0};
  int32_t id = mq_open("/msg/prottx", 0, 0, &small);
  ASSERT_GE(id, 0);
  msqid_ds ds = queue_state(id);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.msg_qbytes, 8192u);
  EXPECT_EQ(mq_open("/msg/prottx", 0, 0, nullptr), id);
  EXPECT_EQ(queue_state(id).msg_qbytes, 16384u);
  // Puts the limit back to 8192 first, so that the 16384 read at the end must come from the
  // oversize open and not from the earlier one without attributes. Multiplying {4, 4057} would
  // have given 16228.
  EXPECT_EQ(mq_open("/msg/prottx", 0, 0, &small), id);
  MqAttr oversize{0, 4, 4057, 0};
  EXPECT_EQ(mq_open("/msg/prottx", 0, 0, &oversize), id);
  EXPECT_EQ(queue_state(id).msg_qbytes, 16384u);
}

TEST(MqShim, HigherPriorityFirstThenFifoAndNeverWaits) {
  int32_t id = mq_open("/msg/protrx", 0, 0, nullptr);
  ASSERT_GE(id, 0);
  uint8_t buf[16];
  EXPECT_EQ(mq_receive(id, buf, sizeof buf, nullptr), -1);  // empty: at once
  const uint8_t a = 'a', b = 'b', c = 'c';
  ASSERT_EQ(mq_send(id, &a, 1, 16), 0);
  ASSERT_EQ(mq_send(id, &b, 1, 16), 0);
  ASSERT_EQ(mq_send(id, &c, 1, 20), 0);
  std::string order;
  uint32_t prio = 0;
  std::vector<uint32_t> prios;
  // Ends on the -1 of the emptied queue; a receive that waited would hang here.
  while (mq_receive(id, buf, sizeof buf, &prio) == 1) {
    order += static_cast<char>(buf[0]);
    prios.push_back(prio);
  }
  EXPECT_EQ(order, "cab");
  EXPECT_EQ(prios, (std::vector<uint32_t>{20, 16, 16}));
  std::string out = captured([] {
    const uint8_t x = 1;
    // The lambda must capture nothing to convert to the plain function pointer captured() takes,
    // so it looks the id up by name.
    EXPECT_EQ(mq_send(mq_NameToId("/msg/protrx"), &x, 1, 32), -1);
  });
  EXPECT_EQ(out, "Error1 : mq_send(" + std::to_string(id) + ")\n");
}

// A full queue refuses the next message at once (a sender never waits for the reader)
// and serves on once it has been read.
TEST(MqShim, FullQueueRefusesAtOnce) {
  MqAttr small{0, 4, 1024, 0};  // a byte limit of 4096
  int32_t id = mq_open("/msg/appsub2", 0, 0, &small);
  ASSERT_GE(id, 0);
  std::vector<uint8_t> m(1024, 0x5A);
  // The cap of 10 ends the loop even if no send is refused.
  int sent = 0;
  while (sent < 10 && mq_send(id, m.data(), 1024, 16) == 0) ++sent;
  EXPECT_EQ(sent, 4);
  EXPECT_EQ(queue_state(id).msg_qnum, 4u);
  uint8_t buf[1024];
  // Reading one message frees 1024 bytes, room for exactly one more.
  ASSERT_EQ(mq_receive(id, buf, sizeof buf, nullptr), 1024);
  EXPECT_EQ(mq_send(id, m.data(), 1024, 16), 0);
  EXPECT_EQ(mq_send(id, m.data(), 1024, 16), -1);
}

TEST(MqShim, CloseAndRemoveFailAndTheQueueStays) {
  int32_t id = mq_open("/msg/appsub1", 0, 0, nullptr);
  ASSERT_GE(id, 0);
  EXPECT_EQ(mq_close(id), -1);
  EXPECT_EQ(mq_unlink("/msg/appsub1"), -1);
  const uint8_t x = 7;
  EXPECT_EQ(mq_send(id, &x, 1, 0), 0);
}

// The tests count on a table without readers: several open APP_MAIN or PROT_TX for reading, and a
// second reader would be refused.
class QueueTable : public ::testing::Test {
 protected:
  void SetUp() override { ptMsgQTableInit(); }
};

TEST_F(QueueTable, HandlesAreQueueAndMode) {
  // The queue number sits above bit 16 and the mode below it, so APP_MAIN, number 0, opened with
  // mode 1 gives the handle 1.
  EXPECT_EQ(ptMsgQOpen(PROT_TX, kQueueWriter, 0), (4 << 16) | 2);
  EXPECT_EQ(ptMsgQOpen(PROT_TX, kQueueWriter, 0), (4 << 16) | 2);  // writers share
  EXPECT_EQ(ptMsgQOpen(APP_MAIN, kQueueReaderNb, 0), 1);
  errno = 0;
  EXPECT_EQ(ptMsgQOpen(APP_MAIN, kQueueReaderNb, 0), -1);  // a reader opens once
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(QueueTable, BadQueuesFailCleanly) {
  struct Case {
    int32_t queue, mode;
  } cases[] = {{APP_SUB3, kQueueWriter}, {7, kQueueWriter}, {-1, kQueueWriter}, {APP_MAIN, 4}};
  // Clearing errno before each call ties the EINVAL to that call and not to an earlier case.
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(ptMsgQOpen(c.queue, c.mode, 0), -1) << c.queue << "/" << c.mode;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(ptMsgQHasReader(9), 0);
  uint8_t buf[8];
  EXPECT_EQ(ptMsgQReceive(-1, buf, sizeof buf), -1);
}

TEST_F(QueueTable, SendsOnlyWhileTheQueueHasAReader) {
  // A writer may open before any reader exists; only its sends are refused until then.
  ptQueueHandle w = ptMsgQOpen(APP_MAIN, kQueueWriter, 0);
  ASSERT_GE(w, 0);
  auto m = message(5, 4, "early");
  errno = 0;
  EXPECT_EQ(ptMsgQSend(w, m.data()), -1);
  EXPECT_EQ(errno, EINVAL);
  ptQueueHandle r = ptMsgQOpen(APP_MAIN, kQueueReaderNb, 0);
  ASSERT_GE(r, 0);
  EXPECT_EQ(ptMsgQHasReader(APP_MAIN), 1);
  ASSERT_EQ(ptMsgQSend(w, m.data()), 0);
  uint8_t buf[1024];
  ASSERT_EQ(ptMsgQReceive(r, buf, sizeof buf), 9);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 4, 5), "early");
  EXPECT_EQ(ptMsgQReceive(r, buf, sizeof buf), -1);  // the early one was lost
  EXPECT_EQ(ptMsgQSendPrio(w, m.data(), 32), -1);    // refused by the shim
  errno = 0;
  EXPECT_EQ(ptMsgQSendPrio(w, m.data(), 33), -1);    // refused here
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(QueueTable, NoMessageAbove1024Bytes) {
  ptQueueHandle r = ptMsgQOpen(PROT_TX, kQueueReaderNb, 0);
  ptQueueHandle w = ptMsgQOpen(PROT_TX, kQueueWriter, 0);
  ASSERT_GE(r, 0);
  std::vector<uint8_t> block(1008, 0x5A);
  // 12 + 4 + size1 + size2 = 1025 and 1024.
  EXPECT_EQ(ptMsgSendIdTwoBlocks(w, 0, 5, 1, block.data(), 1, block.data(), 1008), -1);
  EXPECT_EQ(ptMsgSendIdTwoBlocks(w, 0, 5, 1, nullptr, 0, block.data(), 1008), 0);
  // Larger than the limit, so an oversized message would show in the returned count.
  uint8_t buf[2048];
  EXPECT_EQ(ptMsgQReceive(r, buf, sizeof buf), 1024);
  EXPECT_EQ(ptMsgQReceive(r, buf, sizeof buf), -1);
  // A header that claims more than 1024 bytes is neither written nor sent.
  uint8_t m[1024] = {};
  EXPECT_EQ(ptMsgSetLength(m, 1021), -1);
  EXPECT_EQ(ptMsgSetLength(m, 1020), 0);
  // Written by hand, high byte first, because ptMsgSetLength refuses this value. The send has to
  // refuse on the header alone: copying 4 + 1021 bytes would read past m.
  m[2] = 0x03;
  m[3] = 0xFD;  // 1021
  EXPECT_EQ(ptMsgQSend(w, m), -1);
  EXPECT_EQ(ptMsgQReceive(r, buf, sizeof buf), -1);
  // The block holds only 1008 bytes, so the size must be refused before anything is copied from
  // it.
  EXPECT_EQ(ptMsgSendBody(w, 0, 1, block.data(), 1021), -1);
}

TEST(QueueMessage, TwoBlockLayoutAndEmptyBlocks) {
  uint8_t m[1024] = {};
  const uint8_t b2[] = {9, 8, 7};
  // 15 is 12 bytes of id and block heads plus 0 and 3 bytes of data.
  ASSERT_EQ(ptMsgPutIdTwoBlocks(m, 0x01020304, nullptr, 0, b2, 3), 15);
  ptMsgSetHeader(m, 0, 5, 15);
  uint32_t id = 0;
  // p1 and s1 start with wrong values, so the parser must overwrite both for an empty block.
  const uint8_t *p1 = m, *p2 = nullptr;
  uint16_t s1 = 99, s2 = 0;
  ASSERT_EQ(ptMsgGetIdTwoBlocksPtr(m, &id, &p1, &s1, &p2, &s2), 0);
  EXPECT_EQ(id, 0x01020304u);
  EXPECT_EQ(p1, nullptr);
  EXPECT_EQ(s1, 0);
  EXPECT_EQ(p2, m + 4 + 12);
  EXPECT_EQ(s2, 3);
  uint8_t copy[2];
  EXPECT_EQ(ptMsgGetIdTwoBlocks(m, &id, nullptr, 0, &s1, copy, sizeof copy, &s2), -1);  // too small
}

TEST(QueueMessage, BlocksThatRunPastTheBodyAreRefused) {
  struct Case {
    const char* what;
    uint16_t body;   // header length
    uint16_t size1;  // as written into the body
    uint16_t size2;
  } cases[] = {
      {"fits", 12 + 4 + 6, 4, 6},
      {"block 2 past the body", 12 + 4 + 5, 4, 6},
      {"block 1 past the body", 20, 30, 0},
      {"no room for block 2's head", 8 + 4, 4, 0},
      {"body shorter than the layout", 11, 0, 0},
  };
  for (const auto& c : cases) {
    uint8_t m[1024] = {};
    ptMsgSetHeader(m, 0, 5, c.body);
    std::memcpy(m + 4 + 6, &c.size1, 2);
    // The second size follows block 1, so its place moves with size1: offset 18 in m for a size of
    // 4, and 44 for 30, still inside the buffer though past the stated body. Both sizes are in
    // host byte order, unlike the header's length.
    std::memcpy(m + 4 + 8 + c.size1 + 2, &c.size2, 2);
    // All outputs may be null; the bounds are checked all the same.
    int rc = ptMsgGetIdTwoBlocksPtr(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, std::string(c.what) == "fits" ? 0 : -1) << c.what;
  }
}

TEST(QueueMessage, GroupEnvelopeCarriesTheGroupsAddress) {
  uint8_t tlv[kAddrTlvs];
  ASSERT_EQ(ptPutMulticastAddrTlvs(tlv), kAddrTlvs);
  uint32_t ip;
  uint16_t port;
  // Address and port are stored in host byte order, so they are compared without ntohl or ntohs.
  // The second element starts at byte 6, right behind the first one's 4 address bytes.
  std::memcpy(&ip, tlv + 2, 4);
  std::memcpy(&port, tlv + 8, 2);
  EXPECT_EQ(tlv[0], 2);
  EXPECT_EQ(tlv[6], 7);
  EXPECT_EQ(ip, (239u << 24) | (20u << 16) | (19u << 8) | 50u);
  EXPECT_EQ(port, 6254);
}

}  // namespace
