// The message store on the emulated board's flash stores, sized by dev/nand1.kb and
// dev/nand2.kb so the full rules are reached to the kilobyte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "platform/boardfs.h"
#include "platform/gpio.h"
#include "platform/hooks.h"
#include "platform/seam.h"
#include "tests/common/board_root.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_store.h"
#include "voicemail/vm_store_layout.h"
#include "voicemail/voicemail.h"

namespace {

// Each file holds the free kilobytes its store will report. A failed ASSERT leaves just this
// helper, not the calling test.
void size_stores(uint32_t f0, uint32_t f1) {
  ASSERT_TRUE(board_host_write_file("dev/nand1.kb", std::to_string(f0)));
  ASSERT_TRUE(board_host_write_file("dev/nand2.kb", std::to_string(f1)));
}

bool exists(const char* path) {
  struct stat st {};
  return bfs_stat(path, &st) == 0;
}

// A missing file and an empty one both come back as an empty vector, so callers that care must
// check the size or use exists().
std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> out;
  int fd = bfs_open(path, O_RDONLY);
  if (fd < 0) return out;
  uint8_t b[512];
  ssize_t n;
  while ((n = bfs_read(fd, b, sizeof b)) > 0) out.insert(out.end(), b, b + n);
  bfs_close(fd);
  return out;
}

void put_file(const char* path, const std::string& text) {
  int fd = bfs_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(bfs_write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  bfs_close(fd);
}

// An order payload: kind, number (big-endian), then elements.
std::vector<uint8_t> order(uint16_t number, std::vector<uint8_t> elements) {
  // Number 12 becomes the bytes 1, 0, 12; the parser expects the first element right behind these
  // three.
  std::vector<uint8_t> p = {1, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  p.insert(p.end(), elements.begin(), elements.end());
  return p;
}

// Tests here use different channels, so all of them are reset, and the lamp flag is cleared
// because it is global and would carry over from the previous test.
class VmStore : public ::testing::Test {
 protected:
  void SetUp() override {
    gpio_open();
    for (uint8_t c = 0; c < kVoiceChannels; ++c) vm_channel_init(c);
    g_oFullLedOn = 0;
  }
};

// The rows sit on the limits. A store is nearly full at 2048 KB or less, and the whole is full
// when neither store has more than 2064 KB. Thus 2049/2049 is full with no store nearly full,
// while 2048/3000 is not full although store 0 is nearly so.
TEST_F(VmStore, FullRulesOverBothStores) {
  struct Case {
    uint32_t f0, f1;
    bool full;
    int nearly0, nearly1;
    int refused;
    uint8_t code;      // 9: left as it was
    int created_on;    // -1: creation fails
    uint32_t mbytes;
  } const cases[] = {
      {2064, 2064, true, 0, 0, 1, 3, 0, 2},
      {2065, 0, false, 0, 1, 0, 2, 0, 1},
      {0, 2065, false, 1, 0, 0, 1, 1, 1},
      {3000, 3000, false, 0, 0, 0, 9, 0, 3},
      {2048, 3000, false, 1, 0, 0, 1, 1, 2},
      {2049, 2049, true, 0, 0, 1, 3, 0, 1},
      {261, 0, true, 1, 1, 1, 3, 0, 0},
      {260, 260, true, 1, 1, 1, 3, -1, 0},
      {1500, 1500, true, 1, 1, 1, 3, 0, 1},
      {1032, 1032, true, 1, 1, 1, 3, 0, 0},
      {1033, 1032, true, 1, 1, 1, 3, 0, 1},
  };
  VoiceChannel& ch = g_voice_channels[2];
  // The megabyte figures fit taking 2064 KB off the sum and dividing by 1024, where a small
  // positive rest still reads 1: 1033 + 1032 = 2065 gives 1, 1032 + 1032 = 2064 gives 0.
  for (const auto& c : cases) {
    std::string name = std::to_string(c.f0) + "/" + std::to_string(c.f1);
    size_stores(c.f0, c.f1);
    EXPECT_EQ(vm_drive_free_kbytes(0), c.f0) << name;
    EXPECT_EQ(vm_drive_free_kbytes(1), c.f1) << name;
    EXPECT_EQ(vm_store_full(c.f0, c.f1), c.full) << name;
    EXPECT_EQ(vm_drive_nearly_full(0), c.nearly0) << name;
    EXPECT_EQ(vm_drive_nearly_full(1), c.nearly1) << name;
    EXPECT_EQ(vm_free_mbytes(c.f0, c.f1), c.mbytes) << name;
    // 9 is none of the codes in the table that the check writes, so finding it afterwards proves
    // the output was left alone. The codes are 1 for store 0 nearly full, 2 for store 1, and 3 for
    // full.
    uint8_t code = 9;
    // The lamp starts lit in each row, so a 0 afterwards can come from nothing but the admission
    // itself.
    g_oFullLedOn = 1;
    EXPECT_EQ(vm_check_space_for_record(2, &code), c.refused) << name;
    EXPECT_EQ(code, c.code) << name;
    EXPECT_EQ(g_oFullLedOn.load(), c.refused ? 1 : 0) << name << ": an admission switches the lamp off";
    ch.number = 77;
    // Creation is looser than the admission check: 1500/1500 is refused above yet still gets a
    // file on store 0. Store 1 is taken when store 0 is nearly full and store 1 is not, and
    // creation fails with 260 KB on both, whereas 261 KB on store 0 is enough.
    EXPECT_EQ(vm_create_user_message(2), c.created_on >= 0 ? 1 : 0) << name;
    const char* on[2] = {"/mnt/nand1/msg/77.usr", "/mnt/nand2/77.usr"};
    for (int s = 0; s < 2; ++s) EXPECT_EQ(exists(on[s]), c.created_on == s) << name << " store " << s;
    if (c.created_on >= 0) {
      EXPECT_EQ(ch.store, c.created_on) << name;
      EXPECT_STREQ(ch.path, on[c.created_on]);
    }
    // Without this the file of one row would still be there for the next, and the check that the
    // other store has no copy would fail.
    vm_delete_message_files(1, 0, 77);
  }
}

TEST_F(VmStore, FullLampFollowsTheChecksAndTheLedServiceHook) {
  vm_install_hooks();
  size_stores(3000, 100);
  g_platform_vm_ops.get().vm_check_full_led();
  EXPECT_EQ(g_oFullLedOn.load(), 0);
  EXPECT_EQ(root_value_within("dev/devgpio.state", "led_full", "0"), "0");
  // 2064 is the highest value that still counts as full; the lamp goes on because store 1 is below
  // it too.
  size_stores(2064, 100);
  g_platform_vm_ops.get().vm_check_full_led();
  EXPECT_EQ(g_oFullLedOn.load(), 1);
  EXPECT_EQ(root_value_within("dev/devgpio.state", "led_full", "1"), "1");
  EXPECT_EQ(vm_check_full_notify(0), 1);
  // One kilobyte more on store 1 is enough to end the full state, even with store 0 unchanged.
  size_stores(2064, 2065);
  EXPECT_EQ(vm_check_full_notify(0), 0);
  vm_clear_full_indicator();
  EXPECT_EQ(g_oFullLedOn.load(), 0);
  EXPECT_EQ(root_value_within("dev/devgpio.state", "led_full", "0"), "0");
  testing::internal::CaptureStdout();
  vm_print_free_memory();  // console output is dropped before the console ports exist
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(vm_free_mbytes(2064, 0), 0u);
  EXPECT_EQ(vm_free_mbytes(2065, 0), 1u);
}

TEST_F(VmStore, HeaderFromTheChannelAndItsUpdates) {
  size_stores(5000, 5000);
  VoiceChannel& ch = g_voice_channels[1];
  ch.number = 12;
  // callee 345 dialling 2,0,1,0,*,#; caller 7 dialling 9; a CLI; date, time and flag.
  std::vector<uint8_t> info = {1, 6, 0x01, 0x59, 0x20, 0x10, 0xBC, 0x00, 2, 6, 0x00, 0x07, 0x90, 0x00, 0x00, 0x00,
                               3, 5, 'A', 'l', 'i', 'c', 'e', 11, 4, 24, 12, 9, 3, 12, 3, 13, 45, 59, 16, 1, 0x5A};
  std::vector<uint8_t> o = order(12, info);
  // Parsing fills the channel's fields and creation then writes the header from them, so this
  // order matters. The callee bytes 0x01 0x59 are the binary number 345, not decimal digits.
  vm_parse_message_info(1, o.data(), static_cast<uint16_t>(o.size()));
  ASSERT_EQ(vm_create_user_message(1), 1);
  std::vector<uint8_t> h = read_file("/mnt/nand1/msg/12.usr");
  ASSERT_EQ(h.size(), kUserMessageHeader);
  // The expected header is built by hand from fixed offsets, so a shifted or resized field shows
  // up even if writer and reader changed together.
  std::vector<uint8_t> golden(kUserMessageHeader, 0);
  std::memcpy(&golden[0], "345", 3);
  const uint8_t callee_dial[4] = {0x00, 0xBC, 0x10, 0x20};  // 0x2010BC00 little-endian
  std::memcpy(&golden[6], callee_dial, 4);
  std::memcpy(&golden[10], "7", 1);
  // The caller's dial word 0x90000000 is stored little-endian at offset 16, which puts its one
  // nonzero byte last.
  golden[16 + 3] = 0x90;
  std::memcpy(&golden[20], "Alice", 5);
  // A message without a preamble carries the text "empty" in this field rather than zeros.
  std::memcpy(&golden[44], "empty", 5);
  std::fill(golden.begin() + 84, golden.begin() + 124, 0xFF);
  const uint8_t tail[8] = {24, 12, 9, 3, 13, 45, 59, 0x5A};
  std::memcpy(&golden[124], tail, 8);
  EXPECT_EQ(h, golden);
  char text[9];
  // Digits are read from the high nibble down and zero nibbles are skipped: 0x2010BC00 gives 2, 1,
  // B as *, and C as #.
  dial_digits_to_string(ch.callee_dial, text);
  EXPECT_STREQ(text, "21*#");

  // The preamble reference goes to offset 44 only.
  std::memset(ch.preamble_path, 0, sizeof ch.preamble_path);
  std::strcpy(ch.preamble_path, "/mnt/nand1/msg/12.pre");
  vm_write_preamble_ref(1);
  h = read_file("/mnt/nand1/msg/12.usr");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[44])), "/mnt/nand1/msg/12.pre");
  EXPECT_STREQ(ch.path, "/mnt/nand1/msg/12.usr");

  // The update rewrites numbers, CLI, date and time; preamble, filler and flag stay.
  VoiceChannel& other = g_voice_channels[4];
  // The update finds its message by info_number, not by number, so channel 4 can rewrite the
  // header that channel 1 created.
  other.info_number = 12;
  std::vector<uint8_t> upd = order(12, {1, 6, 0, 9, 0, 0, 0, 0, 3, 3, 'B', 'o', 'b', 11, 4, 1, 2, 3, 4, 12, 3, 5, 6,
                                        7, 16, 1, 0x11});
  vm_parse_message_info(4, upd.data(), static_cast<uint16_t>(upd.size()));
  EXPECT_EQ(vm_update_message_header(4), 1);
  h = read_file("/mnt/nand1/msg/12.usr");
  // Both new texts are shorter than the old ones, so these reads also prove that the old rest is
  // cleared; otherwise they would give "945" and "Bobce".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[0])), "9");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[20])), "Bob");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[44])), "/mnt/nand1/msg/12.pre");
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 84, h.begin() + 124), std::vector<uint8_t>(40, 0xFF));
  // The order carries flag 0x11, but the last byte must remain the 0x5A written at creation.
  const uint8_t date[8] = {1, 2, 3, 4, 5, 6, 7, 0x5A};
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 124, h.end()), std::vector<uint8_t>(date, date + 8));
  other.info_number = 13;
  EXPECT_EQ(vm_update_message_header(4), 0) << "no such message";
}

// A header that cannot be written leaves no partial message behind.
ssize_t g_writes_left = 0;
// Lets g_writes_left writes through to the real call and fails the later ones as a full disk
// would.
ssize_t failing_write(int fd, const void* buf, size_t len) {
  if (g_writes_left-- <= 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, buf, len);
}

TEST_F(VmStore, HeaderWriteFailureRemovesTheMessage) {
  size_stores(5000, 5000);
  g_voice_channels[0].number = 5;
  // The operations table is global, so it is saved here and put back before the checks; a table
  // left in place would make writes fail in later tests.
  BoardOps saved = board();
  board_ops_mutable().write = failing_write;
  g_writes_left = 0;  // the header's one write fails
  EXPECT_EQ(vm_create_user_message(0), 0);
  board_ops_mutable() = saved;
  EXPECT_FALSE(exists("/mnt/nand1/msg/5.usr"));
  // The temporary name is checked as well, since a leftover there would take up space without
  // being a message.
  EXPECT_FALSE(exists("/mnt/nand1/msg/5.usr.part"));
}

TEST_F(VmStore, LookupsAndDeletionsOnBothStores) {
  size_stores(5000, 5000);
  for (const char* p : {"/mnt/nand1/msg/3.usr", "/mnt/nand2/3.usr", "/mnt/nand1/msg/3.pre", "/mnt/nand2/3.pre",
                        "/mnt/nand1/msg/2_7.sys", "/mnt/nand2/2_7.sys", "/mnt/nand2/1_hello.sys",
                        "/mnt/nand1/msg/4.pre", "/mnt/nand2/4.pre"})
    put_file(p, "x");
  // A number on both stores is found on store 0 first.
  g_voice_channels[0].number = 3;
  std::strcpy(g_voice_channels[0].preamble_path, "P");
  // The lookup goes by the channel's number. Store 1's copy must keep its single 'x', which shows
  // that the write stopped at the first match.
  vm_write_preamble_ref(0);
  EXPECT_STREQ(g_voice_channels[0].path, "/mnt/nand1/msg/3.usr");
  EXPECT_EQ(read_file("/mnt/nand2/3.usr"), std::vector<uint8_t>{'x'});

  EXPECT_EQ(vm_remove_file("/mnt/nand1/msg/none.usr"), 0);
  // For kind 0 the type and number form the name, here 2_7.sys, and the copies on both stores go.
  vm_delete_message_files(0, 2, 7);
  EXPECT_FALSE(exists("/mnt/nand1/msg/2_7.sys"));
  EXPECT_FALSE(exists("/mnt/nand2/2_7.sys"));
  EXPECT_TRUE(exists("/mnt/nand1/msg/3.usr"));
  vm_delete_message_files(17, 0, 3);  // a prompt: nothing
  EXPECT_TRUE(exists("/mnt/nand1/msg/3.usr"));
  // Kind 1 removes the message together with its preamble, on both stores.
  vm_delete_message_files(1, 0, 3);
  for (const char* p : {"/mnt/nand1/msg/3.usr", "/mnt/nand2/3.usr", "/mnt/nand1/msg/3.pre", "/mnt/nand2/3.pre"})
    EXPECT_FALSE(exists(p)) << p;
  vm_delete_preamble(4);
  EXPECT_FALSE(exists("/mnt/nand1/msg/4.pre"));
  EXPECT_FALSE(exists("/mnt/nand2/4.pre"));
  // This greeting exists on store 1 alone, so the deletion has to look beyond store 0; the second
  // call returns 0 because nothing is left to remove.
  EXPECT_EQ(vm_delete_greeting_by_name(1, "hello"), 1);
  EXPECT_FALSE(exists("/mnt/nand2/1_hello.sys"));
  EXPECT_EQ(vm_delete_greeting_by_name(1, "hello"), 0);
  // A store directory that cannot be opened counts as 0 KB free.
  EXPECT_EQ(vm_free_kbytes("/mnt/nand3"), 0u);
}

// Only the message's own preamble, ended within the field, counts; the one reader of
// the orders, the mailer and the backup.
TEST(VmStoreText, PreamblePathOfAHeader) {
  // The path is 20 characters long, so 20 more fill the 40-byte field completely. A reader that
  // trusted a terminator would run past its end.
  std::string damaged = "/mnt/nand1/msg/7.pre" + std::string(20, 'x');  // no NUL in 40 bytes
  struct Case {
    std::string field;
    uint16_t number;
    const char* path;
  } const cases[] = {
      {"/mnt/nand1/msg/7.pre", 7, "/mnt/nand1/msg/7.pre"},
      {"/mnt/nand2/2000.pre", 2000, "/mnt/nand2/2000.pre"},
      {"empty", 7, "empty"},
      {"", 7, "empty"},
      {"/mnt/nand1/msg/8.pre", 7, "empty"},
      {"/mnt/nand1/msg/7.usr", 7, "empty"},
      {"/home/config1", 7, "empty"},
      {"/mnt/nand2/../nand1/msg/7.pre", 7, "empty"},
      {"/mnt/nand1/msg/0.pre", 0, "empty"},
      {damaged, 7, "empty"},
  };
  for (const Case& c : cases) {
    uint8_t field[kUmhPreambleSize];
    // Clearing first gives the shorter texts their terminating NUL; the damaged one fills the
    // field and gets none.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, c.field.data(), std::min(c.field.size(), sizeof field));
    char out[kStorePath];
    // A path counts just when it is the exact name for this number on one of the stores. A path
    // through ".." is refused even though it leads to the right file, and number 0 is refused even
    // with a matching name.
    EXPECT_EQ(vm_preamble_of_header(field, c.number, out), std::strcmp(c.path, "empty") != 0 ? 1 : 0) << c.field;
    EXPECT_STREQ(out, c.path) << c.field;
  }
}

TEST(VmStoreText, DigitsToText) {
  struct Case {
    uint16_t value;
    const char* text;
  } const numbers[] = {{0, "kept"}, {1, "1"}, {65533, "65533"}, {65534, "kept"}, {65535, "kept"}};
  for (const auto& c : numbers) {
    // The initial text shows whether the function wrote at all: 0, 65534 and 65535 leave it as it
    // is, and 65533 is the largest number converted.
    char out[8] = "kept";
    u16_to_decimal_string(c.value, out);
    EXPECT_STREQ(out, c.text) << c.value;
  }
  struct Dial {
    uint32_t value;
    const char* text;
  } const dials[] = {{0x2010BC00, "21*#"}, {0, ""}, {0x23456789, "23456789"}, {0xAAAAAAAA, "00000000"},
                     {0xDEF0D0E0, ""}};
  for (const auto& c : dials) {
    // Eight nibbles give at most eight characters, plus the NUL. Nibble A stands for the digit 0,
    // because a zero nibble means no digit; D, E and F produce nothing either.
    char out[9];
    dial_digits_to_string(c.value, out);
    EXPECT_STREQ(out, c.text) << std::hex << c.value;
  }
}

TEST_F(VmStore, MessageInfoAndFileReference) {
  VoiceChannel& ch = g_voice_channels[3];
  std::string thirty(30, 'c');
  std::vector<uint8_t> cli = {3, 30};
  cli.insert(cli.end(), thirty.begin(), thirty.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> elements;
    const char* cli;
    const char* callee;
    uint8_t day;
  } const cases[] = {
      {"30 characters keep their first 23", cli, "ccccccccccccccccccccccc", "", 0},
      {"the CLI ends at its first NUL", {3, 4, 'a', 0, 'b', 'c'}, "a", "", 0},
      {"an element shorter than its reader is absent", {1, 5, 0, 9, 0, 0, 0, 11, 3, 1, 2, 3}, "", "", 0},
      {"a complete callee and date", {1, 6, 0, 9, 0, 0, 0, 0, 11, 4, 7, 8, 9, 1}, "", "9", 7},
      {"an element running past the payload", {11, 9, 1, 2, 3, 4}, "", "", 0},
  };
  for (const auto& c : cases) {
    // Without a reset, a field that this case expects to be absent would still show the value
    // parsed in the previous one.
    vm_channel_init(3);
    std::vector<uint8_t> o = order(1, c.elements);
    vm_parse_message_info(3, o.data(), static_cast<uint16_t>(o.size()));
    // The CLI field has 24 bytes in the header, so 23 characters and a NUL are the most it can
    // hold.
    EXPECT_STREQ(ch.cli, c.cli) << c.name;
    EXPECT_STREQ(ch.callee_number, c.callee) << c.name;
    EXPECT_EQ(ch.day, c.day) << c.name;
  }
  // Under 3 bytes there is no message information at all.
  vm_channel_init(3);
  const uint8_t two[2] = {1, 0};
  vm_parse_message_info(3, two, 2);
  EXPECT_STREQ(ch.cli, "");

  // Starting both at 9 proves that the parser sets its outputs even when the order is too short to
  // supply them.
  uint8_t kind = 9, type = 9;
  const uint8_t greeting[] = {0, 0x01, 0x02, 3};
  // The number is big-endian: bytes 1 and 2 are 0x01 and 0x02, giving 0x0102, or 258.
  EXPECT_EQ(vm_parse_file_ref(greeting, 4, &kind, &type), 0x0102);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(type, 3);
  const uint8_t user[] = {1, 0, 5, 3};
  EXPECT_EQ(vm_parse_file_ref(user, 4, &kind, &type), 5);
  EXPECT_EQ(type, 0) << "a user message has no type";
  // With two bytes, half of the number is present; it reads 0 rather than being built from the one
  // byte that came.
  EXPECT_EQ(vm_parse_file_ref(greeting, 2, &kind, &type), 0) << "a number the order lacks reads 0";
  EXPECT_EQ(type, 0);
  EXPECT_EQ(vm_parse_file_ref(greeting, 0, &kind, &type), 0);
  EXPECT_EQ(kind, 0);
}

}  // namespace
