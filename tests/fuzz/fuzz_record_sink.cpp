// fuzz-libs: voicemail link linkstack vapi platform board
// The speech-data sink of a running recording over any events: input byte 0 picks the
// payload type (bit 0: 4, else 0) and then events follow, each a length byte and that
// many bytes. No voice is read beyond an event, the block never overruns, and the
// file holds exactly the blocks written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>

#include "platform/boardfs.h"
#include "platform/vmfile.h"
#include "tests/fuzz/fuzz_root.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_record.h"

namespace {

constexpr uint8_t kCh = 2;

bool setup() {
  fuzz_make_board_root("record_sink");
  for (const char* d : {"mnt", "mnt/nand1", "mnt/nand1/msg", "mnt/nand2", "dev"}) bfs_mkdir(d, 0755);
  board_host_write_file("dev/nand1.kb", "100000");
  board_host_write_file("dev/nand2.kb", "100000");
  for (uint8_t c = 0; c < kVoiceChannels; ++c) vm_channel_init(c);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 1 || size > 8192) return 0;
  VoiceChannel& c = g_voice_channels[kCh];
  vm_channel_init(kCh);
  g_chan_conn_id[kCh] = kCh;
  c.payload_type = (data[0] & 1) ? 4 : 0;
  int fd = VmFileOpen("/mnt/nand1/msg/1.usr", O_RDWR | O_CREAT);
  if (fd < 0) std::abort();
  c.fd = fd;
  c.state = 2;
  c.recording = 1;
  size_t at = 1, blocks = 0;
  while (at < size) {
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    std::unique_ptr<uint8_t[]> e(new uint8_t[n ? n : 1]);  // exactly the event
    std::memcpy(e.get(), data + at, n);
    int32_t before = c.buffer_pos;
    record_data_sink(kCh, kCh, e.get(), n);
    if (c.buffer_pos < 0 || c.buffer_pos >= 2048) std::abort();
    if (c.buffer_pos < before) blocks++;
    at += n;
  }
  int32_t rest = c.buffer_pos;
  vm_record_end_quiet(kCh, false);
  struct stat st {};
  if (bfs_stat("/mnt/nand1/msg/1.usr", &st) != 0) std::abort();
  if (static_cast<size_t>(st.st_size) != blocks * 2048 + static_cast<size_t>(rest)) std::abort();
  g_chan_conn_id[kCh] = -1;
  vm_channel_init(kCh);
  return 0;
}
