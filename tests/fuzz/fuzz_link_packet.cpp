// fuzz-libs: link linkstack platform board
// Datagrams as the receive thread gets them: checked, acknowledged, split and routed.
// Whatever they hold, nothing outside the received bytes is read, and what reaches
// "/msg/appmain" or "/msg/prottx" is a part of the datagram's payload.
//
// Input: one byte of options, then the datagram. Options: bit 0 fills in right check
// fields (so the fuzzer reaches the routing behind them), bit 1 also makes the length
// field right, bit 2 runs in remote mode, bit 3 makes the call server the sender node.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sanitizer/asan_interface.h>

#include "link/stack/ptauth.h"
#include "link/stack/ptdup.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptrx.h"
#include "link/stack/ptstack.h"
#include "link/stack/ptstore.h"
#include "link/stack/pttimer.h"
#include "link/stack/ptwire.h"
#include "tests/fuzz/fuzz_seam.h"

namespace {

ptQueueHandle g_app = -1;
ptQueueHandle g_tx = -1;

void setup() {
  fuzz_instant_sleep();  // a bundle's pause after every fourth message
  ptMsgQTableInit();
  ptTimerInit();
  ptPktStoreInit();
  ptPktRxOpenQueues();
  ptDupInit();
  g_app = ptMsgQOpen(APP_MAIN, kQueueReaderNb, 0);
  g_tx = ptMsgQOpen(PROT_TX, kQueueReaderNb, 0);
}

// Every message the processing queued carries a part of the payload: as its block on
// "/msg/appmain" (with the sender's address), as its block 2 on "/msg/prottx".
void drain(ptQueueHandle q, const uint8_t* payload, size_t length) {
  uint8_t msg[2048];
  while (ptMsgQReceive(q, msg, sizeof msg) > 0) {
    const uint8_t *b1, *b2;
    uint16_t s1, s2;
    uint32_t id, source;
    if (q == g_app) {
      if (ptMsgGetIdWordBlockPtr(msg, &id, &source, &b2, &s2) != 0) std::abort();
      if (source != 0x0A0A0A02) std::abort();
    } else if (ptMsgGetIdTwoBlocksPtr(msg, nullptr, &b1, &s1, &b2, &s2) != 0) {
      std::abort();
    }
    if (s2 > length) std::abort();
    if (s2 > 0 && std::search(payload, payload + length, b2, b2 + s2) == payload + length) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1) return 0;
  uint8_t options = data[0];
  ptSetRemoteMode(options & 4 ? 1 : 0);

  static ptRxSlot slot;
  size_t n = std::min(size - 1, kPktRxBuffer);  // a longer datagram arrives cut
  ASAN_UNPOISON_MEMORY_REGION(slot.packet, sizeof slot.packet);
  std::memset(slot.packet, 0, sizeof slot.packet);
  std::memcpy(slot.packet, data + 1, n);
  slot.length = static_cast<int32_t>(n);
  slot.socket = -1;
  slot.source.sin_family = AF_INET;
  slot.source.sin_port = htons(5588);
  slot.source.sin_addr.s_addr = inet_addr("10.10.10.2");
  if (n >= kPktHeader) {
    if (options & 8) slot.packet[kPktNodeAt] = 0x21;
    if (options & 2) put_be16(slot.packet + kPktLengthAt, static_cast<uint16_t>(n - kPktHeader));
    if (options & 1 && get_be16(slot.packet + kPktLengthAt) + kPktHeader == n) {
      put_be16(slot.packet + kPktChecksumAt, ptPacketChecksum(slot.packet, n));
      uint32_t key = ptPktRxKey(slot.packet, n, ntohl(slot.source.sin_addr.s_addr));
      bool full = !(slot.packet[kPktFlagsAt] & kPktShortAuth);
      put_be16(slot.packet + kPktAuthAt, ptPacketAuthCode(slot.packet, n, key, full));
    }
  }
  // Only the received bytes may be read: the rest of the slot's buffer is poisoned.
  ASAN_POISON_MEMORY_REGION(slot.packet + n, sizeof slot.packet - n);
  ptPktRxProcess(&slot);
  const uint8_t* payload = slot.packet + kPktHeader;
  size_t got = n > kPktHeader ? n - kPktHeader : 0;
  drain(g_app, payload, got);
  drain(g_tx, payload, got);
  ptTimerPoll();
  // Reliable answers of the discovery and registration code keep a stored copy and a
  // timer that no clock advances: they go with the input.
  ptTimerRemoveAll();
  ptPktStoreClose();
  ptPktStoreInit();
  return 0;
}
