// fuzz-libs: voicemail link linkstack vapi platform board
// The call server's voice-connection orders (types 66, 67 and 73) over any elements,
// with the emulated relay behind them and the DSP library not started (its calls are
// refused at once): no element is read beyond the payload, and the relay and channel
// state stay within their tables. Input: byte 0 chooses the order (mod 3) and the
// channel (bits 2-4), the rest is the payload.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>

#include "link/control/link_state.h"
#include "platform/seam.h"
#include "tests/fuzz/fuzz_root.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_connection.h"
#include "voicemail/vm_relay.h"

namespace {

void no_sleep(uint64_t) {}

bool setup() {
  fuzz_make_board_root("voice_orders");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // the library's refusals
  board_ops_mutable().sleep_ns = no_sleep;  // the orders' pauses
  g_local_ip = inet_addr("127.0.0.5");
  g_netmask = inet_addr("255.0.0.0");
  std::memcpy(g_default_key1, kDefaultKey1, kDefaultKeyLength);
  std::memcpy(g_default_key2, kDefaultKey2, kDefaultKeyLength);
  g_relay_fd = board().dev_open("/dev/devNetc", O_RDWR | O_NONBLOCK);
  va_relayInit(kVoiceChannels);
  for (uint8_t c = 0; c < kVoiceChannels; ++c) {
    vm_channel_init(c);
    vm_rtp_port_set(c, htons(static_cast<uint16_t>(8002 + 4 * c)));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 1 || size > 1024) return 0;
  uint8_t channel = static_cast<uint8_t>((data[0] >> 2) & 7);
  size_t n = size - 1;
  std::unique_ptr<uint8_t[]> payload(new uint8_t[n ? n : 1]);  // exactly the payload
  std::memcpy(payload.get(), data + 1, n);
  uint16_t len = static_cast<uint16_t>(n);
  switch (data[0] % 3) {
    case 0: vc_on_connect(channel, payload.get(), len); break;
    case 1: vc_on_disconnect(channel, payload.get(), len); break;
    default: vc_on_type73(channel, payload.get(), len); break;
  }
  if (g_connected_rxtx[channel][0] > 3) std::abort();
  if (g_voice_channels[channel].packet_interval > 30) std::abort();
  return 0;
}
