// The request state handler of VAPI_CreateConnection. Queued on the device's supervisor
// channel, it sends the device's two one-time set-up commands (once per device), has
// the DSP create a channel, makes the host's channel for the number the DSP gives,
// moves itself to that channel (the supervisor channel is free for the next request at
// once) and configures it with one message of several commands.
//
// A creation that fails once the DSP made its channel leaves nothing behind: the host's
// channel goes (its connection id is free at once) and the request goes back to the
// supervisor channel to have the DSP destroy its channel before it completes with the
// failure. So a connection whose configuration timed out can be created again.
#include "VAPI/common/vapi/mspcmds/msp_device_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_header.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

const VcoreHandlerTexts kTexts = {
    "Entered VCORE_CreateConnection\r\n",
    "Exiting..Invalid Chnl Pointer passed\r\n",
    "VCORE_CreateConnection: Request list empty\r\n",
    "VCORE_CreateConnection: Req state = %d, Conn = %d\r\n",
    true,
    "VCORE_CreateConnection: Completing Req (State = %d) Status = %d Conn %d\r\n",
    "VCORE_CreateConnection: Exiting with status %d\r\n",
    1,
};

// The states after the configuration: the DSP's channel destroyed again.
constexpr uint16_t kUndoSend = 6;
constexpr uint16_t kUndoCheck = 7;

bool needs_010a(const DmgrDevice* dev) {
  return (dev->ucItfType == kItfCsme || dev->ucItfType == kItfPos) && dev->ucCmd010ADone == 0;
}

// The channel number of 0x0010's reply: the first result word, behind the status.
bool created_channel_number(const GtlMsg* reply, uint16_t* number) {
  const uint8_t* cmd = reply->pucPayload;
  if (msp_cmd_length(cmd, msp_host_form(reply)) < 12 || reply->uiByteLen < 12) return false;
  *number = get_le16(cmd + 10);
  return true;
}

// Completion on the channel whose queue holds the request (or held it last): a
// parameter cache that no channel took goes with the request.
VapiStatus complete(VcoreChannel* chnl, VcoreRequest* req, VapiStatus status) {
  auto* proto = static_cast<VcoreChannel*>(req->pvParams);
  if (proto != nullptr) {
    UT_Free(proto->pvParamCache);
    proto->pvParamCache = nullptr;
  }
  return vcore_frame_finish(chnl, req, status, kTexts);
}

VapiStatus wait() { return vcore_frame_exit(kTexts, SUCCESS); }

// Undo, on the supervisor channel: 0x0011 for the DSP's channel. The failure that
// started it stands in the request's status.
VapiStatus undo_send(VcoreChannel* supv, VcoreRequest* req, const VcoreChannel* proto) {
  VCORE_DestroyChannel(supv, proto->usMspChnl);
  if (vcore_awaits_reply(supv)) return wait();
  UT_ErrorLog(kVapiModVcore, "VCORE_CreateConnection: MSP Chnl %u left on Dev %u\r\n", proto->usMspChnl,
              supv->pstDev->uiDevId);
  return complete(supv, req, req->iStatus);
}

VapiStatus undo_on_supervisor(VcoreChannel* supv, VcoreRequest* req, const VcoreChannel* proto, VapiStatus failure) {
  req->iStatus = failure;
  vcore_set_state(supv, req, kUndoSend);
  return undo_send(supv, req, proto);
}

// The configuration message of a VoIP connection, or NULL (*status the reason).
GtlMsg* new_message(VapiStatus* status) {
  auto* msg = static_cast<GtlMsg*>(UT_Calloc(1, sizeof(GtlMsg)));
  auto* payload = static_cast<uint8_t*>(UT_Calloc(1, kMspMultiCmdPayload));
  if (msg == nullptr || payload == nullptr) {
    UT_Free(msg);
    UT_Free(payload);
    *status = VAPI_ERR_NOMEM;
    return nullptr;
  }
  msg->pucPayload = payload;
  return msg;
}

GtlMsg* voip_configuration(VcoreChannel* conn, VapiStatus* status) {
  GtlMsg* msg = new_message(status);
  if (msg == nullptr) return nullptr;
  auto* b = static_cast<VapiVoipParams*>(conn->pvParamCache);
  b->stVopena.uVoiceOperation = 1;
  VapiStatus rc = VCORE_VoipVceopt(conn, &b->pstVceParams, msg);
  if (rc == SUCCESS) rc = VCORE_VoipVopena(conn, &b->stVopena, msg);
  if (rc != SUCCESS) b->stVopena.uVoiceOperation = 0;
  if (rc == SUCCESS) rc = VCORE_VoipEchoCancel(conn, &b->pstECanParams, msg);
  if (rc == SUCCESS) rc = VCORE_VoipJbopt(conn, &b->pstJbopt, msg);
  if (rc == SUCCESS) rc = VCORE_VoipDgain(conn, &b->pstDgainParams, msg);
  if (rc == SUCCESS) rc = VCORE_VoipCmd805B(conn, &b->st805B, msg);
  if (rc == SUCCESS) rc = VCORE_VoipDtmfOpt(conn, &b->pstDtmpOpt, msg);
  if (rc == SUCCESS) rc = VCORE_VoipCmd8092(conn, &b->st8092, msg);
  if (rc == SUCCESS) return msg;
  vcore_free_msg(msg);
  *status = rc;
  return nullptr;
}

// A fax connection: the fax options (a refused record leaves the fax level alone in
// the message), then the fax level.
GtlMsg* foip_configuration(VcoreChannel* conn, VapiStatus* status) {
  GtlMsg* msg = new_message(status);
  if (msg == nullptr) return nullptr;
  auto* b = static_cast<VapiFoipParams*>(conn->pvParamCache);
  VCORE_FaxCmd8003(conn, &b->stFaxOpt, msg);
  VapiStatus rc = VCORE_FaxCmd8026(conn, b->ucFaxLevel, msg);
  if (rc == SUCCESS) return msg;
  vcore_free_msg(msg);
  *status = rc;
  return nullptr;
}

// State 4: the DSP made its channel.
VapiStatus channel_made(VcoreChannel* supv, VcoreRequest* req, VcoreChannel* proto, GtlMsg* reply) {
  DmgrDevice* dev = supv->pstDev;
  VapiStatus status = VCORE_CheckResponse(reply, kMspSupervisorChannel, kMspClassSupervisor, kMspTypeConfigReply,
                                          kMspFcCreateChannel);
  if (status != SUCCESS) return complete(supv, req, status);
  uint16_t number = 0;
  if (!created_channel_number(reply, &number)) {
    UT_ErrorLog(kVapiModVcore, "VCORE_CreateConnection: no MSP Chnl in the reply\r\n");
    return complete(supv, req, VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
  }
  proto->usMspChnl = number;
  VcoreChannel* conn = vcore_init_created_channel(dev, number, proto);
  if (conn == nullptr) return undo_on_supervisor(supv, req, proto, -1);
  proto->pvParamCache = nullptr;  // the channel's from now on
  UT_TRACE(kVapiModVcore, 2, "Created MSP Chnl %d on Dev %d ConnId %d\r\n", number, static_cast<int>(dev->uiDevId),
           static_cast<int>(conn->uiConnId));
  GtlMsg* config = nullptr;
  if (conn->usConnType == kConnTypeVoip)
    config = voip_configuration(conn, &status);
  else if (conn->usConnType == kConnTypeFoip)
    config = foip_configuration(conn, &status);
  else {
    vcore_connection_ready(conn);  // nothing to configure
    return complete(supv, req, SUCCESS);
  }
  if (config == nullptr) {
    vcore_retire_channel(conn);
    return undo_on_supervisor(supv, req, proto, status);
  }
  // The move: the supervisor channel's next request starts before the configuration
  // leaves on the new channel.
  {
    VcoreSemHold queue(supv->pstQueueLock);
    UT_RemoveNode(supv->pstReqList, req);
  }
  if (!UT_IsListEmpty(supv->pstReqList)) VCORE_ProcessRequest(supv, nullptr);
  req->pstMsg = config;
  req->pstNext = nullptr;
  {
    // The reply, or the time-out that frees the message, runs under the new channel's
    // processing lock: taken here too, they come after the write. No other thread knows
    // the new channel yet, so none holds this lock while it waits for the supervisor's.
    VcoreSemHold proc(conn->pstProcLock);
    {
      VcoreSemHold queue(conn->pstQueueLock);
      UT_AddToTail(conn->pstReqList, req);
    }
    status = VCORE_SendMspCmd(conn, config);
  }
  if (status == SUCCESS) return wait();
  // No reply can come for a message that did not leave.
  vcore_free_msg(req->pstMsg);
  req->pstMsg = nullptr;
  {
    VcoreSemHold queue(conn->pstQueueLock);
    UT_RemoveNode(conn->pstReqList, req);
  }
  req->iStatus = status;
  vcore_retire_channel(conn);
  // Back behind the supervisor channel's queue, whose processing lock this state holds.
  req->usState = kUndoSend - 1;
  req->pstNext = nullptr;
  req->ucInProgress = 0;
  VCORE_ProcessRequest(supv, req);
  return wait();
}

// State 5, on the new channel: the configuration's reply.
VapiStatus configured(VcoreChannel* conn, VcoreRequest* req, GtlMsg* reply) {
  VapiStatus status = VCORE_CheckMultiCmdResponse(conn, req->pstMsg, reply);
  vcore_free_msg(req->pstMsg);
  req->pstMsg = nullptr;
  if (status == SUCCESS) {
    vcore_connection_ready(conn);
    return complete(conn, req, SUCCESS);
  }
  // The host's channel goes now; the request returns to the supervisor channel, where
  // its next state destroys the DSP's channel.
  {
    VcoreSemHold queue(conn->pstQueueLock);
    UT_RemoveNode(conn->pstReqList, req);
  }
  req->iStatus = status;
  VcoreChannel* supv = &conn->pstDev->stSupvChnl;
  vcore_retire_channel(conn);
  bool accepted = false;
  VapiStatus rc = vcore_queue_carried(supv, req, &accepted);
  if (!accepted) {
    UT_ErrorLog(kVapiModVcore, "VCORE_CreateConnection: supervisor channel refused the request (%d)\r\n",
                static_cast<int>(rc));
    return complete(supv, req, status);
  }
  return wait();
}

}  // namespace

VapiStatus VCORE_CreateConnection(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kTexts, &status);
  if (req == nullptr) return status;
  uint16_t state = req->usState;
  if (state >= 2 && state != kUndoSend && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  auto* proto = static_cast<VcoreChannel*>(req->pvParams);
  if (proto == nullptr ||
      ((proto->usConnType == kConnTypeVoip || proto->usConnType == kConnTypeFoip) && proto->pvParamCache == nullptr &&
       state < 4))
    return complete(pstChnl, req, VAPI_ERR_INVALID_PARAM);
  DmgrDevice* dev = pstChnl->pstDev;
  GtlMsg* msg = pstMsg;
  for (;;) {
    switch (state) {
      case 1:
        if (needs_010a(dev)) {
          if (VCORE_SupvCmd010A(pstChnl, 1) == SUCCESS && vcore_awaits_reply(pstChnl)) return wait();
          dev->ucCmd010ADone = 1;  // it did not leave: no reply to wait for
        }
        break;
      case 2:
        if (msg != nullptr && needs_010a(dev)) {
          dev->ucCmd010ADone = 1;
          VCORE_CheckResponse(msg, kMspSupervisorChannel, kMspClassSupervisor, kMspTypeConfigReply, kMspFcSupv010A);
        }
        if (dev->ucCmd0013State == 0) {
          status = VCORE_SupvCmd0013(pstChnl);
          return status == SUCCESS ? wait() : complete(pstChnl, req, status);
        }
        break;
      case 3:
        if (msg != nullptr && dev->ucCmd0013State == 0)
          dev->ucCmd0013State = VCORE_CheckResponse(msg, kMspSupervisorChannel, kMspClassSupervisor,
                                                    kMspTypeConfigReply, kMspFcSupv0013) == SUCCESS
                                    ? 1
                                    : 2;
        status = VCORE_SupvCreateChannel(pstChnl, proto->usConnType, proto->usTimeSlot);
        return status == SUCCESS ? wait() : complete(pstChnl, req, status);
      case 4:
        return channel_made(pstChnl, req, proto, msg);
      case 5:
        return configured(pstChnl, req, msg);
      case kUndoSend:
        return undo_send(pstChnl, req, proto);
      case kUndoCheck:
        if (VCORE_CheckResponse(msg, kMspSupervisorChannel, kMspClassSupervisor, kMspTypeConfigReply,
                                kMspFcDestroyChannel) != SUCCESS)
          UT_ErrorLog(kVapiModVcore, "VCORE_CreateConnection: MSP Chnl %u left on Dev %u\r\n", proto->usMspChnl,
                      dev->uiDevId);
        return complete(pstChnl, req, req->iStatus);
      default:
        return SUCCESS;
    }
    // The step was not needed: the next one runs in this call, with no reply to check.
    vcore_set_state(pstChnl, req, ++state);
    msg = nullptr;
  }
}
