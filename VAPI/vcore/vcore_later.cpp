// The request state handlers that this library does not have yet: loopback, echo
// canceller reset and NTE events, T.38 options and the switch to T.38 (also the
// automatic one, which the default VoIP block leaves off), tones and caller ID,
// conferences and their participants, host speech, the DSP's boot and memory dump.
// Their operations check their arguments and queue their requests as they will; each
// request completes in its first state with -68007, after releasing what its block
// holds of its own; a connection stays as it was.
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_internal.h"

namespace {

void release_speech(void* block) {
  auto* b = static_cast<VcoreSpeechBlock*>(block);
  if (b->pstDurationTimer != nullptr) UT_DeleteTimer(b->pstDurationTimer);
  b->pstDurationTimer = nullptr;
}

void release_participant(void* block) {
  auto* proto = static_cast<VcoreChannel*>(block);
  UT_Free(proto->pvParamCache);
  proto->pvParamCache = nullptr;
}

VapiStatus unsupported(VcoreChannel* chnl, const char* name, void (*release)(void*) = nullptr) {
  UT_TRACE(kVapiModVcore, 1, "Entered %s\r\n", name);
  if (chnl == nullptr) {
    UT_ErrorLog(kVapiModVcore, "Invalid ChnlId Passed to %s\r\n", name);
    return VAPI_ERR_INVALID_PARAM;
  }
  VcoreRequest* req;
  {
    VcoreSemHold queue(chnl->pstQueueLock);
    req = vcore_head(chnl);
    if (req == nullptr) {
      UT_ErrorLog(kVapiModVcore, "%s: Request list empty\r\n", name);
      return VAPI_ERR_LIB_INITIALIZED;
    }
    ++req->usState;
  }
  UT_TRACE(kVapiModVcore, 1, "%s: not supported by this library\r\n", name);
  if (release != nullptr && req->pvParams != nullptr) release(req->pvParams);
  req->pvOutData = nullptr;
  req->uiOutLen = 0;
  req->iStatus = VAPI_ERR_UNSUPP_FEATURE;
  VCORE_DoReqCompletion(chnl, req, 1);
  return VAPI_ERR_UNSUPP_FEATURE;
}

}  // namespace

void vcore_release_block(VcoreReqHandler pfnHandler, void* pvBlock) {
  if (pvBlock == nullptr) return;
  if (pfnHandler == VCORE_StartRecording || pfnHandler == VCORE_StartPlaying) release_speech(pvBlock);
  if (pfnHandler == VCORE_CreateParticipant || pfnHandler == VCORE_CreateConnection) release_participant(pvBlock);
}

VapiStatus VCORE_Loopback(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_Loopback"); }
VapiStatus VCORE_EchoCancellorReset(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_EchoCancellorReset"); }
VapiStatus VCORE_SendNte(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_SendNte"); }
VapiStatus VCORE_StartTone(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_StartTone"); }
VapiStatus VCORE_StopTone(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_StopTone"); }
VapiStatus VCORE_StartCallerId(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_StartCallerId"); }
VapiStatus VCORE_StopCallerId(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_StopCallerId"); }
VapiStatus VCORE_EnableCIDDetection(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_EnableCIDDetection"); }
VapiStatus VCORE_CreateConference(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_CreateConference"); }
VapiStatus VCORE_DestroyConference(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_DestroyConference"); }
VapiStatus VCORE_CreateParticipant(VcoreChannel* c, GtlMsg*) {
  return unsupported(c, "VCORE_CreateParticipant", release_participant);
}
VapiStatus VCORE_PutParticipantOnHold(VcoreChannel* c, GtlMsg*) {
  return unsupported(c, "VCORE_PutParticipantOnHold");
}
VapiStatus VCORE_MutePartId(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_MutePartId"); }
