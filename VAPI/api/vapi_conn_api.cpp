// The operations on connections: creation, destruction, enabling and disabling,
// loopback, and the participants' destruction, enabling and disabling, which are a
// connection's.
#include <cstring>
#include <string>

#include "VAPI/api/vapi_frame.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

// A copy of the default block of the connection type, its companding law set; NULL for
// a type without defaults (*status -68011) or without memory (*status -68003).
void* default_cache(uint16_t type, uint8_t law, VapiStatus* status) {
  void* defaults = DMGR_GetDefaultBlock(type);
  if (defaults == nullptr) {
    UT_ErrorLog(kVapiModApi, "VAPI_CreateConnection: No defaults are avilable\r\n");
    *status = VAPI_ERR_LIB_INITIALIZED;
    return nullptr;
  }
  // Any type other than VoIP is sized as FoIP, so the caller must pass only these two types;
  // VAPI_CreateConnection checks that first.
  size_t size = type == kConnTypeVoip ? sizeof(VapiVoipParams) : sizeof(VapiFoipParams);
  void* cache = vapi_block(size);
  if (cache == nullptr) {
    *status = VAPI_ERR_NOMEM;
    return nullptr;
  }
  // Each connection gets its own copy, so setting the law below leaves the shared defaults alone.
  std::memcpy(cache, defaults, size);
  // Both layouts keep the law in f[7] of their voice parameters, but the cast has to match the
  // type because the structures differ.
  if (type == kConnTypeVoip)
    static_cast<VapiVoipParams*>(cache)->pstVceParams.f[7] = law;
  else
    static_cast<VapiFoipParams*>(cache)->pstVceParams.f[7] = law;
  return cache;
}

// Enabling and disabling share their frame and handler.
VapiStatus change_state(const char* name, uint32_t id, uint8_t target, SRequest* pstRequest) {
  // The public function's name is passed in so that the guard, the traces and both error texts
  // show the call the user made.
  if (!vapi_initialised(name)) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered %s: Conn %u\r\n", name, id);
  VcoreOperation use;
  std::string no_conn = std::string(name) + " : Invalid connection id\r\n";
  std::string not_up = std::string(name) + ": Device not up\r\n";
  VcoreChannel* chnl = vapi_find_connection(id, no_conn.c_str());
  if (chnl == nullptr) return VAPI_ERR_INVALID_CONNID;
  if (!vapi_device_up(chnl, not_up.c_str())) return VAPI_ERR_DEVICE_NOT_UP;
  auto* block = static_cast<VcoreStateBlock*>(vapi_block(sizeof(VcoreStateBlock)));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  // The target is all that separates enabling from disabling; VCORE_ChngConnState reads it from
  // the block.
  block->ucTarget = target;
  // Queued on the connection's own channel, unlike a creation, which has to use the supervisor
  // channel.
  return vapi_exiting(name, vapi_queue(chnl, id, kCmdLevelConn, VCORE_ChngConnState, block, pstRequest));
}

// Tells which loopback types join two connections. Type 8 lies inside the range but is not one of
// them, so a simple comparison of bounds would be wrong.
bool loopback_needs_second(uint8_t type) {
  return type == 5 || type == 6 || type == 7 || type == 9 || type == 10 || type == 11;
}

}  // namespace

// Queues a prototype channel for VCORE_CreateConnection after checking that the ID is unused, the
// device is up and the law is 0 or 1. The law is checked for every connection type, even those
// that get no parameter block.
VapiStatus VAPI_CreateConnection(uint32_t uiDevId, uint32_t uiConId, uint16_t usConnType, uint16_t usTimeSlot,
                                 uint8_t ucAU_Law, SRequest* pstRequest, VapiEventCallback pfnEventCallback) {
  if (!vapi_initialised("VAPI_CreateConnection")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_CreateConnection: Dev %u Conn %u Type %u TimeSlot %u\r\n", uiDevId, uiConId,
           usConnType, usTimeSlot);
  VcoreOperation use;
  if (vcore_connection_exists(uiConId)) {
    UT_ErrorLog(kVapiModApi, "Connection %u already exists\r\n", uiConId);
    return VAPI_ERR_INVALID_CONNID;
  }
  DmgrDevice* dev = DMGR_GetDevice(uiDevId);
  if (dev == nullptr) {
    UT_ErrorLog(kVapiModApi, "Invalid device id\r\n");
    return VAPI_ERR_INVALID_DEVID;
  }
  if (dev->eState != kDevUp) {
    UT_ErrorLog(kVapiModApi, "VAPI_CreateConnection: Device is not up\r\n");
    return VAPI_ERR_DEVICE_NOT_UP;
  }
  if (ucAU_Law > 1) {
    UT_ErrorLog(kVapiModApi, "VAPI_CreateConnection: Invalid ucAU_Law. \r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  // A description of the channel to be made, handed to the handler as its parameter block.
  auto* proto = static_cast<VcoreChannel*>(vapi_block(sizeof(VcoreChannel)));
  if (proto == nullptr) return VAPI_ERR_NOMEM;
  proto->uiConnId = uiConId;
  proto->pstDev = dev;
  proto->pfnEventCallback = pfnEventCallback;
  proto->usConnType = usConnType;
  proto->usTimeSlot = usTimeSlot;
  // Only VoIP and FoIP have default parameters to copy; other types go on without a cache.
  if (usConnType == kConnTypeVoip || usConnType == kConnTypeFoip) {
    VapiStatus status = SUCCESS;
    proto->pvParamCache = default_cache(usConnType, ucAU_Law, &status);
    if (proto->pvParamCache == nullptr) {
      // The prototype has not been handed to a request yet, so this function still has to free it.
      UT_Free(proto);
      return status;
    }
  }
  // The new connection has no queue of its own, so its creation waits in the supervisor channel's
  // queue.
  VapiStatus status = vapi_queue(&dev->stSupvChnl, uiConId, kCmdLevelConn, VCORE_CreateConnection, proto, pstRequest);
  UT_TRACE(kVapiModApi, 1, "Exiting VAPI_CreateConnection, Conn Id = %u, Status = %d\r\n", uiConId,
           static_cast<int>(status));
  return status;
}

// Marks the channel as being destroyed, then queues the request itself instead of using
// vapi_queue, because the mark must be taken back if the request is not accepted.
VapiStatus VAPI_DestroyConnection(uint32_t uiConId, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_DestroyConnection")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_DestroyConnection: Conn %u\r\n", uiConId);
  VapiStatus status;
  {
    // The inner block limits how long the operation is held: it has to end before the channels are
    // reaped below.
    VcoreOperation use;
    VcoreChannel* chnl = vapi_find_connection(uiConId, "VAPI_DestroyConnection: Invalid connection id\r\n");
    if (chnl == nullptr) return VAPI_ERR_INVALID_CONNID;
    if (!vapi_device_up(chnl, "VAPI_DestroyConnection: Device is not up\r\n")) return VAPI_ERR_DEVICE_NOT_UP;
    auto* block = static_cast<VcoreDestroyBlock*>(vapi_block(sizeof(VcoreDestroyBlock)));
    if (block == nullptr) return VAPI_ERR_NOMEM;
    // Created before the channel's state is touched, so running out of memory leaves the
    // connection as it was.
    VcoreRequest* req = vapi_new_request(uiConId, kCmdLevelConn, VCORE_DestroyConnection, block, pstRequest);
    if (req == nullptr) return VAPI_ERR_NOMEM;
    bool destroying;
    {
      // Test and change happen under one hold of the queue lock. Of two simultaneous destructions,
      // one sees the old state and goes on, and the other sees 3 and is refused.
      VcoreSemHold queue(chnl->pstQueueLock);
      destroying = chnl->ucState == 3;
      if (!destroying) {
        // Kept so that the state can be put back if the request is not accepted.
        block->ucPrevState = chnl->ucState;
        chnl->ucState = 3;  // from now on the channel takes no other request
      }
    }
    if (destroying) {  // one destruction at a time: a second would wait behind the first for ever
      UT_ErrorLog(kVapiModApi, "VAPI_DestroyConnection: Connection %u is being destroyed\r\n", uiConId);
      vapi_free_request(req);
      return VAPI_ERR_CONN_DESTROYING;
    }
    {
      VcoreSemHold speech(chnl->pstSpeechSem);
      // Making the counters equal leaves no started playing outstanding: with 4 starts and 3
      // stops, the stops become 4.
      if (chnl->ucSpeechMode == 2) chnl->uiPlayStops = chnl->uiPlayStarts;  // a host playing ends
    }
    // Read beforehand, because an accepted request with a callback may already be finished and
    // gone when vcore_process_request returns.
    const bool callback = req->pfnCallback != nullptr;
    bool accepted = false;
    status = vcore_process_request(chnl, req, &accepted);
    // The request was not taken, so the channel becomes usable again. This comes before the
    // request is freed, as the old state is read from its block.
    if (!accepted) {
      VcoreSemHold queue(chnl->pstQueueLock);
      chnl->ucState = block->ucPrevState;
    }
    // The request is freed here if it was refused or if the caller waited for it. An accepted one
    // with a callback is no longer this function's and must not be touched.
    if (!accepted || !callback) {
      // Acceptance only says the request was taken; for a waiting caller the result of the
      // destruction itself is in iStatus.
      if (accepted && status == SUCCESS) status = req->iStatus;
      vapi_free_request(req);
    }
  }
  vcore_reap_channels();  // the destroyed channel goes with the call
  UT_TRACE(kVapiModApi, 1, "Exiting VAPI_DestroyConnection Status = %d\r\n", static_cast<int>(status));
  return status;
}

VapiStatus VAPI_EnableConnection(uint32_t uiConId, SRequest* pstRequest) {
  return change_state("VAPI_EnableConnection", uiConId, kConnTargetEnable, pstRequest);
}

VapiStatus VAPI_DisableConnection(uint32_t uiConId, SRequest* pstRequest) {
  return change_state("VAPI_DisableConnection", uiConId, kConnTargetDisable, pstRequest);
}

// Sets up a loopback on one connection or between two. uiConId2 is looked up only for the types
// that need it and may be anything otherwise.
VapiStatus VAPI_Loopback(uint32_t uiConId1, uint32_t uiConId2, uint8_t ucLoopbackType, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_Loopback")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_Loopback: Conn %u Conn %u Type %u\r\n", uiConId1, uiConId2, ucLoopbackType);
  VcoreOperation use;
  VcoreChannel* first = VCORE_FindConnection(uiConId1);
  if (first == nullptr) {
    UT_ErrorLog(kVapiModApi, "Loopback %u & %u: Invalid ConnId", uiConId1, uiConId2);
    return VAPI_ERR_INVALID_CONNID;
  }
  // One check is enough for both connections, since a second one must be on the same device.
  if (!vapi_device_up(first, "VAPI_Loopback: Device is not up\r\n")) return VAPI_ERR_DEVICE_NOT_UP;
  if (first->usConnType != kConnTypeVoip) {
    UT_ErrorLog(kVapiModApi, "VAPI_Loopback: Channel type is not VOIP\r\n");
    return VAPI_ERR_PRECONDITION;
  }
  VcoreChannel* second = nullptr;
  if (loopback_needs_second(ucLoopbackType)) {
    second = VCORE_FindConnection(uiConId2);
    // Besides an unknown ID, a connection on another device is refused with the same status.
    if (second == nullptr || second->pstDev != first->pstDev) {
      UT_ErrorLog(kVapiModApi, "Loopback %u & %u: Invalid ConnId", uiConId1, uiConId2);
      return VAPI_ERR_INVALID_CONNID;
    }
    if (second->usConnType != kConnTypeVoip) {
      UT_ErrorLog(kVapiModApi, "VAPI_Loopback: Channel type is not VOIP\r\n");
      return VAPI_ERR_PRECONDITION;
    }
  }
  auto* block = static_cast<VcoreLoopbackBlock*>(vapi_block(sizeof(VcoreLoopbackBlock)));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  // Stays null for the types that use a single connection.
  block->pstOther = second;
  block->ucType = ucLoopbackType;
  // The request waits in the first connection's queue, even when two connections take part.
  return vapi_queue(first, uiConId1, kCmdLevelConn, VCORE_Loopback, block, pstRequest);
}

// A participant is found and destroyed by its ID like any connection. Its side is not tested here,
// so the ID of a plain connection is accepted too.
VapiStatus VAPI_DestroyParticipant(uint32_t uiPartId, SRequest* pstRequest) {
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_DestroyParticipant\r\n");
  return VAPI_DestroyConnection(uiPartId, pstRequest);
}

// After this first trace, the traces and error texts name VAPI_EnableConnection, since that is the
// name change_state receives.
VapiStatus VAPI_EnableParticipant(uint32_t uiPartId, SRequest* pstRequest) {
  UT_TRACE(kVapiModApi, 1, "Entering VAPI_EnableParticipant");
  return VAPI_EnableConnection(uiPartId, pstRequest);
}

// Logs in the same way, under VAPI_DisableConnection; the check that the library is initialised
// also happens there.
VapiStatus VAPI_DisableParticipant(uint32_t uiPartId, SRequest* pstRequest) {
  UT_TRACE(kVapiModApi, 1, "Entering VAPI_DisableParticipant");
  return VAPI_DisableConnection(uiPartId, pstRequest);
}
