// Recording in process: the record orders and their ends as the link hands them, the
// speech-data events as the DSP library's hook delivers them (straight to the sink, and
// once from the emulated DSP), the record thread's pass, and the files on sized stores.
#include "tests/voicemail/vm_voice_rig.h"

#include "VAPI/utils/ut.h"
#include "voicemail/vm_speech.h"
#include "voicemail/vm_store_layout.h"

namespace {

constexpr uint16_t kNum = 500;

class Recording : public VoiceRig {
 protected:
  void order(void (*handler)(uint8_t, const uint8_t*, uint16_t), const Bytes& p) {
    handler(kCh, p.data(), static_cast<uint16_t>(p.size()));
  }
  void record_message(uint16_t number = kNum) { order(vm_record_request, file_ref(1, number)); }
  void feed(const Bytes& v, size_t frame) {
    for (size_t at = 0; at < v.size(); at += frame) {
      size_t n = std::min(frame, v.size() - at);
      sink(kCh, event(0x9403, Bytes(v.begin() + long(at), v.begin() + long(at + n)), uint16_t(n)));
    }
  }
  static Bytes body(const char* path) {
    Bytes all = read_all(path);
    return all.size() >= kUserMessageHeader ? Bytes(all.begin() + kUserMessageHeader, all.end()) : Bytes{};
  }
  // The emulated DSP's only channel: the connection's.
  static DspSpeechDataState only_speech() {
    DspDeviceState d = dsp_emu_device();
    EXPECT_EQ(d.channels.size(), 1u);
    return d.channels.empty() ? DspSpeechDataState{} : d.channels.begin()->second.speech;
  }
  // The acknowledgements are not answered: the emulator counts them a moment later.
  static bool acks_reach(unsigned n) {
    for (int i = 0; i < 400; ++i) {
      if (only_speech().acks >= n) return only_speech().acks == n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static Answer end162(uint8_t kind, uint16_t n) { return {162, {kind, uint8_t(n >> 8), uint8_t(n)}}; }
  static Answer full167(uint8_t kind, uint16_t n, uint8_t bits) {
    return {167, {kind, uint8_t(n >> 8), uint8_t(n), bits}};
  }
};

TEST_F(Recording, UserMessageIsTheHeaderThenTheVoiceInBlocksOfTwoKilobytes) {
  struct Case {
    size_t bytes, frame;
    size_t on_file_before_stop;  // voice bytes written before the end: whole blocks only
  } cases[] = {
      {1000, 160, 0},      // a part block only
      {4096, 256, 4096},   // an exact multiple: nothing left for the end
      {2080, 160, 2048},   // a frame across the boundary
      {6000, 720, 4096},   // the longest frame
  };
  connect(kCh);
  for (const Case& k : cases) {
    record_message();
    ASSERT_EQ(g_voice_channels[kCh].state, 2);
    EXPECT_EQ(only_speech().record_coder, 4);
    Bytes v = voice(k.bytes, uint8_t(k.frame));
    feed(v, k.frame);
    EXPECT_EQ(body("/mnt/nand1/msg/500.usr").size(), k.on_file_before_stop) << k.bytes;
    order(vm_record_stop, {});
    EXPECT_EQ(answers(1), std::vector<Answer>{end162(1, kNum)});
    Bytes all = read_all("/mnt/nand1/msg/500.usr");
    ASSERT_EQ(all.size(), kUserMessageHeader + k.bytes);
    EXPECT_EQ(body("/mnt/nand1/msg/500.usr"), v) << k.bytes;
    EXPECT_EQ(g_voice_channels[kCh].state, 0);
    EXPECT_EQ(g_voice_channels[kCh].fd, -1);
  }
}

TEST_F(Recording, ThirtyMillisecondCompressedFramesArriveAsTwoEvents) {
  connect(kCh, 4, 30);
  record_message();
  Bytes v = voice(240 * 9, 4);
  for (size_t at = 0; at < v.size(); at += 240) {
    sink(kCh, event(0x9402, Bytes(v.begin() + long(at), v.begin() + long(at + 232)), 240));
    sink(kCh, tail_event(Bytes(v.begin() + long(at + 232), v.begin() + long(at + 240))));
  }
  EXPECT_EQ(g_voice_channels[kCh].last_speech_fc, 0x9403);
  order(vm_record_stop, {});
  EXPECT_EQ(body("/mnt/nand1/msg/500.usr"), v);
}

TEST_F(Recording, EventsTheSinkMustNotTake) {
  connect(kCh);
  connect(kCh + 1);
  record_message();
  sink(kCh, event(0x9403, voice(160), 400));      // the length runs past the event
  Bytes big = voice(721);
  sink(kCh, event(0x9403, big, 721));             // more than a frame holds
  Bytes shortest = {0x10, 0, 0, 0, 0x03, 0x94};
  sink(kCh, shortest);                            // no length field at all
  record_data_sink(kCh, kCh + 1, event(0x9403, voice(160), 160).data(), 180);  // another channel's
  sink(kCh + 1, event(0x9403, voice(160), 160));  // a stray event on a channel that does not record
  EXPECT_EQ(g_voice_channels[kCh + 1].record_stop, 0);
  EXPECT_EQ(g_voice_channels[kCh].buffer_pos, 0);
  Bytes good = voice(160, 9);
  sink(kCh, event(0x9403, good, 160));
  order(vm_record_stop, {});
  EXPECT_EQ(body("/mnt/nand1/msg/500.usr"), good);
  // After the end the channel's own stray events go nowhere and leave the next recording alone.
  sink(kCh, event(0x9403, voice(160), 160));
  EXPECT_EQ(body("/mnt/nand1/msg/500.usr"), good);
  EXPECT_EQ(g_voice_channels[kCh].record_stop, 0);
}

TEST_F(Recording, GreetingsGoToTheRoomierStoreAndPromptsAreNotRecorded) {
  struct Case {
    uint32_t f0, f1;
    const char* path;
  } cases[] = {{50000, 50000, "/mnt/nand1/msg/2_41.sys"}, {40000, 50000, "/mnt/nand2/2_41.sys"}};
  connect(kCh);
  for (const Case& k : cases) {
    size_stores(k.f0, k.f1);
    order(vm_record_request, file_ref(0, 41, 2));
    Bytes v = voice(500, 2);
    feed(v, 160);
    order(vm_record_stop, {});
    EXPECT_EQ(answers(1), std::vector<Answer>{end162(0, 41)});
    EXPECT_EQ(read_all(k.path), v) << k.path;
    bfs_remove(k.path);
  }
  put_bytes("/mnt/nand1/msg/17.usr", {1, 2, 3});
  order(vm_record_request, file_ref(17, 17));
  EXPECT_TRUE(answers(0, 100).empty());
  EXPECT_TRUE(exists("/mnt/nand1/msg/17.usr"));
  EXPECT_EQ(g_voice_channels[kCh].state, 0);
}

TEST_F(Recording, APreambleIsNamedInItsMessageAndGoesWithANewRecording) {
  connect(kCh);
  record_message();
  feed(voice(320), 160);
  order(vm_record_stop, {});
  order(vm_record_preamble_request, file_ref(1, kNum));
  Bytes pre = voice(800, 5);
  feed(pre, 160);
  order(vm_record_preamble_stop, file_ref(1, 777));
  EXPECT_EQ(answers(2), (std::vector<Answer>{end162(1, kNum), end162(1, 777)}));
  EXPECT_EQ(read_all("/mnt/nand1/msg/500.pre"), pre);
  Bytes all = read_all("/mnt/nand1/msg/500.usr");
  ASSERT_GE(all.size(), kUserMessageHeader);
  // The path, NUL-padded to the field's end.
  std::string path = "/mnt/nand1/msg/500.pre";
  Bytes field(kUmhPreambleSize, 0);
  std::copy(path.begin(), path.end(), field.begin());
  EXPECT_EQ(Bytes(all.begin() + kUmhPreamble, all.begin() + kUmhPreamble + kUmhPreambleSize), field);
  record_message();
  EXPECT_FALSE(exists("/mnt/nand1/msg/500.pre"));
  EXPECT_EQ(read_all("/mnt/nand1/msg/500.usr").size(), kUserMessageHeader);
}

TEST_F(Recording, RefusalsOnFullStores) {
  connect(kCh);
  size_stores(2064, 2064);
  record_message();
  EXPECT_EQ(answers(2), (std::vector<Answer>{full167(1, kNum, 3), end162(1, kNum)}));
  EXPECT_EQ(g_oFullLedOn, 1);
  order(vm_record_preamble_request, file_ref(1, kNum));
  EXPECT_EQ(answers(2), (std::vector<Answer>{full167(1, kNum, 3), end162(1, kNum)}));
  // A message file that cannot be made: a directory stands in its place.
  size_stores(90000, 5000);
  ASSERT_EQ(bfs_mkdir("/mnt/nand1/msg/9.usr", 0755), 0);
  put_bytes("/mnt/nand1/msg/9.usr/keep", {1});
  record_message(9);
  EXPECT_EQ(answers(2), (std::vector<Answer>{full167(1, 9, 3), end162(1, 9)}));
  EXPECT_EQ(g_voice_channels[kCh].state, 0);
}

TEST_F(Recording, AStoreRunningFullEndsTheRecordingOnTheRecordThread) {
  connect(kCh);
  size_stores(6000, 2000);
  record_message();
  Bytes v = voice(2200, 3);
  feed(v, 160);
  size_stores(2048, 2000);
  sink(kCh, event(0x9403, voice(160), 160));  // dropped: its store is at the stop mark
  EXPECT_EQ(g_voice_channels[kCh].record_stop, 1);
  vm_record_pass();
  // Store 0 ran full and store 1 is nearly full too: both bits, the lamp on.
  EXPECT_EQ(answers(2), (std::vector<Answer>{full167(1, kNum, 3), end162(1, kNum)}));
  EXPECT_EQ(g_oFullLedOn, 1);
  EXPECT_EQ(body("/mnt/nand1/msg/500.usr"), v);
  EXPECT_EQ(g_voice_channels[kCh].state, 0);
  EXPECT_EQ(g_voice_channels[kCh].fd, -1);
}

TEST_F(Recording, TheRecordThreadAcknowledgesTheLastEvent) {
  connect(kCh, 4, 30);
  record_message();
  size_t acks = only_speech().acks;
  sink(kCh, event(0x9402, voice(232), 240));
  vm_record_pass();
  EXPECT_TRUE(acks_reach(acks + 1));
  vm_record_pass();  // no event within the wait: acknowledged again
  EXPECT_TRUE(acks_reach(acks + 2));
  EXPECT_EQ(g_voice_channels[kCh].last_speech_fc, 0x9402);
}

TEST_F(Recording, EventsFromTheEmulatedDspReachTheFile) {
  connect(kCh);
  record_message();
  Bytes v = voice(160 * 5, 7);
  uint16_t msp = dsp_emu_device().channels.begin()->first;
  for (size_t at = 0; at < v.size(); at += 160) {
    std::vector<uint16_t> params(6 + 80, 0);
    params[5] = 160;
    for (size_t i = 0; i < 80; ++i) params[6 + i] = uint16_t(v[at + 2 * i] | v[at + 2 * i + 1] << 8);
    ASSERT_TRUE(dsp_emu_send_event(msp, 0x9403, params));
  }
  // The sink posts the record thread's semaphore once per stored event (and it was
  // created with a count of 1).
  for (size_t i = 0; i <= v.size() / 160; ++i) ASSERT_EQ(UT_SemWait(g_voice_channels[kCh].record_sem, 3000), 0) << i;
  order(vm_record_stop, {});
  Bytes got = body("/mnt/nand1/msg/500.usr");
  ASSERT_EQ(got.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], v[i]) << i;
}

TEST_F(Recording, OtherEndsCompleteTheFileWithoutAnAnswer) {
  const char* ends[] = {"disconnect", "audit", "re-record", "reconnect"};
  for (const char* how : ends) {
    connect(kCh);
    record_message();
    Bytes v = voice(2500, 6);
    feed(v, 250);
    std::string end = how;
    if (end == "disconnect") {
      Bytes p = {26, 2, 1, 1};
      vc_on_disconnect(kCh, p.data(), uint16_t(p.size()));
    } else if (end == "audit") {
      uint8_t states[8] = {0, 0, 0, 1, 0, 0, 0, 0};
      vm_channel_audit(8, states);
    } else if (end == "re-record") {
      record_message(501);
    } else {
      vc_channel_reset(kCh);
    }
    std::vector<Answer> a = answers(0, 100);
    for (const Answer& x : a) EXPECT_NE(x.type, 162) << how;
    Bytes got = body("/mnt/nand1/msg/500.usr");
    EXPECT_EQ(got.size(), v.size()) << how;
    EXPECT_TRUE(got == v) << how;
    EXPECT_EQ(g_voice_channels[kCh].recording, end == "re-record" ? 1 : 0) << how;
    order(vm_record_stop, {});
    answers(1);
    if (g_chan_conn_id[kCh] >= 0) destroy_port_connection(kCh);
  }
}

TEST_F(Recording, AnSrtpChannelEndsWithoutDspCommandsAndStaysBusy) {
  connect(kCh);
  g_srtp_dirs[kCh] = 1;
  record_message();
  Bytes v = voice(300, 8);
  feed(v, 150);
  size_t before = dsp_emu_log().size();
  order(vm_record_stop, {});
  EXPECT_EQ(answers(1), std::vector<Answer>{end162(1, kNum)});
  EXPECT_EQ(dsp_emu_log().size(), before);
  EXPECT_EQ(body("/mnt/nand1/msg/500.usr"), v);
  EXPECT_EQ(g_voice_channels[kCh].state, 2);
  Bytes p = {26, 2, 1, 1};
  vc_on_disconnect(kCh, p.data(), uint16_t(p.size()));
  EXPECT_EQ(g_voice_channels[kCh].state, 0);
}

TEST_F(Recording, AStopOnAnIdleChannelAnswersItsCurrentFile) {
  order(vm_record_stop, {});
  EXPECT_EQ(answers(1), std::vector<Answer>{end162(0, 0)});
}

}  // namespace
