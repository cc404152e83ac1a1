// The console session and the "main>" interpreter in process, over the serial line on a
// pty: sign-in, the interpreter's answers, "sys" through the seam's shell, "pid" through
// the seam's priority entry, and the hour's idle limit on a driven clock.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sys/resource.h>
#include <vector>

#include "platform/globals.h"
#include "platform/seam.h"
#include "tests/common/board_root.h"
#include "tests/console/console_rig.h"

namespace {

TEST(ConsoleSignIn, FirstKeyStartsTheBannerAndStaysOutOfThePasswordLine) {
  ConsoleSession c;
  c.type("q");
  EXPECT_EQ(c.until("Enter Password: "), on_line(kLoginBanner));
  c.type("WOMBU\r");  // the password in capitals: input is lower-cased
  EXPECT_EQ(c.until(kPrompt), on_line("*****\n\r\r\n" + kPrompt));
}

TEST(ConsoleSignIn, PasswordComparedOnTheFirstFiveCharactersOfTheFirstWord) {
  ConsoleSession c;
  struct Case {
    const char* typed;
    const char* echo;  // masked: every key but the blank is a star
    bool signs_in;
  } cases[] = {
      {"womba", "*****", false},
      {"wom", "***", false},
      {"a wombu", "* *****", false},
      {"wombuzz extra", "******* *****", true},
  };
  for (const Case& k : cases) {
    c.type("\r");
    c.until("Enter Password: ");
    c.type(std::string(k.typed) + "\r");
    std::string want = std::string(k.echo) + "\n\r" + (k.signs_in ? "\r\n" + kPrompt : kLoginBanner);
    EXPECT_EQ(c.until(k.signs_in ? kPrompt : "Enter Password: "), on_line(want)) << k.typed;
    // An empty line at the prompt ends the attempt; a session ends with "exit".
    c.type(k.signs_in ? "exit\r" : "\r");
    c.until(k.signs_in ? kExitBanner : "\n\r\n\r");
  }
}

TEST(ConsoleSignIn, PasswordIsASettingOfItsOwnAndNeverShown) {
  ConfigInit();
  ConfigSetParam("MNT_PASS", "tulip");
  ConfigCommit();
  ConsoleSession c;
  c.type("\r");
  c.until("Enter Password: ");
  c.type("wombu\r");
  EXPECT_NE(c.until("Enter Password: ").find("Enter Password: "), std::string::npos);
  c.type("tulip\r");
  std::string shown = c.until(kPrompt);
  EXPECT_NE(shown.find("main> "), std::string::npos);
  c.type("\x1b[A\r");  // the history holds no password line
  std::string recalled = c.until(kPrompt);
  EXPECT_EQ(recalled.find("tulip"), std::string::npos);
  EXPECT_EQ(shown.find("tulip"), std::string::npos);
}

// Each line and what the interpreter answers after its echo ("\n\r"), up to and with the
// prompt that follows (or, for rows without a prompt, all it says).
TEST(ConsoleInterpreter, LinesAndTheirAnswers) {
  ConsoleSession c;
  ASSERT_TRUE(c.sign_in());
  struct Case {
    const char* line;
    std::string answer;
  } cases[] = {
      {"", kPrompt},
      {"zz", kBadInput + kPrompt},
      {"mrx", kBadInput + kPrompt},
      {"nr bogus", kBadInput + kPrompt},
      {"mr.100",
       "\n\r Memory dump, need more input!\n\r [usage] mr[.1/2/4] hex-addr [n-byte-range]\n\r  valid hex-addr "
       "range\n\r  internal registers : 0x10000000--0x101fffff" + kPrompt},
      {"mw.4 1 2", "\n\r addresse alignment error!" + kPrompt},
      {"dbg 8", kPrompt},
      {"t2", "\r\n backup message trace enabled\r\n" + kPrompt},
      {"T2", "\r\n backup message trace disabled\r\n" + kPrompt},
      {"sys", " usage : sys shell-command\n\r" + kPrompt},
      {"pid", "\r\nProcess priority management tool\n\rusage : pid set|get pid # priority\n\r   Ex)  pid set 34 00\r\n" + kPrompt},
      {"pid set 34", "\r\nProcess priority management tool\n\rusage : pid set|get pid # priority\n\r   Ex)  pid set 34 00\r\n" + kPrompt},
      {"log bogus", kPrompt},
      {"reg", ""},
  };
  for (const Case& k : cases) {
    c.type(std::string(k.line) + "\r");
    std::string want = std::string(k.line) + "\n\r" + k.answer;
    std::string got = k.answer.empty() ? c.quiet(300) : c.until(want);
    EXPECT_EQ(got, on_line(want)) << k.line;
  }
}

TEST(ConsoleInterpreter, NoWordOfTheCommandTableIsABadInput) {
  ConsoleSession c;
  ASSERT_TRUE(c.sign_in());
  for (const char* word : {"bdissue", "dbg", "backup", "eth", "dsp", "dir", "show", "cat", "rm", "null", "clearpw",
                           "vstat", "nmsst", "ud", "rp", "rport", "rc", "rcrypto", "rs", "rstat", "rd", "rdump", "ts",
                           "ping", "mr", "mw", "gap", "enamc", "dismc", "ums", "cctest", "log", "nr", "ver"}) {
    // "clearpw" asks before it clears: the answer n.
    c.type(std::string(word) + (std::strcmp(word, "clearpw") == 0 ? "\rn" : "\r"));
    std::string got = c.until(kPrompt);
    EXPECT_NE(got.find("main> "), std::string::npos) << word;
    EXPECT_EQ(got.find("Bad input!"), std::string::npos) << word;
  }
}

TEST(ConsoleInterpreter, HelpAndLeaveByTheirFirstCharacter) {
  ConsoleSession c;
  for (const char* word : {"h", "?", "hello", "help"}) {
    ASSERT_TRUE(c.sign_in());
    c.type(std::string(word) + "\r");
    std::string got = c.until("exit monitor mode\r\n\r\n");
    EXPECT_NE(got.find(on_line("   ver                 - display versions\r\n")), std::string::npos) << word;
    EXPECT_NE(got.find(on_line("   t1                  - ums trace    : N\r\n")), std::string::npos) << word;
    c.type("exit\r");
    c.until(kExitBanner);
  }
  for (const char* word : {"x", "X", "xyz", "exit"}) {
    ASSERT_TRUE(c.sign_in());
    c.type(std::string(word) + "\r");
    EXPECT_EQ(c.until(kExitBanner), on_line(std::string(word) + "\n\r\n\r" + kExitBanner)) << word;
  }
  // "help" after "t1" shows the switch on.
  ASSERT_TRUE(c.sign_in());
  c.type("t1\rhelp\r");
  EXPECT_NE(c.until("exit monitor mode").find(on_line("   t1                  - ums trace    : Y\r\n")),
            std::string::npos);
}

// The shell command runs in the board root through the seam, which sees the rewrite of
// "ping" to three echo requests.
std::mutex g_shell_lock;
std::vector<std::string> g_shell_seen;
int (*g_real_shell)(const char*) = nullptr;
int recording_shell(const char* command) {
  {
    std::lock_guard<std::mutex> lock(g_shell_lock);
    g_shell_seen.push_back(command);
  }
  return std::string(command).rfind("ping", 0) == 0 ? 0 : g_real_shell(command);
}

TEST(ConsoleInterpreter, SysRunsTheShellLineInTheBoardRoot) {
  g_real_shell = board().shell;
  board_ops_mutable().shell = recording_shell;
  {
    ConsoleSession c;
    ASSERT_TRUE(c.sign_in());
    c.type("sys echo  made   here > sys-out.txt\r");
    c.until(kPrompt);
    c.type("sys ping -c 9 10.1.2.3\r");
    c.until(kPrompt);
  }
  board_ops_mutable().shell = g_real_shell;
  EXPECT_EQ(root_file("sys-out.txt"), "made here\n");
  std::lock_guard<std::mutex> lock(g_shell_lock);
  EXPECT_EQ(g_shell_seen, (std::vector<std::string>{"echo made here > sys-out.txt", "ping -c 3 10.1.2.3"}));
}

// The board's own process may be given a priority; the host refuses another program's
// pid, so the second line shows its priority as it was.
TEST(ConsoleInterpreter, PidSetGoesThroughTheSeamWhichRefusesForeignPids) {
  ConsoleSession c;
  ASSERT_TRUE(c.sign_in());
  c.type("pid set 00 07\r");
  EXPECT_NE(c.until(kPrompt).find(on_line("\r\npid : 0, priority : 7\r\npid : 0, priority : 7\r\n")),
            std::string::npos);
  int before = getpriority(PRIO_PROCESS, 1);
  c.type("pid set 01 -05\r");
  std::string want = "\r\npid : 1, priority : -5\r\npid : 1, priority : " + std::to_string(before) + "\r\n";
  EXPECT_NE(c.until(kPrompt).find(on_line(want)), std::string::npos);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 1), before);
  c.type("pid get 00\r");
  EXPECT_NE(c.until(kPrompt).find(on_line("\r\npid : 0, priority : 7\r\n")), std::string::npos);
}

TEST(ConsoleSession, AnHourIdleEndsTheSessionAtEitherPrompt) {
  ConsoleSession c;
  ClockShift& clock = c.clock();
  ASSERT_TRUE(c.sign_in());
  usleep(100000);
  clock.add_ms(3600u * 1000u + 100u);
  EXPECT_NE(c.until(kExitBanner).find(on_line(kExitBanner)), std::string::npos);
  EXPECT_EQ(mnt_IsTaskActive(), 0);
  c.type("\r");
  c.until("Enter Password: ");
  usleep(100000);
  clock.add_ms(3600u * 1000u + 100u);
  // The key wait looks at the clock at least once a second; no exit banner: nobody had
  // signed in.
  EXPECT_EQ(c.quiet(1500), on_line("\n\r"));
  EXPECT_TRUE(c.sign_in());
}

}  // namespace

namespace {

// A session that ends by the idle limit at the dialog's last question ends the dialog,
// so Enter works at the next password prompt.
TEST(ConsoleSession, IdleEndOfASessionEndsTheNetworkDialog) {
  ConsoleSession c;
  ClockShift& clock = c.clock();
  ASSERT_TRUE(c.sign_in());
  c.type("nr set\r1n\r\r\r\r\r\r");
  ASSERT_NE(c.until("IGNORE&EXIT(I)? ").find("IGNORE&EXIT(I)? "), std::string::npos);
  ASSERT_EQ(g_dwNetDialogStep, 9u);
  usleep(100000);
  clock.add_ms(3600u * 1000u + 100u);
  c.until(kExitBanner);
  EXPECT_EQ(g_dwNetDialogStep, 0u);
  c.type("\r");
  c.until("Enter Password: ");
  c.type("\r");
  EXPECT_EQ(c.quiet(500), on_line("\n\r\n\r"));  // the echo and the end of the attempt
}

}  // namespace

namespace {

// "nr" and "nr view": a missing "SETDIRECTSENDING" shows local mode and is stored as YES;
// in DHCP mode before an address is known the three addresses show N/A.
TEST(ConsoleNetView, MissingDirectSendingAndUnknownDhcpAddresses) {
  ConfigInit();
  ConfigSetParam("SETDIRECTSENDING", "");
  ConfigSetParam("IF0DHCP", "DHCP");
  ConfigCommit();
  ConsoleSession c;
  ASSERT_TRUE(c.sign_in());
  c.type("nr view\r");
  std::string got = c.until(kPrompt);
  for (const char* line : {" Registration Mode    : Local Mode\r\n", " IP Mode              : DHCP Mode\r\n",
                           " IP Address           : N/A\r\n", " Gateway IP Address   : N/A\r\n",
                           " Subnet Mask          : N/A\r\n"})
    EXPECT_NE(got.find(on_line(line)), std::string::npos) << line;
  char value[8] = "";
  EXPECT_EQ(ConfigGetParam("SETDIRECTSENDING", value, sizeof value), kConfigOk);
  EXPECT_STREQ(value, "YES");
}

// Numbers typed at the dialog's questions: twenty digits, letters (not even echoed),
// leading zeros and lines longer than a field.
TEST(ConsoleNetDialog, RefusesWhatNoFieldHolds) {
  ConsoleSession c;
  ASSERT_TRUE(c.sign_in());
  const std::string ip_q = "\r\n     IP Address             : ";
  const std::string vlan_q = "\r\n     VLAN TAG (0~4094|del)  : ";
  const std::string prio_q = "\r\n     PRIORITY TAG (0~7|del) : ";
  c.type("nr set\r1n");
  c.until(ip_q);
  struct Case {
    const char* keys;
    std::string answer;  // the echo, then the next question or the error text
  } cases[] = {
      {"99999999999999999999\r", "99999999999999999999  Invalid IP Address" + ip_q},
      // Letters are dropped: what is left is an empty line, which keeps the stored value
      // (none here, so the default).
      {"ab\r", "10.10.10.246\r\n     GATEWAY                : "},
      {"\r\r\r", "0.0.0.0\r\n     SUBNET MASK            : "},
  };
  for (const Case& k : cases) {
    c.type(k.keys);
    EXPECT_NE(c.until(k.answer).find(on_line(k.answer)), std::string::npos) << k.keys;
  }
  c.until(vlan_q);
  struct Case2 {
    const char* keys;
    std::string answer;
  } tags[] = {
      {"99999999999999999999\r", "99999999999999999999  Invalid VLAN Tag" + vlan_q},
      {"00000000000000000000000000000004\r", "00000000000000000000000000000004  Invalid VLAN Tag" + vlan_q},
      {"0000004094\r", "0000004094" + prio_q},
      {"x7\r", "7" + std::string("\r\n\r\n     [Network Configuration]")},
  };
  for (const Case2& k : tags) {
    c.type(k.keys);
    EXPECT_NE(c.until(k.answer).find(on_line(k.answer)), std::string::npos) << k.keys;
  }
  c.type("i\r");
  EXPECT_NE(c.until(kPrompt).find("Operation Cancelled"), std::string::npos);
}

}  // namespace
