// The common entry frame of the VAPI_ operations.
#include "VAPI/api/vapi_frame.h"

#include <cstdio>

#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_frame.h"

std::atomic<uint8_t> g_vapi_initialised{0};

bool vapi_initialised(const char* pcName) {
  if (g_vapi_initialised.load() != 0) return true;
  std::printf("%s: VAPI library not initialized.\r\n", pcName);
  return false;
}

VcoreRequest* vapi_new_request(uint32_t uiId, uint8_t ucLevel, VcoreReqHandler pfnHandler, void* pvParams,
                               const SRequest* pstRequest) {
  // Zeroed memory leaves pfnCallback null when no SRequest is given, and a null callback is what
  // selects blocking mode.
  auto* req = static_cast<VcoreRequest*>(UT_Calloc(1, sizeof(VcoreRequest)));
  if (req == nullptr) {
    UT_ErrorLog(kVapiModApi, "No memory avilable\r\n");
    // What the block holds is released first, while the block can still be read, then the block
    // itself. Callers rely on this and do not free pvParams after a NULL.
    vcore_release_block(pfnHandler, pvParams);
    UT_Free(pvParams);
    return nullptr;
  }
  req->uiId = uiId;
  req->ucCmdLevel = ucLevel;
  req->pfnReqHdlr = pfnHandler;
  req->pvParams = pvParams;
  // An SRequest without a callback still runs in blocking mode; only its id is carried over.
  if (pstRequest != nullptr) {
    req->pfnCallback = pstRequest->pfnReqCompletionCallback;
    req->uiReqId = pstRequest->uiReqId;
  }
  return req;
}

VapiStatus vapi_run_request(VcoreChannel* pstChnl, VcoreRequest* pstReq, VcoreRequest** ppstDone) {
  *ppstDone = nullptr;
  // Read before the request is handed over, because in callback mode the engine may have completed
  // and freed it by the time the call returns.
  const bool callback = pstReq->pfnCallback != nullptr;
  bool accepted = false;
  VapiStatus status = vcore_process_request(pstChnl, pstReq, &accepted);
  // A refused request never became the engine's, so it is freed here in both modes.
  if (!accepted) {
    vapi_free_request(pstReq);
    return status;
  }
  if (callback) return status;  // the engine owns and frees it
  if (status == SUCCESS) {
    *ppstDone = pstReq;
    // SUCCESS from the engine means only that the request ran to its end; the operation's own
    // result is in iStatus. So a failed status can come with a *ppstDone that is set and still has
    // to be freed.
    return pstReq->iStatus;
  }
  vapi_free_request(pstReq);  // its first state failed; it is complete
  return status;
}

VapiStatus vapi_exiting(const char* pcName, VapiStatus status) {
  UT_TRACE(kVapiModApi, 1, "Exiting %s Status = %d\r\n", pcName, static_cast<int>(status));
  return status;
}

void vapi_free_request(VcoreRequest* pstReq) {
  if (pstReq == nullptr) return;
  // The handler tells what the block holds, so this needs both the request and the block intact
  // and must stay ahead of the frees.
  vcore_release_block(pstReq->pfnReqHdlr, pstReq->pvParams);
  UT_Free(pstReq->pvOutData);
  UT_Free(pstReq->pvParams);
  UT_Free(pstReq);
}

void* vapi_block(size_t size) {
  void* block = UT_Calloc(1, size);
  if (block == nullptr) UT_ErrorLog(kVapiModApi, "No memory avilable\r\n");
  return block;
}

VcoreChannel* vapi_find_connection(uint32_t uiConnId, const char* pcNoConn) {
  VcoreChannel* chnl = VCORE_FindConnection(uiConnId);
  if (chnl == nullptr) UT_ErrorLog(kVapiModApi, pcNoConn, uiConnId);
  return chnl;
}

bool vapi_device_up(const VcoreChannel* pstChnl, const char* pcNotUp) {
  // A channel without a device counts as not up.
  if (pstChnl->pstDev != nullptr && pstChnl->pstDev->eState == kDevUp) return true;
  UT_ErrorLog(kVapiModApi, "%s", pcNotUp);
  return false;
}

VapiStatus vapi_queue(VcoreChannel* pstChnl, uint32_t uiId, uint8_t ucLevel, VcoreReqHandler pfnHandler,
                      void* pvParams, const SRequest* pstRequest) {
  VcoreRequest* req = vapi_new_request(uiId, ucLevel, pfnHandler, pvParams, pstRequest);
  if (req == nullptr) return VAPI_ERR_NOMEM;
  VcoreRequest* done = nullptr;
  VapiStatus status = vapi_run_request(pstChnl, req, &done);
  // No output is wanted here, so the completed request is freed at once; the status was taken
  // before. In callback mode, or after a failure, done is null and nothing happens.
  vapi_free_request(done);
  return status;
}

VcoreChannel* vapi_conn_op(const char* pcName, uint32_t uiConnId, VapiStatus* pstatus, const char* pcNoConn,
                           const char* pcNotUp) {
  VcoreChannel* chnl = VCORE_FindConnection(uiConnId);
  if (chnl == nullptr) {
    if (pcNoConn != nullptr)
      UT_ErrorLog(kVapiModApi, pcNoConn, uiConnId);
    else
      UT_ErrorLog(kVapiModApi, "%s: Invalid connection id\r\n", pcName);
    *pstatus = VAPI_ERR_INVALID_CONNID;
    return nullptr;
  }
  // *pstatus is set on every path, so callers may return it unread whenever the result is null.
  if (chnl->pstDev == nullptr || chnl->pstDev->eState != kDevUp) {
    if (pcNotUp != nullptr)
      UT_ErrorLog(kVapiModApi, "%s", pcNotUp);
    else
      UT_ErrorLog(kVapiModApi, "%s: Device is not up\r\n", pcName);
    *pstatus = VAPI_ERR_DEVICE_NOT_UP;
    return nullptr;
  }
  *pstatus = SUCCESS;
  return chnl;
}
