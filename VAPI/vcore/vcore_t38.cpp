// The switch of a VoIP connection to T.38. This library does not switch connections
// yet: a switch request (an automatic one, which the default VoIP block leaves off)
// completes in its first state with -68007; the connection stays as it is.
#include "VAPI/vcore/vcore_internal.h"

VapiStatus VCORE_SwitchToT38(VcoreChannel* pstChnl, GtlMsg*) {
  if (pstChnl == nullptr) return VAPI_ERR_INVALID_PARAM;
  VcoreRequest* req;
  {
    VcoreSemHold queue(pstChnl->pstQueueLock);
    req = vcore_head(pstChnl);
    if (req == nullptr) return VAPI_ERR_LIB_INITIALIZED;
    ++req->usState;
  }
  req->iStatus = VAPI_ERR_UNSUPP_FEATURE;
  VCORE_DoReqCompletion(pstChnl, req, 1);
  return VAPI_ERR_UNSUPP_FEATURE;
}
