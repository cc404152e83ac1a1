// fuzz-libs: vapi platform board
// Messages a caller hands to GTL_Write: laid out into the socket's buffers, or refused,
// without reading beyond the message's byte length (the payload is a block of exactly
// that size) and without writing beyond the eleven buffers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "VAPI/transport/teth.h"

// Input: a flags byte (bit 0: host form), then the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t len = static_cast<uint32_t>(size - 1);
  std::unique_ptr<uint8_t[]> payload(new uint8_t[len ? len : 1]);
  std::memcpy(payload.get(), data + 1, len);
  GtlMsg m{static_cast<uint16_t>(data[0] & 1 ? 3 : 2), static_cast<uint16_t>(len), 5, 0, len, payload.get()};
  static TethTxBuffers out;
  std::memset(&out, 0, sizeof out);
  CsmeSockAddr handle{};
  handle.usFamily = 27;
  VapiStatus rc = TETH_BuildBuffers(handle, &m, out);
  if (rc != 0) {
    if (rc != TETH_ERR_BAD_MSG) std::abort();
    return 0;
  }
  if (out.count < 1 || out.count > kCsmeMaxBufs) std::abort();
  for (unsigned i = 0; i < out.count; ++i)
    if (csme_buf_hdr_decode(out.bufs[i]).usWords > kCsmeMaxWords) std::abort();
  return 0;
}
