// fuzz-libs: platform board
// Message numbers from the call server and the console: every text gets the number an
// independent reading of it gives, so a wrong number and a wrong refusal both stop the
// run. A number is an all-digit text of at most kMsgNumberMaxText characters whose
// value fits 32 bits; any other text gives 0.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/msgnum.h"

namespace {

uint32_t reference(const std::string& text) {
  if (text.empty() || text.size() > kMsgNumberMaxText) return 0;
  if (text.find_first_not_of("0123456789") != std::string::npos) return 0;
  size_t first = text.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  std::string digits = text.substr(first);
  if (digits.size() > 10 || (digits.size() == 10 && digits > "4294967295")) return 0;
  return static_cast<uint32_t>(std::stoul(digits));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL, as the callers hand it over
  if (mnt_ParseMsgNumber(text.c_str()) != reference(text)) std::abort();
  return 0;
}
