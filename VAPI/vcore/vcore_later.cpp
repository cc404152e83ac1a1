// The request state handlers that this library does not have yet: T.38 options and the
// switch to T.38 (also the automatic one, which the default VoIP block leaves off), host
// speech, the DSP's boot and memory dump.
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

VapiStatus VCORE_SetT38Options(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_SetT38Options"); }
VapiStatus VCORE_SwitchToT38(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_SwitchToT38"); }
VapiStatus VCORE_StartRecording(VcoreChannel* c, GtlMsg*) {
  return unsupported(c, "VCORE_StartRecording", release_speech);
}
VapiStatus VCORE_StartPlaying(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_StartPlaying", release_speech); }
VapiStatus VCORE_ConvertHostSpeechData(VcoreChannel* c, GtlMsg*) {
  return unsupported(c, "VCORE_ConvertHostSpeechData");
}
VapiStatus VCORE_BootDevice(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_BootDevice"); }
VapiStatus VCORE_AssignBootMAC(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_AssignBootMAC"); }
VapiStatus VCORE_SetDeviceForDump(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_SetDeviceForDump"); }
VapiStatus VCORE_ReadDeviceMemory(VcoreChannel* c, GtlMsg*) { return unsupported(c, "VCORE_ReadDeviceMemory"); }
