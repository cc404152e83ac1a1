// fuzz-libs: vapi platform board
// Caller-built commands that the DSP accepted, read back into a connection's VoIP block:
// nothing is read beyond the command (the payload is a block of exactly the record's
// byte length), a refused command leaves the block as it was, and only an accepted
// IP/UDP header command marks the channel's header as set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "VAPI/common/vapi/mspcmds/msp_device_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "VAPI/dmgr/dmgr.h"

namespace {
bool setup() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // the TOS line
  return true;
}
}  // namespace

// Input: a flags byte (bit 0: host form), then the command bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  if (size < 1) return 0;
  uint32_t len = static_cast<uint32_t>(size - 1);
  std::unique_ptr<uint8_t[]> payload(new uint8_t[len ? len : 1]);
  std::memcpy(payload.get(), data + 1, len);
  GtlMsg m{static_cast<uint16_t>(data[0] & 1 ? 3 : 2), static_cast<uint16_t>(len), 3, 0, len, payload.get()};
  VcoreChannel ch{};
  ch.usConnType = kConnTypeVoip;
  static VapiVoipParams defaults, block;
  DMGR_InitDefaultVoiceParams(&defaults);
  block = defaults;
  VapiStatus rc = VCORE_ExtractVoIPParams(&ch, &block, &m);
  if (rc != SUCCESS && rc != VAPI_ERR_INVALID_PARAM) std::abort();
  if (rc != SUCCESS && std::memcmp(&block, &defaults, sizeof block) != 0) std::abort();
  bool ip_hdr = rc == SUCCESS && len >= 6 && msp_cmd_fcode(payload.get()) == kMspFcIpHdrChnl;
  if (ch.ucIpHdrSet != (ip_hdr ? 1 : 0)) std::abort();
  return 0;
}
