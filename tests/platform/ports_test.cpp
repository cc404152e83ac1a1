/*
 * Exercises the output and input ports that stand between program text and a terminal line. Output
 * goes from a trace or write into a port's queue and is then read directly or drained to the line;
 * input is fed from the line into a port and fetched one character at a time. Most tests read the
 * queue themselves, while two use a pseudo-terminal as the serial line. Ports are global state, so
 * the fixture closes them all after each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/line.h"
#include "platform/ports.h"
#include "platform/trace.h"
#include "tests/common/serial_pty.h"

namespace {

// Joins the messages until a read gives nothing, so their boundaries are lost. A muted port looks
// empty here even when it holds text.
std::string read_port(int port) {
  std::string all;
  char buf[kPortMaxMessage];
  int n;
  while ((n = port_OutRead(port, buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_OutInit();
    port_InInit();
  }
  void TearDown() override {
    for (int p = 0; p < kPortCount; ++p) {
      port_OutClose(p);
      port_InClose(p);
    }
  }
};

TEST_F(PortsTest, TraceBeforeOpenIsDropped) {
  EXPECT_EQ(TracePrintf("early %d\r\n", 1), 0);
  ASSERT_EQ(port_OutOpen(0, 0, 1024, 1), 0);
  EXPECT_EQ(read_port(0), "");
}

TEST_F(PortsTest, FullPortCutsTextWithTildeOrDropsIt) {
  struct Case {
    size_t filled;  // bytes already queued in a 150-byte port
    size_t length;
    int expected;
  } cases[] = {{0, 100, 100}, {100, 100, 50}, {148, 100, 0}, {147, 100, 3}, {150, 1, 0}};
  // The result counts the 3-byte mark. With 100 of 150 bytes used, 50 remain: 47 of text plus the
  // mark. With 147 used the mark alone fits, and with 148 the 2 free bytes cannot hold it, so
  // nothing is queued.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filled);
    ASSERT_EQ(port_OutOpen(5, 0, 150, 0), 0);
    std::string fill(c.filled, 'f');
    if (c.filled) {
      ASSERT_EQ(port_OutWrite(5, fill.data(), fill.size()), static_cast<int>(c.filled));
    }
    std::string text(c.length, 'x');
    EXPECT_EQ(port_OutWrite(5, text.data(), text.size()), c.expected);
    std::string queued = read_port(5).substr(c.filled);
    EXPECT_EQ(queued.size(), static_cast<size_t>(c.expected));
    if (c.expected > 0 && static_cast<size_t>(c.expected) < c.length) {
      EXPECT_EQ(queued.substr(queued.size() - 3), "~\n\r");
    }
    port_OutClose(5);
  }
}

TEST_F(PortsTest, TraceLongerThanBufferSendsFirst2047) {
  ASSERT_EQ(port_OutOpen(0, 0, 16384, 1), 0);
  std::string big(5000, 'a');
  // The cut happens while formatting, before the port is reached. The port has room for the 2047
  // bytes, so no tilde mark is added, and the result is the length sent, not the 5000 asked for.
  EXPECT_EQ(TracePrintf("%s", big.c_str()), 2047);
  EXPECT_EQ(read_port(0), std::string(2047, 'a'));
}

TEST_F(PortsTest, LongWriteIsQueuedWholeInOrder) {
  ASSERT_EQ(port_OutOpen(1, 0, 32768, 1), 0);
  std::string text;
  // A repeating alphabet, unlike one repeated letter, shows pieces that were lost or swapped.
  for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i % 26);
  EXPECT_EQ(port_OutWrite(1, text.data(), text.size()), 5000);
  EXPECT_EQ(read_port(1), text);
}

TEST_F(PortsTest, MutedPortKeepsTextUntilUnmuted) {
  ASSERT_EQ(port_OutOpen(0, 0, 4096, 1), 0);
  ASSERT_EQ(port_OutOpen(1, 0, 4096, 1), 0);
  port_OutWrite(1, "kept", 4);
  port_MuteOthers(0, 0);
  char buf[kPortMaxMessage];
  // Muting holds back the reading side: the read gives 0 although four bytes are queued.
  EXPECT_EQ(port_OutRead(1, buf), 0);
  port_UnmuteOthers(0, 0);
  EXPECT_EQ(read_port(1), "kept");
}

TEST_F(PortsTest, MoveAllAndRestoreReturnsEachPortToItsLine) {
  ASSERT_EQ(port_OutOpen(0, 0, 1024, 1), 0);
  ASSERT_EQ(port_OutOpen(1, 4, 1024, 1), 0);
  port_OutSetLineAll(3);
  EXPECT_EQ(port_OutLine(0), 3);
  EXPECT_EQ(port_OutLine(1), 3);
  ASSERT_EQ(port_OutOpen(2, 3, 1024, 1), 0);  // opened after the move: no saved line
  port_OutRestoreAll();
  EXPECT_EQ(port_OutLine(0), 0);
  EXPECT_EQ(port_OutLine(1), 4);
  EXPECT_EQ(port_OutLine(2), 3);
  EXPECT_EQ(port_OutSetLine(9, 1), -1);   // closed
  EXPECT_EQ(port_OutSetLine(10, 1), -1);  // no such port
}

TEST_F(PortsTest, InputPortsRefuseSecondAcceptingPortOnLine) {
  ASSERT_EQ(port_InOpen(0, 0, 1024, 1), 0);
  EXPECT_EQ(port_InOpen(1, 0, 1024, 1), -1);
  EXPECT_EQ(port_InOpen(0, 2, 1024, 1), -1);  // already open
  // The refused open above must leave port 1 closed and usable, so the same port now opens on a
  // free line.
  EXPECT_EQ(port_InOpen(1, 2, 1024, 1), 0);
  EXPECT_EQ(port_InSetLine(1, 0), -1);
  EXPECT_EQ(port_InSetLine(7, 0), -ENOENT);
  EXPECT_EQ(port_InClaim(0), 0);
  char c;
  // -1 means an open port with no character, -ENOENT a port that is not open. A waiting reader
  // needs the difference to know when to stop.
  EXPECT_EQ(port_InGetc(0, &c), -1);  // nothing waiting
  EXPECT_EQ(port_InGetc(8, &c), -ENOENT);
}

TEST_F(PortsTest, DrainCarriesTextToSerialLineAndFeedsInput) {
  SerialPty pty;
  ASSERT_EQ(line_SerialInit(), 0);
  ASSERT_EQ(port_OutOpen(0, 0, 16384, 1), 0);
  ASSERT_EQ(port_InOpen(0, 0, 1024, 1), 0);
  TracePrintf("hello\n");
  EXPECT_EQ(port_DrainAll(), 1);
  EXPECT_EQ(pty.read_until("\r\n"), "hello\r\n");  // LF out becomes CR LF
  ASSERT_EQ(write(pty.master(), "ab\r", 3), 3);
  std::string got;
  // The pseudo-terminal delivers in its own time, so feeding is repeated for about 200 * 2 ms at
  // most.
  for (int i = 0; i < 200 && got.size() < 3; ++i) {
    port_FeedAll();
    char c;
    while (port_InGetc(0, &c) == 0) got += c;
    usleep(2000);
  }
  EXPECT_EQ(got, "ab\n");  // CR in becomes LF
}

TEST_F(PortsTest, ConcurrentTracesNeverInterleaveInsideALine) {
  ASSERT_EQ(port_OutOpen(0, 0, 16384, 1), 0);
  // 2400 lines of 49 bytes are about 117 KB against a queue of 16 KB, so lines may be cut when the
  // drain falls behind.
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::string> messages;
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buf[kPortMaxMessage];
    for (;;) {
      int n = port_OutRead(0, buf);
      if (n > 0)
        messages.emplace_back(buf, static_cast<size_t>(n));
      else if (done)
        break;
      else
        std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      std::string body(40, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) TracePrintf("<%d:%03d:%s>\n", t, i, body.c_str());
    });
  for (auto& w : writers) w.join();
  // Set only after the writers have ended, so the drain does not stop at a moment when the queue
  // is merely empty. `messages` needs no lock because it is read here only after the join.
  done = true;
  drain.join();
  // Every message is one writer's line, whole, or cut by a full queue with "~\n\r".
  size_t whole = 0;
  for (const auto& m : messages) {
    // Three bytes is the shortest cut message, the mark alone, and substr(3, 3) is still valid at
    // that size. If the cut removed the writer's digit or line number, the rebuilt line is wrong
    // only past the prefix compared below.
    ASSERT_GE(m.size(), 3u);
    int t = m[1] - '0';
    std::string line = "<" + std::to_string(t) + ":" + m.substr(3, 3) + ":" +
                       std::string(40, static_cast<char>('a' + t)) + ">\n";
    if (m == line) {
      ++whole;
      continue;
    }
    ASSERT_EQ(m.substr(m.size() - 3), "~\n\r") << m;
    EXPECT_EQ(m.substr(0, m.size() - 3), line.substr(0, m.size() - 3)) << m;
  }
  EXPECT_GT(whole, 0u);
}

// A reader waiting without a time-out for its input port is woken by a fed character and
// by the port's closing; a lost wake-up would leave it waiting for ever.
TEST_F(PortsTest, WaitingReaderWakesForAKeyAndForTheClose) {
  SerialPty pty;
  ASSERT_EQ(line_SerialInit(), 0);
  ASSERT_EQ(port_InOpen(4, kLineSerial, 64, 0), 0);
  // 0 means not woken yet, a positive value is the character received, and -1 says the reader saw
  // the port close.
  std::atomic<int> woken{0};
  std::thread reader([&] {
    char c;
    while (port_InGetc(4, &c) != 0) port_InWait(4, kSysWaitForever);
    woken = c;
    while (port_InGetc(4, &c) != -ENOENT) port_InWait(4, kSysWaitForever);
    woken = -1;
  });
  ASSERT_EQ(write(pty.master(), "k", 1), 1);
  while (port_InFeed(4) != 1) std::this_thread::yield();
  while (woken == 0) std::this_thread::yield();
  EXPECT_EQ(woken, 'k');
  port_InClose(4);
  reader.join();
  EXPECT_EQ(woken, -1);
}

TEST_F(PortsTest, QueueKeysAndTypesCount) {
  // The upper half of a key is fixed and the lower half counts up. Keys are compared with each
  // other because the counter's starting point is not assumed.
  int32_t k1 = sys_NewMsgKey(), k2 = sys_NewMsgKey();
  EXPECT_EQ(static_cast<uint32_t>(k1) & 0xFFFF0000u, 0x33550000u);
  EXPECT_EQ(k2, k1 + 1);
  int32_t t1 = sys_NewMsgType();
  EXPECT_EQ(sys_NewMsgType(), t1 + 1);
}

}  // namespace
