// The request state handlers of an existing connection's life: its destruction, and its
// enabling and disabling.
//
// Destruction needs the supervisor channel for the DSP's command while the
// connection's own queue stays blocked: the request stays at the head of the
// connection's queue and a copy of it runs on the supervisor channel. The copy takes
// the request's place for its caller when it removes it from the connection's queue;
// until then it completes to no one, so that a device closed meanwhile wakes each
// caller once.
#include "VAPI/common/vapi/mspcmds/msp_device_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_media_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

const VcoreHandlerTexts kDestroyTexts = {
    "Entered VCORE_DestroyConnection\r\n",
    "Invalid ChnlId Passed to VCORE_DestroyConnection\r\n",
    "VCORE_DestroyConnection: Request list empty\r\n",
    "VCORE_DestroyConnection: Conn %u Req state = %d\r\n",
    false,
    "VCORE_DestroyConnection Completing req (state=%d status=%d conn=%u)\r\n",
    nullptr,
    1,
};

const VcoreHandlerTexts kStateTexts = {
    "Entered VCORE_ChngConnState\r\n",
    "Invalid ChnlId Passed to VCORE_ChngConnState\r\n",
    "VCORE_ChngConnState: Request list empty\r\n",
    "VCORE_ChngConnState: Conn %u Req state = %d\r\n",
    false,
    "VCORE_ChngConnState Completing req (state=%d status=%d conn=%u)\r\n",
    nullptr,
    1,
};

// The voice operation record of a VoIP or FoIP connection's block: both blocks begin
// with it.
VapiVopena* vopena_of(VcoreChannel* chnl) {
  if (chnl->usConnType == kConnTypeVoip) return &static_cast<VapiVoipParams*>(chnl->pvParamCache)->stVopena;
  return &static_cast<VapiFoipParams*>(chnl->pvParamCache)->stVopena;
}
VapiVceParams* vceopt_of(VcoreChannel* chnl) {
  if (chnl->usConnType == kConnTypeVoip) return &static_cast<VapiVoipParams*>(chnl->pvParamCache)->pstVceParams;
  return &static_cast<VapiFoipParams*>(chnl->pvParamCache)->pstVceParams;
}
bool voice_or_fax(const VcoreChannel* chnl) {
  return (chnl->usConnType == kConnTypeVoip || chnl->usConnType == kConnTypeFoip) && chnl->pvParamCache != nullptr;
}

// What a copy holds before it takes its caller over: no one is waiting for it.
void copy_completes_to_no_one(uint32_t, uint8_t, int32_t, void*, uint32_t, uint32_t) {}

// Completion of a destruction: the request it runs for is the queued one on the
// connection's channel (states 1 and 2) or the copy on the supervisor channel.
VapiStatus destroy_done(VcoreChannel* chnl, VcoreRequest* req, VcoreChannel* conn, VapiStatus status) {
  auto* block = static_cast<VcoreDestroyBlock*>(req->pvParams);
  if (status == SUCCESS) {
    vcore_retire_channel(conn);  // its id and its DSP channel number are free now
  } else if (block != nullptr) {
    VcoreSemHold queue(conn->pstQueueLock);
    conn->ucState = block->ucPrevState;  // usable, and destroyable, again
  }
  const bool blocking_copy = chnl != conn && req->pfnCallback == nullptr;
  if (blocking_copy && block != nullptr && block->pstQueued != nullptr) block->pstQueued->iStatus = status;
  vcore_frame_complete(chnl, req, status, kDestroyTexts);
  if (blocking_copy) {  // its caller frees the queued request it waits for
    UT_Free(req->pvParams);
    UT_Free(req);
  }
  return status;
}

// State 2's supervisor step: the copy, queued on the supervisor channel.
VapiStatus queue_copy(VcoreChannel* conn, VcoreRequest* req) {
  auto* copy = static_cast<VcoreRequest*>(UT_Calloc(1, sizeof(VcoreRequest)));
  auto* block = static_cast<VcoreDestroyBlock*>(UT_Calloc(1, sizeof(VcoreDestroyBlock)));
  if (copy == nullptr || block == nullptr) {
    UT_Free(copy);
    UT_Free(block);
    return destroy_done(conn, req, conn, VAPI_ERR_NOMEM);
  }
  block->ucPrevState = static_cast<VcoreDestroyBlock*>(req->pvParams)->ucPrevState;
  block->pstConn = conn;
  copy->uiId = req->uiId;
  copy->usState = req->usState;
  copy->pvParams = block;
  copy->pfnCallback = copy_completes_to_no_one;
  copy->uiReqId = req->uiReqId;
  copy->pfnReqHdlr = req->pfnReqHdlr;
  copy->ucCmdLevel = req->ucCmdLevel;
  VcoreChannel* supv = DMGR_GetChnl(conn->pstDev->uiDevId, kMspSupervisorChannel);
  bool accepted = false;
  VapiStatus rc = vcore_queue_carried(supv, copy, &accepted);
  if (accepted) return SUCCESS;  // the request may be gone already
  UT_Free(block);
  UT_Free(copy);
  return destroy_done(conn, req, conn, rc);
}

// State 3, the copy on the supervisor channel: it takes the queued request's place
// and has the DSP destroy the channel.
VapiStatus destroy_on_supervisor(VcoreChannel* supv, VcoreRequest* copy, VcoreChannel* conn) {
  VcoreRequest* queued;
  {
    VcoreSemHold queue(conn->pstQueueLock);
    queued = vcore_head(conn);
    if (queued != nullptr && queued->pfnReqHdlr == VCORE_DestroyConnection)
      UT_RemoveNode(conn->pstReqList, queued);
    else
      queued = nullptr;
  }
  if (queued != nullptr) {
    copy->pfnCallback = queued->pfnCallback;
    copy->CompSem = queued->CompSem;
    if (queued->pfnCallback != nullptr) {
      UT_Free(queued->pvParams);
      UT_Free(queued);
    } else {
      static_cast<VcoreDestroyBlock*>(copy->pvParams)->pstQueued = queued;  // its caller reads its status
    }
  }
  // The DSP may have given the number to another channel since: nothing to destroy.
  if (conn->ucNoDspChnl) return destroy_done(supv, copy, conn, SUCCESS);
  if (conn->ucPartSide < 2)  // a participant goes as its conference's member
    VCORE_ConfDestroyPartCmd(supv, conn->usMspChnl, conn->pstConf != nullptr ? conn->pstConf->usMspConfId : 0xFFFF);
  else
    VCORE_DestroyChannel(supv, conn->usMspChnl);
  if (vcore_awaits_reply(supv)) return SUCCESS;
  UT_ErrorLog(kVapiModVcore, "VCORE_DestroyConnection: 0x0011 for Chnl %u not sent\r\n", conn->usMspChnl);
  return destroy_done(supv, copy, conn, GTL_ERR_ITF_FAILED);
}

}  // namespace

VapiStatus VCORE_DestroyConnection(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kDestroyTexts, &status);
  if (req == nullptr) return status;
  uint16_t state = req->usState;
  auto* block = static_cast<VcoreDestroyBlock*>(req->pvParams);
  if (block == nullptr) {
    vcore_frame_complete(pstChnl, req, VAPI_ERR_INVALID_PARAM, kDestroyTexts);
    return VAPI_ERR_INVALID_PARAM;
  }
  if (state != 1 && state != 3 && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  switch (state) {
    case 1:
      if (voice_or_fax(pstChnl) && vopena_of(pstChnl)->uVoiceOperation != 0) {
        vopena_of(pstChnl)->uVoiceOperation = 0;
        status = VCORE_VoipVopena(pstChnl, vopena_of(pstChnl));
        return status == SUCCESS ? SUCCESS : destroy_done(pstChnl, req, pstChnl, status);
      }
      vcore_set_state(pstChnl, req, 2);
      return queue_copy(pstChnl, req);
    case 2:
      status = VCORE_CheckResponse(pstMsg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, kMspFcVopena);
      if (status != SUCCESS) return destroy_done(pstChnl, req, pstChnl, status);
      return queue_copy(pstChnl, req);
    case 3:
      return destroy_on_supervisor(pstChnl, req, block->pstConn);
    case 4:
      status = VCORE_CheckResponse(pstMsg, kMspSupervisorChannel, kMspClassSupervisor, kMspTypeConfigReply,
                                   block->pstConn->ucPartSide < 2 ? kMspFcPartDestroy : kMspFcDestroyChannel);
      return destroy_done(pstChnl, req, block->pstConn, status);
    default:
      return SUCCESS;
  }
}

namespace {

// State 1's checks; 0 when the change may go on.
VapiStatus state_change_allowed(VcoreChannel* chnl, uint8_t target) {
  if (!voice_or_fax(chnl)) return VAPI_ERR_UNSUPP_FEATURE;
  const bool voip = chnl->usConnType == kConnTypeVoip;
  if (target != kConnTargetEnable || (voip && chnl->ucPartSide == 0)) return SUCCESS;
  switch (chnl->pstDev->ucIpServiceMode) {
    case 1:
      if (chnl->ucIpHdrSet == 1) return SUCCESS;
      UT_ErrorLog(kVapiModVcore, voip ? "VCORE_ChngConnState: IP Header is not set for RTP packets\r\n"
                                      : "VCORE_ChngConnState: IP Header is not set for FoIP channel\r\n");
      return VAPI_ERR_IPHDR_NOT_SET;
    case 0:
      UT_ErrorLog(kVapiModVcore, "VCORE_ChngConnState: IP or ALT Mode not defined\r\n");
      return VAPI_ERR_IPHDR_NOT_SET;
    default:
      return SUCCESS;
  }
}

// VCEOPT with the disable flag of the target.
VapiStatus send_disable_flag(VcoreChannel* chnl, uint8_t target) {
  bool disable = target == kConnTargetDisable || (chnl->usConnType == kConnTypeVoip && chnl->ucPartSide == 0);
  VapiVceParams* vce = vceopt_of(chnl);
  vce->f[4] = disable ? 1 : 0;
  return VCORE_VoipVceopt(chnl, vce);
}

// State 3: voice operation on when it is still off. Sets *sent when VOPENA left.
VapiStatus voice_on(VcoreChannel* chnl, uint8_t target, bool* sent) {
  *sent = false;
  VapiVopena* v = vopena_of(chnl);
  if (v->uVoiceOperation != 0) return SUCCESS;
  if (chnl->usConnType == kConnTypeVoip) {
    v->uVoiceOperation = chnl->ucPartSide == 0 && target == kConnTargetEnable ? 10 : 1;
  } else {
    if (target == kConnTargetDisable) return SUCCESS;
    v->uVoiceOperation = 2;
  }
  VapiStatus status = VCORE_VoipVopena(chnl, v);
  *sent = status == SUCCESS;
  return status;
}

}  // namespace

VapiStatus VCORE_ChngConnState(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kStateTexts, &status);
  if (req == nullptr) return status;
  uint16_t state = req->usState;
  auto* block = static_cast<VcoreStateBlock*>(req->pvParams);
  if (state != 1 && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  switch (state) {
    case 1:
      status = block == nullptr ? VAPI_ERR_INVALID_PARAM : state_change_allowed(pstChnl, block->ucTarget);
      if (status == SUCCESS) {
        vcore_set_state(pstChnl, req, 2);
        status = send_disable_flag(pstChnl, block->ucTarget);
        if (status == SUCCESS) return SUCCESS;
      }
      break;
    case 3: {
      status = VCORE_CheckResponse(pstMsg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, kMspFcVceopt);
      bool sent = false;
      if (status == SUCCESS) status = voice_on(pstChnl, block->ucTarget, &sent);
      if (sent) return SUCCESS;
      break;
    }
    case 4:
      status = VCORE_CheckResponse(pstMsg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, kMspFcVopena);
      break;
    default:
      return SUCCESS;
  }
  vcore_frame_complete(pstChnl, req, status, kStateTexts);
  return status;
}
