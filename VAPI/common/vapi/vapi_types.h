// Records the library's layers share: the caller's request block and callbacks, the
// request and channel records of the request engine, and the conference record that
// the device manager keeps. The engine's operations on them are declared with the
// engine; the device manager allocates channels and conferences zeroed and sets their
// first field only.
#pragma once

#include <cstdint>

#include "VAPI/common/vapi/gtl_msg.h"
#include "VAPI/common/vapi/vapi_status.h"

struct DmgrDevice;
struct UtList;
struct UtSem;
struct UtTimer;
struct VcoreChannel;

// Event callback of a connection, a device or the library: (event code, data block).
using VapiEventCallback = void (*)(uint32_t uiEvent, void* pvData);
// Completion callback of a request made in callback mode.
using VapiCompletionCallback = void (*)(uint32_t uiConId, uint8_t ucCmdLevel, int32_t Result,
                                        void* pvRetData, uint32_t uiDataLen, uint32_t uiReqId);
// A request's state handler: pstMsg is NULL on the first entry, else what arrived.
using VcoreReqHandler = int32_t (*)(VcoreChannel* pstChnl, GtlMsg* pstMsg);

// The caller's asynchronous request block; no block, or no callback: a blocking call.
struct SRequest {
  uint32_t uiReqId;
  VapiCompletionCallback pfnReqCompletionCallback;
};

// Command levels of a request.
constexpr uint8_t kCmdLevelConn = 0;
constexpr uint8_t kCmdLevelDevice = 1;
constexpr uint8_t kCmdLevelConf = 2;

// One operation call. The first word is the node word of the channel's queue.
struct VcoreRequest {
  VcoreRequest* pstNext;
  uint32_t uiId;                     // connection, device or conference id
  uint16_t usState;                  // 0 queued; each handler entry adds 1
  GtlMsg* pstMsg;                    // the handler's own message, freed at completion
  void* pvParams;                    // the operation's parameter block
  void* pvOutData;                   // reply data for the caller, or NULL
  uint32_t uiOutLen;
  VapiStatus iStatus;
  UtSem* CompSem;                    // completion of a blocking request
  VapiCompletionCallback pfnCallback;
  uint32_t uiReqId;
  VcoreReqHandler pfnReqHdlr;
  uint8_t ucInProgress;
  uint8_t ucCmdLevel;
  uint8_t ucSyncLaunch;              // launched on its caller's thread
};

// Connection types.
constexpr uint16_t kConnTypeVoip = 2;
constexpr uint16_t kConnTypeFoip = 7;

struct VcoreConference;

// One connection or conference participant, or a device's supervisor channel. The
// first field is the connection id (the device id for a supervisor channel).
struct VcoreChannel {
  uint32_t uiConnId;
  DmgrDevice* pstDev;
  VapiEventCallback pfnEventCallback;
  uint16_t usConnType;               // 2 VoIP, 7 FoIP
  uint8_t ucState;                   // 0 created; 3 being destroyed
  uint16_t usMspChnl;                // 0xFFFF for a supervisor channel
  uint16_t usTimeSlot;
  void* pvParamCache;                // the connection's VoIP or FoIP block
  UtList* pstReqList;                // requests in arrival order; head in progress
  UtSem* pstSendLock;                // guards the sequence index
  UtSem* pstQueueLock;               // guards the queue and the requests' states
  UtTimer* pstRespTimer;
  uint8_t ucSeqIndex;                // index of the command now outstanding, never 0
  uint32_t uiDestIpAddr;             // network order
  uint16_t usDestUdpPort;
  uint16_t usSrcUdpPort;
  uint8_t ucIpHdrSet;
  uint8_t ucPartSide;                // 2 no participant; 0 TDM side, 1 IP side
  VcoreConference* pstConf;
  uint8_t ucSpeechMode;              // 0 none, 1 host recording, 2 host playing
  uint32_t uiRecStops;
  uint32_t uiPlayStops;
  uint32_t uiRecStarts;
  uint32_t uiPlayStarts;
  UtSem* pstSpeechSem;
  UtSem* pstProcLock;                // held while a handler state runs for a message
  uintptr_t uiTimerToken;            // names the channel to its timer callbacks
  uint8_t ucTimerArmed;              // the response timer runs for the outstanding command
  uint8_t ucCreating;                // 1 while its creation runs: the other operations do not see it
  uint8_t ucNoDspChnl;               // 1: the DSP's channel is gone (a switch to T.38 failed
                                     // after destroying it); its destruction sends nothing
};

constexpr unsigned kConfParticipants = 128;

// A conference on a device. The first field is the conference id.
struct VcoreConference {
  uint32_t uiConfId;
  uint16_t usMspConfId;
  DmgrDevice* pstDev;
  VcoreChannel* apstParticipants[kConfParticipants];  // by MSP channel number
  void* pstConfParams;               // the 0x9310 record
  uint8_t ucOptionsFlag;
  void* pstConf9316;                 // the 0x9316 record; its first byte set: send it
};
