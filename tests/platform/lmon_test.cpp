// The line monitor and the remote maintenance line over a real TCP connection to port
// 5003, with the serial line on a pty: greeting, credential dialogue, the console's move
// to the remote line and back, and the ways a session ends.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/config.h"
#include "platform/ports.h"
#include "platform/tcpline.h"
#include "platform/trace.h"
#include "tests/platform/lmon_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kGreeting =
    std::string(25, '\n') + "\r- Welcome to QORB, remote maintenance\n\r\n\rTCP_PASS : ";
const std::string kAlarm = "\n\r\a\a\a";

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Reads port 0's console text as the serial line shows it until `want` appears.
std::string serial_until(ConsoleRig& rig, const std::string& want, int ms = 3000) {
  return rig.pty.read_until(want, ms);
}

// Waits until input port 0 is bound to `line` again.
bool console_on(int line, int ms = 2000) {
  for (int i = 0; i < ms; ++i, usleep(1000))
    if (port_OutLine(0) == line && port_InLine(0) == line) return true;
  return false;
}

// A connection made once the monitor has let the last session go: until it has noticed,
// a new connection is closed at once as a second one.
std::unique_ptr<TcpPeer> greeted_peer(int ms = 3000) {
  for (auto start = Clock::now(); ms_since(start) < ms; usleep(20000)) {
    auto peer = std::make_unique<TcpPeer>();
    if (peer->read_until("TCP_PASS : ", 500) == kGreeting) return peer;
  }
  return nullptr;
}
bool greeted_within() { return greeted_peer() != nullptr; }

void clear_credentials() {
  ConfigInit();
  for (const char* k : {kKeyRemotePass, kKeyRemotePassLong, kKeySupervisorPass, kKeySupervisorPassLong})
    ConfigSetParam(k, "");
}

class LmonTest : public ::testing::Test {
 protected:
  // The store is loaded before the console exists, so its start-up traces stay off the line.
  struct FreshStore {
    FreshStore() { clear_credentials(); }
  } store_;
  ConsoleRig rig{true};

  // A connection that has passed the dialogue with the remote credential.
  void accept(TcpPeer& peer) {
    ASSERT_TRUE(peer.connected());
    ASSERT_EQ(peer.read_until("TCP_PASS : "), kGreeting);
    peer.send_text("REMOTE7\r");
    ASSERT_EQ(peer.read_until("accepted!\n\r"), "*******\n\r" + kAlarm + "OK! You are accepted!\n\r");
    ASSERT_TRUE(console_on(line_of_port0_after_move()));
  }
  static int line_of_port0_after_move() {
    for (int i = 0; i < 2000; ++i, usleep(1000))
      if (port_OutLine(0) >= kLineVirtualFirst) return port_OutLine(0);
    return -1;
  }
};

TEST_F(LmonTest, UnsetCredentialRefusesEveryTryAfterAPauseAndFiveEndTheConnection) {
  TcpPeer peer;
  ASSERT_TRUE(peer.connected());
  ASSERT_EQ(peer.read_until("TCP_PASS : "), kGreeting);
  peer.send_text("\r");  // an empty line is no answer: asked again at once
  EXPECT_EQ(peer.read_until("TCP_PASS : "), "\n\r\n\rTCP_PASS : ");
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto sent = Clock::now();  // the pause cannot begin before the line is sent
    peer.send_text("Ab c\r");
    EXPECT_EQ(peer.read_until("\n\r"), "** *\n\r");  // masked echo
    std::string answer = peer.read_until(attempt < 5 ? "TCP_PASS : " : "Bye...", 4000);
    EXPECT_GE(ms_since(sent), 900);
    EXPECT_EQ(answer, attempt < 5 ? "\n\rTCP_PASS : " : kAlarm + "Sorry! You are not permitted. Bye...");
  }
  peer.read_until("", 1000);
  EXPECT_TRUE(peer.closed());
  EXPECT_EQ(port_OutLine(0), kLineSerial);
  EXPECT_TRUE(greeted_within());
}

TEST(LmonCredential, FirstWordMustBeginWithEitherSpellingInLowerCase) {
  ConfigInit();
  const std::string longest(kConfigTextMax, 'q');
  struct Case {
    const char* short_value;
    const char* long_value;
    const char* typed;  // as the reader hands it over: lower-cased
    bool given;
  } cases[] = {
      {"", "", "anything", false},          // unset: refused
      {"", "", "", false},
      {"Remote7", "", "remote7", true},     // the setting is compared in lower case
      {"remote7", "", "remote7xyz", true},  // the first word begins with it
      {"remote7", "", "remot", false},
      {"remote7", "", "x remote7", false},  // only the first word counts
      {"", "remotelonger", "remotelonger", true},
      {"short", "remotelonger", "remotelonger", true},
      {"short", "remotelonger", "shorter", true},
      {"", longest.c_str(), longest.c_str(), true},  // the longest value the store keeps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ConfigSetParam(kKeyRemotePass, c.short_value);
    ConfigSetParam(kKeyRemotePassLong, c.long_value);
    ConsoleCmdLine line;
    cli_LineInit(&line);
    std::strcpy(line.buffer, c.typed);
    cli_SplitArgs(&line);
    EXPECT_EQ(lmon_CredentialGiven(&line, kKeyRemotePass, kKeyRemotePassLong), c.given);
  }
}

TEST_F(LmonTest, AcceptedSessionTakesTheConsoleAndTheSupervisorTakesItBack) {
  ConfigSetParam(kKeyRemotePass, "remote7");
  ConfigSetParam(kKeySupervisorPass, "Super");
  TcpPeer peer;
  accept(peer);
  int remote = port_OutLine(0);
  for (int p = 0; p < 4; ++p) EXPECT_EQ(port_OutLine(p), remote) << p;
  // The serial line offers the supervisor's way back.
  EXPECT_EQ(serial_until(rig, "SVC_PASS : "),
            "\r\n\r\a\a\a### The maintenance console was changed to remote tcp mode!\r\n\t"
            "\r\n\r\a\a\aEnter SVC_PASS to interrupt the remote tcp maintenance...\r\n\rSVC_PASS : ");
  // Console text goes to the remote user, typed keys come from there.
  TracePrintf("trace one\r\n");
  EXPECT_EQ(peer.read_until("trace one\r\n"), "trace one\r\n");
  peer.send_text("k");
  char c = 0;
  for (int i = 0; i < 2000 && port_InGetc(0, &c) != 0; ++i) usleep(1000);
  EXPECT_EQ(c, 'k');

  // A wrong supervisor credential is answered after a pause; the right one ends it.
  auto sent = Clock::now();
  rig.type("nope\r");
  EXPECT_EQ(serial_until(rig, "\r\n\r"), "****\r\n\r");
  EXPECT_EQ(serial_until(rig, "SVC_PASS : "), "\r\n\rSVC_PASS : ");
  EXPECT_GE(ms_since(sent), 900);
  rig.type("SUPER\r");
  EXPECT_EQ(serial_until(rig, "halted!\r\n\r"),
            "*****\r\n\r\r\n\r\a\a\aOK! TCP maintenance has been halted!\r\n\r");
  EXPECT_EQ(peer.read_until("Bye..."),
            kAlarm + "!!! WARNNING !!!!\n\r       Supervisor console want to connect! Bye...");
  peer.read_until("", 1000);
  EXPECT_TRUE(peer.closed());
  ASSERT_TRUE(console_on(kLineSerial));
  for (int p = 0; p < 4; ++p) EXPECT_EQ(port_OutLine(p), kLineSerial) << p;
  TracePrintf("trace two\r\n");
  EXPECT_EQ(serial_until(rig, "trace two\r\r\n"), "trace two\r\r\n");
}

TEST_F(LmonTest, DroppedConnectionBringsTheConsoleHomeEvenMidWrite) {
  ConfigSetParam(kKeyRemotePassLong, "remote7long");
  TcpPeer peer;
  ASSERT_TRUE(peer.connected());
  ASSERT_EQ(peer.read_until("TCP_PASS : "), kGreeting);
  peer.send_text("Remote7Long\r");
  ASSERT_NE(peer.read_until("accepted!\n\r").find("OK! You are accepted!"), std::string::npos);
  ASSERT_TRUE(console_on(line_of_port0_after_move()));
  serial_until(rig, "SVC_PASS : ");
  // Console text floods the remote line while the peer goes away with a reset.
  std::string text(1500, 't');
  for (int i = 0; i < 20; ++i) TracePrintf("%s\r\n", text.c_str());
  peer.reset();
  for (int i = 0; i < 20; ++i) TracePrintf("%s\r\n", text.c_str());
  ASSERT_TRUE(console_on(kLineSerial));
  // Traces written after the move home may have filled the pty nobody read meanwhile,
  // and a full line drops what is written to it: empty it first.
  serial_until(rig, "", 300);
  TracePrintf("home\r\n");
  std::string home = serial_until(rig, "home\r\r\n", 5000);
  EXPECT_NE(home.find("home\r\r\n"), std::string::npos)
      << home.size() << " bytes, ending: " << home.substr(home.size() > 120 ? home.size() - 120 : 0);
  // The watcher has ended: keys on the serial line reach the console again.
  port_InFlush(0);
  rig.type("s");
  char c = 0;
  for (int i = 0; i < 2000 && port_InGetc(0, &c) != 0; ++i) usleep(1000);
  EXPECT_EQ(c, 's');
  EXPECT_TRUE(greeted_within());
}

TEST_F(LmonTest, SecondConnectionIsClosedAtOnce) {
  TcpPeer first;
  ASSERT_EQ(first.read_until("TCP_PASS : "), kGreeting);
  TcpPeer second;
  ASSERT_TRUE(second.connected());
  EXPECT_EQ(second.read_until("", 2000), "");
  EXPECT_TRUE(second.closed());
  // The first is still served.
  first.send_text("x\r");
  EXPECT_EQ(first.read_until("\n\r"), "*\n\r");
}

// The clock is replaced before the monitor's thread runs and given back after it ends.
class LmonClockTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_credentials(); }
  ClockShift clock;
  ConsoleRig rig{true};
};

TEST_F(LmonClockTest, SilentPeerEndsAfterSixtySecondsAndAVanishedOneAtOnce) {
  {
    TcpPeer silent;
    ASSERT_EQ(silent.read_until("TCP_PASS : "), kGreeting);
    // One key, echoed once the reader waits: its idle time counts from there, before
    // the clock jumps (the prompt alone may come before the reader has started).
    silent.send_text("x");
    ASSERT_EQ(silent.read_until("*"), "*");
    clock.add_ms(59000);
    EXPECT_EQ(silent.read_until("", 300), "");
    EXPECT_FALSE(silent.closed());
    clock.add_ms(1100);
    silent.read_until("", 2000);
    EXPECT_TRUE(silent.closed());
  }
  // A peer that goes during the dialogue: its thread is stopped and joined, the slot freed.
  {
    TcpPeer gone;
    ASSERT_EQ(gone.read_until("TCP_PASS : "), kGreeting);
    gone.send_text("half");
    gone.close_now();
  }
  EXPECT_TRUE(greeted_within());
  EXPECT_EQ(port_OutLine(0), kLineSerial);
}

TEST_F(LmonTest, APeerGoneRightAfterItsCredentialNeverLeavesTheConsoleToTheNext) {
  ConfigSetParam(kKeyRemotePass, "remote7");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    {
      auto quick = greeted_peer();
      ASSERT_NE(quick, nullptr);
      quick->send_text("remote7\r");
      quick->reset();
    }
    // The next connection, most likely on the same socket number, starts from the prompt
    // and the console does not follow it there.
    auto next = greeted_peer();
    ASSERT_NE(next, nullptr);
    usleep(50000);
    ASSERT_TRUE(console_on(kLineSerial));
    TracePrintf("still home\r\n");
    EXPECT_EQ(next->read_until("still home", 300), "");
    EXPECT_NE(serial_until(rig, "still home").find("still home"), std::string::npos);
  }
}

}  // namespace
