// fuzz-libs: console web voicemail link linkstack vapi platform board
// Bytes of any kind from the power-supply unit into the reply-frame parser, with pauses
// between them, and every complete frame through the checks of a confirmation and of a
// report: the parser stays in its states and its text within 100 bytes; a check gives a
// cabinet number 0 to 999 or one of its results; a report that passes is stored whole.
//
// Byte 0xFE is a pause of the silence limit, not a byte of the line.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console/psu_mon.h"

namespace {

void check_result(int rc) {
  if (rc > kPsuCabinetMax || rc < kPsuShortReport) std::abort();
}

void check_frame(const PsuFrameParser& p, PsuFrameParser& last) {
  if (p.length < 0 || p.length > kPsuTextMax || p.text[p.length] != '\0') std::abort();
  int number = psu_ParseMcNumber(p.text, p.length);
  check_result(number);
  PsuFrameParser before = last;
  int rc = psu_SaveMcReply(&last, p.text, p.length);
  check_result(rc);
  if (rc > 0 && (rc != p.length || std::memcmp(last.text, p.text, static_cast<size_t>(rc)) != 0)) std::abort();
  if (rc > 0 && number < 0) std::abort();  // a report passes checks 1 to 4 too
  if (rc <= 0 && (last.length != before.length || std::memcmp(last.text, before.text, sizeof last.text) != 0))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PsuFrameParser parser, last;
  psu_ParserReset(&parser);
  psu_StatusClear(&last);
  parser.last_byte_ms = 0;
  uint64_t now = 1000;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFE) {
      now += kPsuSilenceMs;
      continue;
    }
    now += 1;
    int32_t state = psu_FeedByte(&parser, static_cast<char>(data[i]), now);
    if (state < kPsuIdle || state > kPsuComplete || parser.length < 0 || parser.length > kPsuTextMax) std::abort();
    if (state == kPsuComplete) {
      check_frame(parser, last);
      psu_ParserReset(&parser);
    }
  }
  // The input as one text, as a check sees a frame's.
  char text[kPsuTextMax + 1] = {};
  size_t n = size < static_cast<size_t>(kPsuTextMax) ? size : kPsuTextMax;
  std::memcpy(text, data, n);
  check_result(psu_ParseMcNumber(text, static_cast<int>(n)));
  return 0;
}
