// fuzz-libs: voicemail link linkstack vapi platform board
// The USB backup's target name from any 132 header bytes: the header's texts end
// within their fields, the name has exactly the callee folder below "/mnt/usb", and no
// part holds a character FAT cannot hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "voicemail/vm_store_layout.h"
#include "voicemail/vm_usb.h"

namespace {
bool fat_ok(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || std::strchr("*\\:?\"<>|", c) != nullptr) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kUserMessageHeader) return 0;
  char folder[kUsbFolderPath], name[kUsbTargetPath];
  std::memset(folder, 'X', sizeof folder);
  std::memset(name, 'X', sizeof name);
  usb_wav_name(data, folder, name, sizeof name);
  if (std::memchr(folder, 0, sizeof folder) == nullptr || std::memchr(name, 0, sizeof name) == nullptr) std::abort();
  if (std::strncmp(name, "/mnt/usb/", 9) != 0 || std::strncmp(folder, "/mnt/usb/", 9) != 0) std::abort();
  const char* rest = name + 9;
  const char* slash = std::strchr(rest, '/');
  if (slash == nullptr || std::strchr(slash + 1, '/') != nullptr) std::abort();
  if (!fat_ok(rest, std::strlen(rest)) || !fat_ok(folder + 9, std::strlen(folder + 9))) std::abort();
  if (std::strncmp(folder + 9, rest, static_cast<size_t>(slash - rest)) != 0) std::abort();
  return 0;
}
