// fuzz-libs: link linkstack platform board
// Class-5 element bodies (NAT discovery and node registration) as the receive thread
// gets them, with right check fields, so every input reaches the handlers: in remote
// mode or not, as a request or an answer, while the board's own discovery runs or not,
// from the call server's address or another's. Whatever they hold, nothing outside
// the received bytes is read, and what reaches "/msg/appmain" is the packet's payload.
//
// Input: one byte of options, then the payload. Options: bit 0 remote mode, bit 1
// subtype 4 (else 3), bit 2 reliable, bit 3 the group flag, bit 4 the board's own
// discovery runs, bit 5 sent from 10.10.10.3 (else 10.10.10.2).
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sanitizer/asan_interface.h>

#include "link/stack/ptauth.h"
#include "link/stack/ptdup.h"
#include "link/stack/ptnat.h"
#include "link/stack/ptqueue.h"
#include "link/stack/ptrx.h"
#include "link/stack/ptstack.h"
#include "link/stack/ptstore.h"
#include "link/stack/pttimer.h"
#include "link/stack/ptwire.h"
#include "tests/fuzz/fuzz_seam.h"

namespace {

ptQueueHandle g_app = -1;

void setup() {
  fuzz_instant_sleep();
  ptMsgQTableInit();
  ptTimerInit();
  ptPktStoreInit();
  ptPktRxOpenQueues();
  ptDupInit();
  g_app = ptMsgQOpen(APP_MAIN, kQueueReaderNb, 0);
}

void drain(const uint8_t* payload, size_t length) {
  uint8_t msg[2048];
  while (ptMsgQReceive(g_app, msg, sizeof msg) > 0) {
    uint32_t id, source;
    const uint8_t* block;
    uint16_t n;
    if (ptMsgGetIdWordBlockPtr(msg, &id, &source, &block, &n) != 0) std::abort();
    if (n != length || (n > 0 && std::memcmp(block, payload, n) != 0)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1) return 0;
  uint8_t options = data[0];
  ptSetRemoteMode(options & 1 ? kStackRemoteMode : 0);
  ptNatInit();  // every input from a fresh discovery state and no registration
  ptDupInit();
  if (options & 16) ptNatDiscoveryStart(0, 0x0A0A0A02, 5588);

  static ptRxSlot slot;
  size_t body = std::min(size - 1, kPktRxBuffer - kPktHeader);
  size_t n = kPktHeader + body;
  ASAN_UNPOISON_MEMORY_REGION(slot.packet, sizeof slot.packet);
  std::memset(slot.packet, 0, sizeof slot.packet);
  uint8_t flags = kPktElements | (options & 4 ? kPktReliable : 0) | (options & 8 ? kPktGroup : 0);
  PtPktHeader h{18, 0x21, static_cast<uint8_t>(options & 2 ? 0x54 : 0x53), flags, static_cast<uint16_t>(body),
                7, 0xFFFF, 0, 0};
  ptPktHeaderEncode(slot.packet, h);
  std::memcpy(slot.packet + kPktHeader, data + 1, body);
  slot.length = static_cast<int32_t>(n);
  slot.socket = -1;
  slot.source.sin_family = AF_INET;
  slot.source.sin_port = htons(5588);
  slot.source.sin_addr.s_addr = inet_addr(options & 32 ? "10.10.10.3" : "10.10.10.2");
  put_be16(slot.packet + kPktChecksumAt, ptPacketChecksum(slot.packet, n));
  uint32_t key = ptPktRxKey(slot.packet, n, ntohl(slot.source.sin_addr.s_addr));
  put_be16(slot.packet + kPktAuthAt, ptPacketAuthCode(slot.packet, n, key, true));
  ASAN_POISON_MEMORY_REGION(slot.packet + n, sizeof slot.packet - n);
  ptPktRxProcess(&slot);
  drain(slot.packet + kPktHeader, body);
  // The answers' stored copies and timers go with the input.
  ptTimerRemoveAll();
  ptPktStoreClose();
  ptPktStoreInit();
  return 0;
}
