/*
 * Fills the changing fields of prepared command rows from a channel's state and sends them to the
 * DSP. The on, off, coder and acknowledgement commands patch rows that all channels share, so the
 * row lock is held from the patch through the send. The frame senders use rows of their own
 * channel and take no lock here. A frame above 232 bytes needs vm_dsp_play_packet first and
 * vm_dsp_play_tail after it, with the split flag set in between.
 */
#include "voicemail/vm_speech.h"

#include <cstring>

#include "platform/byteorder.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_passthru.h"

namespace {

constexpr uint16_t kPlayOff = 0x0400;
constexpr uint16_t kPlayOn = 0x0402;
constexpr uint8_t kPlayOnLength = 12;
constexpr size_t kFrameAt = kRowParams + 4;   // the frame header behind parameters 0 and 1
constexpr size_t kFrameHeader = 8;            // timestamp, flag, length
// 8 + 4 + 8 + 232 = 252, which still fits the 8-bit command length.
constexpr uint16_t kLongCommand = 252;        // header, parameters 0 and 1, frame header and 232 bytes
// Counts the whole frame, 232 bytes here and 8 in the tail, not just what this command carries.
constexpr uint16_t kLongLengthField = 240;

bool valid(uint8_t ch) { return ch < kVoiceChannels; }

// A frame the DSP took (0) or that is still pending (-68012) counts as sent.
int accepted(int status) { return status == 0 || status == -68012 ? 1 : 0; }

// The play frame's header as the command carries it, then `n` of its voice bytes.
void put_frame(uint8_t* at, const PlayFrame& f, uint16_t length_field, size_t n) {
  put_le32(at, f.timestamp);
  put_le16(at + 4, f.flag);
  put_le16(at + 6, length_field);
  std::memcpy(at + kFrameHeader, f.data, n);
}

}  // namespace

uint8_t vm_dsp_coder(uint8_t payload_type) {
  switch (payload_type) {
    case 4:
      return 6;
    case 18:
      return 8;
    default:
      return 4;
  }
}

void vm_dsp_cmd7(uint8_t ch) { Set_PassThru_Cmd(ch, kRowVoiceOff); }

void vm_dsp_cmd40_off(uint8_t ch) {
  if (!valid(ch)) return;
  // Without the lock another channel could change the parameter before this command is sent.
  auto lock = passthru_row_lock(kRowPlayData);
  tmpl_set_param(g_passthru_tmpl[kRowPlayData], 0, kPlayOff);
  Set_PassThru_Cmd(ch, kRowPlayData);
}

void vm_dsp_cmd40_off_normal(uint8_t ch) {
  // The range check must come first, as ch indexes g_srtp_dirs.
  if (valid(ch) && g_srtp_dirs[ch] == 0) vm_dsp_cmd40_off(ch);
}

void vm_dsp_cmd40_on(uint8_t ch) {
  if (!valid(ch)) return;
  uint8_t coder = vm_dsp_coder(g_voice_channels[ch].payload_type);
  auto lock = passthru_row_lock(kRowPlayData);
  PassThruTemplate& row = g_passthru_tmpl[kRowPlayData];
  tmpl_set_lengths(row, kPlayOnLength, kPlayOnLength);
  tmpl_set_param(row, 0, kPlayOn);
  // Coder in the high byte: payload type 18 gives coder 8 and so 0x0820.
  tmpl_set_param(row, 1, static_cast<uint16_t>(coder << 8 | 0x20));
  Set_PassThru_Cmd(ch, kRowPlayData);
}

void vm_dsp_cmd41_on(uint8_t ch) {
  if (!valid(ch)) return;
  auto lock = passthru_row_lock(kRowSpeechOut);
  tmpl_set_param(g_passthru_tmpl[kRowSpeechOut], 0, 1);
  Set_PassThru_Cmd(ch, kRowSpeechOut);
}

// The command length stays 12: the interval lies in the transport's last 4 bytes.
void vm_dsp_set_coder(uint8_t ch) {
  if (!valid(ch)) return;
  const VoiceChannel& c = g_voice_channels[ch];
  auto lock = passthru_row_lock(kRowRecordCoder);
  PassThruTemplate& row = g_passthru_tmpl[kRowRecordCoder];
  // Payload type 4 gives coder 6 and so 0x0601. Parameter 1 keeps what the row holds.
  tmpl_set_param(row, 0, static_cast<uint16_t>(vm_dsp_coder(c.payload_type) << 8 | 1));
  tmpl_set_param(row, 2, c.packet_interval);
  Set_PassThru_Cmd(ch, kRowRecordCoder);
}

void vm_dsp_stop_voice(uint8_t ch) {
  if (!valid(ch)) return;
  // An SRTP channel that is not playing gets no command at all.
  if (g_srtp_dirs[ch] == 0)
    Set_PassThru_Cmd(ch, kRowVoiceOff);
  else if (g_voice_channels[ch].playing == 1)
    Set_PassThru_Cmd(ch, kRowVoiceStopSrtp);
}

void vm_dsp_record_ack(uint8_t ch) {
  if (!valid(ch)) return;
  auto lock = passthru_row_lock(kRowSpeechAck);
  // Offset 4 lies in the command header, ahead of the parameters.
  put_le16(g_passthru_tmpl[kRowSpeechAck].payload + 4, g_voice_channels[ch].last_speech_fc);
  Set_PassThru_Cmd(ch, kRowSpeechAck);
}

int vm_dsp_play_packet(uint8_t ch, uint16_t n) {
  if (!valid(ch)) return 1;
  PlayFrame& f = g_play_frames[ch];
  if (n <= kPlayShortMax) {
    PassThruTemplate& row = g_playframe_short_tmpl[ch];
    put_frame(row.payload + kFrameAt, f, n, n);
    uint16_t command = static_cast<uint16_t>(n + 20);
    // For n = 10 the command is 30 bytes and the transport 32, so bytes 30 and 31 are cleared of
    // what an earlier frame left there.
    uint16_t transport = static_cast<uint16_t>((command + 3u) & ~3u);  // zero bytes up to a word of 4
    std::memset(row.payload + command, 0, transport - command);
    tmpl_set_lengths(row, static_cast<uint8_t>(command), transport);
    return accepted(Set_PassThru_PlayFrame(ch, kRowPlayShort));
  }
  PassThruTemplate& row = g_playframe_long_tmpl[ch];
  put_frame(row.payload + kFrameAt, f, kLongLengthField, kPlayShortMax);
  tmpl_set_lengths(row, kLongCommand, kLongCommand);
  // Set before the send, so it stays 1 even if the DSP refuses the long command; the tail clears
  // it.
  f.split = 1;
  return accepted(Set_PassThru_PlayFrameLong(ch, kRowPlayLong));
}

int vm_dsp_play_tail(uint8_t ch, uint16_t n) {
  if (!valid(ch)) return 1;
  PlayFrame& f = g_play_frames[ch];
  if (n > kPlayFrameData - kPlayShortMax) n = kPlayFrameData - kPlayShortMax;
  PassThruTemplate& row = g_playframe_short_tmpl[ch];
  // The tail has no parameters or frame header: its voice bytes follow the command header
  // directly, so 8 bytes make a command of 16.
  std::memcpy(row.payload + kRowParams, f.data + kPlayShortMax, n);
  tmpl_set_lengths(row, static_cast<uint8_t>(n + 8), static_cast<uint16_t>(n + 8));
  f.split = 0;
  return accepted(Set_PassThru_PlayFrame(ch, kRowPlayShort));
}
