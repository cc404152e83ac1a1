// fuzz-libs: voicemail link linkstack vapi platform board
// The elements of the call server's statistics requests (type 144) and line control
// (type 145) over any payload, with the "nms" trace on or off: nothing is read beyond
// the payload, and an entry in use always has a type and, for voice, a target of 0 to 2.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/globals.h"
#include "platform/ports.h"
#include "voicemail/vm_nms.h"

namespace {
bool setup() {
  port_OutInit();
  port_OutOpen(0, 0, 1 << 16, 0);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 1 || size > 1024) return 0;
  g_oTraceNms = data[0] & 1;
  size_t n = size - 1;
  std::unique_ptr<uint8_t[]> payload(new uint8_t[n ? n : 1]);
  std::memcpy(payload.get(), data + 1, n);
  LinkRxMsg m{0, 0, static_cast<uint8_t>(data[0] & 2 ? 145 : 144), 0, payload.get(), static_cast<uint16_t>(n)};
  if (m.type == 144)
    nms_on_stat_request(m);
  else
    Cmd_Line_Control(m);
  for (uint8_t slot = 0; slot < kNmsStatSlots; ++slot) {
    NmsStatData s = nms_stat(slot);
    if (s.in_use && (s.type < 1 || s.type > 2 || s.target > 2)) std::abort();
  }
  char drain[2048];
  while (port_OutRead(0, drain) > 0) {
  }
  if (data[0] & 4) nms_reset();
  return 0;
}
