// The request state handlers that give the DSP the headers it puts in front of its own
// packets: the Ethernet header of the device or of one connection, the device's IP
// service and address, and a connection's IP/UDP header (from one call, or from its
// destination and source given by two). They depend on each other through the device
// record's set-up fields: the device address needs the device's Ethernet header, a
// connection's IP/UDP header needs the IP service.
#include "VAPI/common/vapi/mspcmds/msp_device_cmds.h"
#include "VAPI/common/vapi/mspcmds/msp_voice_cmds.h"
#include "VAPI/common/vapi/vapi.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/vcore/vcore_blocks.h"
#include "VAPI/vcore/vcore_frame.h"

namespace {

const VcoreHandlerTexts kEthTexts = {
    "Entered VCORE_SetEthMac\n",
    "Invalid ChnlId Passed to VCORE_SetEthMac\n",
    "VCORE_SetEthMac: Request list empty\n",
    "VCORE_SetEthMac: Conn %u Req state = %d\n",
    false,
    "VCORE_SetEthMac: Completing Req (State = %d) Status = %d\n",
    "VCORE_SetEthMac: Exiting with status %d\n",
    1,
};
const VcoreHandlerTexts kDevIpTexts = {
    "Entered VCORE_SetDeviceIPAddr\n",
    "Invalid ChnlId Passed to VCORE_SetDeviceIPAddr\n",
    "VCORE_SetDeviceIPAddr: Request list empty\n",
    "VCORE_SetDeviceIPAddr: Conn %u Req state = %d\n",
    false,
    "VCORE_SetDeviceIPAddr: Completing Req (State = %d) Status = %d\n",
    "VCORE_SetDeviceIPAddr: Exiting with status %d\n",
    1,
};
const VcoreHandlerTexts kSrcDestTexts = {
    "Entered VCORE_SetSrcDestConIpUdp\n",
    "Invalid ChnlId Passed to VCORE_SetSrcDestConIpUdp\n",
    "VCORE_SetSrcDestConIpUdp: Request list empty\n",
    "VCORE_SetSrcDestConIpUdp: Conn %u Req state = %d\n",
    false,
    "VCORE_SetSrcDestConIpUdp: Completing Req (State = %d) Status = %d\n",
    "VCORE_SetSrcDestConIpUdp: Exiting with status %d\n",
    1,
};
const VcoreHandlerTexts kConnIpTexts = {
    "Entered VCORE_SetConnIPParams\n",
    "Invalid ChnlId Passed to VCORE_SetConnIPParams\n",
    "VCORE_SetConnIPParams: Request list empty\n",
    "VCORE_SetConnIPParams: Conn %u Req state = %d\n",
    false,
    "VCORE_SetConnIPParams: Completing Req (State = %d) Status = %d\n",
    "VCORE_SetConnIPParams: Exiting with status %d\n",
    1,
};

// Written into the request before completion, so the completion trace shows state 255 for a
// missing block or an unsupported connection type instead of the step that was reached.
constexpr uint16_t kNoBlockState = 0xFF;

bool supervisor(const VcoreChannel* chnl) { return chnl->usMspChnl == kMspSupervisorChannel; }
bool voice_or_fax(const VcoreChannel* chnl) {
  return chnl->usConnType == kConnTypeVoip || chnl->usConnType == kConnTypeFoip;
}

// The expected class follows from the channel: a reply on the supervisor channel must be of the
// supervisor class, one on a connection's channel of the channel class. This lets the same state
// code serve device and connection requests.
VapiStatus check(GtlMsg* reply, const VcoreChannel* chnl, uint16_t fcode) {
  uint8_t cls = supervisor(chnl) ? kMspClassSupervisor : kMspClassChannel;
  return VCORE_CheckResponse(reply, chnl->usMspChnl, cls, kMspTypeConfigReply, fcode);
}

// Completes a request found without its parameter block, its state marked first.
VapiStatus no_block(VcoreChannel* chnl, VcoreRequest* req, const VcoreHandlerTexts& texts, VapiStatus status) {
  vcore_set_state(chnl, req, kNoBlockState);
  return vcore_frame_finish(chnl, req, status, texts);
}

// A running, enabled VoIP connection: voice operation on and its disable flag not 1.
bool running_voip(VcoreChannel* chnl) {
  // The cast holds only for a VoIP connection, so the caller tests the connection type first. A
  // connection without a parameter cache counts as not running.
  auto* p = static_cast<VapiVoipParams*>(chnl->pvParamCache);
  return p != nullptr && p->stVopena.uVoiceOperation != 0 && p->pstVceParams.f[4] != 1;
}
// Points into the channel's cache, so a write through it changes the connection's recorded voice
// state. The cache is not tested here: callers need running_voip to have been true, or ucVoiceOff
// set, which follows from it.
VapiVopena* vopena_of(VcoreChannel* chnl) { return &static_cast<VapiVoipParams*>(chnl->pvParamCache)->stVopena; }

}  // namespace

// A running VoIP connection takes four states: 1 stops voice, 2 checks that and sends the header,
// 3 checks the header and restarts voice, 4 checks the restart. The device, or a connection that
// is not running, goes from 1 into 2 within one call and ends in 3.
VapiStatus VCORE_SetEthMac(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kEthTexts, &status);
  if (req == nullptr) return status;
  auto* b = static_cast<VcoreEthMacBlock*>(req->pvParams);
  if (b == nullptr) return vcore_frame_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM, kEthTexts);
  uint16_t state = req->usState;
  if (state != 1 && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  const bool conn = !supervisor(pstChnl);
  if (state == 1) {
    // States 2 and 3 read this flag to tell whether a voice stop was sent, so a value left in the
    // caller's block must not survive.
    b->ucVoiceOff = 0;
    // The supervisor channel passes whatever its type, since there the header is the device's own.
    if (conn && pstChnl->usConnType != kConnTypeVoip)
      return vcore_frame_finish(pstChnl, req, VAPI_ERR_UNSUPP_FEATURE, kEthTexts);
    if (conn && running_voip(pstChnl)) {  // stopped around the change
      // The cached record is changed first because it is the very record the command is built
      // from.
      vopena_of(pstChnl)->uVoiceOperation = 0;
      b->ucVoiceOff = 1;
      status = VCORE_VoipVopena(pstChnl, vopena_of(pstChnl));
      return status == SUCCESS ? vcore_frame_exit(kEthTexts, SUCCESS)
                               : vcore_frame_finish(pstChnl, req, status, kEthTexts);
    }
    // Nothing was sent, so the request is moved on by hand. The next entry raises 2 to 3 and
    // treats the message as the header's reply; left at 1, the request would send the header a
    // second time. The message is cleared because it answers no command of this request.
    vcore_set_state(pstChnl, req, state = 2);
    pstMsg = nullptr;
  }
  switch (state) {
    case 2:
      // Without a voice stop there is no reply to check, and status is still the SUCCESS that
      // vcore_frame_enter stored, so the header goes out at once.
      if (pstMsg != nullptr && b->ucVoiceOff) status = check(pstMsg, pstChnl, kMspFcVopena);
      if (status == SUCCESS) {
        status = VCORE_SendEthMacAddr(pstChnl, b->aucSrcMac, b->aucDestMac);
        if (status == SUCCESS) return vcore_frame_exit(kEthTexts, SUCCESS);
      }
      break;
    case 3:
      status = check(pstMsg, pstChnl, conn ? kMspFcEthMacChnl : kMspFcEthMacDev);
      if (!conn) {
        // VCORE_SetDeviceIPAddr refuses to run until this is 1, so it is set only once the DSP has
        // accepted the device's header.
        if (status == SUCCESS) pstChnl->pstDev->ucMacHdrSet = 1;
        break;
      }
      // Voice is restarted only if this request stopped it and it is still off. Otherwise the
      // request completes here with the status of the header's reply.
      if (status == SUCCESS && b->ucVoiceOff && vopena_of(pstChnl)->uVoiceOperation == 0) {
        vopena_of(pstChnl)->uVoiceOperation = 1;
        status = VCORE_VoipVopena(pstChnl, vopena_of(pstChnl));
        if (status == SUCCESS) return vcore_frame_exit(kEthTexts, SUCCESS);
      }
      break;
    case 4:
      status = check(pstMsg, pstChnl, kMspFcVopena);
      break;
    default:
      return SUCCESS;
  }
  return vcore_frame_finish(pstChnl, req, status, kEthTexts);
}

// The full path is: 1 configures the IP service, 2 sends the address, 3 records it and enables
// ARP, 4 enables ICMP, 5 checks that last reply. Each state first checks the reply to the command
// before it, and the first failure completes the request.
VapiStatus VCORE_SetDeviceIPAddr(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kDevIpTexts, &status);
  if (req == nullptr) return status;
  DmgrDevice* dev = pstChnl->pstDev;
  // Tested on every entry, replies included, and before the parameter block is looked at.
  if (dev->ucMacHdrSet != 1) {
    UT_ErrorLog(kVapiModVcore, "VCORE_SetDeviceIPAddr: Ethernet header not set on Device\n");
    return vcore_frame_finish(pstChnl, req, VAPI_ERR_PRECONDITION, kDevIpTexts);
  }
  auto* b = static_cast<VapiDeviceIpAddr*>(req->pvParams);
  if (b == nullptr) return no_block(pstChnl, req, kDevIpTexts, VAPI_ERR_INVALID_PARAM);
  uint16_t state = req->usState;
  if (state != 1 && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  // Mode 1 sends the first ucNumOfSrcIpAddrs addresses as a list; with another mode only the first
  // address is used.
  const bool list = b->ucMode == 1;
  if (state == 1) {
    // The service is configured once per device: a mode other than 0 skips the command, and the
    // address is sent in this same call.
    if (dev->ucIpServiceMode == 0) {
      status = VCORE_IpServiceConfig(pstChnl, b->ucParamA, b->ucParamB);
      return status == SUCCESS ? vcore_frame_exit(kDevIpTexts, SUCCESS)
                               : vcore_frame_finish(pstChnl, req, status, kDevIpTexts);
    }
    vcore_set_state(pstChnl, req, state = 2);
    pstMsg = nullptr;
  }
  switch (state) {
    case 2:
      // The mode is recorded only after a good reply. A refusal ends the request before the
      // address is sent and leaves the mode at 0, so the next request configures the service
      // again.
      if (pstMsg != nullptr && dev->ucIpServiceMode == 0) {
        status = check(pstMsg, pstChnl, kMspFcIpServiceConfig);
        if (status != SUCCESS) break;
        dev->ucIpServiceMode = 1;
      }
      status = list ? VCORE_SetIpAddrList(pstChnl, b->auiIpAddrs, b->ucNumOfSrcIpAddrs)
                    : VCORE_SetIpAddr(pstChnl, b->auiIpAddrs[0]);
      if (status == SUCCESS) return vcore_frame_exit(kDevIpTexts, SUCCESS);
      break;
    case 3:
      status = check(pstMsg, pstChnl, list ? kMspFcIpAddrList : kMspFcIpAddr);
      if (status != SUCCESS) break;
      // Of a list only the first address is recorded. VCORE_SetSrcDestConIpUdp takes a value other
      // than 0 here as proof that the device has its address. It stays recorded even if enabling
      // ARP or ICMP fails afterwards.
      dev->uiDevIpAddr = b->auiIpAddrs[0];
      dev->ucIpAddrMode = list ? 1 : 2;
      // A device of type 0 is finished at this point, with success and without the ARP and ICMP
      // commands.
      if (dev->ucDevType == 0) break;
      status = VCORE_EnableARP(pstChnl);
      if (status == SUCCESS) return vcore_frame_exit(kDevIpTexts, SUCCESS);
      break;
    case 4:
      status = check(pstMsg, pstChnl, kMspFcEnableArp);
      if (status == SUCCESS) {
        status = VCORE_EnableICMP(pstChnl);
        if (status == SUCCESS) return vcore_frame_exit(kDevIpTexts, SUCCESS);
      }
      break;
    case 5:
      status = check(pstMsg, pstChnl, kMspFcEnableIcmp);
      break;
    default:
      return SUCCESS;
  }
  return vcore_frame_finish(pstChnl, req, status, kDevIpTexts);
}

// Called once for each half of the header. If the destination comes first, it is stored and the
// request completes with VAPI_ERR_SRC_UDP_MISSING; the later call with the source port finds both
// halves and sends the command. Only that call reaches state 2.
VapiStatus VCORE_SetSrcDestConIpUdp(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kSrcDestTexts, &status);
  if (req == nullptr) return status;
  if (!voice_or_fax(pstChnl)) return no_block(pstChnl, req, kSrcDestTexts, VAPI_ERR_UNSUPP_FEATURE);
  auto* b = static_cast<VcoreIpUdpBlock*>(req->pvParams);
  if (b == nullptr) return no_block(pstChnl, req, kSrcDestTexts, VAPI_ERR_INVALID_PARAM);
  if (req->usState == 2) {
    if (pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
    status = check(pstMsg, pstChnl, kMspFcIpHdrChnl);
    if (status == SUCCESS) pstChnl->ucIpHdrSet = 1;
    return vcore_frame_finish(pstChnl, req, status, kSrcDestTexts);
  }
  if (req->usState != 1) return SUCCESS;
  // This comes before the halves are stored, so a half given while the IP service is off is not
  // kept and must be given again.
  if (pstChnl->pstDev->ucIpServiceMode != 1) {
    UT_ErrorLog(kVapiModVcore,
                "VCORE_SetSrcDestConIpUdp:Send IP_SERVICE_CONFIG or call VAPI_SetDeviceIpAddr first\n");
    return vcore_frame_finish(pstChnl, req, VAPI_ERR_PRECONDITION, kSrcDestTexts);
  }
  // Kept whatever the outcome: the two halves may come in either order.
  if (b->ucKind != 0) {
    // A kind other than 0 carries the destination address and port, kind 0 the source port alone;
    // the other half stays as an earlier call left it.
    pstChnl->uiDestIpAddr = b->uiDestIpAddr;
    pstChnl->usDestUdpPort = b->usDestUdpPort;
  } else {
    pstChnl->usSrcUdpPort = b->usSrcUdpPort;
  }
  // Zero means not given yet, for addresses and ports alike. The order of the tests decides which
  // error is reported: with both halves missing, the caller hears of the destination.
  if (pstChnl->pstDev->uiDevIpAddr == 0) {
    UT_ErrorLog(kVapiModVcore, "VCORE_SetSrcDestConIpUdp:Call VAPI_SetDeviceIPAddr first\n");
    status = VAPI_ERR_DEVIP_NOT_SET;
  } else if (pstChnl->uiDestIpAddr == 0 || pstChnl->usDestUdpPort == 0) {
    UT_TRACE(kVapiModApi, 1, "VCORE_SetSrcDestConIpUdp:Incomplete info - Dest IP/UDP missing\n");
    status = VAPI_ERR_DEST_MISSING;
  } else if (pstChnl->usSrcUdpPort == 0) {
    UT_TRACE(kVapiModApi, 1, "VCORE_SetSrcDestConIpUdp:Incomplete info - Src UDP missing\n");
    status = VAPI_ERR_SRC_UDP_MISSING;
  } else {
    // No block is passed, unlike in VCORE_SetConnIPParams: this handler's values are already in
    // the channel's fields.
    status = VCORE_SetIpHdrChnl(pstChnl, nullptr);
    if (status == SUCCESS) return vcore_frame_exit(kSrcDestTexts, SUCCESS);
  }
  return vcore_frame_finish(pstChnl, req, status, kSrcDestTexts);
}

// One command and its reply: state 1 checks the preconditions and sends, state 2 records the
// result. The values come from the caller's block, and this handler does not store them in the
// channel.
VapiStatus VCORE_SetConnIPParams(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kConnIpTexts, &status);
  if (req == nullptr) return status;
  auto* b = static_cast<VapiIpUdpOverride*>(req->pvParams);
  if (b == nullptr) return no_block(pstChnl, req, kConnIpTexts, VAPI_ERR_INVALID_PARAM);
  if (req->usState == 2) {
    if (pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
    status = check(pstMsg, pstChnl, kMspFcIpHdrChnl);
    if (status == SUCCESS) pstChnl->ucIpHdrSet = 1;  // a failure keeps what an earlier call set
    return vcore_frame_finish(pstChnl, req, status, kConnIpTexts);
  }
  if (req->usState != 1) return SUCCESS;
  if (pstChnl->pstDev->ucIpServiceMode != 1) {
    UT_ErrorLog(kVapiModVcore, "VCORE_SetConnIPParams:Send IP_SERVICE_CONFIG or call VAPI_SetDeviceIpAddr first\n");
    status = VAPI_ERR_PRECONDITION;
  } else if (!voice_or_fax(pstChnl) || pstChnl->pvParamCache == nullptr) {
    status = VAPI_ERR_INVALID_PARAM;
  } else {
    status = VCORE_SetIpHdrChnl(pstChnl, b);
    if (status == SUCCESS) return vcore_frame_exit(kConnIpTexts, SUCCESS);
  }
  return vcore_frame_finish(pstChnl, req, status, kConnIpTexts);
}

namespace {

// Unlike the other handlers here, the completion text also takes the connection id, and the exit
// trace is written at level 2.
const VcoreHandlerTexts kTdmTexts = {
    "Entered VCORE_SetTDMParams\n",
    "Invalid ChnlId Passed to VCORE_SetTDMParams\n",
    "VCORE_SetTDMParams: Request list empty\n",
    "VCORE_SetTDMParams: Conn %u Req state = %d\n",
    false,
    "VCORE_SetTDMParams Completing req (state=%d status=%d conn=%u)\n",
    "Exiting VCORE_SetTDMParams: Status = %d\n",
    2,
};

}  // namespace

// 0x0417 with the record, 0x0405 with its entry count, then 0x0407 per bus entry: the
// first whatever the count, at most four.
VapiStatus VCORE_SetTDMParams(VcoreChannel* pstChnl, GtlMsg* pstMsg) {
  VapiStatus status;
  VcoreRequest* req = vcore_frame_enter(pstChnl, kTdmTexts, &status);
  if (req == nullptr) return status;
  auto* tdm = static_cast<VapiTdmParams*>(req->pvParams);
  uint16_t state = req->usState;
  if (tdm == nullptr) {
    UT_ErrorLog(kVapiModVcore, "VCORE_SetTDMParams: pstTdm is NULL\n");
    return vcore_frame_finish(pstChnl, req, VAPI_ERR_INVALID_PARAM, kTdmTexts);
  }
  if (state != 1 && pstMsg == nullptr) return VAPI_ERR_INVALID_PARAM;
  // Fixed to the supervisor channel and class, whichever channel the request is queued on.
  auto check_supv = [&](uint16_t fcode) {
    return VCORE_CheckResponse(pstMsg, kMspSupervisorChannel, kMspClassSupervisor, kMspTypeConfigReply, fcode);
  };
  bool done = false;
  switch (state) {
    case 1:
      status = VCORE_TdmCmd0417(pstChnl, tdm);
      break;
    case 2:
      status = check_supv(kMspFcTdm0417);
      if (status == SUCCESS) status = VCORE_TdmCmd0405(pstChnl, tdm->ucEntryCount);
      break;
    case 3:
      status = check_supv(kMspFcTdm0405);
      // Sent without a look at the count, so even a count of 0 configures the first entry.
      if (status == SUCCESS) status = VCORE_TdmCmd0407(pstChnl, &tdm->astEntries[0]);
      break;
    case 4:
    case 5:
    case 6: {
      status = check_supv(kMspFcTdm0407);
      // State 4 answers entry 0, so next is 1. With a count of 2, state 4 sends entry 1, and state
      // 5 finds 2 <= 2 and is done. With a count of 0 or 1, state 4 already ends the request.
      unsigned next = state - 3u;  // the entry that follows the one just answered
      done = status != SUCCESS || tdm->ucEntryCount <= next;
      if (!done) status = VCORE_TdmCmd0407(pstChnl, &tdm->astEntries[next]);
      break;
    }
    case 7:
      // Reached only after entry 3 was sent from state 6. It ends the request whatever the count,
      // so no index above 3 is used.
      status = check_supv(kMspFcTdm0407);
      done = true;
      break;
    default:
      return SUCCESS;
  }
  // Waiting is right only when a command has just left. A failed check or send leaves done false
  // in states 1 to 3, so the status must be tested as well.
  if (status == SUCCESS && !done) return vcore_frame_exit(kTdmTexts, SUCCESS);
  return vcore_frame_finish(pstChnl, req, status, kTdmTexts);
}
