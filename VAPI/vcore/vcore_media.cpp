// The request state handlers that send a connection's tones and caller IDs, switch its
// caller-ID detection, reset its echo canceller, send NTE events, and hold and mute
// conference participants. Each runs on the channel it was queued on and sends one
// command per state; a refused, missing or wrong reply ends the request with its
// status.
#include "VAPI/common/vapi/mspcmds/msp_media_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

// The texts of a handler of this file, from its name and the frame's forms.
#define MEDIA_TEXTS(name, exit_level)                                                                         \
  {                                                                                                           \
    "Entered " name "\n", "Invalid ChnlId Passed to " name "\n", name ": Request list empty\n",              \
        name ": Conn %u Req state = %d\n", false, name " Completing req (state=%d status=%d conn=%u)\n",        \
        "Exiting " name ": Status = %d\n", exit_level                                                        \
  }

const VcoreHandlerTexts kStartCidTexts = MEDIA_TEXTS("VCORE_StartCallerId", 2);
const VcoreHandlerTexts kStopCidTexts = MEDIA_TEXTS("VCORE_StopCallerId", 2);
const VcoreHandlerTexts kStartToneTexts = MEDIA_TEXTS("VCORE_StartTone", 2);
const VcoreHandlerTexts kStopToneTexts = MEDIA_TEXTS("VCORE_StopTone", 2);
// MEDIA_TEXTS cannot build this table, since the entry text spells the name differently from the
// other texts.
const VcoreHandlerTexts kCidDetTexts = {"Entered VCORE_EnableCIDDection\n",
                                        "Invalid ChnlId Passed to VCORE_EnableCIDDetection\n",
                                        "VCORE_EnableCIDDetection: Request list empty\n",
                                        "VCORE_EnableCIDDetection: Conn %u Req state = %d\n",
                                        false,
                                        "VCORE_EnableCIDDetection Completing req (state=%d status=%d conn=%u)\n",
                                        "Exiting VCORE_EnableCIDDetection: Status = %d\n",
                                        2};
// This table and the NTE one name no connection in their completing text, and they exit at level 1
// where the tone and caller-ID tables have 2.
const VcoreHandlerTexts kEchoTexts = {"Entered VCORE_EchoCancellorReset\n",
                                      "Invalid ChnlId Passed to VCORE_EchoCancellorReset\n",
                                      "VCORE_EchoCancellorReset: Request list empty\n",
                                      "VCORE_EchoCancellorReset: Conn %u Req state = %d\n",
                                      false,
                                      "VCORE_EchoCancellorReset: Completing Req (State = %d) Status = %d\n",
                                      "VCORE_EchoCancellorReset: Exiting with status %d\n",
                                      1};
const VcoreHandlerTexts kNteTexts = {"Entered VCORE_SendNte\n",
                                     "Invalid ChnlId Passed to VCORE_SendNte\n",
                                     "VCORE_SendNte: Request list empty\n",
                                     "VCORE_SendNte: Conn %u Req state = %d\n",
                                     false,
                                     "VCORE_SendNte: Completing Req (State = %d) Status = %d\n",
                                     "VCORE_SendNte: Exiting with status %d\n",
                                     1};
// The flag is true in this table and the mute one, whose state text prints the request state
// before the connection. The tables with false print the connection first, so the flag and the
// order of the text must change together.
const VcoreHandlerTexts kHoldTexts = {"Entered VCORE_PutParticipantOnHold\n",
                                      "Exiting..Invalid Chnl Pointer passed\n",
                                      "VCORE_PutParticipantOnHold: Request list empty\n",
                                      "VCORE_PutParticipantOnHold: Req state = %d, Conn = %d\n",
                                      true,
                                      "VCORE_PutParticipantOnHold: Completing Req (State = %d) Status = %d Conn %d\n",
                                      "VCORE_PutParticipantOnHold: Exiting with status %d\n",
                                      1};
const VcoreHandlerTexts kMuteTexts = {"Entered VCORE_MutePartId\n",
                                      "Exiting..Invalid Chnl Pointer passed\n",
                                      "VCORE_MutePartId: Request list empty\n",
                                      "VCORE_MutePartId: Req state = %d, Conn = %d\n",
                                      true,
                                      "VCORE_MutePartId: Completing Req (State = %d) Status = %d Conn %d\n",
                                      "VCORE_MutePartId: Exiting with status %d\n",
                                      1};

// A configuration reply to the command of `fcode` on the channel.
VapiStatus check(VcoreChannel* chnl, GtlMsg* msg, uint8_t cls, uint16_t fcode) {
  // A supervisor command is answered on the supervisor channel, not on the channel whose queue
  // holds the request. Hold and mute depend on this: compared with usMspChnl, their replies would
  // be looked for on the wrong channel.
  uint16_t msp = cls == kMspClassSupervisor ? kMspSupervisorChannel : chnl->usMspChnl;
  return VCORE_CheckResponse(msg, msp, cls, kMspTypeConfigReply, fcode);
}

// What a handler does after a send in its state: waits when the command left,
// completes with the send's status when it did not (a refused value, or a transport
// whose failure stopped the response timer).
VapiStatus sent_or_done(VcoreChannel* chnl, VcoreRequest* req, VapiStatus rc, const VcoreHandlerTexts& texts) {
  if (rc == SUCCESS && vcore_awaits_reply(chnl)) return SUCCESS;
  // Reaching this line with SUCCESS means the send reported no error but no reply is awaited.
  // Finishing with SUCCESS would report a command as done that the DSP never confirmed, and
  // waiting would leave the request with nothing to wake it, so the status becomes a transport
  // failure.
  if (rc == SUCCESS) rc = GTL_ERR_ITF_FAILED;
  return vcore_frame_finish(chnl, req, rc, texts);
}

// A request of one command: state 1 sends it (unless `refusal` is not 0, which
// completes at once), state 2 checks its reply and completes.
template <typename Send>
VapiStatus one_command(VcoreChannel* chnl, GtlMsg* msg, const VcoreHandlerTexts& texts, uint8_t cls, uint16_t fcode,
                       Send send, VapiStatus (*refusal)(VcoreChannel*, VcoreRequest*)) {
  // The handler is run again for each step, and usState tells the steps apart. For a tone, the
  // first run finds state 1 and sends; the run that brings the reply finds state 2, checks it
  // against cls and fcode and finishes with the result of that check, good or bad.
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(chnl, texts, &status);
  if (req == nullptr) return status;
  if (req->usState == 1) {
    // The refusal test has to come before the send: the send functions passed in cast and
    // dereference the request's block or the channel's parameter cache without testing them again.
    status = refusal(chnl, req);
    if (status != SUCCESS) return vcore_frame_finish(chnl, req, status, texts);
    return sent_or_done(chnl, req, send(chnl, req), texts);
  }
  if (msg == nullptr) return VAPI_ERR_INVALID_PARAM;
  // A message that arrives in another state is ignored and leaves the request uncompleted.
  if (req->usState != 2) return SUCCESS;
  return vcore_frame_finish(chnl, req, check(chnl, msg, cls, fcode), texts);
}

VapiStatus needs_block(VcoreChannel*, VcoreRequest* req) {
  return req->pvParams != nullptr ? SUCCESS : VAPI_ERR_INVALID_PARAM;
}
VapiStatus no_refusal(VcoreChannel*, VcoreRequest*) { return SUCCESS; }
VapiStatus voip_only(VcoreChannel* chnl, VcoreRequest*) {
  // The connection type is tested along with the pointer because the cache is later read as
  // VapiVoipParams, a layout that holds for VoIP connections.
  return chnl->usConnType == kConnTypeVoip && chnl->pvParamCache != nullptr ? SUCCESS : VAPI_ERR_UNSUPP_FEATURE;
}
VapiStatus voip_with_block(VcoreChannel* chnl, VcoreRequest* req) {
  // The block is tested first, so a request without one ends with VAPI_ERR_INVALID_PARAM even on a
  // connection that is not VoIP. With a block, such a connection gives VAPI_ERR_UNSUPP_FEATURE.
  VapiStatus rc = needs_block(chnl, req);
  return rc != SUCCESS ? rc : voip_only(chnl, req);
}

// The caller ID to send, from the request's block.
MspCallerId caller_id(const VcoreCidBlock* b) {
  // The result points into the block instead of owning copies, so it must not outlive the block.
  // The handler builds it afresh on each run. Without a tone in the block the last pointer is
  // null.
  return MspCallerId{b->ucKind, b->ucMsgType, b->ucLength, b->aucMessage, &b->stGen,
                     b->ucHasTone ? &b->stTone : nullptr};
}

// The options command is answered under a function code that depends on the kind, so ucKind must
// stay the same between the send in state 2 and the check in state 3.
uint16_t cid_options_fcode(const VcoreCidBlock* b) { return b->ucKind != 0 ? kMspFcCidMsgKind1 : kMspFcCidMsgKind0; }

// The state in which a caller ID awaits the DSP's report that it went out.
constexpr uint16_t kCidAwaitsSent = 3;

}  // namespace

// A caller ID takes two commands and one unasked report. State 1 sends the generator settings,
// state 2 checks their reply and sends the options with the message, state 3 checks that reply and
// starts the wait, and state 4 takes the report that the caller ID went out. A failed check in any
// of them ends the request at once with that status.
VapiStatus VCORE_StartCallerId(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  const VcoreHandlerTexts& texts = kStartCidTexts;
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, texts, &status);
  if (req == nullptr) return status;
  auto* block = static_cast<VcoreCidBlock*>(req->pvParams);
  if (block == nullptr) return vcore_frame_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM, texts);
  MspCallerId cid = caller_id(block);
  if (req->usState == 1) return sent_or_done(pstChnl, req, VCORE_CidGenCmd(pstChnl, &cid), texts);
  if (pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  switch (req->usState) {
    case 2:
      status = check(pstChnl, pstMsg, kMspClassChannel, kMspFcCidGen);
      if (status != SUCCESS) break;
      return sent_or_done(pstChnl, req, VCORE_CidOptCmd(pstChnl, &cid), texts);
    case kCidAwaitsSent:
      status = check(pstChnl, pstMsg, kMspClassChannel, cid_options_fcode(block));
      if (status != SUCCESS) break;
      vcore_await_indication(pstChnl, true);  // the report is awaited as long as a reply
      return SUCCESS;
    case 4:
      // The timer is stopped before the report is checked, so it is off whether the check passes
      // or fails.
      vcore_await_indication(pstChnl, false);
      status = VCORE_CheckResponse(pstMsg, pstChnl->usMspChnl, kMspClassChannel, kMspTypeIndication, kMspFcCidSent);
      break;
    default:
      return SUCCESS;
  }
  return vcore_frame_finish(pstChnl, req, status, texts);
}

bool vcore_caller_id_sent(uint32_t uiDevId, VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  // Under the processing lock, so that the head cannot change between the test and the
  // handler's run.
  VcoreSemHold proc(pstChnl->pstProcLock);
  {
    // The state is 3 only once the options reply has been accepted. A report that comes earlier,
    // or while another request is at the head, gives false and leaves the message untouched.
    VcoreSemHold queue(pstChnl->pstQueueLock);
    VcoreRequest* head = vcore_head(pstChnl);
    if (head == nullptr || !head->ucInProgress || head->pfnReqHdlr != VCORE_StartCallerId ||
        head->usState != kCidAwaitsSent)
      return false;
  }
  {
    VcoreSemHold send(pstChnl->pstSendLock);
    // The DSP sends the report unasked, so it does not carry the index of a command. Writing the
    // channel's current index into it lets it pass the index test in vcore_respond. The index is
    // read under the send lock, under which it is also advanced.
    msp_cmd_set_index(pstMsg->pucPayload, msp_host_form(pstMsg), pstChnl->ucSeqIndex);
  }
  UT_TRACE(kVapiModVcore, 1, "Entered VCORE_ProcessResposne on Device %u\r\n", uiDevId);
  USR_ResponseHook(uiDevId, pstMsg);
  // The queue and send locks are released by now and must be: state 4 of the handler calls
  // vcore_await_indication, which takes the send lock, and a semaphore of count 1 would block its
  // own holder. The processing lock stays held, as vcore_respond requires.
  vcore_respond(pstChnl, pstMsg, false);
  return true;
}

VapiStatus VCORE_StopCallerId(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  return one_command(
      pstChnl, pstMsg, kStopCidTexts, kMspClassChannel, kMspFcCidStop,
      [](VcoreChannel* c, VcoreRequest*) { return VCORE_CidStopCmd(c); }, no_refusal);
}

VapiStatus VCORE_StartTone(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  return one_command(
      pstChnl, pstMsg, kStartToneTexts, kMspClassChannel, kMspFcToneGen,
      [](VcoreChannel* c, VcoreRequest* r) { return VCORE_ToneGenCmd(c, static_cast<VapiToneParams*>(r->pvParams)); },
      needs_block);
}

VapiStatus VCORE_StopTone(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  return one_command(
      pstChnl, pstMsg, kStopToneTexts, kMspClassChannel, kMspFcToneStop,
      [](VcoreChannel* c, VcoreRequest* r) {
        auto* b = static_cast<VcoreStopToneBlock*>(r->pvParams);
        // A missing block is allowed here and stands for the value 0, which is why this handler
        // uses no_refusal where VCORE_StartTone uses needs_block.
        return VCORE_ToneStopCmd(c, b != nullptr ? b->usValue : 0);
      },
      no_refusal);
}

VapiStatus VCORE_EchoCancellorReset(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  return one_command(
      pstChnl, pstMsg, kEchoTexts, kMspClassChannel, kMspFcEchoCancel,
      [](VcoreChannel* c, VcoreRequest*) {
        // The parameters come from the connection's cache at the time of the send, not from the
        // request, so the command carries whatever echo canceller settings the cache then holds.
        return VCORE_VoipEchoCancel(c, &static_cast<VapiVoipParams*>(c->pvParamCache)->pstECanParams);
      },
      voip_only);
}

VapiStatus VCORE_SendNte(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  return one_command(
      pstChnl, pstMsg, kNteTexts, kMspClassChannel, kMspFcNte,
      [](VcoreChannel* c, VcoreRequest* r) {
        // voip_with_block has already shown that the block is there. The fourth value is cut to 16
        // bits on its way to the builder.
        const auto* b = static_cast<VcoreNteBlock*>(r->pvParams);
        // The five values in the operation's order, as the builder takes them.
        return VCORE_SendNteCmd(c, b->uiEvent, b->usSecond, b->usThird, static_cast<uint16_t>(b->uiFourth),
                                b->usFifth);
      },
      voip_with_block);
}

VapiStatus VCORE_PutParticipantOnHold(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  return one_command(
      pstChnl, pstMsg, kHoldTexts, kMspClassSupervisor, kMspFcPartHold,
      [](VcoreChannel* c, VcoreRequest* r) {
        // The participant is named inside the command by its conference number and channel, while
        // the command itself goes to the supervisor. The reply is therefore checked with the
        // supervisor class.
        const auto* b = static_cast<VcoreHoldBlock*>(r->pvParams);
        return VCORE_HoldParticipant(c, b->ucHoldState, static_cast<uint16_t>(b->uiSrcChnl), b->usConfNum,
                                     b->usPartChnl);
      },
      needs_block);
}

VapiStatus VCORE_MutePartId(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  return one_command(
      pstChnl, pstMsg, kMuteTexts, kMspClassSupervisor, kMspFcPartMute,
      [](VcoreChannel* c, VcoreRequest* r) {
        const auto* b = static_cast<VcoreMuteBlock*>(r->pvParams);
        return VCORE_MuteParticipant(c, b->usMute, b->usConfNum, b->usPartChnl);
      },
      needs_block);
}

// Detection modes 0 and 1 send their mode and the parameters; any other mode (kept as
// 2) switches detection off and on before the parameters.
VapiStatus VCORE_EnableCIDDetection(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  const VcoreHandlerTexts& texts = kCidDetTexts;
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, texts, &status);
  if (req == nullptr) return status;
  auto* block = static_cast<VcoreCidDetBlock*>(req->pvParams);
  if (block == nullptr) return vcore_frame_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM, texts);
  if (req->usState == 1) {
    // The mode is written back because later runs test it for 2. A mode of 5 becomes 2 here and
    // sends 0 first; left at 5, the next run would take it for a single mode command and never
    // switch detection on again.
    if (block->ucMode > 1) block->ucMode = 2;
    return sent_or_done(pstChnl, req, VCORE_CidDetCmd80B1(pstChnl, block->ucMode == 2 ? 0 : block->ucMode), texts);
  }
  if (pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  const bool twice = block->ucMode == 2;
  // The last state is the one that receives the reply to the parameters. Mode 1 sends mode 1 in
  // state 1 and the parameters in state 2, and ends in state 3. Mode 2 sends 0, then 1, then the
  // parameters in states 1 to 3, and ends in state 4.
  const uint16_t last = twice ? 4 : 3;
  if (req->usState > last) return SUCCESS;
  const uint16_t fcode = req->usState == last ? kMspFcCidDetParams : kMspFcCidDetMode;
  status = check(pstChnl, pstMsg, kMspClassChannel, fcode);
  // A refused mode command ends the request here, before the parameters are sent; in the last
  // state a good reply ends it too.
  if (status != SUCCESS || req->usState == last) return vcore_frame_finish(pstChnl, req, status, texts);
  if (twice && req->usState == 2) return sent_or_done(pstChnl, req, VCORE_CidDetCmd80B1(pstChnl, 1), texts);
  return sent_or_done(pstChnl, req, VCORE_CidDetCmd80AE(pstChnl, &block->stDet), texts);
}
