// Playback in process: the play orders as the link hands them, the frames as the
// emulated DSP takes them (in order, with their timestamps and voice), the answers,
// and the ends by the stop order, the audit, the disconnect and a refused frame.
#include "tests/voicemail/vm_voice_rig.h"

#include "voicemail/vm_store_layout.h"

namespace {

constexpr uint16_t kNum = 600;

struct Frame {
  uint32_t timestamp;
  Bytes voice;
};

class Playback : public VoiceRig {
 protected:
  void SetUp() override {
    VoiceRig::SetUp();
    bfs_mkdir("/mnt/nand1/ppt", 0755);
    bfs_mkdir("/mnt/nand1/ppt/1", 0755);
  }
  void order(void (*handler)(uint8_t, const uint8_t*, uint16_t), const Bytes& p) {
    handler(kCh, p.data(), static_cast<uint16_t>(p.size()));
  }
  // A user message: its header naming `preamble` (written as given, 40 bytes), then `body`.
  static void put_message(uint16_t number, const Bytes& body, const std::string& preamble = "empty",
                          bool nul = true) {
    Bytes f(kUserMessageHeader, 0);
    std::memset(&f[kUmhPreamble], nul ? 0 : 'x', kUmhPreambleSize);
    std::memcpy(&f[kUmhPreamble], preamble.data(), std::min(preamble.size(), kUmhPreambleSize));
    f.insert(f.end(), body.begin(), body.end());
    put_bytes(("/mnt/nand1/msg/" + std::to_string(number) + ".usr").c_str(), f);
  }
  // The frames the emulated DSP took since the last call: a long frame and its tail
  // make one frame.
  std::vector<Frame> frames() {
    std::vector<DspLogEntry> all = dsp_emu_log();
    std::vector<Frame> out;
    Bytes pending;
    uint32_t pending_ts = 0;
    for (size_t i = from_; i < all.size(); ++i) {
      const DspLogEntry& e = all[i];
      if (e.type != 0 || (e.fcode != 0x9403 && e.fcode != 0x9402)) continue;
      Bytes b;
      for (size_t k = 1; k < e.words.size(); ++k) {
        b.push_back(uint8_t(e.words[k]));
        b.push_back(uint8_t(e.words[k] >> 8));
      }
      if (e.fcode == 0x9403 && e.length == 16) {  // the tail of a long frame
        pending.insert(pending.end(), b.begin(), b.begin() + 8);
        out.push_back({pending_ts, pending});
        pending.clear();
        continue;
      }
      uint32_t ts = get_le32(&b[4]);
      if (e.fcode == 0x9402) {
        pending.assign(b.begin() + 12, b.begin() + 12 + 232);
        pending_ts = ts;
        continue;
      }
      size_t n = get_le16(&b[10]);
      out.push_back({ts, Bytes(b.begin() + 12, b.begin() + 12 + long(n))});
    }
    from_ = all.size();
    return out;
  }
  static Bytes joined(const std::vector<Frame>& f, size_t from, size_t to) {
    Bytes out;
    for (size_t i = from; i < to && i < f.size(); ++i) out.insert(out.end(), f[i].voice.begin(), f[i].voice.end());
    return out;
  }
  static Bytes padded(Bytes v, size_t frame) {
    while (v.size() % frame) v.push_back(0xFF);
    return v;
  }
  // Frame i of the file at i x L; the feeder counted the frame that found the end, so
  // the silence begins one frame later.
  static void expect_timestamps(const std::vector<Frame>& f, size_t voice_frames, uint32_t L) {
    for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].timestamp, L * (i < voice_frames ? i : i + 1)) << i;
  }
  static Answer a3(uint8_t type, uint8_t kind, uint16_t n) { return {type, {kind, uint8_t(n >> 8), uint8_t(n)}}; }
  // Waits until the channel's playback has ended and its thread is reaped.
  void reaped() {
    for (int i = 0; i < 400 && g_voice_channels[kCh].play_thread_exists; ++i) {
      reap_play_threads();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(g_voice_channels[kCh].play_thread_exists, 0);
  }
  static unsigned only_refused() {
    DspDeviceState d = dsp_emu_device();
    return d.channels.empty() ? 0 : d.channels.begin()->second.speech.refused;
  }
  void start_log() { from_ = dsp_emu_log().size(); }
  size_t from_ = 0;
};

TEST_F(Playback, AUserMessagePlaysFromItsBodyThenSilenceAndOneAnswer) {
  connect(kCh);
  Bytes body = voice(500, 1);
  put_message(kNum, body);
  start_log();
  order(vm_play_request, file_ref(1, kNum));
  EXPECT_EQ(answers(1), std::vector<Answer>{a3(164, 1, kNum)});
  reaped();
  std::vector<Frame> f = frames();
  ASSERT_EQ(f.size(), 4u + kSilenceFrames);
  EXPECT_EQ(joined(f, 0, 4), padded(body, 160));
  EXPECT_EQ(joined(f, 4, f.size()), Bytes(160 * kSilenceFrames, 0xFF));
  expect_timestamps(f, 4, 160);
  EXPECT_TRUE(answers(0, 50).empty());
  EXPECT_EQ(g_voice_channels[kCh].state, 0);
}

TEST_F(Playback, AFileLongerThanOneReadPlaysWithoutAGap) {
  connect(kCh);
  Bytes body = voice(16384 * 2 + 1000, 6);  // read boundaries inside frames
  put_message(kNum, body);
  start_log();
  order(vm_play_request, file_ref(1, kNum));
  EXPECT_EQ(answers(1, 10000), std::vector<Answer>{a3(164, 1, kNum)});
  reaped();
  std::vector<Frame> f = frames();
  size_t n = (body.size() + 159) / 160;
  ASSERT_EQ(f.size(), n + kSilenceFrames);
  EXPECT_TRUE(joined(f, 0, n) == padded(body, 160));
}

TEST_F(Playback, APreambleComesFirstOrIsPassedOver) {
  struct Case {
    const char* preamble;
    bool nul;
    bool plays_preamble;
  } cases[] = {
      {"/mnt/nand1/msg/600.pre", true, true},
      {"/mnt/nand1/msg/601.pre", true, false},  // missing: the body alone
      {"/mnt/nand1/msg/600.pre", false, false}, // no NUL inside the 40 bytes: "empty"
      {"/mnt/nand1/msg/../msg/600.pre", true, false},  // not the form the board writes
      {"/mnt/nand1/msg/599.usr", true, false},  // another message's file is no preamble
  };
  connect(kCh);
  Bytes pre = voice(320, 2), body = voice(480, 3);
  put_bytes("/mnt/nand1/msg/600.pre", pre);
  put_bytes("/mnt/nand1/msg/599.usr", voice(320, 4));
  for (const Case& k : cases) {
    put_message(kNum, body, k.preamble, k.nul);
    g_voice_channels[kCh].payload_type = 0;
    g_voice_channels[kCh].packet_interval = 20;
    g_voice_channels[kCh].frame_bytes = 160;
    start_log();
    order(vm_play_request, file_ref(1, kNum));
    EXPECT_EQ(answers(1), std::vector<Answer>{a3(164, 1, kNum)}) << k.preamble;
    reaped();
    std::vector<Frame> f = frames();
    size_t voice_frames = k.plays_preamble ? 5 : 3;
    ASSERT_EQ(f.size(), voice_frames + kSilenceFrames) << k.preamble;
    Bytes expected = k.plays_preamble ? pre : Bytes{};
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(joined(f, 0, voice_frames), expected);
    if (k.plays_preamble) {
      EXPECT_EQ(f[1].timestamp, 160u);
      EXPECT_EQ(f[2].timestamp, 480u);  // one frame more at the change of file
    }
  }
}

TEST_F(Playback, RefusedAndUnansweredOrders) {
  // Nothing opens: 166.
  connect(kCh);
  order(vm_play_request, file_ref(1, 4242));
  EXPECT_EQ(answers(1), std::vector<Answer>{a3(166, 1, 4242)});
  // Music on hold out of range: 166.
  for (uint16_t n : {0, 101}) {
    order(vm_moh_play, file_ref(0, n, 1));
    EXPECT_EQ(answers(1), std::vector<Answer>{a3(166, 0, n)});
  }
  // A stop on an idle channel answers the order's file.
  order(vm_play_stop, file_ref(17, 33));
  EXPECT_EQ(answers(1), std::vector<Answer>{a3(164, 17, 33)});
  // No connection: only the trace.
  destroy_port_connection(kCh);
  put_message(kNum, voice(100));
  order(vm_play_request, file_ref(1, kNum));
  order(vm_moh_play, file_ref(0, 5, 1));
  EXPECT_TRUE(answers(0, 100).empty());
  EXPECT_EQ(g_voice_channels[kCh].state, 0);
}

// Play orders on a recording channel are refused and a stop only answers: the
// recording keeps its file and goes on.
TEST_F(Playback, ARecordingChannelRefusesPlayOrdersAndKeepsItsFile) {
  connect(kCh);
  put_message(kNum, voice(100));
  put_bytes("/mnt/nand1/msg/1_5.sys", voice(320));
  vm_record_request(kCh, file_ref(1, 77).data(), 4);
  ASSERT_EQ(g_voice_channels[kCh].state, 2);
  const int fd = g_voice_channels[kCh].fd;
  ASSERT_GE(fd, 0);
  order(vm_play_request, file_ref(1, kNum));
  EXPECT_EQ(answers(1), std::vector<Answer>{a3(166, 1, kNum)});
  order(vm_moh_play, file_ref(0, 5, 1));
  EXPECT_EQ(answers(1), std::vector<Answer>{a3(166, 0, 5)});
  order(vm_play_stop, file_ref(1, kNum));
  EXPECT_EQ(answers(1), std::vector<Answer>{a3(164, 1, kNum)});
  EXPECT_EQ(g_voice_channels[kCh].state, 2);
  EXPECT_EQ(g_voice_channels[kCh].recording, 1);
  EXPECT_EQ(g_voice_channels[kCh].fd, fd);
  EXPECT_EQ(g_voice_channels[kCh].play_thread_exists, 0);
}

TEST_F(Playback, ThirtyMillisecondFramesGoAsLongCommandAndTail) {
  connect(kCh, 4, 30);
  Bytes body = voice(700, 4);
  put_message(kNum, body);
  start_log();
  order(vm_play_request, file_ref(1, kNum));
  EXPECT_EQ(answers(1), std::vector<Answer>{a3(164, 1, kNum)});
  reaped();
  std::vector<Frame> f = frames();
  ASSERT_EQ(f.size(), 3u + kSilenceFrames);
  EXPECT_EQ(joined(f, 0, 3), padded(body, 240));
  expect_timestamps(f, 3, 240);
  EXPECT_EQ(only_refused(), 0u);
}

TEST_F(Playback, GreetingAndPromptLists) {
  connect(kCh);
  Bytes g1 = voice(160, 11), g3 = voice(200, 13), g2 = voice(160, 12);
  put_bytes("/mnt/nand1/msg/1_72.sys", g1);
  put_bytes("/mnt/nand2/2_72.sys", g2);
  put_bytes("/mnt/nand2/3_72.sys", g3);
  start_log();
  order(vm_play_request, file_ref(0, 72, 0x85));
  EXPECT_EQ(answers(1), std::vector<Answer>{a3(164, 0, 72)});
  reaped();
  std::vector<Frame> f = frames();
  ASSERT_EQ(f.size(), 1u + 2u + kSilenceFrames);
  Bytes expected = g1;
  Bytes p3 = padded(g3, 160);
  expected.insert(expected.end(), p3.begin(), p3.end());
  EXPECT_EQ(joined(f, 0, 3), expected);

  // A prompt list as the announcement composer fills it.
  g_voice_channels[kCh].frame_bytes = 160;
  Bytes p[3] = {voice(160, 21), voice(100, 22), voice(320, 23)};
  const uint16_t prompts[3] = {5, 6, 7};
  for (int i = 0; i < 3; ++i) put_bytes(("/mnt/nand1/ppt/1/" + std::to_string(prompts[i]) + ".ppt").c_str(), p[i]);
  VoiceChannel& c = g_voice_channels[kCh];
  for (int i = 0; i < 3; ++i) c.list[i] = prompts[i];
  c.list_count = 3;
  c.list_index = 0;
  c.number = 1234;
  start_log();
  vm_play_start(kCh, 17, 1, prompts[0]);
  EXPECT_EQ(answers(1), std::vector<Answer>{a3(164, 17, 1234)});
  reaped();
  f = frames();
  ASSERT_EQ(f.size(), 4u + kSilenceFrames);
  expected = p[0];
  Bytes p1 = padded(p[1], 160);
  expected.insert(expected.end(), p1.begin(), p1.end());
  expected.insert(expected.end(), p[2].begin(), p[2].end());
  EXPECT_EQ(joined(f, 0, 4), expected);
  EXPECT_TRUE(answers(0, 50).empty());
}

TEST_F(Playback, MusicOnHoldRepeatsUntilStopped) {
  connect(kCh);
  Bytes g = voice(320, 5);
  put_bytes("/mnt/nand1/msg/1_5.sys", g);
  dsp_emu_set_delay_ms(2);
  start_log();
  order(vm_moh_play, file_ref(0, 5, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(answers(0, 10).empty());
  order(vm_play_stop, file_ref(0, 5, 1));
  EXPECT_EQ(answers(1), std::vector<Answer>{a3(164, 0, 5)});
  EXPECT_EQ(g_voice_channels[kCh].play_thread_exists, 0);
  std::vector<Frame> f = frames();
  ASSERT_GT(f.size(), 6u + kSilenceFrames);
  // The file twice at least, then 10 silence frames: the stop's.
  Bytes twice = g;
  twice.insert(twice.end(), g.begin(), g.end());
  EXPECT_EQ(joined(f, 0, 4), twice);
  EXPECT_EQ(joined(f, f.size() - kSilenceFrames, f.size()), Bytes(160 * kSilenceFrames, 0xFF));
  dsp_emu_set_delay_ms(0);
}

TEST_F(Playback, QuietEndsLeaveNoAnswerAndNoThread) {
  const char* ends[] = {"audit", "disconnect", "new order", "reconnect"};
  put_bytes("/mnt/nand1/msg/1_5.sys", voice(320, 5));
  put_bytes("/mnt/nand1/msg/1_6.sys", voice(160, 6));
  dsp_emu_set_delay_ms(2);
  for (const char* how : ends) {
    connect(kCh);
    order(vm_moh_play, file_ref(0, 5, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    std::string end = how;
    if (end == "audit") {
      uint8_t states[8] = {0, 0, 0, 1, 0, 0, 0, 0};
      vm_channel_audit(8, states);
    } else if (end == "disconnect") {
      Bytes p = {26, 2, 1, 2};
      vc_on_disconnect(kCh, p.data(), uint16_t(p.size()));
    } else if (end == "new order") {
      order(vm_play_request, file_ref(0, 6, 1));
    } else {
      vc_channel_reset(kCh);
    }
    std::vector<Answer> a;
    for (const Answer& x : answers(end == "new order" ? 1 : 0, 300))
      if (x.type != 2) a.push_back(x);  // the audit's own answer
    if (end == "new order")
      EXPECT_EQ(a, std::vector<Answer>{a3(164, 0, 6)}) << how;  // only the new playback's
    else
      EXPECT_TRUE(a.empty()) << how << " " << (a.empty() ? Answer{} : a[0]);
    reaped();
    EXPECT_EQ(g_voice_channels[kCh].playing, 0) << how;
    EXPECT_EQ(g_voice_channels[kCh].fd, -1) << how;
    if (g_chan_conn_id[kCh] >= 0) destroy_port_connection(kCh);
  }
  dsp_emu_set_delay_ms(0);
}

TEST_F(Playback, ARefusedFrameEndsThePlaybackWithoutSilence) {
  connect(kCh);
  put_message(kNum, voice(800, 7));
  dsp_emu_set_status(0x9403, kDspStatusBadParams);
  start_log();
  order(vm_play_request, file_ref(1, kNum));
  EXPECT_EQ(answers(1), std::vector<Answer>{a3(164, 1, kNum)});
  reaped();
  EXPECT_EQ(frames().size(), 1u);  // the refused one, and nothing after it
  EXPECT_TRUE(answers(0, 50).empty());
  dsp_emu_set_status(0x9403, 0);
}

}  // namespace
