// The board seam filled for a Linux host: the monotonic clock, the call server's time
// of day as an offset, resets as exit status 3, and a gate in front of shell commands.
// Board paths and the file calls on them are in board/host_files.cpp.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board/dsp_socket.h"
#include "board/host.h"
#include "platform/seam.h"

namespace {

struct RootState {
  std::mutex lock;
  std::string path;
};
RootState& root_state() { return board_immortal<RootState>(); }

void host_sleep_ns(uint64_t ns) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
  ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

int host_wait_fds(struct pollfd* fds, size_t n, uint64_t ns) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
  ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
  int rc = ppoll(fds, static_cast<nfds_t>(n), ns == UINT64_MAX ? nullptr : &ts, nullptr);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  return rc;
}

// The call server's clock is kept as an offset to the host's; the host clock is never set.
std::atomic<int64_t> g_tod_offset_us{0};

int host_get_time_of_day(struct timeval* tv) {
  if (tv == nullptr) return -1;
  struct timeval now;
  gettimeofday(&now, nullptr);
  int64_t us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec + g_tod_offset_us.load();
  tv->tv_sec = static_cast<time_t>(us / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (tv->tv_usec < 0) {
    tv->tv_usec += 1000000;
    tv->tv_sec -= 1;
  }
  return 0;
}

int host_set_time_of_day(const struct timeval* tv) {
  if (tv == nullptr || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
    errno = EINVAL;
    return -1;
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  int64_t want = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec;
  int64_t have = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
  g_tod_offset_us.store(want - have);
  return 0;
}

[[noreturn]] void host_restart(const char* reason) { board_host_restart(reason); }

int host_reboot() { board_host_restart("reboot"); }

// Commands that would change the host rather than the board are refused; their effect,
// where the firmware relies on it, is the emulation's.
const char* const kRefusedCommands[] = {"echo 32 > /proc/sys/kernel/msgmni", "ifconfig", "mount",
                                        "umount", "route", "reboot", "halt", "poweroff"};

int host_shell(const char* command) {
  if (command == nullptr) return -1;
  const char* c = command;
  while (*c == ' ' || *c == '\t') ++c;
  int usb = 0;
  if (board_usb_shell(c, &usb)) return usb;
  for (const char* refused : kRefusedCommands) {
    size_t n = std::strlen(refused);
    if (std::strncmp(c, refused, n) == 0 && (c[n] == '\0' || c[n] == ' ' || c[n] == '\t')) {
      errno = EPERM;
      return -1;
    }
  }
  std::string script;
  if (board_script_path(c, &script)) return std::system(script.c_str());
  return std::system(command);  // in the board root, the process's working directory
}

// Only the board's own process and its threads: another pid is a process of the host.
int host_set_priority(int pid, int priority) {
  bool own = pid == 0 || pid == getpid() ||
             access(("/proc/self/task/" + std::to_string(pid)).c_str(), F_OK) == 0;
  if (pid < 0 || !own) {
    errno = EPERM;
    return -1;
  }
  return setpriority(PRIO_PROCESS, static_cast<id_t>(pid), priority);
}

// The board's connection-state bits from the host's TCP state: bit 0 when the peer
// has closed its side, bit 1 when the connection is gone.
int host_sock_state(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  switch (info.tcpi_state) {
    case TCP_ESTABLISHED:
    case TCP_SYN_SENT:
    case TCP_SYN_RECV:
      return 0;
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
      return 1;
    default:
      return 2;
  }
}

ssize_t dev_read_adapter(int fd, void* buf, size_t len) { return board_dev_read(fd, buf, len); }
ssize_t dev_write_adapter(int fd, const void* buf, size_t len) {
  return board_dev_write(fd, buf, len);
}
void* dev_mmap_adapter(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  return board_dev_mmap(addr, len, prot, flags, fd, static_cast<long>(offset));
}

// A reset clears the board's memory, and with it the System V queues of the last run:
// remove those the firmware's keys name, when this user made them.
void clear_stale_queues() {
  std::vector<key_t> keys;
  for (key_t k = 100; k <= 105; ++k) keys.push_back(k);
  for (key_t k = 0x33550000; k <= 0x33550100; ++k) keys.push_back(k);
  for (key_t key : keys) {
    int id = msgget(key, 0);
    if (id < 0) continue;
    struct msqid_ds ds {};
    if (msgctl(id, IPC_STAT, &ds) == 0 && ds.msg_perm.cuid == geteuid()) msgctl(id, IPC_RMID, nullptr);
  }
}

// Entries in the order of BoardOps; each named, so a missing one shows.
const BoardOps kHostOps = {
    .open = board_host_open,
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
    .stat = board_host_stat,
    .access = board_host_access,
    .chmod = board_host_chmod,
    .truncate = board_host_truncate,
    .rename = board_host_rename,
    .remove = board_host_remove,
    .mkdir = board_host_mkdir,
    .opendir = board_host_opendir,
    .readdir = board_host_readdir,
    .closedir = board_host_closedir,
    .statfs = board_host_statfs,
    .dev_open = board_dev_open,
    .dev_ioctl = board_dev_ioctl,
    .dev_read = dev_read_adapter,
    .dev_write = dev_write_adapter,
    .dev_mmap = dev_mmap_adapter,
    .dev_munmap = board_dev_munmap,
    .dev_close = board_dev_close,
    .serial_open = board_serial_open,
    .dsp_socket = board_dsp_socket,
    .dsp_setsockopt = board_dsp_setsockopt,
    .dsp_sendmsg = board_dsp_sendmsg,
    .dsp_recvmsg = board_dsp_recvmsg,
    .dsp_close = board_dsp_close,
    .net_ioctl = board_net_ioctl,
    .sock_state = host_sock_state,
    .sysctl_write = board_sysctl_write,
    .mono_ns = board_host_mono_ns,
    .sleep_ns = host_sleep_ns,
    .wait_fds = host_wait_fds,
    .get_time_of_day = host_get_time_of_day,
    .set_time_of_day = host_set_time_of_day,
    .restart = host_restart,
    .reboot = host_reboot,
    .shell = host_shell,
    .set_priority = host_set_priority,
    .mknod = board_host_mknod,
};

// Power on: the board's file systems are there, the memory of the last run is not.
void power_on() {
  for (const char* dir : {"home", "home/http", "mnt", "mnt/nand1", "mnt/nand1/msg", "mnt/nand2", "etc", "dev", "var"})
    mkdir(board_host_file(dir).c_str(), 0755);
  clear_stale_queues();
}

}  // namespace

const BoardOps* board_default_ops() {
  static std::once_flag once;
  std::call_once(once, power_on);
  return &kHostOps;
}

void board_host_set_root(const char* dir) {
  RootState& root = root_state();
  std::lock_guard<std::mutex> lock(root.lock);
  root.path = dir ? dir : "";
  while (root.path.size() > 1 && root.path.back() == '/') root.path.pop_back();
}

const std::string& board_host_root() {
  RootState& root = root_state();
  std::lock_guard<std::mutex> lock(root.lock);
  if (root.path.empty()) {
    char cwd[PATH_MAX];
    root.path = getcwd(cwd, sizeof cwd) ? cwd : ".";
    if (root.path == "/") root.path = "";
  }
  return root.path;
}

std::string board_host_file(const char* rel) {
  std::string r = rel ? rel : "";
  while (!r.empty() && r.front() == '/') r.erase(r.begin());
  return board_host_root() + "/" + r;
}

bool board_host_read_file(const char* rel, std::string& out) {
  FILE* f = std::fopen(board_host_file(rel).c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

bool board_host_write_file(const char* rel, const std::string& text) {
  std::string path = board_host_file(rel);
  std::string dir = path.substr(0, path.rfind('/'));
  mkdir(dir.c_str(), 0755);
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

BoardKeyValues board_host_kv_parse(const std::string& text) {
  BoardKeyValues out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    size_t eq = text.find('=', pos);
    if (eq != std::string::npos && eq > pos && eq < end)
      out.emplace_back(text.substr(pos, eq - pos), text.substr(eq + 1, end - eq - 1));
    pos = end + 1;
  }
  return out;
}

std::string board_host_kv_get(const std::string& text, const char* key, const char* fallback) {
  for (const auto& kv : board_host_kv_parse(text))
    if (kv.first == key) return kv.second;
  return fallback;
}

uint64_t board_host_mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void board_host_restart(const char* reason) {
  std::string dir = board_host_file("var");
  mkdir(dir.c_str(), 0755);
  int fd = ::open((dir + "/restarts.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    char line[512];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    int n = std::snprintf(line, sizeof line, "%s %s\n", stamp, reason ? reason : "restart");
    if (n > 0) {
      ssize_t w = ::write(fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
      (void)w;
    }
    ::fsync(fd);
    ::close(fd);
  }
  _exit(3);
}
