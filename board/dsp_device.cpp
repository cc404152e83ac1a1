// The emulated DSP as a device: its answers to the firmware version queries and what
// the supervisor commands of the board's DSP start set. Written from the commands'
// layouts (parameter n is the word at byte 8 + 2n of the command).
#include <algorithm>

#include "board/dsp_emulator.h"
#include "platform/byteorder.h"

const char* const kDspEmuVersion = "KVDSP_4_12_7";

namespace {

// The DSP mode codes of command 0x0701.
bool known_mode(uint16_t code) {
  return code == 1 || code == 2 || code == 5 || code == 16 || code == 17 || code == 18;
}

// Text as parameter words, low byte first; an odd last character with a zero byte.
std::vector<uint16_t> text_words(const std::string& text) {
  std::vector<uint16_t> words;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t pair[2] = {static_cast<uint8_t>(text[i]), 0};
    if (i + 1 < text.size()) pair[1] = static_cast<uint8_t>(text[i + 1]);
    words.push_back(get_le16(pair));
  }
  return words;
}

// An address as its bytes stand in the command (network order), kept in host order.
uint32_t address_at(const std::vector<uint8_t>& bytes, size_t at) { return get_host32(bytes.data() + at); }

// The version information lines: what stands before the first CR belongs to the
// reply's first line, behind the command header.
std::string info_text(const std::string& version) {
  return "DSP firmware information\r" + version + "\rbuild 2009-11-20 14:05\rvoice channels " +
         std::to_string(kDspEmuVoiceChannels) + ", timeslots " + std::to_string(kDspEmuTimeslots) + "\r";
}

// A configuration command (type 0); false when it is refused.
bool configure(DspDeviceState& dev, uint16_t fcode, const std::vector<uint16_t>& p) {
  auto need = [&p](size_t n) { return p.size() >= n; };
  switch (fcode) {
    case 0x0701:
      if (!need(1) || !known_mode(p[0])) return false;
      dev.mode_code = p[0];
      return true;
    case 0x0702:
      if (!need(3)) return false;
      dev.cmd0702.assign(p.begin(), p.begin() + 3);
      return true;
    case 0x0703:
      if (!need(4)) return false;
      dev.cmd0703.assign(p.begin(), p.begin() + 4);
      return true;
    case 0x0706:  // a port range (0x0901) or an address range (0x0301) filter
      if (!need(13) || (p[0] != 0x0901 && p[0] != 0x0301)) return false;
      dev.filters.emplace_back(p.begin(), p.begin() + 13);
      return true;
    case 0x0111: {  // the MAC stands at bytes 10 to 15
      if (!need(4)) return false;
      std::vector<uint8_t> b = dsp_param_bytes(p, 1);
      std::array<uint8_t, 6> mac{};
      std::copy(b.begin(), b.begin() + 6, mac.begin());
      if (std::find(dev.mcast.begin(), dev.mcast.end(), mac) == dev.mcast.end()) dev.mcast.push_back(mac);
      return true;
    }
    case 0x0424:
      if (!need(1) || p[0] >= 1024) return false;
      dev.timeslots.insert(p[0]);
      return true;
    case 0x9332:
      dev.cmd9332 = p;
      return true;
    case 0x0417:
      if (!need(1) || (p[0] != 1 && p[0] != 2 && p[0] != 4)) return false;
      dev.tdm_buses = p[0];
      dev.tdm_bus.clear();
      return true;
    case 0x0405:
      if (!need(1) || p[0] > dev.tdm_buses) return false;
      dev.tdm_entries = p[0];
      return true;
    case 0x0407:
      if (!need(4)) return false;
      dev.tdm_bus.emplace_back(p.begin(), p.begin() + 4);
      return true;
    case 0x0100:  // word 8 is 1; the header follows from byte 10
      if (!need(8)) return false;
      dev.eth_header = dsp_param_bytes(p, 1);
      return true;
    case 0x0303: {
      if (!need(2)) return false;
      dev.ip_addrs = {address_at(dsp_param_bytes(p, 0), 0)};
      return true;
    }
    case 0x010F: {
      std::vector<uint8_t> b = dsp_param_bytes(p, 0);
      if (b.size() < 4 || b.size() / 4 > 10) return false;
      dev.ip_addrs.clear();
      for (size_t at = 0; at + 4 <= b.size(); at += 4) dev.ip_addrs.push_back(address_at(b, at));
      return true;
    }
    case 0x0302:
      if (!need(1)) return false;
      dev.ip_service = p[0];
      return true;
    case 0x0105:
      dev.arp = true;
      return true;
    case 0x0304:
      dev.icmp = true;
      return true;
    default:
      return true;  // what it does not keep, it takes
  }
}

}  // namespace

std::vector<uint8_t> dsp_param_bytes(const std::vector<uint16_t>& params, size_t from) {
  std::vector<uint8_t> bytes;
  bytes.resize(params.size() > from ? 2 * (params.size() - from) : 0);
  for (size_t i = from; i < params.size(); ++i) put_le16(&bytes[2 * (i - from)], params[i]);
  return bytes;
}

void dsp_device_command(DspDeviceState& dev, const std::string& version, uint8_t type, uint16_t fcode,
                        const std::vector<uint16_t>& params, uint16_t* status, std::vector<uint16_t>* data) {
  *status = 0;
  data->clear();
  if (type == 1) {  // queries
    if (fcode == 0x0022) {
      ++dev.version_queries;
      *data = text_words(version);
    } else if (fcode == 0x0025) {
      ++dev.info_queries;
      *data = text_words(info_text(version));
    }
    return;
  }
  if (type == 0 && dsp_conf_supervisor(dev, fcode, params, status, data)) return;
  if (type == 0 && dsp_channel_supervisor(dev, fcode, params, status, data)) return;
  if (type == 0 && !configure(dev, fcode, params)) *status = kDspStatusBadParams;
}
