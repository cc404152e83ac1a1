// Synchronous DSP commands against the emulated DSP, with the engine's response hook:
// the command as built, the results by function and the caller's room, the waiters'
// matching, time-outs and late replies, the version query and check, the version
// lines, the alerts, and malformed replies handed to the hook.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "tests/vapi/vapi_rig.h"
#include "voicemail/vm_dsp_sync.h"
#include "voicemail/vm_passthru.h"
#include "voicemail/vm_stats_hooks.h"
#include "voicemail/voicemail.h"

namespace {

// One call of the statistics hook, in the order of its arguments.
struct Alert {
  uint8_t kind, value;
  uint16_t param;
};
// Replies can reach the recorder on a thread other than the test's, so the list is written, copied
// and cleared under this lock.
std::mutex g_alert_lock;
std::vector<Alert> g_alerts;

// Returns what `run` printed. The flush moves text still buffered by stdio into the capture before
// it ends. Google Test allows one stdout capture at a time, so calls must not nest.
std::string captured_stdout(const std::function<void()>& run) {
  ::testing::internal::CaptureStdout();
  run();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// Sends commands through the VAPI rig with GTL_CB as the response hook. A command waits in the
// test's thread until GTL_CB matches a reply to it or the time runs out. Alerts go to the
// recorder, traces to port 0, and some tests call GTL_CB directly with replies they build.
class DspSync : public VapiRig {
 protected:
  void SetUp() override {
    VapiRig::SetUp();
    USR_SetResponseHook(GTL_CB);
    ASSERT_EQ(dsp_sync_init(), 0);
    stats_.install(&kRecorder);
    std::lock_guard<std::mutex> lock(g_alert_lock);
    g_alerts.clear();
  }
  void TearDown() override {
    g_vm_stats_ops.install(nullptr);
    // Replies held back by a test are let go while the rig still stands, so none is left over for
    // the next test.
    dsp_emu_set_held(0x0022, false);
    dsp_emu_release_held();
    VapiRig::TearDown();
  }
  // Hands out a copy, so the caller can look through it without the lock.
  static std::vector<Alert> alerts() {
    std::lock_guard<std::mutex> lock(g_alert_lock);
    return g_alerts;
  }
  static std::string traces() {
    std::string out;
    char buf[kPortMaxMessage + 1];
    for (int n; (n = port_OutRead(0, buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Needs at least one logged command, as back() on an empty log is undefined.
  static DspLogEntry last_logged() { return dsp_emu_log().back(); }

  // The table holds plain function pointers, so the lambda can capture nothing; that is why the
  // list and its lock are globals.
  static constexpr VmStatsOps kRecorder = {[](uint8_t kind, uint8_t value, uint16_t param) {
    std::lock_guard<std::mutex> lock(g_alert_lock);
    g_alerts.push_back({kind, value, param});
  }};
  HookTable<VmStatsOps>& stats_ = g_vm_stats_ops;
};

TEST_F(DspSync, OddParameterCountsCarryAZeroWordOfPadding) {
  const uint16_t odd[] = {1};
  const uint16_t even[] = {1, 0};
  ASSERT_EQ(dsp_sync_command(0, 6, 0, 0xFFFF, 0x0701, odd, 1, 0, nullptr, 0), 0);
  DspLogEntry e = last_logged();
  // 8 bytes of header and one parameter of 2. The padding word is sent but not counted; with two
  // parameters the length is 12.
  EXPECT_EQ(e.length, 10);
  EXPECT_EQ(e.words, (std::vector<uint16_t>{0, 1, 0}));  // word 6, the parameter, the padding
  EXPECT_EQ(e.cls, 6);
  EXPECT_EQ(e.channel, 0xFFFF);
  ASSERT_EQ(dsp_sync_command(0, 6, 0, 0xFFFF, 0x0701, even, 2, 0, nullptr, 0), 0);
  EXPECT_EQ(last_logged().length, 12);
  // The index is one byte, so the cast makes 0 follow 255.
  EXPECT_EQ(last_logged().index, static_cast<uint8_t>(e.index + 1));
}

TEST_F(DspSync, TheVersionTextIsCutAt63AndTheCheckReadsItsThreeNumbers) {
  // The three numbers follow the first three underscores: A_1x_2_3 reads as 1, 2 and 3 and gives
  // its length 8. A zero, missing or empty number gives 0, and text after the third number does no
  // harm.
  const struct {
    std::string text;
    int accepted;  // its length, or 0
  } cases[] = {
      {"KVDSP_4_12_7", 12},  {"KVDSP_4_12_7_beta", 17}, {"A_1x_2_3", 8}, {"KVDSP_4_0_7", 0},
      {"KVDSP_4_12_0", 0},   {"KVDSP_4_12", 0},         {"", 0},          {"KVDSP__12_7", 0},
  };
  for (const auto& c : cases) {
    dsp_emu_set_version(c.text);
    char out[kSpuVersionText] = "untouched";
    EXPECT_EQ(check_spu_version(out), c.accepted) << c.text;
    // A refused version leaves the caller's buffer as it was.
    EXPECT_STREQ(out, c.accepted ? c.text.c_str() : "untouched") << c.text;
  }
  dsp_emu_set_version(std::string(100, 'V'));
  char text[kSpuVersionText];
  // The query alone does not look for numbers, so a text of nothing but letters still succeeds.
  ASSERT_EQ(query_spu_version(text), 0);
  EXPECT_EQ(std::string(text), std::string(63, 'V'));
}

TEST_F(DspSync, AConfigurationReplyWithAStatusQueuesAnAlertAndCompletesItsWaiter) {
  const uint16_t mode[] = {1, 0, 0};
  ASSERT_EQ(dsp_sync_command(0, 6, 0, 0xFFFF, 0x0701, mode, 3, 0, nullptr, 0), 0);
  EXPECT_TRUE(alerts().empty());  // status 0
  dsp_emu_set_status(0x0701, 0x0002);
  ASSERT_EQ(dsp_sync_command(0, 6, 0, 0xFFFF, 0x0701, mode, 3, 0, nullptr, 0), 0);
  auto a = alerts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].kind, 5);
  EXPECT_EQ(a[0].param, 2);
  EXPECT_EQ(a[0].value, 12);  // the low byte of the reply's length word
}

TEST_F(DspSync, ResultsNeverOverrunTheCallersRoom) {
  std::vector<uint16_t> words(61);
  // Differing values, so that a word copied to the wrong place would show.
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(0x100 + i);
  dsp_emu_set_reply_words(0x0000, words);
  std::vector<uint8_t> out(64, 0xEE);
  ASSERT_EQ(dsp_sync_command(0, 5, 0, 0xFFFF, 0x0000, nullptr, 0, 0, out.data(), 50), 0);
  uint32_t first;
  std::memcpy(&first, out.data(), 4);
  EXPECT_EQ(first, 0x01000000u);  // status 0 low, the first word high
  // The room is 50 bytes but the last two stay untouched as well: the result goes out in whole
  // units of 4 bytes, and 48 is the largest multiple that fits.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 48, out.end()), std::vector<uint8_t>(16, 0xEE));
  char small[8];
  dsp_emu_set_version("KVDSP_4_12_7");
  ASSERT_EQ(dsp_sync_command(0, 6, 1, 0xFFFF, 0x0022, nullptr, 0, 0, small, sizeof small), 0);
  // Room for 8 takes 7 characters and the terminator.
  EXPECT_STREQ(small, "KVDSP_4");
}

TEST_F(DspSync, NoReplyIn2000MsGivesMinusOneAndTheLateReplyFindsNoWaiter) {
  // Held rather than silent: the emulator keeps the reply, so it can be delivered after the waiter
  // has given up.
  dsp_emu_set_held(0x0022, true);
  char text[kSpuVersionText];
  traces();
  EXPECT_EQ(query_spu_version(text), -1);
  EXPECT_NE(traces().find("#### WARNING : DSP does not respond to command(0x0022, idx="), std::string::npos);
  std::string out = captured_stdout([] {
    ASSERT_EQ(dsp_emu_release_held(), 1u);
    // Leaves time for the late reply to be delivered while stdout is still captured.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  EXPECT_NE(out.find("GTL_CB : response about unknown or async query(0022)\n"), std::string::npos) << out;
}

TEST_F(DspSync, TwoCommandsOf256IndexesApartCannotWaitAtOnce) {
  dsp_emu_set_held(0x0022, true);
  uint8_t index = g_sync_seq;
  char first[kSpuVersionText] = {};
  auto waiting = std::async(std::launch::async, [&] { return query_spu_version(first); });
  // Lets the first query register its waiter, well inside its 2000 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_sync_seq = index;  // 256 commands later
  char second[kSpuVersionText];
  EXPECT_EQ(query_spu_version(second), -4);
  // Just one reply was held, so the second query was turned down before its command reached the
  // DSP.
  EXPECT_EQ(dsp_emu_release_held(), 1u);
  EXPECT_EQ(waiting.get(), 0);
  EXPECT_STREQ(first, kDspEmuVersion);
}

TEST_F(DspSync, ARepliedIndexWithAnotherClassOrFunctionCompletesNothing) {
  // The emulator stays quiet, so the replies built below are the only ones the waiter can get.
  dsp_emu_set_silent(0x0022, true);
  g_sync_seq = 40;
  char text[kSpuVersionText] = {};
  auto waiting = std::async(std::launch::async, [&] { return query_spu_version(text); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto reply = [](uint8_t cls, uint16_t fcode) {
    // A whole reply block: length 12, index 40 as set above, the class in byte 3, the function
    // code low byte first in bytes 4 and 5, and the text from byte 8.
    uint8_t p[12] = {12, 40, 4, cls, 0, 0, 0, 0, 'O', 'K', 0, 0};
    put_le16(p + 4, fcode);
    GtlMsg m{3, 12, 0xFFFF, 0, 12, p};
    GTL_CB(0, &m);
  };
  std::string out = captured_stdout([&] {
    reply(5, 0x0022);
    reply(6, 0x0021);
  });
  EXPECT_NE(out.find("response about unknown or async query(0022)"), std::string::npos) << out;
  EXPECT_NE(out.find("response about unknown or async query(0021)"), std::string::npos) << out;
  // Still waiting after two near misses. Both pauses together stay far below the 2000 ms limit, so
  // the last reply comes in time.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  reply(6, 0x0022);
  EXPECT_EQ(waiting.get(), 0);
  EXPECT_STREQ(text, "OK");
}

TEST_F(DspSync, ASlowReplyIsMeasuredOnTheMonotonicClock) {
  dsp_emu_set_delay_ms(1100);  // over a second: the millisecond within the second would miss it
  char text[kSpuVersionText];
  traces();
  EXPECT_EQ(query_spu_version(text), 0);
  dsp_emu_set_delay_ms(0);
  std::string out = traces();
  const std::string warning = "DSP responded to command(0x0022) with long term ";
  size_t at = out.find(warning);
  ASSERT_NE(at, std::string::npos) << out;
  // atoi reads the milliseconds that stand right after the searched text.
  EXPECT_GE(std::atoi(out.c_str() + at + warning.size()), 1100);
}

TEST_F(DspSync, TheVersionInformationReplyLeavesItsLinesOneToThree) {
  Set_PassThru_Cmd_Device(kRowVersionInfo);
  EXPECT_STREQ(g_dsp_version_text[0], kDspEmuVersion);
  EXPECT_STREQ(g_dsp_version_text[1], "build 2009-11-20 14:05");
  EXPECT_STREQ(g_dsp_version_text[2], "voice channels 8, timeslots 32");

  // Eight header bytes, then lines ended by CR. The first line is skipped, the 40 letters are cut
  // to 31, and a line feed stays part of its line. The whole is 63 bytes, so the length byte below
  // becomes 63.
  std::string text = std::string(8, '\0') + "header\r" + std::string(40, 'a') + "\rb\n\rc\rd\r";
  text[0] = static_cast<char>(text.size() > 255 ? 255 : text.size());
  text[2] = 4;
  text[3] = 6;
  text[4] = 0x25;
  std::vector<uint8_t> p(text.begin(), text.end());
  GtlMsg m{3, static_cast<uint16_t>(p.size()), 0xFFFF, 0, static_cast<uint32_t>(p.size()), p.data()};
  captured_stdout([&] { GTL_CB(0, &m); });
  EXPECT_EQ(std::string(g_dsp_version_text[0]), std::string(31, 'a'));
  EXPECT_STREQ(g_dsp_version_text[1], "b\n");
  EXPECT_STREQ(g_dsp_version_text[2], "c");  // the fifth line is dropped
}

TEST_F(DspSync, MalformedRepliesEndTheHooksWalk) {
  // Each payload is a block of exactly its length, so a read beyond it is caught.
  const std::vector<std::vector<uint8_t>> payloads = {
      {0, 0, 4, 6, 0x22, 0, 0, 0, 0, 0, 0, 0},           // length 0
      {5, 0, 4, 6, 0x22, 0, 0, 0},                       // shorter than its header
      {40, 0, 4, 6, 0x22, 0, 0, 0, 1, 0, 0, 0},          // running past the message
      {12, 0, 0x75, 6, 0, 0, 0, 0, 9, 0, 0, 0, 7, 0},    // an alert, then a short tail
      {0x75, 6},                                          // not even a header
  };
  for (const auto& bytes : payloads) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size()]);
    std::memcpy(block.get(), bytes.data(), bytes.size());
    GtlMsg m{3, static_cast<uint16_t>(bytes.size()), 0xFFFF, 0, static_cast<uint32_t>(bytes.size()), block.get()};
    captured_stdout([&] { GTL_CB(0, &m); });
  }
  // A time-out message carries no payload, so the hook must not touch the null pointer.
  GtlMsg timeout{kGtlMsgTimeout, 0, 0, 0, 0, nullptr};
  GTL_CB(0, &timeout);
  // Of all the payloads only the fourth starts with a whole block. That one is handled, and the 2
  // bytes after it end the walk. Its parameter 9 comes from bytes 8 and 9.
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0].kind, 3);
  EXPECT_EQ(alerts()[0].value, 255);
  EXPECT_EQ(alerts()[0].param, 9);
}

}  // namespace
