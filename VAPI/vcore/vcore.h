// The request engine (VCORE_): every operation of the library that talks to the DSP is
// a request queued on a channel (a connection's own channel, or a device's supervisor
// channel). A channel runs one request at a time, in arrival order. A request's state
// handler runs its first state on the caller's thread when the channel is idle; its
// later states run when a reply, an event fed to the response path or a time-out
// arrives for the channel, on the transport's receive thread or on the timer thread.
//
// Locks of a channel, in the order they may be taken: the processing lock (held while
// a handler state runs), then the queue lock (the queue, the in-progress marks, the
// requests' states) or the send lock (the sequence index and the response timer's
// arming); the queue lock and the send lock are never held together. A completion
// semaphore is waited on with no channel lock held.
#pragma once

#include <cstdint>

#include "VAPI/common/vapi/gtl_msg.h"
#include "VAPI/common/vapi/vapi_status.h"
#include "VAPI/common/vapi/vapi_types.h"

struct DmgrDevice;
struct UtTimer;

// ---- Start and stop ----
VapiStatus VCORE_Init();                      // clears the global event callback; 0
void VCORE_Close();                           // clears it again

// ---- Channels ----
// A connection's channel made from the prototype's connection id, event callback,
// type, timeslot and parameter cache, or (MSP channel 0xFFFF, no prototype) the device's
// own supervisor channel; NULL when the device manager refuses it or the locks cannot
// be made.
VcoreChannel* VCORE_InitChannel(DmgrDevice* pstDev, uint16_t usMspChnl, VcoreChannel* pstProto);
// Releases the channel. Every request still queued is completed with -68017 (a blocking
// caller is woken with that status, a callback is called with it) once the channel is
// gone; nothing is destroyed under a waiting caller. Takes the engine lock exclusively.
void VCORE_FreeChannel(VcoreChannel* pstChnl);

// ---- Requests ----
// Queues the request on the channel and, when the channel is idle, runs its first
// state on this thread (under the channel's processing lock on an application
// thread). NULL request: launches the head of the queue. A blocking request (no
// callback) returns once it is complete: 0, or the first state's error; a blocking
// request from the library's own threads is refused with -68044. Callback mode: -68012
// while pending, 0 when it completed in its first state (no callback follows), an error.
VapiStatus VCORE_ProcessRequest(VcoreChannel* pstChnl, VcoreRequest* pstReq);
// As VCORE_ProcessRequest; *pbAccepted tells whether the engine took the request (a
// refused one stays the caller's, an accepted one in callback mode is the engine's).
VapiStatus vcore_process_request(VcoreChannel* pstChnl, VcoreRequest* pstReq, bool* pbAccepted);
// Completes the request: unlinks it, wakes its blocking caller or calls its callback
// (then frees it), and with launchNext starts the channel's next request.
void VCORE_DoReqCompletion(VcoreChannel* pstChnl, VcoreRequest* pstReq, uint8_t ucLaunchNext);

// ---- Sending ----
// Stamps the channel's sequence index into the first command, adds 4 to both lengths,
// starts the response timer and writes the message; the transport's status. A failed
// write stops the timer again: the handler completes its request with the status.
VapiStatus VCORE_SendMspCmd(VcoreChannel* pstChnl, GtlMsg* pstMsg);
// A command the DSP does not answer (type 5): written as it is, no index, no timer.
VapiStatus VCORE_SendMspCmdNoTimer(VcoreChannel* pstChnl, GtlMsg* pstMsg);

// ---- Time-out and terminator ----
// The response timer expired: the head request sees the time-out message. A time-out
// whose command was answered meanwhile (the timer was stopped or started again for a
// later command) does nothing.
void VCORE_RequestTimeout(VcoreChannel* pstChnl);
// The duration timer of a host recording or playing expired: the head request sees
// the terminator message.
void VCORE_RecPlayTerminator(VcoreChannel* pstChnl);
// Starts a duration timer whose expiry calls VCORE_RecPlayTerminator for the channel.
void VCORE_StartTerminatorTimer(VcoreChannel* pstChnl, UtTimer* pstTimer, uint32_t uiSeconds);
uint8_t VCORE_IsTimeoutMsg(const GtlMsg* pstMsg);
uint8_t VCORE_IsTerminatorMsg(const GtlMsg* pstMsg);

// ---- Reply checks ----
// 0 when the reply's first command matches (channel, class, type, function code) and,
// for a configuration reply, carries status 0; the status negated when it does not;
// -68013 for another command; -68006 for the time-out message; 0xEEEE for the
// terminator message; -1 for none.
int32_t VCORE_CheckResponse(GtlMsg* pstReply, uint16_t usMspChnl, uint8_t ucClass, uint8_t ucType,
                            uint16_t usFcode);
// Each sent command against the reply's command in the same place (only the first on
// the supervisor channel); the first non-zero check.
VapiStatus VCORE_CheckMultiCmdResponse(VcoreChannel* pstChnl, GtlMsg* pstSent, GtlMsg* pstReply);
// The record advanced to its next command, or NULL when there is none.
GtlMsg* VCORE_NextCmdInMsg(GtlMsg* pstMsg);
// Trace of a message at level 3 of the request engine, key material masked.
void VCORE_DumpMsg(const GtlMsg* pstMsg, uint8_t ucTransmit);

// ---- Replies and events (the transport's receive thread) ----
void VCORE_GTLReadCallback(uint32_t uiDevId, GtlMsg* pstMsg);   // the transport's read callback
void VCORE_ProcessResposne(uint32_t uiDevId, GtlMsg* pstMsg);   // replies and pseudo messages
void VCORE_ProcessEvent(uint32_t uiDevId, GtlMsg* pstMsg);      // indications and alerts
// Level 0 a connection (-68002 none), 1 a device and its supervisor channel (-68001
// none), 2 the global callback; NULL clears. 0.
VapiStatus VCORE_RegisterEventCallback(uint32_t uiId, uint8_t ucLevel, VapiEventCallback pfnCallback);
// Queues the automatic switch of a VoIP connection to T.38 (callback mode).
VapiStatus VCORE_LaunchT38Switchover(VcoreChannel* pstChnl, uint16_t usReason);
// Completion callback of that switch: event 13 to the connection's event callback.
void VCORE_NotifyT38Switchover(uint32_t uiConId, uint8_t ucCmdLevel, int32_t Result, void* pvRetData,
                               uint32_t uiLength, uint32_t uiReqId);

// Speech data frames of a host recording or conversion, gathered fragment by fragment.
struct VcoreFrameGather {
  uint32_t uiReceived;     // bytes of the frame received so far
  uint32_t uiSpaceLeft;    // room left in the frame buffer
  uint8_t ucFirstFragment; // 1 when the next command starts a frame
  uint8_t* pucFrame;       // NULL until a frame's first fragment arrives
};
// 0 when a frame is complete, -1 while more fragments are to come, -68003 without memory.
int32_t VCORE_HandleFrame(GtlMsg* pstMsg, VcoreFrameGather* pstGather);

// ---- Request state handlers ----
VapiStatus VCORE_PassThru(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_SwitchToT38(VcoreChannel* pstChnl, GtlMsg* pstMsg);
// Connections: creation (queued on the supervisor channel, it moves to the new
// channel), destruction (the one request a channel being destroyed, state 3, still
// accepts), enabling and disabling.
VapiStatus VCORE_CreateConnection(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_DestroyConnection(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_ChngConnState(VcoreChannel* pstChnl, GtlMsg* pstMsg);
// Connection settings: codec, packet interval, payload type, SSRC, IP/UDP header.
VapiStatus VCORE_SetCodecType(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_SetPacketInterval(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_SetPayloadType(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_SetRtpSsrcHeader(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_SetConnIPParams(VcoreChannel* pstChnl, GtlMsg* pstMsg);
// Headers of the DSP's packets: Ethernet (device or connection), the device's IP
// address, a connection's IP/UDP header from its destination and source given apart.
VapiStatus VCORE_SetEthMac(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_SetDeviceIPAddr(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_SetSrcDestConIpUdp(VcoreChannel* pstChnl, GtlMsg* pstMsg);
// The device's TDM buses.
VapiStatus VCORE_SetTDMParams(VcoreChannel* pstChnl, GtlMsg* pstMsg);
// Caller ID, tones and detection, echo canceller reset, NTE, hold and mute
// (vcore_media.cpp), loopback (vcore_loopback.cpp), conferences and participants
// (vcore_conf.cpp), T.38 (vcore_t38.cpp), host speech (vcore_speech.cpp), the DSP's
// boot and memory dump (vcore_boot.cpp).
VapiStatus VCORE_Loopback(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_EchoCancellorReset(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_SendNte(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_SetT38Options(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_StartTone(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_StopTone(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_StartCallerId(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_StopCallerId(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_EnableCIDDetection(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_CreateConference(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_DestroyConference(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_CreateParticipant(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_PutParticipantOnHold(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_MutePartId(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_StartRecording(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_StartPlaying(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_ConvertHostSpeechData(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_BootDevice(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_AssignBootMAC(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_SetDeviceForDump(VcoreChannel* pstChnl, GtlMsg* pstMsg);
VapiStatus VCORE_ReadDeviceMemory(VcoreChannel* pstChnl, GtlMsg* pstMsg);

// ---- Frame counters ----
struct UtSem;
UtSem* vcore_counters_init();                 // all five 0; the new lock, NULL without memory
void vcore_counters_close();
void vcore_count_received(bool bValid);       // api_frames_received or api_error_frames_received
void vcore_count_sent();                      // api_frames_sent
void vcore_count_queued();                    // vapi_frames_queued + 1
void vcore_count_completed();                 // vapi_frames_queued - 1, vapi_frames_completed + 1
void vcore_print_counters();                  // the five lines of VAPI_PrintFrameCounters

// Frees a message record and its payload (the handlers' own messages).
void vcore_free_msg(GtlMsg* pstMsg);
