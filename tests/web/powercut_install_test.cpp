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
#include "web/web.h"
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

// A firmware download's installation and the reset of its keys, cut at each write and
// sync, and the next start settling what it finds, itself cut once at each of its own:
// the board starts the old image with the keys as they were or the new one with
// "UPGRADE" "NO", and the mark is gone once a start has run whole.
TEST(InstallCut, OldImageWithItsKeysOrNewImageWithUpgradeNo) {
  const Bytes old_image = pattern(20000, 4), image = pattern(40000, 5);
  Rom r;
  Entry app;
  app.type = 5;
  app.data = image;
  r.entries = {app};
  const Bytes built = r.build();
  const std::map<std::string, std::string> pending = {
      {"UPGRADE", "YES"}, {"UPGR_METHOD", "TFTP"}, {"UPGR_MODE", "FIXED"}, {"UPGR_SERV", "10.1.2.3"},
      {"UPGR_FILENAME", "47K"}};
  auto lay_out = [&] {
    ASSERT_EQ(ConfigClearAll(), 0);
    for (const auto& [k, v] : pending) ASSERT_EQ(ConfigSetParam(k.c_str(), v.c_str()), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    ASSERT_TRUE(put("/etc/autoload", kRomSlot1));
    ASSERT_TRUE(put(kRomSlot1, old_image));
    bfs_remove(kRomSlot2);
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
  ASSERT_EQ(upgrade_keys(), (std::map<std::string, std::string>{{"UPGRADE", "NO"}}));
  ASSERT_NE(bfs_access(kFwInstallMark, F_OK), 0);
  for (Keep keep : {Keep::kNothing, Keep::kAll, Keep::kTorn}) {
    for (size_t n = 1; n <= ops + 1; ++n) {
      for (size_t m = 1;; ++m) {
        SCOPED_TRACE("keep " + std::to_string(int(keep)) + ", cut at " + std::to_string(n) + " of " +
                     std::to_string(ops) + ", start cut at " + std::to_string(m));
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
        Bytes autoload = get("/etc/autoload");
        ASSERT_TRUE(autoload == kRomSlot1 || autoload == kRomSlot2) << "autoload holds \"" << autoload << "\"";
        if (autoload == kRomSlot2) {
          EXPECT_TRUE(get(kRomSlot2) == image) << "the new image is cut";
          EXPECT_EQ(upgrade_keys(), (std::map<std::string, std::string>{{"UPGRADE", "NO"}}));
        } else {
          EXPECT_TRUE(n <= ops) << "the installation had returned";
          EXPECT_EQ(upgrade_keys(), pending);
        }
        EXPECT_NE(bfs_access(kFwInstallMark, F_OK), 0) << "the mark outlived a whole start";
        EXPECT_NE(bfs_access((std::string(kFwInstallMark) + ".part").c_str(), F_OK), 0);
        if (!start_cut || HasFailure()) break;
      }
    }
  }
}

}  // namespace
