// Semaphores, mutexes and threads of the utility layer on POSIX, and the start and
// stop of the layer's services. Timed semaphore waits run on the board's monotonic
// clock.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <semaphore.h>
#include <sys/time.h>

#include "VAPI/utils/ut.h"
#include "VAPI/vapi_opt.h"
#include "platform/byteorder.h"
#include "platform/seam.h"
#include "platform/systhread.h"

// Wraps POSIX semaphores, mutexes and threads in heap-allocated handles, whose creators return
// null when either the allocation or the POSIX call fails. UT_SemWait with a finite time takes its
// deadline from UT_WaitDeadlineNs and polls the board's clock against it, sleeping on the host
// clock in between. A per-thread flag tells the library's own threads from application threads.
// UT_Init and UT_Close bracket the timer and log services.
struct UtSem {
  sem_t sem;
};
struct UtMutex {
  pthread_mutex_t mutex;
};
struct UtThread {
  pthread_t thread;
};

int UT_TimerInit();
void UT_TimerShutdown();
int UT_LogInit();
int UT_LogClose();

void* UT_Calloc(size_t count, size_t size) { return std::calloc(count, size); }
void UT_Free(void* p) { std::free(p); }

UtSem* UT_SemInit(uint32_t count) {
  auto* s = static_cast<UtSem*>(UT_Calloc(1, sizeof(UtSem)));
  if (s == nullptr) return nullptr;
  if (sem_init(&s->sem, 0, count) != 0) {
    UT_Free(s);
    return nullptr;
  }
  return s;
}

// Works in whole milliseconds, dropping the finer part of now_ns. With now at 5.9997 s and ms
// 1500, sec is 6 and msec 999 + 500 = 1499, which carries to 7 s and 499 ms.
uint64_t UT_WaitDeadlineNs(uint64_t now_ns, uint32_t ms) {
  uint64_t sec = now_ns / 1000000000ull + ms / 1000;
  uint64_t msec = (now_ns % 1000000000ull) / 1000000ull + ms % 1000;
  // One carry is enough: both parts are at most 999, so the sum never exceeds 1998.
  if (msec >= 1000) {
    msec -= 1000;
    sec += 1;
  }
  return sec * 1000000000ull + msec * 1000000ull;
}

// Waits until the semaphore is taken or the board's clock reaches the deadline of
// `ms`. A wait whose time ran out is a failure (-1), never a success.
int UT_SemWait(UtSem* sem, uint32_t ms) {
  if (sem == nullptr) {
    UT_ErrorLog(kVapiModUt, "UT_SemWait:SSem pointer is NULL\r\n");
    return -1;
  }
  if (ms == UT_WAIT_FOREVER) {
    // A signal handler can interrupt the wait without the semaphore being taken, so EINTR waits
    // again.
    while (sem_wait(&sem->sem) != 0)
      if (errno != EINTR) return -1;
    return 0;
  }
  uint64_t deadline = UT_WaitDeadlineNs(board().mono_ns(), ms);
  for (;;) {
    // Tried before the deadline check, so a wait of 0 ms still takes a semaphore that is free.
    if (sem_trywait(&sem->sem) == 0) return 0;
    if (errno != EAGAIN && errno != EINTR) return -1;
    uint64_t now = board().mono_ns();
    if (now >= deadline) return -1;
    // Sleeps for the remaining time or kWaitSliceNs, whichever is shorter. If both clocks advance
    // together, 250 ms is slept as 100, 100 and 50.
    uint64_t slice = std::min(deadline - now, kWaitSliceNs);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t until = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull +
                     static_cast<uint64_t>(ts.tv_nsec) + slice;
    ts.tv_sec = static_cast<time_t>(until / 1000000000ull);
    ts.tv_nsec = static_cast<long>(until % 1000000000ull);
    if (sem_clockwait(&sem->sem, CLOCK_MONOTONIC, &ts) == 0) return 0;
    // ETIMEDOUT here ends only the slice; the board's clock decides whether the whole wait is
    // over.
    if (errno != ETIMEDOUT && errno != EINTR) return -1;
  }
}

int UT_SemPost(UtSem* sem) {
  if (sem == nullptr) {
    UT_ErrorLog(kVapiModUt, "UT_SemPost:SSem pointer is NULL\r\n");
    return -1;
  }
  return sem_post(&sem->sem);
}

int UT_SemDestroy(UtSem* sem) {
  if (sem == nullptr) return -1;
  int rc = sem_destroy(&sem->sem);
  // The handle is freed whatever sem_destroy returned, so it must not be used again even after an
  // error.
  UT_Free(sem);
  return rc;
}

UtMutex* UT_MutexInit() {
  auto* m = static_cast<UtMutex*>(UT_Calloc(1, sizeof(UtMutex)));
  if (m == nullptr) return nullptr;
  if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
    UT_Free(m);
    return nullptr;
  }
  return m;
}

int UT_MutexLock(UtMutex* mutex) {
  if (mutex == nullptr) return -1;
  int rc = pthread_mutex_lock(&mutex->mutex);
  if (rc != 0) UT_ErrorLog(kVapiModUt, "ERROR while locking Mutex\r\n");
  return rc;
}

int UT_MutexUnlock(UtMutex* mutex) {
  if (mutex == nullptr) return -1;
  return pthread_mutex_unlock(&mutex->mutex);
}

// Unlike UT_SemDestroy, this leaves the handle allocated; the caller releases it with UT_Free, as
// the timer service does.
void UT_MutexDestroy(UtMutex* mutex) {
  if (mutex != nullptr) pthread_mutex_destroy(&mutex->mutex);
}

UtThread* UT_CreateThread(UtThreadEntry entry, void* arg) {
  auto* t = static_cast<UtThread*>(UT_Calloc(1, sizeof(UtThread)));
  if (t == nullptr) return nullptr;
  if (pthread_create(&t->thread, nullptr, entry, arg) != 0) {
    UT_Free(t);
    return nullptr;
  }
  return t;
}

// Only requests cancellation. By default the thread ends at its next cancellation point, such as
// UT_TestCancel.
int UT_CancelThread(UtThread* thread) {
  return thread == nullptr ? -1 : pthread_cancel(thread->thread);
}

// The UtThread stays allocated after the join and is the caller's to free.
int UT_JoinThread(UtThread* thread) {
  return thread == nullptr ? -1 : pthread_join(thread->thread, nullptr);
}

int UT_DetachThread(UtThread* thread) {
  return thread == nullptr ? -1 : pthread_detach(thread->thread);
}

void UT_TestCancel() { pthread_testcancel(); }

namespace {
// Each thread has its own copy, false until that thread calls UT_MarkLibraryThread on itself.
thread_local bool tl_library_thread = false;
}  // namespace

void UT_MarkLibraryThread(const char* name) {
  tl_library_thread = true;
  sys_ThreadSetName(name);
}
bool UT_OnLibraryThread() { return tl_library_thread; }

int UT_GetTime(struct timespec* out) {
  struct timeval tv;
  int rc = board().get_time_of_day(&tv);
  if (rc == 0 && out != nullptr) {
    out->tv_sec = tv.tv_sec;
    out->tv_nsec = static_cast<long>(tv.tv_usec) * 1000;
  }
  return rc;
}

int UT_NoSwapNeeded() { return 1; }

void VCORE_BigToLittleEndian(uint32_t* word) {
  if (word == nullptr || UT_NoSwapNeeded()) return;
  UT_TRACE(kVapiModVcore, 1, "VCORE_BigToLittleEndian: Swaping \n");
  *word = swap32(*word);
}

int UT_Init() {
  // If the timer service fails to start, the log service is not started.
  if (UT_TimerInit() != 0) return -1;
  return UT_LogInit();
}

int UT_Close() {
  // Joins the timer thread first, so no timer callback can still be using the log semaphore when
  // UT_LogClose destroys it.
  UT_TimerShutdown();
  return UT_LogClose();
}
