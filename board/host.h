// The emulated board on a Linux host: what its parts share, and what tests may set.
// The firmware itself reaches all of this only through the board seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "board/board_opt.h"

struct BoardDir;

// The board root: the directory that holds the board's file systems ("/home",
// "/mnt/nand1", "dev/" with the emulated devices' state). By default the process's
// working directory at the first call.
void board_host_set_root(const char* dir);
const std::string& board_host_root();

// Host path of `rel` below the board root ("dev/devgpio.state").
std::string board_host_file(const char* rel);

// Reads the whole file `rel` below the root into `out`; false when it cannot be read.
bool board_host_read_file(const char* rel, std::string& out);
// Replaces the file `rel` below the root by `text` (written beside it, then renamed).
bool board_host_write_file(const char* rel, const std::string& text);
// The key=value lines of a text, in their order; a line without "=" or without a key
// is passed over.
using BoardKeyValues = std::vector<std::pair<std::string, std::string>>;
BoardKeyValues board_host_kv_parse(const std::string& text);
// Value of the first `key` in a key=value text, or `fallback` when absent.
std::string board_host_kv_get(const std::string& text, const char* key, const char* fallback);

// State that threads of the board use for as long as the process runs, also while it
// exits: made on first use and never destroyed, so no thread sees it torn down.
template <class T>
T& board_immortal() {
  static T* value = new T();
  return *value;
}

// Monotonic clock of the host in nanoseconds.
uint64_t board_host_mono_ns();

// Board reset: appends the time and `reason` to var/restarts.log and ends the process
// with exit status 3 without flushing anything, as a reset would.
[[noreturn]] void board_host_restart(const char* reason);

// Board paths and the file calls on them (board/host_files.cpp). The host path of the
// board path `path` ("/home/config1") into `out`, NUL-terminated: below the board root,
// or the host's own for the few it supplies (/proc/net/, /proc/self/, /dev/null). The
// path is taken in its lexical normal form, so no ".." leads above the root. 0, or -1
// when it does not fit.
int board_host_map_path(const char* path, char* out, size_t size);
// The USB stick (board/usb_stick.cpp): its shell commands (true when `command` is one,
// *result its exit status), the mapping of "/mnt/usb" while mounted (1 mapped into
// `full`, 0 not the stick's, -1 a name FAT cannot hold) and a return to unmounted.
bool board_usb_shell(const char* command, int* result);
int board_usb_map(const std::string& norm, std::string* full);
void board_usb_reset();
// Each the system call of the same name on the mapped path; a path that cannot be
// mapped fails with ENAMETOOLONG.
int board_host_open(const char* path, int flags, mode_t mode);
int board_host_stat(const char* path, struct stat* out);
int board_host_access(const char* path, int mode);
int board_host_chmod(const char* path, mode_t mode);
int board_host_truncate(const char* path, off_t length);
int board_host_rename(const char* from, const char* to);
int board_host_remove(const char* path);
int board_host_mkdir(const char* path, mode_t mode);
BoardDir* board_host_opendir(const char* path);
struct dirent* board_host_readdir(BoardDir* dir);
int board_host_closedir(BoardDir* dir);
// The flash stores' free space as dev/nand1.kb, dev/nand2.kb and (for "/home" and
// "/home/http") dev/home.kb set it, else the host's.
int board_host_statfs(const char* path, struct statfs* out);
// A device node: only recorded, as a text file at its mapped path ("c 200 1").
int board_host_mknod(const char* path, mode_t mode, dev_t dev);
// A shell command that is one board path of a file below the board root (a script the
// firmware wrote, "/home/http/execute.sh"): the command that runs that file by its
// mapped path in the board root into `out`; false for any other command.
bool board_script_path(const char* command, std::string* out);

// Emulated character devices (board/devices.cpp).
int board_dev_open(const char* path, int flags);
int board_dev_ioctl(int fd, unsigned long request, void* arg);
long board_dev_read(int fd, void* buf, size_t len);
long board_dev_write(int fd, const void* buf, size_t len);
void* board_dev_mmap(void* addr, size_t len, int prot, int flags, int fd, long offset);
int board_dev_munmap(void* addr, size_t len);
int board_dev_close(int fd);

// Ethernet driver's device-private ioctls and the emulated "eth1" (board/ethdrv.cpp).
int board_net_ioctl(int fd, unsigned long request, void* arg);
int board_sysctl_write(const int* name, int name_len, const void* value, size_t len);
// The memory area the driver's query 0x89FB reports for `selector` (0 the DSP memory
// area, 1 the read-only area; board/devmem.cpp): false when it refuses.
struct BoardMemArea {
  unsigned long base = 0;
  unsigned long size = 0;
};
bool board_mem_area(int selector, BoardMemArea* out);
// The text the relay driver's request 17 gives for process `pid`: a line per thread the
// registry lists for it (name, state, priority); false when it lists none.
bool board_thread_text(uint32_t pid, std::string& out);

// Serial line "/dev/ttyS0" (board/serial.cpp).
int board_serial_open(const char* path, int flags);
