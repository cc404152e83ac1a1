// fuzz-libs: linkstack platform board
// The record receiver's byte stream, in reads of any size, as a peer may send it: the
// session never reads past what it was given, never asks for more than its buffer
// holds, and answers only with whole frames of its own.
//
// Input: pairs of a read size byte and that many stream bytes (cut at the input's end).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/stack/ptrku.h"
#include "platform/byteorder.h"

namespace {

void check_frame(void*, const uint8_t* frame, size_t n) {
  if (n != kRkuFrame || get_be16(frame) != kRkuMagic || frame[2] != 0x10) std::abort();
}

void no_pause(uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PtRkuSession s(check_frame, no_pause, nullptr);
  size_t off = 0;
  while (off < size) {
    size_t want = s.want();
    if (want == 0 || want > kRkuBuffer) std::abort();
    size_t n = 1 + data[off++] % want;
    if (n > size - off) n = size - off;
    if (n == 0) break;
    std::memcpy(s.space(), data + off, n);
    off += n;
    if (!s.take(n)) break;
  }
  return 0;
}
