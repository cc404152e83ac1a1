/*
 * Sends trace output to console port 0 and takes input from the same port number.
 */
#include "platform/trace.h"

#include <cstdarg>
#include <cstdio>

#include "platform/ports.h"

int TracePrintf(const char* format, ...) {
  char buffer[kTraceBuffer];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // An error or an empty text writes nothing. A text too long for the buffer is cut, since
  // vsnprintf returns the length it wanted.
  if (n <= 0) return 0;
  size_t length = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
  return port_OutWrite(0, buffer, length);
}

int TraceWrite(const char* buffer, size_t length) { return port_OutWrite(0, buffer, length); }

int TracePutChar(char c) { return port_OutPutc(0, c); }

int TraceGetChar(char* c) { return port_InGetc(0, c); }

void TraceFlushInput() { port_InFlush(0); }
