// The request state handlers' frame, the connections as the operations see them, and
// the channels retired until no thread can hold them.
#include "VAPI/vcore/vcore_frame.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "VAPI/dmgr/dmgr.h"

namespace {

// Guards the connection table against the creation's half-built channels: a creation
// makes its channel findable and marks it as being created in one step, and the
// operations look connections up under the same lock.
std::mutex& conn_lock() {
  static std::mutex* m = new std::mutex;  // the receive and timer threads may outlast statics
  return *m;
}

struct Retired {
  std::mutex lock;
  std::vector<VcoreChannel*> channels;
  std::atomic<bool> any{false};
};
Retired& retired() {
  static Retired* r = new Retired;
  return *r;
}

}  // namespace

VcoreRequest* vcore_frame_enter(VcoreChannel* pstChnl, const VcoreHandlerTexts& texts, VapiStatus* pstatus,
                                bool (*parked)(const VcoreRequest*)) {
  UT_TRACE(kVapiModVcore, 1, "%s", texts.entry);
  if (pstChnl == nullptr) {
    UT_ErrorLog(kVapiModVcore, "%s", texts.no_channel);
    *pstatus = VAPI_ERR_INVALID_PARAM;
    return nullptr;
  }
  VcoreRequest* req;
  uint16_t state;
  {
    VcoreSemHold queue(pstChnl->pstQueueLock);
    req = vcore_head(pstChnl);
    if (req == nullptr) {
      UT_ErrorLog(kVapiModVcore, "%s", texts.empty_queue);
      *pstatus = VAPI_ERR_LIB_INITIALIZED;
      return nullptr;
    }
    if (parked != nullptr && parked(req)) {
      *pstatus = SUCCESS;
      return nullptr;
    }
    state = ++req->usState;
  }
  if (texts.state_first)
    UT_TRACE(kVapiModVcore, 2, texts.state, state, pstChnl->uiConnId);
  else
    UT_TRACE(kVapiModVcore, 2, texts.state, pstChnl->uiConnId, state);
  *pstatus = SUCCESS;
  return req;
}

void vcore_frame_complete(VcoreChannel* pstChnl, VcoreRequest* pstReq, VapiStatus status,
                          const VcoreHandlerTexts& texts) {
  pstReq->pvOutData = nullptr;
  pstReq->uiOutLen = 0;
  pstReq->iStatus = status;
  UT_TRACE(kVapiModVcore, 2, texts.completion, pstReq->usState, static_cast<int>(status), pstChnl->uiConnId);
  VCORE_DoReqCompletion(pstChnl, pstReq, 1);
}

VapiStatus vcore_frame_exit(const VcoreHandlerTexts& texts, VapiStatus status) {
  if (texts.exit != nullptr) UT_TRACE(kVapiModVcore, texts.exit_level, texts.exit, static_cast<int>(status));
  return status;
}

VapiStatus vcore_frame_finish(VcoreChannel* pstChnl, VcoreRequest* pstReq, VapiStatus status,
                              const VcoreHandlerTexts& texts) {
  vcore_frame_complete(pstChnl, pstReq, status, texts);
  return vcore_frame_exit(texts, status);
}

void vcore_set_state(VcoreChannel* pstChnl, VcoreRequest* pstReq, uint16_t usState) {
  VcoreSemHold queue(pstChnl->pstQueueLock);
  pstReq->usState = usState;
}

bool vcore_awaits_reply(VcoreChannel* pstChnl) {
  VcoreSemHold send(pstChnl->pstSendLock);
  return pstChnl->ucTimerArmed != 0;
}

VapiStatus vcore_queue_carried(VcoreChannel* pstTarget, VcoreRequest* pstReq, bool* pbAccepted) {
  pstReq->pstNext = nullptr;
  pstReq->ucInProgress = 0;
  *pbAccepted = false;
  if (pstTarget == nullptr || pstTarget->pstProcLock == nullptr) return VAPI_ERR_INVALID_PARAM;
  // A reply for the target is taken under its processing lock; so is this launch, so that
  // no stale reply runs the request's handler while its first state here is not done.
  VcoreSemHold proc(pstTarget->pstProcLock);
  return vcore_process_request(pstTarget, pstReq, pbAccepted);
}

VcoreChannel* VCORE_FindConnection(uint32_t uiConnId) {
  std::lock_guard<std::mutex> lock(conn_lock());
  VcoreChannel* chnl = DMGR_GetConnection(uiConnId);
  return chnl != nullptr && chnl->ucCreating == 0 ? chnl : nullptr;
}

bool vcore_connection_exists(uint32_t uiConnId) {
  std::lock_guard<std::mutex> lock(conn_lock());
  return DMGR_GetConnection(uiConnId) != nullptr;
}

VcoreChannel* vcore_init_created_channel(DmgrDevice* pstDev, uint16_t usMspChnl, VcoreChannel* pstProto) {
  std::lock_guard<std::mutex> lock(conn_lock());
  VcoreChannel* chnl = VCORE_InitChannel(pstDev, usMspChnl, pstProto);
  if (chnl != nullptr) chnl->ucCreating = 1;
  return chnl;
}

void vcore_connection_ready(VcoreChannel* pstChnl) {
  std::lock_guard<std::mutex> lock(conn_lock());
  pstChnl->ucCreating = 0;
}

void vcore_retire_channel(VcoreChannel* pstChnl) {
  {
    std::lock_guard<std::mutex> lock(conn_lock());
    DMGR_DetachChnl(pstChnl->pstDev, pstChnl->usMspChnl);
  }
  vcore_unregister_channel(pstChnl->uiTimerToken);
  if (pstChnl->ucPartSide < 2 && pstChnl->pstConf != nullptr && pstChnl->usMspChnl < kConfParticipants &&
      pstChnl->pstConf->apstParticipants[pstChnl->usMspChnl] == pstChnl)
    pstChnl->pstConf->apstParticipants[pstChnl->usMspChnl] = nullptr;
  Retired& r = retired();
  std::lock_guard<std::mutex> lock(r.lock);
  r.channels.push_back(pstChnl);
  r.any.store(true);
}

void vcore_reap_channels() {
  Retired& r = retired();
  if (!r.any.load() || vcore_hold() == VcoreHold::Shared) return;
  VcoreExclusive alone;  // no thread holds a retired channel any more
  std::vector<VcoreChannel*> channels;
  {
    std::lock_guard<std::mutex> lock(r.lock);
    channels.swap(r.channels);
    r.any.store(false);
  }
  for (VcoreChannel* chnl : channels) vcore_free_channel(chnl, true);
}

VcoreOperation::VcoreOperation() = default;
