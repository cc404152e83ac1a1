// The request state handlers that change one RTP property of a VoIP connection: its
// codec (the payload type of sent packets), its packet interval, the payload type the
// DSP ties to a codec, and the SSRC. The codec and the interval are not changed under
// a running voice operation: the handler turns it off, makes the change and turns it
// on again, each step awaiting the DSP's reply.
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

// Runs each change as a request whose usState picks the step: state 1 sends the first command, and
// a later state checks the reply to the one before, then sends the next or completes. A step that
// has sent something leaves through vcore_frame_exit and the request waits; otherwise a finish
// routine ends it. The handlers share the VOPENA and VCEOPT parameters in the channel's
// pvParamCache, edit them in place and send them whole, so an edit must come before the send. What
// a later state needs, such as the old payload type, is kept in the request's parameter block.
const VcoreHandlerTexts kCodecTexts = {
    "Entered VCORE_SetCodecType\n",
    "Invalid ChnlId Passed to VCORE_SetCodecType\n",
    "VCORE_SetCodecType: Request list empty\n",
    "VCORE_SetCodecType: Conn %u Req state = %d\n",
    false,
    "VCORE_SetCodecType: Completing Req (State = %d) Status = %d\n",
    "VCORE_SetCodecType: Exiting with status %d\n",
    1,
};
const VcoreHandlerTexts kIntervalTexts = {
    "Entered VAPI_SetPacketInterval\n",
    "Invalid ChnlId Passed to VAPI_SetPacketInterval\n",
    "VAPI_SetPacketInterval: Request list empty\n",
    "VAPI_SetPacketInterval: Conn %u Req state = %d\n",
    false,
    "VAPI_SetPacketInterval: Completing Req (State = %d) Status = %d\n",
    "VAPI_SetPacketInterval: Exiting with status %d\n",
    1,
};
const VcoreHandlerTexts kPayloadTexts = {
    "Entered VCORE_SetPayloadType\n",
    "Invalid ChnlId Passed to VCORE_SetPayloadType\n",
    "VCORE_SetPayloadType: Request list empty\n",
    "VCORE_SetPayloadType: Conn %u Req state = %d\n",
    false,
    "VCORE_SetPayloadType: Completing Req (State = %d) Status = %d\n",
    "VCORE_SetPayloadType: Exiting with status %d\n",
    1,
};
const VcoreHandlerTexts kSsrcTexts = {
    "Entered VCORE_SetRtpSsrcHeader\n",
    "Invalid ChnlId Passed to VCORE_SetRtpSsrcHeader\n",
    "VCORE_SetRtpSsrcHeader: Request list empty\n",
    "VCORE_SetRtpSsrcHeader: Conn %u Req state = %d\n",
    false,
    "VCORE_SetRtpSsrcHeader: Completing Req (State = %d) Status = %d\n",
    "VCORE_SetRtpSsrcHeader: Exiting with status %d\n",
    1,
};

// The condition for calling voip_of, which casts the cache without a test of its own.
bool is_voip(const VcoreChannel* chnl) { return chnl->usConnType == kConnTypeVoip && chnl->pvParamCache != nullptr; }
VapiVoipParams* voip_of(VcoreChannel* chnl) { return static_cast<VapiVoipParams*>(chnl->pvParamCache); }

// Accepts only a configuration reply to VOPENA on this channel; the codec, interval and SSRC
// handlers share it.
VapiStatus check_vopena(VcoreChannel* chnl, GtlMsg* reply) {
  return VCORE_CheckResponse(reply, chnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, kMspFcVopena);
}

// Sends VOPENA; *waits when it left.
VapiStatus send_vopena(VcoreChannel* chnl, bool* waits) {
  // Sends the cached block as it stands, so it carries earlier edits too. When the send fails no
  // reply will come, *waits is false and the caller must complete the request itself.
  VapiStatus status = VCORE_VoipVopena(chnl, &voip_of(chnl)->stVopena);
  *waits = status == SUCCESS;
  return status;
}

// The codec's completion: the new codec stands only when the DSP took its payload type;
// otherwise the old payload type comes back. A refusal that a restore followed is the
// request's status.
VapiStatus codec_done(VcoreChannel* chnl, VcoreRequest* req, VcoreCodecBlock* b, VapiStatus status) {
  // ucSaved is set once state 1 has stored the old payload type; a request refused before that has
  // changed nothing, and restoring would write a value never saved.
  if (b != nullptr && is_voip(chnl) && b->ucSaved) {
    // SUCCESS alone does not prove the change: a restore the DSP accepted in state 4 also ends
    // with SUCCESS, and ucApplied tells the two apart.
    if (status == SUCCESS && b->ucApplied)
      voip_of(chnl)->ucCodecIndex = b->ucCodec;
    else
      voip_of(chnl)->stVopena.uRtpHeaderPT = b->uiSavedPt;
    // Puts the first refusal back over the restore's own result, so the caller does not take a
    // successful restore for a successful change.
    if (b->iSavedFailure != SUCCESS) status = b->iSavedFailure;
  }
  return vcore_frame_finish(chnl, req, status, kCodecTexts);
}

}  // namespace

// With voice running the states are: 1 voice off, 2 voice on with the new payload type, 3 done or,
// on refusal, the old payload type sent again, 4 the reply to that. With voice off, state 1
// completes at once.
VapiStatus VCORE_SetCodecType(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kCodecTexts, &status);
  if (req == nullptr) return status;
  auto* b = static_cast<VcoreCodecBlock*>(req->pvParams);
  if (b == nullptr) return codec_done(pstChnl, req, b, VAPI_ERR_INVALID_PARAM);
  // State 1 starts the request and needs no message; the later states read a reply.
  if (req->usState != 1 && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  bool waits = false;
  switch (req->usState) {
    case 1: {
      if (!is_voip(pstChnl)) return codec_done(pstChnl, req, b, VAPI_ERR_UNSUPP_FEATURE);
      if (pstChnl->ucPartSide == 0) return codec_done(pstChnl, req, b, VAPI_ERR_PRECONDITION);
      VapiVopena& v = voip_of(pstChnl)->stVopena;
      // Saved before the line below overwrites it; codec_done and state 3 both restore from this
      // copy.
      b->uiSavedPt = v.uRtpHeaderPT;
      b->ucSaved = 1;
      // The modulo keeps the index inside the table, whose entries VCORE_SetPayloadType updates,
      // so a payload type set earlier is the one used here.
      v.uRtpHeaderPT = voip_of(pstChnl)->astPayloadTypes[b->ucCodec % kVapiCodecs].ucPayloadType;
      if (v.uVoiceOperation == 0) {  // it goes out with the next VOPENA that turns voice on
        b->ucApplied = 1;
        return codec_done(pstChnl, req, b, SUCCESS);
      }
      // The payload type was edited first, so this voice-off VOPENA already carries the new value.
      v.uVoiceOperation = 0;
      status = send_vopena(pstChnl, &waits);
      break;
    }
    // Voice is off now. If the DSP refused that, nothing more is sent and codec_done puts the old
    // payload type back in the cache.
    case 2:
      status = check_vopena(pstChnl, pstMsg);
      if (status == SUCCESS) {
        if (voip_of(pstChnl)->stVopena.uVoiceOperation == 0) voip_of(pstChnl)->stVopena.uVoiceOperation = 1;
        status = send_vopena(pstChnl, &waits);
      }
      break;
    case 3:
      status = check_vopena(pstChnl, pstMsg);
      if (status == SUCCESS) {
        // The only step that confirms the change with voice running; codec_done then records the
        // new codec index.
        b->ucApplied = 1;
        break;
      }
      b->iSavedFailure = status;  // the old payload type goes back to the DSP
      // Example: old type 8, new type 18, refused. The cache goes back to 8 and is sent again;
      // state 4 takes the reply, and codec_done returns the refusal with ucCodecIndex unchanged.
      voip_of(pstChnl)->stVopena.uRtpHeaderPT = b->uiSavedPt;
      status = send_vopena(pstChnl, &waits);
      break;
    case 4:
      status = check_vopena(pstChnl, pstMsg);
      b->ucApplied = 0;
      break;
    default:
      return SUCCESS;
  }
  // A command is out, so the request must stay open for its reply; completing it here would leave
  // that reply without a handler.
  if (waits) return vcore_frame_exit(kCodecTexts, SUCCESS);
  return codec_done(pstChnl, req, b, status);
}

// With voice running the states are 1 voice off, 2 VCEOPT, 3 voice on, 4 done. Otherwise state 1
// sends VCEOPT itself and state 3 completes the request.
VapiStatus VCORE_SetPacketInterval(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kIntervalTexts, &status);
  if (req == nullptr) return status;
  auto* b = static_cast<VcoreIntervalBlock*>(req->pvParams);
  if (b == nullptr) return vcore_frame_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM, kIntervalTexts);
  if (req->usState != 1 && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  bool waits = false;
  switch (req->usState) {
    case 1: {
      if (!is_voip(pstChnl)) return vcore_frame_finish(pstChnl, req, VAPI_ERR_UNSUPP_FEATURE, kIntervalTexts);
      VapiVoipParams* p = voip_of(pstChnl);
      // Voice is turned off only when it is running and f[4] is not 1; with f[4] at 1 the interval
      // changes under the running operation.
      if (p->stVopena.uVoiceOperation != 0 && p->pstVceParams.f[4] != 1) {
        p->stVopena.uVoiceOperation = 0;
        // Remembered for state 3, which turns voice on again only if this request turned it off.
        b->ucVoiceOff = 1;
        status = send_vopena(pstChnl, &waits);
        break;
      }
      b->ucVoiceOff = 0;
      // The next message enters the state after the stored one. Without this step the VCEOPT reply
      // would come to state 2, be checked as a VOPENA reply and fail.
      vcore_set_state(pstChnl, req, 2);  // the VCEOPT reply comes to state 3
      p->pstVceParams.f[0] = b->ucInterval;
      status = VCORE_VoipVceopt(pstChnl, &p->pstVceParams);
      waits = status == SUCCESS;
      break;
    }
    case 2:
      status = check_vopena(pstChnl, pstMsg);
      if (status == SUCCESS) {
        // Written only after the DSP has confirmed voice off, and before the send, since VCEOPT
        // takes the value from this cached block.
        voip_of(pstChnl)->pstVceParams.f[0] = b->ucInterval;
        status = VCORE_VoipVceopt(pstChnl, &voip_of(pstChnl)->pstVceParams);
        waits = status == SUCCESS;
      }
      break;
    case 3:
      status = VCORE_CheckResponse(pstMsg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, kMspFcVceopt);
      // Voice comes back only if this request turned it off and it is still off; in the direct
      // case ucVoiceOff is 0 and the VCEOPT reply completes the request.
      if (status == SUCCESS && b->ucVoiceOff && voip_of(pstChnl)->stVopena.uVoiceOperation == 0) {
        voip_of(pstChnl)->stVopena.uVoiceOperation = 1;
        status = send_vopena(pstChnl, &waits);
      }
      break;
    case 4:
      status = check_vopena(pstChnl, pstMsg);
      break;
    default:
      return SUCCESS;
  }
  if (waits) return vcore_frame_exit(kIntervalTexts, SUCCESS);
  return vcore_frame_finish(pstChnl, req, status, kIntervalTexts);
}

// ucDir picks the commands: 1 sends only the one with last argument 1, 2 sends the one with 0 and
// then the one with 1, and other values send only the one with 0. The two are answered with
// different function codes.
VapiStatus VCORE_SetPayloadType(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kPayloadTexts, &status);
  if (req == nullptr) return status;
  auto* b = static_cast<VcorePayloadBlock*>(req->pvParams);
  if (b == nullptr) return vcore_frame_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM, kPayloadTexts);
  if (req->usState != 1 && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  // Reads pstMsg by reference and is called only from states 2 and 3, where it is known not to be
  // null.
  auto check = [&](uint16_t fcode) {
    return VCORE_CheckResponse(pstMsg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, fcode);
  };
  bool waits = false;
  switch (req->usState) {
    case 1:
      status = VCORE_PlTypSet(pstChnl, b->usCoderId, b->ucPayloadType, b->ucDir == 1 ? 1 : 0);
      waits = status == SUCCESS;
      break;
    case 2:
      // The expected code follows what state 1 sent: kMspFcPayloadType2 for ucDir 1, otherwise
      // kMspFcPayloadType, which includes the first half of ucDir 2.
      status = check(b->ucDir == 1 ? kMspFcPayloadType2 : kMspFcPayloadType);
      // Second half of ucDir 2: the same codec and payload type go out again with last argument 1,
      // and state 3 takes the reply.
      if (status == SUCCESS && b->ucDir == 2) {
        status = VCORE_PlTypSet(pstChnl, b->usCoderId, b->ucPayloadType, 1);
        waits = status == SUCCESS;
      }
      break;
    case 3:
      status = check(kMspFcPayloadType2);
      break;
    default:
      return SUCCESS;
  }
  // The table below is reached only with no reply outstanding, so for ucDir 2 it changes after
  // both commands were accepted; a refusal of either leaves it as it was.
  if (waits) return vcore_frame_exit(kPayloadTexts, SUCCESS);
  // A later codec change puts this payload type in the header of sent packets.
  if (status == SUCCESS && is_voip(pstChnl) && b->ucDir != 1)
    voip_of(pstChnl)->astPayloadTypes[b->ucCodec % kVapiCodecs].ucPayloadType = b->ucPayloadType;
  return vcore_frame_finish(pstChnl, req, status, kPayloadTexts);
}

// Needs one exchange only: the VOPENA goes out again with the new SSRC and the voice operation as
// cached, with no voice-off step.
VapiStatus VCORE_SetRtpSsrcHeader(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kSsrcTexts, &status);
  if (req == nullptr) return status;
  auto* b = static_cast<VcoreSsrcBlock*>(req->pvParams);
  if (b == nullptr) return vcore_frame_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM, kSsrcTexts);
  if (req->usState != 1 && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  switch (req->usState) {
    case 1: {
      if (!is_voip(pstChnl)) return vcore_frame_finish(pstChnl, req, VAPI_ERR_UNSUPP_FEATURE, kSsrcTexts);
      // The value stays in the cached VOPENA, so a later codec or interval change that sends the
      // block again repeats this SSRC.
      voip_of(pstChnl)->stVopena.uSSRC = b->uiSsrc;
      bool waits = false;
      status = send_vopena(pstChnl, &waits);
      // Only a failed send gets past this line, and the request is then completed below with that
      // error.
      if (waits) return vcore_frame_exit(kSsrcTexts, SUCCESS);
      break;
    }
    case 2:
      status = check_vopena(pstChnl, pstMsg);
      break;
    default:
      return SUCCESS;
  }
  return vcore_frame_finish(pstChnl, req, status, kSsrcTexts);
}
