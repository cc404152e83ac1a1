// The emulated DSP's RTP: each voice channel whose IP header (0x9000) names a source
// port gets a socket at that port on the internal link (board_opt.h), counts what
// arrives there, turns the speech-data frames it is sent into RTP towards the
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

// ---- Lower layer: the channel code calls these under the emulator's lock ----
void dsp_rtp_command(uint16_t channel, const DspChannelState& ch, uint16_t fcode, const std::vector<uint16_t>& params);
void dsp_rtp_gone(uint16_t channel);
void dsp_rtp_reset();
// One datagram that reached the channel's port (the reader, also a fuzz target).
void dsp_rtp_receive(uint16_t channel, uint8_t* data, size_t len);
