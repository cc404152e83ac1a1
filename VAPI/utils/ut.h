// The DSP library's utility layer (UT_): semaphores with time-outs, mutexes, threads,
// one-shot timers of one-second resolution run by a thread of their own, and the
// library's trace output with one level byte per module. The library reaches the
// operating system only through these calls; the voice-mail engine uses the
// semaphores, threads and traces directly. Every wait and timer runs on the board's
// monotonic clock, so a change of the time of day moves none of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "VAPI/vapi_opt.h"

// ---- Trace ----
// Modules of the level bytes: a trace of level L for module M is written only when
// VapiTraceLevels[M] is at most L. All start at 7, so only error traces appear.
constexpr uint8_t kVapiModApi = 0;    // API layer
constexpr uint8_t kVapiModVcore = 1;  // request engine, reply paths, device tables
constexpr uint8_t kVapiModGtl = 2;    // transports (GTL_, TETH_)
constexpr uint8_t kVapiModUt = 3;     // this utility layer
constexpr uint8_t kVapiModUsr = 4;    // the application's hooks and the application
constexpr unsigned kVapiTraceModules = 8;

extern std::atomic<uint8_t> VapiTraceLevels[kVapiTraceModules];

// The level test every caller makes before UT_Log.
#define UT_TRACE(module, level, ...)                                                    \
  do {                                                                                  \
    if (VapiTraceLevels[(module)].load(std::memory_order_relaxed) <= (level))           \
      UT_Log((module), (level), __VA_ARGS__);                                           \
  } while (0)

void UT_Log(uint8_t module, uint8_t level, const char* format, ...)          // trace through TracePrintf; no level test
    __attribute__((format(printf, 3, 4)));
void UT_ErrorLog(uint8_t module, const char* format, ...)                    // error trace, always, to standard output
    __attribute__((format(printf, 2, 3)));
void UT_SetDebugLevel(uint8_t module, uint8_t level);                        // every module's byte := level

// ---- Semaphores ----
struct UtSem;
constexpr uint32_t UT_WAIT_FOREVER = 0xFFFFFFFEu;

UtSem* UT_SemInit(uint32_t count);                    // counting semaphore, NULL on failure
int UT_SemWait(UtSem* sem, uint32_t ms);              // 0 taken, -1 timed out or failed
int UT_SemPost(UtSem* sem);                           // 0, -1 for NULL
int UT_SemDestroy(UtSem* sem);                        // destroys and frees; sem_destroy's result

// ---- Mutexes (default, not recursive) ----
struct UtMutex;
UtMutex* UT_MutexInit();                              // NULL without memory
int UT_MutexLock(UtMutex* mutex);                     // 0, the error number, -1 for NULL
int UT_MutexUnlock(UtMutex* mutex);                   // 0, the error number, -1 for NULL
void UT_MutexDestroy(UtMutex* mutex);                 // destroys; free the handle with UT_Free

// ---- Threads ----
struct UtThread;
using UtThreadEntry = void* (*)(void* arg);
UtThread* UT_CreateThread(UtThreadEntry entry, void* arg);  // default attributes; NULL on failure
int UT_CancelThread(UtThread* thread);                // pthread result, -1 for NULL
int UT_JoinThread(UtThread* thread);                  // waits for the end; -1 for NULL
int UT_DetachThread(UtThread* thread);
void UT_TestCancel();                                 // a cancellation point
// The library's own threads (the transport's receive thread, the timer thread) mark
// themselves, so that a blocking call made from one of them can be refused, and take
// their name for the system's thread lists.
void UT_MarkLibraryThread(const char* name);
bool UT_OnLibraryThread();                            // true on a marked thread
int UT_GetTime(struct timespec* out);                 // time of day in seconds and nanoseconds

// ---- Memory ----
void* UT_Calloc(size_t count, size_t size);           // zeroed, or NULL
void UT_Free(void* p);                                // releases UT_ handles and UT_Calloc memory

// ---- One-shot timers, one-second resolution ----
using UtTimerCallback = void (*)(void* arg);
struct UtTimer {
  uint32_t uiExpiry;              // service seconds at which it expires
  UtTimerCallback pfnCallback;
  void* pvArg;                    // never NULL once started
};
UtTimer* Timer_create();                              // idle timer, NULL without memory
void UT_StartTimer(UtTimer* timer, uint32_t seconds, UtTimerCallback callback, void* arg);
void UT_StopTimer(UtTimer* timer);                    // out of the pending list if there
void UT_DeleteTimer(UtTimer* timer);                  // stopped and freed
// True while the timer waits in the pending list: started and neither expired (taken
// by the timer thread) nor stopped since.
bool UT_TimerIsPending(UtTimer* timer);

// ---- Byte order ----
int UT_NoSwapNeeded();                                // 1: the words never need a swap
void VCORE_BigToLittleEndian(uint32_t* word);

// ---- Start and stop ----
int UT_Init();                                        // timer service and log; 0 or -1
int UT_Close();                                       // the log's close result

// ---- Lower layer: the timer service's parts and the wait arithmetic ----
struct UtLinkList;
uint32_t UT_TimerNow();                               // service seconds (monotonic)
int UT_InsertTimerNode(UtLinkList* list, UtTimer* timer);  // 0, 255 no memory
uint8_t UT_IsHeadDue(UtLinkList* list, uint32_t now);  // 0 expired, 1 due now, 2 not yet, 255 empty
uint8_t UT_CompareTime(uint32_t expiry, uint32_t now);  // 0 expired, 2 not yet
// Deadline of a wait of `ms` begun at `now_ns`: whole seconds and milliseconds added,
// the start truncated to its millisecond.
uint64_t UT_WaitDeadlineNs(uint64_t now_ns, uint32_t ms);
