/*
 * Creates threads with a scaled stack and, on request, a FIFO priority, and names the calling
 * thread.
 */
#include "platform/systhread.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sched.h>

#include "platform/platform_opt.h"

namespace {

int create(pthread_t* thread, size_t stack, bool fifo, int priority, void* (*fn)(void*), void* arg,
           bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Scale first, then raise to both minimums: pthread_attr_setstacksize refuses a size below
  // PTHREAD_STACK_MIN and would leave the default size in place.
  size_t size = stack * kStackScale;
  if (size < kStackFloor) size = kStackFloor;
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, size);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (fifo) {
    struct sched_param param {};
    param.sched_priority = priority;
    // Without this the new thread inherits its creator's scheduling, and the policy and priority
    // set below are ignored.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);
  }
  pthread_t local;
  // pthread_create must have a place to store the id, even for a caller that passed null.
  int rc = pthread_create(thread ? thread : &local, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return rc;
}
}  // namespace

int sys_ThreadCreate(pthread_t* thread, size_t stack, SysThreadPolicy policy, int priority,
                     void* (*fn)(void*), void* arg, bool detached) {
  int rc = create(thread, stack, policy == kSysThreadFifo, priority, fn, arg, detached);
  // Real-time priority needs a privilege the process may lack: run at the default then.
  if (rc == EPERM && policy == kSysThreadFifo) rc = create(thread, stack, false, 0, fn, arg, detached);
  return rc;
}

void sys_ThreadSetName(const char* name) {
  // Linux refuses a name longer than 15 characters plus terminator, so a longer one is cut first.
  char shown[16];
  std::strncpy(shown, name ? name : "", sizeof shown - 1);
  shown[sizeof shown - 1] = '\0';
  pthread_setname_np(pthread_self(), shown);
}
