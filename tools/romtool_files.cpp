// The seam for the tools on a host: files are the host's own, at the paths given; the
// tools use nothing of the board but its file calls and pauses.
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "platform/seam.h"

// Supplies the table of system calls that the shared code uses, filled with the host's own file
// functions, a monotonic clock and a sleep. Directory handles are wrapped in a small heap object
// that lives from open_dir to close_dir. Entries for devices, sockets, serial ports and system
// control are null, so code run by the tools must not call them.
struct BoardDir {
  DIR* dir;
};

namespace {

// ::open is variadic and does not match the table's three-argument pointer, hence this wrapper.
int open_file(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

BoardDir* open_dir(const char* path) {
  DIR* d = ::opendir(path);
  return d != nullptr ? new BoardDir{d} : nullptr;
}

struct dirent* read_dir(BoardDir* dir) { return ::readdir(dir->dir); }

// Frees the wrapper as well as the host's handle, even when closedir fails, so the pointer is dead
// after this call.
int close_dir(BoardDir* dir) {
  int rc = ::closedir(dir->dir);
  delete dir;
  return rc;
}

uint64_t mono_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Split because nanosleep refuses a nanosecond part of a full second or more: 1500000000 becomes 1
// s and 500000000 ns. A signal can end the pause early, as the remaining time is not asked for.
void sleep_ns(uint64_t ns) {
  struct timespec ts {static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  nanosleep(&ts, nullptr);
}

// Designated initializers have to keep the order in which BoardOps declares its members.
const BoardOps kToolOps = {
    .open = open_file,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .lseek = ::lseek,
    .ftruncate = ::ftruncate,
    .fstat = ::fstat,
    .fchmod = ::fchmod,
    .fsync = ::fsync,
    .fdatasync = ::fdatasync,
    .stat = ::stat,
    .access = ::access,
    .chmod = ::chmod,
    .truncate = ::truncate,
    .rename = ::rename,
    .remove = ::remove,
    .mkdir = ::mkdir,
    .opendir = open_dir,
    .readdir = read_dir,
    .closedir = close_dir,
    .statfs = ::statfs,
    .dev_open = nullptr,
    .dev_ioctl = nullptr,
    .dev_read = nullptr,
    .dev_write = nullptr,
    .dev_mmap = nullptr,
    .dev_munmap = nullptr,
    .dev_close = nullptr,
    .serial_open = nullptr,
    .dsp_socket = nullptr,
    .dsp_setsockopt = nullptr,
    .dsp_sendmsg = nullptr,
    .dsp_recvmsg = nullptr,
    .dsp_close = nullptr,
    .net_ioctl = nullptr,
    .sock_state = nullptr,
    .sysctl_write = nullptr,
    .mono_ns = mono_ns,
    .sleep_ns = sleep_ns,
    .wait_fds = nullptr,
    .get_time_of_day = nullptr,
    .set_time_of_day = nullptr,
    .restart = nullptr,
    .reboot = nullptr,
    .shell = nullptr,
    .set_priority = nullptr,
    .mknod = nullptr,
};

}  // namespace

const BoardOps* board_default_ops() { return &kToolOps; }
