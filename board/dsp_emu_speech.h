// Host speech on the emulated DSP. Record start (0x9404) and speech on (0x9400,
// operation 1) make a channel send speech frames to the host at its packet interval
// (VCEOPT's, 20 ms when none was set): the frames a test fed, else a pattern frame of
// 8 header bytes and 8 bytes per millisecond. Each frame goes as the DSP cuts it:
// indications (type 3) of 0x9402 while more follows and a last 0x9403; the first
// fragment holds two zero words before 240 frame bytes at most, a continuation 244.
// The host acknowledges each fragment (type 5); it goes on until speech off (operation
// 0). Speech on with operation 2 plays: the host's fragments are answered (by the
// common reply) and joined into frames that a test reads. With the source type 0 (the
// low byte of word 10) it converts instead: each frame played is sent back converted
// from the coder in word 8's high byte to the one in word 10's high byte, before the
// reply to its last fragment; coders 4 (G.711 mu-law) and 5 (A-law) are converted into
// each other, any other pair is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint8_t kDspEmuCoderMuLaw = 4;
constexpr uint8_t kDspEmuCoderALaw = 5;

// One channel's host speech as the emulator saw it.
struct DspSpeechState {
  uint8_t mode = 0;                              // speech on's operation; 0 off
  bool converting = false;                       // operation 2 with source type 0
  unsigned record_starts = 0;                    // 0x9404 taken
  unsigned speech_commands = 0;                  // 0x9400 taken
  std::vector<std::vector<uint8_t>> played;      // frames joined from the host's fragments
  std::vector<std::vector<uint8_t>> sent;        // frames sent to the host, as sent
  unsigned fragments_sent = 0;                   // indications sent
  unsigned acks = 0;                             // type-5 acknowledgements taken
};

DspSpeechState dsp_emu_speech(uint16_t channel);
// Frames (8-byte header included) the channel sends, in order, before its pattern.
void dsp_emu_speech_feed(uint16_t channel, const std::vector<std::vector<uint8_t>>& frames);
// Spoils the next frame sent to the host (on any channel): its first fragment only 16
// bytes long (4 frame bytes, then nothing more of it), or its last fragment one byte
// longer than the frame.
enum class DspSpeechKnob { ShortFragment, OnePast };
void dsp_emu_speech_knob(DspSpeechKnob knob);
// Paced (the default): a recording channel sends a frame per packet interval. Not
// paced: as fast as the sender goes (benchmarks).
void dsp_emu_speech_paced(bool paced);
// Waits until the channel has sent at least `frames` frames; false after `timeout_ms`.
bool dsp_emu_speech_wait_sent(uint16_t channel, size_t frames, int timeout_ms);

// G.711 conversions, as the emulator applies them.
uint8_t dsp_emu_ulaw_to_alaw(uint8_t u);
uint8_t dsp_emu_alaw_to_ulaw(uint8_t a);

// ---- Hooks of the emulator ----
struct DspDeviceState;
// A channel command of host speech (0x9400 to 0x9404, and the acknowledgements);
// false for any other. `length` is the command's length byte, `words` its words from
// byte 6 on; *status what the reply carries.
bool dsp_speech_command(const DspDeviceState& dev, uint16_t channel, uint8_t type, uint16_t fcode, uint8_t length,
                        const std::vector<uint16_t>& words, uint16_t* status);
// Sends what the last message made to go ahead of its replies (converted frames)
// through `reply`, addressed to the host MAC and interface; also notes them for the
// recordings' frames.
using DspSpeechReplyFn = void (*)(void* ctx, const uint8_t* data, size_t len);
void dsp_speech_flush(const uint8_t host_mac[6], uint32_t if_index, DspSpeechReplyFn reply, void* ctx);
void dsp_speech_reset();
