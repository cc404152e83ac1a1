// fuzz-libs: web voicemail link linkstack vapi platform board
// A multipart upload streamed through one web server slot's 2000-byte window in reads
// of fuzzed sizes: the pieces the upload callback gets are 1024 bytes each but the
// last, flagged first and last as they come, and concatenate to the file part exactly
// (the body up to the first CR LF and boundary after its part header). With raw mode,
// any bytes follow the request header. Nothing is read outside the window.
//
// Input: a flags byte (bit 0 raw, bit 1 a field before the file), a boundary length
// byte (1 to 77), a seed byte for the read sizes, then the boundary's characters and
// the file (or raw body).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_http.h"
#include "tests/fuzz/fuzz_root.h"
#include "tests/fuzz/fuzz_seam.h"
#include "web/http.h"
#include "web/web.h"

namespace {

std::string g_got;
int g_calls = 0;
bool g_last = false;

int upload(int, int, const char*, uint8_t flags, const uint8_t* data, int length) {
  if (length < 0 || g_last) std::abort();  // nothing after the last piece
  if (((flags & kHttpPieceFirst) != 0) != (g_calls == 0)) std::abort();
  g_last = (flags & kHttpPieceLast) != 0;
  if (!g_last && length != kHttpUploadPiece) std::abort();
  if (g_last && length >= kHttpWindow) std::abort();
  g_got.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  ++g_calls;
  return g_last ? 1 : 0;
}

int post(HttpSocket*, HttpPostVars*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_make_board_root("http_multipart");
  fuzz_instant_sleep();
  HttpFileUploadRegister(upload);
  HttpPostRegister(post);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool raw = data[0] & 1, field = data[0] & 2;
  size_t blen = 1 + data[1] % kHttpBoundaryMax;
  uint32_t seed = data[2] * 2654435761u + 1;
  data += 3;
  size -= 3;
  if (size < blen) return 0;
  std::string boundary;
  for (size_t i = 0; i < blen; ++i) boundary += static_cast<char>('0' + data[i] % 75);  // no blank
  std::string file(reinterpret_cast<const char*>(data + blen), size - blen);

  std::string body;
  if (raw) {
    body = file;
  } else {
    if (field) body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"RKUPT_UPLOAD\"\r\n\r\n41\r\n";
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"a.rom\"\r\n\r\n" +
            file + "\r\n--" + boundary + "--\r\n";
  }
  std::string request = "POST /up.htm HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  g_got.clear();
  g_calls = 0;
  g_last = false;
  {
    HttpSlotRig rig;
    for (size_t off = 0; off < request.size() && rig.receiving();) {
      seed = seed * 1103515245u + 12345u;
      size_t n = std::min<size_t>(1 + (seed >> 16) % 3000, request.size() - off);
      rig.feed(reinterpret_cast<const uint8_t*>(request.data()) + off, n);
      off += n;
    }
    http_check_answer(rig.finish());
  }
  if (!raw) {
    // The file part ends at the first CR LF and boundary after its header.
    std::string stream = file + "\r\n--" + boundary + "--\r\n";
    std::string expect = stream.substr(0, stream.find("\r\n--" + boundary));
    if (!g_last || g_got != expect) std::abort();
  }
  g_bDownloading = 0;
  return 0;
}
