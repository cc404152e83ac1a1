// The system's trace output: printf-style text to console output port 0.
#pragma once

#include <cstddef>

#include "platform/platform_opt.h"

int TracePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int TraceWrite(const char* buffer, size_t length);  // raw bytes to port 0
int TracePutChar(char c);                            // one character to port 0
int TraceGetChar(char* c);                           // port_InGetc(0, c)
void TraceFlushInput();                              // port_InFlush(0)

// A trace printed only while `on` (a trace switch) is set; the arguments are not
// evaluated otherwise.
#define TRACE_IF(on, ...)               \
  do {                                  \
    if (on) TracePrintf(__VA_ARGS__);   \
  } while (0)
