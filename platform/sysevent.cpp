/*
 * Turns an eventfd into a wake-up flag that the first thread to touch it creates. A post adds one
 * to the counter and a clear reads it back to zero. The wait only polls, so a post stays visible
 * until somebody clears it.
 */
#include "platform/sysevent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/seam.h"

int sys_EventFd(SysEvent& event) {
  int fd = event.fd.load();
  if (fd >= 0) return fd;
  int made = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (made < 0) return -1;
  // When the exchange fails it loads the other thread's descriptor into fd, which is why fd can be
  // returned below.
  if (!event.fd.compare_exchange_strong(fd, made)) {
    close(made);  // another thread made it first
    return fd;
  }
  return made;
}

void sys_EventPost(SysEvent& event) {
  int fd = sys_EventFd(event);
  uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // Full only after 2^64 - 2 posts nobody cleared: it stays readable anyway.
  }
}

void sys_EventClear(SysEvent& event) {
  int fd = sys_EventFd(event);
  uint64_t count;
  if (fd >= 0 && read(fd, &count, sizeof count) < 0) {
    // EAGAIN: nothing was posted.
  }
}

bool sys_EventWait(SysEvent& event, uint32_t ms) {
  int fd = sys_EventFd(event);
  if (fd < 0) {
    board().sleep_ns(1000000ull);
    return false;
  }
  uint64_t ns = ms == kSysWaitForever ? UINT64_MAX : static_cast<uint64_t>(ms) * 1000000ull;
  struct pollfd p = {fd, POLLIN, 0};
  return board().wait_fds(&p, 1, ns) > 0;
}
