// The system's trace output: printf-style text to console output port 0.
#pragma once

#include <cstddef>

#include "platform/platform_opt.h"

int TracePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int TraceWrite(const char* buffer, size_t length);  // raw bytes to port 0
int TracePutChar(char c);                            // one character to port 0
int TraceGetChar(char* c);                           // port_InGetc(0, c)
void TraceFlushInput();                              // port_InFlush(0)
