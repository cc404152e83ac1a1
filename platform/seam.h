// The board seam: one table of every call the firmware makes into the board's own
// hardware, drivers and kernel extensions, and of every file call. On the board these
// are the system calls; elsewhere a back end fills the table with an emulation. Code
// above the seam cannot tell which back end it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>

// A directory being listed (opendir(3) on the board).
struct BoardDir;

struct BoardOps {
  // Files, on board paths ("/home/config1", "/mnt/nand1/msg/5.usr"). On the board each
  // is the call of the same name and reports as it does (-1, or a null pointer, and
  // errno); the descriptors are those of the files, apart from the devices below.
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t len);
  ssize_t (*write)(int fd, const void* buf, size_t len);
  ssize_t (*pread)(int fd, void* buf, size_t len, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t len, off_t offset);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* out);
  int (*fchmod)(int fd, mode_t mode);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*stat)(const char* path, struct stat* out);
  int (*access)(const char* path, int mode);
  int (*chmod)(const char* path, mode_t mode);
  int (*truncate)(const char* path, off_t length);
  int (*rename)(const char* from, const char* to);
  int (*remove)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  BoardDir* (*opendir)(const char* path);
  struct dirent* (*readdir)(BoardDir* dir);  // the next entry, valid until the next call
  int (*closedir)(BoardDir* dir);
  // File-system statistics of the file system holding the path (the flash stores'
  // free space).
  int (*statfs)(const char* path, struct statfs* out);

  // Character devices "/dev/devgpio", "/dev/bootenv", "/dev/devNetc", "/dev/mem".
  int (*dev_open)(const char* path, int flags);
  int (*dev_ioctl)(int fd, unsigned long request, void* arg);
  ssize_t (*dev_read)(int fd, void* buf, size_t len);
  ssize_t (*dev_write)(int fd, const void* buf, size_t len);
  void* (*dev_mmap)(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
  int (*dev_munmap)(void* addr, size_t len);
  int (*dev_close)(int fd);

  // Serial console line "/dev/ttyS0": a descriptor with terminal settings.
  int (*serial_open)(const char* path, int flags);

  // The DSP's kernel socket (family 27): a datagram socket carrying a 24-byte
  // address record and up to 11 buffers per message.
  int (*dsp_socket)(int type, int protocol);
  int (*dsp_setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
  ssize_t (*dsp_sendmsg)(int fd, const struct msghdr* msg, int flags);
  ssize_t (*dsp_recvmsg)(int fd, struct msghdr* msg, int flags);
  int (*dsp_close)(int fd);

  // Interface and route ioctls on a socket, including the Ethernet driver's
  // device-private ones (0x89F0 to 0x89FF: 802.1Q tag, thread registry, memory windows).
  int (*net_ioctl)(int fd, unsigned long request, void* arg);
  // Connection-state bits of a TCP socket as the board kernel's socket option 0x8000
  // gives them (bit 0 or bit 1 set: the connection is going or gone); -1 when the
  // kernel offers no such state.
  int (*sock_state)(int fd);
  // Kernel settings by sysctl name ({CTL_NET, NET_IPV4, 37}: default IP TOS byte).
  int (*sysctl_write)(const int* name, int name_len, const void* value, size_t len);

  // Time. The monotonic clock runs every timer, time-out, sleep and tick; the time of
  // day is what the call server sets.
  uint64_t (*mono_ns)();
  void (*sleep_ns)(uint64_t ns);
  // Waits until one of the descriptors is ready as poll(2) asks (revents filled in) or
  // `ns` nanoseconds of the monotonic clock have passed, whichever comes first: the
  // number ready, 0 when the time ran out, -1 error. Idle threads wait here for their
  // next key, message or event.
  int (*wait_fds)(struct pollfd* fds, size_t n, uint64_t ns);
  int (*get_time_of_day)(struct timeval* tv);
  int (*set_time_of_day)(const struct timeval* tv);

  // Board restart as by a reset (never returns), and reboot(RB_AUTOBOOT).
  void (*restart)(const char* reason);
  int (*reboot)();
  // Shell command (system()); returns its wait status, or -1 when refused.
  int (*shell)(const char* command);
  // setpriority(PRIO_PROCESS, pid, priority); 0, or -1 and errno (refused as EPERM).
  int (*set_priority)(int pid, int priority);
  // Device node at a board path (mknod(2)); 0, or -1 and errno.
  int (*mknod)(const char* path, mode_t mode, dev_t dev);
};

// The table in use; filled from the back end on first use.
const BoardOps& board();
// The same table for replacement of single entries (tests drive their own clock, or
// stack a layer on the file calls).
BoardOps& board_ops_mutable();

// Provided by the back end the firmware is linked with.
extern const BoardOps* board_default_ops();
