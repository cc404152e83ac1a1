// Thread creation with the board's explicit stack sizes and priorities.
#pragma once

#include <cstddef>
#include <pthread.h>

enum SysThreadPolicy { kSysThreadDefault = 0, kSysThreadFifo = 1 };

// Starts `fn(arg)` with a stack of at least `stack` bytes. With kSysThreadFifo the
// thread runs at real-time FIFO priority `priority` where the process may, else at
// the default policy with nice value `priority` left to the thread itself. The thread
// is detached when `detached` is set. 0, or the pthread error number.
int sys_ThreadCreate(pthread_t* thread, size_t stack, SysThreadPolicy policy, int priority,
                     void* (*fn)(void*), void* arg, bool detached);
// Names the calling thread for the system's tools (top -H, ps -L): its first 15
// characters.
void sys_ThreadSetName(const char* name);
