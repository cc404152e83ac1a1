/*
 * Checks the speech-data commands of a voice channel and keeps their state in the channel's
 * DspSpeechState. dsp_speech_command() claims the four function codes, counts acknowledgements,
 * and passes commands of type 0 to a checker per code. A checker changes the state only when the
 * layout holds, and its false becomes the bad-parameters status. A long frame sets `tail_due`,
 * which lets the next four-word short frame pass as its tail.
 */
#include "board/dsp_emu_speech.h"

#include "board/dsp_emulator.h"

namespace {

constexpr uint16_t kPlayData = 0x9400;
constexpr uint16_t kLongFrame = 0x9402;
constexpr uint16_t kShortFrame = 0x9403;
constexpr uint16_t kOutput = 0x9404;
constexpr uint8_t kTypeNoReply = 5;
constexpr size_t kShortMax = 232;
constexpr size_t kLongWords = (252 - 8) / 2;
constexpr uint16_t kLongLengthField = 240;
constexpr size_t kTailWords = (16 - 8) / 2;
constexpr size_t kLengthWord = 5;  // the frame header's length: words 2, 3 timestamp, 4 flag

bool known_coder(uint8_t c) { return c == 4 || c == 6 || c == 8; }

bool play_data(DspSpeechState& s, const std::vector<uint16_t>& p) {
  if (p.empty()) return false;
  uint8_t coder = static_cast<uint8_t>(p[0] >> 8);
  switch (p[0] & 0xFF) {
    case 0x00:  // off, in either form
      if (p[0] != 0x0400) return false;
      s.play_on = false;
      return true;
    case 0x01:  // a recording's coder
      if (!known_coder(coder)) return false;
      s.record_coder = coder;
      return true;
    case 0x02:  // on: the coder in word 9
      if (p[0] != 0x0402 || p.size() < 2 || !known_coder(static_cast<uint8_t>(p[1] >> 8))) return false;
      s.play_on = true;
      s.play_coder = static_cast<uint8_t>(p[1] >> 8);
      return true;
    default:
      return false;
  }
}

bool short_frame(DspSpeechState& s, const std::vector<uint16_t>& p) {
  // Must come first: four words are too few for a frame header, so the checks below would refuse a
  // tail.
  if (s.tail_due && p.size() == kTailWords) {
    s.tail_due = false;
    s.tails++;
    s.voice_bytes += 8;
    return true;
  }
  if (p.size() <= kLengthWord) return false;
  size_t n = p[kLengthWord];
  // Six header words plus the voice rounded up to words: 160 bytes need 86 words, 161 need 87.
  if (n > kShortMax || p.size() != (n + 12 + 1) / 2) return false;
  // A complete short frame cancels a tail still owed; a refused one leaves it due.
  s.tail_due = false;
  s.short_frames++;
  s.voice_bytes += static_cast<uint32_t>(n);
  return true;
}

bool long_frame(DspSpeechState& s, const std::vector<uint16_t>& p) {
  if (p.size() != kLongWords || p[kLengthWord] != kLongLengthField) return false;
  s.tail_due = true;
  s.long_frames++;
  s.voice_bytes += kShortMax;
  return true;
}

}  // namespace

bool dsp_speech_command(DspChannelState& ch, uint8_t type, uint16_t fcode, const std::vector<uint16_t>& params,
                        uint16_t* status) {
  if (fcode != kPlayData && fcode != kLongFrame && fcode != kShortFrame && fcode != kOutput) return false;
  DspSpeechState& s = ch.speech;
  *status = 0;
  if (type == kTypeNoReply && (fcode == kLongFrame || fcode == kShortFrame)) {
    s.acks++;
    return true;
  }
  // Other types are claimed with status 0 but change nothing.
  if (type != 0) return true;
  bool ok = false;
  switch (fcode) {
    case kOutput:
      ok = !params.empty() && params[0] <= 1;
      if (ok) s.output_on = params[0] == 1;
      break;
    case kPlayData:
      ok = play_data(s, params);
      break;
    case kShortFrame:
      ok = short_frame(s, params);
      break;
    case kLongFrame:
      ok = long_frame(s, params);
      break;
  }
  if (!ok) {
    if (fcode == kShortFrame || fcode == kLongFrame) s.refused++;
    *status = kDspStatusBadParams;
    return true;
  }
  // Only accepted commands are remembered and counted.
  ch.last[fcode] = params;
  ch.commands++;
  return true;
}
