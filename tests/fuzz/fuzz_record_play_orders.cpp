// fuzz-libs: voicemail link linkstack vapi platform board
// The call server's record and play orders (types 161 to 169) over any payload, on a
// channel with a connection while the DSP library is not started (its calls are
// refused at once, so a playback ends at its first frame): no byte is read beyond the
// payload, paths stay within their fields and every order leaves the channel with at
// most one open file. Input: byte 0 chooses the order (mod 9) and the channel (bits
// 4-6), the rest is the payload.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/boardfs.h"
#include "tests/fuzz/fuzz_root.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_play.h"
#include "voicemail/vm_record.h"

namespace {

using Handler = void (*)(uint8_t, const uint8_t*, uint16_t);
void moh_or_play(uint8_t ch, const uint8_t* p, uint16_t n) { vm_moh_play(ch, p, n); }
const Handler kOrders[9] = {vm_record_request, vm_record_stop,  vm_play_request,
                            vm_play_stop,      moh_or_play,     vm_record_preamble_request,
                            vm_record_preamble_stop, vm_play_request, vm_record_request};

bool setup() {
  fuzz_make_board_root("record_play_orders");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  for (const char* d : {"mnt", "mnt/nand1", "mnt/nand1/msg", "mnt/nand1/ppt", "mnt/nand1/ppt/1", "mnt/nand2", "dev"})
    bfs_mkdir(d, 0755);
  board_host_write_file("dev/nand1.kb", "100000");
  board_host_write_file("dev/nand2.kb", "90000");
  board_host_write_file("mnt/nand1/msg/1_5.sys", std::string(400, 'a'));
  board_host_write_file("mnt/nand1/ppt/1/5.ppt", std::string(100, 'b'));
  for (uint8_t c = 0; c < kVoiceChannels; ++c) vm_channel_init(c);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 1 || size > 512) return 0;
  uint8_t ch = static_cast<uint8_t>((data[0] >> 4) & 7);
  size_t n = size - 1;
  std::unique_ptr<uint8_t[]> payload(new uint8_t[n ? n : 1]);
  std::memcpy(payload.get(), data + 1, n);
  VoiceChannel& c = g_voice_channels[ch];
  g_chan_conn_id[ch] = ch;
  c.payload_type = 0;
  c.packet_interval = 20;
  c.frame_bytes = 160;
  kOrders[data[0] % 9](ch, payload.get(), static_cast<uint16_t>(n));
  if (std::memchr(c.path, 0, sizeof c.path) == nullptr) std::abort();
  if (std::memchr(c.preamble_path, 0, sizeof c.preamble_path) == nullptr) std::abort();
  vm_play_end_quiet(ch);
  vm_record_end_quiet(ch, false);
  reap_play_threads();
  if (c.fd != -1 || c.play_thread_exists) std::abort();
  g_chan_conn_id[ch] = -1;
  vm_channel_init(ch);
  return 0;
}
