// Builders of the commands behind caller ID (sent and detected), tones, conferences and
// their participants, and speech data exchanged with the host.
//
// Channel commands (class 2) go on the given channel's MSP channel; the conference
// commands (class 6) on the given channel's, the participant creation, mute and hold on
// the supervisor channel 0xFFFF. Each builder builds one command and sends it at once
// (the send's status), unless it says otherwise. A value out of range returns -68004
// with nothing sent; a NULL channel or record stops the process (VAPI_ASSERT) unless the
// builder says it returns -68004.
// Callers: the request handlers, on the request's current thread.
#pragma once

#include <cstdint>

#include "VAPI/common/vapi/gtl_msg.h"
#include "VAPI/common/vapi/vapi_params.h"
#include "VAPI/common/vapi/vapi_status.h"
#include "VAPI/common/vapi/vapi_types.h"

// Function codes.
constexpr uint16_t kMspFcToneGen = 0x8009;
constexpr uint16_t kMspFcToneStop = 0x8014;
constexpr uint16_t kMspFcCidMsgKind1 = 0x8039;   // caller-ID message with its type byte
constexpr uint16_t kMspFcCidGen = 0x803A;        // caller-ID parameters
constexpr uint16_t kMspFcCidMsgKind0 = 0x803B;   // caller-ID message alone
constexpr uint16_t kMspFcCidStop = 0x803C;
constexpr uint16_t kMspFcCidSent = 0x803D;       // indication: the caller ID has gone out
constexpr uint16_t kMspFcCidDetected = 0x80AD;   // indication: a caller ID was received
constexpr uint16_t kMspFcCidDetParams = 0x80AE;
constexpr uint16_t kMspFcCidDetMode = 0x80B1;
constexpr uint16_t kMspFcPartOptions = 0x80D1;
constexpr uint16_t kMspFcConfCreate = 0x9310;
constexpr uint16_t kMspFcConfDestroy = 0x9311;
constexpr uint16_t kMspFcPartCreate = 0x9312;
constexpr uint16_t kMspFcPartDestroy = 0x9313;
constexpr uint16_t kMspFcPartMute = 0x9314;
constexpr uint16_t kMspFcPartHold = 0x9315;
constexpr uint16_t kMspFcConfOptions = 0x9316;
constexpr uint16_t kMspFcConf9319 = 0x9319;
constexpr uint16_t kMspFcSpeech = 0x9400;
constexpr uint16_t kMspFcSpeech9401 = 0x9401;
constexpr uint16_t kMspFcSyncData = 0x9402;      // speech data, more fragments follow
constexpr uint16_t kMspFcSyncEof = 0x9403;       // speech data, last fragment
constexpr uint16_t kMspFcRecStart = 0x9404;

// The longest caller-ID message a command carries: its length byte holds at most 255,
// less the header and, with kind 1, the message type byte.
constexpr unsigned kMspCidMsgMaxKind1 = 246;
constexpr unsigned kMspCidMsgMaxKind0 = 247;

// A caller ID to send: what the caller gave (kind 0 or 1, the message) and the country's
// parameters, with its tone when the parameters' tone flag is set.
struct MspCallerId {
  uint8_t ucKind;                 // 1: the message goes with its type byte (0x8039)
  uint8_t ucMsgType;              // 0 or 1
  uint8_t ucLength;               // N, not 0
  const uint8_t* pucMessage;      // N bytes
  const VapiCidGenParams* pstGen;
  const VapiToneParams* pstTone;  // read only when the tone flag is set
};

// One speech data fragment.
struct MspSpeechFrame {
  uint32_t uiLength;              // data bytes
  uint8_t ucExtHeader;            // 1: words 8 and 10 are 0 and the data start at byte 12
  const uint8_t* pucData;
};

// ---- Caller ID and tones ----
VapiStatus VCORE_CidGenCmd(VcoreChannel* pstChnl, const MspCallerId* pstCid);  // 0x803A, 50 or 86 with the tone
// 0x8039 (kind 1: type byte, then the message; N + 9) or 0x803B (kind 0; N + 8); a
// message longer than its command carries: -68004.
VapiStatus VCORE_CidOptCmd(VcoreChannel* pstChnl, const MspCallerId* pstCid);
VapiStatus VCORE_CidStopCmd(VcoreChannel* pstChnl);                            // 0x803C, 8
VapiStatus VCORE_ToneGenCmd(VcoreChannel* pstChnl, const VapiToneParams* pstTone);  // 0x8009, 24 + 16 per segment
VapiStatus VCORE_ToneStopCmd(VcoreChannel* pstChnl, uint16_t usValue);         // 0x8014, 10
// Caller-ID detection; a NULL channel gives -68004.
VapiStatus VCORE_CidDetCmd80AE(VcoreChannel* pstChnl, const VapiCidDetParams* pstDet);  // 0x80AE, 42
VapiStatus VCORE_CidDetCmd80B1(VcoreChannel* pstChnl, uint8_t ucOn);           // 0x80B1, word 8 = 3 when on, else 1

// ---- Conferences and participants ----
VapiStatus VCORE_PartCmd80D1(VcoreChannel* pstChnl, const VapiPartParams* pstPart);  // 0x80D1, 22
VapiStatus VCORE_ConfCreateCmd(VcoreChannel* pstChnl, const VapiConfParams* pstConf);  // 0x9310, 10
VapiStatus VCORE_ConfDestroyCmd(VcoreChannel* pstChnl, uint16_t usConf);       // 0x9311; 0 whatever the send gives
// 0x9312 on 0xFFFF: word 8 = side (0 or 1), 10 = b, 12 = c; a NULL channel gives -68004.
VapiStatus VCORE_ConfCreatePartCmd(VcoreChannel* pstChnl, uint8_t ucSide, uint16_t usB, uint16_t usC);
// 0x9313: word 8 = a, 10 = b; traces "VCORE_DestroyParticipant->Dev-%u,Ch-%u" first; 0
// whatever the send gives.
VapiStatus VCORE_ConfDestroyPartCmd(VcoreChannel* pstChnl, uint16_t usA, uint16_t usB);
// 0x9314 on 0xFFFF through the device's supervisor channel: word 8 = c, 10 = b, 12 = a.
VapiStatus VCORE_MuteParticipant(VcoreChannel* pstChnl, uint16_t usA, uint16_t usB, uint16_t usC);
// 0x9315 on 0xFFFF: word 8 = d, 10 = c, 12 = a, 14 = b.
VapiStatus VCORE_HoldParticipant(VcoreChannel* pstChnl, uint8_t ucA, uint16_t usB, uint16_t usC, uint16_t usD);
VapiStatus VCORE_ConfCmd9316(VcoreChannel* pstChnl, uint16_t usConf, const VapiConf9316* pstOpts);  // 0x9316, 32
VapiStatus VCORE_ConfCmd9319(VcoreChannel* pstChnl, const uint8_t* pucValue);  // 0x9319, value at most 5

// ---- Speech ----
VapiStatus VCORE_RecStartCmd(VcoreChannel* pstChnl);                           // 0x9404, 12
// 0x9400, 12: word 8 = operation | Q1 << 8, word 10 = ((Q2 << 4 | Q3) & 0xFF) | Q4 << 8,
// with Q1 to Q3 the coding bytes 1 to 3 (byte 0 is the media host). Operation 1
// records, 2 plays, 0 stops.
VapiStatus VCORE_SpeechCmd9400(VcoreChannel* pstChnl, uint8_t ucOperation, const uint8_t pucCoding[4], uint8_t ucQ4);
VapiStatus VCORE_SpeechCmd9401(VcoreChannel* pstChnl, uint8_t ucValue);        // 0x9401, 10
// 0x9402 (252 bytes) or 0x9403 (data + 12 with the extended header, + 8 without); data
// beyond what the command holds is not sent; a 0x9403 frame too long for the length
// byte (over 243 or 247 bytes) gives -68004; -68003 without memory.
VapiStatus VCORE_SpeechDataCmd(VcoreChannel* pstChnl, const MspSpeechFrame* pstFrame, uint16_t usFcode);
// The acknowledgement of a speech data indication: the given code, type 5, 12 bytes,
// sent with no index, no timer and no reply.
VapiStatus VCORE_SpeechAckCmd(VcoreChannel* pstChnl, uint16_t usFcode);
