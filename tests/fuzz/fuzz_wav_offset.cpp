// fuzz-libs: web voicemail link linkstack vapi platform board
// The WAV check of an uploaded voice file on any bytes: the answer is -1 or an offset
// within the file just past a "data" chunk header, and only a file whose "fmt " chunk
// said 8000 Hz, 8-bit G.711 mu-law is accepted. The walk always ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/boardfs.h"
#include "platform/byteorder.h"
#include "tests/fuzz/fuzz_root.h"
#include "web/web_voicefile.h"

namespace {

// Some "fmt " chunk before `end` carries the accepted format.
bool format_before(const uint8_t* data, size_t end) {
  for (size_t i = 12; i + 24 <= end; ++i)
    if (std::memcmp(data + i, "fmt ", 4) == 0 && get_le16(data + i + 8) == 7 && get_le32(data + i + 12) == 8000 &&
        get_le32(data + i + 16) == 8000 && get_le16(data + i + 22) == 8)
      return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_make_board_root("wav_offset");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = bfs_open("/upload.wav", O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (size > 0 && bfs_write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  long at = _WavDataOffset(fd);
  bfs_close(fd);
  if (at == -1) return 0;
  if (at < 20 || static_cast<size_t>(at) > size) std::abort();
  if (std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) std::abort();
  if (std::memcmp(data + at - 8, "data", 4) != 0) std::abort();
  if (!format_before(data, static_cast<size_t>(at) - 8)) std::abort();
  return 0;
}
