// Wake-ups for threads that would otherwise poll: a writer posts an event after it made
// something available (a character queued on a port, a message on a queue, a port
// moved to another line); a waiting reader clears the event, looks, and when it found
// nothing waits for the next post, alone or together with descriptors of its own. A
// post made after the clear is never lost. The event is an eventfd, made on first use
// and never closed, so a thread may still wait on it while the process exits.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t kSysWaitForever = 0xFFFFFFFFu;

struct SysEvent {
  std::atomic<int> fd{-1};
};

int sys_EventFd(SysEvent& event);     // its descriptor (readable while posted); -1 none
void sys_EventPost(SysEvent& event);  // any thread; wakes the waiter
void sys_EventClear(SysEvent& event); // the waiter, before it looks
// Waits through the seam until the event is posted or `ms` have passed
// (kSysWaitForever: no limit); true when it was posted. Without a descriptor it
// sleeps 1 ms, as a poll would.
bool sys_EventWait(SysEvent& event, uint32_t ms);
