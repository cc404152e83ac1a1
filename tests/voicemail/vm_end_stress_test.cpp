// The ends of a recording and of a playback racing each other and the DSP's events:
// each runs once (one answer from the ending side, nothing written after the close, no
// descriptor closed twice). Run under ThreadSanitizer with the other unit tests.
#include "tests/voicemail/vm_voice_rig.h"

#include <atomic>

namespace {

class EndStress : public VoiceRig {
 protected:
  static bool open_fd(int fd) { return fcntl(fd, F_GETFD) != -1; }
};

TEST_F(EndStress, RecordingEndsRaceTheSinkAndTheRecordThread) {
  connect(kCh);
  std::vector<int> sentinels;
  const Bytes frame = event(0x9403, voice(160, 3), 160);
  for (int round = 0; round < 60; ++round) {
    Bytes p = file_ref(1, 700);
    vm_record_request(kCh, p.data(), uint16_t(p.size()));
    ASSERT_EQ(g_voice_channels[kCh].recording, 1);
    std::atomic<bool> stop{false};
    std::thread events([&] {
      while (!stop) sink(kCh, frame);
    });
    // The board's own end on the record thread, racing the order below.
    g_voice_channels[kCh].record_stop = 1;
    std::thread pass([] { vm_record_pass(); });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    switch (round % 5) {
      case 0:
        vm_record_stop(kCh, nullptr, 0);
        break;
      case 1:
        vm_record_preamble_stop(kCh, p.data(), uint16_t(p.size()));
        break;
      case 2: {
        Bytes d = {26, 2, 1, 1};
        vc_on_disconnect(kCh, d.data(), uint16_t(d.size()));
        break;
      }
      case 3: {
        uint8_t states[8] = {0, 0, 0, 1, 0, 0, 0, 0};
        vm_channel_audit(8, states);
        break;
      }
      default:
        vc_channel_reset(kCh);
    }
    pass.join();
    Bytes before = read_all("/mnt/nand1/msg/700.usr");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    events.join();
    EXPECT_EQ(read_all("/mnt/nand1/msg/700.usr"), before) << "written after the close, round " << round;
    EXPECT_EQ((before.size() - 132) % 160, 0u) << round;
    EXPECT_EQ(g_voice_channels[kCh].fd, -1);
    // The board's end answers 167 and 162 once; an order's end answers 162 of its own.
    size_t n167 = 0, n162 = 0;
    for (const Answer& a : answers(0, 5)) {
      n167 += a.type == 167;
      n162 += a.type == 162;
    }
    EXPECT_LE(n167, 1u) << round;
    EXPECT_EQ(n162, n167 + (round % 5 < 2 ? 1 : 0)) << round;
    sentinels.push_back(bfs_open("/mnt/nand1/msg/700.usr", O_RDONLY));
    if (g_chan_conn_id[kCh] < 0) connect(kCh);
  }
  for (int fd : sentinels) {
    EXPECT_TRUE(open_fd(fd)) << "a descriptor was closed twice";
    bfs_close(fd);
  }
}

TEST_F(EndStress, APlaybacksOwnEndRacesItsStop) {
  connect(kCh);
  put_bytes("/mnt/nand1/msg/1_9.sys", voice(160, 9));
  std::vector<int> sentinels;
  for (int round = 0; round < 40; ++round) {
    Bytes p = file_ref(0, 9, 1);
    vm_play_request(kCh, p.data(), uint16_t(p.size()));
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 7)));
    vm_play_stop(kCh, p.data(), uint16_t(p.size()));
    EXPECT_EQ(g_voice_channels[kCh].play_thread_exists, 0);
    EXPECT_EQ(g_voice_channels[kCh].fd, -1);
    size_t n164 = 0;
    for (const Answer& a : answers(1, 200)) n164 += a.type == 164;
    EXPECT_GE(n164, 1u);  // the stop's own
    EXPECT_LE(n164, 2u);  // and the playback's end when it came first
    sentinels.push_back(bfs_open("/mnt/nand1/msg/1_9.sys", O_RDONLY));
    VoiceChannel& c = g_voice_channels[kCh];
    c.payload_type = 0;
    c.packet_interval = 20;
    c.frame_bytes = 160;
  }
  for (int fd : sentinels) {
    EXPECT_TRUE(open_fd(fd)) << "a descriptor was closed twice";
    bfs_close(fd);
  }
}

}  // namespace
