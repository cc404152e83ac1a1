// Decimal message numbers received from the call server and typed at the console.
#pragma once

#include <cstdint>

#include "platform/platform_opt.h"

// The number of an all-digit text; 0 for an empty text, and 0 with the trace
// " invalid message number" for any other character, a value above 2^32 - 1 or a text
// longer than kMsgNumberMaxText, so a number never names a different file than its text.
uint32_t mnt_ParseMsgNumber(const char* text);
