// The web server's traces: printed only while the console's web trace switch is on.
#pragma once

#include "platform/globals.h"
#include "platform/trace.h"

#define HTTP_TRACE(...)                          \
  do {                                           \
    if (g_oTraceHttp) TracePrintf(__VA_ARGS__);  \
  } while (0)

// The value of a posted field as a trace shows it: credentials are masked.
const char* http_trace_value(const char* name, const char* value);
