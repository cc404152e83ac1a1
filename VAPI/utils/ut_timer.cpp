// One-shot timers of one-second resolution: one pending list sorted by expiry under
// one mutex, run by the timer thread. Expiries count seconds of the board's monotonic
// clock since the service started, so setting the time of day moves no timer.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "VAPI/utils/ut.h"
#include "VAPI/utils/ut_containers.h"
#include "platform/seam.h"

namespace {

struct TimerService {
  UtLinkList* pending = nullptr;  // key = expiry, data = the UtTimer
  UtMutex* mutex = nullptr;
  UtThread* thread = nullptr;
  uint64_t start_sec = 0;
  // The thread's one-second sleep, cut short at shut-down.
  std::mutex sleep_lock;
  std::condition_variable sleep_cv;
  bool stop = false;
};

// Made once and never destroyed: the timer thread may still sleep on it while the
// process exits without VAPI_Close (the firmware after "mexit"), and destroying a
// condition variable that a thread keeps waiting on holds the exit up, for minutes.
TimerService& g_svc = *new TimerService;

uint64_t mono_sec() { return board().mono_ns() / 1000000000ull; }

// Sleeps one second or until the service stops; true when it stops.
bool sleep_one_second() {
  std::unique_lock<std::mutex> lock(g_svc.sleep_lock);
  g_svc.sleep_cv.wait_for(lock, std::chrono::seconds(1), [] { return g_svc.stop; });
  return g_svc.stop;
}

// Runs every timer that is due, each callback outside the service mutex.
void run_due_timers() {
  if (UT_MutexLock(g_svc.mutex) != 0) return;
  for (;;) {
    uint8_t due = UT_IsHeadDue(g_svc.pending, UT_TimerNow());
    if (due != 0 && due != 1) break;
    auto* timer = static_cast<UtTimer*>(UT_delete_node_beg(g_svc.pending));
    // Read under the lock: once it is released the owner may start or free the timer.
    UtTimerCallback callback = timer != nullptr ? timer->pfnCallback : nullptr;
    void* arg = timer != nullptr ? timer->pvArg : nullptr;
    UT_MutexUnlock(g_svc.mutex);
    if (callback != nullptr) callback(arg);
    if (UT_MutexLock(g_svc.mutex) != 0) return;
  }
  UT_MutexUnlock(g_svc.mutex);
}

// UT_TimerThread: flushes standard output once a second and runs the due timers.
void* UT_TimerThread(void*) {
  UT_MarkLibraryThread("UT_TimerThread");
  for (;;) {
    std::fflush(stdout);
    UT_TestCancel();
    run_due_timers();
    if (sleep_one_second()) return nullptr;
  }
}

}  // namespace

uint32_t UT_TimerNow() { return static_cast<uint32_t>(mono_sec() - g_svc.start_sec); }

uint8_t UT_CompareTime(uint32_t expiry, uint32_t now) {
  if (expiry >= 0xFFFFFF9Cu && now <= 99) return 0;  // the counter wrapped past it
  return expiry < now ? 0 : 2;
}

uint8_t UT_IsHeadDue(UtLinkList* list, uint32_t now) {
  if (list == nullptr || list->head == nullptr) return 255;
  uint32_t expiry = list->head->key;
  if (expiry == now) return 1;
  return UT_CompareTime(expiry, now);
}

// Among timers of the same second a new one goes last, except when it ties with the
// first timer of the list, where it goes first: the keyed list's sorted insertion.
int UT_InsertTimerNode(UtLinkList* list, UtTimer* timer) {
  return UT_InsertNodeSorted(list, timer, timer->uiExpiry);
}

UtTimer* Timer_create() {
  auto* timer = static_cast<UtTimer*>(UT_Calloc(1, sizeof(UtTimer)));
  if (timer == nullptr) UT_ErrorLog(kVapiModUt, "Timer_create:No Memory Avilable");
  return timer;
}

void UT_StartTimer(UtTimer* timer, uint32_t seconds, UtTimerCallback callback, void* arg) {
  if (arg == nullptr) {
    UT_ErrorLog(kVapiModUt, "Timer Data passed is NULL");
    return;
  }
  if (timer == nullptr) return;
  if (g_svc.mutex == nullptr) {  // no service: the timer could never expire
    UT_ErrorLog(kVapiModUt, "UT_StartTimer: Error While starting Timer\r\n");
    return;
  }
  if (UT_MutexLock(g_svc.mutex) != 0) return;
  timer->uiExpiry = UT_TimerNow() + seconds;
  timer->pfnCallback = callback;
  timer->pvArg = arg;
  if (UT_InsertTimerNode(g_svc.pending, timer) != 0)
    UT_ErrorLog(kVapiModUt, "UT_StartTimer: Error While starting Timer\r\n");
  UT_MutexUnlock(g_svc.mutex);
}

void UT_StopTimer(UtTimer* timer) {
  UT_TRACE(kVapiModUt, 1, "UT_StopTimer: ENTRY\r\n");
  if (timer != nullptr && g_svc.mutex != nullptr && UT_MutexLock(g_svc.mutex) == 0) {
    UT_DeleteNodeByData(g_svc.pending, timer);
    UT_MutexUnlock(g_svc.mutex);
  }
  UT_TRACE(kVapiModUt, 1, "UT_StopTimer: EXIT\r\n");
}

void UT_DeleteTimer(UtTimer* timer) {
  if (g_svc.mutex != nullptr && UT_MutexLock(g_svc.mutex) == 0) {
    UT_DeleteNodeByData(g_svc.pending, timer);
    UT_MutexUnlock(g_svc.mutex);
  }
  UT_Free(timer);
}

bool UT_TimerIsPending(UtTimer* timer) {
  if (timer == nullptr || g_svc.mutex == nullptr || UT_MutexLock(g_svc.mutex) != 0) return false;
  bool pending = false;
  for (UtLinkNode* n = g_svc.pending->head; n != nullptr && !pending; n = n->next) pending = n->data == timer;
  UT_MutexUnlock(g_svc.mutex);
  return pending;
}

// Starts the service: the pending list, the mutex, the timer thread and the start time.
int UT_TimerInit() {
  if (g_svc.thread != nullptr) return 0;
  g_svc.pending = UT_CreateLinkList();
  if (g_svc.pending == nullptr) {
    UT_ErrorLog(kVapiModUt, "Unable to initialize linklist for timer");
    return -1;
  }
  g_svc.mutex = UT_MutexInit();
  if (g_svc.mutex == nullptr) {
    UT_Free(g_svc.pending);
    g_svc.pending = nullptr;
    return -1;
  }
  g_svc.start_sec = mono_sec();
  g_svc.stop = false;
  g_svc.thread = UT_CreateThread(UT_TimerThread, nullptr);
  if (g_svc.thread == nullptr) {
    UT_MutexDestroy(g_svc.mutex);
    UT_Free(g_svc.mutex);
    UT_Free(g_svc.pending);
    g_svc.mutex = nullptr;
    g_svc.pending = nullptr;
    return -1;
  }
  return 0;
}

// Stops the service: frees the timers still pending, ends the thread, frees the rest.
void UT_TimerShutdown() {
  if (g_svc.pending == nullptr || g_svc.mutex == nullptr || g_svc.thread == nullptr) return;
  if (UT_MutexLock(g_svc.mutex) == 0) {
    while (g_svc.pending->head != nullptr) UT_Free(UT_delete_node_beg(g_svc.pending));
    UT_MutexUnlock(g_svc.mutex);
  }
  {
    std::lock_guard<std::mutex> lock(g_svc.sleep_lock);
    g_svc.stop = true;
  }
  g_svc.sleep_cv.notify_all();
  UT_JoinThread(g_svc.thread);
  UT_Free(g_svc.thread);
  g_svc.thread = nullptr;
  UtMutex* mutex = g_svc.mutex;
  g_svc.mutex = nullptr;
  UT_MutexDestroy(mutex);
  UT_Free(mutex);
  UT_Free(g_svc.pending);
  g_svc.pending = nullptr;
}
