// The operations on conferences and their participants. A participant is a channel of
// the device with a conference and a side (0 TDM, 1 IP); its destruction, enabling and
// disabling are a connection's (vapi_conn_api.cpp).
#include <cstring>

#include "VAPI/api/vapi_frame.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

// Checks requests about conferences and participants, packs each into a parameter block and queues
// it with a VCORE handler that does the work. Everything goes through the device's supervisor
// channel, even when the ID is a participant's. Both participant creators meet in
// APPITF_CreateParticipant, which passes on a prototype channel carrying its conference and side;
// hold and mute later test those two fields to tell a participant from a plain connection. A
// conference must therefore exist before its participants, and each operation takes VcoreOperation
// before its first lookup.
bool is_participant(const VcoreChannel* chnl) { return chnl->ucPartSide < 2 && chnl->pstConf != nullptr; }

// The participant's conference number on the DSP.
uint16_t conf_num(const VcoreChannel* chnl) { return chnl->pstConf != nullptr ? chnl->pstConf->usMspConfId : 0; }

}  // namespace

// Queues the creation of a conference under an unused ID on a device that is up. Only the first
// word of puiParams is read.
VapiStatus VAPI_CreateConference(uint32_t uiDevId, uint32_t uiConfId, const uint32_t* puiParams, uint8_t ucOptions,
                                 const uint8_t* pucOptionRecord, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_CreateConference")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_CreateConference: Dev %u Conf %u\r\n", uiDevId, uiConfId);
  if (puiParams == nullptr) {
    UT_ErrorLog(kVapiModApi, "Conference parameters not provided\r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  VcoreOperation use;
  DmgrDevice* dev = DMGR_GetDevice(uiDevId);
  if (dev == nullptr) {
    UT_ErrorLog(kVapiModApi, "Invalid device id\r\n");
    return VAPI_ERR_INVALID_DEVID;
  }
  // Gives VAPI_ERR_DEVICE_NOT_UP_16, where the other operations here give VAPI_ERR_DEVICE_NOT_UP;
  // a caller comparing statuses has to know both.
  if (dev->eState != kDevUp) {
    UT_ErrorLog(kVapiModApi, "VAPI_CreateConference: Device is not up.\r\n");
    return VAPI_ERR_DEVICE_NOT_UP_16;
  }
  if (DMGR_GetConference(uiConfId) != nullptr) {
    UT_ErrorLog(kVapiModApi, "Conference already exists.\r\n");
    return VAPI_ERR_INVALID_CONFID;
  }
  auto* block = static_cast<VcoreConfBlock*>(vapi_block(sizeof(VcoreConfBlock)));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  block->uiConfId = uiConfId;
  block->ucOptionsFlag = ucOptions;
  block->uiParams = puiParams[0];
  // Options need both a nonzero flag and a record. With the flag set but no record, ucOptionsFlag
  // still carries the flag and ucHasOptions is not set. The record must hold at least
  // kVapiConfOptionLen bytes, and it is copied so the request does not rely on the caller's array.
  if (ucOptions != 0 && pucOptionRecord != nullptr) {
    block->ucHasOptions = 1;
    std::memcpy(block->aucOptions, pucOptionRecord, kVapiConfOptionLen);
  }
  return vapi_exiting("VAPI_CreateConference",
                 vapi_queue(&dev->stSupvChnl, uiConfId, kCmdLevelConf, VCORE_CreateConference, block, pstRequest));
}

// Finds the device through the conference itself, so the caller passes no device ID. The block
// carries the conference's ID rather than the pointer found here.
VapiStatus VAPI_DestroyConference(uint32_t uiConfId, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_DestroyConference")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_DestroyConference: Conf %u\r\n", uiConfId);
  VcoreOperation use;
  VcoreConference* conf = DMGR_GetConference(uiConfId);
  if (conf == nullptr || conf->pstDev == nullptr) {
    UT_ErrorLog(kVapiModApi, "Invalid conference id\r\n");
    return VAPI_ERR_INVALID_CONNID;
  }
  if (!vapi_device_up(&conf->pstDev->stSupvChnl, "VAPI_DestroyConference: Device is not up\r\n"))
    return VAPI_ERR_DEVICE_NOT_UP;
  auto* block = static_cast<VcoreConfDestroyBlock*>(vapi_block(sizeof(VcoreConfDestroyBlock)));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  block->uiConfId = uiConfId;
  return vapi_exiting("VAPI_DestroyConference", vapi_queue(&conf->pstDev->stSupvChnl, uiConfId, kCmdLevelConf,
                                                      VCORE_DestroyConference, block, pstRequest));
}

VapiStatus VAPI_CreateTdmSideParticipant(uint32_t uiConfId, uint32_t uiPartId, uint16_t usTimeSlot, uint8_t ucAU_Law,
                                         SRequest* pstRequest, VapiEventCallback pfnEventCallback) {
  // Side 0 is the TDM side, the one that needs a time slot and a companding law.
  return APPITF_CreateParticipant(uiConfId, uiPartId, usTimeSlot, ucAU_Law, 0, pstRequest, pfnEventCallback);
}

VapiStatus VAPI_CreateIpSideParticipant(uint32_t uiConfId, uint32_t uiPartId, SRequest* pstRequest,
                                        VapiEventCallback pfnEventCallback) {
  // Side 1 has no time slot or law. The zeros pass the range check on the law, and the law is not
  // written to the parameters for this side.
  return APPITF_CreateParticipant(uiConfId, uiPartId, 0, 0, 1, pstRequest, pfnEventCallback);
}

// Builds a prototype channel with its own copy of the VoIP defaults and queues it for
// VCORE_CreateParticipant. Nothing is allocated until the IDs, the device state and the law have
// been checked, so those refusals have nothing to free.
VapiStatus APPITF_CreateParticipant(uint32_t uiConfId, uint32_t uiPartId, uint16_t usTimeSlot, uint8_t ucAU_Law,
                                    uint8_t ucSide, SRequest* pstRequest, VapiEventCallback pfnEventCallback) {
  if (!vapi_initialised("APPITF_CreateParticipant")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered APPITF_CreateParticipant: Conf %u Part %u Side %u\r\n", uiConfId, uiPartId,
           ucSide);
  VcoreOperation use;
  // Participants and connections share one set of IDs, so a participant cannot take the ID of an
  // existing connection either.
  if (vcore_connection_exists(uiPartId)) {
    UT_ErrorLog(kVapiModApi, "Connection %u already exists\r\n", uiPartId);
    return VAPI_ERR_INVALID_CONNID;
  }
  VcoreConference* conf = DMGR_GetConference(uiConfId);
  if (conf == nullptr || conf->pstDev == nullptr) {
    UT_ErrorLog(kVapiModApi, "Invalid Conference id :%d\r\n", static_cast<int>(uiConfId));
    return VAPI_ERR_INVALID_CONFID;
  }
  DmgrDevice* dev = conf->pstDev;
  if (!vapi_device_up(&dev->stSupvChnl, "APPITF_CreateParticipant: Device is not up\r\n"))
    return VAPI_ERR_DEVICE_NOT_UP;
  if (ucAU_Law > 1) {
    UT_ErrorLog(kVapiModApi, "APPITF_CreateParticipant: Invalid ucAU_Law\r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  // A participant is a VoIP channel on either side, hence the VoIP defaults here and kConnTypeVoip
  // below.
  auto* defaults = static_cast<const VapiVoipParams*>(DMGR_GetDefaultBlock(kConnTypeVoip));
  if (defaults == nullptr) {
    UT_ErrorLog(kVapiModApi, "No defaults are avilable\r\n");
    return VAPI_ERR_LIB_INITIALIZED;
  }
  auto* proto = static_cast<VcoreChannel*>(vapi_block(sizeof(VcoreChannel)));
  // The second block is requested only if the first was obtained, so the one test below covers
  // both failures. Only proto can need freeing there.
  auto* cache = static_cast<VapiVoipParams*>(proto != nullptr ? vapi_block(sizeof(VapiVoipParams)) : nullptr);
  if (cache == nullptr) {
    UT_Free(proto);
    return VAPI_ERR_NOMEM;
  }
  *cache = *defaults;
  // The changes go into this participant's copy, not the shared defaults. With ucAU_Law 1, side 0
  // gets f[7] = 1 and voice operation 10, while side 1 keeps both default values.
  if (ucSide == 0) {
    cache->pstVceParams.f[7] = ucAU_Law;
    cache->stVopena.uVoiceOperation = 10;
  }
  proto->uiConnId = uiPartId;
  proto->pstDev = dev;
  proto->pfnEventCallback = pfnEventCallback;
  proto->usConnType = kConnTypeVoip;
  proto->usTimeSlot = usTimeSlot;
  proto->ucPartSide = ucSide;
  // Together with ucPartSide this is what makes is_participant true for the channel; hold and mute
  // refuse a channel without them.
  proto->pstConf = conf;
  proto->pvParamCache = cache;
  // The participant has no channel of its own yet, so the request waits in the supervisor
  // channel's queue but carries the participant's ID and the connection level.
  return vapi_exiting("APPITF_CreateParticipant",
                 vapi_queue(&dev->stSupvChnl, uiPartId, kCmdLevelConn, VCORE_CreateParticipant, proto, pstRequest));
}

// Accepts hold states 0 to 2. State 2 names a second participant as source; for 0 and 1
// uiSrcPartId is ignored and never looked up.
VapiStatus VAPI_PutParticipantOnHold(uint32_t uiPartId, uint8_t ucHoldState, uint32_t uiSrcPartId,
                                     SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_PutParticipantOnHold")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_PutParticipantOnHold: Part %u State %u\r\n", uiPartId, ucHoldState);
  VcoreOperation use;
  VcoreChannel* part = VCORE_FindConnection(uiPartId);
  if (part == nullptr) {
    UT_ErrorLog(kVapiModApi, "Invalid participant id\r\n");
    return VAPI_ERR_INVALID_CONNID;
  }
  if (ucHoldState > 2) {
    UT_ErrorLog(kVapiModApi, "VAPI_PutParticipantOnHold:Invalid Hold State\r\n");
    return VAPI_ERR_INVALID_PARAM;
  }
  VcoreChannel* source = nullptr;
  if (ucHoldState == 2) {
    source = VCORE_FindConnection(uiSrcPartId);
    // The source must itself be a participant, because its channel number is passed to the
    // handler.
    if (source == nullptr || !is_participant(source)) {
      UT_ErrorLog(kVapiModApi, "Invalid source participant id");
      return VAPI_ERR_INVALID_CONNID;
    }
    // Compares channels rather than IDs, after both lookups, so a participant cannot be its own
    // source.
    if (source == part) {
      UT_ErrorLog(kVapiModApi, "VAPI_PutParticipantOnHold:ParticipantId to be hold is same as Src Part id ");
      return VAPI_ERR_INVALID_CONNID;
    }
    if (part->pstConf == nullptr) {
      UT_ErrorLog(kVapiModApi, "Invalid participant id: Not a Participant\r\n");
      return VAPI_ERR_INVALID_CONNID;
    }
  }
  // Applies to all three states and ensures that conf_num below reads a real conference instead of
  // returning 0.
  if (!is_participant(part)) {
    UT_ErrorLog(kVapiModApi, "Invalid participant id: Not a Participant\r\n");
    return VAPI_ERR_INVALID_CONNID;
  }
  if (!vapi_device_up(part, "VAPI_PutParticipantOnHold: Device is not up\r\n")) return VAPI_ERR_DEVICE_NOT_UP;
  // The block is filled by position, so the values must follow the field order of VcoreHoldBlock.
  // State 2 for channel 12 in conference 3 with source channel 15 gives {2, 12, 3, 15}; state 1
  // gives {1, 12, 3, 0}.
  auto* block = static_cast<VcoreHoldBlock*>(vapi_block(sizeof(VcoreHoldBlock)));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  *block = {ucHoldState, part->usMspChnl, conf_num(part), source != nullptr ? source->usMspChnl : 0u};
  // The request goes to the supervisor channel although the participant has its own; channel and
  // conference numbers in the block tell the handler whom it concerns.
  return vapi_exiting("VAPI_PutParticipantOnHold", vapi_queue(&part->pstDev->stSupvChnl, uiPartId, kCmdLevelConn,
                                                         VCORE_PutParticipantOnHold, block, pstRequest));
}

// Like hold, resolves the participant to its channel and conference numbers and queues them on the
// supervisor channel. ucMute is passed to the handler as given.
VapiStatus VAPI_MuteParticipant(uint32_t uiPartId, uint8_t ucMute, SRequest* pstRequest) {
  if (!vapi_initialised("VAPI_MuteParticipant")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_MuteParticipant: Part %u Mute %u\r\n", uiPartId, ucMute);
  VcoreOperation use;
  VcoreChannel* part = VCORE_FindConnection(uiPartId);
  if (part == nullptr || !is_participant(part)) {
    UT_ErrorLog(kVapiModApi, "Invalid participant id\r\n");
    return VAPI_ERR_INVALID_CONNID;
  }
  if (!vapi_device_up(part, "VAPI_MuteParticipant: Device is not up\r\n")) return VAPI_ERR_DEVICE_NOT_UP;
  // Filled by position as well, but in another order than the hold block: channel, conference,
  // then the mute value.
  auto* block = static_cast<VcoreMuteBlock*>(vapi_block(sizeof(VcoreMuteBlock)));
  if (block == nullptr) return VAPI_ERR_NOMEM;
  *block = {part->usMspChnl, conf_num(part), ucMute};
  return vapi_exiting("VAPI_MuteParticipant", vapi_queue(&part->pstDev->stSupvChnl, uiPartId, kCmdLevelConn,
                                                    VCORE_MutePartId, block, pstRequest));
}
