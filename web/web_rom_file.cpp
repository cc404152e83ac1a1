// File calls of the merged ROM installer, shared with the pack readers: bounded retries,
// mode 0777, created files made anew; every one goes through the board's file calls.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/statfs.h>
#include <zlib.h>

#include "platform/boardfs.h"
#include "platform/seam.h"
#include "platform/trace.h"
#include "web/web_rom.h"
#include "web/web_rom_opt.h"

namespace {

// Wraps the board's descriptor calls so that callers get one result per operation, with failed
// reads and writes retried after a pause. What carries over from call to call is the descriptor's
// own position, which reads, writes and the CRC pass move. Messages are formatted into a bounded
// buffer before they reach the trace.
void pause_us(uint64_t us) { board().sleep_ns(us * 1000); }

}  // namespace

void MergeTrace(const char* format, ...) {
  char text[kMergeTraceSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Passed as an argument, so a percent sign in an expanded path is not taken as a format again.
  TracePrintf("%s", text);
}

int MergeFileOpen(const char* path, int flags) {
  if (path == nullptr) return -1;
  // Only O_RDWR with O_CREAT removes an existing file first; a read-only open leaves it in place.
  if ((flags & O_ACCMODE) == O_RDWR && (flags & O_CREAT) != 0 && bfs_access(path, F_OK) == 0) {
    bfs_chmod(path, 0777);
    bfs_remove(path);
  }
  int fd = bfs_open(path, flags, 0777);
  if (fd < 0) {
    bfs_chmod(path, 0777);
    fd = bfs_open(path, flags, 0777);
  }
  // The mode given to open is reduced by the umask, so it is set again here.
  if (fd >= 0) bfs_fchmod(fd, 0777);
  return fd;
}

int MergeFileRead(int fd, size_t length, void* buffer) {
  for (int retry = 0;; ++retry) {
    ssize_t n = bfs_read(fd, buffer, length);
    if (n >= 0) return static_cast<int>(n);
    MergeTrace("DeMerge:: MergeFileRead - Read Error \r\n");
    // Counting starts at 0, so a failing read is tried kMergeReadRetries + 1 times; end of file
    // returns 0 at once.
    if (retry >= kMergeReadRetries) return static_cast<int>(n);
    pause_us(kMergeRetryPauseUs);
  }
}

int MergeFileWrite(int fd, size_t length, const void* buffer) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  ssize_t last = -1;
  // The limit counts calls, not failures, so short writes use it up too.
  for (int call = 0; done < length && call < kMergeWriteCalls; ++call) {
    last = bfs_write(fd, p + done, length - done);
    if (last > 0) {
      done += static_cast<size_t>(last);
    } else {
      pause_us(kMergeRetryPauseUs);
    }
  }
  if (done == length) return static_cast<int>(length);
  // The last call may have been a short write; -1 keeps its positive count from looking like a
  // result.
  return last < 0 ? static_cast<int>(last) : -1;
}

off_t MergeFileSeek(int fd, off_t offset, int whence) { return bfs_lseek(fd, offset, whence); }

int MergeFileClose(int fd) { return bfs_close(fd); }

int MergeFileRemove(const char* path) {
  bfs_chmod(path, 0777);
  int rc = bfs_remove(path);
  if (rc != 0) MergeTrace(" MergeFileRemove error [%d]!\r\n", errno);
  return rc;
}

uint64_t MergeFreeSpace(const char* directory) {
  struct statfs st {};
  if (directory == nullptr || bfs_statfs(directory, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bfree);
}

uint32_t MergeFileCrc(int fd, off_t offset, long* length) {
  off_t end = MergeFileSeek(fd, 0, SEEK_END);
  // With a 10-byte file and offset 16, total is 0 and the loop is skipped.
  long total = end < offset ? 0 : static_cast<long>(end - offset);
  *length = total;
  uLong crc = crc32(0L, Z_NULL, 0);
  static thread_local uint8_t buffer[kMergePiece];
  if (MergeFileSeek(fd, offset, SEEK_SET) != offset) {
    *length = -1;
  } else {
    long left = total;
    int empty = 0;
    while (left > 0) {
      size_t want = left < static_cast<long>(sizeof buffer) ? static_cast<size_t>(left) : sizeof buffer;
      int n = MergeFileRead(fd, want, buffer);
      if (n <= 0) {
        // Only empty or failed reads in a row count, since data resets the counter.
        if (++empty > kMergeCrcEmptyReads) {
          *length = -1;
          break;
        }
        continue;
      }
      empty = 0;
      crc = crc32(crc, buffer, static_cast<uInt>(n));
      left -= n;
      pause_us(kMergePiecePauseUs);
    }
  }
  MergeFileSeek(fd, 0, SEEK_SET);
  return static_cast<uint32_t>(crc);
}
