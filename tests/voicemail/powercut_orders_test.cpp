// Store orders that delete or rewrite, cut by a power failure at each of their writes
// and syncs and once after they return: every file of the store is as it was or as the
// order left it, and what an order had done when it returned holds.
#include "tests/voicemail/vm_voice_rig.h"

#include <functional>
#include <map>
#include <memory>

#include "tests/common/powercut.h"
#include "voicemail/vm_store_layout.h"
#include "voicemail/vm_store_orders.h"

namespace {

using Keep = PowerCut::Keep;
// A torn write keeps whole flash pages only: the flash programs a page at once, so a
// header rewritten in one write within its page lands whole or not at all.
constexpr size_t kFlashPage = 2048;
using Store = std::map<std::string, Bytes>;  // path: contents, for every file there

// A message's header: callee station text, preamble path (or "empty"), date, flag.
Bytes message(const char* callee, const char* preamble, uint8_t seed) {
  Bytes h(kUserMessageHeader, 0);
  std::memcpy(&h[kUmhCalleeNumber], callee, std::strlen(callee));
  std::memcpy(&h[kUmhCallerNumber], "9", 1);
  std::memcpy(&h[kUmhPreamble], preamble, std::strlen(preamble));
  std::fill(h.begin() + kUmhFiller, h.begin() + kUmhFiller + kUmhFillerSize, 0xFF);
  const uint8_t date[8] = {1, 2, 26, 3, 4, 5, 6, 0x5A};
  std::memcpy(&h[kUmhDate], date, sizeof date);
  Bytes v = voice(3000, seed);
  h.insert(h.end(), v.begin(), v.end());
  return h;
}

// Messages of stations 201 and 202 on both stores, with and without preambles, a
// greeting on each store and a message information file.
const Store& initial() {
  static const Store s = {
      {"/mnt/nand1/msg/1.usr", message("201", "/mnt/nand1/msg/1.pre", 1)},
      {"/mnt/nand1/msg/1.pre", voice(800, 11)},
      {"/mnt/nand1/msg/2.usr", message("202", "empty", 2)},
      {"/mnt/nand2/3.usr", message("201", "/mnt/nand2/3.pre", 3)},
      {"/mnt/nand2/3.pre", voice(800, 13)},
      {"/mnt/nand2/4.usr", message("202", "/mnt/nand1/msg/4.pre", 4)},
      {"/mnt/nand1/msg/4.pre", voice(800, 14)},
      {"/mnt/nand1/msg/5.usr", message("201", "empty", 5)},
      {"/mnt/nand1/msg/1_5.sys", voice(900, 21)},
      {"/mnt/nand2/2_6.sys", voice(900, 22)},
      {"/mnt/nand1/msg/7.inf", Bytes{'i', 'n', 'f'}},
  };
  return s;
}

Store snapshot() {
  Store s;
  for (const char* dir : {"/mnt/nand1/msg", "/mnt/nand2"}) {
    BoardDir* d = bfs_opendir(dir);
    if (d == nullptr) continue;
    while (struct dirent* e = bfs_readdir(d)) {
      std::string path = std::string(dir) + "/" + e->d_name;
      struct stat st {};
      if (bfs_stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) s[path] = read_all(path.c_str());
    }
    bfs_closedir(d);
  }
  return s;
}

// The paths whose contents differ between two stores.
std::string differences(const Store& a, const Store& b) {
  std::string out;
  for (const auto& f : a) {
    auto o = b.find(f.first);
    if (o == b.end() || o->second != f.second) out += " " + f.first;
  }
  for (const auto& f : b)
    if (!a.count(f.first)) out += " " + f.first;
  return out;
}

std::string hex_head(const Bytes& b) {
  std::string out;
  char x[4];
  for (size_t i = 0; i < b.size() && i < kUserMessageHeader; ++i) {
    std::snprintf(x, sizeof x, "%02x", b[i]);
    out += x;
  }
  return out + " (" + std::to_string(b.size()) + " bytes)";
}

class OrdersCut : public VoiceRig {
 protected:
  void TearDown() override {
    cut_.reset();
    VoiceRig::TearDown();
  }
  static void lay_out_store() {
    for (const char* dir : {"/mnt/nand1/msg", "/mnt/nand2"}) {
      for (const auto& f : snapshot())
        if (f.first.rfind(dir, 0) == 0) bfs_remove(f.first.c_str());
    }
    for (const auto& f : initial()) put_bytes(f.first.c_str(), f.second);
  }
  // What the order leaves, run once without a cut; its writes and syncs counted.
  Store clean_run(const std::function<void()>& order, size_t* ops) {
    lay_out_store();
    cut_ = std::make_unique<PowerCut>();
    order();
    *ops = cut_->ops().size();
    cut_.reset();
    answers();
    return snapshot();
  }
  // Cuts the order at every write and sync and after it returns, keeping nothing, all
  // or a part of the unsynced writes; then checks every file of the store.
  void cut_everywhere(const std::function<void()>& order) {
    size_t ops = 0;
    const Store done = clean_run(order, &ops);
    ASSERT_NE(differences(done, initial()), "") << "the order changes nothing";
    for (Keep keep : {Keep::kNothing, Keep::kAll, Keep::kTorn}) {
      for (size_t n = 1; n <= ops + 1; ++n) {
        SCOPED_TRACE("keep " + std::to_string(int(keep)) + ", cut at " + std::to_string(n) + " of " +
                     std::to_string(ops));
        lay_out_store();
        cut_ = std::make_unique<PowerCut>();
        if (n <= ops) cut_->cut_at(n, keep, kFlashPage);
        order();
        if (n > ops) cut_->cut_now(keep, kFlashPage);
        ASSERT_TRUE(cut_->off());
        cut_->power_on();
        cut_.reset();
        answers();
        Store now = snapshot();
        if (n > ops) {
          EXPECT_EQ(differences(now, done), "") << "the order had returned: what it did must hold";
          continue;
        }
        for (const auto& f : now) {
          auto was = initial().find(f.first);
          auto left = done.find(f.first);
          bool as_was = was != initial().end() && was->second == f.second;
          bool as_left = left != done.end() && left->second == f.second;
          EXPECT_TRUE(as_was || as_left) << f.first << " holds " << hex_head(f.second);
        }
        for (const auto& f : initial())
          if (!now.count(f.first)) EXPECT_FALSE(done.count(f.first)) << f.first << " lost";
      }
    }
  }
  void handle(void (*handler)(uint8_t, const uint8_t*, uint16_t), const Bytes& p) {
    handler(kCh, p.data(), static_cast<uint16_t>(p.size()));
  }

  std::unique_ptr<PowerCut> cut_;
};

TEST_F(OrdersCut, DeleteOneMessageOrGreeting) {
  cut_everywhere([&] { handle(vm_delete_request, file_ref(1, 4)); });  // .usr on store 1, .pre on store 0
  cut_everywhere([&] { handle(vm_delete_request, file_ref(0, 6, 2)); });
}

TEST_F(OrdersCut, DeleteTheMessagesOfAStationOrOfARange) {
  cut_everywhere([&] { handle(vm_delete_station_messages, {1, 2, 0, 201, 25, 2, 0, 5}); });
  cut_everywhere([&] { handle(vm_delete_callee_messages, {21, 2, 0, 201, 22, 2, 0, 203}); });
}

TEST_F(OrdersCut, DeleteAllMessagesOrAllGreetings) {
  cut_everywhere([&] { handle(vm_delete_all_messages_cmd, {}); });
  cut_everywhere([&] { vm_delete_all_greetings(); });
}

TEST_F(OrdersCut, RewriteAMessagesInformation) {
  // Message 3 on store 1: new callee and caller, a CLI, date and time.
  Bytes p = file_ref(1, 3);
  p.pop_back();
  const Bytes ies = {1, 6, 0, 77, 0x12, 0x30, 0, 0, 2, 6, 0, 88, 0x40, 0, 0, 0, 3, 3, 'B', 'o', 'b',
                     11, 4, 27, 12, 26, 6, 12, 3, 23, 59, 58};
  p.insert(p.end(), ies.begin(), ies.end());
  cut_everywhere([&] { handle(vm_update_message_info, p); });
}

}  // namespace
