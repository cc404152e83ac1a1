/*
 * Wraps the board's file calls with retries and permission repair. A refused open is tried once
 * more after a chmod, while reads and writes get up to kFileTries attempts with a pause after each
 * failure.
 */
#include "platform/vmfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/boardfs.h"
#include "platform/platform_opt.h"
#include "platform/seam.h"
#include "platform/trace.h"

int VmFileOpen(const char* path, int flags) {
  if (path == nullptr) return -1;
  // Only this exact flag pair replaces the old file; with further flags added, an existing file is
  // left to the open itself.
  if (flags == (O_RDWR | O_CREAT)) {
    // A new file of this name is always created empty: remove what is there first.
    int old = bfs_open(path, O_RDONLY);
    if (old < 0) {
      bfs_chmod(path, kFileMode);
      old = bfs_open(path, O_RDONLY);
    }
    if (old >= 0) {
      bfs_close(old);
      bfs_remove(path);
    }
  }
  int fd = bfs_open(path, flags, kFileMode);
  if (fd < 0) {
    bfs_chmod(path, kFileMode);
    fd = bfs_open(path, flags, kFileMode);
  }
  // An existing file keeps its old mode when opened, so the mode is set again on the descriptor.
  if (fd >= 0) bfs_fchmod(fd, kFileMode);
  return fd;
}

int VmFileRead(int fd, size_t length, void* buffer) {
  ssize_t n = -1;
  for (int i = 0; i < kFileTries; ++i) {
    n = bfs_read(fd, buffer, length);
    if (n >= 0) return static_cast<int>(n);
    board().sleep_ns(kRetryPauseNs);
  }
  TracePrintf("[%d] Error VmFileRead\r\n", fd);
  return static_cast<int>(n);
}

int VmFileWrite(int fd, size_t length, const void* buffer) {
  if (length == 0) return 0;
  const char* p = static_cast<const char*>(buffer);
  size_t done = 0;
  // A short write also uses up one try, and the next pass goes on behind the bytes already
  // written. After -1, part of the data may be in the file.
  for (int i = 0; i < kFileTries && done < length; ++i) {
    ssize_t n = bfs_write(fd, p + done, length - done);
    if (n < 0) {
      board().sleep_ns(kRetryPauseNs);
      continue;
    }
    done += static_cast<size_t>(n);
  }
  return done == length ? static_cast<int>(length) : -1;
}

off_t VmFileSeek(int fd, off_t offset, int whence) { return bfs_lseek(fd, offset, whence); }

int VmFileClose(int fd) { return bfs_close(fd); }

int VmFileRemove(const char* path) {
  if (path == nullptr) return -1;
  // The result is ignored on purpose of order: the remove below decides what the caller gets.
  bfs_chmod(path, kFileMode);
  return bfs_remove(path);
}

int VmFileRename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return -1;
  bfs_chmod(from, kFileMode);
  return bfs_rename(from, to);
}
