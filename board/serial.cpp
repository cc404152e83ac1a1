// Serial console "/dev/ttyS0" on a host. When the board root holds dev/ttyS0 (a pty
// that a test or socat made, or a link to one) that device is the line. Otherwise the
// line is a pty of our own whose far end is bridged to the process's standard input
// and output, so the console is on the terminal that started the board; there the
// escape key (Ctrl-]) stops the board.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "board/host.h"

namespace {

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, 100);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Terminal to line: every byte but the escape key.
void bridge_in(int master) {
  pthread_setname_np(pthread_self(), "serial_in");
  char buf[256];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // no terminal input any more; the line stays open
    for (ssize_t i = 0; i < n; ++i) {
      if (static_cast<unsigned char>(buf[i]) == kBoardEscapeKey) {
        const char msg[] = "\r\n[board stopped from the terminal]\r\n";
        write_all(STDOUT_FILENO, msg, sizeof msg - 1);
        _exit(0);
      }
    }
    write_all(master, buf, static_cast<size_t>(n));
  }
}

// Line to terminal.
void bridge_out(int master) {
  pthread_setname_np(pthread_self(), "serial_out");
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (errno == EAGAIN) {
        struct pollfd pfd = {master, POLLIN, 0};
        poll(&pfd, 1, 100);
      }
      continue;
    }
    if (n < 0) {
      // EIO while no side holds the line open; wait for it to be opened again.
      struct pollfd pfd = {master, POLLIN, 0};
      poll(&pfd, 1, 50);
      continue;
    }
    if (n == 0) continue;
    if (!write_all(STDOUT_FILENO, buf, static_cast<size_t>(n))) return;
  }
}

// The pty of the bridge, made on the first open and kept while the bridge's threads run.
struct Bridge {
  std::mutex lock;
  int master = -1;
  std::string slave;
};

int open_bridged(int flags) {
  Bridge& bridge = board_immortal<Bridge>();
  std::lock_guard<std::mutex> lock(bridge.lock);
  if (bridge.master < 0) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
      ::close(master);
      return -1;
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
      ::close(master);
      return -1;
    }
    bridge.master = master;
    bridge.slave = name;
    std::thread(bridge_in, master).detach();
    std::thread(bridge_out, master).detach();
  }
  return ::open(bridge.slave.c_str(), flags | O_CLOEXEC);
}

}  // namespace

int board_serial_open(const char* path, int flags) {
  if (path == nullptr || std::strcmp(path, "/dev/ttyS0") != 0) {
    errno = ENOENT;
    return -1;
  }
  std::string dev = board_host_file("dev/ttyS0");
  struct stat st {};
  if (::stat(dev.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
    return ::open(dev.c_str(), flags | O_CLOEXEC);
  return open_bridged(flags);
}
