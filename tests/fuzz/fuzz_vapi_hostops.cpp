// fuzz-libs: vapi platform board
// DSP messages from anywhere while a host recording, a conversion, a memory dump or a
// boot runs: the request takes them as replies, indications and fragments, and
// nothing reads or writes beyond a message, a frame or the caller's buffer.
//
// Input: a mode byte (0 recording, 1 conversion, 2 dump, 3 boot), then messages, each
// a flags byte (bit 0 host form, bit 1 valid, bit 2: its index byte becomes the
// channel's), a length byte and that many payload bytes.
#include "VAPI/vcore/vcore_blocks.h"
#include "tests/fuzz/fuzz_vapi_hostops.h"

namespace {

constexpr uint16_t kMsp = 1;
uint8_t g_buffer[600];
uint8_t g_last;
uint32_t g_read;

void on_done(uint32_t, uint8_t, int32_t, void*, uint32_t, uint32_t) {}
void on_frame(uint32_t, uint8_t, int32_t, void* data, uint32_t len, uint32_t) {
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < len; ++i) sink = static_cast<uint8_t>(sink + static_cast<uint8_t*>(data)[i]);
}

bool setup() {
  fuzz_hostops_setup("vapi_hostops");
  return true;
}

// A VoIP connection on MSP channel 1, as a creation leaves it.
void connection() {
  auto* block = static_cast<VapiVoipParams*>(UT_Calloc(1, sizeof(VapiVoipParams)));
  DMGR_InitDefaultVoiceParams(block);
  VcoreChannel proto{};
  proto.uiConnId = 1;
  proto.usConnType = kConnTypeVoip;
  proto.pvParamCache = block;
  if (VCORE_InitChannel(DMGR_GetDevice(0), kMsp, &proto) == nullptr) std::abort();
}

// Two frames of host speech.
std::vector<uint8_t> frames() {
  std::vector<uint8_t> f(8 + 300 + 8 + 40, 0x55);
  put_le16(&f[6], 300);
  put_le16(&f[8 + 300 + 6], 40);
  return f;
}

// A small image: 300 bytes of code, a FAT entry of 8.
std::vector<uint8_t> image() {
  std::vector<uint8_t> img(128 + 300 + 44 + 8, 1);
  put_le32(&img[20], 300);
  put_le32(&img[24], 0);
  put_le32(&img[40], 0x09000000);
  put_le32(&img[56], 428);
  put_le32(&img[428], 0);
  put_le32(&img[432], 0x09001000);
  put_le32(&img[436], 8);
  std::memset(&img[440], 0, 32);
  return img;
}

// The request of the mode, in callback mode, brought to where the DSP's messages flow.
void start(uint8_t mode) {
  SRequest r{1, on_done};
  switch (mode) {
    case 0:
      connection();
      VAPI_StartRecording(1, 0, 0, 1, 3600, (g_last & 1) ? g_buffer : nullptr, sizeof g_buffer,
                          (g_last & 1) ? nullptr : on_frame, &r);
      fuzz_config_ok(kMsp, 0x9404);
      fuzz_config_ok(kMsp, 0x9400);
      break;
    case 1: {
      connection();
      std::vector<uint8_t> in = frames();
      VAPI_ConvertHostSpeechData(1, in.data(), static_cast<uint32_t>(in.size()), 4, g_buffer, sizeof g_buffer, 5, &r);
      fuzz_config_ok(kMsp, 0x9400);
      break;
    }
    case 2: {
      fuzz_set_device_state(kDevDumpReady);
      auto* block = static_cast<VcoreDumpBlock*>(UT_Calloc(1, sizeof(VcoreDumpBlock)));
      auto* req = static_cast<VcoreRequest*>(UT_Calloc(1, sizeof(VcoreRequest)));
      *block = {g_buffer, sizeof g_buffer, &g_read, 0x09000000, 0x2000, 0, &g_last};
      req->uiId = 0;
      req->ucCmdLevel = kCmdLevelDevice;
      req->pfnReqHdlr = VCORE_ReadDeviceMemory;
      req->pvParams = block;
      req->pfnCallback = on_done;
      bool accepted = false;
      vcore_process_request(&DMGR_GetDevice(0)->stSupvChnl, req, &accepted);
      if (!accepted) {
        UT_Free(block);
        UT_Free(req);
      }
      break;
    }
    default: {
      fuzz_set_device_state(kDevBootMacAssigned);
      std::vector<uint8_t> img = image();
      VAPI_BootDevice(0, img.data(), static_cast<uint32_t>(img.size()), &r);
      for (int i = 0; i < 4; ++i) fuzz_boot_ok();  // into the downloads
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  if (size < 1) return 0;
  uint8_t mode = data[0] & 3;
  if (VAPI_OpenDevice(0, nullptr) != 0) std::abort();
  start(mode);
  uint16_t channel = mode < 2 ? kMsp : 0;
  size_t at = 1;
  while (at + 2 <= size) {
    uint8_t flags = data[at], len = data[at + 1];
    at += 2;
    size_t n = std::min<size_t>(len, size - at);
    std::vector<uint8_t> payload(data + at, data + at + n);
    at += n;
    if ((flags & 4) && payload.size() >= 2) payload[(flags & 1) ? 1 : 0] = fuzz_index(channel == kMsp ? kMsp : 0xFFFF);
    fuzz_deliver(flags & 3, (flags & 8) ? 0xFFFF : channel, payload);
  }
  VAPI_CloseDevice(0, 0);
  return 0;
}
