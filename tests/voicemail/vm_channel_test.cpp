// The voice channel table: start-up values, what each reset writes and keeps, the
// lamps with their holders, and the call server's audit through the link's receive
// path with its forced return to idle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

#include "platform/gpio.h"
#include "platform/vmfile.h"
#include "tests/common/board_root.h"
#include "tests/link/link_board.h"
#include "voicemail/vm_channel.h"
#include "voicemail/voicemail.h"

namespace {

// With n of 0 the answer is true.
bool all_bytes(const void* p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<const uint8_t*>(p)[i] != v) return false;
  return true;
}

// F_GETFD fails on a number that is not open. The kernel reuses numbers, so ask before another
// file is opened, or the new file would answer for the old one.
bool open_fd(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Every field a value no reset writes.
void spoil(uint8_t ch) {
  // The descriptor 99 and the lamp flags are bare values: no file is opened and no lamp is
  // switched. A test that needs a real file has to store its descriptor afterwards.
  VoiceChannel& c = g_voice_channels[ch];
  PlayFrame& f = g_play_frames[ch];
  g_chan_conn_id[ch] = 5;
  g_conn_enabled[ch] = 1;
  g_srtp_dirs[ch] = 3;
  c.payload_type = 18;
  c.packet_interval = 30;
  c.frame_bytes = 240;
  c.kind = 1;
  c.type = 2;
  c.number = 77;
  std::strcpy(c.path, "/mnt/nand1/msg/77.usr");
  c.fd = 99;
  c.store = 1;
  c.preamble = c.repeat = c.greeting_list = 1;
  c.list_index = 3;
  c.list_count = 4;
  // The second entry gets a value of its own because the resets clear just the head of the list:
  // after one, list[0] is 0 and list[1] must still be 8.
  c.list[0] = 9;
  c.list[1] = 8;
  std::memset(c.callee_number, '1', sizeof c.callee_number);
  std::memset(c.caller_number, '2', sizeof c.caller_number);
  std::memset(c.cli, '3', sizeof c.cli);
  c.day = c.month = c.year = c.weekday = c.hour = c.minute = c.second = c.flag = 7;
  c.callee_dial = c.caller_dial = 0x1234;
  c.info_number = 55;
  std::strcpy(c.preamble_path, "/mnt/nand1/msg/77.pre");
  std::memset(c.header_filler, 0x11, sizeof c.header_filler);
  c.recording = c.playing = c.record_stop = 1;
  c.state = 2;
  c.frame_count = 12;
  f.timestamp = 1234;
  f.flag = 1;
  f.length = 160;
  f.split = 1;
  std::memset(f.data, 0x22, sizeof f.data);
  // Here 0 is the spoilt value, since a reset writes -1 to this field. In the same way
  // last_speech_fc gets 0x9402 because start-up writes 0x9403.
  c.first_start = 0;
  c.voice_start_sent = 2;
  c.buffer_len = 100;
  c.buffer_pos = 50;
  c.remote_addr = 0x0A0A0A02;
  c.remote_port = 4000;
  c.tx_ssrc = 0xABCD;
  c.last_speech_fc = 0x9402;
  c.play_thread_exists = 1;
  c.record_led = c.play_led = 1;
}

// The values index Group::written, so their order must stay that of the four flags in each row of
// kGroups.
enum Op { kInit, kReset, kClear, kSub };

// One group of fields: whether it holds its reset value, whether it still holds what
// spoil() wrote, and which of the four operations write it.
struct Group {
  // Also a key: the reset test picks out the group named "fd" by this text, so renaming that row
  // would change what is checked.
  const char* name;
  // Both predicates join their fields with "and". If an operation writes just some of the fields a
  // group checks, neither predicate holds, and the test fails whichever way the flag is set.
  std::function<bool(uint8_t)> reset_value;
  std::function<bool(uint8_t)> spoilt;
  // Indexed by Op; 1 means that the operation must leave the group at its reset value, 0 that it
  // must leave what spoil() wrote.
  bool written[4];
};

// Shorthands that work inside the lambdas below, where ch is the parameter; they are removed again
// after the table.
#define CH g_voice_channels[ch]
#define FR g_play_frames[ch]
// The flags at the end of each row stand for init, reset, clear and sub-thread. For example {1, 1,
// 0, 1} on "fd" says that clear alone keeps the descriptor, and {0, 0, 0, 0} on "info number" that
// none of the four touches it. A field added to the channel needs a place in spoil() and in a row
// here, or its resets go unchecked.
const Group kGroups[] = {
    {"connection id, enabled", [](uint8_t ch) { return g_chan_conn_id[ch] == -1 && g_conn_enabled[ch] == 0; },
     [](uint8_t ch) { return g_chan_conn_id[ch] == 5 && g_conn_enabled[ch] == 1; }, {1, 0, 0, 0}},
    {"payload type, interval, frame bytes",
     [](uint8_t ch) { return CH.payload_type == 0 && CH.packet_interval == 0 && CH.frame_bytes == 0; },
     [](uint8_t ch) { return CH.payload_type == 18 && CH.packet_interval == 30 && CH.frame_bytes == 240; },
     {1, 1, 1, 0}},
    {"kind, type, number, path",
     [](uint8_t ch) { return CH.kind == 0 && CH.type == 0 && CH.number == 0 && CH.path[0] == 0; },
     [](uint8_t ch) { return CH.kind == 1 && CH.type == 2 && CH.number == 77 && CH.path[0] == '/'; },
     {1, 1, 0, 1}},
    {"fd", [](uint8_t ch) { return CH.fd == -1; }, [](uint8_t ch) { return CH.fd == 99; }, {1, 1, 0, 1}},
    {"store, preamble, repeat, greeting list",
     [](uint8_t ch) { return CH.store == 0 && CH.preamble == 0 && CH.repeat == 0 && CH.greeting_list == 0; },
     [](uint8_t ch) { return CH.store == 1 && CH.preamble == 1 && CH.repeat == 1 && CH.greeting_list == 1; },
     {1, 1, 1, 1}},
    {"play list head",
     [](uint8_t ch) { return CH.list_index == 0 && CH.list_count == 0 && CH.list[0] == 0 && CH.list[1] == 8; },
     [](uint8_t ch) { return CH.list_index == 3 && CH.list_count == 4 && CH.list[0] == 9; }, {1, 1, 1, 1}},
    {"message information",
     [](uint8_t ch) {
       return all_bytes(CH.callee_number, 6, 0) && all_bytes(CH.caller_number, 6, 0) && all_bytes(CH.cli, 24, 0) &&
              CH.day == 0 && CH.second == 0 && CH.flag == 0 && CH.callee_dial == 0 && CH.caller_dial == 0;
     },
     [](uint8_t ch) { return CH.cli[0] == '3' && CH.flag == 7 && CH.caller_dial == 0x1234; }, {1, 1, 1, 1}},
    {"info number", [](uint8_t ch) { return CH.info_number == 0; }, [](uint8_t ch) { return CH.info_number == 55; },
     {0, 0, 0, 0}},
    {"preamble path",
     [](uint8_t ch) {
       // The second check starts at offset 5, so it covers the terminator and the rest of the
       // array: no tail of the longer old path may stay behind the word.
       return std::string(CH.preamble_path) == "empty" && all_bytes(CH.preamble_path + 5, kChannelPath - 5, 0);
     },
     [](uint8_t ch) { return CH.preamble_path[0] == '/'; }, {1, 1, 1, 1}},
    {"header filler", [](uint8_t ch) { return all_bytes(CH.header_filler, kHeaderFiller, 0xFF); },
     [](uint8_t ch) { return all_bytes(CH.header_filler, kHeaderFiller, 0x11); }, {1, 1, 1, 1}},
    {"recording, playing, record stop",
     [](uint8_t ch) { return CH.recording == 0 && CH.playing == 0 && CH.record_stop == 0; },
     [](uint8_t ch) { return CH.recording == 1 && CH.playing == 1 && CH.record_stop == 1; }, {1, 1, 1, 1}},
    {"state", [](uint8_t ch) { return CH.state == 0; }, [](uint8_t ch) { return CH.state == 2; }, {1, 1, 1, 0}},
    {"frame count, frame timestamp", [](uint8_t ch) { return CH.frame_count == 0 && FR.timestamp == 0; },
     [](uint8_t ch) { return CH.frame_count == 12 && FR.timestamp == 1234; }, {1, 1, 1, 0}},
    {"frame flag, length, split", [](uint8_t ch) { return FR.flag == 0 && FR.length == 0 && FR.split == 0; },
     [](uint8_t ch) { return FR.flag == 1 && FR.length == 160 && FR.split == 1; }, {1, 1, 1, 1}},
    {"frame data", [](uint8_t ch) { return all_bytes(FR.data, kPlayFrameData, 0xFF); },
     [](uint8_t ch) { return all_bytes(FR.data, kPlayFrameData, 0x22); }, {1, 1, 1, 0}},
    {"first start", [](uint8_t ch) { return CH.first_start == -1; }, [](uint8_t ch) { return CH.first_start == 0; },
     {1, 1, 1, 0}},
    {"SRTP directions", [](uint8_t ch) { return g_srtp_dirs[ch] == 0; }, [](uint8_t ch) { return g_srtp_dirs[ch] == 3; },
     {1, 1, 1, 0}},
    {"voice start sent", [](uint8_t ch) { return CH.voice_start_sent == 0; },
     [](uint8_t ch) { return CH.voice_start_sent == 2; }, {1, 1, 1, 1}},
    {"buffer length, position", [](uint8_t ch) { return CH.buffer_len == 0 && CH.buffer_pos == 0; },
     [](uint8_t ch) { return CH.buffer_len == 100 && CH.buffer_pos == 50; }, {0, 1, 1, 1}},
    {"remote address, port, SSRC",
     [](uint8_t ch) { return CH.remote_addr == 0 && CH.remote_port == 0 && CH.tx_ssrc == 0; },
     [](uint8_t ch) { return CH.remote_addr == 0x0A0A0A02 && CH.remote_port == 4000 && CH.tx_ssrc == 0xABCD; },
     {0, 1, 1, 0}},
    {"last speech function", [](uint8_t ch) { return CH.last_speech_fc == 0x9403; },
     [](uint8_t ch) { return CH.last_speech_fc == 0x9402; }, {1, 0, 0, 0}},
    {"play thread exists", [](uint8_t ch) { return CH.play_thread_exists == 0; },
     [](uint8_t ch) { return CH.play_thread_exists == 1; }, {1, 0, 0, 0}},
    {"lamp holders", [](uint8_t ch) { return CH.record_led == 0 && CH.play_led == 0; },
     [](uint8_t ch) { return CH.record_led == 1 && CH.play_led == 1; }, {1, 0, 0, 0}},
};
#undef CH
#undef FR

TEST(VoiceChannelTable, EveryChannelStartsIdleWithItsStartUpValues) {
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) {
    // Spoiling first proves that init wrote the values; a table that had merely never been used
    // could pass some of the checks without it.
    spoil(ch);
    vm_channel_init(ch);
    const VoiceChannel& c = g_voice_channels[ch];
    EXPECT_EQ(c.state, 0);
    EXPECT_EQ(g_chan_conn_id[ch], -1);
    EXPECT_STREQ(c.preamble_path, "empty");
    EXPECT_TRUE(all_bytes(c.header_filler, 40, 0xFF));
    EXPECT_EQ(c.last_speech_fc, 0x9403);
    EXPECT_EQ(c.first_start, -1);
    EXPECT_EQ(c.fd, -1);
  }
  spoil(0);
  // Channel 0 is the one looked at, so an index cut to three bits, where 8 becomes 0, would be
  // caught.
  vm_channel_init(8);  // no ninth channel: nothing is written anywhere
  EXPECT_EQ(g_voice_channels[0].state, 2);
}

// Runs each operation on a freshly spoilt channel and compares every group with the table, once
// for what must be written and once for what must be kept.
TEST(VoiceChannelTable, EachResetWritesExactlyItsFieldsAndClosesNoFile) {
  const struct {
    Op op;
    const char* name;
    void (*run)(uint8_t);
  } ops[] = {{kInit, "init", vm_channel_init},
             {kReset, "reset", vm_channel_reset},
             {kClear, "clear", vm_channel_clear},
             {kSub, "sub-thread", init_sub_thread_ch_flags}};
  for (const auto& op : ops) {
    spoil(3);
    int fd = VmFileOpen("/probe.bin", 0x42);
    ASSERT_GE(fd, 0);
    // Clear must keep the descriptor, so it runs with spoil()'s 99, which the table looks for. The
    // other three get a real open file, so that closing it would be noticed.
    if (op.op != kClear) g_voice_channels[3].fd = fd;
    op.run(3);
    for (const Group& g : kGroups) {
      // For the operations that drop the descriptor the check is made here directly, because the
      // channel held a real one and not the 99 of the table.
      if (op.op != kClear && std::string(g.name) == "fd") {
        EXPECT_EQ(g_voice_channels[3].fd, -1) << op.name;
        continue;
      }
      if (g.written[op.op]) {
        EXPECT_TRUE(g.reset_value(3)) << op.name << " leaves " << g.name;
      } else {
        EXPECT_TRUE(g.spoilt(3)) << op.name << " writes " << g.name;
      }
    }
    // The resets forget the descriptor without closing it. Whoever calls them has to close the
    // file first or keep its number, otherwise the descriptor leaks.
    EXPECT_TRUE(open_fd(fd)) << op.name << " closed the channel's file";
    VmFileClose(fd);
  }
}

TEST(VoiceChannelTable, TheEndOfUseResetFollowsTheSrtpDirections) {
  spoil(1);
  // spoil() left both SRTP directions set. The state stays 2 although playing is cleared, which is
  // what the sub-thread column of the table does; with the directions at 0, further down, the
  // state goes to 0 as well.
  vm_channel_end_of_use(1);  // SRTP directions: the state stays busy
  EXPECT_EQ(g_voice_channels[1].state, 2);
  EXPECT_EQ(g_voice_channels[1].playing, 0);
  spoil(1);
  g_srtp_dirs[1] = 0;
  vm_channel_end_of_use(1);
  EXPECT_EQ(g_voice_channels[1].state, 0);
}

class VoiceLamps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(gpio_open(), 0);
    // Init also clears the lamp holder flags. The tests above leave them at 1 on some channels,
    // and such a holder would keep a lamp on here.
    for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) vm_channel_init(ch);
  }
  // Waits until the lamp's line in the device state file has the wanted value or the time is up,
  // and gives back the value it then has. The wait is needed because the file follows the lamp
  // with a delay.
  static std::string lamp(const char* key, const char* want, int ms = 5000) {
    return root_value_within("dev/devgpio.state", key, want, ms);
  }
};

// Two channels hold the same lamp and let go in turn. The same steps run for both lamps, each with
// its own pair of hold and release functions.
TEST_F(VoiceLamps, TheLampStaysOnUntilItsLastHolderLetsGo) {
  const struct {
    const char* key;
    void (*hold)(uint8_t);
    void (*release)(uint8_t);
  } lamps[] = {{"led_play", vm_play_led_hold, gpio_play_led_off_if_idle},
               {"led_record", vm_record_led_hold, gpio_record_led_off_if_idle}};
  for (const auto& l : lamps) {
    l.hold(2);
    l.hold(5);
    EXPECT_EQ(lamp(l.key, "1"), "1");
    l.release(2);
    // Asks for "0" and expects "1": the call has to run through its whole 400 ms, long enough for
    // the state file to show a lamp that went off too early.
    EXPECT_EQ(lamp(l.key, "0", 400), "1") << l.key << " went off while channel 5 holds it";  // past 3 mirrors
    l.release(5);
    EXPECT_EQ(lamp(l.key, "0"), "0") << l.key;
  }
}

// The audit through the link's receive path, the engine's table registered as at
// start-up; the channels' files are real descriptors.
class ChannelAudit : public linktest::LinkBoard {
 protected:
  void SetUp() override {
    LinkBoard::SetUp();
    // The link calls the engine through these hooks, so the audit is tested from the received
    // message on and not by a direct call.
    vm_->vm_channel_audit = [](const LinkRxMsg& m) { vm_channel_audit(m.length, m.payload); };
    vm_->channel_state = [](uint8_t ch) { return g_voice_channels[ch].state.load(); };
    vm_->vm_channel_init = vm_channel_init;
    // All channels start spoilt, so a network start that failed to initialise them would leave
    // them busy and the audits below would answer differently.
    for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) spoil(ch);
    seed({});
    ASSERT_EQ(start(), 0);  // the link's network start initialises the channels
    ASSERT_GE(gpio_open(), 0);
    register_ready();
    // Takes away what the link sent while registering, so that audit() finds just the messages its
    // own delivery caused.
    sent();
  }
  // Delivers a type 2 message with one state byte per channel and returns the payloads sent in
  // reply. A reply of another type fails the test but is still collected, so the caller's count
  // shows it too.
  std::vector<linktest::Bytes> audit(const linktest::Bytes& states) {
    deliver(2, states);
    std::vector<linktest::Bytes> answers;
    for (const linktest::Sent& s : sent()) {
      EXPECT_EQ(s.type, 2) << "the audit sent another message";
      answers.push_back(s.payload);
    }
    return answers;
  }

  // Puts an idle channel into use: state 1 plays and 2 records, each with a real open file and its
  // lamp held. The file belongs to the channel until the audit closes it; a test whose audit
  // leaves the channel busy closes it itself.
  static int busy(uint8_t ch, uint8_t state) {
    VoiceChannel& c = g_voice_channels[ch];
    int fd = VmFileOpen(state == 1 ? "/play.bin" : "/record.bin", 0x42);
    c.fd = fd;
    c.state = state;
    (state == 1 ? c.playing : c.recording) = 1;
    if (state == 1)
      vm_play_led_hold(ch);
    else
      vm_record_led_hold(ch);
    return fd;
  }
};

TEST_F(ChannelAudit, IdleReportsForceBusyChannelsIdleWithoutAnAnswerOfTheirOwn) {
  int play_fd = busy(3, 1);
  int record_fd = busy(6, 2);
  // The lamp has to be seen on first. Without this wait the "0" expected at the end could be the
  // file's content from before the lamp was switched on.
  ASSERT_EQ(root_value_within("dev/devgpio.state", "led_play", "1"), "1");
  // A 1 from the call server means idle. Channels 3 and 6 are busy here, so these reports force
  // them back, and the single answer already gives them as 1.
  auto answers = audit(linktest::Bytes(8, 1));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], linktest::Bytes(8, 1));
  for (uint8_t ch : {3, 6}) {
    EXPECT_EQ(g_voice_channels[ch].state, 0);
    EXPECT_EQ(g_voice_channels[ch].fd, -1);
    // A sum of 0 means that neither lamp is held by the channel, whichever of the two it had been
    // using.
    EXPECT_EQ(g_voice_channels[ch].play_led + g_voice_channels[ch].record_led, 0);
  }
  // Unlike the plain resets, the audit has to close the files: the resets would set the descriptor
  // to -1 and the open file would be lost.
  EXPECT_FALSE(open_fd(play_fd));
  EXPECT_FALSE(open_fd(record_fd));
  EXPECT_EQ(root_value_within("dev/devgpio.state", "led_play", "0"), "0");
  EXPECT_EQ(root_value_within("dev/devgpio.state", "led_record", "0"), "0");
}

TEST_F(ChannelAudit, AnswersEchoBusyStatesAndStopAtTheEighthOrTheEnd) {
  // Channel 4 stays busy through all four cases, which works because none of them reports a 1 in
  // its place.
  busy(4, 2);
  // The answer always has eight bytes. A busy channel returns the byte that was reported, not its
  // own state: reported 9, channel 4 answers 9 while its state is 2. With three bytes given, the
  // answers from the fourth on are 0, even for the busy channel 4.
  const struct {
    linktest::Bytes states;
    linktest::Bytes answer;
  } cases[] = {
      {{2, 2, 2, 2, 2, 2, 2, 2}, {1, 1, 1, 1, 2, 1, 1, 1}},           // 2: idle here answers 1, busy echoes
      {{2, 2, 2}, {1, 1, 1, 0, 0, 0, 0, 0}},                          // past a short payload: 0
      {{9, 9, 9, 9, 9, 9, 9, 9, 1, 1, 1}, {1, 1, 1, 1, 9, 1, 1, 1}},  // past the eighth: ignored
      {{}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto answers = audit(c.states);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], c.answer);
  }
  EXPECT_EQ(g_voice_channels[4].state, 2);  // no 1 reached it
  // No audit closed this file, as the channel was never forced idle, so the test does it.
  VmFileClose(g_voice_channels[4].fd);
}

}  // namespace
