/*
 * Builds the number digit by digit in 64 bits, stopping at the first fault.
 */
#include "platform/msgnum.h"

#include <cstring>

#include "platform/trace.h"

uint32_t mnt_ParseMsgNumber(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  size_t length = strnlen(text, kMsgNumberMaxText + 1);
  uint64_t value = 0;
  bool ok = length <= kMsgNumberMaxText;
  for (size_t i = 0; ok && i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Tested after each digit, so the 64-bit value cannot wrap: it peaks at 4294967295 * 10 + 9.
    if (value > UINT32_MAX) ok = false;
  }
  if (!ok) {
    TracePrintf(" invalid message number\r\n\r\n");
    return 0;
  }
  return static_cast<uint32_t>(value);
}
