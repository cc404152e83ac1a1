// The emulated DSP's statistics: the voice statistics query (class 1, type 14) of a
// channel answered with its record, the RTP it sent and took as the voice packet
// counters, and the Ethernet statistics query (class 5, type 0) with frame counts over
// every channel; and its alert indication, sent when a test asks.
#pragma once

#include <cstdint>
#include <vector>

// Record words (32-bit, behind the reply's command header): counter k of the voice
// record stands at word 2 + k of the parameters.
constexpr unsigned kDspEmuStatCounters = 41;

// The reply data of a statistics query of `cls` and `type` on MSP channel `channel`
// (0xFFFF the device) as 16-bit words, low half first; false for another command.
bool dsp_emu_stats_reply(uint16_t channel, uint8_t cls, uint8_t type, std::vector<uint16_t>* data);
// Sends an alert indication (type 0x75) of the device whose first parameter is `value`.
bool dsp_emu_send_alert(uint16_t value);
