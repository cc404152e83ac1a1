// fuzz-libs: vapi platform board
// Whatever the DSP sends, as the transport hands it to the library: the read callback
// sorts it, the response path tests its index and runs the waiting pass-through's
// reply check and output copy, the event path decodes it for the event callbacks and
// the hooks, frame gathering takes it as a speech fragment. Nothing reads beyond the
// message (its payload is a block of exactly its byte length) and nothing crashes.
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
#include "tests/fuzz/fuzz_root.h"
#include "tests/fuzz/fuzz_seam.h"

namespace {

volatile unsigned g_sink;

void touch(const void* p, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<const uint8_t*>(p)[i];
  g_sink = sum;
}

void on_event(uint32_t code, void* data) {
  touch(data, code == eVAPI_EVT_T38_SWITCHED ? sizeof(VapiEvtT38Switch) : kVapiEventDataSize);
}
void on_done(uint32_t, uint8_t, int32_t, void* data, uint32_t len, uint32_t) {
  if (data != nullptr) touch(data, len);
}
void on_message(uint32_t, GtlMsg* msg) {
  if (msg->pucPayload != nullptr) touch(msg->pucPayload, msg->uiByteLen);
}

int fast_defaults(VapiConfig* c) {
  c->uiRespTimeout = 3600;  // no request times out while fuzzing
  return 0;
}

VcoreChannel* g_chnl[3];  // supervisor, plain connection, VoIP connection asking for T.38

bool setup() {
  fuzz_make_board_root("vapi_reply");
  fuzz_dsp_sink();  // replies come from the fuzzer only
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // the error traces
  PFNUSRQueryVAPIDefaultsEnumerate = fast_defaults;
  USR_SetResponseHook(on_message);
  USR_SetSpeechFrameHook([](uint32_t, GtlMsg* m) { on_message(0, m); });
  if (VAPI_Init() != 0 || VAPI_OpenDevice(0, on_event) != 0) std::abort();
  DmgrDevice* dev = DMGR_GetDevice(0);
  g_chnl[0] = &dev->stSupvChnl;
  VcoreChannel plain{};
  plain.uiConnId = 1;
  g_chnl[1] = VCORE_InitChannel(dev, 1, &plain);
  auto* block = static_cast<VapiVoipParams*>(UT_Calloc(1, sizeof(VapiVoipParams)));
  DMGR_InitDefaultVoiceParams(block);
  block->ucAutoT38Enable = 1;
  block->usAutoT38EventMask = 0xFF;
  VcoreChannel voip{};
  voip.uiConnId = 2;
  voip.usConnType = kConnTypeVoip;
  voip.pvParamCache = block;
  g_chnl[2] = VCORE_InitChannel(dev, 2, &voip);
  if (g_chnl[1] == nullptr || g_chnl[2] == nullptr) std::abort();
  VAPI_RegisterEventCallback(1, 0, on_event);
  VAPI_RegisterEventCallback(0, 2, on_event);
  return true;
}

// A pass-through waiting on the channel, in callback mode, unless one waits already.
void keep_one_waiting(unsigned which) {
  if (!UT_IsListEmpty(g_chnl[which]->pstReqList)) return;
  static const uint8_t kSupv[] = {10, 0, 0, 6, 0x01, 0x07, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  static const uint8_t kConn[] = {10, 0, 0, 2, 0x06, 0x80, 0, 0, 7, 0, 0, 0,   // 0x8006
                                  12, 0, 0, 2, 0x01, 0x80, 0, 0, 1, 0, 0, 0,  // 0x8001
                                  0,  0, 0, 0};
  const uint8_t* cmd = which == 0 ? kSupv : kConn;
  uint32_t len = which == 0 ? sizeof kSupv : sizeof kConn;
  GtlMsg m{kGtlMsgCommand, static_cast<uint16_t>(len), 0, 0, len, const_cast<uint8_t*>(cmd)};
  SRequest r{which, on_done};
  VAPI_PassThru(which == 0 ? 0 : which, which == 0 ? 1 : 0, &m, &r, nullptr, nullptr);
}

}  // namespace

// Input: a flags byte (bit 0 host form, bit 1 valid), a channel byte (0 the supervisor
// channel, 1 and 2 the connections, 3 channel 0, any other its own number), a control
// byte (bit 0: a pass-through waits first; bit 1: the index byte is set to the
// channel's index), then the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  if (size < 3) return 0;
  uint8_t flags = data[0] & 3, which = data[1], control = data[2];
  uint16_t channel = which == 0 ? 0xFFFF : which < 3 ? which : which == 3 ? 0 : which;
  unsigned target = which < 3 ? which : 0;
  if (control & 1) keep_one_waiting(target);
  uint32_t len = static_cast<uint32_t>(size - 3);
  std::unique_ptr<uint8_t[]> payload(new uint8_t[len ? len : 1]);
  std::memcpy(payload.get(), data + 3, len);
  if ((control & 2) && len >= 2) payload[(flags & 1) ? 1 : 0] = g_chnl[target]->ucSeqIndex;
  GtlMsg msg{flags, static_cast<uint16_t>(len), channel, 0, len, len ? payload.get() : nullptr};
  VCORE_GTLReadCallback(0, &msg);
  VcoreFrameGather gather{0, 0, static_cast<uint8_t>(control >> 7), nullptr};
  VCORE_HandleFrame(&msg, &gather);
  VCORE_HandleFrame(&msg, &gather);
  UT_Free(gather.pucFrame);
  return 0;
}
