// The console line editor over the real serial path: keys typed on the pty reach
// input port 0 through the line monitor, the echo comes back through output port 0.
#include <gtest/gtest.h>

#include <string>

#include "platform/cli.h"
#include "platform/hooks.h"
#include "tests/common/scoped_ops.h"
#include "platform/globals.h"
#include "platform/systime.h"
#include "platform/trace.h"
#include "tests/platform/lmon_rig.h"

namespace {

std::string echo_of(ConsoleRig& rig, const std::string& want) { return rig.pty.read_until(want, 2000); }

std::string args_of(const ConsoleCmdLine& line) {
  std::string all;
  for (uint32_t i = 0; i < line.argc; ++i) all += std::string(i ? "|" : "") + line.argv[i];
  return all;
}

std::string raw_of(const ConsoleCmdLine& line) { return std::string(line.raw, line.raw_length); }

// A history that gives its ring back at the end of the test; the console's own lives
// as long as the process.
struct TestHistory : CmdHistory {
  TestHistory() : CmdHistory{} {}
  ~TestHistory() {
    delete[] records;
    delete[] prompt;
  }
};

class CliTest : public ::testing::Test {
 protected:
  ConsoleRig rig{false};
  ConsoleCmdLine line;
  TestHistory history;

  void TearDown() override { g_dwNetDialogStep = 0; }

  int read(const std::string& keys, int mask, int lowercase, CmdHistory* h, uint32_t timeout = 300) {
    rig.type(keys);
    return cli_ReadLine(0, 0, mask, lowercase, &line, timeout, h);
  }
};

TEST_F(CliTest, EditsMasksAndLowerCasesTypedLines) {
  ASSERT_EQ(hist_Init(&history, "\n\rmain> ", 10), 0);
  std::string words21;
  for (int i = 1; i <= 21; ++i) words21 += "w" + std::to_string(i) + " ";
  struct Case {
    const char* name;
    std::string keys;
    int mask, lowercase;
    bool with_history;
    std::string args, echo;  // echo as the pty shows it: LF CR becomes CR LF CR
  } cases[] = {
      {"backspace", "ab\bc\r", 0, 0, false, "ac", "ab\b \bc\r\n\r"},
      {"backspace at start", "\b\ba\r", 0, 0, false, "a", "a\r\n\r"},
      {"mask", "a b\r", 1, 0, false, "a|b", "* *\r\n\r"},
      {"lower-case", "HeLP me\r", 0, 1, false, "help|me", "HeLP me\r\n\r"},
      {"tab ignored", "a\tb\r", 0, 0, false, "ab", "ab\r\n\r"},
      {"NUL ignored", std::string("ab\0c\r", 5), 0, 0, false, "abc", "abc\r\n\r"},
      {"DEL is ordinary", "a\x7f\r", 0, 0, false, "a\x7f", "a\x7f\r\n\r"},
      {"IAC bytes lower-cased safely", "\xff\xfbX\r", 0, 1, false, "\xff\xfbx", "\xff\xfbX\r\n\r"},
      {"bracket without history", "[x\r", 0, 0, false, "[x", "[x\r\n\r"},
      {"bracket swallowed with history", "[x\r", 0, 0, true, "x", "x\r\n\r"},
      {"right arrow does nothing", "\x1b[Cab\r", 0, 0, true, "ab", "ab\r\n\r"},
      {"escape cut short", "\x1bq\x1b[\r", 0, 0, true, "q", "q\r\n\r"},
      {"21 words", words21 + "\r", 0, 0, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(read(c.keys, c.mask, c.lowercase, c.with_history ? &history : nullptr), 0);
    if (c.echo.empty()) {
      EXPECT_EQ(line.argc, 20u);
      EXPECT_STREQ(line.argv[19], "w20");
      EXPECT_STREQ(line.argv[kCliMaxArgs - 1], "w20");
      echo_of(rig, "\r\n\r");
      continue;
    }
    EXPECT_EQ(args_of(line), c.args);
    EXPECT_EQ(echo_of(rig, "\r\n\r"), c.echo);
  }
}

TEST_F(CliTest, The1600thCharacterEndsTheLineAndTheRestStartsTheNext) {
  std::string keys(1700, 'k');
  ASSERT_EQ(read(keys + "\r", 0, 0, nullptr, 1000), 0);
  EXPECT_EQ(line.argc, 1u);
  EXPECT_EQ(std::string(line.argv[0]), std::string(1600, 'k'));
  EXPECT_EQ(line.raw_length, 1600u);
  ASSERT_EQ(cli_ReadLine(0, 0, 0, 0, &line, 300, nullptr), 0);
  EXPECT_EQ(std::string(line.argv[0]), std::string(100, 'k'));
  // The first line ended without a newline of its own.
  EXPECT_EQ(echo_of(rig, "\r\n\r"), std::string(1700, 'k') + "\r\n\r");
}

TEST_F(CliTest, ARecalledFullLineEndsAtTheNextKey) {
  ASSERT_EQ(hist_Init(&history, "\n\rmain> ", 10), 0);
  const std::string full(1600, 'f');
  ASSERT_EQ(read(full, 0, 0, &history, 1000), 0);  // ends at the 1600th character
  echo_of(rig, full);
  ASSERT_EQ(read("\x1b[Ax", 0, 0, &history), 0);  // recalled, then one key more
  EXPECT_EQ(line.argc, 1u);
  EXPECT_EQ(std::string(line.argv[0]), full);
  EXPECT_EQ(line.raw_length, 1600u);
  ASSERT_EQ(read("next\r", 0, 0, &history), 0);
  EXPECT_EQ(args_of(line), "next");
}

TEST_F(CliTest, HistoryKeepsEachNewLineOnceAndArrowsWalkIt) {
  ASSERT_EQ(hist_Init(&history, "\n\rmain> ", 10), 0);
  // Up arrow with an empty history changes nothing.
  ASSERT_EQ(read("\x1b[Ax\r", 0, 0, &history), 0);
  EXPECT_EQ(args_of(line), "x");
  echo_of(rig, "\r\n\r");
  ASSERT_EQ(read("one\r", 0, 0, &history), 0);
  ASSERT_EQ(read("two\r", 0, 0, &history), 0);
  ASSERT_EQ(read("two\r", 0, 0, &history), 0);
  EXPECT_EQ(history.used, 3u);  // x, one, two
  echo_of(rig, "two\r\n\rtwo\r\n\r");

  // Up shows the newest, up again the one before, down comes back.
  ASSERT_EQ(read("\x1b[A\x1b[A\x1b[B\r", 0, 0, &history), 0);
  EXPECT_EQ(args_of(line), "two");
  EXPECT_EQ(echo_of(rig, "\r\n\r"), "two\b\b\bone\b\b\btwo\r\n\r");
  EXPECT_EQ(history.used, 3u);  // the same as the newest: not added again

  // Up three times and once more walks round to an empty line; a key ends browsing.
  ASSERT_EQ(read("\x1b[A\x1b[A\x1b[A\x1b[A\r", 0, 0, &history), 0);
  EXPECT_EQ(line.argc, 0u);
  EXPECT_EQ(echo_of(rig, "\r\n\r"), "two\b\b\bone\b\b\bx  \b\b\b \b\r\n\r");
  ASSERT_EQ(read("\x1b[Aa\r", 0, 0, &history), 0);
  EXPECT_EQ(args_of(line), "twoa");
}

TEST_F(CliTest, LongLinesAreRedrawnBelowThePrompt) {
  ASSERT_EQ(hist_Init(&history, "\n\rmain> ", 4), 0);
  std::string long_line(78, 'L');
  ASSERT_EQ(read("short\r", 0, 0, &history), 0);
  ASSERT_EQ(read(long_line + "\r", 0, 0, &history), 0);
  echo_of(rig, long_line + "\r\n\r");
  // The long record is written over the empty line; the older one replaces a line that
  // is 80 columns wide with the prompt, so it starts a new line below the prompt.
  ASSERT_EQ(read("\x1b[A\x1b[A\r", 0, 0, &history), 0);
  EXPECT_EQ(args_of(line), "short");
  EXPECT_EQ(echo_of(rig, "short\r\n\r"), long_line + "\r\n\r\r\n\rmain> short\r\n\r");
}

TEST_F(CliTest, RefusedDialogKeysNeverGrowTheLine) {
  ScopedOps<PlatformConsoleOps> console(g_platform_console_ops);
  console->mnt_NetDialogKey = [](int key) { return key == 'x' ? 0 : key == 'y' ? 2 : 1; };
  g_dwNetDialogStep = 3;
  std::string keys = "a" + std::string(1700, 'x') + std::string(20, 'y') + "b\r";
  ASSERT_EQ(read(keys, 0, 0, nullptr, 2000), 0);
  EXPECT_EQ(args_of(line), "ab");
  EXPECT_EQ(raw_of(line), "ab");
  g_dwNetDialogStep = 0;
  EXPECT_EQ(echo_of(rig, "ab"), "ab");  // no newline while a dialog runs
}

TEST_F(CliTest, EnterIsIgnoredAtDialogStepNine) {
  ScopedOps<PlatformConsoleOps> console(g_platform_console_ops);
  console->mnt_NetDialogKey = [](int) { return 1; };
  g_dwNetDialogStep = 9;
  EXPECT_EQ(read("ab\r", 0, 0, nullptr, 30), kCliTimedOut);
}

TEST_F(CliTest, ErrorsAndIdleTimeOut) {
  EXPECT_EQ(cli_ReadLine(0, 0, 0, 0, nullptr, 10, nullptr), -1);
  EXPECT_EQ(cli_ReadLine(0, 7, 0, 0, &line, 10, nullptr), kCliPortClosed);
  EXPECT_EQ(cli_ReadLine(0, 0, 0, 0, &line, 5, nullptr), kCliTimedOut);
  // A negative out port echoes nothing.
  rig.type("quiet\r");
  ASSERT_EQ(cli_ReadLine(-1, 0, 0, 0, &line, 300, nullptr), 0);
  EXPECT_EQ(args_of(line), "quiet");
  TracePrintf("|");
  EXPECT_EQ(echo_of(rig, "|"), "|");
}

TEST(CliTimeOut, HoldsAcrossTheTickCountersWrap) {
  ClockShift clock;
  struct Case {
    uint64_t start;    // ticks when the wait began
    uint64_t elapsed;  // ticks since
    uint32_t timeout;
    bool expired;
  } cases[] = {
      {1000, 100, 6000, false},
      {1000, 6001, 6000, true},
      {0x7FFFFF00u, 10, 6000, false},         // the end lies past 2^31
      {0x7FFFFF00u, 6001, 6000, true},
      {0xFFFFFF00u, 10, 6000, false},         // the counter wraps before the end
      {0xFFFFFF00u, 0x200, 6000, false},
      {0xFFFFFF00u, 6001, 6000, true},
      {0xFFFFFF00u, 0xFFFFFF00u, kCliNoTimeout, false},  // all ones never expires
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.start << "+" << c.elapsed);
    clock.set_ticks(c.start + c.elapsed);
    uint32_t start = static_cast<uint32_t>(c.start);
    EXPECT_EQ(cli_TimedOut(start, c.timeout), c.expired);
    if (c.timeout != kCliNoTimeout) {
      EXPECT_EQ(lmon_TimedOut(start, c.timeout), c.expired);
    }
  }
}

TEST(CliTimeOut, ReadLineWaitsItsTimeOutJustBeforeTheWrap) {
  ClockShift clock;  // replaced before the rig's thread runs, given back after it ends
  ConsoleRig rig(false);
  for (uint64_t at : {0x7FFFFFF8ull, 0xFFFFFFF8ull}) {
    clock.set_ticks(at);
    ConsoleCmdLine line;
    EXPECT_EQ(cli_ReadLine(0, 0, 0, 0, &line, 30, nullptr), kCliTimedOut);
    EXPECT_GT(static_cast<uint32_t>(sys_Ticks10ms() - static_cast<uint32_t>(at)), 30u);
  }
}

TEST(CliSplit, SplitsInPlaceAtBlanks) {
  struct Case {
    const char* text;
    uint32_t argc;
    const char* args;
  } cases[] = {
      {"", 0, ""},
      {"   \t ", 0, ""},
      {"  show  ip\r\n", 2, "show|ip"},
      {"a\x0b" "b\x0c" "c", 3, "a|b|c"},
  };
  for (const auto& c : cases) {
    ConsoleCmdLine line;
    cli_LineInit(&line);
    std::strcpy(line.buffer, c.text);
    EXPECT_EQ(cli_SplitArgs(&line), c.argc) << c.text;
    EXPECT_EQ(args_of(line), c.args);
    EXPECT_EQ(raw_of(line), c.text);  // the raw copy keeps the line as it was
    for (uint32_t i = line.argc; i < kCliMaxArgs; ++i) EXPECT_STREQ(line.argv[i], "");
  }
}

ConsoleCmdLine make_line(const char* text) {
  ConsoleCmdLine line;
  cli_LineInit(&line);
  std::strcpy(line.buffer, text);
  cli_SplitArgs(&line);
  return line;
}

std::string newest(CmdHistory& h, int relative) {
  ConsoleCmdLine out;
  if (hist_Get(&h, &out, relative) < 0) return "<none>";
  return args_of(out);
}

TEST(CliHistory, EmptyRingGivesNothingAndAFullRingDropsItsOldest) {
  TestHistory h;
  EXPECT_EQ(hist_Get(&h, nullptr, 0), -1);  // no ring yet
  ASSERT_EQ(hist_Init(&h, "> ", 3), 0);
  EXPECT_EQ(hist_Get(&h, nullptr, 0), -1);  // an empty ring: nothing, no division by zero
  EXPECT_EQ(hist_Get(&h, nullptr, -5), -1);
  EXPECT_EQ(hist_CurrentRecord(&h), nullptr);
  ConsoleCmdLine empty = make_line("  ");
  EXPECT_EQ(hist_Add(&h, &empty), 0);
  for (const char* text : {"a", "b", "c", "d"}) {
    ConsoleCmdLine l = make_line(text);
    ASSERT_EQ(hist_Add(&h, &l), 1);
    hist_CountAdd(&h, 1);
  }
  EXPECT_EQ(h.used, 3u);
  EXPECT_EQ(newest(h, 0), "d");
  EXPECT_EQ(newest(h, -1), "c");
  EXPECT_EQ(newest(h, -2), "b");
  EXPECT_EQ(newest(h, -3), "d");  // walked round; "a" was replaced
  EXPECT_EQ(newest(h, 1), "b");
  // A copy out of the ring is a record of its own.
  ConsoleCmdLine out;
  ASSERT_EQ(hist_CopyRecord(&h, &out, -1, 0), 1);
  EXPECT_EQ(args_of(out), "d");
  EXPECT_EQ(hist_CopyRecord(&h, &out, 3, 0), 0);
  EXPECT_EQ(hist_IndexOf(&h, hist_CurrentRecord(&h)), static_cast<int>(h.current));
  EXPECT_EQ(hist_IndexOf(&h, &out), -ENOENT);
}

TEST(CliHistory, InitAgainKeepsTheNewestLinesInOrder) {
  TestHistory h;
  EXPECT_EQ(hist_Init(nullptr, "> ", 3), -1);
  EXPECT_EQ(hist_Init(&h, "> ", 0), -1);
  ASSERT_EQ(hist_Init(&h, "> ", 5), 0);
  for (const char* text : {"a", "b", "c", "d"}) {
    ConsoleCmdLine l = make_line(text);
    hist_Add(&h, &l);
    hist_CountAdd(&h, 1);
  }
  ASSERT_EQ(hist_Init(&h, "main> ", 2), 0);
  EXPECT_STREQ(h.prompt, "main> ");
  EXPECT_EQ(h.used, 2u);
  EXPECT_EQ(newest(h, 0), "d");
  EXPECT_EQ(newest(h, -1), "c");
  ConsoleCmdLine e = make_line("e");
  hist_Add(&h, &e);
  hist_CountAdd(&h, 1);
  EXPECT_EQ(newest(h, 0), "e");
  EXPECT_EQ(newest(h, -1), "d");
  hist_Clear(&h);
  EXPECT_EQ(hist_Get(&h, nullptr, 0), -1);
}

}  // namespace
