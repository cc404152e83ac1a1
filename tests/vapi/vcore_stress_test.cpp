// Many channels at once, for the race detectors: threads that each make a channel and
// pass commands through it, blocking and in callback mode, some of which time out,
// while the DSP sends events and device-level requests run; then a close that finds
// requests still queued.
#include <atomic>
#include <thread>

#include "VAPI/vcore/vcore_lock.h"
#include "tests/vapi/vapi_rig.h"

namespace {

constexpr int kChannels = 6;
constexpr int kRounds = 24;
constexpr uint16_t kUnanswered = 0x8099;  // the emulator stays silent to it

std::atomic<int> g_callbacks{0};
std::atomic<int> g_callback_errors{0};

void counted(uint32_t, uint8_t, int32_t result, void*, uint32_t, uint32_t) {
  if (result != 0 && result != VAPI_ERR_TIMEOUT && result != VAPI_ERR_DEVICE_NOT_UP) g_callback_errors++;
  g_callbacks++;
}

class VcoreStress : public VapiRig {
 protected:
  // Timers count whole seconds: a time-out of 2 never expires within the first second,
  // so every reply the emulator sends comes first.
  uint32_t timeout_seconds() const override { return 2; }
};

TEST_F(VcoreStress, ChannelsCreatePassThroughAndTimeOutAtOnce) {
  dsp_emu_set_silent(kUnanswered, true);
  std::atomic<int> issued_callbacks{0}, failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < kChannels; ++i) {
    workers.emplace_back([&, i] {
      uint32_t conn = 100 + i;
      uint16_t msp = static_cast<uint16_t>(10 + i);
      if (connection(conn, msp) == nullptr) {
        failures++;
        return;
      }
      ASSERT_EQ(VAPI_RegisterEventCallback(conn, 0, [](uint32_t, void*) {}), 0);
      for (int round = 0; round < kRounds; ++round) {
        Msg m = host_msg(0, {config(0x8006, {static_cast<uint16_t>(round)})});
        if (pass(conn, 0, m) != 0) failures++;
        SRequest r{static_cast<uint32_t>(round), counted};
        Msg a = host_msg(0, {config(0x8005, {1, 2}), config(0x8092, {0})});
        VapiStatus rc = VAPI_PassThru(conn, 0, &a.m, &r, nullptr, nullptr);
        if (rc == VAPI_ERR_PENDING)
          issued_callbacks++;
        else
          failures++;
        if (round % 12 == 5) {
          Msg silent = host_msg(0, {config(kUnanswered)});
          if (pass(conn, 0, silent) != VAPI_ERR_TIMEOUT) failures++;
        }
      }
    });
  }
  std::thread device_user([&] {
    while (!stop.load()) {
      Msg q = host_msg(0xFFFF, {supv(0x0022, {}, 1)});
      if (pass(0, 1, q) != 0) failures++;
    }
  });
  std::thread dsp_events([&] {
    while (!stop.load()) {
      for (int i = 0; i < kChannels; ++i) dsp_emu_send_event(static_cast<uint16_t>(10 + i), 0x800D, {0x20, 1, 2, 3});
      dsp_emu_send_event(0xFFFF, 0x9333, {1});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& w : workers) w.join();
  stop = true;
  device_user.join();
  dsp_events.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(eventually([&] { return g_callbacks.load() == issued_callbacks.load(); }, 10000));
  EXPECT_EQ(g_callback_errors.load(), 0);

  // A close while every channel still has requests queued behind an unanswered one.
  g_callbacks = 0;
  int queued = 0;
  std::vector<std::future<VapiStatus>> blocked;
  for (int i = 0; i < kChannels; ++i) {
    blocked.push_back(pass_async(100 + i, 0, host_msg(0, {config(kUnanswered)})));
    ASSERT_TRUE(eventually([&] {
      int n = 0;
      for (const auto& e : dsp_emu_log()) n += e.fcode == kUnanswered && e.channel == 10 + i;
      return n > kRounds / 12;
    }));
    for (int k = 0; k < 3; ++k) {
      SRequest r{0, counted};
      Msg a = host_msg(0, {config(0x8006, {1})});
      ASSERT_EQ(VAPI_PassThru(100 + i, 0, &a.m, &r, nullptr, nullptr), VAPI_ERR_PENDING);
      queued++;
    }
  }
  EXPECT_EQ(VAPI_CloseDevice(0, 0), 0);
  for (auto& f : blocked) {
    VapiStatus rc = f.get();
    EXPECT_TRUE(rc == VAPI_ERR_DEVICE_NOT_UP || rc == VAPI_ERR_TIMEOUT) << rc;
  }
  EXPECT_EQ(g_callbacks.load(), queued);
  EXPECT_EQ(g_callback_errors.load(), 0);
}

}  // namespace
