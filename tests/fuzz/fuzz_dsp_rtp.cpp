// fuzz-libs: board platform
// The emulated DSP's reader of what reaches a channel's RTP port, plain and under
// SRTP, over any datagram: a packet is taken or refused, never read beyond its bytes;
// a refused SRTP packet is left as it came. Input: byte 0 bit 0 turns SRTP on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "board/dsp_emu_rtp.h"
#include "board/srtp.h"
#include "tests/fuzz/fuzz_root.h"

namespace {
DspChannelState g_plain, g_keyed;

bool setup() {
  fuzz_make_board_root("dsp_rtp");
  std::vector<uint16_t> key(38, 0x5A5A);  // 0x8201's parameters: key at byte 24, salt at 40
  dsp_rtp_command(1, g_plain, 0x8000, {0});
  dsp_rtp_command(2, g_keyed, 0x8201, key);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 1 || size > 4096) return 0;
  uint16_t channel = (data[0] & 1) ? 2 : 1;
  size_t n = size - 1;
  std::unique_ptr<uint8_t[]> packet(new uint8_t[n ? n : 1]);
  std::memcpy(packet.get(), data + 1, n);
  DspRtpCounts before = dsp_rtp_counts(channel);
  dsp_rtp_receive(channel, packet.get(), n);
  DspRtpCounts after = dsp_rtp_counts(channel);
  if (after.rx + after.rx_bad != before.rx + before.rx_bad + 1) std::abort();
  SrtpContext ctx;
  const uint8_t key[16] = {1}, salt[14] = {2};
  srtp_init(ctx, key, salt);
  std::memcpy(packet.get(), data + 1, n);
  std::vector<uint8_t> copy(data + 1, data + size);
  size_t len = n;
  if (!srtp_unprotect(ctx, packet.get(), &len) && n > 0 && std::memcmp(packet.get(), copy.data(), n) != 0) std::abort();
  if (len > n) std::abort();
  return 0;
}
