// fuzz-libs: vapi platform board
// What the DSP answers to a connection's creation: the reply to the channel creation
// (whose first result word is the DSP's channel number: any number, one the host holds,
// or none at all) and the reply to the configuration message on the new channel. The
// creation always completes; a failed one leaves no connection id behind, a successful
// one leaves exactly its connection; nothing reads beyond a message.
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
#include "VAPI/vcore/vcore_frame.h"
#include "tests/fuzz/fuzz_root.h"
#include "tests/fuzz/fuzz_seam.h"

namespace {

constexpr uint32_t kConn = 5;
constexpr uint16_t kTaken = 3;  // an MSP channel the host holds already

int fast_defaults(VapiConfig* c) {
  c->uiRespTimeout = 3600;  // the fuzzer's replies, or the time-outs it feeds, come first
  return 0;
}

bool g_done = false;
int32_t g_result = 0;

bool setup() {
  fuzz_make_board_root("vapi_create");
  fuzz_dsp_sink();  // replies come from the fuzzer only
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // the error traces
  PFNUSRQueryVAPIDefaultsEnumerate = fast_defaults;
  if (VAPI_Init() != 0 || VAPI_OpenDevice(0, nullptr) != 0) std::abort();
  DmgrDevice* dev = DMGR_GetDevice(0);
  dev->ucCmd010ADone = 1;  // the device's one-time commands are done
  dev->ucCmd0013State = 1;
  VcoreChannel taken{};
  taken.uiConnId = 99;
  if (VCORE_InitChannel(dev, kTaken, &taken) == nullptr) std::abort();
  return true;
}

// The request's head on the channel, if it waits there.
bool waits_on(VcoreChannel* chnl) { return chnl != nullptr && !UT_IsListEmpty(chnl->pstReqList); }

// Hands the DSP's message to the library as the transport would, its index byte set to
// the channel's when asked (so that it is taken as the awaited reply).
void deliver(uint16_t msp, const uint8_t* data, size_t len, bool stamp) {
  std::unique_ptr<uint8_t[]> payload(new uint8_t[len ? len : 1]);
  if (len != 0) std::memcpy(payload.get(), data, len);
  VcoreChannel* chnl = DMGR_GetChnl(0, msp);
  if (stamp && len >= 2 && chnl != nullptr) payload[1] = chnl->ucSeqIndex;
  GtlMsg msg{kGtlMsgCommand, static_cast<uint16_t>(len), msp, 0, static_cast<uint32_t>(len),
             len ? payload.get() : nullptr};
  VCORE_GTLReadCallback(0, &msg);
}

// The first channel with a request waiting: the supervisor or a connection's.
VcoreChannel* waiting() {
  DmgrDevice* dev = DMGR_GetDevice(0);
  if (waits_on(&dev->stSupvChnl)) return &dev->stSupvChnl;
  for (uint16_t i = 0; i < dev->usMaxChannels; ++i)
    if (i != kTaken && waits_on(dev->papstChannels[i])) return dev->papstChannels[i];
  return nullptr;
}

}  // namespace

// Input: a type byte (bit 0: fax, else VoIP; bit 1: stamp the index), then the DSP's
// messages, each a length byte and that many payload bytes: the first for the
// supervisor channel, the next ones for the channel the request then waits on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  if (size < 1) return 0;
  g_done = false;
  SRequest r{0, [](uint32_t, uint8_t, int32_t result, void*, uint32_t, uint32_t) {
               g_result = result;
               g_done = true;
             }};
  uint16_t type = data[0] & 1 ? kConnTypeFoip : kConnTypeVoip;
  bool stamp = (data[0] & 2) != 0;
  VapiStatus rc = VAPI_CreateConnection(0, kConn, type, 1, 1, &r, nullptr);
  if (rc != VAPI_ERR_PENDING) std::abort();
  size_t at = 1;
  for (int step = 0; step < 4 && !g_done && at < size; ++step) {
    size_t len = data[at++];
    if (len > size - at) len = size - at;
    VcoreChannel* chnl = waiting();
    if (chnl == nullptr) std::abort();  // a pending creation waits somewhere
    deliver(chnl->usMspChnl, data + at, len, stamp);
    at += len;
  }
  // Whatever still waits times out.
  for (int step = 0; step < 8 && !g_done; ++step) {
    VcoreChannel* chnl = waiting();
    if (chnl == nullptr) std::abort();
    GtlMsg timeout{kGtlMsgTimeout, 0xFFFF, chnl->usMspChnl, 0xFFFF, 0, nullptr};
    VCORE_ProcessResposne(0, &timeout);
  }
  if (!g_done) std::abort();
  VcoreChannel* conn = VCORE_FindConnection(kConn);
  if ((g_result == SUCCESS) != (conn != nullptr)) std::abort();
  if (conn != nullptr) VCORE_FreeChannel(conn);
  vcore_reap_channels();
  if (DMGR_GetConnection(kConn) != nullptr || DMGR_GetConnection(99) == nullptr) std::abort();
  return 0;
}
