// fuzz-libs: vapi platform board
// A boot image from anywhere: the boot reads its header and FAT chain and downloads
// what they name while the boot loader takes every command. Nothing is read outside
// the image, and the boot ends: an image whose walk would not end stops the target.
#include "tests/fuzz/fuzz_vapi_hostops.h"

namespace {

bool g_done;
void on_done(uint32_t, uint8_t, int32_t, void*, uint32_t, uint32_t) { g_done = true; }

bool setup() {
  fuzz_hostops_setup("vapi_boot_image");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  if (size == 0) return 0;
  if (VAPI_OpenDevice(0, nullptr) != 0) std::abort();
  fuzz_set_device_state(kDevBootMacAssigned);
  g_done = false;
  SRequest r{1, on_done};
  VapiStatus rc = VAPI_BootDevice(0, data, static_cast<uint32_t>(size), &r);
  if (rc == VAPI_ERR_PENDING) {
    // One reply per command: the fixed steps, and a chunk at most per 1360 bytes of each
    // area, where the FAT has at most one entry per 44 bytes of the image. (The reply
    // that meets the ready step ends the boot too.)
    size_t bound = 64 + (size / 44 + 3) * (size / 1360 + 2);
    size_t replies = 0;
    while (!g_done) {
      if (++replies > bound) std::abort();  // the walk does not end
      fuzz_boot_ok();
    }
  }
  VAPI_CloseDevice(0, 0);
  return 0;
}
