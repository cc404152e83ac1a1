// Copies of requests that run a step on another channel.
#include "VAPI/vcore/vcore_carry.h"

#include "VAPI/utils/ut.h"

namespace {

// A copy queued on a channel freed before it ran: its request completes with its own
// channel (or that channel's close).
void copy_completes_to_no_one(uint32_t, uint8_t, int32_t, void*, uint32_t, uint32_t) {}

}  // namespace

VapiStatus vcore_carry_copy(VcoreChannel* pstTarget, const VcoreRequest* pstQueued, void* pvParams) {
  auto* copy = static_cast<VcoreRequest*>(UT_Calloc(1, sizeof(VcoreRequest)));
  if (copy == nullptr) {
    UT_Free(pvParams);
    return VAPI_ERR_NOMEM;
  }
  copy->uiId = pstQueued->uiId;
  copy->usState = pstQueued->usState;
  copy->pvParams = pvParams;
  copy->pfnCallback = copy_completes_to_no_one;
  copy->uiReqId = pstQueued->uiReqId;
  copy->pfnReqHdlr = pstQueued->pfnReqHdlr;
  copy->ucCmdLevel = pstQueued->ucCmdLevel;
  bool accepted = false;
  VapiStatus rc = vcore_queue_carried(pstTarget, copy, &accepted);
  if (accepted) return SUCCESS;
  UT_Free(pvParams);
  UT_Free(copy);
  return rc != SUCCESS ? rc : VAPI_ERR_INVALID_PARAM;
}

void vcore_drop_copy(VcoreChannel* pstChnl, VcoreRequest* pstCopy) {
  bool more;
  {
    VcoreSemHold queue(pstChnl->pstQueueLock);
    UT_RemoveNode(pstChnl->pstReqList, pstCopy);
    more = !UT_IsListEmpty(pstChnl->pstReqList);
  }
  UT_Free(pstCopy->pvParams);
  UT_Free(pstCopy);
  if (more) VCORE_ProcessRequest(pstChnl, nullptr);
}

void vcore_unpark(VcoreChannel* pstChnl, VcoreRequest* pstReq, uint8_t* pucParked, uint16_t usState) {
  VcoreSemHold queue(pstChnl->pstQueueLock);
  pstReq->usState = usState;
  *pucParked = 0;
}
