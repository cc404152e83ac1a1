// Uploaded voice files: the WAV check and the copy of the audio into the voice store.
#include "web/web_voicefile.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/boardfs.h"
#include "platform/seam.h"
#include "platform/vmfile.h"
#include "voicemail/vm_store.h"
#include "web/http_trace.h"
#include "web/web_download.h"
#include "web/web_opt.h"
#include "web/web_pages.h"
#include "web/web_wav_layout.h"

namespace {

// `n` bytes at `offset` of the file, whole; false when the file ends before.
bool read_at(int fd, long long offset, void* out, size_t n) {
  if (VmFileSeek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) return false;
  return VmFileRead(fd, n, out) == static_cast<int>(n);
}

// The upload's descriptor, closed when the installer returns.
struct FileHold {
  int fd;
  ~FileHold() {
    if (fd >= 0) VmFileClose(fd);
  }
};

// Copies from `offset` to the end of `src` into `dst` in pieces, each read and written
// whole; true when every byte was copied.
bool copy_audio(int src, long long offset, long long size, int dst) {
  if (VmFileSeek(src, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) return false;
  auto buffer = std::make_unique<uint8_t[]>(kVoiceCopyPiece);
  for (long long left = size - offset; left > 0;) {
    size_t n = left < static_cast<long long>(kVoiceCopyPiece) ? static_cast<size_t>(left) : kVoiceCopyPiece;
    if (VmFileRead(src, n, buffer.get()) != static_cast<int>(n)) return false;
    if (VmFileWrite(dst, n, buffer.get()) != static_cast<int>(n)) return false;
    left -= static_cast<long long>(n);
    board().sleep_ns(static_cast<uint64_t>(kVoiceCopyPauseUs) * 1000);
  }
  return true;
}

// The steps both installers share once the target is known: 1, 0 or 4. The audio is
// written beside the target, synced and renamed over it: a power cut or a failed copy
// leaves the old file or the new one whole, never a cut one that is listed and played.
int install_audio(int src, long long offset, const char* target) {
  long long size = VmFileSeek(src, 0, SEEK_END);
  if (size < 0) return 0;
  char part[kStorePath + kHttpPathSize + sizeof kPartSuffix];
  int n = std::snprintf(part, sizeof part, "%s%s", target, kPartSuffix);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof part) return 0;
  HTTP_TRACE("FileOpenSuccess[%s]\r\n", target);
  int dst = VmFileOpen(part, O_RDWR | O_CREAT);
  if (dst < 0) {
    HTTP_TRACE("dstFileOpenError[%s]\r\n", target);
    return 0;
  }
  HTTP_TRACE("dstFileOpenSuccess[%s]\r\n", target);
  bool whole = copy_audio(src, offset, size, dst);
  whole = bfs_fsync(dst) == 0 && whole;
  VmFileClose(dst);
  if (whole) return vm_take_name(part, target);
  VmFileRemove(part);
  return 0;
}

// Opens and checks the upload: its descriptor, or -1 (0 to answer) or -2 (4 to answer).
int open_upload(const char* path, long long* offset) {
  int fd = VmFileOpen(path, O_RDONLY);
  if (fd < 0) {
    HTTP_TRACE("FileOpenError[%s]\r\n", path);
    return -1;
  }
  *offset = _WavDataOffset(fd);
  if (*offset < 0) {
    VmFileClose(fd);
    return -2;
  }
  return fd;
}

// The number text of the upload's name, or false when it is not only digits.
bool number_of(const char* name, bool greeting, char* out, size_t size) {
  web_upload_number_text(name, greeting, out, size);
  if (out[0] == '\0') return false;
  for (const char* p = out; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// The steps both installers share: the upload opened at its voice, the number of its
// name, then the copy to the target `target_of` names for that number.
using TargetFn = void (*)(int type, const char* number, char* out, size_t size);
int install_upload(int type, const char* name, const char* path, bool greeting, TargetFn target_of) {
  HTTP_TRACE("iTypeValue[%d], pcFileName[%s], pcUpgradeFileName[%s]\r\n", type, name, path);
  long long offset = 0;
  int fd = open_upload(path, &offset);
  if (fd == -1) return 0;
  if (fd == -2) return kUploadBadFormat;
  FileHold hold{fd};
  char number[kHttpPathSize];
  if (!number_of(name, greeting, number, sizeof number)) return 0;
  char target[kStorePath + kHttpPathSize + 64];
  target_of(type, number, target, sizeof target);
  return install_audio(fd, offset, target);
}

// A greeting goes to the roomier store.
void greeting_target(int type, const char* number, char* out, size_t size) {
  const char* dir =
      vm_free_kbytes(kHttpGreetingDir1) >= vm_free_kbytes(kHttpGreetingDir2) ? kHttpGreetingDir1 : kHttpGreetingDir2;
  std::snprintf(out, size, "%s/%d_%s.sys", dir, type - 40, number);
}

void prompt_target(int type, const char* number, char* out, size_t size) {
  std::snprintf(out, size, "%s/%d/%s.ppt", kVoicePromptDir, type - 10, number);
}

}  // namespace

long _WavDataOffset(int fd) {
  uint8_t head[kWavFirstChunk];
  if (!read_at(fd, 0, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0) return -1;
  uint32_t riff_size = get_le32(head + kWavRiffSizeAt);
  HTTP_TRACE("Chunk ID[%c%c%c%c], FileSize[%u]\r\n", head[0], head[1], head[2], head[3], riff_size);
  HTTP_TRACE("WckID[%c%c%c%c]\r\n", head[8], head[9], head[10], head[11]);
  if (std::memcmp(head + kWavWaveAt, "WAVE", 4) != 0) return -1;
  long long pos = kWavFirstChunk;
  uint8_t raw[kWavChunkHeader];
  if (!read_at(fd, pos, raw, sizeof raw)) return -1;
  WavChunk chunk = wav_decode_chunk(raw);
  HTTP_TRACE("CK ID[%s], CK Size = %u, fdPtr = %lld \r\n", chunk.id, chunk.size, pos);
  bool format_seen = false;
  int count = 0;
  while (pos < static_cast<long long>(riff_size) || count < kWavChunksMax) {
    if (std::memcmp(chunk.id, "fmt ", 4) == 0) {
      uint8_t fields[kWavFmtFields];
      if (!read_at(fd, pos, fields, sizeof fields)) return -1;
      WavFormat f = wav_decode_format(fields);
      HTTP_TRACE("wFormatTag[%04x]\r\n", f.tag);
      HTTP_TRACE("nSamplesPerSec[%08x]\r\n", f.rate);
      HTTP_TRACE("nAvgBytesPerSec[%08x]\r\n", f.byte_rate);
      HTTP_TRACE("wBitsPerSample[%04x]\r\n", f.bits);
      if (f.tag != kWavFormatMuLaw || f.rate != kWavRate || f.byte_rate != kWavByteRate || f.bits != kWavBits)
        return -1;
      format_seen = true;
    } else if (std::memcmp(chunk.id, "data", 4) == 0) {
      if (!format_seen) {
        HTTP_TRACE("data point without fmt chunk : invalid\r\n");
        return -1;
      }
      HTTP_TRACE("data start point of wav file %lld\r\n", pos + 8);
      return static_cast<long>(pos + static_cast<long long>(kWavChunkHeader));
    } else if (std::memcmp(chunk.id, "bext", 4) == 0) {
      HTTP_TRACE("skip bext chunk\r\n");
    } else if (std::memcmp(chunk.id, "fact", 4) == 0) {
      HTTP_TRACE("skip fact chunk\r\n");
    } else {
      HTTP_TRACE("skip other chunk ===> %s\r\n", chunk.id);
    }
    long long next = pos + static_cast<long long>(kWavChunkHeader) + chunk.size;
    if (next <= pos || !read_at(fd, next, raw, sizeof raw)) break;
    pos = next;
    chunk = wav_decode_chunk(raw);
    ++count;
    HTTP_TRACE("CK ID[%s], CK Size = %u, fdPtr = %lld, siSearchCnt = %d\r\n", chunk.id, chunk.size, pos, count);
  }
  HTTP_TRACE("cannot find data start point FileSize[%u], fdPtr[%lld], siSearchCnt = %d\r\n", riff_size, pos, count);
  return -1;
}

int RKU_IndSgMsgProcess(int upload_type, const char* name, const char* path) {
  int rc = name == nullptr || path == nullptr || upload_type < 41 || upload_type > 43
               ? 0
               : install_upload(upload_type, name, path, true, greeting_target);
  // The call server sees the list as it is on the board, whatever the upload's fate.
  if (upload_type >= 41 && upload_type <= 43) web_report_greetings_of_type(upload_type - 40);
  return rc;
}

int RKU_IndPpMsgProcess(int upload_type, const char* name, const char* path) {
  if (name == nullptr || path == nullptr || upload_type < 11 || upload_type > 13) return 0;
  return install_upload(upload_type, name, path, false, prompt_target);
}
