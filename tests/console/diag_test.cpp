// The console's diagnostic commands in process, typed on the serial line: the relay
// driver's files (fixtures written below the board root), the "/dev/mem" windows, the
// thread list, ping's argument errors, and the small commands with a recording table
// of the engine's operations in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "board/host.h"
#include "console/mnt_diag.h"
#include "console/psu_mon.h"
#include "link/control/link_state.h"
#include "platform/config.h"
#include "platform/seam.h"
#include "platform/thread_registry.h"
#include "tests/common/board_root.h"
#include "tests/console/console_rig.h"
#include "voicemail/vm_passthru.h"
#include "voicemail/vm_relay.h"
#include "web/http.h"

namespace {

// What a command line printed up to the next prompt.
std::string run(ConsoleSession& c, const std::string& line) {
  // The echo is part of the result, since reading starts right after the typed keys. `until` gives
  // up after three seconds and returns what has come so far, so a command that hangs shows up as a
  // missing text in the caller's check. The session must already stand at the prompt.
  c.type(line + "\r");
  return c.until(kPrompt);
}

// A substring match: `text` is written as the firmware writes it, and `on_line` turns each LF into
// CR LF first, so "\n\r" is sought as "\r\n\r".
bool shows(const std::string& out, const std::string& text) { return out.find(on_line(text)) != std::string::npos; }

// Port numbers stand right-aligned in five columns, so 8002 has a leading blank and 50000 has
// none. The same text serves as the driver's file and as the answer expected from "rp all".
const char* kPorts =
    " port: kind side  socket address          peers\n\r"
    " 8002: rtp  dsp   10.10.10.5 remote 16.0.0.1:50000>10.10.10.2:6000\n\r"
    "50000: rtp  host  16.0.0.1 dsp 10.10.10.5:8002>10.10.10.2:6000\n\r";

TEST(ConsoleRelayFiles, PortTableKeysAndTotalsAsTheDriverWritesThem) {
  ConsoleSession c;
  ASSERT_TRUE(c.sign_in());
  // These three must come before the fixtures are written: with no driver file to read, each
  // command answers with the same message.
  EXPECT_TRUE(shows(run(c, "rp all"), "driver is not support!\n\r"));
  EXPECT_TRUE(shows(run(c, "rs"), "\r\ndriver is not support!\n\r"));
  EXPECT_TRUE(shows(run(c, "rc"), "driver is not support!\n\r"));
  // `mkdir` makes one level at a time, so the parent comes first. Its result is not checked, so a
  // directory that already exists does no harm.
  mkdir(board_host_file("proc").c_str(), 0755);
  mkdir(board_host_file("proc/driver").c_str(), 0755);
  board_host_write_file("proc/driver/relay_ports", kPorts);
  board_host_write_file("proc/driver/relay_crypt", " dir port  address\n\r rx   8002 10.10.10.2\n\r");
  board_host_write_file("proc/driver/relay_stat", "TOTAL PACKETS: 12 10 2 0 1\n\r");
  // The wanted texts may be only the start of an answer, as for "rp 8002". 8004 has no row in the
  // table, so its number comes back in the message. "rs" takes the five totals 12 10 2 0 1 and
  // sets each under its heading.
  struct Case {
    const char* line;
    std::string want;
  } cases[] = {
      {"rp", "\r\n\n\r [usage] rp[ort] port-number|all"},
      {"rp all", std::string("\r\n") + kPorts},
      {"rp 50000",
       "\r\n port: kind side  socket address          peers\n\r50000: rtp  host  16.0.0.1 dsp "
       "10.10.10.5:8002>10.10.10.2:6000\n\r"},
      {"rp 8002", "\r\n port: kind side  socket address          peers\n\r 8002: rtp  dsp   10.10.10.5 remote"},
      {"rp 8004", "\r\n8004, not registered relay port!\n\r"},
      {"rc", "\r\n dir port  address\n\r rx   8002 10.10.10.2\n\r"},
      {"rs",
       "\r\n STAT:         RX         TX       DROP  DROP_SSRC     MC_GEN\n\r"
       "               12         10          2          0          1\n\r"},
  };
  for (const Case& k : cases) EXPECT_TRUE(shows(run(c, k.line), k.want)) << k.line;
}

TEST(ConsoleRelayFiles, TextsWithoutTheirMarksGetTheMessageOrNothing) {
  ConsoleSession c;
  ASSERT_TRUE(c.sign_in());
  mkdir(board_host_file("proc").c_str(), 0755);
  mkdir(board_host_file("proc/driver").c_str(), 0755);
  // A row but no "\n\r" anywhere.
  board_host_write_file("proc/driver/relay_ports", " port: header\n 8002: a row\n");
  // The row for 8002 is there, but its lines end in a bare LF. Without the "\n\r" mark the text
  // counts as unreadable, which is a different answer from an unregistered port.
  EXPECT_TRUE(shows(run(c, "rp 8002"), "\r\nun-recognized format!\n\r"));
  // A 1600-character row is shown cut to 159.
  std::string long_row(1600, 'x');
  board_host_write_file("proc/driver/relay_ports", " head\n\r 8002:" + long_row + "\n\r");
  // The key " 8002:" takes 6 of the 159 characters, which leaves 153 for the x's. The heading and
  // the closing "\n\r" are not counted in the cut.
  EXPECT_TRUE(shows(run(c, "rp 8002"), " head\n\r 8002:" + std::string(153, 'x') + "\n\r"));
  board_host_write_file("proc/driver/relay_ports", " head\n\r 8002:" + long_row);  // last row open
  // A last row with no line end of its own is cut at the same place and still gets a closing
  // "\n\r".
  EXPECT_TRUE(shows(run(c, "rp 8002"), " 8002:" + std::string(153, 'x') + "\n\r"));
  // Totals without the label print nothing more; counters that do not read show 0.
  board_host_write_file("proc/driver/relay_stat", "PACKETS: 1 2 3 4 5\n\r");
  // Compared whole, not by substring: after the echo only the prompt may follow, so any heading or
  // number printed here fails the test.
  EXPECT_EQ(run(c, "rs"), on_line("rs\n\r" + kPrompt));
  board_host_write_file("proc/driver/relay_stat", "TOTAL PACKETS: 7 x");
  // Reading stops at the "x": the 7 before it is kept, and the second total and the three after it
  // show 0.
  EXPECT_TRUE(shows(run(c, "rs"), "                7          0          0          0          0\n\r"));
  // A huge port number takes the largest int, then the row key of that number.
  EXPECT_TRUE(shows(run(c, "rp 99999999999999999999"), "2147483647, not registered relay port!\n\r"));
}

TEST(ConsoleRelayDump, ArgumentErrorsAndTheUsage) {
  ConsoleSession c;
  ASSERT_TRUE(c.sign_in());
  // Errors are told apart by their text: an unknown word brings the usage, an octet of 300 the
  // address error, and an address without a port the port error.
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"rd", "simple packet snapshot\n\r usage : rd[ump] port=port-num"},
      {"rd port=50000 hello", "simple packet snapshot\n\r"},
      {"rd port=50000 ip=10.10.10.300", " invalid ip-address!\n\r"},
      {"rd ip=10.1.1.1", "port number was not specified!\n\r"},
      // No relay: the dump file cannot be written.
      {"rd port=8002", "mnt_ProcRelayDump, write, status=-2\n\r"},
      {"rd stop", "disable snapshot...\n\r"},
  };
  for (const Case& k : cases) EXPECT_TRUE(shows(run(c, k.line), k.want)) << k.line;
}

// The capture request each option writes, as the relay driver finds it in its
// file when the snapshot polls (the test plays the driver and answers nothing).
TEST(ConsoleRelayDump, CaptureRequestFromTheOptions) {
  ConsoleSession c;
  ASSERT_TRUE(c.sign_in());
  mkdir(board_host_file("proc").c_str(), 0755);
  mkdir(board_host_file("proc/driver").c_str(), 0755);
  struct Case {
    const char* line;
    const char* spec;
  } cases[] = {
      {"rd port=8002 ip=10.10.10.2", "ip=a0a0a02 port=8002 dest dir=rx no"},
      {"rd port=8003 ip=10.10.10.2 src tx crypto", "ip=a0a0a02 port=8003 src dir=tx crypto"},
      {"rd port=99999999999999999999 ip=10.0.0.1", "ip=a000001 port=65535 dest dir=rx no"},
  };
  for (const Case& k : cases) {
    // Written only by the driver thread and read by the test only after the join, so it needs no
    // lock.
    std::string seen;
    std::atomic<bool> stop{false};
    // The file must be polled while the command runs, because the request is later overwritten by
    // "stop". Only texts beginning with "ip=" are kept, so neither "stop" nor an empty or missing
    // file replaces the request already seen.
    std::thread driver([&] {
      while (!stop) {
        std::string t = root_file("proc/driver/relay_dump");
        if (t.compare(0, 3, "ip=") == 0) seen = t;
        usleep(200);
      }
    });
    // Returns once the prompt is back, or after three seconds. Only then is the polling thread
    // told to stop, so it watches the file for the whole command.
    run(c, k.line);
    stop = true;
    driver.join();
    EXPECT_EQ(seen, k.spec) << k.line;
    EXPECT_EQ(root_file("proc/driver/relay_dump"), "stop") << "each snapshot ends the capture";
  }
}

// Frames as hex: Ethernet (14), IPv4 (20), UDP (8), then the payload.
std::string frame_hex(const std::string& payload_hex, int protocol = 17) {
  char ip[200];
  // Two hex digits make a byte, and 28 is the IPv4 head (20) plus the UDP head (8). The one-byte
  // payload "80" gives an IP length of 29 (001d) and, below, a UDP length of 9 (0009).
  size_t len = 28 + payload_hex.size() / 2;
  std::snprintf(ip, sizeof ip, "4500%04zx12340000%02x%02xbeef0a0a0a020a0a0a05", len, 64, protocol);
  char udp[40];
  // Ports are 6000 (0x1770) to 8003 (0x1f43), which the decoder prints in decimal. A UDP checksum
  // of 0 means none was computed.
  std::snprintf(udp, sizeof udp, "17701f43%04zx0000", 8 + payload_hex.size() / 2);
  return "0002a5e1f3c4020000000001" "0800" + std::string(ip) + udp + payload_hex;
}

// Calls the decoder directly on the test's thread, so no prompt marks the end of its output. The
// "<end>" text printed after it does that instead, and nobody has to be signed in.
std::string shown_capture(ConsoleSession& c, const std::string& text, const CaptureView& view) {
  mnt_ShowCapture(text.c_str(), view);
  TracePrintf("<end>");
  return c.until("<end>");
}

TEST(ConsoleRelayDump, DecodesTheHeadsOfAnRtcpCompoundInOrder) {
  ConsoleSession c;
  // Sender report with one report block (28 + 24 bytes), SDES with one item, goodbye.
  std::string sr = "81c8000c" "11223344" "e1e2e3e4" "a1a2a3a4" "00000064" "00000005" "00000320"
                   "55667788" "02000003" "00010002" "00000007" "00000008" "00000009";
  // The length word 3 means (3 + 1) * 4 = 16 bytes: head 4, source 4, one item of 2 + 4 bytes
  // ("qrb2"), and two zero bytes that end the list and fill the last word.
  std::string sdes = "81ca0003" "11223344" "0104" "71726232" "0000";
  std::string bye = "81cb0001" "11223344";
  // The seventh word of the heading line, 14, is the length of the link-layer head, which tells
  // the decoder where the IP head begins. The last word, 123456, is shown as "-123.456".
  std::string text = "capture ip=0a0a0a05 port=8003 dest rx no 14 len=1 0 123456\npacket: " +
                     frame_hex(sr + sdes + bye) + "\n";
  CaptureView view;
  view.decode = true;
  view.rtcp = true;
  std::string out = shown_capture(c, text, view);
  // Each position is checked against npos before the order is compared. npos is the largest value,
  // so a missing later heading would otherwise pass as coming after the earlier one.
  size_t a = out.find("[sender report packet]"), b = out.find("source description packet"),
         g = out.find("goodbye packet");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(g, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, g);
  // Each rtcp_len is (length word + 1) * 4: 12 gives 52, 3 gives 16 and 1 gives 8. The report
  // block's word 02000003 splits into the fraction lost, 2, in the top byte and the cumulative
  // number, 3, in the lower 24 bits.
  for (const char* want :
       {"0000: 00 02 a5 e1 f3 c4 02 00 00 00 00 01 08 00 45 00\n\r", "-123.456 \n\r", "   dest-mac: 0002a5e1f3c4\n\r",
        "       type: 0800\n\r", "     src-ip: 10.10.10.2\n\r", "  dest-port: 8003\n\r", "   NTP time: e1e2e3e4a1a2a3a4\n\r",
        "   [report block]\n\r             ssrc: 55667788\n\r    fraction lost: 2\n\r      cum. number: 3\n\r",
        "   rtcp_len: 52\n\r", "             name: qrb2\n\r", "   rtcp_len: 16\n\r", "   rtcp_len: 8\n\r"})
    EXPECT_TRUE(shows(out, want)) << want << "\n" << out;
}

TEST(ConsoleRelayDump, DecodersStopAtTheEndOfTheCapture) {
  ConsoleSession c;
  CaptureView rtp;
  rtp.decode = true;
  // Both views decode; they differ only in whether the UDP payload is read as RTP or as RTCP.
  CaptureView rtcp = rtp;
  rtcp.rtcp = true;
  // Lengths the packets claim for themselves: the low half of 8f is 15 CSRCs; length word 00ff
  // means 256 * 4 = 1024 bytes; 7f is an item of 127 bytes with 2 present; the low half of 4f is
  // 15 words, a 60-byte IP head. In the full RTP case e0 is the marker bit plus payload type 96,
  // and 14 bytes less the 12-byte head leave p_len 2.
  struct Case {
    std::string text;
    CaptureView view;
    const char* want;    // shown
    const char* absent;  // never reached
  } cases[] = {
      // An RTP head with a CSRC count of 15 and no CSRCs.
      {"h h h h h h 14 x 0 0\npacket: " + frame_hex("8f00000100000002aabbccdd"), rtp, "       ssrc: aabbccdd\n\r",
       "csrc"},
      // A full RTP head with its payload.
      {"h h h h h h 14 x 0 0\npacket: " + frame_hex("80e0000100000002aabbccdd0102"), rtp,
       "    payload: 96, marker=yes\n\r   sequence: 1\n\r  timestamp: 2l\n\r       ssrc: aabbccdd\n\r      p_len: 2\n\r",
       "(capture ends here)"},
      // RTCP whose length word says 1 KiB.
      {"h h h h h h 14 x 0 0\npacket: " + frame_hex("81c800ff11223344"), rtcp, "(capture ends here)", "rtcp_len"},
      // An SDES item longer than the packet.
      {"h h h h h h 14 x 0 0\npacket: " + frame_hex("81ca000211223344017f7172"), rtcp, "              len: 127\n\r",
       "name: q"},
      // A link-layer length past the capture.
      {"h h h h h h 900 x 0 0\npacket: " + frame_hex("80"), rtp, "\n\r [ip head]\n\r   (capture ends here)", "version:"},
      // No header words at all, hex cut in the middle of a byte and then not hex.
      {"packet: 0002a5e1f3c40200000000010800450zz", rtp, "0000: 00 02 a5 e1 f3 c4 02 00 00 00 00 01 08 00 45\n\r",
       "version:"},
      // An IP header length of 60 in a short capture.
      {"h h h h h h 14 x 0 0\npacket: 0002a5e1f3c402000000000108004f00002c", rtp, "(capture ends here)", "[udp head]\n\r   src"},
  };
  for (const Case& k : cases) {
    std::string out = shown_capture(c, k.text, k.view);
    EXPECT_TRUE(shows(out, k.want)) << k.want << "\n" << out;
    // The text that must not appear belongs to the step after the cut, so finding it would mean
    // the decoder had read beyond the captured bytes.
    EXPECT_EQ(out.find(k.absent), std::string::npos) << k.absent << "\n" << out;
  }
}

// ---- Memory windows ----

TEST(ConsoleMemory, ReadAndWriteThroughTheMappedWindows) {
  ConsoleSession c;
  // Mapping comes before any "mr" or "mw", since those commands work on the mapped windows. These
  // are ASSERTs because the rows below mean nothing without all three windows.
  ASSERT_EQ(mnt_MapMemory(), 0);
  ASSERT_NE(mnt_RegMap(), nullptr);
  ASSERT_TRUE(mnt_MspMapped());
  ASSERT_TRUE(mnt_RoMapped());
  ASSERT_TRUE(c.sign_in());
  // A byte the test puts in the window's file.
  int fd = open(board_host_file("dev/mem.regs").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Offset 0x10 in the file is address 0x10000010 in the window. The bytes go in through the file
  // and are read back through the mapping, which shows that both see the same memory.
  ASSERT_EQ(pwrite(fd, "QORB", 4, 0x10), 4);
  close(fd);
  const std::string head4 =
      "\n\r          00       04       08       0C       \n\r          ------------------------------------";
  // Rows run in order: the first expects zeros at 10000000, where a later one writes 5A. Words are
  // little-endian, so the bytes "QORB" read as 42524f51, and as "BROQ" in the text column. A read
  // address is rounded down to its unit (10000011 to 10000010), while a misaligned write is
  // refused. 110000000 is refused whole, not cut to 32 bits. Written values may be decimal: 258 is
  // 0x0102.
  struct Case {
    const char* line;
    std::string want;
  } cases[] = {
      {"mr 10000000", head4 + "\n\r 10000000 00000000 00000000 00000000 00000000  ................"},
      {"mr 10000010 4", "\n\r 10000010 42524f51  BROQ"},
      {"mr.1 10000010 4", "\n\r 10000010 51 4f 52 42  QORB"},
      {"mr.2 0x10000011 2", "\n\r 10000010 4f51  OQ"},
      {"mr.3 10000000", "\n\r read align error! valid - 1, 2, or 4"},
      {"mr 0x10200000", "\n\r invalid address range! addr=0x10200000"},
      {"mr 110000000", "\n\r invalid address range! addr=0x110000000"},
      {"mr 1ffffffffffffffffffffff", "\n\r invalid address range! addr=0xfffffffffffffffc"},
      {"mr", "\n\r Memory dump, need more input!\n\r [usage] mr[.1/2/4] hex-addr [n-byte-range]\n\r  valid "
             "hex-addr range\n\r  internal registers : 0x10000000--0x101fffff"},
      {"mw.4 10000002 1", "\n\r addresse alignment error!"},
      {"mw.1 10000000 0x5A", "\n\r  Addr(0x10000000) : old(0x00) ==> new(0x5A)"},
      {"mw.2 30000000 258", "\n\r  Addr(0x30000000) : old(0x0000) ==> new(0x0102)"},
      {"mw 3f000000 1", "\n\r invalid address input!"},
      {"mw 10000000", "\n\r  internal registers : 0x10000000--0x101fffff\n\r            msp area : 0x30000000--0x300fffff"},
      {"mw.1 101ffffe 0x77 16", "mw.1 101ffffe 0x77 16\n\r\n\rmain> "},  // two units to the window's end, no text
  };
  for (const Case& k : cases) EXPECT_TRUE(shows(run(c, k.line), k.want)) << k.line;
  std::string regs = root_file("dev/mem.regs");
  // 0x200000 bytes are exactly the range 0x10000000 to 0x101fffff. It is an ASSERT because the
  // lines below index into the text.
  ASSERT_EQ(regs.size(), 0x200000u);
  EXPECT_EQ(regs[0], 0x5A);
  // Sixteen units were asked for from 101ffffe, but only two bytes remain before the window ends,
  // so the fill stops there and the file does not grow.
  EXPECT_EQ(regs.substr(0x1ffffe), "\x77\x77");
  // 258 is 0x0102, stored low byte first.
  EXPECT_EQ(root_file("dev/mem.msp").substr(0, 2), "\x02\x01");
}

TEST(ConsoleMemory, PagesWaitForAKeyAndCtrlCEndsThem) {
  ConsoleSession c;
  mnt_MapMemory();
  ASSERT_TRUE(c.sign_in());
  // Typed without `run`, because the prompt does not return until the paging ends. The "-2" makes
  // a page two rows long, so output stops after the row at 10000010.
  c.type("mr 10000000 0x400 -2\r");
  std::string first = c.until("\n\r 10000010 ");
  EXPECT_NE(first.find(on_line("\n\r 10000010 ")), std::string::npos);
  // The rest of the second row may still arrive in these 300 ms, so only the third row's address
  // is looked for.
  EXPECT_EQ(c.quiet(300).find("10000020"), std::string::npos) << "the page waits";
  c.type(" ");
  EXPECT_NE(c.until("10000030 ").find("10000020"), std::string::npos);
  c.type("\x03");
  // Ctrl-C brings the prompt back at once; the next page would have begun with the row at
  // 10000040.
  EXPECT_EQ(c.until(kPrompt).find("10000040"), std::string::npos);
}

TEST(ConsoleMemory, WindowsThatTheDriverRefusesStayUnmapped) {
  board_host_write_file("dev/mem.areas", "refuse=all\n");
  uint32_t base = 0, size = 0;
  EXPECT_EQ(mnt_QueryMspArea(&base, &size), 1);
  EXPECT_EQ(mnt_QueryRoArea(&base, &size), 1);
  board_host_write_file("dev/mem.areas", "msp_base=0x20000000\nmsp_size=0xFFFFF\nro_base=0x21000000\nro_size=0x10\n");
  EXPECT_EQ(mnt_QueryMspArea(&base, &size), 0);
  EXPECT_EQ(base, 0x20000000u);
  EXPECT_EQ(size, 0xFFFFFu);
  // Both sizes sit on the refusing side of their limits: 0xFFFFF is not above 0xFFFFF, and 0x10 is
  // below a page. Nothing is mapped although the driver answered both queries.
  mnt_MapMemory();
  EXPECT_FALSE(mnt_MspMapped()) << "the DSP area is mapped only above 0xFFFFF";
  EXPECT_FALSE(mnt_RoMapped()) << "less than a page";
  // "/dev/mem" maps nothing but the windows.
  int fd = board().dev_open("/dev/mem", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(board().dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0x40000000), MAP_FAILED);
  // This range starts inside the register window but is 0x400000 long, twice the window's size, so
  // it is refused as a whole.
  EXPECT_EQ(board().dev_mmap(nullptr, 0x400000, PROT_READ, MAP_SHARED, fd, 0x10000000), MAP_FAILED);
  board().dev_close(fd);
}

// ---- Threads and ping ----

TEST(ConsoleThreads, RegistryListAndTheDriversTextOfAProcess) {
  ConsoleSession c;
  // Registers the test's own thread, so the listed pid is getpid(). The list must show it as [00],
  // which needs it to be the first thread registered in this process.
  ASSERT_EQ(thread_register("Diag_Probe"), 0);
  // The device is opened before the commands run, as "ts" with a pid prints the driver's text
  // rather than the registry's.
  g_relay_fd = board().dev_open("/dev/devNetc", O_RDWR);
  ASSERT_GE(g_relay_fd.load(), 0);
  ASSERT_TRUE(c.sign_in());
  std::string list = run(c, "ts");
  EXPECT_TRUE(shows(list, "\r\n*** Thread Information ***\n\r[00] pid=" + std::to_string(getpid()) + ", entry=Diag_Probe\n\r"))
      << list;
  std::string text = run(c, "ts " + std::to_string(getpid()));
  EXPECT_TRUE(shows(text, "  tid    state prio name\n\r")) << text;
  EXPECT_TRUE(shows(text, " Diag_Probe\n\r")) << text;
  EXPECT_TRUE(shows(run(c, "ts 999999"), "\r\nerror=-3\n\r"));
  board().dev_close(g_relay_fd);
  // Set back to -1 so that nothing later uses the closed descriptor, whose number the system may
  // give to another file.
  g_relay_fd = -1;
}

TEST(ConsolePing, AddressErrorsAndUsage) {
  ConsoleSession c;
  ASSERT_TRUE(c.sign_in());
  EXPECT_TRUE(shows(run(c, "ping"), "\r\n usage : ping |options| ip-address\n\r      option(-n) : no proxy arp\n\r"));
  EXPECT_TRUE(shows(run(c, "ping -c2"), "\r\n no or invalid ip-address!\n\r"));
  EXPECT_TRUE(shows(run(c, "ping -c2 10.0.0.300"), "\r\n no or invalid ip-address!\n\r"));
  // A count of 0 is accepted but sends nothing: after the echo come one empty line and the prompt.
  EXPECT_TRUE(shows(run(c, "ping -c0 10.0.0.1"), "ping -c0 10.0.0.1\n\r\r\n\n\rmain> "));
  // Counts and times beyond their reading take the largest; Ctrl-C ends the pinging.
  c.type("ping -c99999999999999999999 -w0.01 -i0.001 127.0.0.1\r");
  // Waits until ping has announced itself, so that the Ctrl-C below reaches the running ping and
  // not the command line before it.
  c.until(" ping, ");
  c.type("\x03");
  EXPECT_NE(c.until(kPrompt).find("main> "), std::string::npos);
}

// ---- Small commands ----

struct Recorder {
  // The operations are called on the session's thread while the test's thread collects them, so
  // both methods take the lock.
  std::mutex lock;
  std::vector<std::string> calls;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> l(lock);
    calls.push_back(s);
  }
  // Joins the calls in order with ";" and empties the list, so each row sees only its own, as in
  // "voice 2 16;voice 2 1". No call at all gives an empty string.
  std::string take() {
    std::lock_guard<std::mutex> l(lock);
    std::string all;
    for (auto& s : calls) all += (all.empty() ? "" : ";") + s;
    calls.clear();
    return all;
  }
};
Recorder g_rec;
// Backs the table's last two entries, which record nothing, so the "gap" rows expect no calls. One
// unit is 50 ms: the starting 1 shows as 50 ms, and "gap 3x" stores 3, shown as 150 ms.
uint32_t g_gap_value = 1;

// The entries are matched to the fields by position alone. Neighbours with the same signature,
// such as "dump" and "delete", could be swapped without a compile error, so keep the order of
// ConsoleEngineOps.
const ConsoleEngineOps kRecording = {
    [](const char* w) { g_rec.add(std::string("list ") + w); },
    [](const char* w) { g_rec.add(std::string("dir ") + w); },
    [](const char* w) { g_rec.add(std::string("web ") + w); },
    [](const char* k, uint16_t n) { g_rec.add(std::string("dump ") + k + " " + std::to_string(n)); },
    [](const char* k, uint16_t n) { g_rec.add(std::string("delete ") + k + " " + std::to_string(n)); },
    [](const char* w) { g_rec.add(std::string("delete-file ") + w); },
    [](int ch, int kind) { g_rec.add("voice " + std::to_string(ch) + " " + std::to_string(kind)); },
    [](int ch, int mode) { g_rec.add("nms " + std::to_string(ch) + " " + std::to_string(mode)); },
    [](uint32_t a, const uint8_t* m) {
      char t[64];
      std::snprintf(t, sizeof t, "dest %08x %02x%02x%02x%02x%02x%02x", a, m[0], m[1], m[2], m[3], m[4], m[5]);
      g_rec.add(t);
    },
    [](int p, int on) { g_rec.add("ud " + std::to_string(p) + " " + std::to_string(on)); },
    [](int p, int b) { g_rec.add("spu " + std::to_string(p) + " " + std::to_string(b)); },
    [](int m, int l) { g_rec.add("log " + std::to_string(m) + " " + std::to_string(l)); },
    [] { return g_gap_value; },
    [](uint32_t v) { g_gap_value = v; },
};

TEST(ConsoleSmallCommands, LinesAnswersOperationsAndSettings) {
  ConfigInit();
  ConfigSetParam("NULLPACKET", "21");
  ConfigCommit();
  // Installed before the session starts its thread, so every command below finds the recording
  // table in place.
  g_console_engine_ops.install(&kRecording);
  psu_Setup();
  ConsoleSession c;
  ASSERT_TRUE(c.sign_in());
  // Message numbers are cut to 16 bits: 70000 - 65536 = 4464. "cat ui 1x" complains and still
  // dumps number 0, while "rm u 0" deletes nothing, since 0 stands for "all" there. In the "ud"
  // usages the ^ marks the refused argument, such as a MAC address of 11 digits. "ud set" without
  // an address passes 0, and "ud dis 8" passes the 8 for all ports on as it is.
  struct Case {
    const char* line;
    const char* want;   // printed (after the echo)
    const char* calls;  // the engine's operations called
  } cases[] = {
      {"show ug", "", "list ug"},
      {"dir /home", "", "dir /home"},
      {"dir", "", ""},
      {"cat ui 12", "", "dump ui 12"},
      {"cat index.htm", "", "web index.htm"},
      {"cat ui 1x", " invalid message number\r\n\r\n", "dump ui 0"},
      {"rm u 0", "", ""},
      {"rm u all", "", "delete u 0"},
      {"rm p1 all", "", "delete p1 0"},
      {"rm u 70000", "", "delete u 4464"},
      {"rm sall", "", "delete sall 0"},
      {"rm 5.usr", "", "delete-file 5.usr"},
      {"rm a b c", "", ""},
      {"dbg 8", "", ""},
      {"dbg", "\r\n vapi log blocked\r\n", "log 0 6"},
      {"dbg 3", "\r\n set dbg level to [PACKET]\r\n\r\n", "log 0 3"},
      {"dsp stat 9 3", "\r\n\r\n\n\rmain> ", ""},
      {"dsp stat 2 3", "\r\n\r\n--- voip statistics [ch2, p1] ---\n\r--- voip statistics [ch2, p2] ---\n\r",
       "voice 2 16;voice 2 1"},
      {"dsp stat 2", "dsp stat 2\n\r\n\rmain> ", ""},
      {"vstat 3 1", "\r\n", "nms 3 1"},
      {"vstat 8 1", "\r\n", ""},
      {"ud", "   ud en  [0-8] : 0~7, 8 for all\r\n   ud dis [0-8]", ""},
      {"ud set 0 0002a5e1f3c 10.10.10.2", "   ud set [0|1] ^dst_mac dst_ip\r\n", ""},
      {"ud set 2 0002a5e1f3c4 10.10.10.2", "   ud set ^[0|1] dst_mac dst_ip\r\n", ""},
      {"ud set 1 0002A5e1f3c4", "", "dest 00000000 0002a5e1f3c4"},
      {"ud set 0 0002a5e1f3c4 10.10.10.0x", "   ud set [0|1] dst_mac ^dst_ip\r\n", ""},
      {"ud en 9", "   ud en ^[0-8]\r\n", ""},
      {"ud dis", "   ud dis [0-8] : 0~7, 8 for all\r\n", ""},
      {"ud dis 8", "", "ud 8 0"},
      {"ud spu 3 2", "   ud spu [0-8] ^[0|1]\r\n", ""},
      {"ud spu 3 1", "", "spu 3 1"},
      {"gap 7", "\r\nEM> current e-mail sending gap is 50 ms\r\n\r\n", ""},
      {"gap 3x", "\r\nEM> set e-mail sending gap to 150 ms\r\n\r\n", ""},
      {"gap", "\r\nEM> current e-mail sending gap is 150 ms\r\n\r\n", ""},
      {"null 0", "", ""},
      {"null 5", "", ""},
  };
  for (const Case& k : cases) {
    std::string out = run(c, k.line);
    // The second form is for rows whose wanted text holds the echo itself or does not follow it
    // directly. Rows with an empty `want` are decided by their calls.
    EXPECT_TRUE(shows(out, std::string(k.line) + "\n\r" + k.want) || shows(out, k.want)) << k.line << "\n" << out;
    // The prompt has come back by now, so the session's thread has finished the command and its
    // calls are all recorded.
    EXPECT_EQ(g_rec.take(), k.calls) << k.line;
  }
  char value[64] = {};
  EXPECT_EQ(ConfigGetParam("NULLPACKET", value, sizeof value), kConfigOk);
  // "null 5" is stored as a setting although 5 is not a valid mode, so the mode in use is still
  // the 0 set by the row before it.
  EXPECT_STREQ(value, "5");
  EXPECT_EQ(g_redirect_index.load(), 0) << "the last valid mode stays";
  g_link_up = 0;
  EXPECT_TRUE(shows(run(c, "reg 1"), "\r\n!!link status - disconnected!!\r\n"));
  // Takes the recording table out again, so that later tests in this process do not call into it.
  // The session is idle at its prompt, so no operation is under way.
  g_console_engine_ops.install(nullptr);
}

TEST(ConsoleSmallCommands, ClearWebPasswordAsksFirst) {
  ConfigInit();
  ConfigSetParam("$PWVAL", "abc123");
  ConfigCommit();
  g_bAuthenticationEnabled = 1;
  ConsoleSession c;
  ASSERT_TRUE(c.sign_in());
  c.type("clearpw\r");
  c.until("(y/n) : ");
  // A single key without Enter answers the question, and capital Y is accepted below just as well.
  c.type("n");
  EXPECT_TRUE(shows(c.until(kPrompt), "n\n\rOperation is cancelled\n\r"));
  char value[64] = {};
  EXPECT_EQ(ConfigGetParam("$PWVAL", value, sizeof value), kConfigOk);
  EXPECT_EQ(g_bAuthenticationEnabled.load(), 1);
  c.type("clearpw\r");
  c.until("(y/n) : ");
  c.type("Y");
  EXPECT_TRUE(shows(c.until(kPrompt), "Y\n\rWeb password cleared successfully\n\r"));
  // The parameter is gone altogether, not stored as an empty text, and web authentication is
  // switched off along with it.
  EXPECT_NE(ConfigGetParam("$PWVAL", value, sizeof value), kConfigOk);
  EXPECT_EQ(g_bAuthenticationEnabled.load(), 0);
}

TEST(ConsoleSmallCommands, CabinetMonitorSwitchAndItsControlMessage) {
  // Run before the session so that the messages sent by "enamc" and "dismc" can be received below.
  psu_Setup();
  ConsoleSession c;
  ASSERT_TRUE(c.sign_in());
  uint8_t msg[24];
  run(c, "enamc 7");
  EXPECT_EQ(g_oCheckCabinet.load(), 1);
  ASSERT_EQ(psu_CtrlRecv(msg), 4);
  // The first byte is the switch, and the last two are the typed number with the high byte first:
  // 7 is {0, 7}, and 300 below is 1 * 256 + 44, {1, 44}.
  EXPECT_EQ(std::vector<uint8_t>(msg, msg + 4), (std::vector<uint8_t>{1, 0, 0, 7}));
  run(c, "dismc 300");
  EXPECT_EQ(g_oCheckCabinet.load(), 0);
  ASSERT_EQ(psu_CtrlRecv(msg), 4);
  EXPECT_EQ(std::vector<uint8_t>(msg, msg + 4), (std::vector<uint8_t>{0, 0, 1, 44}));
  run(c, "enamc 7 8");
  EXPECT_EQ(g_oCheckCabinet.load(), 0) << "more words do nothing";
  // A return of 0 means no message is waiting: the line with an extra word neither moved the
  // switch nor sent anything.
  EXPECT_EQ(psu_CtrlRecv(msg), 0);
}

}  // namespace
