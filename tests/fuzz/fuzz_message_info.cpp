// fuzz-libs: voicemail link linkstack vapi platform board
// The message information of a recording order and its file reference over any
// payload: nothing is read beyond it, the texts stay terminated within their fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/fuzz/fuzz_root.h"
#include "voicemail/vm_channel.h"
#include "voicemail/vm_store.h"

namespace {
bool setup() {
  fuzz_make_board_root("message_info");
  return true;
}

bool terminated(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size > 2048) return 0;
  std::unique_ptr<uint8_t[]> payload(new uint8_t[size ? size : 1]);
  std::memcpy(payload.get(), data, size);
  uint16_t len = static_cast<uint16_t>(size);
  uint8_t kind = 0xEE, type = 0xEE;
  uint16_t number = vm_parse_file_ref(payload.get(), len, &kind, &type);
  if (size < 3 && number != 0) std::abort();
  if (kind == 1 && type != 0) std::abort();
  vm_channel_init(0);
  vm_parse_message_info(0, payload.get(), len);
  const VoiceChannel& c = g_voice_channels[0];
  if (!terminated(c.cli, sizeof c.cli) || !terminated(c.callee_number, sizeof c.callee_number) ||
      !terminated(c.caller_number, sizeof c.caller_number))
    std::abort();
  char digits[9];
  dial_digits_to_string(c.callee_dial, digits);
  if (std::strlen(digits) > 8) std::abort();
  return 0;
}
