// One entry of a merged file copied into its output file: stored entries as they are,
// compressed ones through zlib's gzip reader, bounded to the entry's own bytes.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <zlib.h>

#include "platform/boardfs.h"
#include "platform/seam.h"
#include "web/web_rom.h"
#include "web/web_rom_layout.h"
#include "web/web_rom_opt.h"

namespace {

void pause_us(uint64_t us) { board().sleep_ns(us * 1000); }

// The output side of one extraction: whole writes, a sync every 200 or so pieces.
struct Output {
  int fd;
  const char* path;
  int since_sync = 0;  // pieces written since the last sync, and the copy's empty reads
  uint64_t written = 0;

  bool put(const uint8_t* data, size_t n) {
    int w = MergeFileWrite(fd, n, data);
    if (w != static_cast<int>(n)) {
      MergeTrace("DeMerge:: ExtractFromMergedFile - [%s] file write error [%d=%d] \r\n", path, static_cast<int>(n), w);
      return false;
    }
    written += n;
    if (++since_sync > kMergeSyncPieces) {
      bfs_fsync(fd);
      since_sync = 0;
    }
    pause_us(kMergePiecePauseUs);
    return true;
  }
};

// A stored entry: `size` bytes from the merged file's position.
void copy_stored(int in, Output& out, uint32_t size, uint8_t* buffer) {
  uint32_t left = size;
  while (left > 0) {
    int n = MergeFileRead(in, std::min<size_t>(left, kMergePiece), buffer);
    if (n <= 0) {
      if (++out.since_sync > kMergeCopyEmptyReads) return;
      pause_us(kMergePiecePauseUs);
      continue;
    }
    if (!out.put(buffer, static_cast<size_t>(n))) return;
    left -= static_cast<uint32_t>(n);
  }
}

// A gzip stream within the entry's `size` stored bytes, inflated until `unpacked`
// bytes are out; members follow each other as in a gzip file. Nothing beyond the entry
// is read, so the next entry's bytes never pass for gzip data.
void copy_gzip(int in, Output& out, uint32_t size, uint32_t unpacked, uint8_t* buffer) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    MergeTrace("DeMerge:: ExtractFromMergedFile - [%s] Zip file open error \r\n", out.path);
    return;
  }
  static thread_local uint8_t input[kMergePiece];
  uint32_t stored_left = size;
  bool ended = false;
  while (out.written < unpacked && !ended) {
    if (z.avail_in == 0 && stored_left > 0) {
      int n = MergeFileRead(in, std::min<size_t>(stored_left, sizeof input), input);
      if (n <= 0) break;
      stored_left -= static_cast<uint32_t>(n);
      z.next_in = input;
      z.avail_in = static_cast<uInt>(n);
    }
    size_t want = std::min<uint64_t>(kMergePiece, unpacked - out.written);
    z.next_out = buffer;
    z.avail_out = static_cast<uInt>(want);
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = want - z.avail_out;
    if (got > 0 && !out.put(buffer, got)) break;
    if (rc == Z_STREAM_END) {
      ended = z.avail_in == 0 && stored_left == 0;
      if (!ended && inflateReset(&z) != Z_OK) break;
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && got > 0)) {
      break;  // damaged data, or no input left for what is still missing
    } else if (got == 0 && z.avail_in == 0 && stored_left == 0) {
      break;
    }
  }
  inflateEnd(&z);
}

}  // namespace

int ExtractFromMergedFile(int* fd, const char* out_path, uint32_t size, uint16_t compression,
                          const char* merged_path, const uint8_t* name_field) {
  if (out_path == nullptr) {
    MergeTrace("DeMerge:: ExtractFromMergedFile - Invalid file name \r\n");
    return 0;
  }
  int out_fd = MergeFileOpen(out_path, O_RDWR | O_CREAT | O_TRUNC);
  if (out_fd < 0) {
    MergeTrace("DeMerge:: ExtractFromMergedFile - [%s] file open error \r\n", out_path);
    return 0;
  }
  Output out{out_fd, out_path};
  static thread_local uint8_t buffer[kMergePiece];
  uint64_t expected = size;
  bool ok = true;
  if (compression != kRomGzip) {
    copy_stored(*fd, out, size, buffer);
  } else if (merged_path == nullptr || name_field == nullptr) {
    MergeFileClose(out_fd);
    MergeFileRemove(out_path);
    MergeTrace("DeMerge:: ExtractFromMergedFile - [%s] Zip Info is not included \r\n", out_path);
    return 0;
  } else {
    MergeTrace("DeMerge:: Uncompress File [%s] \r\n", out_path);
    expected = rom_entry_unpacked_size(name_field);
    off_t end = MergeFileSeek(*fd, 0, SEEK_CUR) + static_cast<off_t>(size);
    copy_gzip(*fd, out, size, static_cast<uint32_t>(expected), buffer);
    bfs_fsync(out_fd);
    if (MergeFileSeek(*fd, end, SEEK_SET) != end) {
      MergeTrace("DeMerge:: After Unzip, File seek Fail - [%s] \r\n", merged_path);
      ok = false;
    }
  }
  bfs_fsync(out_fd);
  MergeFileClose(out_fd);
  bfs_chmod(out_path, 0777);
  if (ok && out.written == expected) {
    MergeTrace("DeMerge:: ExtractFromMergedFile - [%s] [%d]file extraction success \r\n", out_path,
               static_cast<int>(out.written));
    return 1;
  }
  MergeTrace("DeMerge:: ExtractFromMergedFile - [%s] file extraction fail \r\n", out_path);
  MergeFileRemove(out_path);
  return 0;
}
