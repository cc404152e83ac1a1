/*
 * Passes file calls to the board() entries of the same names and builds two library calls on top
 * of them. A stream from bfs_fopen holds a descriptor opened through board(), and stdio reaches it
 * through the stream_ functions, which lead back to board(). bfs_scandir collects copies of
 * directory entries and hands the caller a malloc'd array. No state is kept here between calls.
 */
#include "platform/boardfs.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace {

// A stdio stream over the seam's descriptor calls: the cookie is the descriptor.
int stream_fd(void* cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }

ssize_t stream_read(void* cookie, char* buf, size_t size) { return board().read(stream_fd(cookie), buf, size); }

ssize_t stream_write(void* cookie, const char* buf, size_t size) {
  ssize_t n = board().write(stream_fd(cookie), buf, size);
  return n < 0 ? -1 : n;
}

// `pos` works both ways: it brings the requested offset and takes back the resulting position from
// the start of the file. On failure it stays unchanged.
int stream_seek(void* cookie, off64_t* pos, int whence) {
  off_t at = board().lseek(stream_fd(cookie), static_cast<off_t>(*pos), whence);
  if (at < 0) return -1;
  *pos = at;
  return 0;
}

int stream_close(void* cookie) { return board().close(stream_fd(cookie)); }

// The open(2) flags of an fopen(3) mode ("r", "w+", "ab", "re" ...); false when the
// mode is not one. `stream` receives the mode the stream itself takes.
bool stream_flags(const char* mode, int* flags, char stream[3]) {
  // Kept apart from *flags because '+' replaces the access mode, and O_WRONLY | O_RDWR is not a
  // valid one. "w" gives O_CREAT | O_TRUNC | O_WRONLY, "w+" the same with O_RDWR instead.
  int access;
  switch (mode[0]) {
    case 'r':
      access = O_RDONLY;
      *flags = 0;
      break;
    case 'w':
      access = O_WRONLY;
      *flags = O_CREAT | O_TRUNC;
      break;
    case 'a':
      access = O_WRONLY;
      *flags = O_CREAT | O_APPEND;
      break;
    default:
      return false;
  }
  bool update = false;
  for (const char* c = mode + 1; *c != '\0'; ++c) {
    if (*c == '+') update = true;
    if (*c == 'x') *flags |= O_EXCL;
    if (*c == 'e') *flags |= O_CLOEXEC;
  }
  *flags |= update ? O_RDWR : access;
  // At most two characters and the terminator remain, so stream[3] is enough: "ab+" becomes "a+".
  // 'x' and 'e' matter only to the open.
  stream[0] = mode[0];
  stream[1] = update ? '+' : '\0';
  stream[2] = '\0';
  return true;
}

// The bytes of a directory entry, for a copy that outlives the listing.
size_t entry_size(const struct dirent* e) { return offsetof(struct dirent, d_name) + std::strlen(e->d_name) + 1; }

}  // namespace

int bfs_open(const char* path, int flags, mode_t mode) { return board().open(path, flags | O_CLOEXEC, mode); }

FILE* bfs_fopen(const char* path, const char* mode) {
  int flags;
  char stream_mode[3];
  // The mode is checked before the open, so a bad one can neither create nor truncate a file.
  if (mode == nullptr || !stream_flags(mode, &flags, stream_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = board().open(path, flags, 0666);
  if (fd < 0) return nullptr;
  cookie_io_functions_t io = {stream_read, stream_write, stream_seek, stream_close};
  FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), stream_mode, io);
  // Without a stream nothing would own the descriptor, so it is closed here; errno is saved
  // because the close may overwrite it.
  if (f == nullptr) {
    int saved = errno;
    board().close(fd);
    errno = saved;
  }
  return f;
}

int bfs_close(int fd) { return board().close(fd); }

ssize_t bfs_read(int fd, void* buf, size_t len) { return board().read(fd, buf, len); }

ssize_t bfs_write(int fd, const void* buf, size_t len) { return board().write(fd, buf, len); }

ssize_t bfs_pread(int fd, void* buf, size_t len, off_t offset) { return board().pread(fd, buf, len, offset); }

ssize_t bfs_pwrite(int fd, const void* buf, size_t len, off_t offset) {
  return board().pwrite(fd, buf, len, offset);
}

off_t bfs_lseek(int fd, off_t offset, int whence) { return board().lseek(fd, offset, whence); }

int bfs_ftruncate(int fd, off_t length) { return board().ftruncate(fd, length); }

int bfs_fstat(int fd, struct stat* st) { return board().fstat(fd, st); }

int bfs_fchmod(int fd, mode_t mode) { return board().fchmod(fd, mode); }

int bfs_fsync(int fd) { return board().fsync(fd); }

int bfs_fdatasync(int fd) { return board().fdatasync(fd); }

int bfs_stat(const char* path, struct stat* st) { return board().stat(path, st); }

int bfs_access(const char* path, int mode) { return board().access(path, mode); }

int bfs_chmod(const char* path, mode_t mode) { return board().chmod(path, mode); }

int bfs_truncate(const char* path, off_t length) { return board().truncate(path, length); }

int bfs_rename(const char* from, const char* to) { return board().rename(from, to); }

int bfs_remove(const char* path) { return board().remove(path); }

int bfs_mkdir(const char* path, mode_t mode) { return board().mkdir(path, mode); }

BoardDir* bfs_opendir(const char* path) { return board().opendir(path); }

struct dirent* bfs_readdir(BoardDir* dir) { return board().readdir(dir); }

int bfs_closedir(BoardDir* dir) { return board().closedir(dir); }

int bfs_scandir(const char* path, struct dirent*** list, int (*filter)(const struct dirent*),
                int (*compar)(const struct dirent**, const struct dirent**)) {
  BoardDir* dir = bfs_opendir(path);
  if (dir == nullptr) return -1;
  std::vector<struct dirent*> found;
  int error = 0;
  for (;;) {
    // A null entry means the end or an error, and only errno tells which. It is cleared in each
    // round because the filter may have changed it.
    errno = 0;
    struct dirent* e = bfs_readdir(dir);
    if (e == nullptr) {
      error = errno;
      break;
    }
    if (filter != nullptr && filter(e) == 0) continue;
    // The block has the full struct size, but only the used bytes are copied into it, since the
    // source record can be shorter than the struct.
    auto* copy = static_cast<struct dirent*>(std::calloc(1, sizeof(struct dirent)));
    if (copy == nullptr) {
      error = ENOMEM;
      break;
    }
    std::memcpy(copy, e, entry_size(e));
    found.push_back(copy);
  }
  bfs_closedir(dir);
  // One slot more than needed, so that an empty directory still asks for a nonzero size and a null
  // array means failure only.
  auto** out = error == 0 ? static_cast<struct dirent**>(std::malloc((found.size() + 1) * sizeof(struct dirent*)))
                          : nullptr;
  // Reached after a read error, a failed copy or a failed array; all copies are freed and *list is
  // not touched. `error` was kept aside because closing the directory may change errno.
  if (out == nullptr) {
    for (struct dirent* e : found) std::free(e);
    errno = error != 0 ? error : ENOMEM;
    return -1;
  }
  if (compar != nullptr) {
    std::sort(found.begin(), found.end(), [compar](const struct dirent* a, const struct dirent* b) {
      return compar(&a, &b) < 0;
    });
  }
  std::copy(found.begin(), found.end(), out);
  *list = out;
  return static_cast<int>(found.size());
}

int bfs_statfs(const char* path, struct statfs* st) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return board().statfs(path, st);
}

int bfs_mknod(const char* path, mode_t mode, dev_t dev) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // This entry may be absent from the table; the caller then gets ENOSYS.
  if (board().mknod == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return board().mknod(path, mode, dev);
}
