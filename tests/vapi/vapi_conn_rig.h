// The library against the emulated DSP at the connection level: the device set up as
// the application sets it at start-up, connections created, and what the DSP's log
// and channel table show of them.
#pragma once

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "VAPI/vcore/vcore_frame.h"
#include "tests/vapi/vapi_rig.h"

// The emulator's log entries of one function code, in order.
inline std::vector<DspLogEntry> logged_fc(uint16_t fcode) {
  std::vector<DspLogEntry> out;
  for (const auto& e : dsp_emu_log())
    if (e.fcode == fcode) out.push_back(e);
  return out;
}

// The function codes logged from entry `from` on, in order.
inline std::vector<uint16_t> fcodes_from(size_t from) {
  std::vector<uint16_t> out;
  auto log = dsp_emu_log();
  for (size_t i = from; i < log.size(); ++i) out.push_back(log[i].fcode);
  return out;
}

inline size_t log_size() { return dsp_emu_log().size(); }

inline std::map<uint16_t, DspChannelState> emu_channels() { return dsp_emu_device().channels; }

// An IPv4 address as the library keeps it: its bytes in network order.
inline uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}
// A port in network order.
inline uint16_t port_be(uint16_t port) { return static_cast<uint16_t>(port >> 8 | port << 8); }

constexpr uint8_t kBoardMac[6] = {0x02, 0x00, 0x0A, 0x0A, 0x0A, 0xF6};
constexpr uint8_t kDspSideMac[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};

class VapiConnRig : public VapiRig {
 protected:
  // The device's Ethernet header and its single address (10.10.10.246).
  static void device_setup() {
    ASSERT_EQ(VAPI_SetEthMac(0, 1, kBoardMac, kDspSideMac, nullptr), 0);
    VapiDeviceIpAddr rec{};
    rec.ucNumOfSrcIpAddrs = 1;
    rec.auiIpAddrs[0] = ip4(10, 10, 10, 246);
    rec.ucParamA = 1;
    rec.ucParamB = 2;
    ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &rec, nullptr), 0);
  }

  // A VoIP connection on the timeslot, mu-law, blocking.
  static VapiStatus create(uint32_t id, uint16_t timeslot = 0, uint16_t type = kConnTypeVoip) {
    return VAPI_CreateConnection(0, id, type, timeslot, 1, nullptr, nullptr);
  }

  // The IP/UDP header of a connection as the application gives it: towards the relay's
  // address and the channel's host-side port, from the board and its DSP-side port.
  static VapiConnIpParams ip_params(unsigned channel) {
    VapiConnIpParams p{};
    p.uiDestIpAddr = ip4(16, 0, 0, 1);
    p.usDestUdpPort = port_be(static_cast<uint16_t>(50000 + 4 * channel));
    p.uiSrcIpAddr = ip4(10, 10, 10, 246);
    p.usSrcUdpPort = port_be(static_cast<uint16_t>(8002 + 4 * channel));
    return p;
  }

  // The application's set-up of a connection after its creation; the first failure.
  static VapiStatus set_up(uint32_t id, unsigned channel, uint8_t payload_type = 8, uint32_t ssrc = 0x5500AA00) {
    VapiConnIpParams p = ip_params(channel);
    const uint8_t peer[6] = {0, 0, 0, 0, 0, 1};
    VapiStatus rc;
    if ((rc = VAPI_SetConnIpParams(id, &p, nullptr)) != 0) return rc;
    if ((rc = VAPI_SetEthMac(id, 0, kBoardMac, peer, nullptr)) != 0) return rc;
    if ((rc = VAPI_SetPayloadType(id, payload_type, payload_type, 0, nullptr)) != 0) return rc;
    if ((rc = VAPI_SetCodecType(id, payload_type, nullptr)) != 0) return rc;
    if ((rc = VAPI_SetPacketInterval(id, 20, nullptr)) != 0) return rc;
    return VAPI_SetRtpSsrcHeader(id, ssrc + channel, nullptr);
  }

  static VcoreChannel* conn(uint32_t id) { return DMGR_GetConnection(id); }
  static VapiVoipParams* block(uint32_t id) { return static_cast<VapiVoipParams*>(conn(id)->pvParamCache); }
};
