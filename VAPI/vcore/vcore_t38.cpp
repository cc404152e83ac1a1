// The request state handlers of fax: the switch of a VoIP connection to T.38 and its
// fax options.
//
// The switch replaces the connection's VoIP channel on the DSP with a FoIP channel on
// the same timeslot and keeps the connection id. The DSP's destroy and create are
// supervisor commands: a copy of the request runs them on the device's supervisor
// channel while the request itself holds the head of the connection's queue, so that
// nothing else of the connection runs meanwhile. Unlike the other handlers this one
// sets its next state itself after each command it sends; its states start at 0.
#include <cstring>

#include "VAPI/common/vapi/mspcmds/msp_device_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

const VcoreHandlerTexts kSwitchTexts = {
    "Entered VCORE_SwitchToT38\r\n",
    "Exiting..Invalid Chnl Pointer passed\r\n",
    "VCORE_SwitchToT38: Request list empty\r\n",
    "VCORE_SwitchToT38: Req state = %d, Conn = %d\r\n",
    true,
    "VCORE_SwitchToT38: Completing Req (State = %d) Status = %d Conn %d\r\n",
    "VCORE_SwitchToT38: Exiting with status %d\r\n",
    1,
};
const VcoreHandlerTexts kOptionTexts = {
    "Entered VCORE_SetT38Options\r\n",
    "Exiting..Invalid Chnl Pointer passed\r\n",
    "VCORE_SetT38Options: Request list empty\r\n",
    "VCORE_SetT38Options: Req state = %d, Conn = %d\r\n",
    true,
    "VCORE_SetT38Options: Completing Req (State = %d) Status = %d Conn %d\r\n",
    "VCORE_SetT38Options: Exiting with status %d\r\n",
    1,
};

// The copy on the supervisor channel: the connection and the request it works for.
struct SwitchCopy {
  VcoreChannel* pstConn;
  VcoreRequest* pstSwitch;
};

// What the copy holds before it is freed: no one waits for it.
void copy_completes_to_no_one(uint32_t, uint8_t, int32_t, void*, uint32_t, uint32_t) {}

// The caller's option record into *out; false when there is none.
bool options_of(const VcoreRequest* req, VapiT38Options* out) {
  const auto* b = static_cast<const VcoreT38Block*>(req->pvParams);
  if (b == nullptr || b->ucGiven == 0) return false;
  static_assert(sizeof(VapiT38Options) == kVapiT38OptionLen, "the block holds one record");
  std::memcpy(out, b->aucOptions, sizeof *out);
  return true;
}

VapiStatus switch_wait() { return vcore_frame_exit(kSwitchTexts, SUCCESS); }

// Sets the stored state: the next entry works on `state`.
void next_state(VcoreChannel* chnl, VcoreRequest* req, uint16_t state) { vcore_set_state(chnl, req, state); }

// The copy leaves the supervisor channel without a completion; the next supervisor
// request starts.
void drop_copy(VcoreChannel* supv, VcoreRequest* copy) {
  {
    VcoreSemHold queue(supv->pstQueueLock);
    UT_RemoveNode(supv->pstReqList, copy);
  }
  UT_Free(copy->pvParams);
  UT_Free(copy);
  if (!UT_IsListEmpty(supv->pstReqList)) VCORE_ProcessRequest(supv, nullptr);
}

// The connection's next request, started from the timer thread under the
// connection's processing lock.
struct LaunchLater {
  uintptr_t uiToken;
  UtTimer* pstTimer;
};
void launch_fired(void* arg) {
  auto* l = static_cast<LaunchLater*>(arg);
  {
    VcoreShared use;
    if (VcoreChannel* chnl = vcore_channel_of(l->uiToken)) {
      VcoreSemHold proc(chnl->pstProcLock);
      if (!UT_IsListEmpty(chnl->pstReqList)) VCORE_ProcessRequest(chnl, nullptr);
    }
  }
  UT_DeleteTimer(l->pstTimer);
  UT_Free(l);
}

// A failure on the supervisor channel completes the switch request itself. The
// connection's next request is not started here, where the supervisor channel's
// processing lock is held: it may need that channel itself (a destruction), so it
// starts a moment later from the timer thread.
VapiStatus fail_on_supervisor(VcoreChannel* supv, VcoreRequest* copy, VapiStatus status) {
  auto* c = static_cast<SwitchCopy*>(copy->pvParams);
  VcoreChannel* conn = c->pstConn;
  VcoreRequest* req = c->pstSwitch;
  drop_copy(supv, copy);
  req->pvOutData = nullptr;
  req->uiOutLen = 0;
  req->iStatus = status;
  UT_TRACE(kVapiModVcore, 2, kSwitchTexts.completion, req->usState, static_cast<int>(status), conn->uiConnId);
  // Out of the queue first: a request queued from now on finds the channel idle and
  // starts itself; one queued before waits for the launch below.
  bool waiting;
  {
    VcoreSemHold queue(conn->pstQueueLock);
    UT_RemoveNode(conn->pstReqList, req);
    waiting = !UT_IsListEmpty(conn->pstReqList);
  }
  VCORE_DoReqCompletion(conn, req, 0);
  if (waiting) {
    auto* later = static_cast<LaunchLater*>(UT_Calloc(1, sizeof(LaunchLater)));
    UtTimer* timer = later != nullptr ? Timer_create() : nullptr;
    if (timer == nullptr) {
      UT_Free(later);
      UT_ErrorLog(kVapiModVcore, "VCORE_SwitchToT38: Conn %u left waiting\r\n", conn->uiConnId);
    } else {
      *later = {conn->uiTimerToken, timer};
      UT_StartTimer(timer, 1, launch_fired, later);
    }
  }
  return vcore_frame_exit(kSwitchTexts, status);
}

// State 1's end: the copy goes to the supervisor channel.
VapiStatus queue_copy(VcoreChannel* conn, VcoreRequest* req) {
  auto* copy = static_cast<VcoreRequest*>(UT_Calloc(1, sizeof(VcoreRequest)));
  auto* block = static_cast<SwitchCopy*>(UT_Calloc(1, sizeof(SwitchCopy)));
  if (copy == nullptr || block == nullptr) {
    UT_Free(copy);
    UT_Free(block);
    UT_ErrorLog(kVapiModVcore, "VCORE_SwitchToT38:No memory avilable\r\n");
    return vcore_frame_finish(conn, req, VAPI_ERR_NOMEM, kSwitchTexts);
  }
  *block = {conn, req};
  copy->uiId = req->uiId;
  copy->usState = 2;  // its first entry works on state 2
  copy->pvParams = block;
  copy->pfnCallback = copy_completes_to_no_one;
  copy->uiReqId = req->uiReqId;
  copy->pfnReqHdlr = VCORE_SwitchToT38;
  copy->ucCmdLevel = req->ucCmdLevel;
  VcoreChannel* supv = DMGR_GetChnl(conn->pstDev->uiDevId, kMspSupervisorChannel);
  next_state(conn, req, 2);  // the request waits on its channel while the copy works
  bool accepted = false;
  VapiStatus rc = vcore_queue_carried(supv, copy, &accepted);
  if (accepted) return switch_wait();  // the request may be complete already
  UT_Free(block);
  UT_Free(copy);
  return vcore_frame_finish(conn, req, rc, kSwitchTexts);
}

// The DSP's FoIP channel: the record moves to its number and becomes a fax connection.
VapiStatus channel_made(VcoreChannel* supv, VcoreRequest* copy, GtlMsg* reply) {
  auto* c = static_cast<SwitchCopy*>(copy->pvParams);
  VcoreChannel* conn = c->pstConn;
  VcoreRequest* req = c->pstSwitch;
  VapiStatus rc =
      VCORE_CheckResponse(reply, kMspSupervisorChannel, kMspClassSupervisor, kMspTypeConfigReply, kMspFcCreateChannel);
  if (rc != SUCCESS) return fail_on_supervisor(supv, copy, rc);
  const uint8_t* cmd = reply->pucPayload;
  if (msp_cmd_length(cmd, msp_host_form(reply)) < 12 || reply->uiByteLen < 12) {
    UT_ErrorLog(kVapiModVcore, "VCORE_SwitchToT38: no MSP Chnl in the reply\r\n");
    return fail_on_supervisor(supv, copy, VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  }
  uint16_t number = get_le16(cmd + 10);
  const auto* defaults = static_cast<const VapiFoipParams*>(DMGR_GetDefaultBlock(kConnTypeFoip));
  if (defaults == nullptr) {
    UT_ErrorLog(kVapiModVcore, "VCORE_SwitchToT38:No FoIP defaults available\r\n");
    return fail_on_supervisor(supv, copy, VAPI_ERR_LIB_INITIALIZED);
  }
  auto* foip = static_cast<VapiFoipParams*>(UT_Calloc(1, sizeof(VapiFoipParams)));
  if (foip == nullptr) {
    UT_ErrorLog(kVapiModVcore, "VCORE_SwitchToT38:No memory avilable\r\n");
    return fail_on_supervisor(supv, copy, VAPI_ERR_NOMEM);
  }
  // The number the DSP gave must be one the device's table can hold and free, as a
  // creation's.
  if (DMGR_MoveChnl(conn->pstDev, conn->usMspChnl, number) != 0) {
    UT_Free(foip);
    return fail_on_supervisor(supv, copy, -1);
  }
  auto* voip = static_cast<VapiVoipParams*>(conn->pvParamCache);
  *foip = *defaults;
  VapiT38Options opt;
  if (options_of(req, &opt) && opt.ucKeep == 0) {
    foip->stFaxOpt = opt.stFaxOpt;
    foip->ucFaxLevel = opt.ucFaxLevel;
  } else if (voip != nullptr) {
    foip->stFaxOpt = voip->stFaxOpt;
    foip->ucFaxLevel = voip->ucFaxLevel;
  }
  if (voip != nullptr) foip->pstVceParams.f[7] = voip->pstVceParams.f[7];
  conn->usMspChnl = number;
  conn->usConnType = kConnTypeFoip;
  conn->ucPartSide = 2;
  conn->ucIpHdrSet = 0;
  conn->ucNoDspChnl = 0;
  {
    VcoreSemHold queue(conn->pstQueueLock);
    conn->ucState = 0;
  }
  {
    VcoreSemHold send(conn->pstSendLock);
    conn->ucSeqIndex = 1;
  }
  {
    VcoreSemHold speech(conn->pstSpeechSem);
    conn->ucSpeechMode = 0;
    conn->uiRecStops = conn->uiPlayStops = 0;
  }
  conn->usDestUdpPort = conn->usSrcUdpPort = 0;
  conn->pvParamCache = foip;
  UT_Free(voip);
  drop_copy(supv, copy);
  UT_TRACE(kVapiModVcore, 2, "VCORE_SwitchToT38: Created MSP Chnl %d on Dev %d ConnId %d\r\n", number,
           static_cast<int>(conn->pstDev->uiDevId), static_cast<int>(conn->uiConnId));
  next_state(conn, req, 5);
  rc = VCORE_FaxCmd8003(conn, &foip->stFaxOpt);
  if (rc != SUCCESS) {
    UT_ErrorLog(kVapiModVcore, "VCORE_SwitchToT38: Unable to send FAX_OPT\r\n");
    return vcore_frame_finish(conn, req, rc, kSwitchTexts);
  }
  return switch_wait();
}

// States 2 to 4, the copy on the supervisor channel.
VapiStatus on_supervisor(VcoreChannel* supv, VcoreRequest* copy, uint16_t state, GtlMsg* msg) {
  auto* c = static_cast<SwitchCopy*>(copy->pvParams);
  VcoreChannel* conn = c->pstConn;
  if (state == 2) {
    next_state(supv, copy, 3);
    VCORE_DestroyChannel(supv, conn->usMspChnl);
    if (vcore_awaits_reply(supv)) return switch_wait();
    return fail_on_supervisor(supv, copy, GTL_ERR_ITF_FAILED);
  }
  if (state == 3) {
    VapiStatus rc = VCORE_CheckResponse(msg, kMspSupervisorChannel, kMspClassSupervisor, kMspTypeConfigReply,
                                        kMspFcDestroyChannel);
    if (rc != SUCCESS) return fail_on_supervisor(supv, copy, rc);
    // From here on the connection has no channel on the DSP until the new one is its.
    conn->ucNoDspChnl = 1;
    next_state(supv, copy, 4);
    rc = VCORE_SupvCreateChannel(supv, kConnTypeFoip, conn->usTimeSlot);
    if (rc != SUCCESS) return fail_on_supervisor(supv, copy, rc);
    return switch_wait();
  }
  return channel_made(supv, copy, msg);
}

// The fax options and level of a FoIP connection: only what changed is sent.
VapiStatus send_level(VcoreChannel* chnl, VcoreRequest* req, const VapiT38Options* opt) {
  auto* foip = static_cast<VapiFoipParams*>(chnl->pvParamCache);
  if (opt->ucFaxLevel == foip->ucFaxLevel) return vcore_frame_finish(chnl, req, SUCCESS, kOptionTexts);
  foip->ucFaxLevel = opt->ucFaxLevel;
  vcore_set_state(chnl, req, 2);
  VapiStatus rc = VCORE_FaxCmd8026(chnl, opt->ucFaxLevel);
  if (rc != SUCCESS) {
    UT_ErrorLog(kVapiModVcore, "VCORE_SetT38Options: Unable to send FAXLVL\r\n");
    return vcore_frame_finish(chnl, req, rc, kOptionTexts);
  }
  return vcore_frame_exit(kOptionTexts, SUCCESS);
}

}  // namespace

VapiStatus VCORE_SwitchToT38(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kSwitchTexts, &status);
  if (req == nullptr) return status;
  const uint16_t state = static_cast<uint16_t>(req->usState - 1);  // the state it stored
  if (pstChnl->usMspChnl == kMspSupervisorChannel) return on_supervisor(pstChnl, req, state, pstMsg);
  VapiStatus rc;
  switch (state) {
    case 0: {
      if (pstChnl->usConnType != kConnTypeVoip || pstChnl->pvParamCache == nullptr) {
        UT_ErrorLog(kVapiModVcore, "VCORE_SwitchToT38: Channel Type Invalid\r\n");
        return vcore_frame_finish(pstChnl, req, VAPI_ERR_T38_NOT_ALLOWED, kSwitchTexts);
      }
      if (pstChnl->ucPartSide != 2) {
        UT_ErrorLog(kVapiModVcore, "VCORE_SwitchToT38: Fax Switch not allowed on Conferenceparticipants\r\n");
        return vcore_frame_finish(pstChnl, req, VAPI_ERR_T38_NOT_ALLOWED, kSwitchTexts);
      }
      auto* voip = static_cast<VapiVoipParams*>(pstChnl->pvParamCache);
      if (voip->stVopena.uVoiceOperation == 0) return queue_copy(pstChnl, req);
      voip->stVopena.uVoiceOperation = 0;
      next_state(pstChnl, req, 1);
      rc = VCORE_VoipVopena(pstChnl, &voip->stVopena);
      if (rc != SUCCESS) return vcore_frame_finish(pstChnl, req, rc, kSwitchTexts);
      return switch_wait();
    }
    case 1:
      rc = VCORE_CheckResponse(pstMsg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, kMspFcVopena);
      if (rc != SUCCESS) return vcore_frame_finish(pstChnl, req, rc, kSwitchTexts);
      return queue_copy(pstChnl, req);
    case 5: {
      rc = VCORE_CheckResponse(pstMsg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, kMspFcFaxOpt);
      if (rc != SUCCESS) return vcore_frame_finish(pstChnl, req, rc, kSwitchTexts);
      next_state(pstChnl, req, 6);
      rc = VCORE_FaxCmd8026(pstChnl, static_cast<VapiFoipParams*>(pstChnl->pvParamCache)->ucFaxLevel);
      if (rc != SUCCESS) {
        UT_ErrorLog(kVapiModVcore, "VCORE_SwitchToT38: Unable to send FAXLVL\r\n");
        return vcore_frame_finish(pstChnl, req, rc, kSwitchTexts);
      }
      return switch_wait();
    }
    case 6:
      rc = VCORE_CheckResponse(pstMsg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, kMspFcFaxLevel);
      return vcore_frame_finish(pstChnl, req, rc, kSwitchTexts);
    default:
      // The connection's own channel waits while the copy works (a time-out or a stray
      // reply meanwhile changes nothing).
      if (VCORE_IsTimeoutMsg(pstMsg)) return vcore_frame_finish(pstChnl, req, VAPI_ERR_TIMEOUT, kSwitchTexts);
      next_state(pstChnl, req, state);
      return switch_wait();
  }
}

VapiStatus VCORE_SetT38Options(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  UT_TRACE(kVapiModVcore, 1, "Before UT_SemWait in  VCORE_SetT38Options\r\n");
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kOptionTexts, &status);
  if (req == nullptr) return status;
  VapiT38Options rec;
  if (!options_of(req, &rec) || pstChnl->pvParamCache == nullptr)
    return vcore_frame_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM, kOptionTexts);
  const VapiT38Options* opt = &rec;
  if (pstChnl->usConnType != kConnTypeFoip) {
    auto* voip = static_cast<VapiVoipParams*>(pstChnl->pvParamCache);
    if (opt->ucKeep == 0) {
      voip->stFaxOpt = opt->stFaxOpt;
      voip->ucFaxLevel = opt->ucFaxLevel;
    }
    voip->ucAutoT38Enable = opt->ucAutoT38Enable;
    voip->usAutoT38EventMask = opt->usAutoT38EventMask;
    return vcore_frame_finish(pstChnl, req, SUCCESS, kOptionTexts);
  }
  auto* foip = static_cast<VapiFoipParams*>(pstChnl->pvParamCache);
  VapiStatus rc;
  switch (req->usState) {
    case 1:
      if (opt->ucKeep != 0) return vcore_frame_finish(pstChnl, req, SUCCESS, kOptionTexts);
      if (std::memcmp(&opt->stFaxOpt, &foip->stFaxOpt, sizeof(VapiFaxOpt)) == 0) return send_level(pstChnl, req, opt);
      foip->stFaxOpt = opt->stFaxOpt;
      rc = VCORE_FaxCmd8003(pstChnl, &foip->stFaxOpt);
      if (rc != SUCCESS) {
        UT_ErrorLog(kVapiModVcore, "VCORE_SetT38Options: Unable to send FAX_OPT\r\n");
        return vcore_frame_finish(pstChnl, req, rc, kOptionTexts);
      }
      return vcore_frame_exit(kOptionTexts, SUCCESS);
    case 2:
      rc = VCORE_CheckResponse(pstMsg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, kMspFcFaxOpt);
      if (rc != SUCCESS) return vcore_frame_finish(pstChnl, req, rc, kOptionTexts);
      return send_level(pstChnl, req, opt);
    default:
      rc = VCORE_CheckResponse(pstMsg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, kMspFcFaxLevel);
      return vcore_frame_finish(pstChnl, req, rc, kOptionTexts);
  }
}
