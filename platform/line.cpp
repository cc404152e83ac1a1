// Serial line 0 with the console's line discipline: CR in becomes LF, LF out becomes
// CR LF, no echo, no canonical mode.
#include "platform/line.h"

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/seam.h"

namespace {
int g_serial_fd = -1;
}

int line_SerialInit() {
  int fd = board().serial_open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
  int err = 0;
  if (fd < 0) {
    err = errno;
    fd = 0;
  }
  g_serial_fd = fd;
  struct termios tio {};
  if (tcgetattr(fd, &tio) == 0) {
    tio.c_iflag = ICRNL | IXOFF;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &tio);
  }
  return err;
}

int line_Getc(int line, char* c) {
  if (line != 0 || g_serial_fd < 0 || c == nullptr) return -1;
  return ::read(g_serial_fd, c, 1) == 1 ? 1 : -1;
}

int line_Putc(int line, char c) { return line_Write(line, &c, 1) == 1 ? 0 : -1; }

int line_Write(int line, const char* buffer, size_t n) {
  if (line != 0 || g_serial_fd < 0) return 0;
  size_t done = 0;
  int stalls = 0;  // a line nobody reads gives up after about 200 ms
  while (done < n) {
    ssize_t w = ::write(g_serial_fd, buffer + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN && ++stalls < 200) {
      board().sleep_ns(1000000);
      continue;
    }
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return static_cast<int>(n);
}
