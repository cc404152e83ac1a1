// The common entry frame of the VAPI_ operations.
#include "VAPI/api/vapi_frame.h"

#include <cstdio>

#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore.h"

std::atomic<uint8_t> g_vapi_initialised{0};

bool vapi_initialised(const char* pcName) {
  if (g_vapi_initialised.load() != 0) return true;
  std::printf("%s: VAPI library not initialized.\r\n", pcName);
  return false;
}

VcoreRequest* vapi_new_request(uint32_t uiId, uint8_t ucLevel, VcoreReqHandler pfnHandler, void* pvParams,
                               const SRequest* pstRequest) {
  auto* req = static_cast<VcoreRequest*>(UT_Calloc(1, sizeof(VcoreRequest)));
  if (req == nullptr) {
    UT_ErrorLog(kVapiModApi, "No memory avilable\r\n");
    UT_Free(pvParams);
    return nullptr;
  }
  req->uiId = uiId;
  req->ucCmdLevel = ucLevel;
  req->pfnReqHdlr = pfnHandler;
  req->pvParams = pvParams;
  if (pstRequest != nullptr) {
    req->pfnCallback = pstRequest->pfnReqCompletionCallback;
    req->uiReqId = pstRequest->uiReqId;
  }
  return req;
}

VapiStatus vapi_run_request(VcoreChannel* pstChnl, VcoreRequest* pstReq, VcoreRequest** ppstDone) {
  *ppstDone = nullptr;
  const bool callback = pstReq->pfnCallback != nullptr;
  bool accepted = false;
  VapiStatus status = vcore_process_request(pstChnl, pstReq, &accepted);
  if (!accepted) {
    vapi_free_request(pstReq);
    return status;
  }
  if (callback) return status;  // the engine owns and frees it
  if (status == SUCCESS) {
    *ppstDone = pstReq;
    return pstReq->iStatus;
  }
  vapi_free_request(pstReq);  // its first state failed; it is complete
  return status;
}

void vapi_free_request(VcoreRequest* pstReq) {
  if (pstReq == nullptr) return;
  UT_Free(pstReq->pvOutData);
  UT_Free(pstReq->pvParams);
  UT_Free(pstReq);
}
