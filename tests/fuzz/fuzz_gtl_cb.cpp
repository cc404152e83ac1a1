// fuzz-libs: voicemail link linkstack vapi platform board
// Whatever the DSP sends, as the library hands it to the engine's response hook: the
// message's flags and payload from the input (the payload a block of exactly its
// length), walked by GTL_CB for version lines, alerts and waiters; then each command of
// it, copied into a command's buffer as a waiter would hold it, has its result taken
// for every function the engine asks, into a room the input chooses. Nothing reads or
// writes beyond its bounds, nothing loops.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "VAPI/common/vapi/gtl_msg.h"
#include "tests/fuzz/fuzz_root.h"
#include "voicemail/vm_dsp_sync.h"

namespace {

const uint16_t kFunctions[] = {0x0000, 0x0010, 0x9310, 0x9312, 0x0021, 0x0022, 0x0410, 0x9331, 0x0025};
const uint8_t kTypes[] = {0, 1, 5, 14, 16, 37};

bool setup() {
  fuzz_make_board_root("gtl_cb");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // the hook's error traces
  return dsp_sync_init() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 2) return 0;
  uint16_t flags = data[0] & 1 ? 3 : 2;
  size_t room = data[1];
  data += 2;
  size -= 2;
  std::unique_ptr<uint8_t[]> block(new uint8_t[size + 1]);
  std::memcpy(block.get(), data, size);
  GtlMsg msg{flags, static_cast<uint16_t>(size), 0xFFFF, 0, static_cast<uint32_t>(size), size ? block.get() : nullptr};
  GTL_CB(0, &msg);

  std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
  for (size_t at = 0; at + 8 <= size;) {
    uint8_t buffer[kDspSyncBuffer] = {};
    size_t n = std::min<size_t>(data[at], size - at);
    std::memcpy(buffer, data + at, n);
    for (uint16_t f : kFunctions)
      for (uint8_t t : kTypes) dsp_sync_extract(buffer, f, t, out.get(), room);
    at += data[at] < 8 ? 8 : (data[at] + 3u) & ~3u;
  }
  return 0;
}
