// Builders of the host speech commands: record start, speech on and off, the speech
// data fragments (SYNCDAT, SYNCEOF) and their acknowledgement. Each sends its command
// at once on the connection's MSP channel (class 2) and returns the send's status; a
// value out of range gives -68004 with nothing sent.
#pragma once

#include <cstdint>

#include "VAPI/common/vapi/vapi_status.h"
#include "VAPI/common/vapi/vapi_types.h"

constexpr uint16_t kMspFcSpeech = 0x9400;       // speech on (record 1, play 2) or off (0)
constexpr uint16_t kMspFcSyncDat = 0x9402;      // a fragment; more of its frame follow
constexpr uint16_t kMspFcSyncEof = 0x9403;      // the last fragment of a frame
constexpr uint16_t kMspFcRecStart = 0x9404;
constexpr uint8_t kSpeechOff = 0;
constexpr uint8_t kSpeechRecord = 1;
constexpr uint8_t kSpeechPlay = 2;
// A SYNCDAT is always this long: 240 frame bytes behind the first fragment's two
// words, 244 in a continuation.
constexpr uint8_t kSyncDatLen = 252;
constexpr uint32_t kSyncDatFirst = 240;
constexpr uint32_t kSyncDatNext = 244;

// One fragment's bytes: the first fragment of a frame carries the two extra words.
struct VcoreSpeechFrag {
  uint32_t uiLength;       // frame bytes in this fragment
  uint8_t ucExtHeader;     // 1: the first fragment of its frame
  const uint8_t* pucData;
};

// 0x9404, 12 bytes: word 8 = 1, word 10 = 0.
VapiStatus VCORE_RecStartCmd(VcoreChannel* pstChnl);
// 0x9400, 12 bytes: word 8 = operation | q1 << 8, word 10 = ((q2 << 4 | q3) & 0xFF) | q4 << 8,
// where coding = {media host, q1, q2, q3}.
VapiStatus VCORE_SpeechCmd9400(VcoreChannel* pstChnl, uint8_t ucOperation, const uint8_t aucCoding[4], uint8_t ucQ4);
// 0x9402 (252 bytes whatever the data) or 0x9403 (data + 12 with the extended header,
// + 8 without); data beyond what the command holds are not sent. -68004 for another
// code or a 0x9403 whose length would not fit its length byte; -68003 without memory.
VapiStatus VCORE_SpeechDataCmd(VcoreChannel* pstChnl, const VcoreSpeechFrag* pstFrag, uint16_t usFcode);
// The acknowledgement of a received fragment: its function code, type 5, 12 bytes,
// words 6 to 10 zero; sent without index or timer, never answered.
VapiStatus VCORE_SpeechAckCmd(VcoreChannel* pstChnl, uint16_t usFcode);
