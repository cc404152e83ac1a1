// fuzz-libs: web voicemail link linkstack vapi platform board
// Any bytes as a client's request to one web server slot, split into reads at fuzzed
// points, with sign-in on or off and callbacks that know some variables, accept some
// posts and take any upload. An answer that comes is always whole: "HTTP/1.0 200 OK"
// and exactly its declared length.
//
// Input: a flags byte (bit 0: sign-in on), then segments: a length byte and that many
// bytes, each sent before the slot reads again.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/host.h"
#include "platform/globals.h"
#include "tests/fuzz/fuzz_http.h"
#include "tests/fuzz/fuzz_root.h"
#include "tests/fuzz/fuzz_seam.h"
#include "web/http.h"
#include "web/web.h"

namespace {

// Names starting with 'U' are unknown; others are their own name, repeated to its
// length in the name's first byte.
int subst(HttpSubstVar* var) {
  if (var->name[0] == 'U') return -1;
  size_t want = var->name[0] ? static_cast<unsigned char>(var->name[0]) % 200 : 0;
  size_t n = std::strlen(var->name);
  for (size_t i = 0; i < want && i + 1 < sizeof var->value; ++i) var->value[i] = n ? var->name[i % n] : 'x';
  var->value[std::min(want, sizeof var->value - 1)] = '\0';
  return 0;
}

// The first value's first digit is the result; ".PAGE" names the page.
int post(HttpSocket*, HttpPostVars* vars) {
  for (int i = 0; i < vars->count; ++i)
    if (std::strcmp(vars->pairs[i].name, ".PAGE") == 0)
      std::snprintf(vars->page, sizeof vars->page, "%s", vars->pairs[i].value);
  return vars->count > 0 && vars->pairs[0].value[0] ? vars->pairs[0].value[0] - '0' : 0;
}

int upload(int, int, const char*, uint8_t flags, const uint8_t*, int length) {
  if (length < 0) __builtin_trap();
  return (flags & kHttpPieceLast) ? 1 : 0;
}

void write_page(const char* rel, const std::string& text) { board_host_write_file(rel, text); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_make_board_root("http_request");
  fuzz_instant_sleep();
  write_page("home/http/index.htm", "<p>$$IF0IPADDRESS$$ $$U$$ $$$$ $$\xff$$ $$");
  write_page("home/http/password.htm", "<form>$$A$$</form>");
  write_page("home/http/code.js", std::string(1530, 'j') + "$$LONGER$$" + std::string(3000, 'k'));
  write_page("home/http/style.css", "a{}");
  write_page("home/http/img.gif", std::string(5000, '\0'));
  write_page("mnt/nand1/msg/1_3.sys", std::string(4000, '\x7f'));
  write_page("mnt/nand2/2_1.sys", "x");
  HttpSubstRegister(subst);
  HttpPostRegister(post);
  HttpFileUploadRegister(upload);
  g_oTraceHttp = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  g_bAuthenticationEnabled = data[0] & 1;
  g_dwAuthenticatedNode = 0;
  {
    HttpSlotRig rig;
    for (size_t off = 1; off < size && rig.receiving();) {
      size_t n = std::min<size_t>(data[off], size - off - 1);
      rig.feed(data + off + 1, n);
      off += 1 + n;
    }
    http_check_answer(rig.finish());
  }
  g_bDownloading = 0;
  return 0;
}
