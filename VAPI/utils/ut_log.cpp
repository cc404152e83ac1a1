// The library's trace output: level-tested traces through the system's trace output,
// error traces always, on standard output.
#include <cstdarg>
#include <cstdio>

#include "VAPI/utils/ut.h"
#include "platform/trace.h"

std::atomic<uint8_t> VapiTraceLevels[kVapiTraceModules] = {
    {kVapiTraceStart}, {kVapiTraceStart}, {kVapiTraceStart}, {kVapiTraceStart},
    {kVapiTraceStart}, {kVapiTraceStart}, {kVapiTraceStart}, {kVapiTraceStart}};

namespace {

UtSem* g_log_sem = nullptr;  // guards writes of the level bytes

// Formats into the 152-byte trace buffer; false when the whole text is longer than
// 150 characters, which is then not written at all.
bool format_line(char (&buffer)[kUtLogMax + 2], const char* format, va_list args) {
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  return n >= 0 && static_cast<size_t>(n) <= kUtLogMax;
}

}  // namespace

void UT_Log(uint8_t, uint8_t, const char* format, ...) {
  char buffer[kUtLogMax + 2];
  va_list args;
  va_start(args, format);
  bool fits = format_line(buffer, format, args);
  va_end(args);
  if (fits) TracePrintf("%s", buffer);
}

void UT_ErrorLog(uint8_t, const char* format, ...) {
  char buffer[kUtLogMax + 2];
  va_list args;
  va_start(args, format);
  bool fits = format_line(buffer, format, args);
  va_end(args);
  if (fits) std::fputs(buffer, stdout);
}

void UT_SetDebugLevel(uint8_t, uint8_t level) {
  UtSem* sem = g_log_sem;
  if (sem != nullptr) UT_SemWait(sem, UT_WAIT_FOREVER);
  for (auto& byte : VapiTraceLevels) byte.store(level, std::memory_order_relaxed);
  if (sem != nullptr) UT_SemPost(sem);
}

// Started by UT_Init after the timer service; always 0.
int UT_LogInit() {
  if (g_log_sem == nullptr) g_log_sem = UT_SemInit(1);
  return 0;
}

// Stopped by UT_Close. No log file is ever opened, so closing one cannot fail.
int UT_LogClose() {
  if (g_log_sem != nullptr) {
    UT_SemDestroy(g_log_sem);
    g_log_sem = nullptr;
  }
  return 0;
}
