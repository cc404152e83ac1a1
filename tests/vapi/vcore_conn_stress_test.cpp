// All eight voice channels at once, for the sanitizers: a thread per channel creates,
// sets up, enables, disables and destroys its connection, round after round, while
// device-level requests run beside them; a ninth creation finds the DSP full. At the
// end neither the library nor the DSP holds a channel.
#include <condition_variable>
#include <thread>

#include "tests/vapi/vapi_conn_rig.h"

namespace {

constexpr unsigned kChannels = kDspEmuVoiceChannels;
constexpr int kRounds = 10;

// The threads and the test meet here between the phases of a round.
class Meeting {
 public:
  explicit Meeting(unsigned n) : n_(n) {}
  void arrive() {
    std::unique_lock<std::mutex> g(lock_);
    unsigned generation = generation_;
    if (++waiting_ == n_) {
      waiting_ = 0;
      ++generation_;
      cv_.notify_all();
      return;
    }
    cv_.wait(g, [&] { return generation_ != generation; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  unsigned n_;
  unsigned waiting_ = 0;
  unsigned generation_ = 0;
};

class VcoreConnStress : public VapiConnRig {};

TEST_F(VcoreConnStress, EightConnectionsLiveAndEndTogether) {
  device_setup();
  Meeting meet(kChannels + 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    threads.emplace_back([&, ch] {
      for (int round = 0; round < kRounds; ++round) {
        if (create(ch, static_cast<uint16_t>(ch)) != 0 || set_up(ch, ch) != 0 || VAPI_EnableConnection(ch, nullptr) != 0)
          failures++;
        meet.arrive();  // all eight up: the test looks
        meet.arrive();
        if (VAPI_DisableConnection(ch, nullptr) != 0 || VAPI_DestroyConnection(ch, nullptr) != 0) failures++;
        meet.arrive();  // all eight gone: the test looks
        meet.arrive();
      }
    });
  }
  std::atomic<bool> stop{false};
  std::thread device_user([&] {
    while (!stop.load()) {
      Msg q = host_msg(0xFFFF, {supv(0x0022, {}, 1)});
      if (pass(0, 1, q) != 0) failures++;
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    meet.arrive();
    auto channels = emu_channels();
    EXPECT_EQ(channels.size(), kChannels) << round;
    for (const auto& [number, ch] : channels) {
      EXPECT_TRUE(ch.enabled()) << number;
      EXPECT_EQ(ch.ip_header.size(), 30u) << number;
      EXPECT_EQ(ch.packet_interval, 20) << number;
    }
    EXPECT_EQ(create(100, 9), -static_cast<VapiStatus>(kDspStatusNoChannel));  // the DSP is full
    EXPECT_EQ(DMGR_GetConnection(100), nullptr);
    meet.arrive();
    meet.arrive();  // all eight gone
    EXPECT_TRUE(emu_channels().empty()) << round;
    meet.arrive();
  }
  for (auto& t : threads) t.join();
  stop = true;
  device_user.join();
  EXPECT_EQ(failures.load(), 0);
  for (uint32_t id = 0; id < kChannels; ++id) EXPECT_EQ(DMGR_GetConnection(id), nullptr);
  EXPECT_EQ(logged_fc(0x010A).size(), 1u);  // the device's one-time commands, once
  EXPECT_EQ(logged_fc(0x0013).size(), 1u);
  EXPECT_EQ(logged_fc(0x0010).size(), kRounds * (kChannels + 1));
  EXPECT_EQ(logged_fc(0x0011).size(), kRounds * kChannels);
}

}  // namespace
