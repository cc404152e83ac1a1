// File packs: the three readers, the greeting-pack builder, and the layouts pinned by
// golden bytes of the tools' writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/web/rom_builder.h"
#include "tools/romtool_pack.h"
#include "web/web_pack.h"
#include "web/web_rom.h"

namespace {

using rombuild::Bytes;
using rombuild::Record;
using rombuild::exists;
using rombuild::get;
using rombuild::pack;
using rombuild::put;

// Fixed sizes of the two voice stores, so that the roomier one does not depend on what
// else the host's disk holds at the moment.
void store_sizes(const char* kb1, const char* kb2) {
  ASSERT_TRUE(put("dev/nand1.kb", kb1));
  ASSERT_TRUE(put("dev/nand2.kb", kb2));
}

// Turns pairs of hex digits into bytes, "0006" into 00 06. Blanks and newlines may stand between
// pairs but not inside one, since two characters are taken at a time.
Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p;) {
    if (*p == ' ' || *p == '\n') {
      ++p;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    p += 2;
  }
  return out;
}

TEST(PackLayout, MergeFileWriterGoldenBytes) {
  ASSERT_TRUE(put("/src/a.txt", "xyz"));
  static MergeFileSpec spec{};
  spec.revision = 1;
  spec.output = "/out.rom";
  spec.count = 1;
  // The entry keeps only the last part of the path as its name, as the golden bytes show.
  spec.entries[0] = MergeEntrySpec{"/src/a.txt", 6, false, {0, 0, 0, 0}, nullptr, {0, 0, 0, 0}};
  ASSERT_EQ(MakeMergeFile(spec, "/src"), 1);
  // The file header takes 32 bytes and an entry header 36: tag 4, type 2, storage 2, version 4,
  // name 20, size 4. With 3 bytes of data the length field is 36 + 3 = 39, or 0x27; the header
  // itself is not counted.
  const Bytes golden = hex(
      "4b6176726f524f4d"  // magic
      "0000 01 00 00000000 0001 0000 00000000"  // reserved, revision 1, reserved, 1 entry
      "00000027 dc2ab6be"  // data length 39, CRC-32 of the 39 bytes
      "5a455054 0006 0000 00000000"  // "ZEPT", type 6, stored, version
      "612e747874000000000000000000000000000000"  // name "a.txt" in 20 bytes
      "00000003 78797a");  // size 3, data
  EXPECT_EQ(get("/out.rom"), golden);
  EXPECT_FALSE(exists("/src/MergeTemp.dat"));
  // Reading the file back ties the writer to the reader: a type 6 entry lands in "/etc" under its
  // own name.
  EXPECT_EQ(DeMergeFile("/home/http", "/out.rom", 1), 1);
  EXPECT_EQ(get("/etc/a.txt"), "xyz");
}

TEST(PackLayout, MergeFileWriterCompressesAndRefuses) {
  ASSERT_TRUE(put("/src/app.bin", Bytes(100000, 'a')));
  ASSERT_TRUE(put("/src/drv.ko", "m"));
  static MergeFileSpec spec{};
  spec.revision = 1;
  spec.output = "/out.rom";
  spec.count = 2;
  spec.entries[0] = MergeEntrySpec{"/src/app.bin", 5, true, {0, 0, 0, 0}, nullptr, {0, 0, 0, 0}};
  spec.entries[1] = MergeEntrySpec{"/src/drv.ko", 7, false, {0, 0, 0, 0}, nullptr, {0, 0, 200, 1}};
  ASSERT_EQ(MakeMergeFile(spec, nullptr), 1);
  Bytes rom = get("/out.rom");
  // The offsets below count from 32, where the first entry begins right after the file header.
  ASSERT_GT(rom.size(), 32u + 36u);
  EXPECT_EQ(rom.substr(32 + 4, 4), hex("0005 0001"));       // type 5, gzip
  // The unpacked size sits in the last 4 bytes of the 20-byte name field (12 + 16 = 28), so a
  // compressed entry has only 16 bytes left for its name.
  EXPECT_EQ(rom.substr(32 + 28, 4), hex("000186a0"));       // 100000 bytes unpacked
  EXPECT_EQ(rom.substr(32 + 36, 2), hex("1f8b"));           // a gzip stream
  EXPECT_LT(rom.size(), 2000u);
  // The last entry is 36 bytes of header and 1 of data, so it starts 37 from the end, and its name
  // field 12 further on. The node numbers 200 and 1 fill the field's last two bytes as c8 01.
  EXPECT_EQ(rom.substr(rom.size() - 37 + 12, 20), Bytes("drv.ko") + Bytes(10, '\0') + hex("0000c801"));
  EXPECT_EQ(DeMergeFile("/home/http", "/out.rom", 1), 1);
  EXPECT_EQ(get("/home/_main_app1.rom"), Bytes(100000, 'a'));
  // The node shows up here as a file whose text gives its kind and numbers, which lets the test
  // read them back.
  EXPECT_EQ(get("/dev/drvc"), "c 200 1");
  // Bytes 28-31 cannot hold both the node numbers and the unpacked size; a missing
  // file fails the whole file and leaves no output.
  spec.entries[1].compress = true;
  EXPECT_EQ(MakeMergeFile(spec, nullptr), 0);
  spec.entries[1] = MergeEntrySpec{"/src/none", 6, false, {0, 0, 0, 0}, nullptr, {0, 0, 0, 0}};
  EXPECT_EQ(MakeMergeFile(spec, nullptr), 0);
  EXPECT_FALSE(exists("/out.rom"));
  EXPECT_FALSE(exists("/MergeTemp.dat"));
}

TEST(PackLayout, PackWriterGoldenBytes) {
  // Written out of order on purpose: the pack must list a.gif before b.htm.
  ASSERT_TRUE(put("/pages/b.htm", "hi"));
  ASSERT_TRUE(put("/pages/a.gif", "G"));
  ASSERT_TRUE(put("/pages/zHtmlEnd.dat", "v1"));
  ASSERT_EQ(romtool_write_pack(PackStyle::kHtml, "/pages", "/pages.pack"), 1);
  // A record's first number counts the 4-byte size and the name, not the data: 4 + 5 = 9 for
  // "a.gif", 4 + 12 = 16, or 0x10, for "zHtmlEnd.dat". The end record claims 200 bytes (0xc8)
  // whatever its file holds, so the 2 bytes of "v1" are followed by 198 zeros.
  const Bytes golden = hex("0003"                              // three records
                           "0009 00000001 612e676966 47"       // a.gif, "G"
                           "0009 00000002 622e68746d 6869"     // b.htm, "hi"
                           "0010 000000c8 7a48746d6c456e642e646174 7631") +  // zHtmlEnd.dat
                       Bytes(198, '\0');                       // its 200 bytes
  EXPECT_EQ(get("/pages.pack"), golden);
  // A prompt pack must end with its version record.
  EXPECT_EQ(romtool_write_pack(PackStyle::kPrompt, "/pages", "/prompt.pack"), 0);
  EXPECT_FALSE(exists("/prompt.pack"));
}

TEST(FilePack, WebPagesStopAtTheEndRecord) {
  std::vector<Record> records = {{"a.htm", "A"}, {"b.htm", "BB"}, {"zHtmlEnd.dat", Bytes(200, 'z'), 7},
                                 {"after.htm", "never"}};
  // The 10 is larger than the four records given. The reader still succeeds, because the end
  // record stops it and not the count.
  ASSERT_TRUE(put("/home/http/p.pack", pack(records, 10)));
  EXPECT_EQ(_ExtractHtmlPack("/home/http/p.pack"), 1);
  EXPECT_EQ(get("/home/http/a.htm"), "A");
  EXPECT_EQ(get("/home/http/b.htm"), "BB");
  EXPECT_EQ(get("/home/http/zHtmlEnd.dat"), Bytes(200, 'z'));
  EXPECT_FALSE(exists("/home/http/after.htm"));
  EXPECT_TRUE(exists("/home/http/p.pack")) << "left for the caller";
}

TEST(FilePack, PromptVersionIsAlways200Bytes) {
  ASSERT_TRUE(put("/mnt/nand1/ppt/2/0.ppt", "made with the set's directory"));
  Bytes version = Bytes("EN01") + Bytes(196, '\0');
  // The version record is given 16 beside its 200 bytes; the file must come out with all 200
  // regardless.
  ASSERT_TRUE(put("/home/http/pr.rom", pack({{"1.ppt", "prompt"}, {"prompt.ver", version, 16}})));
  EXPECT_EQ(_ExtractPromptPack(2, "/home/http/pr.rom"), 1);
  EXPECT_EQ(get("/mnt/nand1/ppt/2/1.ppt"), "prompt");
  EXPECT_EQ(get("/mnt/nand1/ppt/2/prompt.ver"), version);
  // Unlike the web-page reader, the prompt reader removes its pack once it is done.
  EXPECT_FALSE(exists("/home/http/pr.rom"));
}

// An empty pack counts as success in all three readers, and each still treats the pack file in its
// usual way: the web-page one stays, the other two go. A null path is a failure instead.
TEST(FilePack, CountZeroWritesNothing) {
  ASSERT_TRUE(put("/home/http/h.pack", pack({})));
  ASSERT_TRUE(put("/home/http/p.pack", pack({})));
  ASSERT_TRUE(put("/home/http/s.pack", pack({})));
  EXPECT_EQ(_ExtractHtmlPack("/home/http/h.pack"), 1);
  EXPECT_EQ(_ExtractPromptPack(1, "/home/http/p.pack"), 1);
  EXPECT_EQ(_ExtractSgPack(31, "/home/http/s.pack"), 1);
  EXPECT_TRUE(exists("/home/http/h.pack"));
  EXPECT_FALSE(exists("/home/http/p.pack"));
  EXPECT_FALSE(exists("/home/http/s.pack"));
  EXPECT_EQ(_ExtractSgPack(31, nullptr), 0);
}

TEST(FilePack, GreetingGoesToTheRoomierStore) {
  store_sizes("9000", "9000");
  ASSERT_TRUE(put("/home/http/s.pack", pack({{"12.sys", "twelve"}})));
  // The first argument picks the greeting list: 31, 32 and 33 store under the prefixes "1_", "2_"
  // and "3_", so "12.sys" becomes "2_12.sys".
  EXPECT_EQ(_ExtractSgPack(32, "/home/http/s.pack"), 1);
  EXPECT_EQ(get("/mnt/nand1/msg/2_12.sys"), "twelve") << "store 0 when both have as much";
  store_sizes("3000", "9000");
  ASSERT_TRUE(put("/home/http/s.pack", pack({{"13.sys", "thirteen"}})));
  EXPECT_EQ(_ExtractSgPack(32, "/home/http/s.pack"), 1);
  // The second store keeps greetings at its top level, while the first has them under "msg".
  EXPECT_EQ(get("/mnt/nand2/2_13.sys"), "thirteen");
  EXPECT_FALSE(exists("/mnt/nand1/msg/2_13.sys"));
}

// Names that choose paths are checked before their file is touched; a name that fails
// fails the pack, the records before it stay.
TEST(FilePack, RefusedRecordNames) {
  // The name with a zero byte needs its length of 7 spelled out, or the string would end at "a"
  // and test nothing. The 83 characters are one more than a greeting name may have.
  const std::vector<Bytes> bad = {Bytes(""), Bytes("../x.sys"), Bytes("a/b.sys"), Bytes("a\0b.sys", 7),
                                  Bytes("\x1b.sys"), Bytes(83, 'n'), Bytes(".."), Bytes("3.sys.part")};
  // Makes the first store the roomier one, so every check below can look in a single place.
  store_sizes("90000", "9000");
  for (const Bytes& name : bad) {
    SCOPED_TRACE(name);
    // The bad name stands between two good ones: the first shows that earlier records stay, the
    // last that reading stops at the failure. The pack is written anew each round because a
    // refused one is removed too.
    ASSERT_TRUE(put("/home/http/s.pack", pack({{"1.sys", "one"}, {name, "evil"}, {"2.sys", "two"}})));
    EXPECT_EQ(_ExtractSgPack(31, "/home/http/s.pack"), 0);
    EXPECT_EQ(get("/mnt/nand1/msg/1_1.sys"), "one");
    EXPECT_FALSE(exists("/mnt/nand1/msg/1_2.sys"));
    EXPECT_FALSE(exists("/mnt/x.sys"));
    EXPECT_FALSE(exists("/home/http/s.pack"));
  }
  // The limits themselves pass: 82 characters in a greeting pack, 244 in a web-page pack.
  ASSERT_TRUE(put("/home/http/s.pack", pack({{Bytes(82, 'g'), "long"}})));
  EXPECT_EQ(_ExtractSgPack(31, "/home/http/s.pack"), 1);
  EXPECT_EQ(get(("/mnt/nand1/msg/1_" + Bytes(82, 'g')).c_str()), "long");
  ASSERT_TRUE(put("/home/http/h.pack", pack({{Bytes(245, 'h'), "x"}})));
  EXPECT_EQ(_ExtractHtmlPack("/home/http/h.pack"), 0);
  ASSERT_TRUE(put("/home/http/h.pack", pack({{Bytes(244, 'h'), "x"}})));
  EXPECT_EQ(_ExtractHtmlPack("/home/http/h.pack"), 1);
}

TEST(FilePack, TruncatedRecordRemovesItsPartialFile) {
  store_sizes("90000", "9000");
  Bytes whole = pack({{"1.sys", "one"}, {"2.sys", Bytes(40000, 'x')}});
  // The second record still promises 40000 bytes but only 39990 follow, so the reader has already
  // begun its file when the data runs out.
  ASSERT_TRUE(put("/home/http/s.pack", whole.substr(0, whole.size() - 10)));
  EXPECT_EQ(_ExtractSgPack(31, "/home/http/s.pack"), 0);
  EXPECT_EQ(get("/mnt/nand1/msg/1_1.sys"), "one");
  EXPECT_FALSE(exists("/mnt/nand1/msg/1_2.sys"));
  // The count takes two bytes and this pack has one. The explicit length is needed because a plain
  // literal would be empty.
  ASSERT_TRUE(put("/home/http/s.pack", Bytes("\x00", 1)));  // not even a count
  EXPECT_EQ(_ExtractSgPack(31, "/home/http/s.pack"), 0);
}

// The results differ by cause: 0 for a name that is not accepted, in which case matters and 4 is
// no list, and 2 for a valid list without greetings.
TEST(GreetingPack, NamesAndEmptyLists) {
  EXPECT_EQ(_MakeSgDownloadPack("SGTYPE4.rom"), 0);
  EXPECT_EQ(_MakeSgDownloadPack("sgtype1.rom"), 0);
  EXPECT_EQ(_MakeSgDownloadPack("SGTYPE2.rom"), 2);
  EXPECT_FALSE(exists("/home/http/SGTYPE2.rom"));
}

TEST(GreetingPack, NeedsRoomInHomeHttp) {
  ASSERT_TRUE(put("/mnt/nand1/msg/1_1.sys", Bytes(30000, 'a')));
  // 29 KB is 29696 bytes, just short of the 30000 the one greeting takes, so the build must stop
  // with 3 and leave no file.
  ASSERT_TRUE(put("dev/home.kb", "29"));  // 29 KB: less than the greetings
  EXPECT_EQ(_MakeSgDownloadPack("SGTYPE1.rom"), 3);
  EXPECT_FALSE(exists("/home/http/SGTYPE1.rom"));
}

// A greeting on both stores goes in once, from store 0; the pack uploaded again gives
// the same files.
TEST(GreetingPack, DownloadAndUploadAgainGiveTheSameFiles) {
  ASSERT_TRUE(put("/mnt/nand1/msg/3_1.sys", "first on nand1"));
  ASSERT_TRUE(put("/mnt/nand2/3_1.sys", "first on nand2"));
  ASSERT_TRUE(put("/mnt/nand2/3_7.sys", Bytes(20000, '7')));
  ASSERT_TRUE(put("/mnt/nand1/msg/3_100.sys", "hundred"));
  ASSERT_TRUE(put("/mnt/nand1/msg/2_5.sys", "other list"));
  ASSERT_EQ(_MakeSgDownloadPack("SGTYPE3.rom"), 1);
  Bytes built = get("/home/http/SGTYPE3.rom");
  // Names lose the list prefix, and the order is by number: 7 comes before 100, where sorting as
  // text would put "100.sys" first.
  EXPECT_EQ(built, pack({{"1.sys", "first on nand1"}, {"7.sys", Bytes(20000, '7')}, {"100.sys", "hundred"}}));
  // With the originals gone from both stores, whatever is found later can only have come from the
  // pack.
  for (const char* gone : {"/mnt/nand1/msg/3_1.sys", "/mnt/nand2/3_1.sys", "/mnt/nand2/3_7.sys", "/mnt/nand1/msg/3_100.sys"})
    ASSERT_EQ(MergeFileRemove(gone), 0);
  // Now the first store has more room, so greeting 7 comes back there although it was read from
  // the second. The store is chosen at upload and not recorded in the pack.
  store_sizes("90000", "9000");
  ASSERT_TRUE(put("/home/http/up.rom", built));
  EXPECT_EQ(_ExtractSgPack(33, "/home/http/up.rom"), 1);
  EXPECT_EQ(get("/mnt/nand1/msg/3_1.sys"), "first on nand1");
  EXPECT_EQ(get("/mnt/nand1/msg/3_7.sys"), Bytes(20000, '7'));
  EXPECT_EQ(get("/mnt/nand1/msg/3_100.sys"), "hundred");
  // A greeting of another list is neither packed nor touched by the upload.
  EXPECT_EQ(get("/mnt/nand1/msg/2_5.sys"), "other list");
}

}  // namespace
