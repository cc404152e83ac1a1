/*
 * Answers the firmware's statistics requests from the RTP counts, per channel or summed over the
 * voice channels, and sends alerts as events.
 */
#include "board/dsp_emu_stats.h"

#include "board/dsp_emu_rtp.h"
#include "board/dsp_emulator.h"

namespace {

constexpr uint8_t kTypeAlert = 0x75;
constexpr uint8_t kAlertClass = 3;  // the DSP's alerts come on its reply path
constexpr unsigned kTxVoice = 10, kRxVoice = 15;  // counters of the voice record

// Low half first; 0x00010002 goes out as 2, 1.
void put32(std::vector<uint16_t>* d, uint32_t v) {
  d->push_back(static_cast<uint16_t>(v & 0xFFFF));
  d->push_back(static_cast<uint16_t>(v >> 16));
}

}  // namespace

bool dsp_emu_stats_reply(uint16_t channel, uint8_t cls, uint8_t type, std::vector<uint16_t>* data) {
  if (cls == 1 && type == 14) {
    DspRtpCounts c = dsp_rtp_counts(channel);
    // Counters without a source stay zero, and the 64-bit counts are cut to 32 bits.
    uint32_t words[2 + kDspEmuStatCounters] = {};
    words[2 + kTxVoice] = static_cast<uint32_t>(c.tx);
    words[2 + kRxVoice] = static_cast<uint32_t>(c.rx);
    for (uint32_t w : words) put32(data, w);
    return true;
  }
  if (cls == 5 && type == 0) {
    uint64_t tx = 0, rx = 0;
    for (unsigned i = 0; i < kDspEmuVoiceChannels; ++i) {
      DspRtpCounts c = dsp_rtp_counts(static_cast<uint16_t>(kDspEmuFirstChannel + i));
      tx += c.tx;
      // Unlike the channel's own record, the total also includes packets that were refused.
      rx += c.rx + c.rx_bad;
    }
    data->push_back(0);  // the reply's status word fills the first word's low half
    uint32_t words[8] = {static_cast<uint32_t>(tx), static_cast<uint32_t>(rx), 0, 0, 0, 0, 0, 0};
    for (uint32_t w : words) put32(data, w);
    return true;
  }
  return false;
}

// Channel 0xFFFF stands in for a voice channel, as an alert belongs to none.
bool dsp_emu_send_alert(uint16_t value) { return dsp_emu_send_event(0xFFFF, 0x0000, {value}, kAlertClass, kTypeAlert); }
