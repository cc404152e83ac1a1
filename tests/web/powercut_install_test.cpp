// A firmware installation cut by a power failure at each of its writes and syncs and
// once after it returns: the board starts the old image or the new one, whole, and
// "/etc/autoload" is never empty or cut.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/powercut.h"
#include "tests/web/rom_builder.h"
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

}  // namespace
