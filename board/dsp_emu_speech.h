// The emulated DSP's speech-data commands on a voice channel: output on and off
// (0x9404), playback speech data on with its coder and off (0x9400 in its 14- and
// 12-byte forms), a recording's coder (0x9400 with low byte 1), and the frames the
// board plays, checked against their layout: 0x9403 of n + 20 bytes (n at most 232),
// 0x9402 of 252 bytes with length field 240 followed by a 0x9403 tail of 16 bytes.
// A frame that breaks its layout is refused with kDspStatusBadParams; the board's
// acknowledgements of received speech data (type 5) are counted and never answered.
// Parameter n is the word at byte 8 + 2n of the command.
#pragma once

#include <cstdint>
#include <vector>

struct DspSpeechState {
  bool output_on = false;      // 0x9404 word 8: 1 on, 0 off
  bool play_on = false;        // 0x9400 word 8: 0x0402 on, 0x0400 off
  uint8_t play_coder = 0;      // high byte of word 9 of a play-on
  uint8_t record_coder = 0;    // high byte of word 8 of (coder << 8) | 1
  unsigned short_frames = 0;   // 0x9403 frames of n + 20 bytes taken
  unsigned long_frames = 0;    // 0x9402 frames taken
  unsigned tails = 0;          // 16-byte 0x9403 tails taken
  unsigned refused = 0;        // frames that broke their layout
  unsigned acks = 0;           // acknowledgements (type 5) of speech data
  uint32_t voice_bytes = 0;    // voice bytes of the frames and tails taken
  bool tail_due = false;       // a long frame waits for its tail
};

struct DspChannelState;
// One command of a channel: true when it is a speech-data command, which it has then
// handled (*status what its reply carries); false leaves it to the other channel commands.
bool dsp_speech_command(DspChannelState& ch, uint8_t type, uint16_t fcode, const std::vector<uint16_t>& params,
                        uint16_t* status);
