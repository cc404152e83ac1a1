// The request state handler of a loopback inside the DSP: a VoIP connection looped on
// itself, or two VoIP connections of one device looped onto each other, by type. The
// request runs on the first connection; the second connection's step is run by a copy
// of it on that connection's channel while the request waits, parked, at the head of
// the first connection's queue.
//
// Types 9 and 10 loop the first connection towards the second: the second connection
// gets its own 0x8012 of the type as well (its words zero, as for the first), so that
// both ends know of the loop, as for types 5 and 6.
#include <initializer_list>

#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_carry.h"

namespace {

const VcoreHandlerTexts kTexts = {"Entered VCORE_Loopback",
                                  "Invalid ChnlId Passed to VCORE_Loopback\r\n",
                                  "VCORE_Loopback: Request list empty\r\n",
                                  "VCORE_Loopback: Conn %u Req state = %d\r\n",
                                  false,
                                  "VCORE_Loopback Completing req (state=%d status=%d conn=%u)\r\n",
                                  "Exiting VCORE_Loopback: Status = %d\r\n",
                                  2};

constexpr uint8_t kLoopTdm = 7;      // 0x9201 on both, then 0x9200 on the first
constexpr uint8_t kLoopVoiceOff = 11;  // voice operation off on both

bool two_connections(uint8_t type) {
  return type == 5 || type == 6 || type == kLoopTdm || type == 9 || type == 10 || type == kLoopVoiceOff;
}

uint16_t fcode_of(uint8_t type) {
  if (type == kLoopTdm) return kMspFcLoopbackOff;
  if (type == kLoopVoiceOff) return kMspFcVopena;
  return kMspFcLoopback;
}

VapiVopena& vopena(VcoreChannel* chnl) { return static_cast<VapiVoipParams*>(chnl->pvParamCache)->stVopena; }
uint8_t law(VcoreChannel* chnl) { return static_cast<VapiVoipParams*>(chnl->pvParamCache)->pstVceParams.f[7]; }

bool parked(const VcoreRequest* req) {
  const auto* b = static_cast<const VcoreLoopbackBlock*>(req->pvParams);
  return b != nullptr && b->ucCopyAtWork != 0;
}

VapiStatus check(VcoreChannel* chnl, GtlMsg* msg, uint16_t fcode) {
  return VCORE_CheckResponse(msg, chnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, fcode);
}

// A send of the handler: 0 when its reply is awaited, else the status to complete with.
VapiStatus sent(VcoreChannel* chnl, VapiStatus rc) {
  if (rc == SUCCESS && !vcore_awaits_reply(chnl)) return GTL_ERR_ITF_FAILED;
  return rc;
}

// The command of the type on one end, naming the other end's channel.
VapiStatus send_end(VcoreChannel* chnl, VcoreChannel* other, uint8_t type) {
  if (type == kLoopTdm) return sent(chnl, VCORE_LoopbackCmd9201(chnl));
  if (type == kLoopVoiceOff) {
    vopena(chnl).uVoiceOperation = 0;
    return sent(chnl, VCORE_VoipVopena(chnl, &vopena(chnl)));
  }
  return sent(chnl, VCORE_LoopbackCmd8012(chnl, other != nullptr ? other->usMspChnl : 0, type));
}

// The TDM loop's preconditions on both connections; 0 when they hold.
VapiStatus tdm_loop_allowed(VcoreChannel* first, VcoreChannel* second) {
  const unsigned id1 = first->uiConnId, id2 = second->uiConnId;
  if (vopena(first).uVoiceOperation == 0 || vopena(second).uVoiceOperation == 0) {
    UT_ErrorLog(kVapiModApi, "Exiting VAPI_Loopback FAILED VOPENA Disabled,ConnId1 = %u, ConnId2 = %u, Status = %d\r\n",
                id1, id2, static_cast<int>(VAPI_ERR_PRECONDITION));
    return VAPI_ERR_PRECONDITION;
  }
  if (law(first) != law(second)) {
    UT_ErrorLog(kVapiModApi,
                "Exiting VAPI_Loopback FAILED Encoding Std do not match,ConnId1 = %u, ConnId2 = %u, Status = %d\r\n",
                id1, id2, static_cast<int>(VAPI_ERR_PRECONDITION));
    return VAPI_ERR_PRECONDITION;
  }
  for (VcoreChannel* c : {first, second}) {
    uint32_t pt = vopena(c).uRtpHeaderPT;
    if (pt != 0 && pt != 8) {
      UT_ErrorLog(kVapiModApi,
                  "Exiting VAPI_Loopback FAILED, Payload type is not G711 ,ConnId1 = %u, ConnId2 = %u, Status = %d\r\n",
                  id1, id2, static_cast<int>(VAPI_ERR_PRECONDITION));
      return VAPI_ERR_PRECONDITION;
    }
  }
  return SUCCESS;
}

// The copy's steps on the second connection (states 3 and 4).
VapiStatus copy_step(VcoreChannel* second, VcoreRequest* copy, GtlMsg* msg) {
  auto* b = static_cast<VcoreLoopbackBlock*>(copy->pvParams);
  VcoreChannel* first = b->pstFirst;
  VcoreRequest* queued = b->pstQueued;
  const uint8_t type = b->ucType;
  auto* qblock = static_cast<VcoreLoopbackBlock*>(queued->pvParams);
  VapiStatus status;
  if (copy->usState == 3) {
    status = send_end(second, first, type);
    if (status == SUCCESS) return SUCCESS;
  } else {
    if (msg == nullptr) return VAPI_ERR_INVALID_PARAM;
    if (copy->usState != 4) return SUCCESS;
    status = check(second, msg, fcode_of(type));
  }
  const uint16_t timeslot = second->usTimeSlot;
  vcore_drop_copy(second, copy);
  vcore_unpark(first, queued, &qblock->ucCopyAtWork, 4);
  if (status == SUCCESS && type == kLoopTdm) {
    status = sent(first, VCORE_LoopbackCmd9200(first, timeslot));
    if (status == SUCCESS) return SUCCESS;  // the request goes on on the first connection
  }
  return vcore_frame_finish(first, queued, status, kTexts);
}

// State 2 on the first connection: the second connection's step goes to a copy.
VapiStatus carry_to_second(VcoreChannel* first, VcoreRequest* req, VcoreLoopbackBlock* b) {
  auto* cb = static_cast<VcoreLoopbackBlock*>(UT_Calloc(1, sizeof(VcoreLoopbackBlock)));
  if (cb == nullptr) return vcore_frame_finish(first, req, VAPI_ERR_NOMEM, kTexts);
  cb->pstOther = b->pstOther;
  cb->ucType = b->ucType;
  cb->pstFirst = first;
  cb->pstQueued = req;
  {
    VcoreSemHold queue(first->pstQueueLock);
    b->ucCopyAtWork = 1;
  }
  VapiStatus rc = vcore_carry_copy(b->pstOther, req, cb);
  if (rc == SUCCESS) return SUCCESS;  // the request is the copy's to finish
  vcore_unpark(first, req, &b->ucCopyAtWork, 2);
  return vcore_frame_finish(first, req, rc, kTexts);
}

}  // namespace

VapiStatus VCORE_Loopback(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kTexts, &status, parked);
  if (req == nullptr) return status;
  auto* b = static_cast<VcoreLoopbackBlock*>(req->pvParams);
  if (b == nullptr) return vcore_frame_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM, kTexts);
  if (b->pstQueued != nullptr) return copy_step(pstChnl, req, pstMsg);
  // A connection looped onto itself has no second end to carry the request to.
  const bool pair = two_connections(b->ucType) && b->pstOther != nullptr && b->pstOther != pstChnl;
  if (req->usState == 1) {
    if (b->ucType == kLoopTdm) {
      status = b->pstOther != nullptr ? tdm_loop_allowed(pstChnl, b->pstOther) : VAPI_ERR_INVALID_PARAM;
      if (status != SUCCESS) return vcore_frame_finish(pstChnl, req, status, kTexts);
    }
    status = send_end(pstChnl, b->pstOther, b->ucType);
    return status == SUCCESS ? SUCCESS : vcore_frame_finish(pstChnl, req, status, kTexts);
  }
  if (pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  switch (req->usState) {
    case 2:
      status = check(pstChnl, pstMsg, fcode_of(b->ucType));
      if (status != SUCCESS || !pair) break;
      return carry_to_second(pstChnl, req, b);
    case 5:
      status = check(pstChnl, pstMsg, kMspFcLoopbackTdm);
      break;
    default:
      return SUCCESS;
  }
  return vcore_frame_finish(pstChnl, req, status, kTexts);
}
