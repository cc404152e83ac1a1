// Speech-data commands on a channel's connection against the emulated DSP: the rows as
// patched for the channel, the frames as the DSP takes them (checked against their
// layout there), and every frame's reply reaching the play-acknowledgement hook.
#include <gtest/gtest.h>

#include "tests/vapi/vapi_rig.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_passthru.h"
#include "voicemail/vm_speech.h"

namespace {

// Also used as the connection id below, so the connection seen in a reply can be compared directly
// with the channel.
constexpr uint8_t kCh = 2;

// Each test looks at the emulated DSP from two sides: sent() gives the raw commands as logged,
// speech() the state the DSP reached after taking them.
class SpeechData : public VapiRig {
 protected:
  void SetUp() override {
    VapiRig::SetUp();
    vm_channel_init(kCh);
    ASSERT_EQ(VAPI_CreateConnection(0, kCh, 2, kCh, 0, nullptr, nullptr), 0);
    g_chan_conn_id[kCh] = kCh;
    // Commands logged during start-up and connection set-up lie before this mark, so the first
    // sent() of a test returns just what the test caused.
    from_ = dsp_emu_log().size();
  }
  void TearDown() override {
    vm_channel_init(kCh);
    VapiRig::TearDown();
  }
  // Returns the log entries since the previous call and moves the mark, so a second call does not
  // see them again; calling it for nothing but that effect discards old entries.
  std::vector<DspLogEntry> sent() {
    std::vector<DspLogEntry> all = dsp_emu_log();
    std::vector<DspLogEntry> out(all.begin() + static_cast<long>(from_), all.end());
    from_ = all.size();
    return out;
  }
  static DspSpeechState speech() {
    DspDeviceState dev = dsp_emu_device();
    EXPECT_EQ(dev.channels.size(), 1u);
    return dev.channels.begin()->second.speech;
  }
  size_t from_ = 0;
};

TEST_F(SpeechData, PlayOnCarriesTheChannelsCoderInTwelveBytes) {
  const struct {
    uint8_t payload_type;
    uint16_t word;
  } cases[] = {{18, 0x0820}, {4, 0x0620}, {0, 0x0420}, {8, 0x0420}};
  // The payload type changes the high byte of the last word, while 0 and 8 share 0x04; the low
  // byte stays 0x20.
  for (const auto& c : cases) {
    g_voice_channels[kCh].payload_type = c.payload_type;
    vm_dsp_cmd40_on(kCh);
    auto log = sent();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].fcode, 0x9400);
    EXPECT_EQ(log[0].length, 12);
    // The logged words begin after 6 header bytes, so 12 bytes leave (12 - 6) / 2 = 3 words, and
    // words[k] sits at byte 6 + 2k of the command.
    EXPECT_EQ(log[0].words.size(), 3u);  // a 12-byte transport
    EXPECT_EQ(log[0].words[1], 0x0402);
    EXPECT_EQ(log[0].words[2], c.word) << int(c.payload_type);
    EXPECT_TRUE(speech().play_on);
  }
  vm_dsp_cmd40_off(kCh);
  EXPECT_EQ(sent()[0].words[1], 0x0400);
  EXPECT_FALSE(speech().play_on);
  vm_dsp_cmd41_on(kCh);
  EXPECT_EQ(sent()[0].fcode, 0x9404);
  EXPECT_TRUE(speech().output_on);
}

TEST_F(SpeechData, TheRecordingCoderCarriesTheIntervalBehindTheCommand) {
  g_voice_channels[kCh].payload_type = 4;
  g_voice_channels[kCh].packet_interval = 30;
  vm_dsp_set_coder(kCh);
  auto log = sent();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].fcode, 0x9400);
  EXPECT_EQ(log[0].length, 12);
  EXPECT_EQ(log[0].words, (std::vector<uint16_t>{0, 0x0601, 0x0402}));  // the transport goes by the length
  EXPECT_EQ(tmpl_param(g_passthru_tmpl[kRowRecordCoder], 2), 30);        // the row's last 4 bytes
  // The row holds 16 bytes but its command says 12, so parameter 2 with the interval stays in the
  // row and is not among the three logged words.
  EXPECT_EQ(g_passthru_tmpl[kRowRecordCoder].byte_length, 16u);
  EXPECT_EQ(speech().record_coder, 6);
}

TEST_F(SpeechData, VoiceStopFollowsTheSrtpDirectionsAndThePlayback) {
  const struct {
    uint8_t srtp, playing;
    std::vector<uint16_t> fcodes;
  } cases[] = {{0, 0, {0x8000}}, {0, 1, {0x8000}}, {1, 1, {0x8001}}, {1, 0, {}}};
  // With srtp 0 the stop is 0x8000 whether or not playback runs; with srtp 1 it is 0x8001 during
  // playback and nothing when idle. Case {0, 1} therefore expects 0x8000 then 0x9400, and {1, 0}
  // an empty list.
  for (const auto& c : cases) {
    g_srtp_dirs[kCh] = c.srtp;
    g_voice_channels[kCh].playing = c.playing;
    vm_dsp_stop_voice(kCh);
    vm_dsp_cmd40_off_normal(kCh);
    std::vector<uint16_t> fcodes;
    for (const auto& e : sent()) fcodes.push_back(e.fcode);
    std::vector<uint16_t> want = c.fcodes;
    if (c.srtp == 0) want.push_back(0x9400);  // the plain play-off goes only without SRTP
    EXPECT_EQ(fcodes, want) << int(c.srtp) << int(c.playing);
  }
  g_srtp_dirs[kCh] = 0;
}

TEST_F(SpeechData, FramesGoShortOrLongWithATailAndEachReplyIsAcknowledged) {
  PlayFrame& f = g_play_frames[kCh];
  // Each voice byte equals its own offset, so a value found in a command tells which part of the
  // frame was sent.
  for (size_t i = 0; i < kPlayFrameData; ++i) f.data[i] = static_cast<uint8_t>(i);
  f.timestamp = 0x01020304;
  f.flag = 1;
  f.length = 160;
  hook_log().clear();
  EXPECT_EQ(vm_dsp_play_packet(kCh, 160), 1);
  auto log = sent();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].fcode, 0x9403);
  // 20 bytes precede the voice, hence 160 + 20. The length field is at byte 18 (words[6]) and the
  // voice starts at byte 20 (words[7]); the timestamp goes low word first.
  EXPECT_EQ(log[0].length, 180);
  EXPECT_EQ(log[0].words[3], 0x0304);  // the frame header behind parameters 0 and 1
  EXPECT_EQ(log[0].words[4], 0x0102);
  EXPECT_EQ(log[0].words[6], 160);
  EXPECT_EQ(log[0].words[7], 0x0100);  // voice bytes 0 and 1

  // A 240-byte frame does not fit one command: 252 - 20 = 232 voice bytes go first, though the
  // length field still says 240. The split flag stays set until the tail takes the other 8 bytes
  // behind an 8-byte header.
  f.length = 240;
  EXPECT_EQ(vm_dsp_play_packet(kCh, 240), 1);
  EXPECT_EQ(f.split, 1);
  EXPECT_EQ(vm_dsp_play_tail(kCh, 8), 1);
  EXPECT_EQ(f.split, 0);
  log = sent();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].fcode, 0x9402);
  EXPECT_EQ(log[0].length, 252);
  EXPECT_EQ(log[0].words[6], 240);
  EXPECT_EQ(log[1].fcode, 0x9403);
  EXPECT_EQ(log[1].length, 16);
  EXPECT_EQ(log[1].words[1], 232 | 233 << 8);  // voice bytes 232 and 233 right behind the header

  EXPECT_EQ(vm_dsp_play_packet(kCh, 82), 1);  // 2 more than a multiple of 4: two zero bytes follow
  log = sent();
  EXPECT_EQ(log[0].length, 102);
  // 82 + 20 = 102 bytes are rounded up to 104 for the transport, giving 49 words, while the length
  // field of the command stays 102.
  EXPECT_EQ(log[0].words.size(), (104u - 6) / 2);
  EXPECT_EQ(log[0].words.back(), 0);

  DspSpeechState s = speech();
  EXPECT_EQ(s.short_frames, 2u);
  EXPECT_EQ(s.long_frames, 1u);
  EXPECT_EQ(s.tails, 1u);
  EXPECT_EQ(s.refused, 0u);
  // Replies arrive on their own time, so the test waits for four: two short frames, one long frame
  // and one tail.
  EXPECT_TRUE(hook_log().wait([] { return hook_log().play_acks.size() == 4; }));
  for (uint32_t conn : hook_log().play_acks) EXPECT_EQ(conn, kCh);
}

TEST_F(SpeechData, ABrokenFrameIsRefusedAndAnAcknowledgementIsCountedUnanswered) {
  PlayFrame& f = g_play_frames[kCh];
  f.split = 0;
  vm_dsp_play_tail(kCh, 8);  // a tail with no long frame before it
  PassThruTemplate& row = g_playframe_short_tmpl[kCh];
  vm_dsp_play_packet(kCh, 80);
  // Byte 18 is the voice length field. The row still holds the accepted 80-byte frame, so raising
  // the field to 120 and sending the row again makes a command that claims 40 bytes too many.
  put_le16(row.payload + 18, 120);  // its length field says more than it carries
  Set_PassThru_PlayFrame(kCh, kRowPlayShort);
  EXPECT_EQ(speech().refused, 2u);
  EXPECT_EQ(speech().short_frames, 1u);

  hook_log().clear();
  // Dropping the earlier entries moves from_ to the end of the log, which lets the wait below ask
  // for exactly one more entry.
  sent();
  // The acknowledgement repeats the last speech function code, so this value must come back as the
  // fcode of the logged entry.
  g_voice_channels[kCh].last_speech_fc = 0x9402;
  vm_dsp_record_ack(kCh);  // sent without waiting for a reply
  ASSERT_TRUE(dsp_emu_wait_log(from_ + 1, 2000));
  auto log = sent();
  ASSERT_EQ(log.back().fcode, 0x9402);
  EXPECT_EQ(log.back().type, 5);
  EXPECT_EQ(speech().acks, 1u);
  // This wait is meant to run out: no hook call within 300 ms shows that the acknowledgement drew
  // no reply.
  EXPECT_FALSE(hook_log().wait([] { return !hook_log().play_acks.empty(); }, 300));
}

}  // namespace
