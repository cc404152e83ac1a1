// What the fuzz targets of the host operations (speech, dump, boot) share: the library
// started once against a DSP socket that takes everything and answers nothing, device
// 0 opened again for each input, and the DSP's replies built by hand and handed to the
// library's read callback on the fuzzer's thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "VAPI/common/vapi/vapi.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore.h"
#include "VAPI/vcore/vcore_lock.h"
#include "tests/fuzz/fuzz_root.h"
#include "tests/fuzz/fuzz_seam.h"

inline int fuzz_slow_defaults(VapiConfig* c) {
  c->uiRespTimeout = 3600;  // no request times out while fuzzing
  return 0;
}

inline void fuzz_hostops_setup(const char* name) {
  fuzz_make_board_root(name);
  fuzz_dsp_sink();
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // the error traces
  PFNUSRQueryVAPIDefaultsEnumerate = fuzz_slow_defaults;
  if (VAPI_Init() != 0) std::abort();
}

inline void fuzz_set_device_state(uint8_t state) {
  VcoreExclusive alone;
  DMGR_GetDevice(0)->eState = state;
}

// One message as the transport hands it over; the payload a block of its exact size.
inline void fuzz_deliver(uint16_t flags, uint16_t channel, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> copy(bytes);
  GtlMsg m{flags, static_cast<uint16_t>(copy.size()), channel, 0, static_cast<uint32_t>(copy.size()),
           copy.empty() ? nullptr : copy.data()};
  VCORE_GTLReadCallback(0, &m);
}

inline uint8_t fuzz_index(uint16_t msp) {
  VcoreChannel* ch = DMGR_GetChnl(0, msp);
  return ch != nullptr ? ch->ucSeqIndex : 0;
}

// The DSP taking a channel command of `fcode` on `msp`.
inline void fuzz_config_ok(uint16_t msp, uint16_t fcode) {
  fuzz_deliver(kGtlMsgCommand, msp,
               {12, fuzz_index(msp), 2, 2, static_cast<uint8_t>(fcode), static_cast<uint8_t>(fcode >> 8), 0, 0, 0, 0,
                0, 0});
}

// The boot loader taking the command last sent (word 8: a checksum that matched).
inline void fuzz_boot_ok() {
  fuzz_deliver(kGtlMsgBoot, 0, {fuzz_index(kMspSupervisorChannel), 0, 4, 0x14, 0, 0, 0, 0, 1, 0});
}
