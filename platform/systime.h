// Sleeps and the 10 ms clock. All run on the board's monotonic clock, so a change of
// the time of day (the call server sets it) never stretches or cuts them short.
#pragma once

#include <cstdint>

void msleep(uint32_t ms);         // sleeps `ms` milliseconds; 0 returns at once
void sys_SleepMs(uint32_t ms);    // the same
uint32_t sys_Ticks10ms();         // 10 ms ticks as a wrapping 32-bit count
uint64_t sys_MonoMs();            // milliseconds of the monotonic clock
