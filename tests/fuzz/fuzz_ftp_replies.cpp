// fuzz-libs: web voicemail link linkstack vapi platform board
// Any server text through the FTP reply reader, in reads split at fuzzed points: each
// reply found has a three-digit code and a bounded last line, which the 227 parser and
// the 150 size reader take without reading past it; a 227 parse that succeeds gives
// the address and port its six numbers say.
//
// Input: segments, each a length byte and that many bytes, received one per read.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "voicemail/vm_ftp_reply.h"
#include "web/web_ftp.h"

namespace {

void check_reply(const char* line) {
  uint32_t address = 0;
  uint16_t port = 0;
  if (FtpParsePasvReply(line, &address, &port)) {
    const char* open = std::strchr(line, '(');
    unsigned v[6];
    if (open == nullptr || std::sscanf(open + 1, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
      std::abort();
    uint8_t a[4];
    std::memcpy(a, &address, 4);
    for (int i = 0; i < 4; ++i)
      if (a[i] != v[i]) std::abort();
    if (port != v[4] * 256 + v[5]) std::abort();
  }
  int32_t size = FtpAnnouncedSize(line);
  if (size < 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FtpReplyReader r;
  r.clear();
  char line[kFtpReplyBuffer + 1];
  size_t at = 0;
  while (at < size) {
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    size_t taken = 0;
    while (taken < n) {
      size_t room = r.room_size();
      size_t c = n - taken < room ? n - taken : room;
      std::memcpy(r.room(), data + at + taken, c);
      r.added(c);
      taken += c;
      for (int code; (code = r.next(line, sizeof line)) >= 0;) {
        if (code > 999 || std::strlen(line) > kFtpReplyBuffer) std::abort();
        check_reply(line);
      }
      if (c == 0 && r.room_size() == 0) std::abort();  // the reader always makes room
    }
    at += n;
  }
  return 0;
}
