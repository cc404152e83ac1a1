// The request state handler of VAPI_PassThru: sends the caller's own message on the
// channel, checks the reply command by command and hands the reply to the caller; after
// a successful pass-through it keeps a VoIP connection's parameter block, or on a
// supervisor channel the device's set-up flags, in step with what the DSP was told.
#include <cstring>

#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

const VcoreHandlerTexts kTexts = {
    "Entered VCORE_PassThru\r\n",
    "Invalid ChnlId Passed to VCORE_PassThru\r\n",
    "VCORE_PassThru: Request list empty\r\n",
    "VCORE_PssThru: Conn %u Req state = %d\r\n",
    false,
    "VCORE_PassThru Completing req (state=%d status=%d conn=%u)\r\n",
    "Exiting VCORE_PassThru Status=%d\r\n",
    1,
};

// The device's set-up flags after the DSP accepted the message whose first command is
// `cmd` (byte length `len`).
void note_device_setup(DmgrDevice* dev, const uint8_t* cmd, uint32_t len) {
  switch (msp_cmd_fcode(cmd)) {
    case 0x0302:
      dev->ucIpServiceMode = 1;
      break;
    case 0x0500:
      dev->ucIpServiceMode = 2;
      break;
    case 0x0303:
      dev->ucIpAddrMode = 2;
      if (len >= 12) std::memcpy(&dev->uiDevIpAddr, cmd + 8, 4);  // as the bytes stand
      break;
    case 0x010F:
      dev->ucIpAddrMode = 1;
      break;
    case 0x0100:
      dev->ucMacHdrSet = 1;
      break;
    case 0x0013:
      dev->ucCmd0013State = 1;
      break;
    default:
      break;
  }
}

// The connection's VoIP block takes each command of the sent message that the DSP
// accepted, so that later commands built from the block match what the DSP was told.
void note_voip_block(VcoreChannel* chnl, const GtlMsg* sent) {
  GtlMsg walk = *sent;
  for (GtlMsg* cmd = &walk; cmd != nullptr; cmd = VCORE_NextCmdInMsg(cmd))
    VCORE_ExtractVoIPParams(chnl, static_cast<VapiVoipParams*>(chnl->pvParamCache), cmd);
}

// State 1: the send. Commands of type 5 go without index and timer and are done at once.
VapiStatus send_state(VcoreChannel* chnl, GtlMsg* sent, bool* waits) {
  *waits = false;
  uint8_t* cmd = sent->pucPayload;
  bool host = msp_host_form(sent);
  uint8_t cls = msp_cmd_class(cmd, host);
  uint8_t type = msp_cmd_type(cmd, host);
  sent->usMspChnl = chnl->usMspChnl;
  if ((cls == kMspClassSupervisor || cls == kMspClassChannel) && type == kMspTypeNoReply) {
    if (sent->uiByteLen >= 8) cmd[6] = cmd[7] = 0;
    sent->usLength = static_cast<uint16_t>(sent->uiByteLen);
    return VCORE_SendMspCmdNoTimer(chnl, sent);
  }
  sent->usLength = static_cast<uint16_t>(sent->uiByteLen - 4);  // the send step adds the 4 back
  VapiStatus status = VCORE_SendMspCmd(chnl, sent);
  *waits = status == SUCCESS;
  return status;
}

// State 2: the reply. Its payload becomes the request's output.
VapiStatus reply_state(VcoreChannel* chnl, VcoreRequest* req, GtlMsg* sent, GtlMsg* reply) {
  VapiStatus status = VCORE_CheckMultiCmdResponse(chnl, sent, reply);
  if (status != SUCCESS || reply->uiByteLen == 0 || reply->pucPayload == nullptr) return status;
  req->pvOutData = UT_Calloc(reply->uiByteLen, 1);
  if (req->pvOutData == nullptr) return VAPI_ERR_NOMEM;
  std::memcpy(req->pvOutData, reply->pucPayload, reply->uiByteLen);
  req->uiOutLen = reply->uiByteLen;
  return SUCCESS;
}

}  // namespace

VapiStatus VCORE_PassThru(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kTexts, &status);
  if (req == nullptr) return status;
  uint16_t state = req->usState;
  if (state != 1 && pstMsg == nullptr) {
    UT_ErrorLog(kVapiModVcore, "VCORE_PassThru: pst Msg should not be NULL in state %d\r\n", state);
    return VAPI_ERR_INVALID_PARAM;
  }
  auto* sent = static_cast<GtlMsg*>(req->pvParams);
  if (state == 1) {
    bool waits = false;
    status = sent == nullptr ? VAPI_ERR_INVALID_PARAM : send_state(pstChnl, sent, &waits);
    if (waits) return SUCCESS;
  } else if (state == 2) {
    status = reply_state(pstChnl, req, sent, pstMsg);
  } else {
    return SUCCESS;
  }
  req->iStatus = status;
  UT_TRACE(kVapiModVcore, 2, "VCORE_PassThru Completing req (state=%d status=%d conn=%u)\r\n", state,
           static_cast<int>(status), pstChnl->uiConnId);
  if (status == SUCCESS && pstChnl->usConnType == kConnTypeVoip && pstChnl->pvParamCache != nullptr &&
      pstChnl->usMspChnl != kMspSupervisorChannel && gtl_msg_has_command(sent))
    note_voip_block(pstChnl, sent);
  if (status == SUCCESS && pstChnl->usMspChnl == kMspSupervisorChannel && pstChnl->pstDev != nullptr &&
      gtl_msg_has_command(sent))
    note_device_setup(pstChnl->pstDev, sent->pucPayload, sent->uiByteLen);
  // The sent message's payload lives in its parameter block, which the completion (or
  // the blocking caller) frees.
  const bool callback = req->pfnCallback != nullptr;
  const bool sync = req->ucSyncLaunch != 0;
  VCORE_DoReqCompletion(pstChnl, req, 1);
  UT_TRACE(kVapiModVcore, 1, "Exiting VCORE_PassThru Status=%d\r\n", static_cast<int>(status));
  if (state == 1 && status == SUCCESS && callback && sync) return VAPI_ERR_SYNC_COMPLETED;
  return status;
}
