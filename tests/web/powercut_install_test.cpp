// A firmware installation cut by a power failure at each of its writes and syncs and
// once after it returns: the board starts the old image or the new one, whole, and
// "/etc/autoload" is never empty or cut.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/boardfs.h"
#include "platform/config.h"
#include "tests/common/powercut.h"
#include "tests/web/rom_builder.h"
#include "web/web_fw.h"
#include "web/web_opt.h"
#include "web/web_pages.h"
#include "web/web_rom.h"
#include "web/web_rom_opt.h"

namespace {

using rombuild::Bytes;
using rombuild::Entry;
using rombuild::Rom;
using rombuild::get;
using rombuild::put;
using Keep = PowerCut::Keep;

constexpr const char* kUpload = "/home/http/up.rom";

Bytes pattern(size_t n, int seed) {
  Bytes b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 11 + static_cast<size_t>(seed) * 17 + i / 253) & 0xFF);
  return b;
}

TEST(InstallCut, OldImageOrNewImageWhole) {
  const Bytes old_image = pattern(30000, 1), image = pattern(70000, 2), conf = pattern(9000, 3);
  Rom r;
  Entry file;
  file.type = 6;
  file.name = "conf.txt";
  file.data = conf;
  Entry app;
  app.type = 5;
  app.data = image;
  app.gz = true;
  r.entries = {file, app};
  const Bytes built = r.build();
  auto lay_out = [&] {
    ASSERT_TRUE(put("/etc/conf.txt", "old conf"));
    ASSERT_TRUE(put("/etc/autoload", kRomSlot1));
    ASSERT_TRUE(put(kRomSlot1, old_image));
    ASSERT_TRUE(put(kRomSlot2, "an image older still"));
    ASSERT_TRUE(put(kUpload, built));
  };
  size_t ops;
  {
    lay_out();
    PowerCut dry;
    ASSERT_EQ(DeMergeFile("/home/http", kUpload, 1), 1);
    ops = dry.ops().size();
  }
  ASSERT_EQ(get("/etc/autoload"), kRomSlot2);
  ASSERT_GT(ops, 4u);
  for (Keep keep : {Keep::kNothing, Keep::kAll, Keep::kTorn}) {
    for (size_t n = 1; n <= ops + 1; ++n) {
      SCOPED_TRACE("keep " + std::to_string(int(keep)) + ", cut at " + std::to_string(n) + " of " +
                   std::to_string(ops));
      lay_out();
      {
        PowerCut cut;
        if (n <= ops) cut.cut_at(n, keep);
        DeMergeFile("/home/http", kUpload, 1);
        if (n > ops) cut.cut_now(keep);
        ASSERT_TRUE(cut.off());
        cut.power_on();
      }
      Bytes autoload = get("/etc/autoload");
      if (n > ops) {
        EXPECT_EQ(autoload, kRomSlot2) << "the installation had returned";
        EXPECT_EQ(get("/etc/conf.txt"), conf);
      }
      ASSERT_TRUE(autoload == kRomSlot1 || autoload == kRomSlot2) << "autoload holds \"" << autoload << "\"";
      if (autoload == kRomSlot2)
        EXPECT_TRUE(get(kRomSlot2) == image) << "the new image is cut";
      else
        EXPECT_TRUE(get(kRomSlot1) == old_image) << "the running image was touched";
      Bytes c = get("/etc/conf.txt");
      EXPECT_TRUE(c == "old conf" || c == conf) << c.size() << " bytes";
    }
  }
}

// The download's keys as the store holds them.
std::map<std::string, std::string> upgrade_keys() {
  std::map<std::string, std::string> keys;
  for (const char* k : {"UPGRADE", "UPGR_METHOD", "UPGR_MODE", "UPGR_SERV", "UPGR_FILENAME"}) {
    char v[64] = {};
    if (ConfigGetParam(k, v, sizeof v) == kConfigOk) keys[k] = v;
  }
  return keys;
}

const std::map<std::string, std::string> kPending = {{"UPGRADE", "YES"},
                                                     {"UPGR_METHOD", "TFTP"},
                                                     {"UPGR_MODE", "FIXED"},
                                                     {"UPGR_SERV", "10.1.2.3"},
                                                     {"UPGR_FILENAME", "47K"}};
const std::map<std::string, std::string> kReset = {{"UPGRADE", "NO"}};

void pend_upgrade() {
  ASSERT_EQ(ConfigClearAll(), 0);
  for (const auto& [k, v] : kPending) ASSERT_EQ(ConfigSetParam(k.c_str(), v.c_str()), 0);
  ASSERT_EQ(ConfigCommit(), 0);
}

// A firmware download's installation and the reset of its keys, cut at each write and
// sync, and the next start settling what it finds, itself cut once at each of its own.
// The run started from slot 1. Either "/etc/autoload" still names it, or an earlier
// installation of this run had named slot 2 already. Afterwards the board starts a
// whole image: slot 1 with the keys as they were, or slot 2 with "UPGRADE" "NO" once
// the download has installed it. The mark is gone once a start has run whole.
TEST(InstallCut, OldImageWithItsKeysOrNewImageWithUpgradeNo) {
  const Bytes old_image = pattern(20000, 4), earlier = pattern(15000, 6), image = pattern(40000, 5);
  Rom r;
  Entry app;
  app.type = 5;
  app.data = image;
  r.entries = {app};
  const Bytes built = r.build();
  for (bool switched : {false, true}) {
    auto lay_out = [&] {
      pend_upgrade();
      ASSERT_TRUE(put("/etc/autoload", kRomSlot1));
      ASSERT_TRUE(put(kRomSlot1, old_image));
      bfs_remove(kRomSlot2);
      ASSERT_EQ(rom_running_slot(), 1);  // read once, at the first need of the run
      if (switched) {
        ASSERT_TRUE(put("/etc/autoload", kRomSlot2));
        ASSERT_TRUE(put(kRomSlot2, earlier));
      }
      ASSERT_TRUE(put(kUpload, built));
      g_szDownloadPath.set(DownloadPathText::of(kUpload));
    };
    size_t ops;
    {
      lay_out();
      PowerCut dry;
      ASSERT_EQ(fw_install_image(), 1);
      ops = dry.ops().size();
    }
    ASSERT_EQ(get("/etc/autoload"), kRomSlot2);
    ASSERT_EQ(upgrade_keys(), kReset);
    ASSERT_NE(bfs_access(kFwInstallMark, F_OK), 0);
    for (Keep keep : {Keep::kNothing, Keep::kAll, Keep::kTorn}) {
      for (size_t n = 1; n <= ops + 1; ++n) {
        for (size_t m = 1;; ++m) {
          SCOPED_TRACE(std::string(switched ? "switched" : "fresh") + ", keep " + std::to_string(int(keep)) +
                       ", cut at " + std::to_string(n) + " of " + std::to_string(ops) + ", start cut at " +
                       std::to_string(m));
          lay_out();
          {
            PowerCut cut;
            if (n <= ops) cut.cut_at(n, keep);
            fw_install_image();
            if (n > ops) cut.cut_now(keep);
            cut.power_on();
          }
          // The first start is cut at its m-th write or sync, unless it has fewer.
          bool start_cut;
          {
            PowerCut cut;
            cut.cut_at(m, keep);
            ASSERT_EQ(ConfigInit(), 0);
            fw_install_settle();
            start_cut = cut.off();
            cut.power_on();
          }
          ASSERT_EQ(ConfigInit(), 0);
          fw_install_settle();
          Bytes autoload = get("/etc/autoload"), slot2 = get(kRomSlot2);
          ASSERT_TRUE(autoload == kRomSlot1 || autoload == kRomSlot2) << "autoload holds \"" << autoload << "\"";
          if (autoload == kRomSlot1) {
            EXPECT_TRUE(get(kRomSlot1) == old_image) << "the running image was touched";
            EXPECT_TRUE(n <= ops) << "the installation had returned";
            EXPECT_EQ(upgrade_keys(), kPending);
          } else if (slot2 == image) {
            EXPECT_EQ(upgrade_keys(), kReset);
          } else {
            // Nothing of the download's image yet: the earlier installation's, whole.
            EXPECT_TRUE(switched && slot2 == earlier) << "slot 2 is cut: " << slot2.size() << " bytes";
            EXPECT_TRUE(upgrade_keys() == kPending || upgrade_keys() == kReset);
          }
          EXPECT_NE(bfs_access(kFwInstallMark, F_OK), 0) << "the mark outlived a whole start";
          EXPECT_NE(bfs_access((std::string(kFwInstallMark) + kRomTempSuffix).c_str(), F_OK), 0);
          if (!start_cut || HasFailure()) break;
        }
      }
    }
  }
}

// Downloads that overlap share the mark: a TFTP download's attempts leave the download
// flag free, and an FTP download may run in between.
TEST(InstallMark, OverlappingDownloadsShareTheMarkAndTheLastEndSettlesIt) {
  pend_upgrade();
  ASSERT_TRUE(put("/etc/autoload", kRomSlot1));
  ASSERT_EQ(rom_running_slot(), 1);
  ASSERT_TRUE(fw_install_begin());  // the TFTP download
  EXPECT_EQ(get(kFwInstallMark), kRomSlot1);
  ASSERT_TRUE(fw_install_begin());  // an FTP download in between
  ASSERT_TRUE(put("/etc/autoload", kRomSlot2));  // it installs
  fw_install_end(true);
  EXPECT_EQ(upgrade_keys(), kReset);
  EXPECT_EQ(get(kFwInstallMark), kRomSlot1) << "the TFTP download still holds the mark";
  pend_upgrade();  // a new order while the TFTP download goes on
  fw_install_end(false);
  // Its own attempts failed, but the board now starts another image than the run's.
  EXPECT_EQ(upgrade_keys(), kReset);
  EXPECT_NE(bfs_access(kFwInstallMark, F_OK), 0);
}

// A mark that cannot be written refuses the installation; a mark or an "/etc/autoload"
// that cannot be read at the start keeps the keys and the mark.
TEST(InstallMark, WhatCannotBeWrittenOrReadKeepsTheBoardAsItIs) {
  pend_upgrade();
  ASSERT_TRUE(put("/etc/autoload", kRomSlot1));
  ASSERT_EQ(rom_running_slot(), 1);
  const std::string part = std::string(kFwInstallMark) + kRomTempSuffix;
  ASSERT_EQ(bfs_mkdir(part.c_str(), 0755), 0);  // the mark's temporary name is taken
  ASSERT_TRUE(put(kUpload, "a firmware file"));
  g_szDownloadPath.set(DownloadPathText::of(kUpload));
  EXPECT_EQ(fw_install_image(), 0);
  EXPECT_NE(bfs_access(kUpload, F_OK), 0) << "the refused download's file is left";
  EXPECT_EQ(get("/etc/autoload"), kRomSlot1);
  EXPECT_EQ(upgrade_keys(), kPending);
  bfs_remove(part.c_str());

  ASSERT_TRUE(put(kFwInstallMark, kRomSlot1));
  ASSERT_EQ(bfs_remove("/etc/autoload"), 0);
  fw_install_settle();
  EXPECT_EQ(upgrade_keys(), kPending);
  EXPECT_EQ(get(kFwInstallMark), kRomSlot1);
  ASSERT_TRUE(put("/etc/autoload", kRomSlot2));
  fw_install_settle();
  EXPECT_EQ(upgrade_keys(), kReset);
  EXPECT_NE(bfs_access(kFwInstallMark, F_OK), 0);
}

}  // namespace
