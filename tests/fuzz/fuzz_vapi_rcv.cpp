// fuzz-libs: vapi platform board
// Packets from the DSP as the CSME driver hands them over: whatever the address record,
// the count word and the buffers say, the rebuilt message holds exactly its payload
// and nothing beyond the received bytes is read (the buffers are copied to a block of
// exactly that size).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "VAPI/transport/teth.h"

namespace {
const uint8_t kDev[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};

bool setup() {
  add_eth_deviceId(kDev, 0);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // the error traces
  return true;
}
}  // namespace

// Input: 24 bytes of address, a control byte (bit 0: the source MAC is the open
// device's; bit 1: the count word is taken modulo 13), the 4-byte count word, then the
// received buffer bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  (void)ready;
  if (size < kCsmeAddrLen + 5) return 0;
  uint8_t addr[kCsmeAddrLen];
  std::memcpy(addr, data, kCsmeAddrLen);
  uint8_t control = data[kCsmeAddrLen];
  if (control & 1) std::memcpy(addr + 14, kDev, 6);
  uint32_t word = get_le32(data + kCsmeAddrLen + 1);
  int32_t count = (control & 2) ? static_cast<int32_t>(word % 13) : static_cast<int32_t>(word);
  size_t received = size - kCsmeAddrLen - 5;
  std::unique_ptr<uint8_t[]> bufs(new uint8_t[received ? received : 1]);
  std::memcpy(bufs.get(), data + kCsmeAddrLen + 5, received);
  uint32_t dev = 0;
  GtlMsg* m = TETH_BuildMsg(addr, count, bufs.get(), received, &dev);
  if (m == nullptr) return 0;
  if (m->usLength != m->uiByteLen || m->pucPayload == nullptr || dev != 0) std::abort();
  if (count < 1 || count > 11) std::abort();
  unsigned sum = 0;
  for (uint32_t i = 0; i < m->uiByteLen + 4; ++i) sum += m->pucPayload[i];  // all of it is ours
  for (uint32_t i = m->uiByteLen; i < m->uiByteLen + 4; ++i)
    if (m->pucPayload[i] != 0) std::abort();  // the zero bytes behind the commands
  (void)sum;
  TETH_FreeMsg(m);
  return 0;
}
