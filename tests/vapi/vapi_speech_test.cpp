// Host speech against the emulated DSP: playing a buffer of frames, recording into a
// buffer or a frame handler, converting frames, and the stops.
#include <algorithm>
#include <atomic>
#include <future>

#include "VAPI/common/vapi/mspcmds/msp_media_cmds.h"
#include "board/dsp_emu_speech.h"
#include "tests/vapi/vapi_conn_rig.h"

namespace {

using Frame = std::vector<uint8_t>;

// A frame of `len` bytes in all: 8 header bytes (its length field at byte 6) and data.
Frame frame(size_t len, uint8_t seed) {
  Frame f(len);
  for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(seed + 3 * i);
  put_le16(&f[6], static_cast<uint16_t>(len - 8));
  return f;
}

Frame join(const std::vector<Frame>& frames) {
  Frame all;
  for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// The recorded form of a frame: padded to 4 bytes, its length field saying so.
Frame padded(Frame f) {
  f.resize((f.size() + 3) & ~size_t{3}, 0);
  put_le16(&f[6], static_cast<uint16_t>(f.size() - 8));
  return f;
}

struct Frag {
  uint16_t fcode;
  uint8_t length;
  bool operator==(const Frag& o) const { return fcode == o.fcode && length == o.length; }
};
std::ostream& operator<<(std::ostream& os, const Frag& f) {
  return os << std::hex << "{0x" << f.fcode << std::dec << ", " << int(f.length) << "}";
}

constexpr uint32_t kConn = 7;
constexpr uint8_t kMuLaw = 0;   // codec index whose coder is G.711 mu-law
constexpr uint32_t kLong = 60;  // a duration no test waits for

class SpeechTest : public VapiConnRig {
 protected:
  void SetUp() override {
    VapiConnRig::SetUp();
    device_setup();
    ASSERT_EQ(create(kConn), 0);
    ASSERT_EQ(set_up(kConn, 0), 0);
    msp = conn(kConn)->usMspChnl;
    from = log_size();
  }

  // The host's fragments since the set-up.
  std::vector<Frag> fragments() const {
    std::vector<Frag> out;
    auto log = dsp_emu_log();
    for (size_t i = from; i < log.size(); ++i)
      if ((log[i].fcode == kMspFcSyncData || log[i].fcode == kMspFcSyncEof) && log[i].type == 0)
        out.push_back({log[i].fcode, log[i].length});
    return out;
  }
  // The speech commands' operations since the set-up.
  std::vector<uint16_t> speech_ops() const {
    std::vector<uint16_t> ops;
    auto log = dsp_emu_log();
    for (size_t i = from; i < log.size(); ++i)
      if (log[i].fcode == kMspFcSpeech && log[i].words.size() > 1) ops.push_back(log[i].words[1] & 0xFF);
    return ops;
  }
  uint8_t mode() const {
    VcoreSemHold s(conn(kConn)->pstSpeechSem);
    return conn(kConn)->ucSpeechMode;
  }

  VapiStatus play(const Frame& buf, uint32_t duration = kLong) {
    return VAPI_StartPlaying(kConn, 0, kMuLaw, 1, duration, buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
  }
  VapiStatus record(uint8_t* buf, uint32_t size, VapiCompletionCallback handler = nullptr, uint32_t duration = kLong) {
    return VAPI_StartRecording(kConn, 0, kMuLaw, 1, duration, buf, size, handler, nullptr);
  }

  uint16_t msp = 0;
  size_t from = 0;
};

// Frames a frame handler was given.
struct Handed {
  std::mutex lock;
  std::vector<Frame> frames;
  std::vector<uint32_t> conns;
};
Handed& handed() {
  static Handed h;
  return h;
}
void frame_handler(uint32_t conn, uint8_t, int32_t, void* data, uint32_t len, uint32_t) {
  std::lock_guard<std::mutex> g(handed().lock);
  auto* p = static_cast<uint8_t*>(data);
  handed().frames.emplace_back(p, p + len);
  handed().conns.push_back(conn);
}
size_t handed_count() {
  std::lock_guard<std::mutex> g(handed().lock);
  return handed().frames.size();
}

TEST_F(SpeechTest, FramesArePlayedInTheFragmentsTheirSizeGives) {
  const struct {
    size_t len;
    std::vector<Frag> frags;
  } cases[] = {
      {100, {{kMspFcSyncEof, 112}}},
      {240, {{kMspFcSyncEof, 252}}},
      {241, {{kMspFcSyncData, 252}, {kMspFcSyncEof, 9}}},
      {600, {{kMspFcSyncData, 252}, {kMspFcSyncData, 252}, {kMspFcSyncEof, 124}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    from = log_size();
    size_t played_before = dsp_emu_speech(msp).played.size();
    Frame f = frame(c.len, static_cast<uint8_t>(c.len));
    ASSERT_EQ(play(f), 0);
    EXPECT_EQ(fragments(), c.frags);
    auto played = dsp_emu_speech(msp).played;
    ASSERT_EQ(played.size(), played_before + 1);
    EXPECT_EQ(played.back(), f);
    EXPECT_EQ(speech_ops(), (std::vector<uint16_t>{2, 0}));
    EXPECT_EQ(mode(), 0);
  }
}

TEST_F(SpeechTest, PlayingEndsAtAnEmptyFrameOrOneLongerThanWhatIsLeft) {
  Frame a = frame(100, 1), b = frame(300, 2);
  Frame empty = frame(8, 0);
  Frame too_long = frame(60, 3);
  put_le16(&too_long[6], 500);
  const struct {
    const char* name;
    Frame buffer;
    std::vector<Frame> played;
  } cases[] = {
      {"empty frame", join({a, b, empty, a}), {a, b}},
      {"longer than left", join({a, too_long}), {a}},
      {"first longer than the buffer", too_long, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    from = log_size();
    size_t before = dsp_emu_speech(msp).played.size();
    ASSERT_EQ(play(c.buffer), 0);
    auto played = dsp_emu_speech(msp).played;
    EXPECT_EQ(std::vector<Frame>(played.begin() + static_cast<long>(before), played.end()), c.played);
    EXPECT_EQ(speech_ops(), (std::vector<uint16_t>{2, 0}));
    EXPECT_EQ(mode(), 0);
  }
}

TEST_F(SpeechTest, RecordingFillsTheBufferUntilAFrameDoesNotFit) {
  std::vector<Frame> frames = {frame(102, 1), frame(102, 2), frame(102, 3), frame(102, 4), frame(102, 5),
                               frame(102, 6)};
  dsp_emu_speech_feed(msp, frames);
  Frame buf(250, 0xEE);
  ASSERT_EQ(record(buf.data(), static_cast<uint32_t>(buf.size())), 0);
  Frame want = join({padded(frames[0]), padded(frames[1])});
  EXPECT_EQ(Frame(buf.begin(), buf.begin() + 208), want);
  EXPECT_EQ(Frame(buf.begin() + 208, buf.end()), Frame(42, 0xEE));  // the third did not fit
  // Dropped, timer stopped, then speech off on the message after.
  EXPECT_EQ(speech_ops(), (std::vector<uint16_t>{1, 0}));
  EXPECT_GE(dsp_emu_speech(msp).sent.size(), 5u);
  EXPECT_EQ(logged_fc(kMspFcRecStart).size(), 1u);
  EXPECT_EQ(mode(), 0);
  DspSpeechState st = dsp_emu_speech(msp);
  EXPECT_GE(st.acks, 4u);  // each fragment taken is acknowledged
}

TEST_F(SpeechTest, LongFramesArriveInFragmentsAndAreJoined) {
  std::vector<Frame> frames = {frame(700, 9), frame(245, 8)};
  dsp_emu_speech_feed(msp, frames);
  handed().frames.clear();
  Frame buf(64, 0xEE);
  auto rec = std::async(std::launch::async, [&] { return record(buf.data(), 64, frame_handler); });
  ASSERT_TRUE(eventually([] { return handed_count() >= 3; }));
  EXPECT_EQ(VAPI_StopRecording(kConn), 0);
  ASSERT_EQ(rec.get(), 0);
  std::lock_guard<std::mutex> g(handed().lock);
  EXPECT_EQ(handed().frames[0], frames[0]);  // 0x9402 240, 244, then 0x9403 216
  EXPECT_EQ(handed().frames[1], frames[1]);
  EXPECT_EQ(handed().conns[0], kConn);
  EXPECT_EQ(buf, Frame(64, 0xEE));  // with a frame handler the buffer stays untouched
}

TEST_F(SpeechTest, StoppedRecordingEndsOnTheSpeechOffReply) {
  handed().frames.clear();
  auto rec = std::async(std::launch::async, [&] { return record(nullptr, 0, frame_handler); });
  ASSERT_TRUE(eventually([] { return handed_count() >= 2; }));
  EXPECT_EQ(VAPI_StopRecording(kConn), 0);
  EXPECT_EQ(VAPI_StopRecording(kConn), VAPI_ERR_NO_RECORDING);  // one stop per start
  ASSERT_EQ(rec.get(), 0);
  EXPECT_EQ(speech_ops(), (std::vector<uint16_t>{1, 0}));
  EXPECT_EQ(dsp_emu_speech(msp).mode, 0);  // the DSP was told
  EXPECT_EQ(mode(), 0);
  // Nothing is left over: the next recording runs until its own stop.
  EXPECT_EQ(VAPI_StopRecording(kConn), VAPI_ERR_NO_RECORDING);
  size_t before = handed_count();
  auto again = std::async(std::launch::async, [&] { return record(nullptr, 0, frame_handler); });
  ASSERT_TRUE(eventually([&] { return handed_count() >= before + 3; }));
  EXPECT_EQ(VAPI_StopRecording(kConn), 0);
  EXPECT_EQ(again.get(), 0);
}

TEST_F(SpeechTest, RecordingEndsWhenItsDurationElapses) {
  handed().frames.clear();
  ASSERT_EQ(record(nullptr, 0, frame_handler, 1), 0);
  EXPECT_GE(handed_count(), 1u);
  // Speech on, then speech off; a frame the DSP sent before it took the speech off is
  // answered with speech off once more, so a second one may follow.
  std::vector<uint16_t> ops = speech_ops();
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[0], 1);
  EXPECT_EQ(std::count(ops.begin() + 1, ops.end(), 0), static_cast<long>(ops.size() - 1));
  EXPECT_LE(ops.size(), 3u);
  EXPECT_EQ(mode(), 0);
}

TEST_F(SpeechTest, BadFragmentsOfTheDspAreDroppedOrCut) {
  std::vector<Frame> frames = {frame(100, 1), frame(100, 2), frame(100, 3), frame(100, 4)};
  dsp_emu_speech_feed(msp, frames);
  dsp_emu_speech_knob(DspSpeechKnob::ShortFragment);  // the first frame: 16 bytes only
  dsp_emu_speech_knob(DspSpeechKnob::OnePast);        // the second: a byte too many
  handed().frames.clear();
  auto rec = std::async(std::launch::async, [&] { return record(nullptr, 0, frame_handler); });
  ASSERT_TRUE(eventually([] { return handed_count() >= 3; }));
  EXPECT_EQ(VAPI_StopRecording(kConn), 0);
  ASSERT_EQ(rec.get(), 0);
  std::lock_guard<std::mutex> g(handed().lock);
  EXPECT_EQ(handed().frames[0], frames[1]);
  EXPECT_EQ(handed().frames[1], frames[2]);
}

TEST_F(SpeechTest, StopPlayingEndsOnTheSpeechOffReply) {
  std::vector<Frame> frames(3000, frame(168, 5));
  Frame buf = join(frames);
  auto p = std::async(std::launch::async, [&] { return play(buf); });
  ASSERT_TRUE(eventually([&] { return dsp_emu_speech(msp).played.size() >= 5; }));
  EXPECT_EQ(VAPI_StopPlaying(kConn), 0);
  ASSERT_EQ(p.get(), 0);
  EXPECT_LT(dsp_emu_speech(msp).played.size(), frames.size());
  EXPECT_EQ(speech_ops().front(), 2);
  EXPECT_EQ(speech_ops().back(), 0);
  EXPECT_EQ(mode(), 0);
  EXPECT_EQ(VAPI_StopPlaying(kConn), VAPI_ERR_NO_PLAYING);
}

TEST_F(SpeechTest, StopsWithoutAStartAreRefused) {
  EXPECT_EQ(VAPI_StopRecording(kConn), VAPI_ERR_NO_RECORDING);
  EXPECT_EQ(VAPI_StopPlaying(kConn), VAPI_ERR_NO_PLAYING);
  // A start the DSP refuses leaves no start behind for a stop to meet.
  dsp_emu_set_status(kMspFcRecStart, 5);
  Frame buf(100);
  EXPECT_EQ(record(buf.data(), 100), -5);
  EXPECT_EQ(VAPI_StopRecording(kConn), VAPI_ERR_NO_RECORDING);
  dsp_emu_set_status(kMspFcSpeech, 5);
  EXPECT_EQ(play(frame(100, 1)), -5);
  EXPECT_EQ(VAPI_StopPlaying(kConn), VAPI_ERR_NO_PLAYING);
  // Refused before it ran: a bad coding.
  EXPECT_EQ(VAPI_StartRecording(kConn, 0, 40, 1, 1, buf.data(), 100, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
  EXPECT_EQ(VAPI_StopRecording(kConn), VAPI_ERR_NO_RECORDING);
}

TEST_F(SpeechTest, ConversionCollectsTheConvertedFramesAndEndsOnTheLastReply) {
  std::vector<Frame> in = {frame(300, 0x11), frame(100, 0x77)};
  Frame input = join(in);
  Frame out(1024, 0xEE);
  ASSERT_EQ(VAPI_ConvertHostSpeechData(kConn, input.data(), static_cast<uint32_t>(input.size()), kDspEmuCoderMuLaw,
                                       out.data(), static_cast<uint32_t>(out.size()), kDspEmuCoderALaw, nullptr),
            0);
  std::vector<Frame> want;
  for (Frame f : in) {
    for (size_t i = 8; i < f.size(); ++i) f[i] = dsp_emu_ulaw_to_alaw(f[i]);
    want.push_back(padded(f));
  }
  Frame joined = join(want);
  EXPECT_EQ(Frame(out.begin(), out.begin() + static_cast<long>(joined.size())), joined);
  EXPECT_EQ(speech_ops(), (std::vector<uint16_t>{2}));  // no speech off: the input ended
  EXPECT_EQ(dsp_emu_speech(msp).played, in);
  EXPECT_EQ(mode(), 0);
}

TEST_F(SpeechTest, ConversionWithAFullOutputEndsWithSpeechOff) {
  std::vector<Frame> in = {frame(100, 1), frame(100, 2), frame(100, 3)};
  Frame input = join(in);
  Frame out(150, 0xEE);
  ASSERT_EQ(VAPI_ConvertHostSpeechData(kConn, input.data(), static_cast<uint32_t>(input.size()), 9, out.data(),
                                       static_cast<uint32_t>(out.size()), 9, nullptr),
            0);
  EXPECT_EQ(Frame(out.begin(), out.begin() + 100), in[0]);  // copied: not a G.711 pair
  EXPECT_EQ(Frame(out.begin() + 100, out.end()), Frame(50, 0xEE));
  // Speech off at once, and again for the reply of the fragment still outstanding.
  std::vector<uint16_t> ops = speech_ops();
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops.front(), 2);
  EXPECT_EQ(ops.back(), 0);
  EXPECT_EQ(dsp_emu_speech(msp).mode, 0);
  EXPECT_LT(dsp_emu_speech(msp).played.size(), 3u);  // the third frame was never sent
}

}  // namespace
