// Terminal lines: the serial line's discipline, lookahead and suspension over a pty, the
// virtual line table, and the TCP line driver over a real loopback connection.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "platform/line.h"
#include "platform/tcpline.h"
#include "tests/platform/lmon_rig.h"

namespace {

// Polls line 0 until a character comes or `ms` pass.
int getc_within(char* c, int ms = 2000) {
  for (int i = 0; i < ms; ++i) {
    if (line_Getc(kLineSerial, c) == 1) return 1;
    usleep(1000);
  }
  return -1;
}

TEST(SerialLine, CarriesTheConsoleLineDiscipline) {
  SerialPty pty;
  ASSERT_EQ(line_SerialInit(), 0);
  EXPECT_EQ(line_Write(kLineSerial, "a\nb\n", 4), 4);
  EXPECT_EQ(pty.read_until("b\r\n"), "a\r\nb\r\n");  // LF out becomes CR LF
  write_all(pty.master(), "x\r");
  char c = 0;
  ASSERT_EQ(getc_within(&c), 1);
  EXPECT_EQ(c, 'x');
  ASSERT_EQ(getc_within(&c), 1);
  EXPECT_EQ(c, '\n');  // CR in becomes LF
}

TEST(SerialLine, ReadinessTestNeverLosesACharacter) {
  SerialPty pty;
  ASSERT_EQ(line_SerialInit(), 0);
  EXPECT_EQ(line_Poll(kLineSerial), -1);  // idle: no
  write_all(pty.master(), "q");
  int ready = -1;
  for (int i = 0; i < 2000 && ready != 1; ++i, usleep(1000)) ready = line_Poll(kLineSerial);
  ASSERT_EQ(ready, 1);
  EXPECT_EQ(line_Poll(kLineSerial), 1);  // the lookahead answers again
  char c = 0;
  EXPECT_EQ(line_Getc(kLineSerial, &c), 1);
  EXPECT_EQ(c, 'q');
  EXPECT_EQ(line_Getc(kLineSerial, &c), -1);  // exactly once
  write_all(pty.master(), "rst");
  usleep(20000);
  char buf[8];
  EXPECT_EQ(line_Read(kLineSerial, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "rs");
  EXPECT_EQ(line_Flush(kLineSerial), 0);
  EXPECT_EQ(line_Getc(kLineSerial, &c), -1);
}

TEST(SerialLine, SuspendedLineServesOnlyTheRawCalls) {
  SerialPty pty;
  ASSERT_EQ(line_SerialInit(), 0);
  line_SetSuspended(kLineSerial, 0);
  write_all(pty.master(), "z");
  usleep(20000);
  char c = 0;
  EXPECT_EQ(line_Getc(kLineSerial, &c), -1);
  EXPECT_EQ(line_Poll(kLineSerial), 0);
  char buf[4];
  EXPECT_EQ(line_Read(kLineSerial, buf, sizeof buf), 0);
  EXPECT_EQ(line_Write(kLineSerial, "hidden", 6), 6);  // success, but nothing sent
  EXPECT_EQ(line_Putc(kLineSerial, 'h'), 0);
  EXPECT_EQ(line_SerialGetcNb(&c), 1);
  EXPECT_EQ(c, 'z');
  EXPECT_EQ(line_SerialPutcRaw('R'), 0);
  EXPECT_EQ(pty.read_until("R", 500), "R");
  line_SetSuspended(kLineSerial, 1);
  line_Write(kLineSerial, "back", 4);
  EXPECT_EQ(pty.read_until("back", 500), "back");
}

// A virtual line whose context records what its driver was asked to do.
struct Probe {
  int closed = 0;
  std::string written;
};
int probe_getc(char* c, void*) {
  *c = 'p';
  return 1;
}
int probe_putc(char c, void* ctx) {
  (*static_cast<Probe**>(ctx))->written += c;
  return 1;
}
int probe_write(const char* b, size_t n, void* ctx, LineDriver*) {
  (*static_cast<Probe**>(ctx))->written.append(b, n);
  return static_cast<int>(n);
}
int probe_poll(void*, LineDriver*) { return 0; }
void probe_close(void* ctx, LineDriver*) { ++(*static_cast<Probe**>(ctx))->closed; }

TEST(VirtualLines, FiveSlotsRegisteredClosedAndReused) {
  std::vector<Probe> probes(kLineVirtualCount);
  for (int i = 0; i < kLineVirtualCount; ++i) {
    int line = line_Alloc();
    ASSERT_EQ(line, kLineVirtualFirst + i);
    Probe* p = &probes[i];
    ASSERT_NE(line_Register(line, probe_getc, probe_putc, nullptr, probe_write, probe_poll, probe_close,
                            &p, sizeof p),
              nullptr);
  }
  EXPECT_EQ(line_Alloc(), -ESRCH);
  EXPECT_EQ(line_Register(0, probe_getc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(line_Register(7, probe_getc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), nullptr);

  char c = 0;
  EXPECT_EQ(line_Getc(3, &c), 1);
  EXPECT_EQ(c, 'p');
  EXPECT_EQ(line_Write(3, "abc", 3), 3);
  EXPECT_EQ(line_Putc(3, 'd'), 1);
  EXPECT_EQ(probes[1].written, "abcd");
  EXPECT_EQ(line_Read(3, &c, 1), 0);  // no read operation
  EXPECT_EQ(line_Poll(3), 0);

  line_Close(3);
  EXPECT_EQ(probes[1].closed, 1);
  EXPECT_EQ(line_Getc(3, &c), -1);
  EXPECT_EQ(line_Alloc(), 3);
  line_Forget(4);
  EXPECT_EQ(probes[2].closed, 0);
  for (int line = kLineVirtualFirst; line < kLineVirtualFirst + kLineVirtualCount; ++line) line_Close(line);

  // Lines that exist nowhere.
  EXPECT_EQ(line_Putc(1, 'x'), -EL2HLT);
  EXPECT_EQ(line_Putc(9, 'x'), -EL2HLT);
  EXPECT_EQ(line_Write(9, "x", 1), 0);
  EXPECT_EQ(line_Getc(9, &c), -1);
  EXPECT_EQ(line_Poll(9), -1);
}

// A connected pair on loopback: the board's end (non-blocking) and the peer's.
struct TcpPair {
  int board = -1;
  TcpPeer* peer = nullptr;
  int listener = -1;
  TcpPair() {
    listener = lmon_Listen();
    peer = new TcpPeer();
    for (int i = 0; i < 1000 && board < 0; ++i, usleep(1000)) board = accept(listener, nullptr, nullptr);
    fcntl(board, F_SETFL, O_NONBLOCK);
  }
  ~TcpPair() {
    delete peer;
    close(listener);
  }
};

TEST(TcpLine, CarriesBytesBothWaysAndClosesItsSocket) {
  TcpPair pair;
  ASSERT_GE(pair.board, 0);
  int line = lmon_OpenTcpLine(pair.board);
  ASSERT_TRUE(line_IsVirtual(line));
  EXPECT_EQ(line_Write(line, "hello", 5), 5);
  EXPECT_EQ(line_Putc(line, '!'), 1);
  EXPECT_EQ(pair.peer->read_until("hello!"), "hello!");
  char c = 0;
  EXPECT_EQ(line_Getc(line, &c), 0);  // nothing waiting
  EXPECT_EQ(line_Poll(line), 0);
  pair.peer->send_text("hi");
  int ready = 0;
  for (int i = 0; i < 1000 && ready != 1; ++i, usleep(1000)) ready = line_Poll(line);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(line_Getc(line, &c), 1);
  EXPECT_EQ(c, 'h');
  char buf[8];
  EXPECT_EQ(line_Read(line, buf, sizeof buf), 1);
  line_Close(line);
  pair.peer->read_until("", 500);
  EXPECT_TRUE(pair.peer->closed());
  EXPECT_EQ(line_Alloc(), line);  // the slot is free again
}

TEST(TcpLine, APeerThatVanishesMidWriteNeverKillsTheProcess) {
  std::signal(SIGPIPE, SIG_DFL);  // as an ordinary process has it: a stray SIGPIPE ends it
  TcpPair pair;
  ASSERT_GE(pair.board, 0);
  int line = lmon_OpenTcpLine(pair.board);
  ASSERT_TRUE(line_IsVirtual(line));
  std::string block(65536, 'w');
  EXPECT_GT(line_Write(line, block.data(), block.size()), 0);
  pair.peer->reset();
  // The first send after the reset reports it; those after it would raise SIGPIPE.
  int last = 0;
  for (int i = 0; i < 20; ++i) last = line_Write(line, block.data(), block.size());
  EXPECT_EQ(last, -1);  // the write fails; the process is still here
  EXPECT_EQ(line_Putc(line, 'x'), -1);
  line_Close(line);
}

}  // namespace
