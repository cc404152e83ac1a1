// The library's frame: start and stop, opening and closing devices, the pass-through
// of caller-built messages, event callback registration, trace levels and counters.
#include <cstdio>
#include <cstring>
#include <string>

#include "VAPI/api/vapi_frame.h"
#include "VAPI/dmgr/dmgr.h"
#include "VAPI/transport/gtl.h"
#include "VAPI/utils/ut.h"
#include "VAPI/vcore/vcore.h"
#include "VAPI/vcore/vcore_conf.h"
#include "VAPI/vcore/vcore_frame.h"
#include "VAPI/vcore/vcore_lock.h"

namespace {

// Starts and stops the library's layers, opens and closes devices, and forwards messages a caller
// has built to a device, connection or conference. VAPI_Init brings up the layers and sets
// g_vapi_initialised last; vapi_initialised guards the entry points that need a running library,
// and VAPI_Close clears the flag once the layers are down. A device is put together in a local
// record, entered in DMGR and then given its supervisor channel, which also carries conference
// pass-throughs. Adding or removing a device takes VcoreExclusive, while a pass-through holds
// VcoreOperation from its channel lookup to its return.
constexpr unsigned kBannerStars = 61;
// Lengths outside 8 to 252 only cause a warning in VAPI_PassThru; the length that is refused is
// kPassThruLimit.
constexpr uint32_t kPassThruMinLen = 8;
constexpr uint32_t kPassThruMaxLen = 252;
// The message's 16-bit length field must hold the byte length.
constexpr uint32_t kPassThruLimit = 0xFFFF;

// Guards the two close calls. VAPI_Close ends the receive thread, so an event callback running on
// a library thread would be asking that thread to end itself.
bool refused_on_library_thread(const char* name) {
  if (!UT_OnLibraryThread()) return false;
  UT_ErrorLog(kVapiModApi, "%s: refused on the library's own thread\r\n", name);
  return true;
}

// Undoes a device open that failed after the transport opened the device.
VapiStatus open_failed(DmgrDevice& rec, VapiStatus status) {
  // The record may be half filled: after a failed query papstChannels is still null, and it
  // reaches UT_Free that way. The status comes back unchanged, so a caller can clean up and return
  // in one statement.
  UT_Free(rec.pvItfAddr);
  UT_Free(rec.papstChannels);
  GTL_Close(rec.uiDevId);
  return status;
}

// Picks the size of a download piece from the interface type: 1360 for kItfCsme, 500 for kItfPos
// and 65520 for every other value, so a new interface type gets the large size unless it is added
// here.
uint32_t download_chunk(uint8_t itf_type) {
  if (itf_type == kItfCsme) return 1360;
  if (itf_type == kItfPos) return 500;
  return 65520;
}

// The channel a pass-through goes to, or the refusal.
VapiStatus passthru_channel(uint32_t id, uint8_t level, GtlMsg* msg, VcoreChannel** out) {
  // Guards each read of the payload's command words below, since a message without a command may
  // have no payload at all.
  bool has_cmd = gtl_msg_has_command(msg);
  if (level == kCmdLevelDevice) {
    DmgrDevice* dev = DMGR_GetDevice(id);
    if (dev == nullptr) {
      UT_ErrorLog(kVapiModApi, "Invalid device id %u\r\n", id);
      return VAPI_ERR_INVALID_DEVID;
    }
    *out = &dev->stSupvChnl;
    return SUCCESS;
  }
  // The connection's own channel is used here, whereas the device and conference levels both end
  // at a supervisor channel.
  if (level == kCmdLevelConn) {
    *out = VCORE_FindConnection(id);
    if (*out != nullptr) return SUCCESS;
    UT_ErrorLog(kVapiModApi, "PT Invalid Conn id %u, 0x%x, 0x%x\r\n", id,
                has_cmd ? get_le16(msg->pucPayload + 2) : 0u, has_cmd ? msp_cmd_fcode(msg->pucPayload) : 0u);
    return VAPI_ERR_INVALID_CONNID;
  }
  if (level == kCmdLevelConf) {
    VcoreConference* conf = DMGR_GetConference(id);
    if (conf == nullptr || conf->pstDev == nullptr) {
      UT_ErrorLog(kVapiModApi, "Invalid Conf id %u\r\n", id);
      return VAPI_ERR_INVALID_CONFID;
    }
    // Conference commands travel on the supervisor channel whatever the caller filled in. The
    // field is changed in the caller's own message, before copy_message duplicates it.
    msg->usMspChnl = kMspSupervisorChannel;
    *out = &conf->pstDev->stSupvChnl;
    // Function code 0x9316 is the one command accepted at this level, because the write below
    // assumes its first parameter is the conference number.
    if (!has_cmd || msp_cmd_fcode(msg->pucPayload) != 0x9316) {
      UT_ErrorLog(kVapiModApi, "This conference command is not supp thru VAPI_PassThru\r\n");
      return VAPI_ERR_UNSUPP_FEATURE;
    }
    if (msg->uiByteLen < 10) {  // no first parameter to take the conference's number
      UT_ErrorLog(kVapiModApi, "VAPI_PassThru: Invalid pstMsg\r\n");
      return VAPI_ERR_INVALID_PARAM;
    }
    // The caller's first parameter is overwritten with the DSP's number for the conference. It
    // fills bytes 8 and 9, low byte first, so number 5 becomes 05 00; that is why at least 10
    // bytes are required.
    put_le16(msg->pucPayload + 8, conf->usMspConfId);
    return SUCCESS;
  }
  UT_ErrorLog(kVapiModApi, "VAPI_PassThru: Invalid Cmd Level %u\r\n", level);
  return VAPI_ERR_INVALID_PARAM;
}

// The parameter block of a pass-through: the message record and a copy of exactly the
// caller's byte length, with 4 zero bytes behind it, in one allocation.
GtlMsg* copy_message(const GtlMsg* msg) {
  // The record size is rounded up to a multiple of 8 so that the payload behind it starts aligned:
  // a 20-byte record would give 24, and a 24-byte one stays 24.
  size_t head = (sizeof(GtlMsg) + 7) & ~size_t{7};
  auto* block = static_cast<uint8_t*>(UT_Calloc(1, head + msg->uiByteLen + 4));
  if (block == nullptr) return nullptr;
  auto* copy = reinterpret_cast<GtlMsg*>(block);
  *copy = *msg;
  // The record copied just before still points at the caller's payload. Without this line the
  // request would depend on the caller's buffer.
  copy->pucPayload = block + head;
  if (msg->uiByteLen > 0) std::memcpy(copy->pucPayload, msg->pucPayload, msg->uiByteLen);
  return copy;
}

}  // namespace

const char* VAPI_GetVersionString() { return kVapiVersionText; }

UtSem* VAPI_InitFrameCounters() { return vcore_counters_init(); }

void VAPI_PrintFrameCounters() {
  if (!vapi_initialised("VAPI_PrintFrameCounters")) return;
  vcore_print_counters();
  // Stdout may be fully buffered when it is not a terminal; the flush makes the counters appear at
  // once.
  std::fflush(stdout);
}

VapiStatus VAPI_SetDebugLevel(uint8_t ucModule, uint8_t ucLevel) {
  if (!vapi_initialised("VAPI_SetDebugLevel")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_SetDebugLevel\r\n");
  UT_SetDebugLevel(ucModule, ucLevel);
  UT_TRACE(kVapiModApi, 1, "Exiting VAPI_SetDebugLevel Status = SUCCESS\r\n");
  return SUCCESS;
}

// Starts the layers in order: counters, UT, GTL, DMGR, VCORE. The first failure ends the start and
// its status is returned, with the flag still 0. Failures up to UT_Init are printed with printf,
// later ones go through UT_ErrorLog.
VapiStatus VAPI_Init() {
  if (g_vapi_initialised.load() != 0) {
    std::printf("VAPI_Init: VAPI library already initialized.\r\n");
    return VAPI_ERR_LIB_INITIALIZED;
  }
  VAPI_InitFrameCounters();
  VapiStatus rc = UT_Init();
  if (rc != 0) {
    std::printf("UT_Init Module Failed to initialize\r\n");
    return rc;
  }
  // Hands VCORE's read callback to the transport, which is how incoming messages reach the core.
  if ((rc = GTL_Init(VCORE_GTLReadCallback)) != SUCCESS) {
    UT_ErrorLog(kVapiModApi, "Failed to initialize GTL Layer\r\n");
    return rc;
  }
  if ((rc = DMGR_Init()) != SUCCESS) {
    UT_ErrorLog(kVapiModApi, "Failed to initilize DMGR Module\r\n");
    return rc;
  }
  if ((rc = VCORE_Init()) != SUCCESS) {
    UT_ErrorLog(kVapiModApi, "Failed to initilize VCORE Module\r\n");
    return rc;
  }
  std::string stars(kBannerStars, '*');
  std::printf("\r\n%s\r\n", stars.c_str());
  std::printf("%s\r\n\n", kVapiVersionText);
  std::printf("%s\r\n\r\n", stars.c_str());
  std::fflush(stdout);
  // Set only after every layer has started, so guarded calls are refused until then.
  g_vapi_initialised.store(1);
  UT_TRACE(kVapiModApi, 1, "VAPI Initilized sucessfully\r\n");
  return SUCCESS;
}

// Takes the library down from the devices inwards. A failed transport shutdown is logged and its
// status returned at the end, but the remaining layers are still closed.
VapiStatus VAPI_Close() {
  if (!vapi_initialised("VAPI_Close: VAPI_Close")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  if (refused_on_library_thread("VAPI_Close")) return VAPI_ERR_LIBRARY_THREAD;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_Close\r\n");
  UT_TRACE(kVapiModApi, 2, "Closing DMGR...\r\n");
  // Each pass takes the exclusive lock, closes one device and lets go again. The loop ends because
  // a close with mode 0 removes the device from DMGR.
  for (;;) {
    VcoreExclusive alone;
    UT_TRACE(kVapiModApi, 1, "\nVAPI_Close: before DMGR_GetNextDevice \r\n");
    // The search starts afresh each time, since the device found in the pass before is gone.
    uint32_t index = 0xFFFFFFFFu;
    DmgrDevice* dev = DMGR_GetNextDevice(&index);
    if (dev == nullptr) break;
    UT_TRACE(kVapiModApi, 1, "\nVAPI_Close: before APPITF_CloseDevice \r\n");
    APPITF_CloseDevice(dev, 0);
    UT_TRACE(kVapiModApi, 1, "\nVAPI_Close: after APPITF_CloseDevice \r\n");
  }
  UT_TRACE(kVapiModApi, 1, "\nVAPI_Close: After While loop\r\n");
  UT_TRACE(kVapiModApi, 2, "Closing VCORE...\r\n");
  VCORE_Close();
  UT_TRACE(kVapiModApi, 2, "Closing GTL...\r\n");
  VapiStatus rc = GTL_Shutdown();  // the receive thread ends here
  if (rc != SUCCESS) UT_ErrorLog(kVapiModApi, "Failed to shutdown GTL Layer\r\n");
  {
    VcoreExclusive alone;  // a timer callback still running finds no channel
    vcore_reap_channels();
    DMGR_Close();
  }
  UT_TRACE(kVapiModApi, 2, "Closing UT...\r\n");
  UT_Close();
  vcore_counters_close();  // no thread of the library counts any more
  g_vapi_initialised.store(0);
  return rc;
}

// Opens the device in the transport, asks what it is, fills a local record and enters it in DMGR.
// Each failure after GTL_Open goes through open_failed, so neither the allocations nor the open
// transport device stay behind.
VapiStatus VAPI_OpenDevice(uint32_t uiDevId, VapiEventCallback pfnEventCallback) {
  if (!vapi_initialised("VAPI_OpenDevice")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_OpenDevice %d,0x%x\r\n", static_cast<int>(uiDevId),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(pfnEventCallback)));
  VcoreExclusive alone;  // no reply finds the device before its supervisor channel is ready
  if (DMGR_GetDevice(uiDevId) != nullptr) {
    UT_ErrorLog(kVapiModApi, "Device is already Open\r\n");
    return VAPI_ERR_DEVICE_OPEN;
  }
  VapiStatus rc = GTL_Open(uiDevId);
  if (rc < 0) {
    UT_ErrorLog(kVapiModApi, "GTL Open device Failed\r\n");
    // The transport's own "already open" status is turned into the one the DMGR check above gives,
    // so callers see a single code for both cases.
    return rc == GTL_ERR_ALREADY_OPEN ? VAPI_ERR_DEVICE_OPEN : rc;
  }
  // From here on a failure closes the device in the transport again, so that a later
  // open can succeed.
  DmgrDevice rec{};
  rec.uiDevId = uiDevId;
  rec.pfnEventCallback = pfnEventCallback;
  rec.stSupvChnl.uiConnId = uiDevId;
  rec.stSupvChnl.pfnEventCallback = pfnEventCallback;
  rec.stSupvChnl.usMspChnl = kMspSupervisorChannel;
  // Allocated before the query because GTL_QueryInterface receives this buffer through
  // info.pvAddrBuf.
  rec.pvItfAddr = UT_Calloc(1, kGtlAddrInfoSize);
  if (rec.pvItfAddr == nullptr) return open_failed(rec, VAPI_ERR_NOMEM);
  GtlDeviceInfo info{};
  info.pvAddrBuf = rec.pvItfAddr;
  if ((rc = GTL_QueryInterface(uiDevId, &info)) != SUCCESS) {
    UT_ErrorLog(kVapiModApi, "VAPI_OpenDevice: GTL_QueryInterface Failed %d\r\n", static_cast<int>(rc));
    return open_failed(rec, rc);
  }
  rec.ucItfType = info.ucItfType;
  rec.ucDevType = info.ucDevType;
  rec.ucModel = info.ucModel;
  rec.usMaxChannels = info.usMaxChannels;
  // The defaults depend on the model just reported by the query; a model without defaults cannot
  // be opened.
  const DmgrDeviceDefaults* defaults = DMGR_GetVoiceDefaults(rec.ucModel);
  if (defaults == nullptr) return open_failed(rec, VAPI_ERR_INVALID_DEVID);
  rec.stMemAreas = defaults->stMemAreas;
  // At least one slot is requested, so a null result means no memory even for a device reporting 0
  // channels.
  rec.papstChannels = static_cast<VcoreChannel**>(UT_Calloc(rec.usMaxChannels ? rec.usMaxChannels : 1,
                                                            sizeof(VcoreChannel*)));
  if (rec.papstChannels == nullptr) return open_failed(rec, VAPI_ERR_NOMEM);
  rec.uiDownloadChunk = download_chunk(rec.ucItfType);
  rec.ucChecksumVerify = 1;  // on every interface the DSP checks an image before it runs
  // Only device type 0 is up straight away; other types keep the state the record was initialised
  // with, and pass-throughs are refused until it becomes kDevUp.
  if (rec.ucDevType == 0) rec.eState = kDevUp;
  UT_TRACE(kVapiModVcore, 1, "VAPI_OpenDevice: DevId = %d, ItfType = %d\r\n", static_cast<int>(uiDevId),
           rec.ucItfType);
  if ((rc = DMGR_AddDevice(&rec)) != SUCCESS) {
    UT_ErrorLog(kVapiModApi, "DMGR failed to add device\r\n");
    return open_failed(rec, rc);
  }
  DmgrDevice* stored = DMGR_GetDevice(uiDevId);
  // The supervisor channel is set up on the record DMGR returns, not on the local one. If that
  // fails, the entry is removed first, and open_failed then frees the buffers through the local
  // record's pointers.
  if (stored == nullptr || VCORE_InitChannel(stored, kMspSupervisorChannel, nullptr) == nullptr) {
    DMGR_RemoveDevice(uiDevId);
    return open_failed(rec, VAPI_ERR_NOMEM);
  }
  UT_TRACE(kVapiModApi, 1, "Exiting VAPI_OpenDevice: Status %d\r\n", 0);
  return SUCCESS;
}

// Does the closing for both VAPI_CloseDevice and VAPI_Close. Both already hold VcoreExclusive, so
// the lock taken here is nested and must allow the same thread in again.
VapiStatus APPITF_CloseDevice(DmgrDevice* pstDev, uint8_t ucMode) {
  if (pstDev == nullptr) return VAPI_ERR_INVALID_DEVID;
  VcoreExclusive alone;
  UT_TRACE(kVapiModApi, 1, "\nAPPITF_CloseDevice:Entry\r\n");
  vcore_reap_channels();  // destroyed connections no thread holds any more
  pstDev->eState = kDevClosing;
  if (ucMode != 0) {
    UT_ErrorLog(kVapiModApi, "APPITF_CloseDevice: Unsupported mode\r\n");
    return VAPI_ERR_UNSUPP_FEATURE;
  }
  UT_TRACE(kVapiModApi, 1, "Removing Device from GTL\r\n");
  // The transport goes first, before the channels are freed. A failure is only traced, as the
  // device has to leave DMGR in either case.
  VapiStatus rc = GTL_Close(pstDev->uiDevId);
  if (rc != SUCCESS) UT_TRACE(kVapiModApi, 1, "GTL_Close Failed %d\r\n", static_cast<int>(rc));
  for (uint32_t i = 0; i < pstDev->usMaxChannels && pstDev->papstChannels != nullptr; ++i) {
    if (pstDev->papstChannels[i] == nullptr) continue;
    UT_TRACE(kVapiModVcore, 1, "VAPI_CloseDevice(%u) Closing channel at index %u", pstDev->uiDevId, i);
    VCORE_FreeChannel(pstDev->papstChannels[i]);
  }
  UT_Free(pstDev->papstChannels);
  pstDev->papstChannels = nullptr;
  UT_TRACE(kVapiModApi, 1, "Removing Device from DMGR\r\n");
  UT_Free(pstDev->pvItfAddr);
  pstDev->pvItfAddr = nullptr;
  VCORE_FreeChannel(&pstDev->stSupvChnl);
  vcore_free_conferences(pstDev);
  // Comes last because the steps above still work on pstDev; the pointer must not be used
  // afterwards.
  DMGR_RemoveDevice(pstDev->uiDevId);
  UT_TRACE(kVapiModApi, 1, "\nAPPITF_CloseDevice:Exit\r\n");
  return SUCCESS;
}

VapiStatus VAPI_CloseDevice(uint32_t uiDevId, uint8_t ucMode) {
  if (!vapi_initialised("VAPI_CloseDevice")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_CloseDevice for dev = %u\r\n", uiDevId);
  // Tested before the exclusive lock is requested, so a library thread is turned away without
  // waiting for it.
  if (refused_on_library_thread("VAPI_CloseDevice")) return VAPI_ERR_LIBRARY_THREAD;
  VcoreExclusive alone;
  DmgrDevice* dev = DMGR_GetDevice(uiDevId);
  if (dev == nullptr || dev->uiDevId != uiDevId) {
    UT_ErrorLog(kVapiModApi, "Invalid device id\r\n");
    return VAPI_ERR_INVALID_DEVID;
  }
  VapiStatus rc = APPITF_CloseDevice(dev, ucMode);
  UT_TRACE(kVapiModApi, 1, "Exiting VAPI_CloseDevice\r\n");
  return rc;
}

VapiStatus VAPI_RegisterEventCallback(uint32_t uiID, uint8_t ucLevel, VapiEventCallback pfnEventCallback) {
  if (!vapi_initialised("VAPI_RegisterEventCallback")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "Entered VAPI_RegisterEventCallback %d,%d,%x\r\n", static_cast<int>(uiID), ucLevel,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(pfnEventCallback)));
  VapiStatus rc = VCORE_RegisterEventCallback(uiID, ucLevel, pfnEventCallback);
  UT_TRACE(kVapiModApi, 1, "Exiting VAPI_RegisterEventCallback Status %d\r\n", static_cast<int>(rc));
  return rc;
}

// Sends a copy of the caller's message as a request and returns the answer through pvOutBuff and
// puiOutLen. On entry *puiOutLen is the room in the buffer, on success the length of the answer.
VapiStatus VAPI_PassThru(uint32_t uiID, uint8_t ucLevel, GtlMsg* pstMsg, SRequest* pstRequest, void* pvOutBuff,
                         uint32_t* puiOutLen) {
  if (!vapi_initialised("VAPI_PassThru")) return VAPI_ERR_LIB_NOT_INITIALIZED;
  UT_TRACE(kVapiModApi, 1, "\nEntered VAPI_PassThru: uiID: %d,ucLevel: %d.\r\n", static_cast<int>(uiID), ucLevel);
  if (pstMsg == nullptr || (pstMsg->uiByteLen > 0 && pstMsg->pucPayload == nullptr)) {
    UT_ErrorLog(kVapiModApi, "VAPI_PassThru: Invalid pstMsg\r\n");
    return VAPI_ERR_NULL_POINTER_PASSED;
  }
  if (pstMsg->uiByteLen < kPassThruMinLen || pstMsg->uiByteLen > kPassThruMaxLen)
    UT_ErrorLog(kVapiModApi, "VAPI_PassThru: Warning fifo lenght out of range (%d)\r\n",
                static_cast<int>(pstMsg->uiByteLen));
  // A length of 300 is logged and still sent, while 65536 does not fit the 16-bit field and ends
  // here.
  if (pstMsg->uiByteLen > kPassThruLimit) return VAPI_ERR_INVALID_PARAM;
  // Must precede the lookup and last until the return, because the channel and device pointers
  // found below are used all that time.
  VcoreOperation use;
  VcoreChannel* chnl = nullptr;
  VapiStatus status = passthru_channel(uiID, ucLevel, pstMsg, &chnl);
  if (status != SUCCESS) return status;
  UT_TRACE(kVapiModApi, 1, "VAPI_PassThru:Passthru Conn: %u Chnl: %u\r\n", chnl->uiConnId, chnl->usMspChnl);
  if (chnl->pstDev == nullptr || chnl->pstDev->eState != kDevUp) {
    UT_ErrorLog(kVapiModApi, "VAPI_PassThru: Device is not up\r\n");
    return VAPI_ERR_DEVICE_NOT_UP;
  }
  GtlMsg* copy = copy_message(pstMsg);
  if (copy == nullptr) {
    UT_ErrorLog(kVapiModApi, "No memory avilable\r\n");
    return VAPI_ERR_NOMEM;
  }
  VcoreRequest* req = vapi_new_request(uiID, ucLevel, VCORE_PassThru, copy, pstRequest);
  if (req == nullptr) return VAPI_ERR_NOMEM;
  VcoreRequest* done = nullptr;
  status = vapi_run_request(chnl, req, &done);
  // A request handed back in done belongs to this call and is freed after its output has been
  // copied.
  if (done != nullptr) {
    // The answer is delivered only if it fits: 12 bytes with *puiOutLen at 8 leave buffer and
    // length untouched. With a null pvOutBuff the length alone is reported.
    if (status == SUCCESS && done->pvOutData != nullptr && puiOutLen != nullptr && done->uiOutLen <= *puiOutLen) {
      if (pvOutBuff != nullptr) std::memcpy(pvOutBuff, done->pvOutData, done->uiOutLen);
      *puiOutLen = done->uiOutLen;
    }
    vapi_free_request(done);
  }
  UT_TRACE(kVapiModApi, 1, "Exiting VAPI_PassThru Ststus = %d\r\n", static_cast<int>(status));
  return status;
}
