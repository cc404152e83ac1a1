// The emulated DSP's RTP: each voice channel whose IP header (0x9000) names a source
// port gets a socket at that port on the internal link (board_opt.h), counts what
// arrives there (and, while the channel records, hands it to the firmware as
// speech-data events), turns the speech-data frames it is sent into RTP towards the
// header's destination, paced at the channel's packet interval, and applies SRTP
// (board/srtp.h) under the key and salt of its 0x8201 command. Its channels are
// mirrored to dev/dsp.channels below the board root, one line each, key never shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/dsp_emulator.h"

struct DspRtpCounts {
  uint16_t port = 0;     // where it is bound, 0 none
  bool srtp = false;
  uint64_t rx = 0;       // RTP taken
  uint64_t rx_bad = 0;   // not RTP, or SRTP under another key
  uint64_t tx = 0;       // RTP sent
};
DspRtpCounts dsp_rtp_counts(uint16_t channel);
// Waits until channel `channel` has taken `rx` packets; false after `timeout_ms`.
bool dsp_rtp_wait_rx(uint16_t channel, uint64_t rx, int timeout_ms);

// The voice of one RTP packet to a recording channel as the DSP's speech-data events:
// one 0x9403, or with `split` (payload type 4, 240 bytes) a 0x9402 of 232 bytes and
// length field 240, then a 0x9403 with the last 8. False when no firmware listens.
bool dsp_rtp_speech_events(uint16_t channel, const std::vector<uint8_t>& voice, bool split);
// True when the channel has its RTP port and its voice on, or started a recording so
// before it was made anew: a recording's voice is then the RTP it takes, not the
// host-speech pattern.
bool dsp_rtp_bound(uint16_t channel);
// Marks a channel so (tests that record without RTP: no host-speech pattern either).
void dsp_rtp_set_network_recorder(uint16_t channel);
// The reply packet to a message of frames for `channel`: held back (true) while the
// channel's short playout queue is full, and sent when a frame has left for the
// network; false means it goes now.
bool dsp_rtp_hold_reply(uint16_t channel, const std::vector<uint8_t>& packet);

// ---- Knobs (all channels; dsp_emu_reset clears them) ----
// Unpaced: a played frame is answered at once and leaves as RTP at once, off the
// packet clock; the speech events of a recording leave as fast as its RTP arrives.
void dsp_rtp_set_unpaced(bool unpaced);
// Played frames (0x9402, 0x9403 and tails) from the (after+1)-th of each playback on
// (counted from its speech-data play-on): answered with `status` and not played, or
// (Silent) played but never answered.
enum class DspFrameFault { None, Status, Silent };
void dsp_rtp_set_frame_fault(DspFrameFault fault, uint16_t status, unsigned after);
// Every `every`-th speech event of a recording channel (unsplit frames only, counted
// per channel from the setting) carries a bad length: PastEnd names 40 bytes more than
// the event holds; Over720 names 800 bytes, all of which the event's message holds
// (further commands follow the event's in one message).
enum class DspBadEvents { None, PastEnd, Over720 };
void dsp_rtp_set_bad_events(DspBadEvents bad, unsigned every);
// Notes, one line each, when each speech event left ("E channel ns") and each
// acknowledgement of speech data came ("A channel ns"), on the monotonic clock, in the
// file `rel` below the board root; an empty name stops the notes.
void dsp_rtp_set_timing_file(const char* rel);
// Called as an acknowledgement (type 5 of 0x9402 or 0x9403) of `channel` arrives.
void dsp_rtp_note_ack(uint16_t channel);
// Called for each played frame before its reply is made: the status its reply
// carries instead (0 none; a frame refused so is not played), *silent when unanswered.
uint16_t dsp_rtp_frame_fault(uint16_t channel, bool* silent);

// ---- Lower layer: the channel code calls these under the emulator's lock ----
void dsp_rtp_command(uint16_t channel, const DspChannelState& ch, uint16_t fcode, const std::vector<uint16_t>& params);
void dsp_rtp_gone(uint16_t channel);
void dsp_rtp_reset();
// One datagram that reached the channel's port (the reader, also a fuzz target).
void dsp_rtp_receive(uint16_t channel, uint8_t* data, size_t len);
