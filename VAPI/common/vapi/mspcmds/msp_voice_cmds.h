// Builders of the channel commands (class 2, type 0) that set a voice or fax connection
// up on the DSP and change it later, and the reader that brings a connection's VoIP
// block up to date after the DSP accepted such commands passed through.
//
// Every builder takes the connection's channel first. A value out of range returns
// -68004 with nothing sent or appended and nothing traced. A NULL channel or record
// stops the process (VAPI_ASSERT) unless the builder says it returns -68004. The set-up
// builders append to `pstMultiMsg` when one is given (0, the message's index stamped)
// and otherwise send at once (the send's status); the others always send at once.
// Callers: the request handlers, on the request's current thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VAPI/common/vapi/gtl_msg.h"
#include "VAPI/common/vapi/vapi_params.h"
#include "VAPI/common/vapi/vapi_status.h"
#include "VAPI/common/vapi/vapi_types.h"

// Function codes.
constexpr uint16_t kMspFcVopena = 0x8000;       // voice operation and RTP header
constexpr uint16_t kMspFcVceopt = 0x8001;       // voice options
constexpr uint16_t kMspFcDtmfOpt = 0x8002;      // DTMF options
constexpr uint16_t kMspFcFaxOpt = 0x8003;       // fax options
constexpr uint16_t kMspFcDgain = 0x8005;        // digital gain
constexpr uint16_t kMspFcEchoCancel = 0x8006;   // echo canceller
constexpr uint16_t kMspFcRpph = 0x8007;
constexpr uint16_t kMspFcLoopback = 0x8012;
constexpr uint16_t kMspFcNte = 0x801E;          // NTE event
constexpr uint16_t kMspFcFaxLevel = 0x8026;
constexpr uint16_t kMspFcPayloadType = 0x802B;  // payload type of a codec
constexpr uint16_t kMspFcPayloadType2 = 0x802D; // the same, other direction
constexpr uint16_t kMspFc805B = 0x805B;
constexpr uint16_t kMspFcJbopt = 0x8090;        // jitter buffer
constexpr uint16_t kMspFc8092 = 0x8092;
constexpr uint16_t kMspFcLoopbackTdm = 0x9200;
constexpr uint16_t kMspFcLoopbackOff = 0x9201;

// Where VOPENA's RTP header stands (operation 1), behind word 8.
constexpr size_t kMspVopenaRtpAt = 10;

// ---- Connection set-up: appended to pstMultiMsg when given, else sent at once ----
VapiStatus VCORE_VoipVopena(VcoreChannel* pstChnl, const VapiVopena* pstVopena,           // 0x8000, 10 or 22 + 4 per CSRC
                            GtlMsg* pstMultiMsg = nullptr);
VapiStatus VCORE_VoipVceopt(VcoreChannel* pstChnl, const VapiVceParams* pstVceParams,     // 0x8001, 14
                            GtlMsg* pstMultiMsg = nullptr);
VapiStatus VCORE_VoipEchoCancel(VcoreChannel* pstChnl, const VapiECanParams* pstECanParams,  // 0x8006, 10
                                GtlMsg* pstMultiMsg = nullptr);
VapiStatus VCORE_VoipJbopt(VcoreChannel* pstChnl, const VapiJbopt* pstJbopt,              // 0x8090, 20
                           GtlMsg* pstMultiMsg = nullptr);
VapiStatus VCORE_VoipDgain(VcoreChannel* pstChnl, const VapiDgain* pstDgainParams,        // 0x8005, 12
                           GtlMsg* pstMultiMsg = nullptr);
VapiStatus VCORE_VoipDtmfOpt(VcoreChannel* pstChnl, const VapiDtmfOpt* pstDtmpOpt,        // 0x8002, 10; sent: 0 whatever the send gives
                             GtlMsg* pstMultiMsg = nullptr);
VapiStatus VCORE_VoipCmd805B(VcoreChannel* pstChnl, const VapiCmd805B* pst805B,           // 0x805B, 10; NULL channel: -68004
                             GtlMsg* pstMultiMsg = nullptr);
VapiStatus VCORE_VoipCmd8092(VcoreChannel* pstChnl, const VapiCmd8092* pst8092,           // 0x8092, 10; NULL channel: -68004
                             GtlMsg* pstMultiMsg = nullptr);
VapiStatus VCORE_FaxCmd8003(VcoreChannel* pstChnl, const VapiFaxOpt* pstFaxOpt,           // 0x8003, 14; NULL channel: -68004
                            GtlMsg* pstMultiMsg = nullptr);
VapiStatus VCORE_FaxCmd8026(VcoreChannel* pstChnl, uint8_t ucFaxLevel,                    // 0x8026, 10; NULL channel: -68004
                            GtlMsg* pstMultiMsg = nullptr);

// ---- Sent at once ----
VapiStatus VCORE_VoipRPPH(VcoreChannel* pstChnl, const VapiRpphParams* pstRpphParams);    // 0x8007, 22
// 0x802D when ucSecond is 1, else 0x802B; word 8 = low byte of the coder id, payload type.
VapiStatus VCORE_PlTypSet(VcoreChannel* pstChnl, uint16_t usCoderId, uint8_t ucPayloadType, uint8_t ucSecond);
// 0x801E: 12 bytes when usThird is 0, else 22.
VapiStatus VCORE_SendNteCmd(VcoreChannel* pstChnl, uint32_t uiEvent, uint32_t uiSecond, uint16_t usThird,
                            uint16_t usFourth, uint16_t usFifth);
// 0x8012: 12 bytes with the other MSP channel for types 5 and 6, else 10.
VapiStatus VCORE_LoopbackCmd8012(VcoreChannel* pstChnl, uint16_t usOtherMspChnl, uint8_t ucLoopType);
VapiStatus VCORE_LoopbackCmd9200(VcoreChannel* pstChnl, uint16_t usTimeslot);              // 0x9200, 10
VapiStatus VCORE_LoopbackCmd9201(VcoreChannel* pstChnl);                                   // 0x9201, 8

// ---- What the DSP was last told ----
// Reads one command that the DSP accepted on a VoIP connection (pstCmd's payload points
// at it, its byte length bounds what may be read) into the connection's block: 0x8000,
// 0x8001, 0x8002, 0x8005, 0x8006, 0x8090 and 0x9000 (which also marks the channel's IP
// header as set); any other code changes nothing. Nothing is read beyond the command's
// length byte or the byte length: a command too short for the fields it announces
// changes nothing and gives -68004, as does a record without a command; else 0.
VapiStatus VCORE_ExtractVoIPParams(VcoreChannel* pstChnl, VapiVoipParams* pstVoipParams, const GtlMsg* pstCmd);
