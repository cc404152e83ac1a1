// The request state handlers of conferences and their participants, all queued on the
// device's supervisor channel. A participant's creation moves to the participant's new
// channel once the DSP made it; a destruction turns a participant's voice off through a
// copy of itself on the participant's channel while it waits, parked, on the
// supervisor channel.
//
// The host never keeps a participant the DSP did not give a usable number (the
// participant table has kConfParticipants entries) nor a conference record whose
// participants are gone: a participant numbered beyond the table is destroyed on the
// DSP again and its creation fails; a conference's destruction frees, on the host, the
// participant its 0x9313 was sent for and, when it ends early, those left, before the
// record goes.
#include "VAPI/vcore/vcore_conf.h"

#include <cstring>

#include "VAPI/common/vapi/mspcmds/msp_media_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/vcore/vcore_carry.h"

namespace {

const VcoreHandlerTexts kCreateConfTexts = {"Entered VCORE_CreateConference\n",
                                            "Exiting..Invalid Chnl Pointer passed\n",
                                            "VCORE_CreateConference: Request list empty\n",
                                            "VCORE_CreateConference: Req state = %d, Conn = %d\n",
                                            true,
                                            "VCORE_CreateConference: Completing Req (State = %d) Status = %d Conn %d\n",
                                            "VCORE_CreateConference: Exiting with status %d\n",
                                            1};
const VcoreHandlerTexts kCreatePartTexts = {
    "Entered VCORE_CreateParticipant\n",
    "Exiting..Invalid Chnl Pointer passed\n",
    "VCORE_CreateParticipant: Request list empty\n",
    "VCORE_CreateParticipant: Req state = %d, Conn = %d\n",
    true,
    "VCORE_CreateParticipant: Completing Req (State = %d) Status = %d Conn %d\n",
    "VCORE_CreateParticipant: Exiting with status %d\n",
    1};
const VcoreHandlerTexts kDestroyConfTexts = {"Entered VCORE_DestroyConference\n",
                                             "Invalid ChnlId Passed to VCORE_DestroyConference\n",
                                             "VCORE_DestroyConference: Request list empty\n",
                                             "VCORE_DestroyConference: Conn %u Req state = %d\n",
                                             false,
                                             "VCORE_DestroyConference Completing req (state=%d status=%d conn=%u)\n",
                                             nullptr,
                                             1};
const VcoreHandlerTexts kDestroyPartTexts = {"Entered VCORE_DestroyParticipant\n",
                                             "Invalid ChnlId Passed to VCORE_DestroyParticipant\n",
                                             "VCORE_DestroyParticipant: Request list empty\n",
                                             "VCORE_DestroyParticipant: Conn %u Req state = %d\n",
                                             false,
                                             "VCORE_DestroyParticipant Completing req (state=%d status=%d conn=%u)\n",
                                             nullptr,
                                             1};

// The states of a participant creation that destroys the DSP's participant again.
constexpr uint16_t kPartUndo = 0x40;

VapiStatus check_supv(GtlMsg* msg, uint16_t fcode) {
  return VCORE_CheckResponse(msg, kMspSupervisorChannel, kMspClassSupervisor, kMspTypeConfigReply, fcode);
}
VapiStatus check_chnl(VcoreChannel* chnl, GtlMsg* msg, uint16_t fcode) {
  return VCORE_CheckResponse(msg, chnl->usMspChnl, kMspClassChannel, kMspTypeConfigReply, fcode);
}

// A send whose builder gives 0 whatever the transport did: the response timer tells.
VapiStatus sent(VcoreChannel* chnl, VapiStatus rc) {
  if (rc == SUCCESS && !vcore_awaits_reply(chnl)) return GTL_ERR_ITF_FAILED;
  return rc;
}

// The number a supervisor reply gives in its first result word (bytes 10 and 11).
bool reply_number(const GtlMsg* reply, uint16_t* number) {
  if (msp_cmd_length(reply->pucPayload, msp_host_form(reply)) < 12 || reply->uiByteLen < 12) return false;
  *number = get_le16(reply->pucPayload + 10);
  return true;
}

VapiVoipParams* voip(VcoreChannel* chnl) { return static_cast<VapiVoipParams*>(chnl->pvParamCache); }

// ---- Conference creation ----

VapiStatus create_conference_done(VcoreChannel* supv, VcoreRequest* req, VapiStatus status) {
  return vcore_frame_finish(supv, req, status, kCreateConfTexts);
}

}  // namespace

VcoreConference* VCORE_InitConference(DmgrDevice* pstDev, uint16_t usMspConfId, const VcoreConfBlock* pstProto) {
  if (pstDev == nullptr || pstProto == nullptr) return nullptr;
  auto* params = static_cast<VapiConfParams*>(UT_Calloc(1, sizeof(VapiConfParams)));
  auto* opts = static_cast<VapiConf9316*>(UT_Calloc(1, sizeof(VapiConf9316)));
  VcoreConference* conf = params != nullptr && opts != nullptr
                              ? DMGR_AddConf(pstDev, usMspConfId, pstProto->uiConfId)
                              : nullptr;
  if (conf == nullptr) {
    UT_Free(params);
    UT_Free(opts);
    return nullptr;
  }
  uint8_t word[4];
  std::memcpy(word, &pstProto->uiParams, sizeof word);  // its first two bytes are the 0x9310 fields
  *params = {word[0], word[1]};
  if (pstProto->ucHasOptions)
    std::memcpy(opts, pstProto->aucOptions, sizeof(VapiConf9316));
  else if (const VapiConfConfig* table = DMGR_GetConfigTable())
    *opts = table->stConfDefault;
  if (pstProto->ucOptionsFlag) opts->R1 = 1;
  conf->uiConfId = pstProto->uiConfId;
  conf->usMspConfId = usMspConfId;
  conf->pstDev = pstDev;
  conf->pstConfParams = params;
  conf->ucOptionsFlag = pstProto->ucOptionsFlag;
  conf->pstConf9316 = opts;
  return conf;
}

VapiStatus VCORE_CreateConference(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kCreateConfTexts, &status);
  if (req == nullptr) return status;
  auto* proto = static_cast<VcoreConfBlock*>(req->pvParams);
  if (proto == nullptr) {
    vcore_set_state(pstChnl, req, 0xFF);
    return create_conference_done(pstChnl, req, VAPI_ERR_INVALID_PARAM);
  }
  if (req->usState == 1) {
    uint8_t word[4];
    std::memcpy(word, &proto->uiParams, sizeof word);
    VapiConfParams params{word[0], word[1]};
    status = sent(pstChnl, VCORE_ConfCreateCmd(pstChnl, &params));
    return status == SUCCESS ? SUCCESS : create_conference_done(pstChnl, req, status);
  }
  if (pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  if (req->usState == 3) return create_conference_done(pstChnl, req, check_supv(pstMsg, kMspFcConfOptions));
  if (req->usState != 2) return SUCCESS;
  status = check_supv(pstMsg, kMspFcConfCreate);
  uint16_t number = 0;
  if (status == SUCCESS && !reply_number(pstMsg, &number)) status = VAPI_ERR_UNEXPECTED_MSP_RESPONSE;
  if (status != SUCCESS) return create_conference_done(pstChnl, req, status);
  VcoreConference* conf = VCORE_InitConference(pstChnl->pstDev, number, proto);
  if (conf == nullptr) return create_conference_done(pstChnl, req, VAPI_ERR_NOMEM);
  UT_TRACE(kVapiModVcore, 2, "Created MSP Conference %d on Dev %d ConfId %d\n", number,
           static_cast<int>(pstChnl->pstDev->uiDevId), static_cast<int>(conf->uiConfId));
  auto* opts = static_cast<VapiConf9316*>(conf->pstConf9316);
  if (opts->R1 == 0) return create_conference_done(pstChnl, req, SUCCESS);
  status = sent(pstChnl, VCORE_ConfCmd9316(pstChnl, number, opts));
  return status == SUCCESS ? SUCCESS : create_conference_done(pstChnl, req, status);
}

void vcore_free_conferences(DmgrDevice* pstDev) {
  for (uint16_t n = 0; n < kDmgrConfSlots; ++n) {
    VcoreConference* conf = pstDev->apstConf[n];
    if (conf == nullptr) continue;
    UT_Free(conf->pstConfParams);
    UT_Free(conf->pstConf9316);
    DMGR_RemoveConf(pstDev, n);
  }
}

// ---- Participant creation ----

namespace {

VapiStatus create_part_done(VcoreChannel* chnl, VcoreRequest* req, VapiStatus status) {
  auto* proto = static_cast<VcoreChannel*>(req->pvParams);
  if (proto != nullptr) {  // a cache no channel took
    UT_Free(proto->pvParamCache);
    proto->pvParamCache = nullptr;
  }
  return vcore_frame_finish(chnl, req, status, kCreatePartTexts);
}

// The configuration table's participant options, when they are to be sent.
const VapiPartParams* part_options() {
  const VapiConfConfig* table = DMGR_GetConfigTable();
  if (table == nullptr || vapi_part_option_word(table->stPartOptions) == 0) return nullptr;
  return &table->stPartOptions;
}

// The DSP's participant numbered beyond the table: destroyed again, and the creation
// fails once the DSP answered.
VapiStatus refuse_number(VcoreChannel* supv, VcoreRequest* req, VcoreChannel* proto, uint16_t number) {
  UT_ErrorLog(kVapiModVcore, "VCORE_CreateParticipant: MSP Participant %u beyond the table\n", number);
  vcore_set_state(supv, req, kPartUndo);
  if (sent(supv, VCORE_ConfDestroyPartCmd(supv, number, proto->pstConf->usMspConfId)) == SUCCESS) return SUCCESS;
  return create_part_done(supv, req, VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
}

// State 2: the DSP made the participant; the request moves to its new channel.
VapiStatus participant_made(VcoreChannel* supv, VcoreRequest* req, VcoreChannel* proto, GtlMsg* reply) {
  VapiStatus status = check_supv(reply, kMspFcPartCreate);
  uint16_t number = 0;
  if (status == SUCCESS && !reply_number(reply, &number)) status = VAPI_ERR_UNEXPECTED_MSP_RESPONSE;
  if (status != SUCCESS) return create_part_done(supv, req, status);
  if (number >= kConfParticipants) return refuse_number(supv, req, proto, number);
  VcoreConference* conf = proto->pstConf;
  VcoreChannel* part = vcore_init_created_channel(supv->pstDev, number, proto);
  if (part == nullptr) return create_part_done(supv, req, VAPI_ERR_NOMEM);
  proto->pvParamCache = nullptr;  // the channel's from now on
  part->ucPartSide = proto->ucPartSide;
  part->pstConf = conf;
  conf->apstParticipants[number] = part;
  UT_TRACE(kVapiModVcore, 2, "Created MSP Participant %d on Dev %d Participant Id %d\n", number,
           static_cast<int>(supv->pstDev->uiDevId), static_cast<int>(part->uiConnId));
  {
    VcoreSemHold queue(supv->pstQueueLock);
    UT_RemoveNode(supv->pstReqList, req);
  }
  if (!UT_IsListEmpty(supv->pstReqList)) VCORE_ProcessRequest(supv, nullptr);
  req->pstNext = nullptr;
  const VapiPartParams* opts = part_options();
  // Its first command goes out under the new channel's processing lock, so that its
  // reply comes after the request stands in the new queue.
  VcoreSemHold proc(part->pstProcLock);
  {
    VcoreSemHold queue(part->pstQueueLock);
    UT_AddToTail(part->pstReqList, req);
    if (opts == nullptr) req->usState = 3;  // no options: VCEOPT is the first command
  }
  status = opts != nullptr ? VCORE_PartCmd80D1(part, opts) : VCORE_VoipVceopt(part, &voip(part)->pstVceParams);
  status = sent(part, status);
  if (status == SUCCESS) return SUCCESS;
  vcore_connection_ready(part);  // made, as the DSP holds it
  return create_part_done(part, req, status);
}

}  // namespace

VapiStatus VCORE_CreateParticipant(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kCreatePartTexts, &status);
  if (req == nullptr) return status;
  auto* proto = static_cast<VcoreChannel*>(req->pvParams);
  if (req->usState >= 2 && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  if (proto == nullptr || proto->pstConf == nullptr || DMGR_GetConfigTable() == nullptr ||
      (req->usState <= 2 && proto->pvParamCache == nullptr)) {
    vcore_set_state(pstChnl, req, 0xFF);
    return create_part_done(pstChnl, req, VAPI_ERR_INVALID_PARAM);
  }
  switch (req->usState) {
    case 1:
      status = sent(pstChnl, VCORE_ConfCreatePartCmd(pstChnl, proto->ucPartSide, proto->usTimeSlot,
                                                      proto->pstConf->usMspConfId));
      return status == SUCCESS ? SUCCESS : create_part_done(pstChnl, req, status);
    case 2:
      return participant_made(pstChnl, req, proto, pstMsg);
    case 3:
      status = check_chnl(pstChnl, pstMsg, kMspFcPartOptions);
      if (status == SUCCESS) status = sent(pstChnl, VCORE_VoipVceopt(pstChnl, &voip(pstChnl)->pstVceParams));
      if (status == SUCCESS) return SUCCESS;
      break;
    case 4:
      status = check_chnl(pstChnl, pstMsg, kMspFcVceopt);
      if (status == SUCCESS) status = sent(pstChnl, VCORE_VoipVopena(pstChnl, &voip(pstChnl)->stVopena));
      if (status == SUCCESS) return SUCCESS;
      break;
    case 5:
      status = check_chnl(pstChnl, pstMsg, kMspFcVopena);
      break;
    case kPartUndo + 1:  // the DSP's answer to the 0x9313, whatever it is
      return create_part_done(pstChnl, req, VAPI_ERR_UNEXPECTED_MSP_RESPONSE);
    default:
      return SUCCESS;
  }
  vcore_connection_ready(pstChnl);  // made, as the DSP holds it
  return create_part_done(pstChnl, req, status);
}

// ---- Destruction ----

namespace {

// The copy's block begins as the request's does, never parked itself.
struct CopyBlock {
  VcoreConfDestroyBlock stHead;
  VcoreRequest* pstQueued;  // the request parked on the supervisor channel
  VcoreChannel* pstSupv;
};

bool parked(const VcoreRequest* req) {
  const auto* b = static_cast<const VcoreConfDestroyBlock*>(req->pvParams);
  return b != nullptr && b->ucCopyAtWork != 0;
}

void note_failure(VcoreConfDestroyBlock* b, VapiStatus status) {
  if (b->iFirstFailure == SUCCESS) b->iFirstFailure = status;
}

// The participant's channel leaves the host (its table entry is emptied); a channel
// that is no participant stays.
void free_participant(VcoreChannel* part) {
  if (part != nullptr && part->ucPartSide < 2) vcore_retire_channel(part);
}

VcoreChannel* first_participant(const VcoreConference* conf) {
  for (VcoreChannel* p : conf->apstParticipants)
    if (p != nullptr) return p;
  return nullptr;
}

// The end of a conference's destruction: the participants the host still holds go,
// then the record, whatever the DSP answered.
VapiStatus conference_done(VcoreChannel* supv, VcoreRequest* req, VapiStatus status) {
  auto* b = static_cast<VcoreConfDestroyBlock*>(req->pvParams);
  if (b != nullptr && b->iFirstFailure != SUCCESS) status = b->iFirstFailure;
  VcoreConference* conf = b != nullptr ? DMGR_GetConference(b->uiConfId) : nullptr;
  if (conf != nullptr) {
    for (VcoreChannel* p : conf->apstParticipants) free_participant(p);
    UT_Free(conf->pstConfParams);
    UT_Free(conf->pstConf9316);
    DMGR_RemoveConf(conf->pstDev, conf->usMspConfId);
  }
  return vcore_frame_finish(supv, req, status, kDestroyConfTexts);
}

VapiStatus participant_done(VcoreChannel* supv, VcoreRequest* req, VapiStatus status) {
  auto* b = static_cast<VcoreConfDestroyBlock*>(req->pvParams);
  if (b != nullptr) {
    if (b->iFirstFailure != SUCCESS) status = b->iFirstFailure;
    free_participant(DMGR_GetChnl(supv->pstDev->uiDevId, b->usPartChnl));
  }
  return vcore_frame_finish(supv, req, status, kDestroyPartTexts);
}

bool is_conference(const VcoreRequest* req) { return req->pfnReqHdlr == VCORE_DestroyConference; }

VapiStatus end(VcoreChannel* supv, VcoreRequest* req, VapiStatus status) {
  return is_conference(req) ? conference_done(supv, req, status) : participant_done(supv, req, status);
}

// 0x9313 for the participant on the supervisor channel; the request then awaits its
// reply in state 3 (next entry 4).
VapiStatus send_destroy(VcoreChannel* supv, VcoreRequest* req, VcoreChannel* part) {
  auto* b = static_cast<VcoreConfDestroyBlock*>(req->pvParams);
  b->usSentFor = part->usMspChnl;
  vcore_set_state(supv, req, 3);
  uint16_t conf = part->pstConf != nullptr ? part->pstConf->usMspConfId : 0xFFFF;
  VapiStatus status = sent(supv, VCORE_ConfDestroyPartCmd(supv, part->usMspChnl, conf));
  return status == SUCCESS ? SUCCESS : end(supv, req, status);
}

// A participant's step: its voice off first through a copy on its channel when on,
// else its 0x9313.
VapiStatus take_down(VcoreChannel* supv, VcoreRequest* req, VcoreChannel* part) {
  auto* b = static_cast<VcoreConfDestroyBlock*>(req->pvParams);
  if (part->pvParamCache == nullptr || voip(part)->stVopena.uVoiceOperation == 0) return send_destroy(supv, req, part);
  auto* cb = static_cast<CopyBlock*>(UT_Calloc(1, sizeof(CopyBlock)));
  if (cb == nullptr) return end(supv, req, VAPI_ERR_NOMEM);
  cb->pstQueued = req;
  cb->pstSupv = supv;
  {
    VcoreSemHold queue(supv->pstQueueLock);
    req->usState = 1;  // the copy's first entry is state 2
    b->ucCopyAtWork = 1;
  }
  VapiStatus rc = vcore_carry_copy(part, req, cb);
  if (rc == SUCCESS) return SUCCESS;  // the request is the copy's to go on with
  vcore_unpark(supv, req, &b->ucCopyAtWork, 1);
  return end(supv, req, rc);
}

// The conference's next step: its next participant, or 0x9311 once none is left.
VapiStatus next_step(VcoreChannel* supv, VcoreRequest* req, VcoreConference* conf) {
  VcoreChannel* part = first_participant(conf);
  if (part != nullptr) return take_down(supv, req, part);
  vcore_set_state(supv, req, 4);
  VapiStatus status = sent(supv, VCORE_ConfDestroyCmd(supv, conf->usMspConfId));
  return status == SUCCESS ? SUCCESS : end(supv, req, status);
}

// The copy on the participant's channel: voice off (state 2), then its reply (3).
VapiStatus copy_step(VcoreChannel* part, VcoreRequest* copy, GtlMsg* msg) {
  auto* cb = static_cast<CopyBlock*>(copy->pvParams);
  VcoreRequest* queued = cb->pstQueued;
  VcoreChannel* supv = cb->pstSupv;
  auto* b = static_cast<VcoreConfDestroyBlock*>(queued->pvParams);
  VapiStatus status;
  if (copy->usState == 2) {
    voip(part)->stVopena.uVoiceOperation = 0;
    status = sent(part, VCORE_VoipVopena(part, &voip(part)->stVopena));
    if (status == SUCCESS) return SUCCESS;
  } else {
    if (msg == nullptr) return VAPI_ERR_INVALID_PARAM;
    if (copy->usState != 3) return SUCCESS;
    status = check_chnl(part, msg, kMspFcVopena);
  }
  vcore_drop_copy(part, copy);
  vcore_unpark(supv, queued, &b->ucCopyAtWork, 2);
  if (status != SUCCESS) return end(supv, queued, status);
  return send_destroy(supv, queued, part);
}

// State 4: the DSP's answer to a 0x9313. The participant it was sent for leaves the
// host whatever the answer names; a refusal stays the request's result while the
// destruction goes on.
VapiStatus participant_gone(VcoreChannel* supv, VcoreRequest* req, GtlMsg* msg) {
  auto* b = static_cast<VcoreConfDestroyBlock*>(req->pvParams);
  VapiStatus status = check_supv(msg, kMspFcPartDestroy);
  free_participant(DMGR_GetChnl(supv->pstDev->uiDevId, b->usSentFor));
  if (!is_conference(req)) return participant_done(supv, req, status);
  if (status != SUCCESS) note_failure(b, status);
  VcoreConference* conf = DMGR_GetConference(b->uiConfId);
  if (conf == nullptr) return end(supv, req, VAPI_ERR_INVALID_PARAM);
  return next_step(supv, req, conf);
}

}  // namespace

VapiStatus VCORE_DestroyConference(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kDestroyConfTexts, &status, parked);
  if (req == nullptr) return status;
  if (pstChnl->usMspChnl != kMspSupervisorChannel) return copy_step(pstChnl, req, pstMsg);
  auto* b = static_cast<VcoreConfDestroyBlock*>(req->pvParams);
  if (req->usState > 2 && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  if (b == nullptr) {
    vcore_set_state(pstChnl, req, 0xFF);
    return vcore_frame_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM, kDestroyConfTexts);
  }
  VcoreConference* conf = DMGR_GetConference(b->uiConfId);
  if (conf == nullptr) {
    UT_ErrorLog(kVapiModVcore, "VCORE_DestroyConference: Invalid conference id confId:%d\n",
                static_cast<int>(b->uiConfId));
    return vcore_frame_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM, kDestroyConfTexts);
  }
  switch (req->usState) {
    case 1:
      return next_step(pstChnl, req, conf);
    case 4:
      return participant_gone(pstChnl, req, pstMsg);
    case 5:
      return conference_done(pstChnl, req, check_supv(pstMsg, kMspFcConfDestroy));
    default:
      return SUCCESS;
  }
}

VapiStatus VCORE_DestroyParticipant(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kDestroyPartTexts, &status, parked);
  if (req == nullptr) return status;
  if (pstChnl->usMspChnl != kMspSupervisorChannel) return copy_step(pstChnl, req, pstMsg);
  auto* b = static_cast<VcoreConfDestroyBlock*>(req->pvParams);
  if (req->usState > 2 && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  VcoreChannel* part = b != nullptr ? DMGR_GetChnl(pstChnl->pstDev->uiDevId, b->usPartChnl) : nullptr;
  if (b == nullptr || (req->usState == 1 && (part == nullptr || part->ucPartSide > 1)))
    return vcore_frame_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM, kDestroyPartTexts);
  switch (req->usState) {
    case 1:
      UT_TRACE(kVapiModVcore, 2, "VCORE_DestroyParticipant: ConnState = %d\n", part->ucState);
      return take_down(pstChnl, req, part);
    case 4:
      return participant_gone(pstChnl, req, pstMsg);
    default:
      return SUCCESS;
  }
}
