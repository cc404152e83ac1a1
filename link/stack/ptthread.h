// The stack's two threads: started with the stack's stack size and priority, stopped
// by the stop request on their own queue ("/msg/protrx", "/msg/prottx") and joined.
#pragma once

#include <atomic>
#include <pthread.h>

struct PtStackThread {
  pthread_t thread{};
  bool made = false;
  std::atomic<bool> running{false};  // set by the thread once it serves
  std::atomic<bool> stop{false};     // also ends it where the request could not be queued
};

// Creates the thread and waits up to 10 ms for it to run; the creation result.
int ptStackThreadStart(PtStackThread& t, void* (*body)(void*));
// Queues the stop request (type 0, words 0 and the two stop words) from `queue` to
// itself, waits up to 50 ms for the thread to end and joins it.
void ptStackThreadStop(PtStackThread& t, int queue);
// True for a stop request read from the thread's own `queue`.
bool ptStackIsStopRequest(const unsigned char* msg, int length, int queue);
