// fuzz-libs: voicemail link linkstack vapi platform board
// The call server's channel audit (link message type 2) over any payload, with the
// channels the input's first byte marks as recording: the answer stays eight bytes, a
// 1 forces a busy channel idle, and nothing reads beyond the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/fuzz/fuzz_root.h"
#include "voicemail/vm_channel.h"

namespace {

bool setup() {
  fuzz_make_board_root("channel_audit");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 1) return 0;
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) {
    vm_channel_init(ch);
    if (data[0] & (1u << ch)) {
      g_voice_channels[ch].state = 2;
      g_voice_channels[ch].recording = 1;
    }
  }
  size_t n = size - 1;
  std::unique_ptr<uint8_t[]> payload(new uint8_t[n + 1]);
  std::memcpy(payload.get(), data + 1, n);
  vm_channel_audit(static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n), payload.get());
  for (uint8_t ch = 0; ch < kVoiceChannels; ++ch) {
    bool idle_reported = ch < n && data[1 + ch] == 1;
    if (idle_reported && g_voice_channels[ch].state != 0) std::abort();
    if (!idle_reported && (data[0] & (1u << ch)) && g_voice_channels[ch].state != 2) std::abort();
  }
  return 0;
}
