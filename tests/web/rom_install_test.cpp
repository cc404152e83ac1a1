// The merged ROM installer on the test's board root through the host board: files,
// "/etc/autoload", the image slots, device nodes, scripts and the boot flash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/bootenv.h"
#include "platform/globals.h"
#include "tests/common/powercut.h"
#include "tests/web/rom_builder.h"
#include "web/web_rom.h"

namespace {

using rombuild::Bytes;
using rombuild::Entry;
using rombuild::Rom;
using rombuild::exists;
using rombuild::get;
using rombuild::put;

// Builds merged ROM files field by field with Rom::build(), passes them to DeMergeFile() and
// compares what then stands on the board root and in the flash image. A test first lays out the
// starting state with put(), such as "/etc/autoload" or the "dev/bootenv.*" settings, because the
// installer acts on what it finds there. It then fills Rom::entries, installs, and reads back
// through get(), exists() or flash(). The expected results are 1 for a completed run, 0 for a
// refused or stopped one and -2 for a revision that does not fit g_oBoardIssue. An extra file
// entry placed behind a failing one shows whether the run went on.
constexpr const char* kUpload = "/home/http/up.rom";

// The last argument 1 asks the installer to remove the upload, so a test that needs the file to
// stay calls DeMergeFile() itself with 0. A failed put() is reported but does not stop the call.
int install(const Rom& rom) {
  EXPECT_TRUE(put(kUpload, rom.build()));
  return DeMergeFile("/home/http", kUpload, 1);
}

// The name comes in as a C string, so it ends at its first NUL; build() pads it to the 20-byte
// field. A name that fills the field without a NUL has to be set on the entry afterwards.
Entry file6(const char* name, const Bytes& data) {
  Entry e;
  e.type = 6;
  e.name = name;
  e.data = data;
  return e;
}

// Leaves the name empty, for types whose target path does not come from the entry's name.
Entry typed(uint16_t type, const Bytes& data) {
  Entry e;
  e.type = type;
  e.data = data;
  return e;
}

// Bytes past the end of the flash file read as 0xFF, so a flash never written, or written only
// lower down, compares equal to an erased one.
Bytes flash(uint32_t at, size_t n) {
  Bytes all = get("dev/bootenv.flash");
  Bytes out(n, '\xFF');
  for (size_t i = 0; i < n && at + i < all.size(); ++i) out[i] = all[at + i];
  return out;
}

// A pattern of `n` bytes that differs from the erased flash and from its own shifts.
Bytes pattern(size_t n, int seed) {
  Bytes b(n, '\0');
  // i * 7 alone would repeat every 256 bytes; i / 251 breaks that. With seed 1, byte 0 is 13 and
  // byte 256 is (1792 + 13 + 1) & 0xFF = 14, so data written at a wrong offset does not compare
  // equal.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13 + i / 251) & 0xFF);
  return b;
}

// One row of the table: `rom` builds the file when the row runs, `result` is what DeMergeFile()
// must return, and `check` looks at the board root afterwards.
struct Case {
  const char* what;
  std::function<Rom()> rom;
  int result;
  std::function<void()> check;
};

// The Part's edge cases, each a built file installed on a fresh root's files.
TEST(DeMergeFile, EdgeCasesOfBuiltFiles) {
  const std::vector<Case> cases = {
      {"no entries", [] { return Rom{}; }, 1, [] {}},
      {"one byte over the length",
       [] {
         Rom r;
         r.entries = {file6("over.txt", "x")};
         // The body is a 36-byte entry header plus 1 data byte, 37 in all, while the file header
         // now says 36. The entry's last byte lies outside the stated length.
         r.length_delta = -1;
         return r;
       },
       0, [] { EXPECT_FALSE(exists("/etc/over.txt")); }},
      {"any magic",
       [] {
         Rom r;
         r.magic = "NOTAROM!";
         r.entries = {file6("magic.txt", "m")};
         return r;
       },
       1, [] { EXPECT_EQ(get("/etc/magic.txt"), "m"); }},
      {"tag other than ZEPT and type 13 passed over",
       [] {
         Rom r;
         Entry bad = file6("tag.txt", "t");
         bad.tag = "ZEPX";
         // Both entries ahead of after.txt are skipped without failing the run, so their sizes
         // still have to be stepped over correctly for the third to be found.
         r.entries = {bad, typed(13, "thirteen"), file6("after.txt", "a")};
         return r;
       },
       1,
       [] {
         EXPECT_FALSE(exists("/etc/tag.txt"));
         EXPECT_EQ(get("/etc/after.txt"), "a");
       }},
      {"type 2 stops the run",
       [] {
         Rom r;
         // Entries take effect in file order: the one ahead of type 2 stays installed although the
         // run returns 0, and the one behind it is not reached.
         r.entries = {file6("before2.txt", "b"), typed(2, "msp"), file6("after2.txt", "a")};
         return r;
       },
       0,
       [] {
         EXPECT_EQ(get("/etc/before2.txt"), "b");
         EXPECT_FALSE(exists("/etc/after2.txt"));
       }},
      {"type 3 stops the run",
       [] {
         Rom r;
         r.entries = {typed(3, "csp"), file6("after3.txt", "a")};
         return r;
       },
       0, [] { EXPECT_FALSE(exists("/etc/after3.txt")); }},
      {"short gzip stream leaves no output",
       [] {
         Rom r;
         Entry e = file6("short.txt", "only this");
         e.gz = true;
         // The stream unpacks to 9 bytes but the entry claims 100, so the mismatch shows only
         // after unpacking has begun. Neither the target nor its ".new" file may remain.
         e.unpacked = 100;
         r.entries = {e, file6("notreached.txt", "n")};
         return r;
       },
       0,
       [] {
         EXPECT_FALSE(exists("/etc/short.txt"));
         EXPECT_FALSE(exists("/etc/short.txt.new"));
         EXPECT_FALSE(exists("/etc/notreached.txt"));
       }},
      {"next entry read after the compressed entry's stored data",
       [] {
         Rom r;
         // The size field holds the length of the gzip stream, not the 70000 bytes it unpacks to.
         // Stepping on by the unpacked length would miss next.txt.
         Entry e = file6("big.txt", pattern(70000, 1));
         e.gz = true;
         r.entries = {e, file6("next.txt", "right after")};
         return r;
       },
       1,
       [] {
         EXPECT_EQ(get("/etc/big.txt"), pattern(70000, 1));
         EXPECT_EQ(get("/etc/next.txt"), "right after");
       }},
      {"types 1, 10, 11, 12 and a compressed type 6",
       [] {
         Rom r;
         Entry gz6 = file6("gz.txt", "unpacked");
         gz6.gz = true;
         r.entries = {typed(1, "boot app"), typed(10, "tar"), typed(11, "third"), typed(12, "tgz"), gz6};
         return r;
       },
       1,
       [] {
         EXPECT_EQ(get("/home/http/bootapp.rom"), "boot app");
         EXPECT_EQ(get("/execute.tar"), "tar");
         EXPECT_FALSE(exists("/home/http/thirdparty.rom"));
         EXPECT_EQ(get("/execute.tgz"), "tgz");
         EXPECT_EQ(get("/etc/gz.txt"), "unpacked");
       }},
  };
  // Rows keep Rom's default revision 1, which issue 3 accepts, so their results come from the
  // entries and not from the revision check.
  g_oBoardIssue = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(install(c.rom()), c.result);
    // Holds for the rows that fail as well as for those that succeed.
    EXPECT_FALSE(exists(kUpload)) << "the merged file is removed when asked";
    c.check();
  }
}

TEST(DeMergeFile, RevisionBeforeCrc) {
  g_oBoardIssue = 3;
  Rom r;
  r.revision = 0;
  // Both the revision and the CRC are wrong here; the result -2 and the mismatch flag show that
  // the revision is judged first.
  r.bad_crc = true;
  r.entries = {file6("rev.txt", "r")};
  EXPECT_EQ(install(r), -2);
  EXPECT_EQ(g_bRevisionMismatch.load(), 1);
  EXPECT_FALSE(exists(kUpload));
  EXPECT_FALSE(exists("/etc/rev.txt"));
  // Revision 0 fits issues 0 to 2, and the file stays when not asked to remove it.
  g_bRevisionMismatch = 0;
  g_oBoardIssue = 2;
  r.bad_crc = false;
  ASSERT_TRUE(put(kUpload, r.build()));
  EXPECT_EQ(DeMergeFile("/home/http", kUpload, 0), 1);
  EXPECT_TRUE(exists(kUpload));
  EXPECT_EQ(g_bRevisionMismatch.load(), 0);
}

TEST(DeMergeFile, NullPathAndMissingFile) {
  EXPECT_EQ(DeMergeFile("/home/http", nullptr, 1), 0);
  EXPECT_EQ(DeMergeFile("/home/http", "/home/http/none.rom", 1), 0);
}

TEST(DeMergeFile, AppImageGoesToSlot2WhenSlot1Runs) {
  ASSERT_TRUE(put("/etc/autoload", "/home/_main_app1.rom"));
  ASSERT_TRUE(put("/home/_main_app1.rom", "running"));
  Rom r;
  Entry e = typed(5, pattern(50000, 2));
  e.gz = true;
  r.entries = {e};
  EXPECT_EQ(install(r), 1);
  EXPECT_EQ(get("/home/http/_main_app2.rom"), pattern(50000, 2));
  // get() returns the whole file, so a trailing newline or leftover bytes of a longer path would
  // fail the comparison.
  EXPECT_EQ(get("/etc/autoload"), "/home/http/_main_app2.rom");  // exactly 25 bytes
  EXPECT_EQ(get("/home/_main_app1.rom"), "running");
  // The running slot is kept for the life of the process: a second image goes to the
  // same slot.
  r.entries = {typed(5, "second")};
  // "/etc/autoload" already names slot 2 by now, so choosing from that file again could overwrite
  // the slot that is running.
  EXPECT_EQ(install(r), 1);
  EXPECT_EQ(get("/home/http/_main_app2.rom"), "second");
}

// With no "/etc/autoload" to name a running slot, slot 1 is taken and the file is created.
TEST(DeMergeFile, AppImageGoesToSlot1WithoutAutoload) {
  Rom r;
  r.entries = {typed(5, "image one")};
  EXPECT_EQ(install(r), 1);
  EXPECT_EQ(get("/home/_main_app1.rom"), "image one");
  EXPECT_EQ(get("/etc/autoload"), "/home/_main_app1.rom");  // 20 bytes
}

TEST(DeMergeFile, AppImageNeedsMoreFreeSpaceThanItsSize) {
  ASSERT_TRUE(put("/etc/autoload", "/home/_main_app1.rom"));
  // 20 KB is 20480 bytes, less than the 30000-byte image, so the entry must fail before slot 2 or
  // "/etc/autoload" changes.
  ASSERT_TRUE(put("dev/home.kb", "20"));  // 20 KB for /home and /home/http together
  Rom r;
  r.entries = {typed(5, pattern(30000, 3))};
  EXPECT_EQ(install(r), 0);
  EXPECT_FALSE(exists("/home/http/_main_app2.rom"));
  EXPECT_EQ(get("/etc/autoload"), "/home/_main_app1.rom");
}

TEST(DeMergeFile, AutoloadThatCannotBeWrittenFailsTheEntry) {
  ASSERT_TRUE(put("/etc/autoload", "/home/_main_app1.rom"));
  // A non-empty directory where the new /etc/autoload is written beside the old one.
  ASSERT_TRUE(put("/etc/autoload.new/blocker", "x"));
  Rom r;
  r.entries = {typed(5, "image"), file6("after.txt", "a")};
  // The image itself may already be in its slot; the entry still counts as failed, the old
  // autoload stays in force and the run ends before after.txt.
  EXPECT_EQ(install(r), 0);
  EXPECT_EQ(get("/etc/autoload"), "/home/_main_app1.rom");
  EXPECT_FALSE(exists("/etc/after.txt"));
}

TEST(DeMergeFile, DriverGetsOnlyItsCharacterNode) {
  Rom r;
  Entry e;
  e.type = 7;
  e.name = "drv.ko";
  e.data = "module";
  // Numbers 0 and 1 stay zero, so no "drvb" node is made; numbers 2 and 3 are the major and minor
  // of the character node. The node's name is the module's without ".ko", plus "c".
  e.numbers[2] = 200;
  e.numbers[3] = 1;
  r.entries = {e};
  EXPECT_EQ(install(r), 1);
  EXPECT_EQ(get("/home/drv.ko"), "module");
  EXPECT_EQ(get("/dev/drvc"), "c 200 1");  // 200 x 256 + 1 = 51201
  EXPECT_FALSE(exists("/dev/drvb"));
}

TEST(DeMergeFile, ScriptRunsOnceInTheBoardRootAndIsRemoved) {
  Rom r;
  // The script appends, so a second run would leave two lines, and its relative path lands in the
  // board root only if that is the working directory.
  r.entries = {typed(9, "echo ran >> ran.txt\n")};
  EXPECT_EQ(install(r), 1);
  EXPECT_EQ(get("ran.txt"), "ran\n");
  EXPECT_FALSE(exists("/home/http/execute.sh"));
}

TEST(DeMergeFile, WebPagePackIsUnpackedAndRemoved) {
  Rom r;
  Entry e = typed(4, rombuild::pack({{"index.htm", "<html>"}, {"zHtmlEnd.dat", Bytes(200, 'e')}}));
  // The version text becomes part of the pack's temporary file name, QX47D0102.rom, which is why a
  // slash in it is refused elsewhere.
  e.version = "0102";
  r.entries = {e};
  EXPECT_EQ(install(r), 1);
  EXPECT_EQ(get("/home/http/index.htm"), "<html>");
  EXPECT_EQ(get("/home/http/zHtmlEnd.dat"), Bytes(200, 'e'));
  EXPECT_FALSE(exists("/home/http/QX47D0102.rom"));
}

// Names that choose paths, checked in the one walk before anything is installed.
TEST(DeMergeFile, RefusedNamesAndDamagedTablesInstallNothing) {
  // A label for the trace and one entry that must make the whole file refused.
  struct Bad {
    const char* what;
    Entry entry;
  };
  std::vector<Bad> bad;
  for (const Bytes& name : {Bytes(""), Bytes("../passwd"), Bytes("a/b"), Bytes("a\x01z"), Bytes("..")})
    bad.push_back({"type-6 name", file6(name.c_str(), "x")});
  Entry unterminated = file6("", "x");
  // Set directly on the entry, since file6() would need a terminated string; build() leaves a
  // 20-byte name without padding.
  unterminated.name = Bytes(20, 'n');  // no NUL within the field
  bad.push_back({"name without its end", unterminated});
  Entry long_gz = file6("sixteen_chars_xx", "x");  // 16 characters where bytes 28-31 are numbers
  long_gz.gz = true;
  bad.push_back({"compressed name over 15", long_gz});
  Entry node;
  node.type = 7;
  node.name = "../../x.ko";
  node.data = "m";
  bad.push_back({"type-7 name", node});
  Entry version = typed(4, rombuild::pack({}));
  version.version = "01/2";
  bad.push_back({"type-4 version with a slash", version});
  Entry past = file6("past.txt", "short");
  // Five bytes of data are claimed to be 1000, and as the last entry it has nothing behind it to
  // cover the difference.
  past.size = 1000;
  bad.push_back({"data past the end", past});

  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    Rom r;
    // The refused entry comes last, behind a valid file and a script. Installing entry by entry
    // would leave first.txt and ran.txt behind before the bad one was met.
    r.entries = {file6("first.txt", "f"), typed(9, "echo ran >> ran.txt\n"), b.entry};
    EXPECT_EQ(install(r), 0);
    EXPECT_FALSE(exists("/etc/first.txt"));
    EXPECT_FALSE(exists("ran.txt")) << "a script runs only in a file whose entry table passed";
  }
  Rom truncated;
  truncated.entries = {file6("first.txt", "f")};
  // Length and CRC still match the body, so only the walk over the entry headers can notice that
  // the second one is absent.
  truncated.count = 2;  // a second header the file does not hold
  EXPECT_EQ(install(truncated), 0);
  EXPECT_FALSE(exists("/etc/first.txt"));
}

TEST(DeMergeFile, FailedExtractionLeavesTheOldFile) {
  ASSERT_TRUE(put("/etc/keep.txt", "old"));
  ASSERT_TRUE(put("/home/http/bootapp.rom", "old app"));
  Rom r;
  Entry e = file6("keep.txt", "new but cut");
  e.gz = true;
  // The stream yields 11 bytes against a claim of 500. The old file survives only if the unpacked
  // data replaces it after the length has been checked.
  e.unpacked = 500;
  r.entries = {e};
  EXPECT_EQ(install(r), 0);
  EXPECT_EQ(get("/etc/keep.txt"), "old");
  Entry app = typed(1, "new app");
  app.gz = true;
  app.unpacked = 400;
  r.entries = {app};
  EXPECT_EQ(install(r), 0);
  EXPECT_EQ(get("/home/http/bootapp.rom"), "old app");
}

// A power cut at any write or sync of an installation leaves each replaced file and
// "/etc/autoload" either as it was or whole and new.
TEST(DeMergeFile, PowerCutLeavesFilesOldOrWhole) {
  // A dry run counts the writes and syncs, then the same installation is repeated with a cut at
  // each of them in turn, for each way of keeping unsynced data.
  const Bytes image = pattern(40000, 4);
  Rom r;
  r.entries = {file6("conf.txt", pattern(20000, 5)), typed(5, image)};
  Bytes built = r.build();
  // Puts back the old files and the upload before a run, so that the sequence of operations
  // matches the one counted. It runs before PowerCut is created, which keeps its own writes out of
  // the count.
  auto reset = [&] {
    ASSERT_TRUE(put("/etc/conf.txt", "old conf"));
    ASSERT_TRUE(put("/etc/autoload", "/home/_main_app1.rom"));
    ASSERT_TRUE(put(kUpload, built));
  };
  size_t calls;
  {
    reset();
    PowerCut dry;
    EXPECT_EQ(DeMergeFile("/home/http", kUpload, 0), 1);
    calls = dry.ops().size();
  }
  ASSERT_GT(calls, 4u);
  for (PowerCut::Keep keep : {PowerCut::Keep::kNothing, PowerCut::Keep::kTorn, PowerCut::Keep::kAll}) {
    for (size_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE("cut at " + std::to_string(n));
      reset();
      {
        PowerCut cut;
        cut.cut_at(n, keep);
        // The return value is ignored, since a cut may fall before or after the point where the
        // installation counts as done; what matters is the state after power_on().
        DeMergeFile("/home/http", kUpload, 0);
        cut.power_on();
      }
      Bytes conf = get("/etc/conf.txt");
      EXPECT_TRUE(conf == "old conf" || conf == pattern(20000, 5));
      Bytes autoload = get("/etc/autoload");
      EXPECT_TRUE(autoload == "/home/_main_app1.rom" || autoload == "/home/http/_main_app2.rom") << autoload;
      // Autoload may name slot 2 only once the image there is whole. A torn image in slot 2 is
      // acceptable while autoload still names slot 1.
      if (autoload == "/home/http/_main_app2.rom") EXPECT_EQ(get("/home/http/_main_app2.rom"), image);
    }
  }
}

// ---- Flash entries ----

TEST(DeMergeFile, BootLoaderWithEnvironmentInPlace) {
  // Taken before the installation so that the environment can be compared byte for byte
  // afterwards.
  Bytes env_before = flash(0x3F2000, 8192);
  Bytes image = pattern(70000, 6);  // more than one 64 KiB sector
  Rom r;
  r.entries = {typed(0, image)};
  EXPECT_EQ(install(r), 1);
  EXPECT_EQ(flash(0, image.size()), image);
  EXPECT_EQ(flash(0x3F0000, 0x10000).find_first_not_of('\xFF'), Bytes::npos) << "environment area untouched";
  EXPECT_EQ(flash(0x3F2000, 8192), env_before);
}

// An older layout: the environment in a 64 KiB sector at 0x3E0000, its MAC sector below,
// its backup after it.
TEST(DeMergeFile, BootLoaderMovesAnOlderEnvironment) {
  // The three old blocks lie one 64 KiB sector apart: MAC at 0x3C0000, environment at 0x3D0000,
  // backup at 0x3E0000.
  const uint32_t env = 0x3D0000;
  const uint32_t mac = env - 0x10000;
  const uint32_t backup = env + 0x10000;
  // Different seeds make the blocks distinguishable, so one copied to another's place is noticed.
  Bytes m = pattern(8192, 7), c = pattern(8192, 8), b = pattern(16384, 9);
  ASSERT_EQ(bootenv_flash_write(mac, 8192, m.data()), 8192);
  ASSERT_EQ(bootenv_flash_write(env, 8192, c.data()), 8192);
  ASSERT_EQ(bootenv_flash_write(backup, 16384, b.data()), 16384);
  ASSERT_TRUE(put("dev/bootenv.envaddr", "0x3D0000"));
  Bytes image = pattern(5000, 10);
  Rom r;
  r.entries = {typed(0, image)};
  EXPECT_EQ(install(r), 1);
  // The moved blocks sit 0x2000 (8192) bytes apart from 0x3F0000: MAC, environment, then the
  // 16384-byte backup as two halves at 0x3F4000 and 0x3F6000.
  EXPECT_EQ(flash(0x3F0000, 8192), m);
  EXPECT_EQ(flash(0x3F2000, 8192), c);
  EXPECT_EQ(flash(0x3F4000, 8192), b.substr(0, 8192));
  EXPECT_EQ(flash(0x3F6000, 8192), b.substr(8192));
  // The start of the old backup sector must read as erased once its contents have moved.
  EXPECT_EQ(flash(backup, 16), Bytes(16, '\xFF'));
  char value[256] = {};
  EXPECT_EQ(bootenv_get("bootcmd", value, -1), 0);
  EXPECT_STREQ(value, "bootmsp i");
  EXPECT_EQ(flash(0, image.size()), image);
}

TEST(DeMergeFile, FailedEnvironmentMoveWritesNoImageByte) {
  ASSERT_TRUE(put("dev/bootenv.envaddr", "0x3D0000"));
  // Address 0 is below this limit, so the image could still have been written; finding it erased
  // shows that the environment is moved first and that a failure there stops the entry.
  ASSERT_TRUE(put("dev/bootenv.writelimit", "0x3F0000"));  // the MAC block's write lands nowhere
  Rom r;
  r.entries = {typed(0, pattern(5000, 11)), file6("after.txt", "a")};
  EXPECT_EQ(install(r), 0);
  EXPECT_EQ(flash(0, 5000), Bytes(5000, '\xFF'));
  EXPECT_FALSE(exists("/etc/after.txt"));
}

TEST(DeMergeFile, KernelAt0x80000AndShortWriteFails) {
  Bytes image = pattern(3000, 12);
  Rom r;
  r.entries = {typed(8, image)};
  EXPECT_EQ(install(r), 1);
  EXPECT_EQ(flash(0x80000, image.size()), image);
  EXPECT_EQ(flash(0, 16), Bytes(16, '\xFF'));

  // 0x80100 - 0x80000 = 256, so 256 of the 3000 bytes fit. The short write must fail the entry and
  // end the run before after.txt.
  ASSERT_TRUE(put("dev/bootenv.writelimit", "0x80100"));  // a flash that takes 256 bytes
  r.entries = {typed(8, pattern(3000, 13)), file6("after.txt", "a")};
  EXPECT_EQ(install(r), 0);
  EXPECT_FALSE(exists("/etc/after.txt"));
}

}  // namespace
