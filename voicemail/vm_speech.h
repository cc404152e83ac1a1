// Speech-data commands on a channel's DSP connection: output on and off, the coder of
// a playback and of a recording, voice start and stop, the acknowledgement of received
// speech data, and the frame senders that carry a channel's play frame to the DSP (a
// frame of more than 232 bytes as a long command and then an 8-byte tail). Each patches
// its row and sends it under the row's lock, blocking; only the frame senders pass on a result.
#pragma once

#include <cstdint>

constexpr uint16_t kPlayShortMax = 232;  // voice bytes one short speech-data command carries

void vm_dsp_cmd7(uint8_t channel);              // voice off (row 7)
void vm_dsp_cmd40_off(uint8_t channel);         // playback speech data off
void vm_dsp_cmd40_off_normal(uint8_t channel);  // the same, only without SRTP directions
void vm_dsp_cmd40_on(uint8_t channel);          // playback speech data on, with the channel's coder
void vm_dsp_cmd41_on(uint8_t channel);          // speech-data output on
void vm_dsp_set_coder(uint8_t channel);         // a recording's coder and packet interval
void vm_dsp_stop_voice(uint8_t channel);        // row 7, or row 9 for a playing SRTP channel
void vm_dsp_record_ack(uint8_t channel);        // acknowledges the last speech-data event
// 1 when the DSP took the frame, 0 when it refused it or did not answer in time.
int vm_dsp_play_packet(uint8_t channel, uint16_t n);  // the play frame with n voice bytes
int vm_dsp_play_tail(uint8_t channel, uint16_t n);    // the last 8 bytes of a split frame

uint8_t vm_dsp_coder(uint8_t payload_type);     // 4 for 0, 6 for 4, 8 for 18, else 4
