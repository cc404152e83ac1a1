// Protocol timers: one list sorted by expiry on the board's monotonic clock, run by
// the receive thread after each pass of its select loop. Retransmission timers (ids
// 0xCAFE0000 | sequence, argument = the stored packet's ticket) towards one destination
// travel together: a new reliable packet waits behind the one outstanding, and a
// resend pulls the others of its destination behind it.
#pragma once

#include <cstdint>

using PtTimerCallback = void (*)(int32_t handle, uint32_t id, uint32_t arg);

// Insertion modes of ptTimerStart and their results.
constexpr int32_t kTimerPlain = 0;       // result 1
constexpr int32_t kTimerFirstSend = 1;   // result 3, or 2: another packet of the destination waits
constexpr int32_t kTimerResend = 2;      // result 5, or 4: others of the destination pulled behind
constexpr int32_t kTimerBehind = 2;      // result: placed behind the outstanding one

int32_t ptTimerInit();      // 0; once
void ptTimerShutdown();     // every timer removed
// A timer of `ms` milliseconds: at expiry `callback(handle, id, arg)` runs, or a
// three-word message (handle, id, arg) goes to the stack queue `queue` (-1 none).
// The handle, or kTimerNone (-256); `result` receives the insertion result.
int32_t ptTimerStart(uint32_t ms, uint32_t id, uint32_t arg, int32_t queue, PtTimerCallback callback,
                     int32_t mode, int32_t* result);
int32_t ptTimerStop(int32_t handle);                        // 0, or -1 unknown
// An acknowledgement: removes the retransmission timer of `sequence`, lets the next
// ones of its destination go at once and frees the stored packet. 0, or -1 none.
int32_t ptTimerStopByIdSeq(uint16_t sequence, uint32_t address);
// A negative acknowledgement: the retransmission timer of `sequence` expires at once.
int32_t ptTimerRestartById(uint16_t sequence);
void ptTimerPoll();         // fires every due timer; the receive thread only
bool ptTimerAnyPending();   // a timer is waiting to fire
int32_t ptTimerRemoveAll(); // 0, or -1 not initialised
void ptSleepMs(uint32_t ms);
