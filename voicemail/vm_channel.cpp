/*
 * Builds each channel's resets from small clear helpers, one per group of fields, so the resets
 * differ only in the groups they call. Stopping a play or record runs in a fixed order: the
 * operation ends first, then the record is reset, then the lamp is let go. Lamp holds are flags in
 * the channel records, changed under one mutex together with the lamp itself. The audit compares
 * the call server's state bytes with each channel's own state, forces channels idle through those
 * stops and answers with the outcome.
 */
#include "voicemail/vm_channel.h"

#include <cstring>
#include <mutex>

#include "link/control/link_msg.h"
#include "platform/gpio.h"
#include "platform/trace.h"
#include "platform/systime.h"
#include "platform/vmfile.h"
#include "voicemail/vm_play.h"
#include "voicemail/vm_record.h"

VoiceChannel g_voice_channels[kVoiceChannels];
PlayFrame g_play_frames[kVoiceChannels];
pthread_t g_play_threads[kVoiceChannels];
std::atomic<int32_t> g_chan_conn_id[kVoiceChannels] = {{-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}};
std::atomic<uint8_t> g_srtp_dirs[kVoiceChannels];
std::atomic<uint8_t> g_conn_enabled[kVoiceChannels];

namespace {

constexpr uint16_t kSpeechFcShort = 0x9403;
constexpr uint8_t kAuditIdle = 1;

// A release and a hold of one lamp decide on the holders and drive the lamp as one step.
std::mutex g_lamp_lock;

// What every reset writes: the operation's own fields.
void clear_operation(VoiceChannel& c, PlayFrame& f) {
  c.store = 0;
  c.preamble = 0;
  c.repeat = 0;
  c.greeting_list = 0;
  c.list_index = 0;
  c.list_count = 0;
  // Only the first entry is wiped; with list_count at 0 the later ones just keep old values.
  c.list[0] = 0;
  std::memset(c.callee_number, 0, sizeof c.callee_number);
  std::memset(c.caller_number, 0, sizeof c.caller_number);
  std::memset(c.cli, 0, sizeof c.cli);
  c.day = c.month = c.year = c.weekday = c.hour = c.minute = c.second = c.flag = 0;
  c.callee_dial = 0;
  c.caller_dial = 0;
  std::memset(c.preamble_path, 0, sizeof c.preamble_path);
  // The six bytes include the terminator.
  std::memcpy(c.preamble_path, "empty", 6);
  std::memset(c.header_filler, 0xFF, sizeof c.header_filler);
  c.recording = 0;
  c.playing = 0;
  c.record_stop = 0;
  f.flag = 0;
  f.length = 0;
  f.split = 0;
  c.voice_start_sent = 0;
}

// The current file's fields (all but the SRTP disconnect's clear).
void clear_file(VoiceChannel& c) {
  c.kind = 0;
  c.type = 0;
  c.number = 0;
  c.path[0] = '\0';
  // The descriptor is forgotten here, not closed, so whoever opened the file must have closed it
  // before this runs.
  c.fd = -1;
}

// Connection timing, state and the frame (all but the SRTP end of use).
void clear_timing(uint8_t ch) {
  VoiceChannel& c = g_voice_channels[ch];
  PlayFrame& f = g_play_frames[ch];
  c.payload_type = 0;
  c.packet_interval = 0;
  c.frame_bytes = 0;
  c.state = 0;
  c.frame_count = 0;
  f.timestamp = 0;
  std::memset(f.data, 0xFF, sizeof f.data);
  c.first_start = -1;
  // From here on the channel counts as one without SRTP, so vm_channel_end_of_use has to test the
  // directions before it picks a reset.
  g_srtp_dirs[ch] = 0;
}

void clear_buffer(VoiceChannel& c) {
  c.buffer_len = 0;
  c.buffer_pos = 0;
}

void clear_remote(VoiceChannel& c) {
  c.remote_addr = 0;
  c.remote_port = 0;
  c.tx_ssrc = 0;
}

bool valid(uint8_t ch) { return ch < kVoiceChannels; }

// Releases `held` of the channel; the lamp goes off (`off`) when no channel holds it.
void lamp_release(std::atomic<uint8_t> VoiceChannel::*held, uint8_t ch, GpioLampRequest off) {
  if (!valid(ch)) return;
  std::lock_guard<std::mutex> lock(g_lamp_lock);
  // The channel's own hold goes first so that the scan does not count it. With channels 2 and 5
  // holding, the release of 2 finds 5 and leaves the lamp lit; the release of 5 finds none and
  // turns it off.
  g_voice_channels[ch].*held = 0;
  for (const VoiceChannel& c : g_voice_channels)
    if ((c.*held).load() == 1) return;
  gpio_lamp(off);
}

void lamp_hold(std::atomic<uint8_t> VoiceChannel::*held, uint8_t ch, GpioLampRequest on) {
  if (!valid(ch)) return;
  std::lock_guard<std::mutex> lock(g_lamp_lock);
  // Flag and lamp change under the lock; otherwise a release on another thread could scan before
  // the flag is set and switch the lamp off after it was lit here.
  g_voice_channels[ch].*held = 1;
  gpio_lamp(on);
}

}  // namespace

void vm_channel_init(uint8_t ch) {
  if (!valid(ch)) return;
  VoiceChannel& c = g_voice_channels[ch];
  // The id is overwritten without destroying a connection, so this must run before one exists.
  g_chan_conn_id[ch] = -1;
  g_conn_enabled[ch] = 0;
  clear_timing(ch);
  clear_file(c);
  clear_operation(c, g_play_frames[ch]);
  c.last_speech_fc = kSpeechFcShort;
  c.play_thread_exists = 0;
  c.record_led = 0;
  c.play_led = 0;
}

void vm_channel_reset(uint8_t ch) {
  if (!valid(ch)) return;
  VoiceChannel& c = g_voice_channels[ch];
  clear_timing(ch);
  clear_file(c);
  clear_operation(c, g_play_frames[ch]);
  clear_buffer(c);
  clear_remote(c);
}

void vm_channel_clear(uint8_t ch) {
  if (!valid(ch)) return;
  VoiceChannel& c = g_voice_channels[ch];
  clear_timing(ch);
  clear_operation(c, g_play_frames[ch]);
  clear_buffer(c);
  clear_remote(c);
}

void init_sub_thread_ch_flags(uint8_t ch) {
  if (!valid(ch)) return;
  VoiceChannel& c = g_voice_channels[ch];
  TracePrintf("init_sub_thread_ch_flags [%d]\r\n", ch);
  // clear_timing and clear_remote are left out, so frame size, remote address, SRTP directions and
  // also `state` keep their values.
  clear_file(c);
  clear_operation(c, g_play_frames[ch]);
  clear_buffer(c);
}

void vm_channel_end_of_use(uint8_t ch) {
  if (!valid(ch)) return;
  if (g_srtp_dirs[ch] != 0)
    init_sub_thread_ch_flags(ch);
  else
    vm_channel_reset(ch);
}

void gpio_play_led_on() { gpio_lamp(kGpioLampPlayOn); }
void gpio_record_led_on() { gpio_lamp(kGpioLampRecordOn); }
void gpio_play_led_off_if_idle(uint8_t ch) { lamp_release(&VoiceChannel::play_led, ch, kGpioLampPlayOff); }
void gpio_record_led_off_if_idle(uint8_t ch) { lamp_release(&VoiceChannel::record_led, ch, kGpioLampRecordOff); }
void vm_play_led_hold(uint8_t ch) { lamp_hold(&VoiceChannel::play_led, ch, kGpioLampPlayOn); }
void vm_record_led_hold(uint8_t ch) { lamp_hold(&VoiceChannel::record_led, ch, kGpioLampRecordOn); }

void vm_stop_play_forced(uint8_t ch) {
  if (!valid(ch)) return;
  // The playback must end before the reset, which overwrites the descriptor and the frame it works
  // with.
  vm_play_end_quiet(ch);
  vm_channel_reset(ch);
  gpio_play_led_off_if_idle(ch);
}

void vm_stop_record_forced(uint8_t ch) {
  if (!valid(ch)) return;
  vm_record_end_quiet(ch, false);  // the part block written and synced before the close
  vm_channel_reset(ch);
  gpio_record_led_off_if_idle(ch);
}

void vm_channel_force_idle(uint8_t ch) {
  if (!valid(ch)) return;
  VoiceChannel& c = g_voice_channels[ch];
  if (c.state == 1) {
    vm_stop_play_forced(ch);
    gpio_play_led_off_if_idle(ch);
  } else if (c.state == 2) {
    vm_stop_record_forced(ch);
    gpio_record_led_off_if_idle(ch);
  }
  // The stops above already dropped the lamp of their own operation, so this catches a hold left
  // from the other one.
  if (c.play_led == 1)
    gpio_play_led_off_if_idle(ch);
  else if (c.record_led == 1)
    gpio_record_led_off_if_idle(ch);
}

void vm_channel_audit(uint16_t length, const uint8_t* states) {
  uint8_t answer[kAuditAnswerBytes] = {};
  for (uint16_t i = 0; i < length && i < kVoiceChannels; ++i) {
    uint8_t s = states[i];
    uint8_t ch = static_cast<uint8_t>(i);
    if (s == kAuditIdle) {
      if (g_voice_channels[ch].state != 0) vm_channel_force_idle(ch);
      answer[i] = kAuditIdle;
    } else {
      // A channel the server believes busy is never stopped, only reported. For states 1, 2, 2
      // with channels 0 and 1 playing and 2 idle, channel 0 is forced idle and the answer starts
      // 1, 2, 1; bytes past `length` stay 0.
      answer[i] = g_voice_channels[ch].state == 0 ? kAuditIdle : s;
    }
  }
  link_send_to_slot(0, 2, sizeof answer, answer);
}
