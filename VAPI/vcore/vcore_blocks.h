// The parameter blocks of the requests: what each VAPI_ operation fills and its state
// handler reads. Each block is one allocation, freed with its request; a block that
// holds something of its own (a timer, a parameter cache) says who releases it.
#pragma once

#include <cstdint>

#include "VAPI/common/vapi/vapi_params.h"
#include "VAPI/common/vapi/vapi_types.h"

struct UtTimer;

// ---- Connections ----
// A creation's block is its prototype channel (VcoreChannel): connection id, device,
// event callback, type, timeslot and parameter cache. Its cache goes to the new channel
// (the prototype's pointer is then cleared); one no channel took is freed by the
// handler at completion, or by the operation when the request was refused. The
// prototype's MSP channel holds the DSP's channel number once the DSP gave one.

// Destruction: the connection's state before the call. The copy that runs on the
// supervisor channel has its own block, which also names the connection's channel.
struct VcoreDestroyBlock {
  uint8_t ucPrevState;
  VcoreChannel* pstConn;      // the copy: the connection's channel
  VcoreRequest* pstQueued;    // the copy, once it took over a blocking caller: the request
                              // that caller waits on, which takes the status
};

// Enabling (2) and disabling (1).
constexpr uint8_t kConnTargetEnable = 2;
constexpr uint8_t kConnTargetDisable = 1;
struct VcoreStateBlock {
  uint8_t ucTarget;
};

// ---- Connection settings ----
struct VcoreCodecBlock {
  uint8_t ucCodec;          // the requested codec index
  uint8_t ucSaved;          // work area: 1 once the payload type was saved
  uint8_t ucApplied;        // work area: the DSP took the new payload type
  uint32_t uiSavedPt;       // work area: the payload type before the change
  int32_t iSavedFailure;    // work area: the refusal that a restore followed
};
struct VcoreIntervalBlock {
  uint8_t ucInterval;       // milliseconds
  uint8_t ucVoiceOff;       // work area: the handler turned voice operation off
};
struct VcorePayloadBlock {
  uint8_t ucCodec;
  uint16_t usCoderId;       // the DSP's coder id of the codec
  uint8_t ucPayloadType;
  uint8_t ucDir;            // 0, 1 or 2 (both)
};
struct VcoreSsrcBlock {
  uint32_t uiSsrc;
};
// The Ethernet header of the device or of a connection.
struct VcoreEthMacBlock {
  uint8_t aucSrcMac[6];
  uint8_t aucDestMac[6];
  uint8_t ucVoiceOff;       // work area: the handler turned voice operation off
};
// VAPI_SetConnDestIpUdp (kind 1) and VAPI_SetConnSrcUdp (kind 0).
struct VcoreIpUdpBlock {
  uint32_t uiDestIpAddr;    // network order
  uint16_t usDestUdpPort;   // network order
  uint16_t usSrcUdpPort;    // network order
  uint8_t ucKind;
};
// VAPI_SetConnIpParams: a VapiIpUdpOverride. VAPI_SetDeviceIPAddr: a copy of the
// caller's VapiDeviceIpAddr. VAPI_SetTDMParams: a copy of the caller's VapiTdmParams
// holding the entries its entry count names.

// ---- Blocks of the operations whose handlers this library does not have yet ----
struct VcoreLoopbackBlock {
  VcoreChannel* pstOther;   // the second connection's channel, or NULL
  uint8_t ucType;
  uint8_t ucCopyAtWork;     // work area: the copy runs on the second connection
  VcoreChannel* pstFirst;   // the copy's block: the first connection's channel
  VcoreRequest* pstQueued;  // the copy's block: the request queued there
};
struct VcoreNteBlock {
  uint32_t uiEvent;
  uint16_t usSecond;
  uint16_t usThird;
  uint32_t uiFourth;
  uint16_t usFifth;
};
constexpr unsigned kVapiT38OptionLen = 20;
struct VcoreT38Block {
  uint8_t ucGiven;          // 0: no option record
  uint8_t aucOptions[kVapiT38OptionLen];
};
struct VcoreStopToneBlock {
  uint16_t usValue;
};
constexpr unsigned kVcoreCidMsgMax = 255;
struct VcoreCidBlock {
  VapiCidGenParams stGen;   // the country's caller-ID record
  uint8_t ucKind;
  uint8_t ucMsgType;        // the message type byte of kind 1 (the tables hold 0)
  uint8_t ucLength;         // the message length; one longer than its command carries is refused
  uint8_t aucMessage[kVcoreCidMsgMax];
  uint8_t ucHasTone;        // the record's tone flag was set: stTone holds the tone record
  VapiToneParams stTone;
};
struct VcoreCidDetBlock {
  VapiCidDetParams stDet;
  uint8_t ucMode;
};
constexpr unsigned kVapiConfOptionLen = 24;
struct VcoreConfBlock {
  uint32_t uiConfId;
  uint8_t ucOptionsFlag;
  uint32_t uiParams;        // the first word of the caller's conference parameters
  uint8_t ucHasOptions;
  uint8_t aucOptions[kVapiConfOptionLen];
};
// The destruction of a conference (the conference id, as the caller gave it) or of one
// participant (its MSP channel), with the handler's work area.
struct VcoreConfDestroyBlock {
  uint32_t uiConfId;
  uint16_t usPartChnl;
  uint8_t ucCopyAtWork;     // work area: a copy turns a participant's voice off
  uint16_t usSentFor;       // work area: the participant whose 0x9313 is out
  int32_t iFirstFailure;    // work area: the first step that failed, 0 none
};
// A participant's block is its prototype channel, as a creation's: side and
// conference set, its cache a copy of the VoIP default block (released as a creation's).
struct VcoreHoldBlock {
  uint8_t ucHoldState;
  uint16_t usPartChnl;
  uint16_t usConfNum;
  uint32_t uiSrcChnl;
};
struct VcoreMuteBlock {
  uint16_t usPartChnl;
  uint16_t usConfNum;
  uint16_t usMute;
};
// Host recording and playing; the duration timer is the second word, as the engine's
// terminator reads it. The timer belongs to the block and is deleted with it; a played
// buffer's copy follows the block in the same allocation.
struct VcoreSpeechBlock {
  uint8_t aucCoding[4];     // recording: media host, the connection's coder, 0, source type;
                            // playing: media host, the coding's coder, source type, 0
  UtTimer* pstDurationTimer;
  uint32_t uiDuration;      // seconds
  uint8_t ucCoder;          // recording: the coding's coder; playing: the connection's
  uint8_t* pucBuffer;
  uint32_t uiBufferSize;
  VapiCompletionCallback pfnFrameHandler;  // recording only
};
// Conversion of host speech data; the input's copy follows the block.
struct VcoreConvertBlock {
  uint8_t aucCoding[4];     // 1, the input coding, 0, 0
  uint8_t aucReserved[8];
  uint8_t ucOutCoding;      // byte 12
  uint8_t* pucInput;
  uint32_t uiInputSize;
  uint8_t* pucOutput;
  uint32_t uiOutputSize;
};
// A boot image's copy follows the block.
struct VcoreBootBlock {
  uint32_t uiImageSize;
  uint8_t* pucImage;
};
// A memory dump read.
struct VcoreDumpBlock {
  uint8_t* pucBuffer;
  uint32_t uiBufferSize;
  uint32_t* puiBytesRead;
  uint32_t uiAreaStart;
  uint32_t uiAreaSize;
  uint32_t uiOffset;
  uint8_t* pucLastChunk;
};

// Releases what the block of a request with this handler holds of its own (the
// duration timer of host speech, the cache of a connection's or participant's
// prototype that no channel took) and clears it there; nothing for other handlers.
void vcore_release_block(VcoreReqHandler pfnHandler, void* pvBlock);
