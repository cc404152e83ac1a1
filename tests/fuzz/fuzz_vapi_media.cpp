// fuzz-libs: vapi platform board
// Whatever the DSP sends while a caller ID, a loopback, a conference's creation or
// destruction or a participant's creation waits in the middle of its steps: the reply,
// event or report goes through the read callback to the waiting request's state, which
// checks it and sends its next command, carries a copy to another channel or completes.
// Nothing reads beyond the message and nothing crashes; a loopback waiting for its copy
// on the second connection always has that copy queued there.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "VAPI/common/vapi/vapi.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"
#include "VAPI/utils/ut_containers.h"
#include "VAPI/vcore/vcore.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_internal.h"
#include "tests/fuzz/fuzz_root.h"
#include "tests/fuzz/fuzz_seam.h"

namespace {

constexpr uint32_t kConf = 9;
uint32_t g_conf_params = 0x0101;

void on_event(uint32_t, void*) {}
void on_done(uint32_t, uint8_t, int32_t, void*, uint32_t, uint32_t) {}

int fast_defaults(VapiConfig* c) {
  c->uiRespTimeout = 3600;  // no request times out while fuzzing
  return 0;
}

VcoreChannel* g_chnl[3];  // supervisor, two VoIP connections

VcoreChannel* voip_connection(DmgrDevice* dev, uint32_t id, uint16_t msp) {
  auto* block = static_cast<VapiVoipParams*>(UT_Calloc(1, sizeof(VapiVoipParams)));
  DMGR_InitDefaultVoiceParams(block);
  block->stVopena.uVoiceOperation = 1;
  VcoreChannel proto{};
  proto.uiConnId = id;
  proto.usConnType = kConnTypeVoip;
  proto.usTimeSlot = msp;
  proto.pvParamCache = block;
  proto.ucPartSide = 2;
  return VCORE_InitChannel(dev, msp, &proto);
}

bool setup() {
  fuzz_make_board_root("vapi_media");
  fuzz_dsp_sink();  // replies come from the fuzzer only
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // the error traces
  PFNUSRQueryVAPIDefaultsEnumerate = fast_defaults;
  if (VAPI_Init() != 0 || VAPI_OpenDevice(0, on_event) != 0) std::abort();
  DmgrDevice* dev = DMGR_GetDevice(0);
  g_chnl[0] = &dev->stSupvChnl;
  g_chnl[1] = voip_connection(dev, 1, 1);
  g_chnl[2] = voip_connection(dev, 2, 2);
  if (g_chnl[1] == nullptr || g_chnl[2] == nullptr) std::abort();
  VAPI_RegisterEventCallback(0, 2, on_event);
  return true;
}

// Starts, in callback mode, the request the selector names when its channel is idle.
void keep_waiting(unsigned op) {
  SRequest r{op, on_done};
  auto idle = [](unsigned i) { return UT_IsListEmpty(g_chnl[i]->pstReqList) != 0; };
  switch (op) {
    case 1:
      if (idle(1)) VAPI_StartCallerId(1, "0123456789", 1, 0, &r);
      break;
    case 2:
    case 3:
      if (idle(1) && idle(2)) VAPI_Loopback(1, 2, op == 2 ? 7 : 5, &r);
      break;
    case 4:
      if (idle(0) && DMGR_GetConference(kConf) == nullptr) VAPI_CreateConference(0, kConf, &g_conf_params, 1, nullptr, &r);
      break;
    case 5:
      if (idle(0)) VAPI_CreateIpSideParticipant(kConf, 20 + (op & 7), &r, nullptr);
      break;
    case 6:
      if (idle(0)) VAPI_DestroyConference(kConf, &r);
      break;
    case 7:
      if (idle(1)) VAPI_EnableCIDDetection(1, 0, 5, &r);
      break;
    default:
      break;
  }
}

// A loopback parked on the first connection has its copy queued on the second; no
// request is left waiting for a copy that is gone.
void check_no_orphaned_park() {
  VcoreRequest* head = vcore_head(g_chnl[1]);
  if (head == nullptr || head->pfnReqHdlr != VCORE_Loopback) return;
  const auto* b = static_cast<const VcoreLoopbackBlock*>(head->pvParams);
  if (b != nullptr && b->ucCopyAtWork != 0 && UT_IsListEmpty(g_chnl[2]->pstReqList)) std::abort();
}

}  // namespace

// Input: a flags byte (bit 0 host form, bit 1 valid), a channel byte (0 the supervisor
// channel, 1 and 2 the connections, any other its own number), a control byte (bits 0
// to 2: the request kept waiting; bit 3: the index byte is set to the channel's
// index), then the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  if (size < 3) return 0;
  uint8_t flags = data[0] & 3, which = data[1], control = data[2];
  uint16_t channel = which == 0 ? 0xFFFF : which;
  keep_waiting(control & 7);
  VcoreChannel* target = which < 3 ? g_chnl[which] : DMGR_GetChnl(0, which);
  uint32_t len = static_cast<uint32_t>(size - 3);
  std::unique_ptr<uint8_t[]> payload(new uint8_t[len ? len : 1]);
  std::memcpy(payload.get(), data + 3, len);
  if ((control & 8) && len >= 2 && target != nullptr) payload[(flags & 1) ? 1 : 0] = target->ucSeqIndex;
  GtlMsg msg{flags, static_cast<uint16_t>(len), channel, 0, len, len ? payload.get() : nullptr};
  VCORE_GTLReadCallback(0, &msg);
  check_no_orphaned_park();
  return 0;
}
