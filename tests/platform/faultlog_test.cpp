/*
 * Checks the fault-log reader, its trimming and the address-map lookup against real files under
 * the board's host root, comparing text and error codes exactly. The same generators build the
 * stored log and the expected text, so a change to an entry's form reaches both sides. Tests share
 * the two file names: each writes its own content first, except where a missing file is the case,
 * which needs a root without it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "board/host.h"
#include "platform/faultlog.h"
#include "tests/common/board_root.h"

namespace {

// One fault-log entry as the platform writes it; every third one with a stack dump.
std::string entry(int n) {
  // The remainders keep the width fixed, so dates repeat: entries 0 and 20 carry the same time and
  // differ in their PC line.
  std::string e = "=== Fault Time : 2024-03-" + std::to_string(10 + n % 20) + " 12:00:0" + std::to_string(n % 10) + "\r\n";
  e += "process qorb, signal 11\r\n";
  e += "PC is at c0" + std::to_string(100000 + n) + " <handler>\r\n";
  if (n % 3 == 0) e += "SP-dump Start:\r\n0000: deadbeef 00000000\r\n\rSP-dump End:\r\n";
  e += "LR is at c0001234\r\n";
  return e;
}

std::string log_of(int first, int last) {
  std::string text;
  for (int n = first; n <= last; ++n) text += entry(n);
  return text;
}

void put_log(const std::string& text) { ASSERT_TRUE(board_host_write_file("fault_log.txt", text)); }

std::string copy(int op, int count, int dump, size_t size = 4096) {
  // The eight bytes past the size told to the reader act as a guard; an overrun changes the '#'
  // there.
  std::vector<char> buf(size + 8, '#');
  int n = faultlog_read(op, count, buf.data(), dump, size);
  EXPECT_EQ(std::string(buf.data() + size, 8), "########") << "wrote past the buffer";
  // The length comes from the return value alone, so a missing terminator would go unnoticed here.
  return n < 0 ? "error " + std::to_string(n) : std::string(buf.data(), static_cast<size_t>(n));
}

TEST(FaultLog, MissingLog) {
  char buf[16];
  for (int op : {kFaultLogCount, kFaultLogEntrySize, kFaultLogDelete, kFaultLogPc, 0})
    EXPECT_EQ(faultlog_read(op, 1, buf, 1, sizeof buf), -1) << op;
  EXPECT_EQ(faultlog_trim(20), -ENOENT);
}

TEST(FaultLog, CountSizeAndCopies) {
  const std::string preamble = "log of the board\r\n";
  // The preamble stands before the first marker and must not count: entries 0 to 3 give 4.
  put_log(preamble + log_of(0, 3));
  EXPECT_EQ(faultlog_read(kFaultLogCount, 0, nullptr, 0, 0), 4);
  size_t largest = 0;
  for (int n = 0; n <= 3; ++n) largest = std::max(largest, entry(n).size());
  EXPECT_EQ(faultlog_read(kFaultLogEntrySize, 0, nullptr, 0, 0), static_cast<int>(largest + 80));

  std::string no_dump = entry(3);
  // The erased part includes the lone CR before the end marker; the LR line after the dump has to
  // survive.
  no_dump.erase(no_dump.find("SP-dump Start:"), std::strlen("SP-dump Start:\r\n0000: deadbeef 00000000\r\n\rSP-dump End:\r\n"));
  // An op from 0 up is the index of the first entry to copy. One byte of the buffer is held back,
  // so size 20 yields 19 characters and size 1 yields an error.
  struct Case {
    const char* what;
    int op, count, dump;
    size_t size;
    std::string want;
  } cases[] = {
      {"one entry with its dump", 3, 1, 1, 4096, entry(3)},
      {"one entry without it, both markers gone", 3, 1, 0, 4096, no_dump},
      {"two entries from the second", 1, 2, 1, 4096, entry(1) + entry(2)},
      {"more than there are", 2, 9, 1, 4096, entry(2) + entry(3)},
      {"cut to the buffer", 0, 1, 1, 20, entry(0).substr(0, 19)},
      {"no room at all", 0, 1, 1, 1, "error " + std::to_string(-EINTR)},
      {"no such entry", 4, 1, 1, 4096, "error " + std::to_string(-ESRCH)},
      {"count 0", 0, 0, 1, 4096, "error " + std::to_string(-ENOENT)},
      {"unknown operation", -5, 1, 1, 4096, "error " + std::to_string(-ENOENT)},
  };
  for (const auto& c : cases) EXPECT_EQ(copy(c.op, c.count, c.dump, c.size), c.want) << c.what;
}

TEST(FaultLog, FirstLineMarkerAndUnterminatedDump) {
  // Entry 0 begins the file; its dump never ends, which must not swallow entry 1.
  put_log("=== Fault Time : one\nPC is at 00000001\nSP-dump Start:\n1\n=== Fault Time : two\nPC is at 00000002\n");
  // Without dumps, the cut runs from the start marker to the next entry's header when no end
  // marker comes.
  EXPECT_EQ(copy(0, 2, 0), "=== Fault Time : one\nPC is at 00000001\n=== Fault Time : two\nPC is at 00000002\n");
  EXPECT_EQ(copy(0, 1, 1), "=== Fault Time : one\nPC is at 00000001\nSP-dump Start:\n1\n");
}

TEST(FaultLog, ProgramCounter) {
  put_log(entry(0) + "=== Fault Time : x\nPC is at 11111111\nPC is at 22222222 later\n" + "=== Fault Time : y\nno pc\n");
  char pc[16];
  ASSERT_EQ(faultlog_read(kFaultLogPc, 0, pc, 0, sizeof pc), 8);
  EXPECT_STREQ(pc, "c0100000");
  ASSERT_EQ(faultlog_read(kFaultLogPc, 1, pc, 0, sizeof pc), 8);
  EXPECT_STREQ(pc, "22222222");  // the last line wins
  EXPECT_EQ(faultlog_read(kFaultLogPc, 2, pc, 0, sizeof pc), -EINTR);
  EXPECT_EQ(faultlog_read(kFaultLogPc, 3, pc, 0, sizeof pc), -ESRCH);
  EXPECT_EQ(faultlog_read(kFaultLogPc, -1, pc, 0, sizeof pc), -ENOENT);
  // Eight digits and the terminator need nine bytes, so a size of 8 is refused rather than cut.
  EXPECT_EQ(faultlog_read(kFaultLogPc, 0, pc, 0, 8), -E2BIG);
}

TEST(FaultLog, TrimKeepsTheNewest) {
  // Of 25 entries the oldest five go, and the preamble with them.
  put_log("preamble\n" + log_of(0, 24));
  EXPECT_EQ(faultlog_trim(0), -1);
  EXPECT_EQ(faultlog_trim(20), 0);
  EXPECT_EQ(root_file("fault_log.txt"), log_of(5, 24));  // dumps included, in order
  EXPECT_NE(access(board_host_file("_fault_log.txt").c_str(), F_OK), 0);
  // At most n entries: untouched, their number returned.
  EXPECT_EQ(faultlog_trim(20), 20);
  EXPECT_EQ(root_file("fault_log.txt"), log_of(5, 24));
  // An empty log gives the same error as a missing one.
  put_log("");
  EXPECT_EQ(faultlog_trim(20), -ENOENT);
}

TEST(FaultLog, Delete) {
  put_log(log_of(0, 1));
  // A missing log also returns -1, so only the file check below proves the deletion.
  EXPECT_EQ(faultlog_read(kFaultLogDelete, 0, nullptr, 0, 0), -1);
  EXPECT_NE(access(board_host_file("fault_log.txt").c_str(), F_OK), 0);
}

TEST(AppMap, LooksUpTheLineOfAnAddress) {
  char line[64];
  EXPECT_EQ(appmap_lookup_symbol("00008000", line, sizeof line), -1);
  board_host_write_file("etc/_app.map", "00008000 T _start\n00008100 T main\nnot an address\n00009000 T tail\n");
  // The address is in this map, yet the lookup fails; the map written next differs only by its
  // closing _end line.
  EXPECT_EQ(appmap_lookup_symbol("00008000", line, sizeof line), -ENOENT);
  board_host_write_file("etc/_app.map",
                        "00008000 T _start\n00008100 T main\nnot an address\n00009000 T tail\n0000a000 A _end\n");
  struct Case {
    const char* address;
    int rc;
    const char* line;
  } cases[] = {
      {"00008100", 15, "00008100 T main"},
      {"00008234", 15, "00008100 T main"},
      {"00009abc", 15, "00009000 T tail"},
      {"00007fff", -EINTR, ""},
      {"0000a001", -ESRCH, ""},
  };
  // A hit is the last line whose address is not above the one asked for: 00008234 falls between
  // 00008100 and 00009000, giving main. The result 15 is that line's length.
  for (const auto& c : cases) {
    // The buffer is shared by the cases; uncleared, a failing lookup would show the previous hit.
    line[0] = '\0';
    EXPECT_EQ(appmap_lookup_symbol(c.address, line, sizeof line), c.rc) << c.address;
    EXPECT_STREQ(line, c.line) << c.address;
  }
  EXPECT_EQ(appmap_lookup_symbol("00008100", line, 6), 5);  // cut to the buffer
  EXPECT_STREQ(line, "00008");
}

}  // namespace
