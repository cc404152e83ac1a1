// Announcements on a channel, in process: the order as the link hands it, the prompt
// check and its trace, the playback of the list as the emulated DSP takes its frames,
// the answers, and the choices for short orders, a too long list and a busy channel.
#include "tests/voicemail/vm_voice_rig.h"

#include "platform/ports.h"
#include "voicemail/vm_announce.h"

namespace {

class Announce : public VoiceRig {
 protected:
  void SetUp() override {
    VoiceRig::SetUp();
    for (const char* d : {"/mnt/nand1/ppt", "/mnt/nand1/ppt/1", "/mnt/nand1/ppt/2"}) bfs_mkdir(d, 0755);
    console();
  }
  // Prompt n of `set`: one 20 ms frame of the byte n.
  static void put_prompt(unsigned set, uint16_t n, size_t bytes = 160) {
    put_bytes(("/mnt/nand1/ppt/" + std::to_string(set) + "/" + std::to_string(n) + ".ppt").c_str(),
              Bytes(bytes, uint8_t(n)));
  }
  static Bytes order(uint16_t code, const Bytes& data, uint8_t set) {
    Bytes p = {uint8_t(code >> 8), uint8_t(code)};
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(set);
    return p;
  }
  static void announce(const Bytes& p) { ann_play_phrase(kCh, p.data(), uint16_t(p.size())); }
  static Answer a3(uint8_t type, uint16_t code) { return {type, {17, uint8_t(code >> 8), uint8_t(code)}}; }
  static std::vector<Answer> refused(uint16_t code) { return {a3(166, code), a3(164, code)}; }
  static std::string console() {
    std::string out;
    char buf[2048];
    for (int n; (n = port_OutRead(0, buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  void start_log() { from_ = dsp_emu_log().size(); }
  // The first byte of each voice frame the DSP took since start_log: the prompt that
  // frame came from (silence is left out).
  std::vector<unsigned> played() {
    std::vector<unsigned> out;
    std::vector<DspLogEntry> all = dsp_emu_log();
    for (size_t i = from_; i < all.size(); ++i) {
      const DspLogEntry& e = all[i];
      if (e.type != 0 || e.fcode != 0x9403 || e.words.size() < 8) continue;
      uint8_t first = uint8_t(e.words[7]);  // voice byte 0 (after the 12-byte frame head)
      if (first != 0xFF) out.push_back(first);
    }
    from_ = all.size();
    return out;
  }
  void reaped() {
    for (int i = 0; i < 400 && g_voice_channels[kCh].play_thread_exists; ++i) {
      reap_play_threads();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(g_voice_channels[kCh].play_thread_exists, 0);
  }
  size_t from_ = 0;
};

TEST_F(Announce, AComposedListPlaysInOrderAndIsAnsweredOnce) {
  connect(kCh);
  for (uint16_t n : {213, 86, 84, 89, 127}) put_prompt(1, n);
  start_log();
  announce(order(213, {14, 5}, 1));  // 14:05 in the default wording
  EXPECT_EQ(answers(1), (std::vector<Answer>{a3(164, 213)}));
  reaped();
  EXPECT_EQ(played(), (std::vector<unsigned>{213, 86, 84, 89, 127}));
  EXPECT_NE(console().find("prompt list : [213][86][84][89][127]\r\n"), std::string::npos);
  EXPECT_TRUE(answers(0, 100).empty());
  EXPECT_EQ(g_voice_channels[kCh].state, 0);

  // Phrase 5 of set 2 speaks prompt 5 of set 2 (the end's reset took the timing:
  // the call server connects anew).
  destroy_port_connection(kCh);
  connect(kCh);
  put_prompt(2, 5);
  announce(order(5, {}, 2));
  EXPECT_EQ(answers(1), (std::vector<Answer>{a3(164, 5)}));
  reaped();
  EXPECT_EQ(played(), (std::vector<unsigned>{5}));
}

TEST_F(Announce, AMissingPromptRefusesWithoutSound) {
  connect(kCh);
  for (uint16_t n : {31, 85}) put_prompt(1, n);
  start_log();
  announce(order(31, {0, 105}, 1));  // 31, 85, 84, 89: 84 is missing
  EXPECT_EQ(answers(2), refused(31));
  EXPECT_NE(console().find("prompt list : [31][85][84]\r\n"), std::string::npos);
  EXPECT_TRUE(played().empty());
  EXPECT_EQ(g_voice_channels[kCh].state, 0);
  EXPECT_EQ(g_voice_channels[kCh].list_count, 0);
  // A code above the prompts' range, and a builder refusing its data: checked, refused.
  announce(order(300, {}, 1));
  EXPECT_EQ(answers(2), refused(300));
  EXPECT_NE(console().find("prompt list : [300]\r\n"), std::string::npos);
  put_prompt(1, 3);
  announce(order(133, {}, 1));  // no digits: refused with the list {3} checked
  EXPECT_EQ(answers(2), refused(133));
  EXPECT_NE(console().find("prompt list : [3]\r\n"), std::string::npos);
  EXPECT_TRUE(played().empty());
}

TEST_F(Announce, OrdersTheCompositionCannotServe) {
  connect(kCh);
  put_prompt(1, 5);
  struct Row {
    const char* what;
    Bytes payload;
    std::vector<Answer> want;
  };
  const std::vector<Row> rows = {
      {"no phrase code", {}, {}},
      {"half a phrase code", {0}, {}},
      {"no set byte", {0, 5}, refused(5)},
      {"an address short of its octets", order(62, {10, 10}, 1), refused(62)},
      {"a digit string past the play list", order(211, Bytes(128, 0x11), 1), refused(211)},
  };
  for (const Row& r : rows) {
    announce(r.payload);
    EXPECT_EQ(answers(r.want.size(), 300), r.want) << r.what;
    EXPECT_EQ(g_voice_channels[kCh].state, 0) << r.what;
  }
  std::string trace = console();
  EXPECT_NE(trace.find("F> dsp[3] announcement of 0 bytes dropped\r\n"), std::string::npos);
  EXPECT_NE(trace.find("F> dsp[3] announcement of 1 bytes dropped\r\n"), std::string::npos);
  EXPECT_EQ(trace.find("prompt list"), std::string::npos) << trace;
}

TEST_F(Announce, Phrase177InALanguageItDoesNotServeAnswersOnly164) {
  connect(kCh);
  for (uint16_t n : {196, 89, 197}) put_prompt(1, n);
  announce(order(177, {5}, 1));  // set 1 has no version file: no language
  EXPECT_EQ(answers(1, 300), (std::vector<Answer>{a3(164, 177)}));
  EXPECT_TRUE(answers(0, 100).empty());
  EXPECT_EQ(console().find("prompt list"), std::string::npos);
}

TEST_F(Announce, PlayAllSpeaksEverySet1PromptInAscendingOrder) {
  connect(kCh);
  for (uint16_t n : {200, 7, 3}) put_prompt(1, n);
  put_prompt(2, 9);
  start_log();
  announce({0, 241});
  EXPECT_EQ(answers(1), (std::vector<Answer>{a3(164, 241)}));
  reaped();
  EXPECT_EQ(played(), (std::vector<unsigned>{3, 7, 200}));
  EXPECT_EQ(console().find("prompt list"), std::string::npos);

  // With data phrase 241 still speaks from set 1, whatever the set byte says; set 1
  // has no language, so the digit string is refused.
  announce(order(241, {0x12}, 2));
  EXPECT_EQ(answers(2), refused(241));
  EXPECT_NE(console().find("prompt list : [3]\r\n"), std::string::npos);

  // An empty set 1: the playback start refuses prompt 0.
  for (uint16_t n : {200, 7, 3}) bfs_remove(("/mnt/nand1/ppt/1/" + std::to_string(n) + ".ppt").c_str());
  announce({0, 241});
  EXPECT_EQ(answers(1), (std::vector<Answer>{{166, {17, 0, 0}}}));
}

TEST_F(Announce, AChannelWithoutConnectionOnlyTraces) {
  put_prompt(1, 5);
  announce(order(5, {}, 1));
  EXPECT_TRUE(answers(0, 200).empty());
  EXPECT_NE(console().find("F> dsp[3] is not ready to play prompt message\r\n"), std::string::npos);
}

// An announcement on a playing channel ends that playback unanswered, as a second
// play order does, and takes none of its settings: music on hold does not make the
// announcement repeat.
TEST_F(Announce, APlayingChannelEndsItsPlaybackFirst) {
  connect(kCh);
  put_bytes("/mnt/nand1/msg/1_5.sys", Bytes(320, 0x55));
  put_prompt(1, 5);
  dsp_emu_set_delay_ms(2);
  vm_moh_play(kCh, file_ref(0, 5, 1).data(), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  start_log();
  announce(order(5, {}, 1));
  EXPECT_EQ(answers(1), (std::vector<Answer>{a3(164, 5)}));
  reaped();
  // A frame of the greeting (0x55) may have gone out while the order came; none after.
  std::vector<unsigned> p = played();
  while (!p.empty() && p.front() == 0x55) p.erase(p.begin());
  EXPECT_EQ(p, (std::vector<unsigned>{5}));
  EXPECT_TRUE(answers(0, 100).empty());
  dsp_emu_set_delay_ms(0);
}

// A recording channel refuses the announcement and goes on recording.
TEST_F(Announce, ARecordingChannelRefusesAndKeepsRecording) {
  connect(kCh);
  put_prompt(1, 5);
  vm_record_request(kCh, file_ref(1, 77).data(), 4);
  ASSERT_EQ(g_voice_channels[kCh].state, 2);
  announce(order(5, {}, 1));
  EXPECT_EQ(answers(2), refused(5));
  EXPECT_EQ(g_voice_channels[kCh].state, 2);
  EXPECT_EQ(g_voice_channels[kCh].kind, 1);
  EXPECT_GE(g_voice_channels[kCh].fd, 0);
}

}  // namespace
