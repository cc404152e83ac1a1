// fuzz-libs: platform board
// Message numbers from the call server and the console: a number is returned only for
// an all-digit text that says exactly that number.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/msgnum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL, as the callers hand it over
  uint32_t n = mnt_ParseMsgNumber(text.c_str());
  if (n != 0) {
    if (text.find_first_not_of("0123456789") != std::string::npos) std::abort();
    if (std::strtoull(text.c_str(), nullptr, 10) != n) std::abort();
  }
  return 0;
}
