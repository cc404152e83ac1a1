// The request engine: channels, queueing and launching, completion, the send step
// with the sequence index and the response timer, time-outs and terminators.
#include <cstring>
#include <initializer_list>

#include "VAPI/dmgr/dmgr.h"
#include "VAPI/transport/gtl.h"
#include "VAPI/utils/ut.h"
#include "VAPI/utils/ut_containers.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_internal.h"
#include "VAPI/vcore/vcore_lock.h"

namespace {

// The first words of a host recording's or playing's parameter block: its duration
// timer is the second word.
struct SpeechParamsHead {
  // VCORE_RecPlayTerminator casts a request's parameter block to this, so the order and types of
  // these members must stay those of the real blocks' beginning.
  uint8_t aucBytes[4];
  UtTimer* pstDurationTimer;
};

// Timer callbacks: the argument is the channel's token, never a pointer to it.
void response_timer_fired(void* token) {
  // Held from the lookup to the end of the handling: VCORE_FreeChannel unregisters and frees under
  // VcoreExclusive, so a channel found here stays while it is used.
  VcoreShared use;
  VcoreChannel* chnl = vcore_channel_of(reinterpret_cast<uintptr_t>(token));
  if (chnl != nullptr) VCORE_RequestTimeout(chnl);
}

void duration_timer_fired(void* token) {
  VcoreShared use;
  VcoreChannel* chnl = vcore_channel_of(reinterpret_cast<uintptr_t>(token));
  if (chnl != nullptr) VCORE_RecPlayTerminator(chnl);
}

void* token_arg(const VcoreChannel* chnl) { return reinterpret_cast<void*>(chnl->uiTimerToken); }

// Frees every lock, list and timer the channel has; NULL ones are skipped.
void release_channel_parts(VcoreChannel* chnl) {
  // The timer goes before the locks, because its callback takes the processing and send locks.
  UT_DeleteTimer(chnl->pstRespTimer);
  UT_DeleteList(chnl->pstReqList);
  for (UtSem* sem : {chnl->pstSendLock, chnl->pstQueueLock, chnl->pstSpeechSem, chnl->pstProcLock})
    if (sem != nullptr) UT_SemDestroy(sem);
  // Cleared so that a second release finds nothing, and so that vcore_free_channel can tell from a
  // null lock or list that there is no queue to empty.
  chnl->pstRespTimer = nullptr;
  chnl->pstReqList = nullptr;
  chnl->pstSendLock = chnl->pstQueueLock = chnl->pstSpeechSem = chnl->pstProcLock = nullptr;
}

// The request a blocking caller waits on and reads, when it is not `req` itself: a
// destruction's copy that took its caller over stands for the request the caller queued.
VcoreRequest* waited_request(VcoreRequest* req) {
  // NULL means the ordinary case, in which the caller waits on `req` itself.
  if (req->pfnReqHdlr != VCORE_DestroyConnection || req->pvParams == nullptr) return nullptr;
  return static_cast<VcoreDestroyBlock*>(req->pvParams)->pstQueued;
}

// A request taken out of a channel that is being freed: completed with -68017.
void complete_orphan(VcoreRequest* req) {
  req->iStatus = VAPI_ERR_DEVICE_NOT_UP;
  // A failed request hands over no output, so what a handler had already stored is dropped.
  UT_Free(req->pvOutData);
  req->pvOutData = nullptr;
  req->uiOutLen = 0;
  vcore_free_msg(req->pstMsg);
  req->pstMsg = nullptr;
  vcore_count_completed();
  if (req->pfnCallback == nullptr) {
    // Looked up and given its status before the post: once woken, the caller may read and free its
    // request at any moment.
    VcoreRequest* waited = waited_request(req);
    if (waited != nullptr) waited->iStatus = req->iStatus;
    UT_SemPost(req->CompSem);  // the woken caller frees the request it waits on
    if (waited != nullptr) {   // and this copy is no one's but the engine's
      UT_Free(req->pvParams);
      UT_Free(req);
    }
    return;
  }
  req->pfnCallback(req->uiId, req->ucCmdLevel, req->iStatus, nullptr, 0, req->uiReqId);
  // Must come before the block is freed, since the timer or parameter cache it releases is reached
  // through the block.
  vcore_release_block(req->pfnReqHdlr, req->pvParams);
  UT_Free(req->pvParams);
  UT_Free(req);
}

}  // namespace

// Takes ownership of both parts, so the payload pointer must be the start of its allocation and
// not one moved on by a walk.
void vcore_free_msg(GtlMsg* pstMsg) {
  if (pstMsg == nullptr) return;
  UT_Free(pstMsg->pucPayload);
  UT_Free(pstMsg);
}

// NULL when the list is empty. The callers here hold the queue lock, so the head cannot be removed
// under them.
VcoreRequest* vcore_head(VcoreChannel* pstChnl) {
  return static_cast<VcoreRequest*>(UT_GetFront(pstChnl->pstReqList));
}

// With a prototype, a new channel is added to the device and takes over the prototype's settings;
// without one, the supervisor channel inside the device is set up in place. NULL is returned on
// failure.
VcoreChannel* VCORE_InitChannel(DmgrDevice* pstDev, uint16_t usMspChnl, VcoreChannel* pstProto) {
  if (pstDev == nullptr || (pstProto == nullptr && usMspChnl != kMspSupervisorChannel)) return nullptr;
  VcoreExclusive alone;
  VcoreChannel* chnl;
  if (pstProto != nullptr) {
    chnl = DMGR_AddChnl(pstDev, usMspChnl, pstProto->uiConnId);
    if (chnl == nullptr) return nullptr;
    chnl->pfnEventCallback = pstProto->pfnEventCallback;
    chnl->usConnType = pstProto->usConnType;
    chnl->usTimeSlot = pstProto->usTimeSlot;
    // Only the pointer is taken. The cache becomes the channel's once this function succeeds;
    // after a failure the prototype still owns it.
    chnl->pvParamCache = pstProto->pvParamCache;
  } else {
    chnl = &pstDev->stSupvChnl;
  }
  chnl->usMspChnl = usMspChnl;
  chnl->pstDev = pstDev;
  chnl->ucState = 0;
  chnl->ucIpHdrSet = 0;
  chnl->pstReqList = UT_CreateList();
  chnl->pstRespTimer = Timer_create();
  chnl->pstQueueLock = UT_SemInit(1);
  chnl->pstSendLock = UT_SemInit(1);
  chnl->pstSpeechSem = UT_SemInit(1);
  chnl->pstProcLock = UT_SemInit(1);
  if (chnl->pstReqList == nullptr || chnl->pstRespTimer == nullptr || chnl->pstQueueLock == nullptr ||
      chnl->pstSendLock == nullptr || chnl->pstSpeechSem == nullptr || chnl->pstProcLock == nullptr) {
    release_channel_parts(chnl);
    // The supervisor channel is part of the device, so there is no table entry to take back.
    if (pstProto != nullptr) {
      chnl->pvParamCache = nullptr;  // still the prototype's
      DMGR_RemoveChnl(pstDev, usMspChnl);
    }
    return nullptr;
  }
  chnl->ucSeqIndex = 1;
  // 2 stands for no conference side: vcore_free_channel clears a conference slot only for values
  // below 2.
  chnl->ucPartSide = 2;
  chnl->pstConf = nullptr;
  chnl->ucSpeechMode = 0;
  chnl->uiRecStops = chnl->uiPlayStops = chnl->uiRecStarts = chnl->uiPlayStarts = 0;
  chnl->ucTimerArmed = 0;
  // Done last, when all parts exist, so that a token can lead only to a finished channel.
  chnl->uiTimerToken = vcore_register_channel(chnl);
  return chnl;
}

void VCORE_FreeChannel(VcoreChannel* pstChnl) {
  if (pstChnl == nullptr) return;
  VcoreExclusive alone;
  // From here on a timer callback that is already on its way no longer finds the channel.
  vcore_unregister_channel(pstChnl->uiTimerToken);
  vcore_free_channel(pstChnl, false);
}

void vcore_free_channel(VcoreChannel* pstChnl, bool bDetached) {
  // The queued requests leave with their chain; they are completed once the channel is
  // gone, so that no callback finds it half freed.
  void* orphans = nullptr;
  // The hold ends with this block, because the lock itself is destroyed right after it.
  if (pstChnl->pstQueueLock != nullptr && pstChnl->pstReqList != nullptr) {
    VcoreSemHold queue(pstChnl->pstQueueLock);
    orphans = pstChnl->pstReqList->head;
    pstChnl->pstReqList->head = pstChnl->pstReqList->tail = nullptr;
  }
  release_channel_parts(pstChnl);
  // A detached channel left its conference slot when it was retired.
  if (!bDetached && pstChnl->ucPartSide < 2 && pstChnl->pstConf != nullptr && pstChnl->usMspChnl < kConfParticipants)
    pstChnl->pstConf->apstParticipants[pstChnl->usMspChnl] = nullptr;
  UT_Free(pstChnl->pvParamCache);
  pstChnl->pvParamCache = nullptr;
  if (bDetached)
    UT_Free(pstChnl);  // out of the tables already
  else
    DMGR_RemoveChnl(pstChnl->pstDev, pstChnl->usMspChnl);  // a connection's channel is freed here
  while (orphans != nullptr) {
    auto* req = static_cast<VcoreRequest*>(orphans);
    // The next link is read first: complete_orphan frees the request or hands it to a caller who
    // may.
    orphans = req->pstNext;
    req->pstNext = nullptr;
    complete_orphan(req);
  }
}

VapiStatus VCORE_ProcessRequest(VcoreChannel* pstChnl, VcoreRequest* pstReq) {
  return vcore_process_request(pstChnl, pstReq, nullptr);
}

// With a request, appends it and launches it if the queue was empty; with NULL, launches the
// waiting head. A callback request returns VAPI_ERR_PENDING while it is under way. A blocking one
// returns the launch result, and its final status is in the request.
VapiStatus vcore_process_request(VcoreChannel* pstChnl, VcoreRequest* pstReq, bool* pbAccepted) {
  // Tells the caller who owns the request after an error: while this is false it was not queued
  // and is still the caller's to release.
  if (pbAccepted != nullptr) *pbAccepted = false;
  UT_TRACE(kVapiModVcore, 1,
           "Entered VCORE_ProcessRequest (pfnReqHdlr = 0x%x,Conn = 0x%X, Chnl = 0x%X ReqID %d)\r\n",
           pstReq ? vcore_ptr(reinterpret_cast<const void*>(pstReq->pfnReqHdlr)) : 0u,
           pstChnl ? pstChnl->uiConnId : 0u, pstChnl ? pstChnl->usMspChnl : 0u,
           pstReq ? static_cast<int>(pstReq->uiReqId) : 0);
  if (pstChnl == nullptr || pstChnl->pstQueueLock == nullptr) {
    UT_ErrorLog(kVapiModVcore, "Exiting VCORE_ProcessRequest:..Channel structure pointer is NULL");
    return VAPI_ERR_INVALID_PARAM;
  }
  // Kept in locals because the handler may complete and free a callback request before this
  // function ends.
  const bool fresh = pstReq != nullptr && pstReq->usState == 0;
  const bool blocking = fresh && pstReq->pfnCallback == nullptr;
  // A library thread that slept here could be the very one that has to bring the reply or time-out
  // that ends the wait.
  if (blocking && UT_OnLibraryThread()) {
    UT_ErrorLog(kVapiModVcore, "VCORE_ProcessRequest: blocking request refused on the library's own thread\r\n");
    return VAPI_ERR_LIBRARY_THREAD;
  }
  // On an application thread a new request's first state runs under the processing
  // lock, taken before the queue lock, so that no reply reaches the request before its
  // first state is done.
  const bool hold_proc = fresh && !UT_OnLibraryThread();
  UtSem* comp = nullptr;
  // Made before any lock is taken, so a failure has nothing to undo.
  if (blocking && (comp = UT_SemInit(0)) == nullptr) return VAPI_ERR_NOMEM;
  // VCORE_RecPlayTerminator takes these two locks in the same order, so neither thread can hold
  // the one the other waits for.
  if (hold_proc) UT_SemWait(pstChnl->pstProcLock, UT_WAIT_FOREVER);
  UT_SemWait(pstChnl->pstQueueLock, UT_WAIT_FOREVER);
  // Undoes what was taken so far. It is for use only while the queue lock is held and before the
  // request is on the list.
  auto refuse = [&](VapiStatus status) {
    UT_SemPost(pstChnl->pstQueueLock);
    if (hold_proc) UT_SemPost(pstChnl->pstProcLock);
    if (comp != nullptr) UT_SemDestroy(comp);
    return status;
  };
  // In state 3 a new request is turned away unless it is the destruction itself; requests already
  // past state 0 still go through.
  if (fresh && pstChnl->ucState == 3 && pstReq->pfnReqHdlr != VCORE_DestroyConnection) return refuse(VAPI_ERR_CONN_DESTROYING);
  if (pstChnl->pstReqList == nullptr && (pstChnl->pstReqList = UT_CreateList()) == nullptr)
    return refuse(VAPI_ERR_NOMEM);
  // Read before the append, after which the list is no longer empty.
  const bool idle = UT_IsListEmpty(pstChnl->pstReqList) != 0;
  VcoreRequest* run = nullptr;
  if (pstReq == nullptr) {
    if (idle) {
      UT_TRACE(kVapiModVcore, 2, "VCORE_ProcessRequest:Req list is empty and No req. provided");
      return refuse(VAPI_ERR_INVALID_PARAM);
    }
    run = vcore_head(pstChnl);
    // The head stays on the list while it runs, so this flag is what keeps it from being launched
    // twice.
    if (run->ucInProgress) {
      UT_TRACE(kVapiModVcore, 2, "VCORE_ProcessRequest:Req is already being processed");
      return refuse(VAPI_ERR_INVALID_PARAM);
    }
    run->ucInProgress = 1;
  } else {
    UT_AddToTail(pstChnl->pstReqList, pstReq);
    if (fresh) vcore_count_queued();
    if (idle) {
      pstReq->ucInProgress = 1;
      // Marks a request launched by its own caller's call: if it completes in state 1,
      // VCORE_DoReqCompletion skips the callback and the result goes back as the return value.
      if (fresh) pstReq->ucSyncLaunch = 1;
      run = pstReq;
    }
    // Stored under the queue lock: as soon as that is released, another thread may launch a queued
    // request, complete it and post the semaphore.
    if (blocking) {
      pstReq->CompSem = comp;
      UT_TRACE(kVapiModVcore, 1, "VCORE_ProcessRequest: CompSem = 0x%X\r\n", vcore_ptr(comp));
    }
  }
  // Released before the handler runs, because completion takes this lock again to remove the
  // request.
  UT_SemPost(pstChnl->pstQueueLock);
  if (pbAccepted != nullptr && pstReq != nullptr) *pbAccepted = true;
  // Worked out now, since after the handler `run` may point to freed memory.
  const bool sync_launch = run != nullptr && run == pstReq && fresh;
  VapiStatus result = SUCCESS;
  if (run != nullptr) {
    UT_TRACE(kVapiModVcore, 1, "Launching ReqId = %u State=%u\r\n", run->uiReqId, run->usState);
    result = run->pfnReqHdlr(pstChnl, nullptr);
  }
  // Given back before the wait below: VCORE_RequestTimeout needs this lock to complete the
  // request, and holding it would block both for good.
  if (hold_proc) UT_SemPost(pstChnl->pstProcLock);
  if (pstReq == nullptr) return result;
  if (blocking) {
    // After a failed launch there is nothing to wait for. If the request completed during the
    // launch, the post is already counted in the semaphore and the wait returns at once.
    if (result == SUCCESS) {
      UT_TRACE(kVapiModVcore, 2, "Blocking for req. on Conn: %d, Chnl %d\r\n", static_cast<int>(pstChnl->uiConnId),
               pstChnl->usMspChnl);
      UT_TRACE(kVapiModVcore, 1, "VCORE_ProcessRequest: Before wait CompSem = 0x%X ReqID %d\r\n", vcore_ptr(comp),
               static_cast<int>(pstReq->uiReqId));
      VcoreWaitOutside wait;  // the channel may be freed meanwhile: its close wakes us
      UT_SemWait(comp, UT_WAIT_FOREVER);
      UT_TRACE(kVapiModVcore, 2, "Request Completed on Chnl (Req Id = %d)\r\n", static_cast<int>(pstReq->uiReqId));
    }
    UT_SemDestroy(comp);
    pstReq->CompSem = nullptr;
  } else if (result == SUCCESS) {
    // For a callback request, a launch or queueing without error means only that the result comes
    // later, through the callback.
    result = VAPI_ERR_PENDING;
  } else if (result == VAPI_ERR_SYNC_COMPLETED && sync_launch) {
    result = SUCCESS;
  }
  UT_TRACE(kVapiModVcore, 1, "Exiting VCORE_ProcessRequest, Status = %d\r\n", static_cast<int>(result));
  return result;
}

// Takes the request off the queue, then either wakes its blocking caller or calls back and frees
// it. Output, parameters and request are gone after the callback, so a callback must copy what it
// wants to keep.
void VCORE_DoReqCompletion(VcoreChannel* pstChnl, VcoreRequest* pstReq, uint8_t ucLaunchNext) {
  UT_TRACE(kVapiModVcore, 1, "VCORE_DoReqCompletion ENTRY Conn %u,Req 0x%x,Launch %u ReqID %d\r\n",
           pstChnl ? pstChnl->uiConnId : 0u, vcore_ptr(pstReq), ucLaunchNext,
           pstReq ? static_cast<int>(pstReq->uiReqId) : 0);
  if (pstChnl == nullptr || pstReq == nullptr) return;
  {
    // Let go before the callback, which may then queue a further request on this channel without
    // blocking on it.
    VcoreSemHold queue(pstChnl->pstQueueLock);
    UT_RemoveNode(pstChnl->pstReqList, pstReq);
  }
  vcore_free_msg(pstReq->pstMsg);
  pstReq->pstMsg = nullptr;
  vcore_count_completed();
  if (pstReq->pfnCallback == nullptr) {
    UT_TRACE(kVapiModVcore, 1, "VCORE_ProcessRequest: Before wakeup CompSem = 0x%X ReqID %d\r\n",
             vcore_ptr(pstReq->CompSem), static_cast<int>(pstReq->uiReqId));
    UT_SemPost(pstReq->CompSem);  // from here on the request is its caller's
  } else {
    // A request launched by its caller and done in state 1 gets no callback; one that completes in
    // state 2, after a reply, does.
    if (!(pstReq->ucSyncLaunch && pstReq->usState == 1))
      pstReq->pfnCallback(pstReq->uiId, pstReq->ucCmdLevel, pstReq->iStatus, pstReq->pvOutData, pstReq->uiOutLen,
                          pstReq->uiReqId);
    UT_Free(pstReq->pvOutData);
    UT_Free(pstReq->pvParams);
    UT_Free(pstReq);
  }
  // The next handler may complete at once and come back here, so a row of such requests is worked
  // off by nested calls.
  if (ucLaunchNext && !UT_IsListEmpty(pstChnl->pstReqList)) VCORE_ProcessRequest(pstChnl, nullptr);
  UT_TRACE(kVapiModVcore, 1, "VCORE_DoReqCompletion EXIT\r\n");
}

// Stamps the sequence index, arms the response timer and writes. SUCCESS means only that the
// command went out; the outcome comes as a reply or a time-out.
VapiStatus VCORE_SendMspCmd(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  if (pstChnl == nullptr || pstChnl->pstDev == nullptr || pstMsg == nullptr || pstMsg->pucPayload == nullptr)
    return VAPI_ERR_INVALID_PARAM;
  {
    VcoreSemHold send(pstChnl->pstSendLock);
    bool host = msp_host_form(pstMsg);
    if (pstMsg->uiByteLen >= 2) msp_cmd_set_index(pstMsg->pucPayload, host, pstChnl->ucSeqIndex);
    if (host) {
      // VCORE_PassThru sets usLength to 16 for a 20-byte message, and this brings it back to 20.
      // The 4 is added on every host-form send, so usLength must be set again before a message is
      // sent twice.
      pstMsg->usLength = static_cast<uint16_t>(pstMsg->usLength + 4);
      pstMsg->uiByteLen = pstMsg->usLength;
    }
    // Started before the write, so that no reply finds it not yet running.
    UT_StopTimer(pstChnl->pstRespTimer);
    UT_StartTimer(pstChnl->pstRespTimer, DMGR_GetConfig()->uiRespTimeout, response_timer_fired, token_arg(pstChnl));
    // Changed together with the timer under the send lock, so that VCORE_RequestTimeout can tell a
    // live expiry from a stale one.
    pstChnl->ucTimerArmed = 1;
  }
  VCORE_DumpMsg(pstMsg, 1);
  VapiStatus rc = GTL_Write(pstChnl->pstDev->uiDevId, pstMsg);
  vcore_count_sent();
  if (rc != SUCCESS) {  // no reply can come: the handler completes with the status
    VcoreSemHold send(pstChnl->pstSendLock);
    // Disarmed as well as stopped: an expiry already waiting for the lock then sees the cleared
    // flag and gives up.
    pstChnl->ucTimerArmed = 0;
    UT_StopTimer(pstChnl->pstRespTimer);
  }
  return rc;
}

// Starts the full response time afresh without sending anything.
void vcore_start_response_timer(VcoreChannel* pstChnl) {
  VcoreSemHold send(pstChnl->pstSendLock);
  UT_StopTimer(pstChnl->pstRespTimer);
  UT_StartTimer(pstChnl->pstRespTimer, DMGR_GetConfig()->uiRespTimeout, response_timer_fired, token_arg(pstChnl));
  pstChnl->ucTimerArmed = 1;
}

// Index, lengths and timer are left alone, so the message must be complete as passed and no
// time-out will follow it.
VapiStatus VCORE_SendMspCmdNoTimer(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  if (pstChnl == nullptr || pstChnl->pstDev == nullptr || pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  VCORE_DumpMsg(pstMsg, 1);
  VapiStatus rc = GTL_Write(pstChnl->pstDev->uiDevId, pstMsg);
  vcore_count_sent();
  return rc;
}

void VCORE_RequestTimeout(VcoreChannel* pstChnl) {
  if (pstChnl == nullptr) return;
  VcoreShared use;
  // Waits for a handler that is running now; the answer may arrive during that wait, which is why
  // the arming is checked only afterwards.
  VcoreSemHold proc(pstChnl->pstProcLock);
  {
    // Taken by the timer thread and not started again since: the command is still
    // unanswered. A reply that came first cleared the arming; a later command's send
    // started the timer again.
    VcoreSemHold send(pstChnl->pstSendLock);
    if (!pstChnl->ucTimerArmed || UT_TimerIsPending(pstChnl->pstRespTimer)) {
      UT_TRACE(kVapiModVcore, 2, "VCORE_RequestTimeout: Conn %u Chnl %u answered meanwhile\r\n", pstChnl->uiConnId,
               pstChnl->usMspChnl);
      return;
    }
    pstChnl->ucTimerArmed = 0;
    if (pstChnl->ucSeqIndex == 0) pstChnl->ucSeqIndex = 1;
    UT_StopTimer(pstChnl->pstRespTimer);
    // The next command thus goes out under another index than the one left unanswered.
    vcore_advance_index(pstChnl);
  }
  UT_ErrorLog(kVapiModVcore, "TIMEOUT: Request on Conn %d Chnl %d\r\n", static_cast<int>(pstChnl->uiConnId),
              pstChnl->usMspChnl);
  // A message without payload, on the stack for this call only. VCORE_CheckResponse turns it into
  // VAPI_ERR_TIMEOUT, so handlers see a time-out as a kind of reply.
  GtlMsg timeout{kGtlMsgTimeout, 0xFFFF, pstChnl->usMspChnl, 0xFFFF, 0, nullptr};
  USR_ResponseHook(pstChnl->pstDev ? pstChnl->pstDev->uiDevId : 0, &timeout);
  vcore_respond(pstChnl, &timeout, true);
}

void VCORE_RecPlayTerminator(VcoreChannel* pstChnl) {
  if (pstChnl == nullptr) return;
  VcoreShared use;
  UT_TRACE(kVapiModVcore, 1, "VCORE_RecPlayTerminator: Request on Conn %d Chnl %d\r\n",
           static_cast<int>(pstChnl->uiConnId), pstChnl->usMspChnl);
  VcoreSemHold proc(pstChnl->pstProcLock);
  {
    VcoreSemHold send(pstChnl->pstSendLock);
    if (pstChnl->ucSeqIndex == 0) pstChnl->ucSeqIndex = 1;
  }
  {
    VcoreSemHold queue(pstChnl->pstQueueLock);
    VcoreRequest* head = vcore_head(pstChnl);
    // The request may have completed while this thread waited for the processing lock; then there
    // is nothing left to end.
    if (head == nullptr) {
      UT_ErrorLog(kVapiModVcore, "VCORE_StartRecording: Request list empty\r\n");
      return;
    }
    if (head->pvParams != nullptr) UT_StopTimer(static_cast<SpeechParamsHead*>(head->pvParams)->pstDurationTimer);
  }
  // The mark stands in both the flags and the reserved word, the two fields VCORE_IsTerminatorMsg
  // tests.
  GtlMsg terminator{kGtlMsgTerminator, 0xFFFF, pstChnl->usMspChnl, kGtlMsgTerminator, 0, nullptr};
  USR_ResponseHook(pstChnl->pstDev ? pstChnl->pstDev->uiDevId : 0, &terminator);
  vcore_respond(pstChnl, &terminator, false);
}

// The timer is the caller's own and separate from the response timer, so both can run at once.
void VCORE_StartTerminatorTimer(VcoreChannel* pstChnl, UtTimer* pstTimer, uint32_t uiSeconds) {
  if (pstChnl == nullptr) return;
  UT_StartTimer(pstTimer, uiSeconds, duration_timer_fired, token_arg(pstChnl));
}

// Either way the running response timer is stopped first. With bOn false the channel is left
// disarmed and no time-out is reported; with true a full response time begins.
void vcore_await_indication(VcoreChannel* pstChnl, bool bOn) {
  VcoreSemHold send(pstChnl->pstSendLock);
  UT_StopTimer(pstChnl->pstRespTimer);
  pstChnl->ucTimerArmed = 0;
  if (!bOn) return;
  UT_StartTimer(pstChnl->pstRespTimer, DMGR_GetConfig()->uiRespTimeout, response_timer_fired, token_arg(pstChnl));
  pstChnl->ucTimerArmed = 1;
}

// The null payload is part of the test, so a frame that carries data is not taken for a time-out
// whatever its flags.
uint8_t VCORE_IsTimeoutMsg(const GtlMsg* pstMsg) {
  return pstMsg != nullptr && pstMsg->usFlags == kGtlMsgTimeout && pstMsg->pucPayload == nullptr;
}

uint8_t VCORE_IsTerminatorMsg(const GtlMsg* pstMsg) {
  return pstMsg != nullptr && pstMsg->usFlags == kGtlMsgTerminator && pstMsg->usReserved == kGtlMsgTerminator &&
         pstMsg->pucPayload == nullptr;
}
