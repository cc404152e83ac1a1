// fuzz-libs: voicemail platform
// The announcement order (link message type 160) through its decoding and the whole
// composition, in every language: no byte is read beyond the payload (held in a
// buffer of its own size), the list stays within the play list and each fate comes
// with the list it needs. Input: byte 0 is the prompt set's language, the rest the
// payload from the phrase code on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "voicemail/vm_announce_compose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1100) return 0;
  const size_t n = size - 1;
  std::unique_ptr<uint8_t[]> payload(new uint8_t[n ? n : 1]);
  std::memcpy(payload.get(), data + 1, n);
  AnnOrder order;
  if (!ann_decode(payload.get(), static_cast<uint16_t>(n), &order)) {
    if (n >= 2) std::abort();
    return 0;
  }
  order.language = data[0];
  AnnList list;
  AnnFate fate = ann_compose(order, list);
  if (list.count > kPlayListMax) std::abort();
  switch (fate) {
    case AnnFate::kPlay:
      if (list.count == 0 || list.overflow) std::abort();
      break;
    case AnnFate::kRefuse:
      if (list.overflow) std::abort();
      break;
    case AnnFate::kRefuseUnchecked:
    case AnnFate::kLone164:
    case AnnFate::kPlayAll:
      if (list.count != 0) std::abort();
      break;
  }
  if (fate == AnnFate::kPlayAll && (order.code != kAnnPlayAllCode || order.data_len != 0)) std::abort();
  return 0;
}
