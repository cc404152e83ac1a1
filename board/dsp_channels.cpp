// The emulated DSP's voice channels: made and ended by supervisor commands, set up and
// changed by the channel commands sent on their own MSP channel. Written from the
// commands' layouts (parameter n is the word at byte 8 + 2n of the command, host
// order; a field in network order has its most significant byte first).
#include <cstdint>
#include <vector>

#include "VAPI/common/vapi/mspcmds/msp_device_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "board/dsp_emu_rtp.h"
#include "board/dsp_emulator.h"
#include "platform/byteorder.h"
#include "platform/rtp_layout.h"

namespace {

constexpr uint16_t kVceopt = 0x8001;
constexpr uint16_t kIpHeader = 0x9000;
constexpr uint16_t kEthHeader = 0x9010;
constexpr uint16_t kPayloadType = 0x802B;
constexpr uint16_t kPayloadType2 = 0x802D;
constexpr uint16_t kMaxVoiceOp = 10;

// The lowest free channel number, or 0 when all are in use.
uint16_t free_channel(const DspDeviceState& dev) {
  for (unsigned i = 0; i < kDspEmuVoiceChannels; ++i) {
    uint16_t n = static_cast<uint16_t>(kDspEmuFirstChannel + i);
    if (dev.channels.count(n) == 0) return n;
  }
  return 0;
}

// VOPENA: word 8 the voice operation; operation 1 brings the RTP header at bytes 10 to
// 21 (payload type in byte 11, SSRC in bytes 18 to 21).
bool vopena(DspChannelState& ch, const std::vector<uint16_t>& p) {
  if (p.empty() || p[0] > kMaxVoiceOp) return false;
  if (p[0] == 1) {
    if (p.size() < 7) return false;
    std::vector<uint8_t> b = dsp_param_bytes(p, 1);  // byte 10 on: the RTP header
    ch.payload_type = rtp_payload_type(b[kRtpMarkerType]);
    ch.ssrc = get_be32(&b[kRtpSsrc]);
  }
  ch.voice_op = p[0];
  return true;
}

// VCEOPT: the packet interval (5 to 200 ms) in the high byte of word 8, the disable
// flag in its bit 3.
bool vceopt(DspChannelState& ch, const std::vector<uint16_t>& p) {
  if (p.size() < 3) return false;
  uint8_t interval = static_cast<uint8_t>(p[0] >> 8);
  if (interval < 5 || interval > 200) return false;
  ch.packet_interval = interval;
  ch.disabled = (p[0] & 0x0008) != 0;
  return true;
}

bool apply(DspChannelState& ch, uint16_t fcode, const std::vector<uint16_t>& p) {
  switch (fcode) {
    case kMspFcVopena:
      return vopena(ch, p);
    case kVceopt:
      return vceopt(ch, p);
    case kIpHeader:  // word 8, the IPv4 and the UDP header: 38 bytes in all
      if (p.size() < 15) return false;
      ch.ip_header = dsp_param_bytes(p, 0);
      return true;
    case kEthHeader:  // word 8 is 1; destination, source, [tag,] EtherType from byte 10
      if (p.size() < 8) return false;
      ch.eth_header = dsp_param_bytes(p, 1);
      return true;
    case kPayloadType:
    case kPayloadType2:
      if (p.empty()) return false;
      ch.coder_payload[static_cast<uint8_t>(p[0] >> 8)] = static_cast<uint8_t>(p[0]);
      return true;
    default:
      return true;  // what it does not keep, it takes
  }
}

}  // namespace

bool dsp_channel_supervisor(DspDeviceState& dev, uint16_t fcode, const std::vector<uint16_t>& params,
                            uint16_t* status, std::vector<uint16_t>* data) {
  if (fcode == kMspFcCreateChannel) {
    if (params.size() < 2 || params[1] >= kDspEmuTimeslots) {
      *status = kDspStatusBadParams;
      return true;
    }
    uint16_t number = free_channel(dev);
    if (number == 0) {
      *status = kDspStatusNoChannel;
      return true;
    }
    DspChannelState& ch = dev.channels[number];
    ch.type = params[0];
    ch.timeslot = params[1];
    *data = {number};
    return true;
  }
  if (fcode == kMspFcDestroyChannel) {
    if (params.empty() || dev.channels.erase(params[0]) == 0) *status = kDspStatusBadParams;
    if (!params.empty()) dsp_rtp_gone(params[0]);
    return true;
  }
  return false;
}

void dsp_channel_command(DspDeviceState& dev, uint16_t channel, uint8_t type, uint16_t fcode,
                         const std::vector<uint16_t>& params, uint16_t* status) {
  *status = 0;
  auto it = dev.channels.find(channel);
  if (it == dev.channels.end()) return;
  DspChannelState& ch = it->second;
  if (dsp_speechdata_command(ch, type, fcode, params, status)) {
    if (*status == 0) dsp_rtp_command(channel, ch, fcode, params);
    return;
  }
  if (type != 0) return;
  if (!apply(ch, fcode, params)) {
    *status = kDspStatusBadParams;
    return;
  }
  ch.last[fcode] = params;
  ch.commands++;
  dsp_rtp_command(channel, ch, fcode, params);
  dsp_conf_channel_command(dev, channel, fcode, params);
}
