// Playback: the call server's play orders (link message types 163 and 167, music on
// hold) and their stop (164), and the channel's playback thread, which sends one frame
// of the file at a time as a speech-data command and feeds the next when the DSP has
// acknowledged it: a user message (its preamble first), a system greeting or a list of
// them, a prompt or a list of prompts, or music on hold repeating until stopped. At
// the end of the last file it sends 10 frames of silence, stops the DSP's speech
// output, closes the file and answers 164.
//
// Each playback's end is claimed once: by its thread at the end of the files, by the
// stop order, or quietly (no silence, no answer) by a new play order, the disconnect,
// the re-connect and the channel audit, which also end the thread before they go on.
// No wait for an acknowledgement is unbounded: a frame the DSP refuses or leaves
// unanswered ends the playback as its end of file would, without silence.
#pragma once

#include <cstdint>

constexpr uint32_t kPlayAckWaitMs = 1000;  // the longest wait for a frame's acknowledgement
constexpr int kSilenceFrames = 10;

// ---- Link handlers (main thread) ----
void vm_play_request(uint8_t channel, const uint8_t* payload, uint16_t length);  // 163
void vm_play_stop(uint8_t channel, const uint8_t* payload, uint16_t length);     // 164
void vm_moh_play(uint8_t channel, const uint8_t* payload, uint16_t length);      // 167

// Opens the first file of kind `kind` and starts the playback (main thread). The
// caller has set the channel's `number` (what 164 carries) and, for a prompt list,
// `list` and `list_count`. A file that does not open is answered 166.
void vm_play_start(uint8_t channel, uint8_t kind, uint8_t type, uint16_t number);

// A running playback ends without silence, DSP command or answer: its thread ended,
// its semaphore destroyed, its file closed. The channel is not reset (main thread).
// True when a playback was running.
bool vm_play_end_quiet(uint8_t channel);

// Before a new play order: a running playback ends unanswered, as vm_play_end_quiet
// ends it, and no earlier playback's settings (repeat, preamble, greeting list) are
// left to the new one (main thread).
void vm_play_end_for_new_order(uint8_t channel);

// True while the channel records: play orders there are refused and a stop only
// answers, so the recording and its file go on.
bool vm_play_channel_records(uint8_t channel);

// The main loop's step: threads of ended playbacks joined, their semaphores destroyed.
void reap_play_threads();
// The library's play-acknowledgement hook (receive thread).
void play_frame_ack(uint32_t connection);
