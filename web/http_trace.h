// The web server's traces: printed only while the console's web trace switch is on.
#pragma once

#include "platform/globals.h"
#include "platform/trace.h"

#define HTTP_TRACE(...) TRACE_IF(g_oTraceHttp, __VA_ARGS__)

// The value of a posted field as a trace shows it: credentials are masked.
const char* http_trace_value(const char* name, const char* value);
