/*
 * Converts the board's nanosecond clock and sleep to milliseconds and 10 ms ticks.
 */
#include "platform/systime.h"

#include "platform/seam.h"

void msleep(uint32_t ms) {
  if (ms == 0) return;
  board().sleep_ns(static_cast<uint64_t>(ms) * 1000000ull);
}

void sys_SleepMs(uint32_t ms) { msleep(ms); }

// The cast drops the upper bits, so the count wraps after about 497 days.
uint32_t sys_Ticks10ms() { return static_cast<uint32_t>(board().mono_ns() / 10000000ull); }

uint64_t sys_MonoMs() { return board().mono_ns() / 1000000ull; }
