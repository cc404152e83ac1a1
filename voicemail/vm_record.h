// Recording: the call server's record orders (link message types 161 and 168) and
// their ends (162, 169), the speech-data events the DSP sends for a recording channel
// (stored in 2048-byte blocks of the channel's buffer and written to the file), and
// the record thread that acknowledges every event and ends a recording whose store ran
// nearly full or whose write failed.
//
// Every end of a recording, whichever thread runs it (main thread orders, the channel
// audit, the connection orders, the record thread), goes through one per-channel lock,
// so a recording ends once: the rest is written and synced once, the file is closed
// once, and nothing is written after the close. The receive thread's sink stores voice
// only while its channel records.
#pragma once

#include <cstddef>
#include <cstdint>

struct GtlMsg;

constexpr size_t kRecordBlock = 2048;          // voice reaches the file in writes of this size
constexpr size_t kSpeechVoiceMax = 720;        // voice bytes one event may carry
constexpr uint32_t kRecordAckWaitMs = 250;     // the record thread's wait for an event
constexpr uint32_t kRecordPassPauseMs = 10;    // its pause after each pass over the channels

// ---- Link handlers (main thread) ----
void vm_record_request(uint8_t channel, const uint8_t* payload, uint16_t length);           // 161
void vm_record_stop(uint8_t channel, const uint8_t* payload, uint16_t length);              // 162
void vm_record_preamble_request(uint8_t channel, const uint8_t* payload, uint16_t length);  // 168
void vm_record_preamble_stop(uint8_t channel, const uint8_t* payload, uint16_t length);     // 169

// Opens the target of kind 0 (greeting) or another kind (user message, or its preamble
// when `preamble` is set) and starts the recording; a failure is answered 167 and 162.
void vm_record_open(uint8_t channel, uint8_t kind, uint8_t type, uint16_t number);
// The DSP's speech data for a recording: the connection enabled, frame count 0, output
// on and the recording's coder.
void enable_channel_voice_io(uint8_t channel);
void resend_channel_voice_io(uint8_t channel);

// ---- Ends used by the other orders (main thread), none answered ----
// A running recording ends: speech data off and voice stop unless `dsp` is false, the
// collected part block written, the file synced and closed. The channel is not reset.
// True when a recording was running.
bool vm_record_end_quiet(uint8_t channel, bool dsp);

// ---- The DSP library's receive thread ----
// The speech-frame hook: the event offered to every channel's sink.
void record_data_all_channels(uint32_t connection, GtlMsg* msg);
// Stores the event's voice when `connection` is the channel's and the channel records.
void record_data_sink(uint8_t channel, uint32_t connection, const uint8_t* payload, size_t length);

// ---- The record thread ----
// Creates "_RecordMsgThread" once (start-up); the hook is set by it.
void start_record_thread();
// One pass of the record thread over the eight channels (tests drive it in process).
void vm_record_pass();
// Ends a recording the board stopped: 167 with the stores' full bits, then 162.
void vm_record_finished(uint8_t channel);
