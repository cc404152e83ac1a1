// Recordings cut by a power failure: the power-cut layer under a recording driven in
// process (record order, speech-data events, the end order), cut at each of its writes
// and syncs in turn and once after the answer 162, then the store's own lookups run
// on what the flash kept.
#include "tests/voicemail/vm_voice_rig.h"

#include <functional>
#include <memory>

#include "tests/common/powercut.h"
#include "voicemail/vm_store_layout.h"
#include "voicemail/vm_store_orders.h"
#include "voicemail/voicemail.h"

namespace {

constexpr uint16_t kNum = 500;
constexpr char kUsr[] = "/mnt/nand1/msg/500.usr";
constexpr char kPre[] = "/mnt/nand1/msg/500.pre";
constexpr size_t kVoice = 5000;  // two whole blocks and a rest for the end

using Keep = PowerCut::Keep;

struct Cut {
  const char* name;
  Keep keep;
};
const Cut kCuts[] = {{"nothing kept", Keep::kNothing}, {"all kept", Keep::kAll}, {"torn", Keep::kTorn}};

bool is_prefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

class RecordingCut : public VoiceRig {
 protected:
  void SetUp() override {
    VoiceRig::SetUp();
    connect(kCh);
  }
  void TearDown() override {
    cut_.reset();
    VoiceRig::TearDown();
  }
  void order(void (*handler)(uint8_t, const uint8_t*, uint16_t), const Bytes& p) {
    handler(kCh, p.data(), static_cast<uint16_t>(p.size()));
  }
  void feed(const Bytes& v) {
    for (size_t at = 0; at < v.size(); at += 160) {
      size_t n = std::min<size_t>(160, v.size() - at);
      sink(kCh, event(0x9403, Bytes(v.begin() + long(at), v.begin() + long(at + n)), uint16_t(n)));
    }
  }
  // A whole message `number` recorded with the voice `v`, its 162 answered.
  void record(const Bytes& v) {
    order(vm_record_request, file_ref(1, kNum));
    feed(v);
    order(vm_record_stop, {});
  }
  void record_preamble(const Bytes& v) {
    order(vm_record_preamble_request, file_ref(1, kNum));
    feed(v);
    order(vm_record_preamble_stop, file_ref(1, kNum));
  }
  bool answered_162() {
    for (const Answer& a : answers())
      if (a.type == 162) return true;
    return false;
  }
  // The store's file query (order 34) for the message: found or not.
  bool store_finds_message() {
    answers();
    Bytes q = file_ref(1, kNum);
    vm_query_file(kCh, q.data(), uint16_t(q.size()));
    std::vector<Answer> a = answers(1);
    EXPECT_EQ(a.size(), 1u);
    return !a.empty() && a[0].payload == Bytes{0x11};
  }
  // The preamble that the message's header names, as playback and the orders read it.
  std::string named_preamble() {
    int fd = bfs_open(kUsr, O_RDONLY);
    if (fd < 0) return "";
    char out[kStorePath];
    vm_read_preamble_path(fd, kNum, out);
    bfs_close(fd);
    return out;
  }
  // Runs `scene` once without a cut and counts its writes and syncs.
  size_t dry_run(const std::function<void()>& scene) {
    cut_ = std::make_unique<PowerCut>();
    scene();
    size_t n = cut_->ops().size();
    cut_.reset();
    return n;
  }
  void power_cut_at(size_t n, Keep keep) {
    cut_ = std::make_unique<PowerCut>();
    cut_->cut_at(n, keep);
  }
  // The power comes back and the board starts: what the cut left half written goes.
  void power_on() {
    ASSERT_TRUE(cut_->off());
    cut_->power_on();
    cut_.reset();
    vm_remove_leftover_parts();
    EXPECT_FALSE(exists((std::string(kUsr) + ".part").c_str()));
  }
  void clear_store() {
    bfs_remove(kUsr);
    bfs_remove(kPre);
    bfs_remove("/mnt/nand2/500.usr");
    bfs_remove("/mnt/nand2/500.pre");
    answers();
  }

  std::unique_ptr<PowerCut> cut_;
};

TEST_F(RecordingCut, AMessageIsWholeOnceAnsweredAndAPrefixBefore) {
  const Bytes v = voice(kVoice, 3);
  record(v);
  const Bytes first = read_all(kUsr);
  ASSERT_EQ(first.size(), kUserMessageHeader + kVoice);
  const Bytes header(first.begin(), first.begin() + kUserMessageHeader);
  clear_store();
  size_t ops = dry_run([&] { record(v); });
  ASSERT_GE(ops, 4u);  // the header, two blocks, the rest and the syncs
  for (const Cut& k : kCuts) {
    for (size_t n = 1; n <= ops + 1; ++n) {
      SCOPED_TRACE(std::string(k.name) + ", cut at " + std::to_string(n) + " of " + std::to_string(ops));
      clear_store();
      power_cut_at(n, k.keep);
      order(vm_record_request, file_ref(1, kNum));
      feed(v);
      order(vm_record_stop, {});
      bool after_answer = n > ops;  // every write and sync comes before the 162
      if (after_answer) {
        EXPECT_TRUE(answered_162());
        cut_->cut_now(k.keep);
      }
      power_on();
      Bytes all = read_all(kUsr);
      if (after_answer) {
        ASSERT_TRUE(store_finds_message());
        EXPECT_EQ(all.size(), kUserMessageHeader + kVoice);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), all.begin()));
        EXPECT_TRUE(is_prefix(Bytes(all.begin() + kUserMessageHeader, all.end()), v));
      } else if (store_finds_message()) {
        ASSERT_GE(all.size(), kUserMessageHeader);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), all.begin()));
        EXPECT_TRUE(is_prefix(Bytes(all.begin() + kUserMessageHeader, all.end()), v));
      }
      EXPECT_FALSE(exists("/mnt/nand2/500.usr"));
    }
  }
}

// A preamble recorded for a message that is on the flash: the message stays whole, and
// a preamble is played only when the header names it and it is there.
TEST_F(RecordingCut, APreambleNeverDamagesItsMessage) {
  const Bytes v = voice(kVoice, 3), pre = voice(3000, 8);
  record(v);
  const Bytes message = read_all(kUsr);
  ASSERT_EQ(message.size(), kUserMessageHeader + kVoice);
  size_t ops = dry_run([&] { record_preamble(pre); });
  for (const Cut& k : kCuts) {
    for (size_t n = 1; n <= ops + 1; ++n) {
      SCOPED_TRACE(std::string(k.name) + ", cut at " + std::to_string(n) + " of " + std::to_string(ops));
      bfs_remove(kPre);
      put_bytes(kUsr, message);  // durable: on disk before the layer is stacked
      answers();
      power_cut_at(n, k.keep);
      record_preamble(pre);
      bool after_answer = n > ops;
      if (after_answer) {
        EXPECT_TRUE(answered_162());
        cut_->cut_now(k.keep);
      }
      power_on();
      ASSERT_TRUE(store_finds_message());
      Bytes all = read_all(kUsr);
      ASSERT_EQ(all.size(), message.size());
      // Only the preamble field may differ from the message as it was.
      EXPECT_TRUE(std::equal(all.begin(), all.begin() + kUmhPreamble, message.begin()));
      EXPECT_TRUE(std::equal(all.begin() + kUmhPreamble + kUmhPreambleSize, all.end(),
                             message.begin() + kUmhPreamble + kUmhPreambleSize));
      std::string named = named_preamble();
      if (after_answer) {
        EXPECT_EQ(named, kPre);
        EXPECT_EQ(read_all(kPre), pre);
      } else if (named == kPre && exists(kPre)) {
        EXPECT_TRUE(is_prefix(read_all(kPre), pre));
      }
    }
  }
}

// A cut while a message replaces an older one of its number leaves the older one with
// its preamble, or the new one: never the older preamble without its message.
TEST_F(RecordingCut, ARerecordedNumberKeepsTheOldMessageOrTheNew) {
  const Bytes old_voice = voice(3000, 5), old_pre = voice(1000, 6), v = voice(kVoice, 3);
  record(old_voice);
  record_preamble(old_pre);
  const Bytes old_message = read_all(kUsr);
  size_t ops = dry_run([&] { record(v); });
  for (const Cut& k : kCuts) {
    for (size_t n = 1; n <= ops; ++n) {
      SCOPED_TRACE(std::string(k.name) + ", cut at " + std::to_string(n) + " of " + std::to_string(ops));
      clear_store();
      put_bytes(kUsr, old_message);
      put_bytes(kPre, old_pre);
      power_cut_at(n, k.keep);
      record(v);
      power_on();
      Bytes all = read_all(kUsr);
      if (all == old_message) {
        EXPECT_EQ(read_all(kPre), old_pre);
      } else if (store_finds_message()) {
        ASSERT_GE(all.size(), kUserMessageHeader);
        EXPECT_TRUE(is_prefix(Bytes(all.begin() + kUserMessageHeader, all.end()), v));
        EXPECT_EQ(named_preamble(), "empty");
      }
      if (exists(kPre)) EXPECT_EQ(all, old_message) << "a preamble left without its message";
    }
  }
}

// A greeting recorded over an older one: once answered, the new voice whole and listed;
// before, the older greeting whole, none, or a prefix of the new voice, and the
// inventory lists it only while a file is there.
TEST_F(RecordingCut, AGreetingIsWholeOnceAnsweredAndAPrefixBefore) {
  const Bytes v = voice(kVoice, 9), older = voice(800, 4);
  const char* const kSys[] = {"/mnt/nand1/msg/2_12.sys", "/mnt/nand2/2_12.sys"};
  auto lay_out = [&] {
    for (const char* p : kSys) bfs_remove(p);
    put_bytes(kSys[0], older);
    answers();
  };
  auto greeting = [&] { return exists(kSys[0]) ? read_all(kSys[0]) : exists(kSys[1]) ? read_all(kSys[1]) : Bytes(); };
  auto listed = [] {
    uint8_t inv[kGreetingInventory];
    EXPECT_TRUE(vm_greeting_inventory(2, inv));
    return ((inv[1] << 8 | inv[2]) >> 12 & 1) == 1;
  };
  auto scene = [&] {
    order(vm_record_request, file_ref(kKindGreeting, 12, 2));
    feed(v);
    order(vm_record_stop, {});
  };
  lay_out();
  size_t ops = dry_run(scene);
  ASSERT_EQ(greeting(), v);
  for (const Cut& k : kCuts) {
    for (size_t n = 1; n <= ops + 1; ++n) {
      SCOPED_TRACE(std::string(k.name) + ", cut at " + std::to_string(n) + " of " + std::to_string(ops));
      lay_out();
      power_cut_at(n, k.keep);
      scene();
      bool after_answer = n > ops;
      if (after_answer) {
        EXPECT_TRUE(answered_162());
        cut_->cut_now(k.keep);
      }
      power_on();
      EXPECT_FALSE(exists(kSys[0]) && exists(kSys[1])) << "two greetings of one number";
      bool there = exists(kSys[0]) || exists(kSys[1]);
      EXPECT_EQ(listed(), there);
      if (after_answer)
        EXPECT_EQ(greeting(), v);
      else
        EXPECT_TRUE(greeting() == older || is_prefix(greeting(), v)) << greeting().size() << " bytes";
    }
  }
}

}  // namespace
