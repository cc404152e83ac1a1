// The engine's console operations, run in process with their output read from console
// output port 0: store listings, dumps and deletions on the emulated flash stores, the
// USB backup onto the board root's usb-stick/, and the DSP diagnostics against the
// built-in DSP emulator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "VAPI/common/vapi/vapi.h"
#include "board/dsp_emu_stats.h"
#include "board/dsp_emulator.h"
#include "link/control/link_state.h"
#include "platform/boardfs.h"
#include "platform/config.h"
#include "platform/globals.h"
#include "platform/gpio.h"
#include "platform/ports.h"
#include "tests/common/board_root.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_connection.h"
#include "voicemail/vm_console.h"
#include "voicemail/vm_dsp_start.h"
#include "voicemail/vm_nms.h"
#include "voicemail/vm_relay.h"
#include "voicemail/vm_passthru.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_store_layout.h"
#include "voicemail/vm_usb.h"
#include "voicemail/voicemail.h"

namespace {

// Reading consumes the output, so a call returns just what was printed since the previous one. The
// tests rely on this for exact comparisons and also call it to throw away earlier text.
std::string console() {
  std::string out;
  char buf[2048];
  for (int n; (n = port_OutRead(0, buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// O_TRUNC makes a repeated put replace the content. The ASSERT macros need a void function, and a
// failure leaves this helper alone: the calling test runs on.
void put(const char* path, const std::string& bytes) {
  int fd = bfs_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(bfs_write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  bfs_close(fd);
}

bool exists(const char* path) {
  struct stat st {};
  return bfs_stat(path, &st) == 0;
}

// A message header: callee and caller dial numbers, CLI and the date bytes.
std::string header(uint32_t callee, uint32_t caller, const std::string& cli, std::vector<uint8_t> date) {
  // The zero fill defines the fields a test leaves out: an empty CLI stays an empty string and a
  // short date leaves the remaining date bytes 0.
  std::string h(kUserMessageHeader, '\0');
  std::memcpy(&h[kUmhCalleeDial], &callee, 4);
  std::memcpy(&h[kUmhCallerDial], &caller, 4);
  // Copying at most kUmhCliSize - 1 bytes keeps a terminating zero after the longest CLI.
  std::memcpy(&h[kUmhCli], cli.data(), std::min(cli.size(), kUmhCliSize - 1));
  // Six bytes take the terminating zero along with "empty".
  std::memcpy(&h[kUmhPreamble], "empty", 6);
  // The date bytes run day, month, two-digit year, weekday, hour, minute, second: {5, 3, 9, 5, 14,
  // 7, 9} is dumped as 2009/03/05 (5), 14:07:09.
  for (size_t i = 0; i < date.size(); ++i) h[kUmhDate + i] = static_cast<char>(date[i]);
  return h;
}

// The link's trace of a greeting inventory sent to slot 0: type 33, 33 bytes, the type
// and sixteen words, of which the first bytes are `words` (hexadecimal), the rest 0.
std::string inventory_sent(int type, const std::string& words) {
  char head[8];
  std::snprintf(head, sizeof head, "%02X", type);
  std::string hex = head + words;
  // 33 bytes make 66 hex digits. For type 2 and words "0040" the text is "02", "0040" and 60
  // zeros.
  hex.resize(66, '0');
  return "\r\n000000 E> 00000000 0002 21 0021 " + hex + "\r\n";
}

// Base fixture: console port 0 must be open before an operation prints, and the GPIO before a test
// switches the store-full lamp. A failed ASSERT in SetUp keeps the test body from running.
class ConsoleOps : public ::testing::Test {
 protected:
  void SetUp() override {
    port_OutInit();
    ASSERT_EQ(port_OutOpen(0, 0, 1u << 22, 1), 0);
    gpio_open();
  }
  void TearDown() override { port_OutClose(0); }
};

TEST_F(ConsoleOps, ListingsAndDirectories) {
  // An unknown or empty selector prints nothing, not even a line end.
  con_list("x");
  con_list("");
  EXPECT_EQ(console(), "");
  con_list("s");
  std::string s = console();
  // rfind with position 0 can match only at the start, so this is a prefix test; what follows the
  // [Memory] heading is left open.
  EXPECT_EQ(s.rfind("\r\n[S/G TYPE #1]\r\n\r\n[S/G TYPE #2]\r\n\r\n[S/G TYPE #3]\r\n\r\n[Memory]\r\n", 0), 0u) << s;
  put("/mnt/nand2/a.usr", "12345");
  put("/mnt/nand2/b.sys", "");
  con_dir("/mnt/nand2");
  std::string d = console();
  size_t b = d.find("b.sys"), a = d.find("a.usr"), dot = d.find("   .\r\n");
  // Entries come in descending name order: b.sys, a.usr, then the folder's own "." entry.
  EXPECT_TRUE(b < a && a < dot) << d;
  EXPECT_NE(d.find("        5                  a.usr\r\n"), std::string::npos) << d;
  EXPECT_NE(d.find("\r\n/mnt/nand2   free disk ["), std::string::npos) << d;
  // The device and process folders are refused silently, without the free disk line.
  for (const char* p : {"/dev", "/proc"}) {
    con_dir(p);
    EXPECT_EQ(console(), "") << p;
  }
}

TEST_F(ConsoleOps, ConfigurationListingMasksCredentials) {
  // Starts from an empty table, so that parameters set elsewhere can't affect the listing.
  ConfigClearAll();
  ConfigSetParam("TCP_PASS", "secret1");
  ConfigSetParam("SVC_PASS_LONG", "secret2");
  ConfigSetParam("$PWVAL", "secret3");
  ConfigSetParam("IPADDR", "10.1.2.3");
  con_list("c");
  std::string out = console();
  EXPECT_NE(out.find(" #### ConfigPara Table List ###"), std::string::npos);
  EXPECT_NE(out.find("IPADDR = 10.1.2.3\r\n"), std::string::npos) << out;
  // The mask has eight asterisks for a seven-character value, so it doesn't give the length away.
  EXPECT_NE(out.find("TCP_PASS = ********\r\n"), std::string::npos) << out;
  // The three values share the word "secret", so one search covers keys with PASS at the end, PASS
  // in the middle and PW.
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
}

TEST_F(ConsoleOps, HeaderDumpsByYearAndHexLines) {
  struct Case {
    uint8_t year;
    const char* date;
  } cases[] = {{9, "2009/03/05 (5), 14:07:09\r\n"}, {95, "1995/03/05 (5), 14:07:09\r\n"}, {42, "2042/03/05"}};
  // The cases lie on both sides of the century choice: year bytes 9 and 42 become 2009 and 2042,
  // while 95 becomes 1995.
  for (const Case& c : cases) {
    put("/mnt/nand1/msg/5.usr", header(0x2AA, 0x3A1, "CLI", {5, 3, c.year, 5, 14, 7, 9}) + "voice");
    con_dump_file("ui", 5);
    std::string out = console();
    // 137 bytes are the 132 of the header and the five of "voice".
    EXPECT_EQ(out.rfind("\r\n/mnt/nand1/msg/5.usr  137\r\n", 0), 0u) << out;
    EXPECT_NE(out.find(c.date), std::string::npos) << out;
    EXPECT_NE(out.find("[callee:2AA()], [caller:3A1()], [cli_info:CLI], [preamble memo:empty]\r\n"), std::string::npos);
    // Skips the ruler itself, 80 characters and CR LF, to reach the first hex line.
    size_t hex = out.find(std::string(80, '=') + "\r\n") + 82;
    std::string dump = out.substr(hex);
    // A full line shows 40 bytes as 80 digits plus CR LF, 82 characters. Three such lines and 24
    // digits are 120 + 12 = 132 bytes: the header is dumped, the voice data is not. The last 4
    // characters are two line ends.
    EXPECT_EQ(dump.size(), 3 * 82 + 24 + 4u) << dump;
    EXPECT_EQ(dump.substr(3 * 82 + 24), "\r\n\r\n");
  }
  // The prompt files below go into the ppt/ folders, so these are made first.
  prompt_make_dirs();
  put("/mnt/nand1/ppt/1/prompt.ver", "AB");
  con_dump_file("p1", 0);
  EXPECT_EQ(console(), "\r\n/mnt/nand1/ppt/1/prompt.ver  2\r\n4142\r\n");
  put("/mnt/nand1/msg/1_3.sys", "\x01");
  con_dump_file("s1", 3);
  EXPECT_EQ(console(), "\r\n/mnt/nand1/msg/1_3.sys  1\r\n01\r\n");
  // The version is shown as characters 0 to 4, a dash in place of character 5, then characters 6
  // to 9: "KRENG1.2345678" gives "KRENG-.234". The shorter "AB" is padded with blanks to the same
  // width.
  put("/mnt/nand1/ppt/2/prompt.ver", "KRENG1.2345678");
  con_prompt_versions();
  EXPECT_EQ(console(),
            " 1st Prompt Version : AB   -    \r\n 2nd Prompt Version : KRENG-.234\r\n 3rd Prompt Version : NO PROMPT\r\n\r\n");
  // An unknown kind and a greeting number without a file both print nothing.
  con_dump_file("uu", 5);
  con_dump_file("s1", 4);
  EXPECT_EQ(console(), "");
  // The extension picks the format: a .js file is printed as text, while the .html file below
  // comes out as hex digits.
  put("/home/http/a.js", "var x;");
  con_dump_web_file("/home/http/a.js");
  EXPECT_EQ(console(), "\r\n/home/http/a.js  6\r\nvar x;\r\n");
  put("/home/http/a.html", "<p>");
  con_dump_web_file("/home/http/a.html");
  EXPECT_EQ(console(), "\r\n/home/http/a.html  3\r\n3C703E\r\n");
}

TEST_F(ConsoleOps, DeletionsByKindAndByName) {
  // The parts of message 7 lie in different stores. Deleting by number finds both, and the missing
  // .inf is reported without stopping the rest.
  put("/mnt/nand1/msg/7.pre", "p");
  put("/mnt/nand2/7.usr", "u");
  con_delete("u", 7);
  EXPECT_EQ(console(),
            "/mnt/nand2/7.inf does not exist\r\n/mnt/nand1/msg/7.pre deleted\r\n/mnt/nand2/7.usr deleted\r\n\r\n");
  EXPECT_FALSE(exists("/mnt/nand1/msg/7.pre"));
  EXPECT_FALSE(exists("/mnt/nand2/7.usr"));
  // Prompts are not a kind that can be deleted by number.
  con_delete("p2", 0);
  EXPECT_EQ(console(), "parameter error\r\n\r\n");
  // A greeting from either store sends the type's inventory (greeting 6 stays) and
  // switches the store-full lamp off.
  put("/mnt/nand2/2_6.sys", "g");
  for (const char* path : {"/mnt/nand2/2_4.sys", "/mnt/nand1/msg/2_4.sys"}) {
    put(path, "g");
    // Lit again in each round, so that the check below proves this deletion switched it off.
    gpio_full_led(1);
    con_delete("s2", 4);
    // The inventory has one bit per greeting number: 0x0040 is 1 << 6, the remaining greeting 6.
    // It goes out before the "deleted" line is printed.
    EXPECT_EQ(console(), inventory_sent(2, "0040") + std::string(path) + " deleted\r\n\r\n");
    EXPECT_EQ(g_oFullLedOn, 0) << path;
  }
  // With greeting 6 gone as well, the next deletion finds nothing to remove, and then no inventory
  // is sent.
  bfs_remove("/mnt/nand2/2_6.sys");
  con_delete("s2", 4);
  EXPECT_EQ(console(), "/mnt/nand2/2_4.sys does not exist\r\n\r\n");
  con_delete("zz", 1);
  EXPECT_EQ(console(), "\r\n");
  put("/mnt/nand1/msg/1_5.sys", "g");
  put("/mnt/nand2/1_5.sys", "g");
  // Deletion by full path touches that one file: the greeting of the same name in the other store
  // stays, and no inventory is sent.
  con_delete_file("/mnt/nand1/msg/1_5.sys");
  EXPECT_EQ(console(), "\r\n/mnt/nand1/msg/1_5.sys deleted\r\n\r\n");
  EXPECT_TRUE(exists("/mnt/nand2/1_5.sys"));
  // A path outside the message stores is refused with a message.
  con_delete_file("/etc/passwd");
  EXPECT_EQ(console(), "\r\n/etc/passwd can not be deleted\r\n\r\n");
}

TEST_F(ConsoleOps, BulkDeletionsKeepWhatTheyMust) {
  for (const char* p : {"/mnt/nand1/msg/1.usr", "/mnt/nand1/msg/1.pre", "/mnt/nand2/2.usr", "/mnt/nand2/2.inf",
                        "/mnt/nand1/msg/1_5.sys", "/mnt/nand2/2_7.sys", "/mnt/nand1/msg/3_9.sys"})
    put(p, "x");
  gpio_full_led(1);
  // Number 0 stands for all. The .pre and .inf files go together with their messages.
  con_delete("u", 0);  // "rm u all"
  EXPECT_EQ(console(), "all user messages : deleted\r\nall user messages : deleted\r\n\r\n");
  EXPECT_EQ(g_oFullLedOn, 0);
  for (const char* p : {"/mnt/nand1/msg/1.usr", "/mnt/nand1/msg/1.pre", "/mnt/nand2/2.usr", "/mnt/nand2/2.inf"})
    EXPECT_FALSE(exists(p)) << p;
  con_delete("s2", 0);  // "rm s2 all": that type only, then its inventory
  // Empty words mean an all-zero inventory: no greeting of type 2 is left.
  EXPECT_EQ(console(), "remove -> /mnt/nand2/2_7.sys\r\n" + inventory_sent(2, "") +
                           "SG TYPE #2 : all system greeting deleted\r\n\r\n");
  EXPECT_FALSE(exists("/mnt/nand2/2_7.sys"));
  EXPECT_TRUE(exists("/mnt/nand1/msg/1_5.sys"));
  gpio_full_led(1);
  con_delete("sall", 0);
  // Both removals come first, then one inventory for each of the three types, including type 2,
  // whose greeting was already gone.
  EXPECT_EQ(console(), "remove -> /mnt/nand1/msg/1_5.sys\r\nremove -> /mnt/nand1/msg/3_9.sys\r\n" +
                           inventory_sent(1, "") + inventory_sent(2, "") + inventory_sent(3, "") +
                           "all system greeting deleted!!\r\n\r\n");
  EXPECT_EQ(g_oFullLedOn, 0);
  for (const char* p : {"/mnt/nand1/msg/1_5.sys", "/mnt/nand1/msg/3_9.sys"}) EXPECT_FALSE(exists(p)) << p;
}

// The USB stick: the board root's usb-stick/ folder.
class UsbBackup : public ConsoleOps {
 protected:
  void SetUp() override {
    ConsoleOps::SetUp();
    // The backup takes in whatever messages the stores hold, so leftovers of other tests would
    // change the counts. The relative paths work because the process runs in the board root.
    std::system("rm -rf usb-stick mnt/nand1/msg/* mnt/nand2/*");
    ASSERT_EQ(mkdir("usb-stick", 0755), 0);
    // The result is ignored, as the folder may already exist.
    mkdir("tmp", 0755);
  }
  // Reads through the host folder and not through /mnt/usb, so it still works after the backup has
  // unmounted the stick. A missing file reads as an empty string.
  static std::string stick(const char* rel) { return root_file((std::string("usb-stick/") + rel).c_str()); }
};

TEST_F(UsbBackup, MessagesBecomeWavFilesByCalleeDateAndCaller) {
  // Dial numbers hold one digit per hex nibble, with A standing for 0: callee 0x2AA gives folder
  // 200 and caller 0x3A1 gives 301.
  put("/mnt/nand1/msg/1.usr", header(0x2AA, 0x3A1, "", {5, 3, 10, 5, 14, 7, 9}) + "VOICE1");
  put("/mnt/nand1/msg/1.pre", "PRE");
  // A CLI takes the place of the caller number in the file name, with *, / and : turned into
  // dashes.
  put("/mnt/nand2/2.usr", header(0x2AA, 0x3A1, "a*b/c:d", {5, 3, 95, 5, 14, 7, 9}) + "V2");
  put("/mnt/nand2/2000.usr", header(0, 0x1, "", {}) + "last");
  EXPECT_EQ(usb_backup_messages(), 3);
  std::string one = stick("200/20100305_140709_301.wav");
  // A 58-byte wave header, the 3 bytes of the preamble and the 6 of the voice; the stored message
  // header is not copied.
  ASSERT_EQ(one.size(), 58u + 3 + 6);
  EXPECT_EQ(one.substr(58), "PREVOICE1");
  uint32_t data_len;
  // The data length is the last field of the wave header, at bytes 54 to 57, and counts preamble
  // and voice together: 3 + 6 = 9.
  std::memcpy(&data_len, &one[54], 4);
  EXPECT_EQ(data_len, 9u);
  std::string two = stick("200/19950305_140709_a-b-c-d.wav");
  ASSERT_EQ(two.size(), 58u + 2) << "no preamble of message 1 carried over";
  EXPECT_EQ(two.substr(58), "V2");
  EXPECT_EQ(stick("20000000_000000_1.wav").substr(58), "last") << "callee 0 lands in the root";
  std::string out = console();
  EXPECT_NE(out.find("1.usr message has 1.pre wave size(9).... !!\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("3 files were copyed to USB memory\r\n"), std::string::npos);
  EXPECT_FALSE(exists("/mnt/usb/200")) << "unmounted at the end";
  EXPECT_FALSE(exists("/tmp/mount.tbl"));
}

TEST_F(UsbBackup, NoStickAndATargetThatCannotBeMade) {
  // Without the folder the mount fails, and the backup returns -1 instead of a count.
  rmdir("usb-stick");
  put("/mnt/nand1/msg/1.usr", header(0x2AA, 0x3A1, "", {5, 3, 10}) + "V");
  EXPECT_EQ(usb_backup_messages(), -1);
  EXPECT_NE(console().find("USB mount fail :: insert USB memory"), std::string::npos);
  ASSERT_EQ(mkdir("usb-stick", 0755), 0);
  // A plain file named 200 keeps the folder for callee 0x2AA from being made. Message 1 fails on
  // it, yet the backup goes on and counts message 2, which lands in folder 300.
  ASSERT_TRUE(board_host_write_file("usb-stick/200", "a file where the folder goes"));
  put("/mnt/nand1/msg/2.usr", header(0x3AA, 0x3A1, "", {5, 3, 10}) + "V");
  EXPECT_EQ(usb_backup_messages(), 1);
  EXPECT_NE(console().find("qorb_make_usbwav_header :: file creation error"), std::string::npos);
  EXPECT_EQ(stick("300/20100305_000000_301.wav").substr(58), "V");
}

TEST_F(UsbBackup, AFullStickCountsNoMessageAndLeavesNoPartialFile) {
  // The private mount namespace keeps the small tmpfs away from the rest of the system. These
  // calls need privileges, so the test is skipped where they are refused.
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "usb-stick", "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "no mount namespace here";
  // 64 KiB can't fit on the 16 KiB stick, whereas the second message can, so one copy is counted.
  put("/mnt/nand1/msg/1.usr", header(0x2AA, 0x3A1, "", {5, 3, 10}) + std::string(64 * 1024, 'v'));
  put("/mnt/nand1/msg/2.usr", header(0x2AA, 0x3A1, "x", {5, 3, 10}) + "small");
  EXPECT_EQ(usb_backup_messages(), 1);
  EXPECT_EQ(stick("200/20100305_000000_301.wav"), "") << "the partial copy is gone";
  EXPECT_EQ(stick("200/20100305_000000_x.wav").substr(58), "small");
  EXPECT_NE(console().find("copy error on /mnt/usb/200/20100305_000000_301.wav"), std::string::npos);
  // A mounted folder can't be removed, and the next SetUp deletes usb-stick.
  umount("usb-stick");
}

TEST(UsbName, UnsafeCharactersBecomeDashes) {
  // The \x01 escape ends before "h", which is not a hex digit, so the CLI holds a control
  // character followed by h.
  std::string h = header(0xB2B, 0xB1, std::string("a\\b?c\"d<e>f|g\x01h"), {1, 2, 3});
  char folder[kUsbFolderPath], name[kUsbTargetPath];
  usb_wav_name(reinterpret_cast<const uint8_t*>(h.data()), folder, name, sizeof name);
  // The nibble B of a dial number has no place in a file name either: 0xB2B becomes -2-.
  EXPECT_STREQ(folder, "/mnt/usb/-2-");
  EXPECT_STREQ(name, "/mnt/usb/-2-/20030201_000000_a-b-c-d-e-f-g-h.wav");
}

// The diagnostics against the built-in DSP emulator, started as the board starts it.
class DspDiag : public ConsoleOps {
 protected:
  // The emulator is reset and the own addresses and hooks are in place before VAINIT starts the
  // DSP side. The trace switches are cleared to give the tests a known state, and the last
  // console() discards the output of the start.
  void SetUp() override {
    ConsoleOps::SetUp();
    dsp_emu_reset();
    g_local_ip = inet_addr("10.10.10.246");
    g_local_mac.set(mac_of(kOwnMac));
    vm_install_hooks();
    VAINIT();
    for (auto& sw : g_ud_trace) sw = 0;
    for (auto& sw : g_spu_trace) sw = 0;
    console();
  }
  void TearDown() override {
    // Undoes SetUp in reverse: VAPI is closed while the console port is still open.
    VAPI_Close();
    ConsoleOps::TearDown();
  }
  static constexpr uint8_t kOwnMac[6] = {0x02, 0x4b, 0x56, 0, 0, 1};
};

TEST_F(DspDiag, EthernetStatisticsAndASilentDsp) {
  EXPECT_EQ(print_eth_stats(0), 0);
  std::string out = console();
  EXPECT_NE(out.find("--- ethernet statistics ---\n\r"), std::string::npos) << out;
  EXPECT_NE(out.find("         0 : Emitted Frames\n\r         0 : Received Frames\n\r"), std::string::npos) << out;
  EXPECT_NE(out.find(" : Received VLAN frames with E-RIF\n\r"), std::string::npos);
  // From here commands get no answer, so the query runs into its 2000 ms timeout and reports
  // invalid statistics instead of a table.
  dsp_emu_set_silent_all(true);
  print_eth_stats(0);
  out = console();
  EXPECT_NE(out.find("DSP does not respond to command(0x0000"), std::string::npos) << out;
  EXPECT_NE(out.find("for 2000 ms"), std::string::npos) << out;
  EXPECT_NE(out.find("invalid statistics!\n\r"), std::string::npos);
  dsp_emu_set_silent_all(false);
}

TEST_F(DspDiag, VoiceStatisticsPartOneFindsNoContext) {
  // Part 16 fails with status -1 and ends in "invalid statistics!", while part 1 below succeeds on
  // the same channel. The two also differ in the direction asked for, eDir 1 against 0.
  print_voice_stats(1, 16);
  EXPECT_EQ(console(), "NOT VAPI_statVoipCombinedVoice\r\nstatus [-1], cid[1], eDir[1]\r\ninvalid statistics!\n\r");
  print_voice_stats(1, 1);
  std::string out = console();
  EXPECT_NE(out.find("vapi_statVoipCombinedVoice\r\nstatus [0], cid[1], eDir[0]\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" : Discarded Packets Due to Channel Inactive\n\r"), std::string::npos) << out;
}

TEST_F(DspDiag, TraceSwitchesAndTheTraceDestination) {
  // Ports run from 0 to 7, and 8 addresses all of them at once; the next call then changes port 3
  // alone.
  set_ud_trace(8, 1);
  set_ud_trace(3, 0);
  for (int p = 0; p < 8; ++p) EXPECT_EQ(g_ud_trace[p], p == 3 ? 0 : 1) << p;
  EXPECT_EQ(console(), "enable ud trace for all port\r\ndisable ud trace for port 3\r\n");
  // The bit set beforehand shows that the new value is merged in: 0x80 | 0x05 = 0x85.
  g_spu_trace[2] = 0x80;
  set_spu_trace(2, 5);
  EXPECT_EQ(g_spu_trace[2], 0x85);
  // Unlike the ud trace, the spu trace has no "all ports" number: 8 changes nothing and prints
  // nothing.
  set_spu_trace(8, 1);
  for (int p = 0; p < 8; ++p) EXPECT_EQ(g_spu_trace[p], p == 2 ? 0x85 : 0) << p;
  EXPECT_EQ(console(), " enable - spu trace for port[2]\r\n");
  const uint8_t mac[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  for (uint8_t index : {1, 0}) {
    g_redirect_index = index;
    // A copy, taken before the call rewrites the template in place.
    PassThruTemplate before = g_redirect_tmpl[index];
    set_ud_trace_dest(inet_addr("10.10.10.9"), mac);
    const uint8_t* p = g_redirect_tmpl[index].payload;
    // The Ethernet header starts at byte 10: destination MAC at 10, source MAC at 16, type at 22.
    // The IP header follows at 24, which puts its addresses at 36 and 40 and the UDP ports at 44.
    EXPECT_EQ(std::memcmp(p + 10, mac, 6), 0);
    EXPECT_EQ(std::memcmp(p + 16, kOwnMac, 6), 0);
    if (index == 1) {
      EXPECT_EQ(std::memcmp(p + 22, before.payload + 22, kPassThruPayload - 22), 0) << "only the MACs change";
    } else {
      uint32_t src, dst;
      std::memcpy(&src, p + 36, 4);
      std::memcpy(&dst, p + 40, 4);
      EXPECT_EQ(src, inet_addr("10.10.10.246"));
      EXPECT_EQ(dst, inet_addr("10.10.10.9"));
      // 0x1F40 is 8000, high byte first, as both source and destination port.
      EXPECT_EQ(std::vector<uint8_t>(p + 44, p + 48), std::vector<uint8_t>({0x1F, 0x40, 0x1F, 0x40}));
    }
  }
  g_redirect_index = 1;
}

}  // namespace

namespace {

// The emulator's alert indication reaches the response hook, which queues it for the
// call server's next statistics run.
TEST_F(DspDiag, AnAlertOfTheDspIsTracedAndQueued) {
  // The indication is printed only while this trace is on.
  g_oTraceNms = 1;
  ASSERT_TRUE(dsp_emu_send_alert(0x04D2));
  std::string out;
  // The indication arrives asynchronously, so the loop polls for up to 200 x 10 ms = 2 s. The
  // pieces are collected in `out` because console() consumes what it reads.
  for (int i = 0; i < 200 && out.find("ALERT Indication") == std::string::npos; ++i) {
    usleep(10000);
    out += console();
  }
  g_oTraceNms = 0;
  EXPECT_NE(out.find("*** GTL_CB : ALERT Indication(type=0x04d2)\r\n"), std::string::npos) << out;
}

}  // namespace

namespace {

// A voice connection on each of `n` channels, made by connect orders as the call
// server sends them.
void connect_channels(uint8_t n) {
  g_netmask = inet_addr("255.0.0.0");
  for (uint8_t c = 0; c < n; ++c) {
    vm_channel_init(c);
    // Local RTP ports lie 4 apart, stored in network order: 8002, 8006 and 8010 for channels 0 to
    // 2.
    vm_rtp_port_set(c, htons(static_cast<uint16_t>(8002 + 4 * c)));
    uint16_t port = static_cast<uint16_t>(4000 + 2 * c);
    // The order is a run of entries, each a type, a length and that many bytes: 2, 4, 127, 0, 0, 9
    // is type 2 with four bytes. Type 23 carries the port high byte first, so 4004 for channel 2
    // becomes 0x0F, 0xA4.
    std::vector<uint8_t> p = {1, 6, 0x02, 0, 0, 0, 0, 0x09, 2, 4, 127, 0, 0, 9, 23, 2,
                              static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 26, 2, 1, 2, 27, 1, 0, 44,
                              1, 1, 82, 4, 0xCA, 0xFE, 0, c};
    vc_on_connect(c, p.data(), static_cast<uint16_t>(p.size()));
  }
}

size_t voice_queries() {
  size_t n = 0;
  // The log accumulates over a test, so later counts include the earlier queries. The condition
  // adds 1 or 0.
  for (const DspLogEntry& e : dsp_emu_log()) n += e.cls == 1 && e.type == 14;
  return n;
}

// The voice query of the main thread gives up after 2000 ms, and the request then
// queries no further channel: one held main loop, not one per channel.
TEST_F(DspDiag, AnUnansweredVoiceQueryEndsTheRequestsSampling) {
  connect_channels(3);
  // A channel whose connection failed would not be sampled and would spoil the counts below.
  for (uint8_t c = 0; c < 3; ++c) ASSERT_GE(g_chan_conn_id[c].load(), 0) << int(c);
  nms_reset();
  std::vector<uint8_t> start = {1, 4, 0, 0, 0, 1, 2, 1, 1, 3, 1, 2, 4, 1, 1, 5, 2, 0, 2, 48, 1, 1};
  LinkRxMsg m{0, 0, 144, 0, start.data(), static_cast<uint16_t>(start.size())};
  nms_on_stat_request(m);
  EXPECT_EQ(voice_queries(), 3u) << "an answering DSP: each channel sampled";
  // Frees the slot, so that the same request can start again from the beginning.
  nms_clear_stat_slot(0);
  console();
  dsp_emu_set_silent_all(true);
  nms_on_stat_request(m);
  dsp_emu_set_silent_all(false);
  EXPECT_EQ(voice_queries(), 4u) << "one query more, then none";
  std::string out = console();
  // Equal first and last positions mean that the timeout text appears no more than once.
  EXPECT_EQ(out.find("for 2000 ms"), out.rfind("for 2000 ms")) << out;
  for (uint8_t c = 0; c < 3; ++c) destroy_port_connection(c);
}

// A connection torn down while measured: a last sample, its bit in the ended mask.
TEST_F(DspDiag, ATornDownConnectionIsSampledOnceMoreAndMarkedEnded) {
  connect_channels(2);
  nms_reset();
  // Entry 48 carries 0 and entry 49 carries 1: channel 0 is left out of the measurement and
  // channel 1 is in it.
  std::vector<uint8_t> start = {1, 4, 0, 0, 0, 1, 2, 1, 1, 3, 1, 2, 4, 1, 1, 5, 2, 0, 2, 48, 1, 0, 49, 1, 1};
  LinkRxMsg m{0, 0, 144, 0, start.data(), static_cast<uint16_t>(start.size())};
  nms_on_stat_request(m);
  // Taken after the request's own sampling, so that the checks below see only queries caused by
  // the teardowns.
  size_t queries = voice_queries();
  destroy_port_connection(0);
  EXPECT_EQ(nms_stat(0).ended_mask, 0u) << "channel 0 is not measured";
  EXPECT_EQ(voice_queries(), queries);
  destroy_port_connection(1);
  // Channels count from the top bit of the mask: channel 1 is 0x80000000 >> 1 = 0x40000000.
  EXPECT_EQ(nms_stat(0).ended_mask, 0x80000000u >> 1);
  EXPECT_EQ(voice_queries(), queries + 1);
}

}  // namespace
