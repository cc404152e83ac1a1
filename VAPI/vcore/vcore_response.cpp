// What comes back from the DSP: the transport's read callback sorts each message into
// the response path (replies, and the engine's time-out and terminator messages) or the
// event path (indications and alerts); the application's hooks; event callbacks and the
// automatic switch to T.38.
#include <cstring>

#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore_frame.h"
#include "VAPI/vcore/vcore_internal.h"
#include "VAPI/vcore/vcore_lock.h"

// Carries each DSP message from the transport to the code waiting for it. VCORE_GTLReadCallback
// checks and counts the message. A reply then goes to VCORE_ProcessResposne, which finds the
// channel, tests the sequence index and runs the handler of the request at the head of the queue.
// An indication goes to VCORE_ProcessEvent, which decodes it into a temporary block for one
// callback. Speech frames cross from the event path to the response path when a request wants
// them. Hooks and event callbacks are shared by the threads and are stored and loaded atomically,
// so they can change while messages arrive.
std::atomic<VapiEventCallback> g_vcore_global_event_cb{nullptr};

namespace {

std::atomic<UsrResponseHookFn> g_response_hook{nullptr};
std::atomic<UsrPlayAckHookFn> g_play_ack_hook{nullptr};
std::atomic<UsrSpeechFrameHookFn> g_speech_frame_hook{nullptr};
std::atomic<UsrLinkStatusHookFn> g_link_status_hook{nullptr};

// Parameter n of the message's first command: the word at byte 8 + 2n, 0 when the
// message does not hold it.
uint16_t param(const GtlMsg* msg, unsigned n) {
  // A 12-byte message holds parameters 0 (bytes 8-9) and 1 (bytes 10-11); for n = 2 the word would
  // end at byte 14, so the caller gets 0 and cannot tell it from a real 0.
  uint32_t at = 8 + 2 * n;
  return at + 2 <= msg->uiByteLen ? get_le16(msg->pucPayload + at) : 0;
}

// The callback fields are plain pointers, hence the builtin; the acquire pairs with the release
// stores in VCORE_RegisterEventCallback, which may run while an event is being delivered.
VapiEventCallback load_cb(VapiEventCallback* field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }

// The callback an event of the channel goes to: the channel's, its device's, the global.
VapiEventCallback callback_of(VcoreChannel* chnl) {
  // Each level is loaded once and tested as loaded. Registering a null callback at one level
  // therefore hands its events to the next: a channel without one uses its device's, then the
  // global one.
  VapiEventCallback cb = load_cb(&chnl->pfnEventCallback);
  if (cb == nullptr && chnl->pstDev != nullptr) cb = load_cb(&chnl->pstDev->pfnEventCallback);
  return cb != nullptr ? cb : g_vcore_global_event_cb.load();
}

// The channel of a reply; a device that is not up yet answers its boot and dump
// commands on MSP channel 0, which then means its supervisor channel.
VcoreChannel* reply_channel(uint32_t dev_id, uint16_t msp) {
  VcoreChannel* chnl = DMGR_GetChnl(dev_id, msp);
  // Only a missing channel 0 goes on to the device's state; for another number the lookup's result
  // is final, null included.
  if (chnl != nullptr || msp != 0) return chnl;
  DmgrDevice* dev = DMGR_GetDevice(dev_id);
  if (dev == nullptr) return nullptr;
  // The state is copied once so that the four comparisons judge the same value.
  uint8_t s = dev->eState;
  bool not_up = s == kDevNotBooted || s == kDevDumpReady || s == kDevBooting || s == kDevBootMacAssigned;
  return not_up ? &dev->stSupvChnl : nullptr;
}

// The index test of a reply under the send lock: false when it is a retransmission to
// drop. Indications and commands the DSP does not answer pass without test.
bool index_step(VcoreChannel* chnl, const GtlMsg* msg) {
  // Time-out and terminator messages carry no command to compare, so they skip the header reads
  // below and count as fresh.
  bool pseudo = VCORE_IsTimeoutMsg(msg) || VCORE_IsTerminatorMsg(msg);
  uint8_t msg_index = 0, chnl_index = 0;
  bool fresh = true;
  {
    // The index is compared and advanced under one hold of the send lock, so no holder of that
    // lock sees the channel between the two steps.
    VcoreSemHold send(chnl->pstSendLock);
    if (!pseudo) {
      bool host = msp_host_form(msg);
      const uint8_t* cmd = msg->pucPayload;
      uint8_t type = msp_cmd_type(cmd, host);
      // Leaves with the index and the response timer untouched: these messages answer no command,
      // and stopping the timer here would leave the outstanding command without its time-out.
      if (type == kMspTypeIndication || type == kMspTypeNoReply) return true;
      uint16_t fcode = msp_cmd_fcode(cmd);
      // Called before the index test and with the send lock held, so a retransmitted reply to a
      // speech fragment reaches the hook too.
      if (type == kMspTypeConfigReply && (fcode == 0x9402 || fcode == 0x9403)) USR_PlayAckHook(chnl->uiConnId);
      msg_index = msp_cmd_index(cmd, host);
      chnl_index = chnl->ucSeqIndex;
      // Index 0 matches whatever the channel expects. Otherwise, with the channel at 5, a reply
      // with index 5 is taken and the index moves on; when the same reply comes again its 5 no
      // longer matches and it is dropped.
      fresh = msg_index == 0 || msg_index == chnl_index;
      if (fresh) {
        // Only a fresh reply stops the timer; a dropped duplicate must leave it running for the
        // command still outstanding.
        UT_StopTimer(chnl->pstRespTimer);
        chnl->ucTimerArmed = 0;
      }
    }
    // A time-out advances the index as well, so a late reply to the command that timed out no
    // longer matches and cannot be taken for the reply to the next one.
    if (fresh) vcore_advance_index(chnl);
  }
  if (!fresh)
    UT_TRACE(kVapiModVcore, 2, "Exit VCORE_ProcessResposne Retransmitted response %d %d for Chnl %d\r\n", chnl_index,
             msg_index, chnl->usMspChnl);
  return fresh;
}

// An automatic switch to T.38 that the event starts; true when it started one (the
// event then goes to no callback).
bool auto_t38(VcoreChannel* chnl, uint16_t fcode, uint16_t p0) {
  // The cache may be read as VapiVoipParams only on a VoIP connection, so the type test has to
  // come before the cast.
  if (chnl->usConnType != kConnTypeVoip || chnl->pvParamCache == nullptr) return false;
  const auto* block = static_cast<const VapiVoipParams*>(chnl->pvParamCache);
  if (!block->ucAutoT38Enable) return false;
  uint16_t mask = block->usAutoT38EventMask;
  // One trigger: the mask bit that enables it, the value parameter 0 must have, and the reason
  // handed to VCORE_LaunchT38Switchover.
  struct Row {
    uint8_t bit;
    uint16_t value;
    uint8_t reason;
    const char* text;
  };
  static const Row kLocal[] = {
      {eLOCAL_CNG, 0x20, 1, " VCORE_ProcessEvent: Got eLOCAL_CNG Flags event\r\n"},
      {eLOCAL_V21, 0x22, 0x10, " VCORE_ProcessEvent: Got eLOCAL_V21 Flags event\r\n"},
      {eLOCAL_ANS, 0x10, 4, " VCORE_ProcessEvent: Got eLOCAL_ANS EVENT\r\n"},
  };
  static const Row kRemote[] = {
      {eREM_CNG, 0x2403, 2, " VCORE_ProcessEvent: GOT eREM_CNG event\r\n"},
      {eREM_ANS, 0x2003, 8, " VCORE_ProcessEvent: GOT eREM_ANS event\r\n"},
      {eREM_UDPTL, 5, 8, " VCORE_ProcessEvent:GOT eREM_UDPTL event\r\n"},
  };
  const Row* hit = nullptr;
  // Local triggers come as tone events (0x800D). Rows whose bit is off or whose value differs are
  // passed over until one matches, unlike the remote table below.
  if (fcode == 0x800D && mask != 0) {
    for (const Row& r : kLocal)
      if ((mask & r.bit) && p0 == r.value) {
        hit = &r;
        break;
      }
  } else if (fcode == 0x805C) {
    // With both eREM_CNG and eREM_ANS enabled, the eREM_CNG row is the one tried: 0x2403 starts a
    // switch with reason 2, while 0x2003 matches nothing and goes on as an ordinary event.
    for (const Row& r : kRemote) {
      if (!(mask & r.bit)) continue;
      if (p0 == r.value) hit = &r;
      break;  // only the first enabled row is tried
    }
  }
  if (hit == nullptr) return false;
  UT_TRACE(kVapiModVcore, 1, "%s", hit->text);
  VCORE_LaunchT38Switchover(chnl, hit->reason);
  return true;
}

// Fills the data block of an event; the event code.
uint32_t decode_event(VcoreChannel* chnl, uint32_t dev_id, const GtlMsg* msg, bool device_event, void* data) {
  uint16_t fcode = msp_cmd_fcode(msg->pucPayload);
  uint32_t conn = chnl->uiConnId;
  auto p = [msg](unsigned n) { return param(msg, n); };
  // Joins two words, low one first: 0x5678 and 0x1234 give 0x12345678. A message that sends the
  // high word first needs the arguments swapped, as 0x8020 does below.
  auto wide = [](uint16_t low, uint16_t high) { return static_cast<uint32_t>(low) | static_cast<uint32_t>(high) << 16; };
  switch (fcode) {
    case 0x9305:
      *static_cast<VapiEvtDeviceValue*>(data) = {dev_id, wide(p(0), p(1))};
      return eVAPI_EVT_DEVICE_9305;
    case 0x800D:
      *static_cast<VapiEvtTone*>(data) = {conn, p(0), p(3), wide(p(1), p(2))};
      return eVAPI_EVT_TONE_DETECTED;
    case 0x8010:
      *static_cast<VapiEvtConnWord*>(data) = {conn, p(0)};
      return eVAPI_EVT_8010;
    case 0x800F:
      *static_cast<VapiEvtConnValue*>(data) = {conn, p(0)};
      return eVAPI_EVT_800F;
    case 0x800E:
      *static_cast<VapiEvtConnValue*>(data) = {conn, wide(p(0), p(1))};
      return eVAPI_EVT_800E;
    case 0x8027:
      *static_cast<VapiEvtConnValue*>(data) = {conn, wide(p(0), p(1))};
      return eVAPI_EVT_8027;
    case 0x801F:
      *static_cast<VapiEvtConn*>(data) = {conn};
      return eVAPI_EVT_801F;
    case 0x8020:
      *static_cast<VapiEvt8020*>(data) = {conn, wide(p(1), p(0)), p(2), 0, wide(p(5), p(4)), p(3)};
      return eVAPI_EVT_8020;
    case 0x803D:
      *static_cast<VapiEvtConnWord*>(data) = {conn, p(0)};
      return eVAPI_EVT_CID_SENT;
    case 0x8017: {
      uint16_t v = p(0);
      // Values 0x40, 0x44 and 0x45 give the A event, 0x46 to 0x48 the B event; a different value
      // breaks out of the switch and is reported as a generic event.
      if (v == 0x40 || v == 0x44 || v == 0x45 || v == 0x46 || v == 0x47 || v == 0x48) {
        *static_cast<VapiEvtConnWord*>(data) = {conn, v};
        return v <= 0x45 ? eVAPI_EVT_8017_A : eVAPI_EVT_8017_B;
      }
      break;
    }
    case 0x80AD:
      // The block gets a pointer into the message at byte 10, not a copy, so it is good only as
      // long as the message is. A message of 10 bytes or less gives a null pointer.
      UT_TRACE(kVapiModVcore, 1, "Caller Id Detection Event (CNDRXMSG)\r\n");
      *static_cast<VapiEvtCidDetected*>(data) = {conn, p(0), static_cast<uint8_t>(p(1) >> 8),
                                                 msg->uiByteLen > 10 ? msg->pucPayload + 10 : nullptr};
      return eVAPI_EVT_CID_DETECTED;
    case 0x805C:
      // Parameter 0 is split into its two bytes: 0x2403 is delivered as 0x24 and 0x03.
      UT_TRACE(kVapiModVcore, 1, "Remote Detection Event (REMDET)\r\n");
      *static_cast<VapiEvtRemoteDetect*>(data) = {conn, static_cast<uint8_t>(p(0) >> 8),
                                                  static_cast<uint8_t>(p(0)), p(1)};
      return eVAPI_EVT_REMOTE_DETECT;
    case 0x0000: {
      // The channel number stands in parameter 2, the same word VCORE_ProcessEvent used to find
      // the channel; for a device event it is only a marker, so the device id is reported instead.
      uint16_t channel = p(2);
      *static_cast<VapiEvtFc0*>(data) = {static_cast<uint8_t>(device_event ? 1 : 0), device_event ? dev_id : channel,
                                         p(0), static_cast<uint8_t>(msg->uiByteLen > 10 ? msg->pucPayload[10] : 0),
                                         p(3), wide(p(8), p(9))};
      return eVAPI_EVT_FC0;
    }
    default:
      break;
  }
  // Reached by function codes without a case of their own and by 0x8017 with an unlisted value.
  auto* g = static_cast<VapiEvtGeneric*>(data);
  bool host = msp_host_form(msg);
  bool supervisor = chnl->usMspChnl == kMspSupervisorChannel;
  g->ucSupervisor = supervisor ? 1 : 0;
  g->uiId = supervisor ? dev_id : conn;
  g->ucIndex = msp_cmd_index(msg->pucPayload, host);
  g->ucClass = msp_cmd_class(msg->pucPayload, host);
  g->ucType = msp_cmd_type(msg->pucPayload, host);
  g->usFcode = fcode;
  // Counts from byte 6, one word before param's parameter 0, so parameter 0 lands in ausParams[1].
  // A 12-byte message gives 3 words, and an odd last byte is left out. The subtraction cannot
  // wrap, because VCORE_ProcessEvent has already checked for the six header bytes.
  uint32_t words = (msg->uiByteLen - 6) / 2;
  if (words > kVapiEventMaxParams) words = kVapiEventMaxParams;  // the rest does not fit the block
  g->usParams = static_cast<uint16_t>(words);
  for (uint32_t i = 0; i < words; ++i) g->ausParams[i] = get_le16(msg->pucPayload + 6 + 2 * i);
  return eVAPI_EVT_GENERIC;
}

}  // namespace

// A null pointer removes the hook. A thread that loaded the old hook just before may still call it
// after this returns, so the old function must stay callable for a while; the same holds for the
// three setters below.
void USR_SetResponseHook(UsrResponseHookFn pfn) { g_response_hook.store(pfn); }
void USR_SetPlayAckHook(UsrPlayAckHookFn pfn) { g_play_ack_hook.store(pfn); }
void USR_SetSpeechFrameHook(UsrSpeechFrameHookFn pfn) { g_speech_frame_hook.store(pfn); }
void USR_SetLinkStatusHook(UsrLinkStatusHookFn pfn) { g_link_status_hook.store(pfn); }

void USR_ResponseHook(uint32_t uiDevId, GtlMsg* pstMsg) {
  // Loaded once into f, so a hook removed between the test and the call cannot turn the call into
  // one through null.
  if (UsrResponseHookFn f = g_response_hook.load()) f(uiDevId, pstMsg);
}
void USR_PlayAckHook(uint32_t uiConId) {
  if (UsrPlayAckHookFn f = g_play_ack_hook.load()) f(uiConId);
}
void USR_SpeechFrameHook(uint32_t uiConId, GtlMsg* pstMsg) {
  if (UsrSpeechFrameHookFn f = g_speech_frame_hook.load()) f(uiConId, pstMsg);
}
void USR_LinkStatusHook(uint8_t ucUp) {
  if (UsrLinkStatusHookFn f = g_link_status_hook.load()) f(ucUp);
}

VapiStatus VCORE_Init() {
  // Resets the global callback only; the USR hooks and the callbacks kept in channels and devices
  // stay as they are.
  g_vcore_global_event_cb.store(nullptr);
  return SUCCESS;
}

void VCORE_Close() { g_vcore_global_event_cb.store(nullptr); }

void VCORE_GTLReadCallback(uint32_t uiDevId, GtlMsg* pstMsg) {
  UT_TRACE(kVapiModVcore, 1, "Enetred VCORE_GTLReadCallback DevId = %u pstMsg = 0x%x\r\n", uiDevId,
           vcore_ptr(pstMsg));
  // Every reader below takes a command's first six bytes as there.
  if (!gtl_msg_has_command(pstMsg)) {
    UT_ErrorLog(kVapiModVcore, "Exit VCORE_GTLReadCallback pstMsg is NULL\r\n");
    return;
  }
  VCORE_DumpMsg(pstMsg, 0);
  // A message without the valid flag is counted as a bad one and goes no further; one without a
  // command was turned away above and is not counted at all.
  if (!(pstMsg->usFlags & kGtlFlagValid)) {
    UT_ErrorLog(kVapiModVcore, "Invalid Message from GTL -> msg_id = 0x%X\r\n", pstMsg->usFlags);
    vcore_count_received(false);
    return;
  }
  vcore_count_received(true);
  // Held until return, and taken again inside the two routines called below, so it has to allow
  // nesting on one thread.
  VcoreShared use;
  bool host = msp_host_form(pstMsg);
  uint8_t cls = msp_cmd_class(pstMsg->pucPayload, host);
  uint8_t type = msp_cmd_type(pstMsg->pucPayload, host);
  // Classes 3 and 4 go to the response path before the type is looked at, so an indication of
  // these classes is not treated as an event.
  if (cls == 3 || cls == 4)
    VCORE_ProcessResposne(uiDevId, pstMsg);
  else if (type == kMspTypeIndication || type == kMspTypeAlert)
    VCORE_ProcessEvent(uiDevId, pstMsg);
  else
    VCORE_ProcessResposne(uiDevId, pstMsg);
  UT_TRACE(kVapiModVcore, 1, "Exit VCORE_GTLReadCallback\r\n");
}

void VCORE_ProcessResposne(uint32_t uiDevId, GtlMsg* pstMsg) {
  if (pstMsg == nullptr) return;
  UT_TRACE(kVapiModVcore, 1, "Entered VCORE_ProcessResposne on Device %u\r\n", uiDevId);
  // The hook runs before the checks below, so it also sees time-outs, terminators, retransmissions
  // and messages for unknown channels.
  USR_ResponseHook(uiDevId, pstMsg);
  // The engine's own messages need no command bytes, so they are excused from the length test that
  // a real reply must pass.
  bool pseudo = VCORE_IsTimeoutMsg(pstMsg) || VCORE_IsTerminatorMsg(pstMsg);
  if (!pseudo && !gtl_msg_has_command(pstMsg)) return;
  VcoreShared use;
  VcoreChannel* chnl = reply_channel(uiDevId, pstMsg->usMspChnl);
  if (chnl == nullptr) {
    UT_ErrorLog(kVapiModVcore, "Exit VCORE_ProcessResposne->Chnl not found Dev=%u,Ch=%u\r\n", uiDevId,
                pstMsg->usMspChnl);
    return;
  }
  // Held for the index test and the handler run, so that a reply and a time-out for
  // the channel are taken one after the other, never both for one command.
  VcoreSemHold proc(chnl->pstProcLock);
  vcore_respond(chnl, pstMsg, false);
}

// Pass bIndexDone as true only when the index test has already been made for this message; a
// second test would compare it with the advanced index and drop it.
void vcore_respond(VcoreChannel* pstChnl, GtlMsg* pstMsg, bool bIndexDone) {
  if (!bIndexDone && !index_step(pstChnl, pstMsg)) return;
  // The handler is read under the queue lock: once it is released the head may leave
  // the queue (a destruction's copy takes it out from the supervisor channel) and be
  // freed. The handler finds the head again itself.
  bool found;
  VcoreReqHandler handler = nullptr;
  {
    VcoreSemHold queue(pstChnl->pstQueueLock);
    VcoreRequest* head = vcore_head(pstChnl);
    found = head != nullptr;
    // Only a head already in progress gets the message; for one not yet started the handler stays
    // null and the message ends here.
    if (found && head->ucInProgress) handler = head->pfnReqHdlr;
  }
  if (!found)
    UT_TRACE(kVapiModVcore, 2, "VCORE_ProcessResposne: Request not found for Chnl %d\r\n", pstChnl->usMspChnl);
  else if (handler != nullptr)
    handler(pstChnl, pstMsg);
  UT_TRACE(kVapiModVcore, 1, "Exit VCORE_ProcessResposne -> Processing Done\r\n");
}

void VCORE_ProcessEvent(uint32_t uiDevId, GtlMsg* pstMsg) {
  UT_TRACE(kVapiModVcore, 1, "VCORE_ProcessEvent Entry Dev = %u\r\n", uiDevId);
  if (!gtl_msg_has_command(pstMsg)) return;
  VcoreShared use;
  uint16_t fcode = msp_cmd_fcode(pstMsg->pucPayload);
  bool device_event = false;
  VcoreChannel* chnl;
  // Function code 0 names its channel in parameter 2 rather than in the message header; 0xFFFE
  // there means the device itself, whose events go through the supervisor channel.
  if (fcode == 0) {
    uint16_t channel = param(pstMsg, 2);
    device_event = channel == 0xFFFE;
    chnl = DMGR_GetChnl(uiDevId, device_event ? kMspSupervisorChannel : channel);
  } else {
    chnl = DMGR_GetChnl(uiDevId, pstMsg->usMspChnl);
  }
  if (chnl == nullptr) return;
  // Tried before decoding, because an event that starts a switch to T.38 must not reach the
  // application as well.
  if (auto_t38(chnl, fcode, param(pstMsg, 0))) return;
  if (fcode == 0x9402 || fcode == 0x9403) {
    USR_SpeechFrameHook(chnl->uiConnId, pstMsg);
    uint8_t mode;
    {
      // The semaphore is released before the frame is passed on, since the speech handlers take it
      // again to read or set the mode.
      VcoreSemHold speech(chnl->pstSpeechSem);
      mode = chnl->ucSpeechMode;
    }
    // A recording shows in ucSpeechMode, but a conversion does not set it, so vcore_speech_wanted
    // looks for one at the head of the queue. A frame nobody wants stops here, after the hook has
    // seen it.
    if (mode != 0 || vcore_speech_wanted(chnl)) VCORE_ProcessResposne(uiDevId, pstMsg);
    return;
  }
  // Zeroed, so fields that decode_event does not write read as 0.
  auto* data = static_cast<uint8_t*>(UT_Calloc(1, kVapiEventDataSize));
  if (data == nullptr) {
    UT_ErrorLog(kVapiModVcore, "VCORE_ProcessEvent: Allocation of pvData Failed\r\n");
    return;
  }
  if (fcode == 0x803D) vcore_caller_id_sent(uiDevId, chnl, pstMsg);  // a caller ID request may wait for it
  // The link hook is an addition: 0x9333 has no case in decode_event, so it also goes out as a
  // generic event.
  if (fcode == 0x9333) USR_LinkStatusHook(param(pstMsg, 0) != 0 ? 1 : 0);
  uint32_t code = decode_event(chnl, uiDevId, pstMsg, device_event, data);
  if (VapiEventCallback cb = callback_of(chnl)) {
    UT_TRACE(kVapiModVcore, 1, "VCORE_ProcessEvent Calling event CB Code = %u\r\n", code);
    cb(code, data);
  }
  // The block ends with the callback's return; an application that needs the data later must copy
  // it inside the callback.
  UT_Free(data);
  UT_TRACE(kVapiModVcore, 1, "VCORE_ProcessEvent Exit\r\n");
}

VapiStatus VCORE_RegisterEventCallback(uint32_t uiId, uint8_t ucLevel, VapiEventCallback pfnCallback) {
  VcoreShared use;
  switch (ucLevel) {
    case kCmdLevelConn: {
      VcoreChannel* chnl = VCORE_FindConnection(uiId);
      if (chnl == nullptr) return VAPI_ERR_INVALID_CONNID;
      __atomic_store_n(&chnl->pfnEventCallback, pfnCallback, __ATOMIC_RELEASE);
      break;
    }
    case kCmdLevelDevice: {
      DmgrDevice* dev = DMGR_GetDevice(uiId);
      if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
      __atomic_store_n(&dev->pfnEventCallback, pfnCallback, __ATOMIC_RELEASE);
      // The supervisor channel has its own field, which callback_of reads first; without this
      // store a callback set there earlier would keep getting the device's events.
      __atomic_store_n(&dev->stSupvChnl.pfnEventCallback, pfnCallback, __ATOMIC_RELEASE);
      break;
    }
    // This level sets the callback for the whole process, and uiId is not used.
    case kCmdLevelConf:
      g_vcore_global_event_cb.store(pfnCallback);
      break;
    default:
      break;
  }
  return SUCCESS;
}

VapiStatus VCORE_LaunchT38Switchover(VcoreChannel* pstChnl, uint16_t usReason) {
  auto* req = static_cast<VcoreRequest*>(UT_Calloc(1, sizeof(VcoreRequest)));
  if (req == nullptr) {
    UT_ErrorLog(kVapiModVcore, "No memory avilable\r\n");
    return VAPI_ERR_NOMEM;
  }
  req->uiId = pstChnl->uiConnId;
  req->ucCmdLevel = kCmdLevelConn;
  req->pfnReqHdlr = VCORE_SwitchToT38;
  req->pfnCallback = VCORE_NotifyT38Switchover;
  // The request id carries the reason to VCORE_NotifyT38Switchover, which puts its low byte into
  // the event: 0x10 for eLOCAL_V21, for example.
  req->uiReqId = usReason;
  bool accepted = false;
  VapiStatus status = vcore_process_request(pstChnl, req, &accepted);
  // Once accepted, the request belongs to the engine and may already be gone, so it is freed here
  // only when it was refused and is not touched otherwise.
  if (!accepted) UT_Free(req);
  return status;
}

void VCORE_NotifyT38Switchover(uint32_t uiConId, uint8_t, int32_t Result, void*, uint32_t, uint32_t uiReqId) {
  UT_TRACE(kVapiModVcore, 1, "VCORE_NotifyT38Switchover Entry Conn = %u\r\n", uiConId);
  VcoreShared use;
  // Looked up again by id, because the connection may have been closed while the switch was
  // running.
  VcoreChannel* chnl = DMGR_GetConnection(uiConId);
  if (chnl == nullptr) {
    UT_ErrorLog(kVapiModVcore, "Errors while notifying swithover to user\r\n");
    return;
  }
  // Lives on this stack frame, so the callback must copy what it wants to keep.
  VapiEvtT38Switch data{uiConId, Result, static_cast<uint8_t>(uiReqId)};
  if (VapiEventCallback cb = callback_of(chnl)) {
    UT_TRACE(kVapiModVcore, 1, "VCORE_NotifyT38Switchover Calling event CB Code = %u\r\n", eVAPI_EVT_T38_SWITCHED);
    cb(eVAPI_EVT_T38_SWITCHED, &data);
  }
  UT_TRACE(kVapiModVcore, 1, "VCORE_NotifyT38Switchover Exit\r\n");
}

// Adds one fragment to the frame being gathered: -1 means more fragments are to come, 0 that the
// frame is complete and the caller must take pucFrame and clear it, since a null pucFrame is what
// starts the next one. ucFirstFragment must be 1 before the first call.
int32_t VCORE_HandleFrame(GtlMsg* pstMsg, VcoreFrameGather* pstGather) {
  if (!gtl_msg_has_command(pstMsg) || pstGather == nullptr) return VAPI_ERR_INVALID_PARAM;
  const uint8_t* cmd = pstMsg->pucPayload;
  uint32_t cmd_len = cmd[0] < pstMsg->uiByteLen ? cmd[0] : pstMsg->uiByteLen;  // never past the message
  // Bytes 18-19 are the frame's own length field in a first fragment (frame byte 6 behind 12
  // header bytes). It leaves out the frame's 8-byte header, hence the + 8 below.
  uint16_t frame_len = pstMsg->uiByteLen >= 20 ? get_le16(cmd + 18) : 0;
  UT_TRACE(kVapiModVcore, 1, "VCORE_HandleFrame: Entry\r\n");
  UT_TRACE(kVapiModVcore, 1, "fifo size = %d Frame len = %d frame bufflen = %d pstMsg->fifo[0] = %d\r\n",
           static_cast<int>(pstMsg->uiByteLen), static_cast<int>(pstGather->uiReceived), frame_len, cmd[0]);
  if (pstGather->pucFrame == nullptr) {
    pstGather->pucFrame = static_cast<uint8_t*>(UT_Calloc(frame_len + 8u, 1));
    if (pstGather->pucFrame == nullptr) {
      UT_ErrorLog(kVapiModVcore, "VCORE_HandleFrame: No Memeory available\r\n");
      return VAPI_ERR_NOMEM;
    }
    pstGather->uiReceived = 0;
    pstGather->uiSpaceLeft = frame_len + 8u;
  }
  // A length field of 480 gives a buffer of 488. A 252-byte first fragment adds 252 - 12 = 240 and
  // leaves 248, a 252-byte continuation adds 252 - 8 = 244, and the last fragment brings the
  // remaining 4.
  uint32_t from = pstGather->ucFirstFragment ? 12 : 8;
  uint32_t n = cmd_len > from ? cmd_len - from : 0;
  if (n > pstGather->uiSpaceLeft) n = pstGather->uiSpaceLeft;  // more than the frame announced: cut
  std::memcpy(pstGather->pucFrame + pstGather->uiReceived, cmd + from, n);
  // The sum of uiReceived and uiSpaceLeft stays the full frame size; the speech handlers add the
  // two to get the length, and bytes that never came stay 0.
  pstGather->uiReceived += n;
  pstGather->uiSpaceLeft -= n;
  uint16_t fcode = msp_cmd_fcode(cmd);
  if (fcode == 0x9402) {
    pstGather->ucFirstFragment = 0;
    UT_TRACE(kVapiModVcore, 1, "VCORE_HandleFrame: Exit\r\n");
    return -1;
  }
  if (fcode == 0x9403) pstGather->ucFirstFragment = 1;
  return 0;
}
