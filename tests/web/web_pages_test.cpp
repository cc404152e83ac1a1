// The web pages' pieces that a browser cannot reach one by one: the log template filled
// as text (never as a printf format), the log text of the fault log, the greeting counts
// and the greeting list at its largest, and the result pages' buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board/host.h"
#include "platform/boardfs.h"
#include "tests/common/board_root.h"
#include "web/http.h"
#include "web/web_opt.h"
#include "web/web_pages.h"

namespace {

void make_dirs() {
  for (const char* d : {"mnt", "mnt/nand1", "mnt/nand1/msg", "mnt/nand2", "home", "home/http"}) ::mkdir(d, 0755);
}

std::string fill(const char* tmpl, int count, const char* a, const char* b, const char* c, size_t size = 4096) {
  const char* const marks[3] = {a, b, c};
  std::string out(size, '\x7f');
  int n = web_fill_log_template(tmpl, count, marks, out.data(), size);
  EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
  return out.substr(0, static_cast<size_t>(n));
}

TEST(WebLogTemplate, OnlyTheCountAndThreeMarksAreFilled) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"n=%d a=%s b=%s c=%s", "n=7 a=checked b= c=X"},
      {"%d%s%s%s%d%s", "7checkedX%d%s"},  // a fifth and sixth conversion stay text
      {"%s %d %s", "%s 7 checked"},       // a mark before the count stays text
      {"100%% %d", "100% 7"},
      {"%n%x%p%5d%-s%", "%n%x%p%5d%-s%"},
      {"%%d %%s %d", "%d %s 7"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.tmpl, 7, "checked", "", "X"), c.want) << c.tmpl;
  EXPECT_EQ(fill("%d", -12, "", "", ""), "-12");
  // Cut to the buffer, always terminated.
  EXPECT_EQ(fill("abcdef %d", 1, "", "", "", 5), "abcd");
}

std::string page_file() {
  std::string text;
  board_host_read_file("out.tmp", text);
  return text;
}

std::string reset_log(int options) {
  int fd = bfs_open("/out.tmp", O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  char buffer[2048];
  Http_Reset_Log(buffer, options, fd);
  bfs_close(fd);
  return page_file();
}

const std::string kStars = std::string(60, '*') + "<BR>";

TEST(WebLogText, EntriesLastOnlyAndTheLogsLineEnds) {
  // No log: no entries, and the file dump says so.
  EXPECT_EQ(reset_log(0), "");
  EXPECT_EQ(reset_log(kLogOptFileDump), "No S/W fault log<BR>");
  // Line ends of LF CR: the CR after each LF is dropped; markup characters show as text.
  ASSERT_TRUE(board_host_write_file("fault_log.txt", "=== Fault Time : a&b\n\rPC is at <1>\n\rtail"));
  EXPECT_EQ(reset_log(0), "index(1)<BR>" + kStars + "=== Fault Time : a&amp;b\n<BR>PC is at &lt;1&gt;\n<BR>tail<BR>");
  ASSERT_TRUE(board_host_write_file("fault_log.txt",
                                    "=== Fault Time : 1\r\nPC is at 1\r\nSP-dump Start:\r\nd1\r\nSP-dump End:\r\n"
                                    "=== Fault Time : 2\r\nPC is at 2\r\nSP-dump Start:\r\nd2\r\nSP-dump End:\r\n"));
  EXPECT_EQ(reset_log(kLogOptLast), "index(2)<BR>" + kStars + "=== Fault Time : 2\r\n<BR>PC is at 2\r\n<BR>");
  std::string all = reset_log(kLogOptStack);
  EXPECT_NE(all.find("index(1)<BR>"), std::string::npos);
  EXPECT_NE(all.find("d1\r\n<BR>SP-dump End:\r\n<BR>index(2)<BR>"), std::string::npos) << all;
}

TEST(WebLogText, FileDumpOfLongLinesAcrossPieces) {
  // One line of 40 * 255 markup characters, read in pieces of 255: each piece grows to
  // 1024 bytes with its "<BR>" and is written whole.
  std::string log(40 * 255, '<'), want;
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 255; ++k) want += "&lt;";
    want += "<BR>";
  }
  log += "\nlast\n";
  want += "\n<BR>last\n<BR>";
  ASSERT_TRUE(board_host_write_file("fault_log.txt", log));
  EXPECT_EQ(reset_log(kLogOptFileDump), want);
}

void put(const char* path, size_t size) {
  int fd = bfs_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  std::string data(size, '\x7f');
  ASSERT_EQ(bfs_write(fd, data.data(), data.size()), static_cast<ssize_t>(size));
  bfs_close(fd);
}

TEST(WebGreetings, CountsAndSizesTakeTheFirstStoreThatHasAGreeting) {
  make_dirs();
  put("/mnt/nand1/msg/1_1.sys", 100);
  put("/mnt/nand2/1_1.sys", 7000);  // store 0's copy counts
  put("/mnt/nand2/1_100.sys", 50);
  put("/mnt/nand1/msg/1_101.sys", 9);  // past the list
  put("/mnt/nand1/msg/2_1.sys", 1);
  ::mkdir("mnt/nand2/1_7.sys", 0755);  // not a file
  EXPECT_EQ(vm_count_greetings(1), 2);
  EXPECT_EQ(vm_greetings_total_size(1), 150u);
  EXPECT_EQ(vm_count_greetings(2), 1);
  EXPECT_EQ(vm_count_greetings(3), 0);
  EXPECT_EQ(vm_greetings_total_size(3), 0u);
}

TEST(WebGreetings, ListPageWithEveryGreetingFitsItsBuffer) {
  make_dirs();
  for (int list = 1; list <= 3; ++list)
    for (int n = 1; n <= 100; ++n)
      put(((n % 2 ? "/mnt/nand1/msg/" : "/mnt/nand2/") + std::to_string(list) + "_" + std::to_string(n) + ".sys").c_str(), 1);
  std::string buffer(kWebGreetingListMax, '\0');
  int n = web_greeting_list_page("sg_ind_down.htm", buffer.data());
  ASSERT_GT(n, 0);
  ASSERT_LT(static_cast<size_t>(n), kWebGreetingListMax - 1);
  std::string page = buffer.substr(0, static_cast<size_t>(n));
  EXPECT_EQ(page.substr(page.size() - 15), "</body></html>\n");
  size_t boxes = 0;
  for (size_t at = 0; (at = page.find("type=\"checkbox\"", at)) != std::string::npos; ++at) ++boxes;
  EXPECT_EQ(boxes, 300u);
  EXPECT_NE(page.find("name=\"SGLIST3\" value=\"100\"><a href=\"3_100.wav\">100.wav</a>"), std::string::npos);
  EXPECT_EQ(page.find("NO SYSTEM GREETINGS"), std::string::npos);
}

TEST(WebResultPages, EachInANewBufferOfItsSize) {
  struct Case {
    int (*page)(HttpSocket*);
    int size;
    const char* text;
  } cases[] = {
      {web_page_upload_fail, 512, "<title>Upload Fail</title>"},
      {web_page_upload_fail, 512, "File Upload Fail !!"},
      {web_page_wrong_name, 1024, "Wrong File Name!!"},
      {web_page_wrong_prompt_name, 1024, " (Valid Range : 1-255) "},
      {web_page_wrong_greeting_name, 1024, " (Valid Range : 1-72) "},
      {web_page_no_space, 1024, "Not Enough Space!!"},
      {web_page_invalid_format, 1024, " (Valid File Format : G.711 u-law wave file) "},
  };
  for (const auto& c : cases) {
    HttpSocket slot{};
    slot.pucData = static_cast<uint8_t*>(std::malloc(16));  // released by the page
    slot.iBufferSize = 16;
    int n = c.page(&slot);
    ASSERT_NE(slot.pucData, nullptr);
    EXPECT_EQ(slot.iBufferSize, c.size);
    ASSERT_GT(n, 0);
    ASSERT_LT(n, c.size);
    std::string page(reinterpret_cast<char*>(slot.pucData), static_cast<size_t>(n));
    EXPECT_NE(page.find(c.text), std::string::npos) << c.text;
    EXPECT_NE(page.find("href=\"style.css\""), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
    std::free(slot.pucData);
  }
}

// The page of a greeting-pack download that could not be built names its list only for
// the pack's exact name.
TEST(WebResultPages, GreetingPackDownloadFailures) {
  struct Case {
    const char* name;
    int result;
    const char* text;
  } cases[] = {
      {"SGTYPE2.rom", 2, "TYPE 2] No System Greetings!! "},
      {"SGTYPE3.rom", 2, "TYPE 3] No System Greetings!! "},
      {"sgtype2.rom", 2, "TYPE 0] No System Greetings!! "},
      {"SGTYPE4.rom", 2, "TYPE 0] No System Greetings!! "},
      {"SGTYPE1.rom", 3, "Not Enough Space!! "},
      {"SGTYPE1.rom", 0, "File Download Fail!! "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.result));
    std::string buffer(kWebGreetingRomPage, '\x7f');
    int n = web_download_greeting_rom(c.name, buffer.data(), c.result);
    ASSERT_GT(n, 0);
    ASSERT_LT(static_cast<size_t>(n), kWebGreetingRomPage);
    std::string page = buffer.substr(0, static_cast<size_t>(n));
    EXPECT_NE(page.find(c.text), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"style.css\""), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
  }
}

}  // namespace
