// Serial line 0 with the console's line discipline (CR in becomes LF, LF out becomes
// CR LF, no echo, no canonical mode) and the table of virtual lines.
#include "platform/line.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform_opt.h"
#include "platform/ports.h"
#include "platform/seam.h"

namespace {

constexpr uint8_t kLookahead = 0x01;  // a byte read ahead by a readiness test is pending
constexpr uint8_t kSuspended = 0x02;  // the power-supply monitor holds the line

struct SerialLine {
  int fd = -1;
  std::recursive_mutex lock;  // the lookahead
  std::atomic<uint8_t> flags{0};
  char lookahead = 0;
  struct termios saved {};
  struct termios active {};
};

SerialLine g_serial;

std::mutex g_virtual_lock;
std::atomic<LineDriver*> g_virtual[kLineVirtualCount];
struct WaitFd {
  std::atomic<int> fd{-1};  // what a reader of the line waits on, -1 none
};
WaitFd g_virtual_fd[kLineVirtualCount];

bool suspended() { return (g_serial.flags & kSuspended) != 0; }

LineDriver* driver_of(int line) {
  if (!line_IsVirtual(line)) return nullptr;
  return g_virtual[line - kLineVirtualFirst].load();
}

// Readiness test: a pending lookahead answers at once; otherwise, when the line has
// input, one byte is read and kept as the lookahead, so no test ever loses a character.
// The line's settings stay as set at open: the test asks the descriptor, and reads only
// what is there.
bool serial_has_char() {
  std::lock_guard<std::recursive_mutex> lock(g_serial.lock);
  if (g_serial.flags & kLookahead) return true;
  if (g_serial.fd < 0) return false;
  struct pollfd p = {g_serial.fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return false;
  char c;
  ssize_t n = ::read(g_serial.fd, &c, 1);
  if (n == 1) {
    g_serial.lookahead = c;
    g_serial.flags |= kLookahead;
  }
  return (g_serial.flags & kLookahead) != 0;
}

// The pending lookahead byte; called only after serial_has_char said yes.
char serial_take() {
  std::lock_guard<std::recursive_mutex> lock(g_serial.lock);
  g_serial.flags &= static_cast<uint8_t>(~kLookahead);
  return g_serial.lookahead;
}

int serial_getc(char* c) {
  std::lock_guard<std::recursive_mutex> lock(g_serial.lock);
  if (!serial_has_char()) return -1;
  *c = serial_take();
  return 1;
}

// Writes every byte unless the line stays full for kWriteStallsMax ms.
void serial_write(const char* buffer, size_t n) {
  if (g_serial.fd < 0) return;
  size_t done = 0;
  // Counted over the whole call and not reset by progress. Each stall below the limit sleeps 1 ms,
  // so one call makes at most kWriteStallsMax - 1 sleeps before the rest of the text is dropped.
  int stalls = 0;
  while (done < n) {
    ssize_t w = ::write(g_serial.fd, buffer + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN && ++stalls < kWriteStallsMax) {
      board().sleep_ns(1000000);
      continue;
    }
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

}  // namespace

int line_SerialInit() {
  int fd = board().serial_open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
  int err = 0;
  if (fd < 0) {
    err = errno;
    // When the open fails, setup goes on with descriptor 0, standard input, and the open's errno
    // is still returned.
    fd = 0;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(g_serial.lock);
    if (g_serial.fd > 0 && g_serial.fd != fd) ::close(g_serial.fd);
    g_serial.fd = fd;
    g_serial.flags = 0;
    tcgetattr(fd, &g_serial.saved);
    struct termios& tio = g_serial.active;
    tio = g_serial.saved;
    tio.c_iflag = ICRNL | IXOFF;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS;
    // With ICANON, ECHO and ISIG all clear, Ctrl-C arrives as an ordinary character and raises no
    // signal.
    tio.c_lflag = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &tio);
  }
  std::lock_guard<std::mutex> table(g_virtual_lock);
  for (auto& w : g_virtual_fd) w.fd = -1;
  // Drivers still registered are freed without a call to their close function, as in line_Forget.
  for (auto& slot : g_virtual) {
    LineDriver* d = slot.exchange(nullptr);
    if (d) {
      std::free(d->context);
      delete d;
    }
  }
  return err;
}

bool line_IsVirtual(int line) {
  return line >= kLineVirtualFirst && line < kLineVirtualFirst + kLineVirtualCount;
}

int line_Getc(int line, char* c) {
  if (c == nullptr) return -1;
  if (line == kLineSerial) return suspended() ? -1 : serial_getc(c);
  LineDriver* d = driver_of(line);
  if (d == nullptr || d->getc == nullptr) return -1;
  return d->getc(c, d->context);
}

int line_Putc(int line, char c) {
  if (line == kLineSerial) {
    if (!suspended()) serial_write(&c, 1);
    return 0;
  }
  LineDriver* d = driver_of(line);
  if (d == nullptr || d->putc == nullptr) return -EL2HLT;
  return d->putc(c, d->context);
}

int line_Read(int line, char* buffer, size_t n) {
  if (buffer == nullptr) return 0;
  if (line == kLineSerial) {
    if (suspended()) return 0;
    size_t got = 0;
    while (got < n && serial_getc(buffer + got) == 1) ++got;
    return static_cast<int>(got);
  }
  LineDriver* d = driver_of(line);
  if (d == nullptr || d->read == nullptr) return 0;
  return d->read(buffer, n, d->context, d);
}

int line_Write(int line, const char* buffer, size_t n) {
  if (buffer == nullptr) return 0;
  if (line == kLineSerial) {
    if (!suspended()) serial_write(buffer, n);
    // Reports n even when the line is suspended or the write gave up, so the result does not prove
    // that the text went out.
    return static_cast<int>(n);
  }
  LineDriver* d = driver_of(line);
  if (d == nullptr || d->write == nullptr) return 0;
  return d->write(buffer, n, d->context, d);
}

int line_Poll(int line) {
  if (line == kLineSerial) {
    if (suspended()) return 0;
    return serial_has_char() ? 1 : -1;
  }
  LineDriver* d = driver_of(line);
  // The monitor's check_sessions closes a remote session on a negative result, so a virtual line
  // without a driver or poll function counts as dead.
  if (d == nullptr || d->poll == nullptr) return -1;
  return d->poll(d->context, d);
}

int line_Flush(int line) {
  char c;
  while (line_Getc(line, &c) == 1) {
  }
  return 0;
}

int line_GetcEcho(int line, char* c, int newline) {
  int rc = line_Getc(line, c);
  if (rc != 1) return rc;
  line_Putc(line, *c);
  if (*c == '\r' && newline) line_Putc(line, '\n');
  return rc;
}

void line_SetSuspended(int line, int console) {
  if (line != kLineSerial) return;  // the second serial record (line 1) is never opened
  // The bits change atomically because a reader may alter kLookahead at the same moment. A byte
  // already read ahead survives the suspension and goes to the next reader, line_SerialGetcNb
  // included.
  if (console == 0)
    g_serial.flags |= kSuspended;
  else
    g_serial.flags &= static_cast<uint8_t>(~kSuspended);
  sys_EventPost(port_MonitorEvent());  // the monitor reads the line again, or stops
}

int line_WaitFd(int line) {
  if (line == kLineSerial) {
    // With a byte read ahead the descriptor may stay unreadable, so waiting on it could sleep past
    // input that is already here.
    if (suspended() || (g_serial.flags & kLookahead)) return -1;
    return g_serial.fd;
  }
  if (!line_IsVirtual(line)) return -1;
  return g_virtual_fd[line - kLineVirtualFirst].fd.load();
}

void line_SetWaitFd(int line, int fd) {
  if (line_IsVirtual(line)) g_virtual_fd[line - kLineVirtualFirst].fd = fd;
}

int line_WaitInput(int line, uint32_t ms, int wake_fd) {
  // Tested first, because line_WaitFd answers -1 for a pending byte and the code below would then
  // report no input.
  if (line == kLineSerial && !suspended() && (g_serial.flags & kLookahead)) return 1;
  int fd = line_WaitFd(line);
  if (fd < 0) {
    board().sleep_ns(1000000ull);
    return 0;
  }
  // Needs 64 bits: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
  uint64_t ns = ms == kSysWaitForever ? UINT64_MAX : static_cast<uint64_t>(ms) * 1000000ull;
  struct pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  // Input and a wake both give 1, so the caller must accept that its next read finds nothing.
  return board().wait_fds(p, wake_fd >= 0 ? 2 : 1, ns) > 0 ? 1 : 0;
}

int line_SerialGetcNb(char* c) {
  if (c == nullptr) return -1;
  return serial_getc(c);
}

int line_SerialPutcRaw(char c) {
  serial_write(&c, 1);
  return 0;
}

int line_Alloc() {
  std::lock_guard<std::mutex> table(g_virtual_lock);
  for (int i = 0; i < kLineVirtualCount; ++i)
    if (g_virtual[i].load() == nullptr) return kLineVirtualFirst + i;
  return -ESRCH;
}

// The context is copied as raw bytes and released with free, so it must be plain data; what it
// points to is not freed here. Registering on a line in use replaces its driver without calling
// the old close.
LineDriver* line_Register(int line, LineGetcFn getc, LinePutcFn putc, LineReadFn read,
                          LineWriteFn write, LinePollFn poll, LineCloseFn close,
                          const void* context, size_t context_length) {
  if (!line_IsVirtual(line)) return nullptr;
  void* copy = nullptr;
  if (context_length > 0) {
    copy = std::malloc(context_length);
    if (copy == nullptr) return nullptr;
    if (context) std::memcpy(copy, context, context_length);
  }
  LineDriver* d = new (std::nothrow) LineDriver{getc, putc, read, write, poll, close, copy};
  if (d == nullptr) {
    std::free(copy);
    return nullptr;
  }
  std::lock_guard<std::mutex> table(g_virtual_lock);
  // Clears the previous driver's descriptor, so line_SetWaitFd has to follow registration; a
  // descriptor set earlier would be lost.
  g_virtual_fd[line - kLineVirtualFirst].fd = -1;
  LineDriver* old = g_virtual[line - kLineVirtualFirst].exchange(d);
  if (old) {
    std::free(old->context);
    delete old;
  }
  return d;
}

namespace {
// Empties the slot first, so new lookups find no driver while close runs. The table lock is
// dropped before close, which can therefore call functions that take this non-recursive mutex,
// such as line_Alloc. Context and record are freed afterwards, so close must not free them itself.
void release(int line, bool call_close) {
  if (!line_IsVirtual(line)) return;
  LineDriver* d;
  {
    std::lock_guard<std::mutex> table(g_virtual_lock);
    d = g_virtual[line - kLineVirtualFirst].exchange(nullptr);
    g_virtual_fd[line - kLineVirtualFirst].fd = -1;
  }
  if (d == nullptr) return;
  if (call_close && d->close) d->close(d->context, d);
  std::free(d->context);
  delete d;
}
}  // namespace

void line_Close(int line) { release(line, true); }

void line_Forget(int line) { release(line, false); }
