// Greeting and prompt uploads and packs, and web page packs, cut by a power failure at
// each of their writes and syncs and once after they return: each file is the old one
// or the new one, whole, and the greeting inventory the store reports after the start
// lists only those.
#include <functional>
#include <map>
#include <memory>

#include "tests/common/powercut.h"
#include "tests/web/rom_builder.h"
#include "tests/web/web_engine.h"
#include "voicemail/vm_store_orders.h"
#include "voicemail/voicemail.h"
#include "web/web_pack.h"
#include "web/web_voicefile.h"

namespace {

using namespace engine;
using Keep = PowerCut::Keep;

// A voice file of the run: what it holds before ("" for none) and what the run writes.
struct Target {
  std::string path;  // below the board root
  std::string old, fresh;
};

class UploadCut : public Engine {
 protected:
  // The greeting number of a "mnt/.../<type>_<n>.sys" path, or 0.
  static int greeting_of(const std::string& path, int* type) {
    size_t slash = path.rfind('/');
    unsigned t = 0, n = 0;
    if (std::sscanf(path.c_str() + slash + 1, "%u_%u.sys", &t, &n) != 2) return 0;
    *type = static_cast<int>(t);
    return static_cast<int>(n);
  }
  void lay_out(const std::vector<Target>& targets) {
    for (const Target& t : targets) {
      ::unlink(path_of(t.path).c_str());
      ::unlink(path_of(t.path + ".part").c_str());
      if (!t.old.empty()) put(t.path, t.old);
    }
  }
  void check(const std::vector<Target>& targets, bool returned) {
    for (const Target& t : targets) {
      EXPECT_FALSE(exists(t.path + ".part")) << t.path << ": a half-written file is left";
      bool there = exists(t.path);
      std::string now = there ? content(t.path) : "";
      if (returned) {
        EXPECT_EQ(now, t.fresh) << t.path << ": installed before the cut";
      } else if (there) {
        EXPECT_TRUE(now == t.old || now == t.fresh) << t.path << " holds " << now.size() << " bytes";
      } else {
        EXPECT_TRUE(t.old.empty()) << t.path << ": the old file is lost";
      }
      int type = 0, n = greeting_of(t.path, &type);
      if (n == 0) continue;
      uint8_t inv[kGreetingInventory];
      ASSERT_TRUE(vm_greeting_inventory(static_cast<unsigned>(type), inv));
      uint16_t word = static_cast<uint16_t>(inv[1 + 2 * (n / 16)] << 8 | inv[2 + 2 * (n / 16)]);
      EXPECT_EQ((word >> (n % 16)) & 1, there ? 1 : 0) << t.path << " in the inventory";
    }
  }
  // `run` with the inputs `setup` lays out, cut at every write and sync and after it.
  void cut_everywhere(const std::vector<Target>& targets, const std::function<void()>& setup,
                      const std::function<void()>& run) {
    lay_out(targets);
    setup();
    size_t ops;
    {
      PowerCut dry;
      run();
      ops = dry.ops().size();
    }
    check(targets, true);
    ASSERT_GE(ops, 2u);
    for (Keep keep : {Keep::kNothing, Keep::kAll, Keep::kTorn}) {
      for (size_t n = 1; n <= ops + 1; ++n) {
        SCOPED_TRACE("keep " + std::to_string(int(keep)) + ", cut at " + std::to_string(n) + " of " +
                     std::to_string(ops));
        lay_out(targets);
        setup();
        {
          PowerCut cut;
          if (n <= ops) cut.cut_at(n, keep);
          run();
          if (n > ops) cut.cut_now(keep);
          ASSERT_TRUE(cut.off());
          cut.power_on();
        }
        vm_remove_leftover_parts();  // the next start
        check(targets, n > ops);
      }
    }
  }
};

TEST_F(UploadCut, GreetingUploadReplacesTheOldOneWhole) {
  const std::string samples = audio(40000, 3);  // three copy pieces
  const std::vector<Target> targets = {{"mnt/nand1/msg/1_15.sys", "an older greeting", samples}};
  cut_everywhere(
      targets, [&] { put("home/http/up.wav", wav(samples)); },
      [] { RKU_IndSgMsgProcess(41, "15.wav", "/home/http/up.wav"); });
}

TEST_F(UploadCut, NewGreetingAndPromptUploads) {
  const std::string samples = audio(20000, 4);
  cut_everywhere(
      {{"mnt/nand1/msg/2_16.sys", "", samples}}, [&] { put("home/http/up.wav", wav(samples)); },
      [] { RKU_IndSgMsgProcess(42, "16.wav", "/home/http/up.wav"); });
  cut_everywhere(
      {{"mnt/nand1/ppt/3/7.ppt", "an older prompt", samples}}, [&] { put("home/http/up.wav", wav(samples)); },
      [] { RKU_IndPpMsgProcess(13, "7.wav", "/home/http/up.wav"); });
}

TEST_F(UploadCut, GreetingAndPromptPacks) {
  const std::string a = audio(30000, 5), b = audio(9000, 6);
  cut_everywhere(
      {{"mnt/nand1/msg/1_12.sys", "old twelve", a}, {"mnt/nand1/msg/1_13.sys", "", b}},
      [&] { put("home/http/s.pack", rombuild::pack({{"12.sys", a}, {"13.sys", b}})); },
      [] { _ExtractSgPack(31, "/home/http/s.pack"); });
  const std::string version = "EN01" + std::string(196, '\0');
  cut_everywhere(
      {{"mnt/nand1/ppt/2/5.ppt", "old five", a}, {"mnt/nand1/ppt/2/prompt.ver", "KR01", version}},
      [&] { put("home/http/p.pack", rombuild::pack({{"5.ppt", a}, {"prompt.ver", version, 16}})); },
      [] { _ExtractPromptPack(2, "/home/http/p.pack"); });
}

TEST_F(UploadCut, WebPagePack) {
  const std::string page = audio(12000, 7), end(200, 'z');
  cut_everywhere(
      {{"home/http/index.htm", "an older page", page}, {"home/http/zHtmlEnd.dat", "", end}},
      [&] { put("home/http/h.pack", rombuild::pack({{"index.htm", page}, {"zHtmlEnd.dat", end}})); },
      [] { _ExtractHtmlPack("/home/http/h.pack"); });
}

}  // namespace
