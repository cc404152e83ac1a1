// The eight voice channels of the DSP and all per-channel state of the voice-mail
// engine: the channel records, each channel's DSP connection id, the play frame it is
// sending and its playback thread; their start-up values and the three resets; the
// record and play lamps with the channels that hold them; and the call server's
// channel audit (link message type 2) with its forced return to idle.
//
// The table has no lock. Each field is written by the thread named in its comment;
// the values another thread polls are atomic. A channel is busy (`state` 1 or 2) from
// the start of its play or record until a reset returns it to idle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "platform/platform_opt.h"
#include "voicemail/vm_opt.h"

struct UtSem;

// The frame that a channel's playback is sending. Its first 8 bytes (timestamp, flag,
// length) and the voice bytes are what the speech-data command carries, in this order
// and these widths, little-endian (vm_speech.h writes them).
struct PlayFrame {
  uint32_t timestamp;             // frame_count x frame_bytes when it was prepared
  uint16_t flag;                  // 1 once prepared
  uint16_t length;                // voice bytes in it (frame_bytes)
  uint8_t data[kPlayFrameData];   // mu-law voice; 0xFF is silence
  uint8_t split;                  // 1: its first 232 bytes went out long, the last 8 are due
};

struct VoiceChannel {
  uint8_t payload_type;           // RTP payload type of the connection: 0, 4 or 18
  uint16_t packet_interval;       // RTP packet interval, ms
  uint8_t kind;                   // current file: 0 system greeting, 1 user message, 17 prompt
  uint8_t type;                   // greeting type or prompt set; 0 for a user message
  uint16_t number;                // message, greeting or prompt number
  char path[kChannelPath];        // path of the current file
  std::atomic<int32_t> fd;        // its descriptor, -1 none (the receive thread writes recordings to it)
  uint8_t store;                  // store of a recording: 0 "/mnt/nand1/msg", 1 "/mnt/nand2"
  char callee_number[6];          // message information of a user message
  char caller_number[6];
  char cli[24];
  char preamble_path[kChannelPath];  // the user message's preamble, or "empty"
  uint8_t header_filler[kHeaderFiller];  // always 0xFF
  uint8_t day, month, year, weekday, hour, minute, second, flag;
  uint16_t info_number;           // message the rewrite order updates; no reset touches it
  uint32_t callee_dial;           // dialled digits packed in nibbles
  uint32_t caller_dial;
  uint8_t preamble;               // 1 while a preamble plays or is recorded
  uint8_t repeat;                 // 1 for music on hold
  uint16_t list_index;            // play-list entry playing now
  uint16_t list_count;            // entries in the play list
  uint16_t list[kPlayListMax];    // prompt numbers, or greeting types 1 to 3
  std::atomic<uint8_t> recording;   // 1 while a recording runs
  std::atomic<uint8_t> playing;     // 1 while the playback thread is to go on
  std::atomic<uint8_t> state;       // 0 idle, 1 play, 2 record
  uint16_t frame_bytes;           // voice bytes per frame: packet_interval / 10 x 80
  uint16_t frame_count;           // frames prepared since the playback began
  UtSem* play_sem;                // the playback's semaphore; no reset touches it
  UtSem* record_sem;              // the record thread's semaphore; no reset touches it
  std::atomic<uint8_t> record_stop;  // 1: the recording must end (store full, write failed)
  std::atomic<uint8_t> play_thread_exists;  // 1 while the playback thread and play_sem exist
  std::atomic<uint16_t> last_speech_fc;     // function of the last speech-data event: 0x9402 or 0x9403
  uint8_t greeting_list;          // 1: `list` holds greeting types
  uint32_t remote_addr;           // remote RTP address of the transmit direction
  uint16_t remote_port;
  uint32_t tx_ssrc;
  uint8_t voice_start_sent;       // 0 until the playback sent its voice start, then 2
  uint8_t buffer[kChannelBuffer];  // playback: the last read; recording: the current block
  int32_t buffer_len;             // playback: bytes of the last read
  int32_t buffer_pos;             // playback: next unread byte; recording: bytes in the block
  int32_t first_start;            // -1 until an SRTP channel's first playback sent its voice start
  std::atomic<uint8_t> record_led;  // 1 while this channel holds the record lamp
  std::atomic<uint8_t> play_led;    // 1 while this channel holds the play lamp
};

extern VoiceChannel g_voice_channels[kVoiceChannels];
extern PlayFrame g_play_frames[kVoiceChannels];
extern pthread_t g_play_threads[kVoiceChannels];  // valid while play_thread_exists is 1
// DSP connection id of each channel (its channel number), -1 none; written only by
// the connection code on the main thread, read by any thread.
extern std::atomic<int32_t> g_chan_conn_id[kVoiceChannels];
// The connection code's companions that the start-up and the resets initialise:
// the channel's SRTP directions and its connection-enabled flag.
extern std::atomic<uint8_t> g_srtp_dirs[kVoiceChannels];
extern std::atomic<uint8_t> g_conn_enabled[kVoiceChannels];

// ---- Records and resets (a channel above 7 is ignored) ----
void vm_channel_init(uint8_t channel);          // start-up values; the link's network start, channels 0-7
void vm_channel_reset(uint8_t channel);         // back to idle; the caller closed the file
void vm_channel_clear(uint8_t channel);         // as reset, keeping kind, type, number, path and fd
void init_sub_thread_ch_flags(uint8_t channel);  // the end of a play or record with SRTP directions
// The end-of-use reset: init_sub_thread_ch_flags with SRTP directions, else vm_channel_reset.
void vm_channel_end_of_use(uint8_t channel);

// ---- Lamps (any thread) ----
void gpio_play_led_on();                        // play lamp on
void gpio_record_led_on();                      // record lamp on
void gpio_play_led_off_if_idle(uint8_t channel);    // the channel lets go; off when none holds it
void gpio_record_led_off_if_idle(uint8_t channel);
// A start of play (record): the channel takes hold of the lamp and it is lit, as one
// step against a release on another thread.
void vm_play_led_hold(uint8_t channel);
void vm_record_led_hold(uint8_t channel);

// ---- The channel audit (main thread) ----
// Link message type 2: one state byte per channel from channel 0; 1 forces a busy
// channel idle. Answers type 2 with eight bytes on slot 0.
void vm_channel_audit(uint16_t length, const uint8_t* states);
void vm_channel_force_idle(uint8_t channel);    // stops a play or record here, lamps released
void vm_stop_play_forced(uint8_t channel);      // thread ended; no silence, no DSP command, no answer
void vm_stop_record_forced(uint8_t channel);    // the part block written and synced; no answer
