// The DSP voice library's programming interface: the VAPI_ operations the application
// calls, the hooks it supplies, and the event records its event callbacks receive.
//
// Every operation first checks that the library is initialised (else it prints its
// name and ": VAPI library not initialized." and returns -68015). An operation given no
// request block, or one without callback, blocks until the DSP has answered or the
// request timed out; with a callback it returns -68012 (the callback follows), 0 (done
// at once, no callback) or an error (no callback). Operations may be called from any
// application thread, never from a hook: hooks run on the library's own threads, where
// a blocking call is refused with -68044.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VAPI/common/vapi/gtl_msg.h"
#include "VAPI/common/vapi/vapi_params.h"
#include "VAPI/common/vapi/vapi_status.h"
#include "VAPI/common/vapi/vapi_types.h"

struct UtSem;

constexpr const char* kVapiVersionText = "VAPI Library Release 2.3.2, API Version 3.1";

// ---- Library and devices ----
VapiStatus VAPI_Init();                                              // 0, -68011 initialised already, a layer's status
VapiStatus VAPI_Close();                                             // closes every device; GTL_Shutdown's status
const char* VAPI_GetVersionString();                                 // kVapiVersionText
UtSem* VAPI_InitFrameCounters();                                     // counters 0; their new lock
void VAPI_PrintFrameCounters();                                      // the five counters on standard output
VapiStatus VAPI_SetDebugLevel(uint8_t ucModule, uint8_t ucLevel);    // every module's trace level; 0
VapiStatus VAPI_OpenDevice(uint32_t uiDevId, VapiEventCallback pfnEventCallback);  // 0, -68042 open already
VapiStatus VAPI_CloseDevice(uint32_t uiDevId, uint8_t ucMode);       // mode 0 only
// Sends the caller's message (one or more MSP commands) on a connection (level 0), a
// device (1) or a conference's device (2). The library works on a copy of exactly the
// message's byte length. A blocking call that succeeds copies the DSP's reply into the
// output buffer when *puiOutLen (its room) holds it, and sets *puiOutLen to its length.
VapiStatus VAPI_PassThru(uint32_t uiID, uint8_t ucLevel, GtlMsg* pstMsg, SRequest* pstRequest, void* pvOutBuff,
                         uint32_t* puiOutLen);
// Level 0 connection, 1 device, 2 the library's global callback; NULL clears.
VapiStatus VAPI_RegisterEventCallback(uint32_t uiID, uint8_t ucLevel, VapiEventCallback pfnEventCallback);

// ---- Connections ----
// A connection of type 2 (VoIP) or 7 (FoIP) with its own id on the device; its
// parameters start as the library's defaults for its type, with the companding law
// ucAU_Law (0 or 1). Other operations do not find it before its creation completed; a
// creation that fails leaves no connection behind.
VapiStatus VAPI_CreateConnection(uint32_t uiDevId, uint32_t uiConId, uint16_t usConnType, uint16_t usTimeSlot,
                                 uint8_t ucAU_Law, SRequest* pstRequest, VapiEventCallback pfnEventCallback);
VapiStatus VAPI_DestroyConnection(uint32_t uiConId, SRequest* pstRequest);   // voice off, the DSP's channel gone
VapiStatus VAPI_EnableConnection(uint32_t uiConId, SRequest* pstRequest);    // needs its IP header in IP mode
VapiStatus VAPI_DisableConnection(uint32_t uiConId, SRequest* pstRequest);
VapiStatus VAPI_Loopback(uint32_t uiConId1, uint32_t uiConId2, uint8_t ucLoopbackType, SRequest* pstRequest);

// ---- Connection settings ----
// The IP parameters of a connection's IP/UDP header; addresses and ports in network
// order, as they go into the header.
struct VapiConnIpParams {
  uint32_t uiDestIpAddr;
  uint16_t usDestUdpPort;
  uint32_t uiSrcIpAddr;
  uint16_t usSrcUdpPort;
};
VapiStatus VAPI_SetCodecType(uint32_t uiConId, uint8_t ucCodec, SRequest* pstRequest);          // codec index 0 to 31
VapiStatus VAPI_SetPacketInterval(uint32_t uiConId, uint8_t ucInterval, SRequest* pstRequest);  // milliseconds
VapiStatus VAPI_SetPayloadType(uint32_t uiConId, uint8_t ucCodec, uint8_t ucPayloadType, uint8_t eDir,
                               SRequest* pstRequest);                       // eDir 0, 1, or 2 for both
VapiStatus VAPI_SetRtpSsrcHeader(uint32_t uiConId, uint32_t uiSsrc, SRequest* pstRequest);
VapiStatus VAPI_EchoCancellorReset(uint32_t uiConId, SRequest* pstRequest);
VapiStatus VAPI_SendNteEvent(uint32_t uiConId, uint32_t uiEvent, uint16_t usSecond, uint16_t usThird,
                             uint32_t uiFourth, uint16_t usFifth, SRequest* pstRequest);
VapiStatus VAPI_SetConnIpParams(uint32_t uiConId, const VapiConnIpParams* pstIpParams, SRequest* pstRequest);
// The header's destination and its source port given apart: the call that completes
// the three sends the header. Address and ports in network order.
VapiStatus VAPI_SetConnDestIpUdp(uint32_t uiConId, uint32_t uiDestIpAddr, uint16_t usDestUdpPort,
                                 SRequest* pstRequest);
VapiStatus VAPI_SetConnSrcUdp(uint32_t uiConId, uint16_t usSrcUdpPort, uint32_t uiNotRead, SRequest* pstRequest);
// T.38 option records are 20 bytes.
VapiStatus VAPI_ConfigureT38Options(uint32_t uiConId, const uint8_t* pucOptions, SRequest* pstRequest);
VapiStatus VAPI_SwitchToT38(uint32_t uiConId, const uint8_t* pucOptions, SRequest* pstRequest);

// ---- Tones and caller ID ----
VapiStatus VAPI_StartTone(uint32_t uiConId, uint8_t ucDirection, uint8_t ucToneId, uint8_t ucCountry,
                          SRequest* pstRequest);
VapiStatus VAPI_StopTone(uint32_t uiConId, uint16_t usValue, SRequest* pstRequest);
VapiStatus VAPI_StartCallerId(uint32_t uiConId, const char* pcMessage, uint8_t ucKind, uint8_t ucCountry,
                              SRequest* pstRequest);
VapiStatus VAPI_StopCallerId(uint32_t uiConId, SRequest* pstRequest);
VapiStatus VAPI_EnableCIDDetection(uint32_t uiConId, uint8_t ucCountry, uint8_t ucMode, SRequest* pstRequest);

// ---- Conferences and participants ----
// The option record of a conference is 24 bytes.
VapiStatus VAPI_CreateConference(uint32_t uiDevId, uint32_t uiConfId, const uint32_t* puiParams, uint8_t ucOptions,
                                 const uint8_t* pucOptionRecord, SRequest* pstRequest);
VapiStatus VAPI_DestroyConference(uint32_t uiConfId, SRequest* pstRequest);
VapiStatus VAPI_CreateTdmSideParticipant(uint32_t uiConfId, uint32_t uiPartId, uint16_t usTimeSlot, uint8_t ucAU_Law,
                                         SRequest* pstRequest, VapiEventCallback pfnEventCallback);
VapiStatus VAPI_CreateIpSideParticipant(uint32_t uiConfId, uint32_t uiPartId, SRequest* pstRequest,
                                        VapiEventCallback pfnEventCallback);
VapiStatus APPITF_CreateParticipant(uint32_t uiConfId, uint32_t uiPartId, uint16_t usTimeSlot, uint8_t ucAU_Law,
                                    uint8_t ucSide, SRequest* pstRequest, VapiEventCallback pfnEventCallback);
VapiStatus VAPI_DestroyParticipant(uint32_t uiPartId, SRequest* pstRequest);
VapiStatus VAPI_EnableParticipant(uint32_t uiPartId, SRequest* pstRequest);
VapiStatus VAPI_DisableParticipant(uint32_t uiPartId, SRequest* pstRequest);
VapiStatus VAPI_PutParticipantOnHold(uint32_t uiPartId, uint8_t ucHoldState, uint32_t uiSrcPartId,
                                     SRequest* pstRequest);
VapiStatus VAPI_MuteParticipant(uint32_t uiPartId, uint8_t ucMute, SRequest* pstRequest);

// ---- Host speech ----
// The frame handler gets each recorded frame in the form of a completion callback.
VapiStatus VAPI_StartRecording(uint32_t uiConId, uint8_t ucMediaHost, uint8_t ucCoding, uint8_t ucSourceType,
                               uint32_t uiDuration, uint8_t* pucBuffer, uint32_t uiBufferSize,
                               VapiCompletionCallback pfnFrameHandler, SRequest* pstRequest);
VapiStatus VAPI_StopRecording(uint32_t uiConId);
VapiStatus VAPI_StartPlaying(uint32_t uiConId, uint8_t ucMediaHost, uint8_t ucCoding, uint8_t ucSourceType,
                             uint32_t uiDuration, const uint8_t* pucBuffer, uint32_t uiBufferSize,
                             SRequest* pstRequest);
VapiStatus VAPI_StopPlaying(uint32_t uiConId);
VapiStatus VAPI_ConvertHostSpeechData(uint32_t uiConId, const uint8_t* pucInput, uint32_t uiInputSize,
                                      uint8_t ucInCoding, uint8_t* pucOutput, uint32_t uiOutputSize,
                                      uint8_t ucOutCoding, SRequest* pstRequest);

// ---- Device ----
// The device's IP address record (48 bytes): a single address (mode 0, the first of the
// list) or a list (mode 1) of up to ten, each in network order, and the two parameters
// of the device's IP service.
struct VapiDeviceIpAddr {
  uint8_t ucNumOfSrcIpAddrs;
  uint8_t ucMode;
  uint8_t aucReserved[2];
  uint32_t auiIpAddrs[10];
  uint8_t ucParamA;
  uint8_t ucParamB;
  uint8_t aucReserved2[2];
};
static_assert(sizeof(VapiDeviceIpAddr) == 48, "device IP address record layout");
VapiStatus VAPI_SetTDMParams(uint32_t uiDevId, const VapiTdmParams* pstTdm, SRequest* pstRequest);
// Level 1: the device's Ethernet header; level 0: a connection's.
VapiStatus VAPI_SetEthMac(uint32_t uiId, uint8_t ucLevel, const uint8_t* pucSrcMac, const uint8_t* pucDestMac,
                          SRequest* pstRequest);
VapiStatus VAPI_SetDeviceIPAddr(uint32_t uiDevId, const VapiDeviceIpAddr* pstIpAddr, SRequest* pstRequest);
VapiStatus VAPI_BootDevice(uint32_t uiDevId, const uint8_t* pucImage, uint32_t uiImageSize, SRequest* pstRequest);
VapiStatus VAPI_AssignBootMAC(uint32_t uiDevId, SRequest* pstRequest);
// Blocking only.
VapiStatus VAPI_GetCoreDump(uint32_t uiDevId, uint8_t ucMemIndex, uint8_t* pucBuffer, uint32_t uiBufferSize,
                            uint32_t* puiBytesRead, uint32_t uiOffset, uint8_t* pucLastChunk);

// ---- The application's hooks ----
// The application fills them at start-up. The library calls them on its receive thread
// (the response hook also on its timer thread, for the time-out and terminator
// messages, which have no payload); the message lives only during the call. A hook
// must return soon and must not make blocking library calls.
using UsrResponseHookFn = void (*)(uint32_t uiDevId, GtlMsg* pstMsg);
using UsrPlayAckHookFn = void (*)(uint32_t uiConId);
using UsrSpeechFrameHookFn = void (*)(uint32_t uiConId, GtlMsg* pstMsg);
using UsrLinkStatusHookFn = void (*)(uint8_t ucUp);
void USR_SetResponseHook(UsrResponseHookFn pfn);        // every reply and pseudo message
void USR_SetPlayAckHook(UsrPlayAckHookFn pfn);          // each acknowledged speech-data command
void USR_SetSpeechFrameHook(UsrSpeechFrameHookFn pfn);  // each speech-data event of a recording
void USR_SetLinkStatusHook(UsrLinkStatusHookFn pfn);    // the DSP's Ethernet link status (1 up)

// What the library calls: each runs the application's hook when one is set.
void USR_ResponseHook(uint32_t uiDevId, GtlMsg* pstMsg);
void USR_PlayAckHook(uint32_t uiConId);
void USR_SpeechFrameHook(uint32_t uiConId, GtlMsg* pstMsg);
void USR_LinkStatusHook(uint8_t ucUp);

// ---- Events ----
// An event callback gets the event code and a data block of kVapiEventDataSize bytes
// that lives only during the call. Parameter n is the 16-bit word at byte 8 + 2n of the
// event's command; a word the event does not carry reads 0.
constexpr size_t kVapiEventDataSize = 272;
constexpr unsigned kVapiEventMaxParams = 128;

enum VapiEventCode : uint32_t {
  eVAPI_EVT_DEVICE_9305 = 0,   // VapiEvtDeviceValue
  eVAPI_EVT_TONE_DETECTED = 1, // VapiEvtTone, 0x800D
  eVAPI_EVT_8010 = 2,          // VapiEvtConnWord
  eVAPI_EVT_800F = 3,          // VapiEvtConnValue, parameter 0
  eVAPI_EVT_800E = 4,          // VapiEvtConnValue
  eVAPI_EVT_8027 = 5,          // VapiEvtConnValue
  eVAPI_EVT_801F = 6,          // VapiEvtConn
  eVAPI_EVT_8020 = 7,          // VapiEvt8020
  eVAPI_EVT_CID_SENT = 8,      // VapiEvtConnWord, 0x803D
  eVAPI_EVT_8017_A = 9,        // VapiEvtConnWord, 0x8017 with 0x40, 0x44, 0x45
  eVAPI_EVT_8017_B = 10,       // VapiEvtConnWord, 0x8017 with 0x46, 0x47, 0x48
  eVAPI_EVT_CID_DETECTED = 11, // VapiEvtCidDetected, 0x80AD
  eVAPI_EVT_REMOTE_DETECT = 12,  // VapiEvtRemoteDetect, 0x805C
  eVAPI_EVT_T38_SWITCHED = 13,   // VapiEvtT38Switch
  eVAPI_EVT_FC0 = 14,          // VapiEvtFc0, function code 0
  eVAPI_EVT_GENERIC = 15,      // VapiEvtGeneric, every other event
};

struct VapiEvtDeviceValue {    // 0
  uint32_t uiDevId;
  uint32_t uiValue;            // parameter 0 + parameter 1 x 65536
};
struct VapiEvtTone {           // 1
  uint32_t uiConId;
  uint16_t usParam0;
  uint16_t usParam3;
  uint32_t uiValue;            // parameter 1 + parameter 2 x 65536
};
struct VapiEvtConnWord {       // 2, 8, 9, 10
  uint32_t uiConId;
  uint16_t usParam0;
};
struct VapiEvtConnValue {      // 3 (parameter 0), 4 and 5 (parameter 0 + parameter 1 x 65536)
  uint32_t uiConId;
  uint32_t uiValue;
};
struct VapiEvtConn {           // 6
  uint32_t uiConId;
};
struct VapiEvt8020 {           // 7
  uint32_t uiConId;
  uint32_t uiValue1;           // parameter 0 x 65536 + parameter 1
  uint16_t usParam2;
  uint16_t usNotSet;
  uint32_t uiValue2;           // parameter 4 x 65536 + parameter 5
  uint16_t usParam3;
};
struct VapiEvtCidDetected {    // 11
  uint32_t uiConId;
  uint16_t usParam0;
  uint8_t ucParam1High;
  const uint8_t* pucMessage;   // byte 10 of the event's command on; NULL when it has none
};
struct VapiEvtRemoteDetect {   // 12
  uint32_t uiConId;
  uint8_t ucParam0High;
  uint8_t ucParam0Low;
  uint16_t usParam1;
};
struct VapiEvtT38Switch {      // 13
  uint32_t uiConId;
  int32_t iStatus;
  uint8_t ucReason;
};
struct VapiEvtFc0 {            // 14
  uint8_t ucDevice;            // 1 for the device, 0 for a channel
  uint32_t uiId;               // the device id, or the channel number from the event
  uint16_t usParam0;
  uint8_t ucByte10;
  uint16_t usParam3;
  uint32_t uiValue;            // parameter 8 + parameter 9 x 65536
};
struct VapiEvtGeneric {        // 15
  uint8_t ucSupervisor;        // 1 on the supervisor channel
  uint32_t uiId;               // the device id there, else the connection id
  uint8_t ucIndex;
  uint8_t ucClass;
  uint8_t ucType;
  uint16_t usFcode;
  uint16_t usParams;           // words from byte 6 of the command, at most 128
  uint16_t ausParams[kVapiEventMaxParams];
};
static_assert(sizeof(VapiEvtGeneric) <= kVapiEventDataSize, "event data block");

// Reasons of an automatic switch to T.38, as event 13 reports them.
constexpr uint8_t eLOCAL_CNG = 0x01;
constexpr uint8_t eREM_CNG = 0x02;
constexpr uint8_t eLOCAL_ANS = 0x04;
constexpr uint8_t eREM_ANS = 0x08;
constexpr uint8_t eLOCAL_V21 = 0x10;
constexpr uint8_t eREM_UDPTL = 0x20;

// ---- Lower layer: the device close shared by VAPI_CloseDevice and VAPI_Close ----
struct DmgrDevice;
VapiStatus APPITF_CloseDevice(DmgrDevice* pstDev, uint8_t ucMode);
