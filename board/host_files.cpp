// Board paths on a Linux host and the file calls on them: every absolute board path lies
// below the board root, except the few the host supplies itself (its own /proc/net,
// /proc/self, /dev/null); each call is the system call on the mapped path.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "board/host.h"

namespace {

// Board paths the host supplies itself rather than the board root: what lies below a
// directory (ending in "/"), or one file.
const char* const kHostPaths[] = {"/proc/net/", "/proc/self/", "/dev/null"};

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Judged on the normal form, so that no ".." leads from a host path anywhere else.
bool is_host_path(const std::string& norm) {
  for (const char* host : kHostPaths) {
    size_t n = std::strlen(host);
    if (host[n - 1] == '/' ? norm.size() > n && starts_with(norm.c_str(), host) : norm == host) return true;
  }
  return false;
}

// Lexical normal form of a board path: no "", "." or ".." components, never above "/".
std::string normalise(const char* path) {
  std::vector<std::string> parts;
  const char* p = path;
  while (*p) {
    while (*p == '/') ++p;
    const char* start = p;
    while (*p && *p != '/') ++p;
    std::string part(start, p);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out;
}

// The host path of one board path; a path that cannot be mapped fails the call with
// ENAMETOOLONG.
class HostPath {
 public:
  explicit HostPath(const char* path) {
    ok_ = board_host_map_path(path, buf_, sizeof buf_) == 0;
    if (!ok_) errno = ENAMETOOLONG;
  }
  bool ok() const { return ok_; }
  const char* c_str() const { return buf_; }

 private:
  char buf_[PATH_MAX];
  bool ok_;
};

// Bytes held below `dir`, each file rounded up to whole kilobytes.
uint64_t used_kb(const std::string& dir) {
  uint64_t kb = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string p = dir + "/" + e->d_name;
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      kb += used_kb(p);
    else if (S_ISREG(st.st_mode))
      kb += (static_cast<uint64_t>(st.st_size) + 1023) / 1024;
  }
  closedir(d);
  return kb;
}

}  // namespace

int board_host_map_path(const char* path, char* out, size_t size) {
  if (path == nullptr || out == nullptr || size == 0) return -1;
  std::string norm = normalise(path);
  std::string full = is_host_path(norm) ? norm : board_host_root() + norm;
  if (board_usb_map(norm, &full) < 0) return -1;
  if (full.size() + 1 > size) return -1;
  std::memcpy(out, full.c_str(), full.size() + 1);
  return 0;
}

// A flash store's size may be fixed by dev/nandN.kb, so tests reach the store-full
// rules to the kilobyte; otherwise the host file system's figures stand.
int board_host_statfs(const char* path, struct statfs* out) {
  HostPath host(path);
  if (!host.ok()) return -1;
  int rc = ::statfs(host.c_str(), out);
  if (rc != 0) return rc;
  std::string norm = normalise(path);
  // "/home" and "/home/http" share one file system, sized by dev/home.kb.
  const struct {
    const char* mount;
    const char* knob;
  } kSized[] = {{"/mnt/nand1", "dev/nand1.kb"}, {"/mnt/nand2", "dev/nand2.kb"}, {"/home", "dev/home.kb"}};
  for (const auto& sized : kSized) {
    std::string mount = sized.mount;
    if (norm != mount && !starts_with(norm.c_str(), (mount + "/").c_str())) continue;
    std::string text;
    if (!board_host_read_file(sized.knob, text)) break;
    uint64_t size = std::strtoull(text.c_str(), nullptr, 10);
    uint64_t used = used_kb(board_host_root() + mount);
    out->f_bsize = 1024;
    out->f_frsize = 1024;
    out->f_blocks = size;
    out->f_bfree = out->f_bavail = used >= size ? 0 : size - used;
    break;
  }
  return 0;
}

int board_host_open(const char* path, int flags, mode_t mode) {
  HostPath host(path);
  return host.ok() ? ::open(host.c_str(), flags, mode) : -1;
}

int board_host_stat(const char* path, struct stat* out) {
  HostPath host(path);
  return host.ok() ? ::stat(host.c_str(), out) : -1;
}

int board_host_access(const char* path, int mode) {
  HostPath host(path);
  return host.ok() ? ::access(host.c_str(), mode) : -1;
}

int board_host_chmod(const char* path, mode_t mode) {
  HostPath host(path);
  return host.ok() ? ::chmod(host.c_str(), mode) : -1;
}

int board_host_truncate(const char* path, off_t length) {
  HostPath host(path);
  return host.ok() ? ::truncate(host.c_str(), length) : -1;
}

int board_host_rename(const char* from, const char* to) {
  HostPath host_from(from);
  if (!host_from.ok()) return -1;
  HostPath host_to(to);
  return host_to.ok() ? ::rename(host_from.c_str(), host_to.c_str()) : -1;
}

int board_host_remove(const char* path) {
  HostPath host(path);
  return host.ok() ? ::remove(host.c_str()) : -1;
}

int board_host_mkdir(const char* path, mode_t mode) {
  HostPath host(path);
  return host.ok() ? ::mkdir(host.c_str(), mode) : -1;
}

// A directory being listed.
struct BoardDir {
  DIR* dir;
};

BoardDir* board_host_opendir(const char* path) {
  HostPath host(path);
  DIR* dir = host.ok() ? ::opendir(host.c_str()) : nullptr;
  return dir != nullptr ? new BoardDir{dir} : nullptr;
}

struct dirent* board_host_readdir(BoardDir* dir) {
  if (dir == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  return ::readdir(dir->dir);
}

int board_host_closedir(BoardDir* dir) {
  if (dir == nullptr) {
    errno = EBADF;
    return -1;
  }
  int rc = ::closedir(dir->dir);
  delete dir;
  return rc;
}

int board_host_mknod(const char* path, mode_t mode, dev_t dev) {
  HostPath host(path);
  if (!host.ok()) return -1;
  char kind = S_ISCHR(mode) ? 'c' : S_ISBLK(mode) ? 'b' : '\0';
  if (kind == '\0') {
    errno = EINVAL;
    return -1;
  }
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (fd < 0) return -1;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%c %u %u", kind, major(dev), minor(dev));
  bool ok = ::write(fd, text, static_cast<size_t>(n)) == n;
  ::close(fd);
  if (!ok) {
    ::unlink(host.c_str());
    errno = EIO;
  }
  return ok ? 0 : -1;
}

bool board_script_path(const char* command, std::string* out) {
  if (command == nullptr || command[0] != '/' || std::strpbrk(command, " \t\n;&|<>$`'\"\\") != nullptr) return false;
  std::string norm = normalise(command);
  if (is_host_path(norm)) return false;
  HostPath host(command);
  struct stat st {};
  if (!host.ok() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The root and the path are quoted for the shell; a quote inside is closed and reopened.
  auto quoted = [](const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const std::string& root = board_host_root();
  *out = "cd " + quoted(root.empty() ? "/" : root) + " && /bin/sh " + quoted(host.c_str());
  return true;
}
